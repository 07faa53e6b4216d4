#include "platform/input_files.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

// 0 when `status` is a regular file's, else the errno that refuses it.
int refusalOf(const struct stat& status) {
  if (S_ISREG(status.st_mode)) return 0;
  return S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
}

// Opens `path` without blocking and keeps the descriptor only when it is on
// a regular file, in blocking mode again; else -1 with errno set.
int openRegular(const char* path, int flags, mode_t mode) {
  int descriptor;
  do descriptor = open(path, flags | O_NONBLOCK | O_CLOEXEC, mode);
  while (descriptor < 0 && errno == EINTR);
  // A FIFO opened for writing without a reader fails at once with ENXIO.
  if (descriptor < 0 && errno == ENXIO) errno = EINVAL;
  if (descriptor < 0) return -1;
  struct stat status;
  const int error = fstat(descriptor, &status) != 0 ? errno : refusalOf(status);
  if (error != 0) {
    close(descriptor);
    errno = error;
    return -1;
  }
  // Regular files never block; clear the flag so transfers behave as usual.
  const int kept = fcntl(descriptor, F_GETFL);
  if (kept >= 0) fcntl(descriptor, F_SETFL, kept & ~O_NONBLOCK);
  return descriptor;
}

}  // namespace

bool isRegularFile(int descriptor) {
  struct stat status;
  return fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode);
}

int openRegularInput(const char* path) {
  return openRegular(path, O_RDONLY, 0);
}

int openRegularOutput(const char* path, int flags, mode_t mode) {
  return openRegular(path, flags, mode);
}

// Decision: the kind is checked by name just before the loader opens it.
// Something swapped in between is not guarded against; the check is there so
// that a name given by mistake is refused instead of waited on.
void* openLibrary(const char* name, int flags) {
  struct stat status;
  if (name && std::strchr(name, '/') && stat(name, &status) == 0) {
    if (const int error = refusalOf(status)) {
      errno = error;
      return nullptr;
    }
  }
  return dlopen(name, flags);
}

}  // namespace platform
