// The raw element bytes of a Lisp vector, for native code that writes into it.

#include "runtime/rs/raw_object_bytes.h"

namespace lisp {

std::optional<std::span<uint8_t>> rawElementBytesOf(lispval object) {
  if (!isOther(object)) return std::nullopt;
  const uint32_t header = wordAt(object, kHeaderOffset);
  const VectorType* type = vectorType(typeCodeOf(header));
  if (!type || type->widthBits == 0 || !holdsRawElements(type->element)) return std::nullopt;
  uint32_t length = headerLength(header);
  // For fixnum-length types the length sits in the word after the header, not in the header's
  // length bits; a word that is not a non-negative fixnum gives none rather than a span of wrong
  // size.
  if (type->fixnumLength) {
    const lispval lengthWord = wordAt(object, kHeaderOffset + 4);
    if (!isFixnum(lengthWord) || fixnumValue(lengthWord) < 0) return std::nullopt;
    length = static_cast<uint32_t>(fixnumValue(lengthWord));
  }
  // The span starts at the type's data offset from the object's address and covers
  // vectorElementBytes of the length, so a zero-length vector gives an empty span.
  auto* data = reinterpret_cast<uint8_t*>(
      static_cast<uintptr_t>(objectAddress(object) + vectorDataOffset(*type)));
  return std::span<uint8_t>(data, static_cast<size_t>(vectorElementBytes(*type, length)));
}

}  // namespace lisp
