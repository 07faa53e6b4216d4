// A write whose reader may have gone (a pipe closed early): it fails with
// EPIPE like any other error, and the SIGPIPE that comes with it is taken
// instead of ending the process.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace launcher {

// One write(2) of `descriptor`; its result and errno as write gives them.
ssize_t writeWithoutPipeSignal(int descriptor, const void* bytes, size_t count);

}  // namespace launcher
