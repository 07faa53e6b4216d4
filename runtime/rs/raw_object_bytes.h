// The bytes of a Lisp object that native code may fill with raw bytes or
// words: the elements of a vector whose elements are themselves raw (bytes,
// characters, integers, floats). A vector whose slots hold Lisp values (a
// simple vector, a fixnum vector, an entry vector) has none: raw bytes there
// would be read by the collector as Lisp values and end the process at the
// next collection.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "runtime/rs/lisp_value.h"
#include "runtime/rs/object_layout.h"

namespace lisp {

// Whether vectors of this element kind hold raw data rather than Lisp values.
constexpr bool holdsRawElements(ElementKind kind) {
  switch (kind) {
    case ElementKind::LispValue:
    case ElementKind::Fixnum:
    case ElementKind::Entry:
    case ElementKind::Refused:
      return false;
    default:
      return true;
  }
}

// The element bytes of `object` when it is a vector of raw elements, or none
// for any other object (an immediate, a non-vector, a vector of Lisp values,
// a vector whose length word is no length).
std::optional<std::span<uint8_t>> rawElementBytesOf(lispval object);

}  // namespace lisp
