// libFuzzer's runtime lists its corpus and seed folders with readdir, built
// without large-file support: under the user-mode i386 emulator a 32-bit
// readdir fails with EOVERFLOW on a folder whose entries' positions need 64
// bits (ext4's hashed directories), and the folder reads as empty. This
// readdir, in the fuzzer itself, takes the place of the C library's and
// reads through readdir64. The entry's number is cut to 32 bits; the
// runtime uses only the name and the type.
#include <dirent.h>

#include <cstring>

extern "C" struct dirent* readdir(DIR* folder) {
  static thread_local struct dirent entry;
  const struct dirent64* wide = readdir64(folder);
  if (wide == nullptr) return nullptr;
  entry.d_ino = static_cast<decltype(entry.d_ino)>(wide->d_ino);
  entry.d_off = static_cast<decltype(entry.d_off)>(wide->d_off);
  entry.d_reclen = sizeof entry;
  entry.d_type = wide->d_type;
  // The name and its end only: the C library's record ends soon after it,
  // and the last record of its buffer may end at the buffer's end.
  static_assert(sizeof entry.d_name == sizeof wide->d_name);
  const size_t length = strnlen(wide->d_name, sizeof entry.d_name - 1);
  std::memcpy(entry.d_name, wide->d_name, length);
  entry.d_name[length] = '\0';
  return &entry;
}
