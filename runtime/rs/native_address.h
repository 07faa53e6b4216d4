// Native strings and buffers that a Lisp program hands to a service
// dispatcher come as machine addresses. The first 64 KB are never mapped,
// so a word below that is a small integer passed by mistake; the last 8 KB
// are never a user address on any x86 kernel (a 32-bit kernel keeps the top
// gigabyte, a 64-bit one ends a 32-bit process's space below them), so a
// word there is a small negative integer. Either counts as no address at
// all, and the service sees a null pointer, which every service that takes
// a name or a buffer refuses.
#pragma once

#include <cstdint>

namespace lisp {

inline constexpr uint32_t kLowestNativeAddress = 0x10000;
inline constexpr uint32_t kHighestNativeAddress = 0xffffdfff;

template <class T = char>
T* nativeAddressOrNull(uint32_t word) {
  if (word < kLowestNativeAddress || word > kHighestNativeAddress) return nullptr;
  return reinterpret_cast<T*>(static_cast<uintptr_t>(word));
}

}  // namespace lisp
