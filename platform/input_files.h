// Opening a file the program reads as input (an image, a bundle, a library,
// a picture) without the risk of blocking: a FIFO opened for reading waits
// for a writer, and a device may never answer. Only regular files are taken.
#pragma once

namespace platform {

// A descriptor open for reading on `path` (close-on-exec, blocking reads),
// or -1 with errno set: EISDIR for a directory, EINVAL for a FIFO, device or
// socket, otherwise what open or fstat set. The file is opened without
// blocking and its kind checked on the open descriptor, so no other file can
// be swapped in between the check and the reads.
int openRegularInput(const char* path);

// True when `descriptor` is open on a regular file.
bool isRegularFile(int descriptor);

}  // namespace platform
