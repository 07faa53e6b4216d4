// The runtime loader's buffered input stream; see fasl_input_stream.h.

#include "runtime/load/fasl_input_stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "launcher/host_record.h"
#include "runtime/os/file_calls.h"
#include "runtime/os/pseudo_descriptors.h"

using lisp::fasl::kFaslStreamBufferBytes;
using lisp::fasl::kStreamEnd;
using lisp::fasl::kStreamReadError;

extern "C" {

// Refills only when the buffer is drained, always reading into the buffer's start. A read of 0 or
// less leaves count at 0, so the next call reads the descriptor again instead of repeating the
// sentinel from stale state.
int32_t fasl_get_char(FaslInputStream* stream) {
  if (stream->position >= stream->count) {
    const int32_t got = cl_read(stream->descriptor, reinterpret_cast<char*>(stream->buffer), 0,
                                kFaslStreamBufferBytes);
    stream->position = 0;
    if (got <= 0) {
      stream->count = 0;
      return got == 0 ? kStreamEnd : kStreamReadError;
    }
    stream->count = got;
  }
  // The byte is unsigned, so it comes back as 0..255 and can never match kStreamEnd (-1) or
  // kStreamReadError (-2).
  return stream->buffer[stream->position++];
}

int32_t fasl_tell(FaslInputStream* stream) {
  // Example: the descriptor is at 8192, count is 4096 and position is 100, so the result is 8192 -
  // 3996 = 4196. A negative result is what startingPosition and FaslStreamSource take as a
  // descriptor that cannot seek.
  return cl_seek(stream->descriptor, 0, SEEK_CUR) - (stream->count - stream->position);
}

void fasl_seek(FaslInputStream* stream, int32_t delta) {
  // Widening to 64 bits keeps a large delta from overflowing the sum.
  const int64_t inside = int64_t{stream->position} + delta;
  // A target at buffer index 0 takes the descriptor path. Example: position 10 and delta -5 gives
  // 5, so only position moves.
  if (inside >= 1 && inside <= stream->count) {
    stream->position = static_cast<int32_t>(inside);
    return;
  }
  // The descriptor runs count - position bytes ahead of the logical position. Example: position
  // 10, count 4096 and delta 5000 seek the descriptor by 914. Emptying the buffer makes the next
  // fasl_get_char refill from there.
  cl_seek(stream->descriptor, delta - (stream->count - stream->position), SEEK_CUR);
  stream->position = stream->count = 0;
}

void fasl_readbytes(FaslInputStream* stream, uint32_t n, uint8_t* destination) {
  // A read error stores 0xfe, and no status is returned.
  for (uint32_t i = 0; i < n; ++i) destination[i] = static_cast<uint8_t>(fasl_get_char(stream));
}

int32_t fasl_flushbytes(FaslInputStream* stream, uint32_t n) {
  int32_t last = kStreamEnd;
  // Only the last call's result is kept, so an end or error part way through shows only if the
  // final read also fails.
  for (uint32_t i = 0; i < n; ++i) last = fasl_get_char(stream);
  return last;
}
}

namespace lisp::fasl {

namespace {
// The file's size when the descriptor names a regular file; otherwise
// unknown, and the readers then take text in bounded chunks.
long lengthOf(int32_t descriptor) {
  // The runtime pseudo-descriptor is mapped to a real fd. A mapping failure, a failed fstat64, a
  // file that is not regular, or a size past LONG_MAX all give LONG_MAX.
  const int32_t fd =
      pseudofd_to_fd(static_cast<uint32_t>(descriptor), host::kKindRuntimeDescriptor);
  struct stat64 status;
  if (fd < 0 || ::fstat64(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
      status.st_size > LONG_MAX)
    return LONG_MAX;
  return static_cast<long>(status.st_size);
}
}  // namespace

long startingPosition(FaslInputStream& stream) {
  const int32_t position = fasl_tell(&stream);
  return position < 0 ? 0 : position;
}

// seekable_ is declared before consumed_, so it is set when consumed_ reads it. start matters only
// when the descriptor cannot seek.
FaslStreamSource::FaslStreamSource(FaslInputStream& stream, long start)
    : stream_(stream),
      length_(lengthOf(stream.descriptor)),
      seekable_(fasl_tell(&stream) >= 0),
      consumed_(seekable_ ? 0 : start) {}

int FaslStreamSource::next() {
  if (failed_) return kStreamEnd;
  const int32_t byte = fasl_get_char(&stream_);
  if (byte == kStreamReadError) {
    failed_ = true;
    return kStreamEnd;
  }
  // Only delivered bytes are counted, so the end of input does not advance the position.
  if (byte != kStreamEnd && !seekable_) ++consumed_;
  return byte;
}

long FaslStreamSource::tell() const {
  return seekable_ ? fasl_tell(&stream_) : consumed_;
}

void FaslStreamSource::seek(long position) {
  if (!seekable_) {
    // Without seeking, the source can only move forward by reading and dropping bytes. A target at
    // or behind the current position, or past the end, just stops there.
    while (consumed_ < position && next() != kStreamEnd) {
    }
    return;
  }
  const long delta = position - tell();
  // A distance that does not fit fasl_seek's 32-bit delta leaves the position unchanged.
  if (delta < INT32_MIN || delta > INT32_MAX) return;
  fasl_seek(&stream_, static_cast<int32_t>(delta));
}

}  // namespace lisp::fasl
