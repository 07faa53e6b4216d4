// Caller formats read through checked copies (caller_format.h).

#include "runtime/os/caller_format.h"

#include <algorithm>
#include <cstring>

#include "platform/memory.h"

namespace lisp::os {
namespace {

constexpr int32_t kBadAddress = 14;
constexpr int32_t kInvalid = 22;

// One conversion's parts after its '%', as the C library reads them.
struct Conversion {
  bool widthWord = false, precisionWord = false;
  int32_t precision = -1;  // a literal precision, or -1
  int longs = 0;           // l, ll (q, j, L: two)
  bool longDouble = false;
  char kind = 0;
  size_t end = 0;  // the index after the conversion character
};

Conversion parse(const std::string& format, size_t at) {
  Conversion c;
  const auto digit = [&] { return at < format.size() && format[at] >= '0' && format[at] <= '9'; };
  // Digits right after a star make the C library take the star's word and
  // print the rest as no conversion: no kind, which nothing serves.
  const auto star = [&](bool* word) {
    if (at >= format.size() || format[at] != '*') return true;
    *word = true;
    ++at;
    return !digit();
  };
  while (at < format.size() && std::strchr("-+ #0'I", format[at])) ++at;
  if (!star(&c.widthWord)) return c;
  while (digit()) ++at;
  if (at < format.size() && format[at] == '.') {
    ++at;
    if (!star(&c.precisionWord)) return c;
    if (!c.precisionWord) {
      c.precision = 0;
      while (digit() && c.precision < 1 << 20)
        c.precision = c.precision * 10 + (format[at++] - '0');
    }
  }
  // One length modifier at most, as the C library reads it: a letter after
  // it (other than the second of hh and ll) is the conversion's, which no
  // conversion is. The C library reads L as it reads ll and q: a long
  // double, a long long, or a wide text or character.
  const auto next = [&](char letter) { return at < format.size() && format[at] == letter; };
  if (next('h') || next('l')) {
    const char letter = format[at++];
    const bool doubled = next(letter);
    if (doubled) ++at;
    if (letter == 'l') c.longs = doubled ? 2 : 1;
  } else if (at < format.size() && std::strchr("LqjzZt", format[at])) {
    const char letter = format[at++];
    if (letter == 'L' || letter == 'q' || letter == 'j') c.longs = 2;
    c.longDouble = letter == 'L';
  }
  c.kind = at < format.size() ? format[at] : 0;
  c.end = at + 1;
  return c;
}

// Words the conversion's value takes on the i386 argument list.
size_t valueWords(const Conversion& c) {
  // The C library takes a float with ll, q or j as a long double, as with L.
  if (std::strchr("eEfFgGaA", c.kind)) return c.longDouble || c.longs >= 2 ? 3 : 2;
  if (std::strchr("diouxX", c.kind)) return c.longs >= 2 || c.longDouble ? 2 : 1;
  return 1;  // c, p, s
}

}  // namespace

int32_t checkCallerFormat(const char* format, std::span<const uint32_t> words, CheckedFormat* out) {
  if (!platform::readTextChecked(format, kLongestFormatText, &out->format)) return kBadAddress;
  std::copy(words.begin(), words.end(), out->words.begin());
  const std::string& text = out->format;
  size_t used = 0;  // words the conversions so far took
  for (size_t at = text.find('%'); at != std::string::npos; at = text.find('%', at)) {
    if (at + 1 < text.size() && text[at + 1] == '%') {
      at += 2;
      continue;
    }
    const Conversion c = parse(text, at + 1);
    // A count stored through a word, a wide text, an argument by position
    // or a conversion the library does not know.
    if (c.kind == 0 || !std::strchr("diouxXeEfFgGaAcspCm", c.kind) ||
        (c.kind == 's' && c.longs > 0))
      return kInvalid;
    int32_t precision = c.precision;
    if (c.widthWord && used++ >= words.size()) return kInvalid;
    if (c.precisionWord) {
      if (used >= words.size()) return kInvalid;
      precision = static_cast<int32_t>(words[used++]);
    }
    if (c.kind == 'm') {  // the error's text: no word beyond its width and precision
      at = c.end;
      continue;
    }
    const size_t taking = valueWords(c);
    if (used + taking > words.size()) return kInvalid;
    if (c.kind == 's' && words[used] != 0) {
      const auto* from = reinterpret_cast<const char*>(static_cast<uintptr_t>(words[used]));
      std::string& copy = out->texts[used];
      // No more than the line shows: the rest would be cut from the line.
      const size_t most = precision >= 0
                              ? std::min<size_t>(static_cast<size_t>(precision), kMostTextShown)
                              : kMostTextShown;
      if (!platform::readTextCutChecked(from, most, &copy)) return kBadAddress;
      out->words[used] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(copy.c_str()));
    }
    used += taking;
    at = c.end;
  }
  return 0;
}

}  // namespace lisp::os
