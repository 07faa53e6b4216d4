#include "launcher/quiet_write.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace launcher {

ssize_t writeWithoutPipeSignal(int descriptor, const void* bytes, size_t count) {
  // SIGPIPE is sent to the writing thread: blocked here, it stays pending
  // and is taken before the mask comes back, unless one was pending before.
  sigset_t pipeSignal, before, pending;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &before);
  const bool alreadyPending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE);
  const ssize_t wrote = ::write(descriptor, bytes, count);
  const int writeError = errno;
  if (wrote < 0 && writeError == EPIPE && !alreadyPending) {
    const timespec none{};
    sigtimedwait(&pipeSignal, nullptr, &none);
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  errno = writeError;
  return wrote;
}

}  // namespace launcher
