// A native name or text that Lisp code passes to a service dispatcher, read
// once through checked copies before any service sees it: it may run into a
// hole before its NUL. The services work on the copy (those that make a
// name canonical in place change the copy, never Lisp code's memory).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/memory.h"
#include "runtime/rs/native_address.h"

namespace lisp {

// The longest name or text read from Lisp code's memory: a command line the
// system would still take as one argument, far past any file name it takes
// (4,096 bytes); a longer one fails as an unreadable one does.
inline constexpr size_t kLongestCallerText = 128 * 1024;

// The copy, or null for a word that cannot be an address (a small integer
// passed by mistake) and for a text that is not wholly readable, which
// every service taking one refuses; `unreadable` tells the two nulls apart
// for the services that give null a meaning of its own.
class CallerText {
 public:
  explicit CallerText(uint32_t word) : from_(nativeAddressOrNull<const char>(word)) {
    readable_ = !from_ || platform::readTextChecked(from_, kLongestCallerText, &copy_);
  }
  operator const char*() const { return from_ && readable_ ? copy_.c_str() : nullptr; }
  char* get() { return from_ && readable_ ? copy_.data() : nullptr; }
  bool unreadable() const { return !readable_; }

 private:
  const char* from_;
  std::string copy_;
  bool readable_ = true;
};

}  // namespace lisp
