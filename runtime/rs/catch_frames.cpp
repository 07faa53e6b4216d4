// The native ends of the throw routines: a throw with nowhere to go, and
// the exit scopes of the native frames a throw gives up.

#include "runtime/rs/catch_frames.h"

#include <cstdio>

#include "platform/exit_scopes.h"
#include "runtime/load/startup_services.h"
#include "runtime/os/console_printing.h"

extern "C" void throw_without_catcher() {
  vxmfprintf(stderr, "%s", lisp::catch_frames::kNoFrameToContinue);
  lisp_exit(1);
}

extern "C" void close_native_scopes_below(uint32_t stackPointer) {
  platform::closeExitScopesBelow(stackPointer);
}
