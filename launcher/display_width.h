// How a terminal measures text: the columns a character takes, from the C
// library's character tables in a UTF-8 locale (kept with the Unicode
// standard's East Asian widths and combining marks), not a table of our own.
#pragma once

#include <cstddef>
#include <string_view>

namespace launcher {

// 2 for a wide character (ideographs, full-width forms, most emoji), 0 for
// a combining mark or another character drawn over the one before, 1 for
// any other printable one; -1 for a control character.
int displayWidth(char32_t codePoint);

// A joiner (U+200D) between two characters: a wide one behind it is drawn
// into the cell of the one before (an emoji sequence shows as one), as
// terminals that join such sequences (tmux among them) show it.
inline constexpr char32_t kZeroWidthJoiner = 0x200D;
inline constexpr std::string_view kZeroWidthJoinerBytes = "\xE2\x80\x8D";

// The UTF-8 character at `at`: its code point and byte count; a byte that
// begins no valid sequence there is one byte of kNotACharacter.
inline constexpr char32_t kNotACharacter = 0xFFFD;
struct DecodedCharacter {
  char32_t codePoint;
  size_t length;
};
DecodedCharacter decodeCharacter(std::string_view text, size_t at);

}  // namespace launcher
