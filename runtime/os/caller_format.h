// A format and word arguments that Lisp code hands the console printer: the
// format and every text a %s conversion names are the caller's memory and
// may run into a hole before their NUL, so they are read through checked
// copies, and the printer formats the copies.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace lisp::os {

inline constexpr size_t kMostFormatWords = 3;
// The longest format read from the caller's memory.
inline constexpr size_t kLongestFormatText = 64 * 1024;
// The most of a %s text read: what the printer's line can show of it.
inline constexpr size_t kMostTextShown = 1023;

struct CheckedFormat {
  std::string format;
  std::array<uint32_t, kMostFormatWords> words{};  // a %s word points into `texts`
  std::array<std::string, kMostFormatWords> texts;
};

// 0 when `out` is ready to print, else the error: 14 (bad address) when the
// format or a text runs into a hole; 22 (invalid) when the format asks for
// what the words cannot give safely: more words than given, a count stored
// through a word (%n), a wide text, arguments by position.
int32_t checkCallerFormat(const char* format, std::span<const uint32_t> words, CheckedFormat* out);

}  // namespace lisp::os
