// The AddressSanitizer options a program built with it starts with, for
// programs run by hand or by a plain ctest: under the user-mode i386
// emulator the leak checker cannot stop the process's threads and waits for
// ever at exit, so leak checking is off there. ASAN_OPTIONS still wins over
// these.
#include "testing/emulator_registered.h"

extern "C" __attribute__((no_sanitize("address"), visibility("default"), used)) const char*
__asan_default_options() {
  return testing_support::emulatorRegistered() ? "detect_leaks=0" : "";
}
