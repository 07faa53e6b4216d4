// The error functions the loader fuzzers' worlds get, as the runtime's start
// gives them: a symbol with no definition holds the initial function, whose
// start is the undefined-function path, and that path and the runtime's
// errors call the stand-in Lisp function (the recorder), whose answer nil
// lets the load go on. Without them a file that calls the function of a new
// symbol jumps through a zero function cell.
#pragma once

#include <cstdint>

#include "runtime/gc/gc_state.h"
#include "runtime/rs/lisp_value.h"
#include "runtime/rs/nil_block.h"
#include "runtime/rs/object_layout.h"
#include "runtime/rs/object_routines.h"

namespace loader_fuzz {

// Called with (fixnum 23, the symbol) by the undefined-function path.
inline constexpr int32_t kUndefinedFunctionHandler = -0x2a5;

inline void installErrorFunctions(lisp::lispval recorder) {
  auto global = [](int32_t offset) -> uint32_t& {
    return *reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(nilval + offset));
  };
  global(lisp::nil_block::global::kErrorSymbol) = recorder;
  global(lisp::nil_block::global::kErrorSymbolWithDatum) = recorder;
  global(kUndefinedFunctionHandler) = recorder;
  global(lisp::nil_block::global::kInitialFunction) =
      new_lisp_obj(lisp::type_code::Function, 0, 0);
}

}  // namespace loader_fuzz
