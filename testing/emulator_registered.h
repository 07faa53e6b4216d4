// Whether the user-mode i386 emulator is registered to run i386 programs
// here (the same check as testing/emulation.h and scripts/test_env.sh), by
// system calls and bytes on the stack only: a sanitizer runtime asks for its
// default options before it has set itself up, so no instrumented code, no
// allocation and no intercepted C library call may run.
#pragma once

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace testing_support {

__attribute__((no_sanitize("address"))) inline bool emulatorRegistered() {
  const long entry =
      syscall(SYS_open, "/proc/sys/fs/binfmt_misc/qemu-i386", O_RDONLY | O_CLOEXEC);
  if (entry < 0) return false;
  char state[8] = {};
  const long read = syscall(SYS_read, entry, state, sizeof state);
  syscall(SYS_close, entry);
  const char enabled[] = "enabled\n";
  if (read < 7) return false;
  for (int i = 0; i < 7; ++i)
    if (state[i] != enabled[i]) return false;
  return read == 7 || state[7] == '\n';
}

}  // namespace testing_support
