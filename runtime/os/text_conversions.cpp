/*
 * Converts text between Lisp text vectors of bytes and UTF-16LE units through iconv, for two
 * C-exported entry points. Each entry point reads its source with textVectorOf, checks the element
 * width and the half-open range, and converts the whole range into a scratch vector sized for the
 * worst case. It copies into the caller's destination only when the whole result fits there.
 * MultiByteToWideChar reports failure as a negated error code, while WideCharToMultiByte returns 0
 * for any failure. A nil destination or a null buffer turns either call into a length query.
 */
#include "runtime/os/text_conversions.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "platform/memory.h"
#include "runtime/gc/gc_state.h"
#include "runtime/os/lisp_text_vectors.h"

namespace {

// Error codes handed back to Lisp as negative fixnums through failed().
constexpr int32_t kBadArgument = 87;
constexpr int32_t kNoMapping = 1113;
constexpr int32_t kTooSmall = 122;
constexpr const char* kUnits = "UTF-16LE";

struct CodePage {
  uint32_t number;
  const char* charset;
};
// Maps the accepted code-page numbers to iconv charset names; any other number gives nullptr and
// the call is refused.
constexpr CodePage kCodePages[] = {{0, "UTF-8"},     {1, "UTF-8"},          {65001, "UTF-8"},
                                   {1252, "CP1252"}, {28591, "ISO-8859-1"}, {20127, "ASCII"}};

const char* charsetOf(uint32_t codePage) {
  for (const CodePage& page : kCodePages)
    if (page.number == codePage) return page.charset;
  return nullptr;
}

// For example, kTooSmall comes back as the fixnum -122.
lisp::lispval failed(int32_t code) {
  return lisp::makeFixnum(-code);
}

// Runs iconv over the whole input into `out`; the bytes written, or the
// errno that stopped it.
struct Converted {
  size_t bytes;
  int error;
};
// Opens a fresh converter on each call. If iconv_open fails, the result is EINVAL, which callers
// map to kBadArgument.
Converted convert(const char* to, const char* from, const char* in, size_t inBytes, char* out,
                  size_t outBytes) {
  iconv_t converter = iconv_open(to, from);
  if (converter == reinterpret_cast<iconv_t>(-1)) return {0, EINVAL};
  char* input = const_cast<char*>(in);
  char* output = out;
  size_t left = outBytes;
  const size_t result = iconv(converter, &input, &inBytes, &output, &left);
  // errno is read before iconv_close, which could otherwise overwrite it.
  const int error = result == static_cast<size_t>(-1) ? errno : 0;
  iconv_close(converter);
  return {outBytes - left, error};
}

// Checks a half-open range. With 5 elements, 0..5 and 5..5 pass, while 3..2 and 0..6 fail.
bool validRange(const lisp::os::TextVector& v, int32_t start, int32_t end) {
  return start >= 0 && end >= start && static_cast<uint32_t>(end) <= v.elements;
}

}  // namespace

extern "C" {

lisp::lispval sy_win_MultiByteToWideChar(lisp::lispval source, int32_t start, int32_t end,
                                         lisp::lispval destination, int32_t destinationLength,
                                         uint32_t codePage, uint32_t) {
  const std::optional<lisp::os::TextVector> from = lisp::os::textVectorOf(source);
  const char* charset = charsetOf(codePage);
  if (!from || from->elementBytes != 1 || !validRange(*from, start, end) || !charset)
    return failed(kBadArgument);
  // An empty range returns 0 before the destination is examined.
  if (start == end) return lisp::makeFixnum(0);
  std::optional<lisp::os::TextVector> to;
  // With a nil destination, only the needed count of units is returned.
  if (destination != nilval) {
    to = lisp::os::textVectorOf(destination);
    if (!to || to->elementBytes != 2 || destinationLength < 0) return failed(kBadArgument);
  }
  // Every byte gives at most one unit... or a surrogate pair: room for two.
  const size_t inBytes = static_cast<size_t>(end - start);
  // Four bytes per input byte cover two 2-byte units. For example, 3 input bytes get a 12-byte
  // scratch area.
  std::vector<char> units(4 * inBytes);
  const Converted result =
      convert(kUnits, charset, reinterpret_cast<const char*>(from->data) + start, inBytes,
              units.data(), units.size());
  // EINVAL, whether from iconv_open or from a truncated trailing sequence, maps to kBadArgument;
  // any other errno maps to kNoMapping.
  if (result.error) return failed(result.error == EINVAL ? kBadArgument : kNoMapping);
  const size_t count = result.bytes / 2;
  if (to) {
    // The usable room is the smaller of the vector length and destinationLength. If the result
    // does not fit, nothing is copied.
    const size_t room = std::min<size_t>(to->elements, static_cast<size_t>(destinationLength));
    if (count > room) return failed(kTooSmall);
    std::copy(units.begin(), units.begin() + static_cast<std::ptrdiff_t>(result.bytes), to->data);
  }
  return lisp::makeFixnum(static_cast<int32_t>(count));
}

// Returns the count of UTF-8 bytes, so 0 stands for both an empty range and failure.
lisp::lispval sy_win_WideCharToMultiByte(lisp::lispval source, int32_t start, int32_t end,
                                         char* buffer, int32_t size) {
  const std::optional<lisp::os::TextVector> from = lisp::os::textVectorOf(source);
  if (!from || from->elementBytes != 2 || !validRange(*from, start, end) || size < 0)
    return lisp::makeFixnum(0);
  const size_t inBytes = 2 * static_cast<size_t>(end - start);
  // A 2-byte unit gives at most 3 UTF-8 bytes and a 4-byte pair gives 4, so twice the input bytes
  // is always enough.
  std::vector<char> bytes(2 * inBytes + 1);
  const Converted result =
      convert("UTF-8", kUnits, reinterpret_cast<const char*>(from->data) + 2 * start, inBytes,
              bytes.data(), bytes.size());
  if (result.error) return lisp::makeFixnum(0);
  // A null buffer or a size of 0 only reports the needed length, and no terminator is ever
  // written.
  if (buffer && size > 0) {
    // Output is never truncated: a result longer than size returns 0.
    if (result.bytes > static_cast<size_t>(size)) return lisp::makeFixnum(0);
    // The caller's buffer may have holes: 0 when it is not wholly writable.
    if (!platform::copyChecked(buffer, bytes.data(), result.bytes)) return lisp::makeFixnum(0);
  }
  return lisp::makeFixnum(static_cast<int32_t>(result.bytes));
}

}  // extern "C"
