// Opening a file named by the user (an image, a bundle, a library, a
// picture, a profile) without the risk of blocking: a FIFO opened for reading
// waits for a writer, one opened for writing waits for a reader, and a device
// may never answer. Only regular files are taken.
#pragma once

#include <sys/types.h>

namespace platform {

// A descriptor open for reading on `path` (close-on-exec, blocking reads),
// or -1 with errno set: EISDIR for a directory, EINVAL for a FIFO, device or
// socket, otherwise what open or fstat set. The file is opened without
// blocking and its kind checked on the open descriptor, so no other file can
// be swapped in between the check and the reads.
int openRegularInput(const char* path);

// A descriptor open for writing on `path` with `flags` (O_CREAT, O_TRUNC,
// ...; close-on-exec added) and `mode` for a new file, or -1 with errno set:
// EISDIR for a directory, EINVAL for a FIFO, device or socket (nothing is
// written to them, and a FIFO without a reader is not waited on), otherwise
// what open or fstat set.
int openRegularOutput(const char* path, int flags, mode_t mode);

// The dynamic loader's handle of the library `name` (dlopen with `flags`),
// or null. A name with a '/' names a file, which must be missing (the loader
// then says so) or regular: anything else is refused with errno EISDIR or
// EINVAL before the loader would open it and wait. A bare name keeps the
// loader's search of the library path.
void* openLibrary(const char* name, int flags);

// True when `descriptor` is open on a regular file.
bool isRegularFile(int descriptor);

}  // namespace platform
