#include "runtime/rs/function_fault_services.h"

#include <string>

#include "platform/memory.h"
#include "runtime/gc/gc_state.h"
#include "runtime/gc/jetcode.h"
#include "runtime/rs/caller_text.h"
#include "runtime/rs/object_layout.h"

using lisp::lispval;

extern "C" {

lispval (*code_vector_page_in)(uint32_t, uint32_t) = pageinfcn;

uint32_t dump_code_vectors_native(lispval integer, lispval firstFlag, lispval secondFlag) {
  int32_t limit = 0;
  if (lisp::isFixnum(integer)) {
    limit = lisp::fixnumValue(integer);
  } else if (lisp::isOther(integer) &&
             lisp::typeCodeOf(lisp::wordAt(integer, lisp::kHeaderOffset)) ==
                 lisp::type_code::Bignum) {
    const uint32_t header = lisp::wordAt(integer, lisp::kHeaderOffset);
    const auto* digits = reinterpret_cast<const uint16_t*>(static_cast<uintptr_t>(integer - 0xe));
    const uint32_t count = lisp::bignumDigitCount(header);
    uint32_t low = count > 0 ? digits[0] : 0;
    if (count > 1) low |= uint32_t{digits[1]} << 16;
    if (((header >> 8) & 0xff) != 0) low = 0u - low;
    limit = static_cast<int32_t>(low);
  }
  // The integer is the address of the code file's path (0: a temporary file).
  // The path is Lisp's memory and may run into a hole before its NUL: it is
  // read through checked copies first. Decision: such a path fails as one
  // that cannot be opened (the open bit), and nothing is written or released.
  std::string path;
  if (limit != 0 &&
      !platform::readTextChecked(reinterpret_cast<const char*>(static_cast<uintptr_t>(limit)),
                                 lisp::kLongestCallerText, &path)) {
    jc_errors = jetcode::kOpenFailed;
    return jc_errors;
  }
  return jettisoncode(limit != 0 ? path.c_str() : nullptr, firstFlag != nilval,
                      secondFlag != nilval);
}

}  // extern "C"
