// Wide names into the two conversion buffers (wide_name_buffers.h).

#include "runtime/os/wide_name_buffers.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/memory.h"

namespace lisp::os {
namespace {

char wide_name_buffers[2][kWideNameBufferBytes];

constexpr uint32_t kReplacement = '?';

bool isHighSurrogate(uint32_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
bool isLowSurrogate(uint32_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

// The UTF-8 bytes of one code point into `out`; their count.
size_t encode(uint32_t code, char out[4]) {
  if (code < 0x80) {
    out[0] = static_cast<char>(code);
    return 1;
  }
  if (code < 0x800) {
    out[0] = static_cast<char>(0xC0 | code >> 6);
    out[1] = static_cast<char>(0x80 | (code & 0x3F));
    return 2;
  }
  if (code < 0x10000) {
    out[0] = static_cast<char>(0xE0 | code >> 12);
    out[1] = static_cast<char>(0x80 | (code >> 6 & 0x3F));
    out[2] = static_cast<char>(0x80 | (code & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | code >> 18);
  out[1] = static_cast<char>(0x80 | (code >> 12 & 0x3F));
  out[2] = static_cast<char>(0x80 | (code >> 6 & 0x3F));
  out[3] = static_cast<char>(0x80 | (code & 0x3F));
  return 4;
}

// The units of a wide name before its NUL, read from the caller's memory
// through checked copies a page piece at a time (the name may run into a
// hole), at most `most` of them. Which of the three came first.
enum class WideRead { Whole, TooLong, Hole };
WideRead readWideUnits(const uint16_t* wide, size_t most, std::vector<uint16_t>* units) {
  constexpr uintptr_t kPage = 4096;
  const char* from = reinterpret_cast<const char*>(wide);
  std::string bytes;
  while (units->size() < most) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(from);
    char piece[kPage];
    const size_t count = std::min<size_t>(kPage - (at & (kPage - 1)), 2 * most - bytes.size());
    if (!platform::copyChecked(piece, from, count)) return WideRead::Hole;
    bytes.append(piece, count);
    from += count;
    for (size_t i = units->size(); 2 * i + 1 < bytes.size(); ++i) {
      uint16_t unit;
      std::memcpy(&unit, &bytes[2 * i], sizeof unit);
      if (unit == 0) return WideRead::Whole;
      units->push_back(unit);
    }
  }
  return WideRead::TooLong;
}

}  // namespace

const char* convertWideName(const uint16_t* caller, WideNameBuffer which, bool* unreadable) {
  if (unreadable) *unreadable = false;
  if (!caller) return nullptr;
  // Every unit takes at least one byte, and the NUL one more.
  std::vector<uint16_t> wide;
  const WideRead read = readWideUnits(caller, kWideNameBufferBytes, &wide);
  if (read == WideRead::Hole && unreadable) *unreadable = true;
  if (read != WideRead::Whole) return nullptr;
  wide.push_back(0);
  char* buffer = wide_name_buffers[which == WideNameBuffer::First ? 0 : 1];
  size_t used = 0;
  for (size_t i = 0; wide[i] != 0; ++i) {
    uint32_t code = wide[i];
    if (isHighSurrogate(code) && isLowSurrogate(wide[i + 1])) {
      code = 0x10000 + ((code - 0xD800) << 10) + (wide[i + 1] - 0xDC00u);
      ++i;
    } else if (isHighSurrogate(code) || isLowSurrogate(code)) {
      code = kReplacement;
    }
    char bytes[4];
    const size_t count = encode(code, bytes);
    if (used + count + 1 > kWideNameBufferBytes) return nullptr;
    for (size_t k = 0; k < count; ++k) buffer[used++] = bytes[k];
  }
  buffer[used] = '\0';
  return buffer;
}

}  // namespace lisp::os
