// Display widths; see display_width.h.

#include "launcher/display_width.h"

#include <locale.h>
#include <wchar.h>

namespace launcher {

namespace {

// The UTF-8 locale every Linux C library has ("C.UTF-8"), made once and used
// only by the calling thread while it measures, so the process's own locale
// stays as it is. Null when even that one is missing.
locale_t utf8Locale() {
  static const locale_t locale = [] {
    locale_t made = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (!made) made = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(nullptr));
    return made;
  }();
  return locale;
}

bool isContinuationByte(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

}  // namespace

int displayWidth(char32_t codePoint) {
  if (codePoint < 0x20 || (codePoint >= 0x7F && codePoint < 0xA0)) return -1;
  if (codePoint < 0x7F) return 1;
  const locale_t locale = utf8Locale();
  if (!locale) return 1;
  const locale_t previous = uselocale(locale);
  const int width = wcwidth(static_cast<wchar_t>(codePoint));
  uselocale(previous);
  // A character the tables do not know (unassigned) takes one column, as a
  // terminal shows its replacement.
  return width < 0 ? 1 : width;
}

DecodedCharacter decodeCharacter(std::string_view text, size_t at) {
  const unsigned char lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return {lead, 1};
  size_t length = 0;
  char32_t codePoint = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    codePoint = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    codePoint = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    codePoint = lead & 0x07;
  } else {
    return {kNotACharacter, 1};
  }
  if (at + length > text.size()) return {kNotACharacter, 1};
  for (size_t i = 1; i < length; ++i) {
    const unsigned char byte = static_cast<unsigned char>(text[at + i]);
    if (!isContinuationByte(byte)) return {kNotACharacter, 1};
    codePoint = codePoint << 6 | (byte & 0x3F);
  }
  // Overlong forms, surrogates and code points past the last.
  const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (codePoint < least[length] || (codePoint >= 0xD800 && codePoint < 0xE000) ||
      codePoint > 0x10FFFF)
    return {kNotACharacter, 1};
  return {codePoint, length};
}

}  // namespace launcher
