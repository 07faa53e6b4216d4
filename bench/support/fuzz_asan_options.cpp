// The AddressSanitizer options the fuzzers start with (ASAN_OPTIONS still
// wins). Under the user-mode i386 emulator the leak checker cannot stop the
// process's threads and hangs at exit, and the default quarantine (256 MB of
// freed blocks) soon leaves the allocator no room in the 32-bit address
// space the emulator gives: leak checking is off and the quarantine small.
#include "testing/emulator_registered.h"

extern "C" __attribute__((no_sanitize("address"), visibility("default"), used)) const char*
__asan_default_options() {
  return testing_support::emulatorRegistered() ? "detect_leaks=0:quarantine_size_mb=16" : "";
}
