// What a console program does so that results it cannot write are never
// reported as success.
//
// At start it keeps descriptors 0, 1 and 2 taken: one that the caller closed
// is opened on /dev/null, so no file, pipe or socket the program opens later
// takes its number (text for standard output would otherwise go into a
// matrix file or a viewer socket, and a read of standard input would read a
// pipe of the program's own). A read of it gives the end; a write to it
// still fails as it would on the closed descriptor, unless the caller asks
// for writes to be taken and dropped. At the end it flushes standard output
// and, when any write to it failed, names the reason on standard error.
#pragma once

namespace platform {

// What a write to a standard descriptor the caller closed does.
enum class ClosedOutput { Fails, IsDropped };

void reserveStandardDescriptors(ClosedOutput closedOutput = ClosedOutput::Fails);

// Flushes standard output. 0 when everything written so far reached it,
// else the error number of the failure (EBADF or EIO when an earlier flush
// lost it). Once a write failed, every later call reports the failure.
int flushStandardOutput();

// Flushes standard output; on failure prints one line on standard error,
// "<program>: cannot write standard output: <reason>", and returns false.
// `program` is argv[0] (its last path component is printed).
bool finishStandardOutput(const char* program);

}  // namespace platform
