// Opening, creating, reading, writing, seeking and truncating files through
// the file calls, on real files in the test's own directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/error_numbers.h"
#include "runtime/os/tests/file_call_fixture.h"
#include "testing/buffer_before_a_hole.h"
#include "testing/console_recorder.h"

namespace {

using lisp::makeFixnum;
using namespace lisp::fio;

// `cl_error` stores the error number times four, so ENOENT, 2, becomes 8.
constexpr int32_t kErrorEntryMissing = 2 * 4;  // ENOENT as cl_error

// Tests reach the table entry behind a `cl_open` result through the fixture's `entry()` and
// `descriptorOf()`, and compare the whole table through `table_`.
class FileStreams : public os_test::FileCallTest {
 protected:
  // A file holding "abcdef", opened with the flags and mode bits.
  lisp::lispval openSample(bool input, bool output, uint32_t bits) {
    // Rewrites the sample each time, so every open starts from the same six bytes, whatever an
    // earlier open wrote or truncated.
    writeFile(path("sample"), "abcdef");
    return cl_open(path("sample").c_str(), input ? kT : kNil, output ? kT : kNil,
                   makeFixnum(static_cast<int32_t>(bits)));
  }
  // The host descriptor stored in the result's table entry, so tests can query it directly with
  // `fcntl` and `lseek`.
  int handleOf(lisp::lispval result) { return static_cast<int>(entry(descriptorOf(result)).handle); }
};

// One open case: the flags and mode bits passed in, then the entry kind, host flags, file content
// and position expected after writing `"XY"`.
struct OpenRow {
  const char* name;
  bool input;
  bool output;
  uint32_t bits;
  uint16_t kind;
  int access;  // O_ACCMODE part of the Linux flags
  bool append;
  // Expected `FD_CLOEXEC` state; in these rows only `kModeInherited` on the runtime path clears
  // it.
  bool closeOnExec;
  const char* contentAfterWritingXY;  // "XY" written when the output flag is set
  // Offset of the host descriptor after the write, or 0 when nothing is written.
  off_t positionAfter;
};

// For example, `"append"` writes XY after six bytes, giving `"abcdefXY"` at position 8, while
// `"truncate"` empties the file first, giving `"XY"` at position 2.
const OpenRow kOpenRows[] = {
    {"input", true, false, 0, host::kKindRuntimeDescriptor, O_RDONLY, false, true, "abcdef", 0},
    {"output", false, true, 0, host::kKindRuntimeDescriptor, O_WRONLY, false, true, "XYcdef", 2},
    {"both", true, true, 0, host::kKindRuntimeDescriptor, O_RDWR, false, true, "XYcdef", 2},
    {"truncate", false, true, kModeTruncate, host::kKindRuntimeDescriptor, O_WRONLY, false, true,
     "XY", 2},
    {"append", false, true, kModeAppend, host::kKindRuntimeDescriptor, O_WRONLY, true, true,
     "abcdefXY", 8},
    {"inherited", true, false, kModeInherited, host::kKindRuntimeDescriptor, O_RDONLY, false, false,
     "abcdef", 0},
    {"text", false, true, kModeText, host::kKindRuntimeDescriptor, O_WRONLY, false, true, "XYcdef",
     2},
    {"all runtime bits", true, true, kModeText | kModeTruncate | kModeAppend | kModeInherited,
     host::kKindRuntimeDescriptor, O_RDWR, true, false, "XY", 2},
    {"system input", true, false, kModeSystemHandle, host::kKindFileHandle, O_RDONLY, false, true,
     "abcdef", 0},
    {"system both", true, true, kModeSystemHandle, host::kKindFileHandle, O_RDWR, false, true,
     "XYcdef", 2},
    // Append and inheritance belong to the runtime path; a system handle is
    // never inherited.
    {"system truncate", false, true, kModeSystemHandle | kModeTruncate | kModeAppend | kModeInherited,
     host::kKindFileHandle, O_WRONLY, false, true, "XY", 2},
};

// For each row: open, check the entry kind and the host access mode, append, `O_DIRECT` and
// close-on-exec flags, write when output is set, then check content and position and close.
TEST_F(FileStreams, OpenModeBitsGiveTheirFlagsContentAndPosition) {
  for (const OpenRow& row : kOpenRows) {
    SCOPED_TRACE(row.name);
    const lisp::lispval result = openSample(row.input, row.output, row.bits);
    ASSERT_TRUE(lisp::isFixnum(result));
    EXPECT_EQ(cl_error, 0);
    ASSERT_EQ(entry(descriptorOf(result)).kind, row.kind);
    const int fd = handleOf(result);
    const int flags = fcntl(fd, F_GETFL);
    EXPECT_EQ(flags & O_ACCMODE, row.access);
    EXPECT_EQ((flags & O_APPEND) != 0, row.append);
    // No row, the text bit included, may turn on `O_DIRECT`.
    EXPECT_EQ((flags & O_DIRECT) != 0, false);
    EXPECT_EQ((fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0, row.closeOnExec);
    if (row.output) {
      // Runtime descriptors write through `cl_write` from start offset 1 of `"-XY"`, so exactly
      // `"XY"` goes out. File handles are written with the host `write` call.
      if (row.kind == host::kKindRuntimeDescriptor)
        EXPECT_EQ(cl_write(descriptorOf(result), "-XY", 1, 2), 2);
      else
        EXPECT_EQ(write(fd, "XY", 2), 2);
    }
    EXPECT_EQ(readFile(path("sample")), row.contentAfterWritingXY);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), row.positionAfter);
    // Closing returns `kT` and leaves `cl_error` at 0, which frees the entry for the next row.
    EXPECT_EQ(cl_close(result), kT);
    EXPECT_EQ(cl_error, 0);
  }
}

TEST_F(FileStreams, TruncationWithoutWriteAccessIsRefusedAndEmptiesNothing) {
  // Truncation with input only is refused on both paths: 22*4 on the runtime path, the system
  // path's own code on the other. The file keeps its content.
  EXPECT_EQ(openSample(true, false, kModeTruncate), kNil);
  EXPECT_EQ(cl_error, 22 * 4);
  EXPECT_EQ(openSample(true, false, kModeSystemHandle | kModeTruncate), kNil);
  EXPECT_EQ(cl_error, 87 * 4);
  EXPECT_EQ(readFile(path("sample")), "abcdef");
}

TEST_F(FileStreams, TheTextBitOpensOnTmpfs) {
  // 0x4000 is O_DIRECT on Linux, which tmpfs refuses.
  if (!std::filesystem::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  // A name unique to this process, under `/dev/shm` and so outside the test directory.
  const std::string file = "/dev/shm/" + std::filesystem::path(path("text")).filename().string() +
                           std::to_string(getpid());
  writeFile(file, "line\n");
  const lisp::lispval result = cl_open(file.c_str(), kT, kNil, makeFixnum(kModeText));
  // Removed at once; the open descriptor can still read the unlinked file.
  std::filesystem::remove(file);
  ASSERT_TRUE(lisp::isFixnum(result)) << cl_error;
  char buffer[16] = {};
  EXPECT_EQ(cl_read(descriptorOf(result), buffer, 0, sizeof buffer), 5);
  EXPECT_STREQ(buffer, "line\n");  // bytes as they are: no line-end conversion
}

TEST_F(FileStreams, AMissingFileGivesNilAndTheErrorWithTheTableUnchanged) {
  // A copy of the whole table, compared byte for byte after the failures.
  const std::vector<host::DescriptorEntry> before = table_;
  // Both the runtime and the system-handle path report the missing file as ENOENT in `cl_error`
  // form.
  for (uint32_t bits : {0u, kModeSystemHandle}) {
    cl_error = 0;
    EXPECT_EQ(cl_open(path("missing").c_str(), kT, kNil, makeFixnum(static_cast<int32_t>(bits))),
              kNil);
    EXPECT_EQ(cl_error, kErrorEntryMissing);
  }
  // No failed open takes an entry and leaves it behind.
  EXPECT_EQ(std::memcmp(before.data(), table_.data(), before.size() * sizeof before[0]), 0);
}

TEST_F(FileStreams, SystemHandleErrorsAreSystemErrorCodes) {
  // A directory is no file to open, for reading or writing: access denied,
  // EACCES (13) in the C runtime's numbering, 5 as a system error.
  for (bool output : {false, true}) {
    EXPECT_EQ(cl_open(directory_.c_str(), kT, output ? kT : kNil, makeFixnum(0)), kNil);
    EXPECT_EQ(cl_error, 13 * 4);
    EXPECT_EQ(cl_open(directory_.c_str(), kT, output ? kT : kNil, makeFixnum(kModeSystemHandle)),
              kNil);
    // The system path gives 5*4 for the same directory, in its own numbering.
    EXPECT_EQ(cl_error, 5 * 4);
  }
  // The failed opens leave every entry from the first allocated one up to 7 free.
  for (int32_t descriptor = host::kFirstAllocatedDescriptor; descriptor < 8; ++descriptor)
    EXPECT_EQ(entry(descriptor).kind, host::kKindFree);
  writeFile(path("file"), "x");
  // A regular file used as a directory gives 3*4 on the system path.
  EXPECT_EQ(cl_open(path("file/below").c_str(), kT, kNil, makeFixnum(kModeSystemHandle)), kNil);
  EXPECT_EQ(cl_error, 3 * 4);  // ENOTDIR: path not found
}

TEST_F(FileStreams, BothFlagsNilPrintsTheMessageAndStillOpens) {
  const testing_support::ConsoleRecorder console(record_);
  // With neither input nor output asked for, the message goes to the recorded console and the open
  // falls back to read-only.
  const lisp::lispval result = openSample(false, false, 0);
  EXPECT_EQ(testing_support::ConsoleRecorder::console(), "internal open got bad mode\n");
  ASSERT_TRUE(lisp::isFixnum(result));
  EXPECT_EQ(fcntl(handleOf(result), F_GETFL) & O_ACCMODE, O_RDONLY);
}

TEST_F(FileStreams, BadOpenArgumentsGiveTheInvalidArgumentError) {
  // A null name is rejected with 22*4.
  EXPECT_EQ(cl_open(nullptr, kT, kNil, makeFixnum(0)), kNil);
  EXPECT_EQ(cl_error, 22 * 4);
  cl_error = 0;
  writeFile(path("sample"), "x");
  EXPECT_EQ(cl_open(path("sample").c_str(), kT, kNil, kNil), kNil);  // mode not a fixnum
  EXPECT_EQ(cl_error, 22 * 4);
}

TEST_F(FileStreams, AFullTableClosesTheFileAgainAndReportsIt) {
  // Marks every allocatable entry as used by the null device, so the table has no free entry left.
  for (int32_t descriptor = host::kFirstAllocatedDescriptor;
       descriptor < host::kOutOfRangeDescriptor; ++descriptor)
    entry(descriptor).kind = host::kKindNullDevice;
  writeFile(path("sample"), "x");
  // Counts this process's open host descriptors; the iterator's own descriptor is counted the same
  // way in both calls.
  const auto openDescriptors = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator());
  };
  const auto before = openDescriptors();
  // The runtime path fails with 24*4 and the system path with 4*4.
  EXPECT_EQ(cl_open(path("sample").c_str(), kT, kNil, makeFixnum(0)), kNil);
  EXPECT_EQ(cl_error, 24 * 4);
  EXPECT_EQ(cl_open(path("sample").c_str(), kT, kNil, makeFixnum(kModeSystemHandle)), kNil);
  EXPECT_EQ(cl_error, 4 * 4);
  // Equal counts show that the host descriptor opened on each attempt was closed again.
  EXPECT_EQ(openDescriptors(), before);
  // Returns every entry to free.
  for (int32_t descriptor = host::kFirstAllocatedDescriptor;
       descriptor < host::kOutOfRangeDescriptor; ++descriptor)
    entry(descriptor).kind = host::kKindFree;
}

TEST_F(FileStreams, CreateMakesOrEmptiesTheFile) {
  // A known umask makes the 0644 result checkable; the old mask is restored at the end.
  const mode_t mask = umask(022);
  writeFile(path("old"), "old content");
  for (const char* name : {"new", "old"}) {
    SCOPED_TRACE(name);
    // `cl_create_x` makes `"new"` and empties `"old"`, opening each write-only as a runtime
    // descriptor.
    const lisp::lispval result = cl_create_x(path(name).c_str(), 0);
    ASSERT_TRUE(lisp::isFixnum(result));
    EXPECT_EQ(entry(descriptorOf(result)).kind, host::kKindRuntimeDescriptor);
    EXPECT_EQ(fcntl(handleOf(result), F_GETFL) & O_ACCMODE, O_WRONLY);
    EXPECT_EQ(cl_write(descriptorOf(result), "made", 0, 4), 4);
    // `"old content"` is gone; only the four written bytes remain.
    EXPECT_EQ(readFile(path(name)), "made");
    EXPECT_EQ(std::filesystem::status(path(name)).permissions(),
              std::filesystem::perms(0644));
  }
  // With `kModeSystemHandle`, the created file comes back as a file handle opened read-write.
  const lisp::lispval system = cl_create_x(path("system").c_str(), kModeSystemHandle);
  ASSERT_TRUE(lisp::isFixnum(system));
  EXPECT_EQ(entry(descriptorOf(system)).kind, host::kKindFileHandle);
  EXPECT_EQ(fcntl(handleOf(system), F_GETFL) & O_ACCMODE, O_RDWR);
  EXPECT_EQ(cl_create_x(path("no/such/dir").c_str(), 0), kNil);
  EXPECT_EQ(cl_error, kErrorEntryMissing);
  umask(mask);
}

TEST_F(FileStreams, CreatGivesAnUnregisteredDescriptor) {
  // `cl_creat` returns a bare host descriptor, not a fixnum result.
  const int fd = cl_creat(path("plain").c_str(), 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(write(fd, "abc", 3), 3);
  close(fd);
  EXPECT_EQ(readFile(path("plain")), "abc");
  // The descriptor sits in no table entry, so looking it up as a runtime descriptor gives -1.
  EXPECT_EQ(fd_to_pseudofd(static_cast<uint32_t>(fd), host::kKindRuntimeDescriptor), -1);
  EXPECT_EQ(cl_creat(path("no/such/dir").c_str(), 0600), -1);
  // Failure gives -1, with the plain error number in `errno_value`, not scaled by four.
  EXPECT_EQ(errno_value(), 2);
}

TEST_F(FileStreams, ReadAndWriteUseTheStartOffsetAndEncodeErrors) {
  const lisp::lispval result = openSample(true, true, 0);
  ASSERT_TRUE(lisp::isFixnum(result));
  const int32_t fd = descriptorOf(result);
  // Seven dashes and a NUL, so the dashes left over show which bytes a read touched.
  char buffer[8] = "-------";
  // Four bytes land at `buffer[2..5]`: `"abcd"` between the dashes.
  EXPECT_EQ(cl_read(fd, buffer, 2, 4), 4);
  EXPECT_STREQ(buffer, "--abcd-");
  // Only `"ef"` remains; it goes over `buffer[0..1]`, giving `"efabcd-"`.
  EXPECT_EQ(cl_read(fd, buffer, 0, 8), 2);  // to the end of the file
  EXPECT_EQ(cl_read(fd, buffer, 0, 8), 0);
  // Bad counts and starts never reach the buffer.
  EXPECT_EQ(cl_read(fd, buffer, -1, 2), -10 - 22);
  EXPECT_EQ(cl_read(fd, buffer, 0, -1), -10 - 22);
  EXPECT_EQ(cl_write(fd, buffer, -4, 1), -10 - 22);
  EXPECT_EQ(cl_read(fd, nullptr, 0, 4), -10 - 22);
  // Closed entries and entries without a byte stream give the bad-descriptor error.
  EXPECT_EQ(cl_read(host::kNullDeviceDescriptor, buffer, 0, 4), 0);
  // A descriptor past the table, or a negative one, gives -10 − 9.
  EXPECT_EQ(cl_read(host::kOutOfRangeDescriptor, buffer, 0, 4), -10 - 9);
  EXPECT_EQ(cl_write(-7, "x", 0, 1), -10 - 9);
  // Still `"efabcd-"`: none of the failed calls wrote into it.
  EXPECT_EQ(std::string(buffer, 7), "efabcd-");
}

TEST_F(FileStreams, WithoutAHostRecordWritesAreDiscardedAndReadsFail) {
  record_.writeHook = nullptr;
  record_.readHook = nullptr;
  char buffer[4];
  EXPECT_EQ(cl_write(1, "abc", 0, 3), 3);
  EXPECT_EQ(cl_read(0, buffer, 0, 4), -10 - 9);
}

TEST_F(FileStreams, CloseFreesTheEntryAndReportsTheHooksError) {
  const lisp::lispval result = openSample(true, false, 0);
  ASSERT_TRUE(lisp::isFixnum(result));
  const int fd = handleOf(result);
  // Closing frees the entry and the host descriptor, so `F_GETFD` on the old number fails.
  EXPECT_EQ(cl_close(result), kT);
  EXPECT_EQ(entry(descriptorOf(result)).kind, host::kKindFree);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  // `kNil` is no descriptor; `cl_close` still returns `kT` but sets 9*4.
  EXPECT_EQ(cl_close(kNil), kT);
  EXPECT_EQ(cl_error, 9 * 4);
  // A runtime descriptor closed behind the table's back.
  const lisp::lispval again = openSample(true, false, 0);
  // Closing the host descriptor directly leaves the entry in use. `cl_close` then reports the
  // close failure as 9*4 while still returning `kT`.
  close(handleOf(again));
  cl_error = 0;
  EXPECT_EQ(cl_close(again), kT);
  EXPECT_EQ(cl_error, 9 * 4);
}

TEST_F(FileStreams, SeekMovesKindOneDescriptorsOnly) {
  const lisp::lispval result = openSample(true, false, 0);
  const int32_t fd = descriptorOf(result);
  // `cl_seek` returns the new offset; `SEEK_END` −1 on six bytes lands on 5, the `'f'`.
  EXPECT_EQ(cl_seek(fd, 2, SEEK_SET), 2);
  EXPECT_EQ(cl_seek(fd, 1, SEEK_CUR), 3);
  EXPECT_EQ(cl_seek(fd, -1, SEEK_END), 5);
  char c = 0;
  EXPECT_EQ(cl_read(fd, &c, 0, 1), 1);
  EXPECT_EQ(c, 'f');
  // Failures return -1 with the plain error number in `errno_value`: 22 for a negative target or
  // an unknown origin, 9 for the null device or a negative descriptor.
  EXPECT_EQ(cl_seek(fd, -10, SEEK_SET), -1);
  EXPECT_EQ(errno_value(), 22);
  EXPECT_EQ(cl_seek(fd, 0, 3), -1);  // not an origin
  EXPECT_EQ(errno_value(), 22);
  EXPECT_EQ(cl_seek(host::kNullDeviceDescriptor, 0, SEEK_SET), -1);
  EXPECT_EQ(errno_value(), 9);
  EXPECT_EQ(cl_seek(-1, 0, SEEK_SET), -1);
  EXPECT_EQ(errno_value(), 9);
}

TEST_F(FileStreams, Seek64ReachesPastFourGigabytesWhereSeekStops) {
  const lisp::lispval result = openSample(true, true, 0);
  const int32_t fd = descriptorOf(result);
  // 5 << 30 is 5368709120 bytes, beyond what a 32-bit offset holds.
  int64_t position = int64_t{5} << 30;
  // `cl_seek64` returns 0 and writes the resulting offset back through the pointer, so a
  // `SEEK_CUR` of 0 reads the current offset.
  EXPECT_EQ(cl_seek64(fd, &position, SEEK_SET), 0);
  EXPECT_EQ(position, int64_t{5} << 30);
  position = 0;
  EXPECT_EQ(cl_seek64(fd, &position, SEEK_CUR), 0);
  EXPECT_EQ(position, int64_t{5} << 30);
  // The 32-bit `cl_seek` cannot return that offset and fails with 22.
  EXPECT_EQ(cl_seek(fd, 0, SEEK_CUR), -1);
  EXPECT_EQ(errno_value(), 22);
  position = 0;
  // On failure, `cl_seek64` returns the error number itself and sets the word to -1.
  EXPECT_EQ(cl_seek64(host::kNullDeviceDescriptor, &position, SEEK_SET), 9);
  EXPECT_EQ(position, -1);
  EXPECT_EQ(cl_seek64(fd, nullptr, SEEK_SET), 22);
}

TEST_F(FileStreams, TruncateGrowsAndShrinksAndKeepsThePosition) {
  const lisp::lispval result = openSample(true, true, 0);
  const int fd = handleOf(result);
  // Position 3 is set so the truncations can be seen not to move it.
  ASSERT_EQ(lseek(fd, 3, SEEK_SET), 3);
  // The length comes as two 32-bit halves, low first: 10 and 0 grow the six bytes to ten.
  EXPECT_EQ(fio_ftruncate(fd, 10, 0), 0);
  EXPECT_EQ(std::filesystem::file_size(path("sample")), 10u);
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 3);
  // Shrinking to two bytes leaves the position at 3, past the new end.
  EXPECT_EQ(fio_ftruncate(fd, 2, 0), 0);
  EXPECT_EQ(readFile(path("sample")), "ab");
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 3);
  const int64_t length = int64_t{5} << 30;
  // The 64-bit length goes through a pointer and is addressed by table descriptor, not host
  // descriptor.
  EXPECT_EQ(cl_ftruncate64(descriptorOf(result), &length), 0);
  EXPECT_EQ(std::filesystem::file_size(path("sample")), static_cast<uintmax_t>(length));
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 3);
}

TEST_F(FileStreams, TruncateFailuresGiveTheirStepCodes) {
  const lisp::lispval readOnly = openSample(true, false, 0);
  const int fd = handleOf(readOnly);
  ASSERT_EQ(lseek(fd, 1, SEEK_SET), 1);
  // -4 means the truncation itself failed on a read-only descriptor; the position is back at 1 and
  // the content is unchanged.
  EXPECT_EQ(fio_ftruncate(fd, 2, 0), -4);
  EXPECT_NE(errno_value(), 0);
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 1);
  EXPECT_EQ(readFile(path("sample")), "abcdef");
  // -2 comes both from a bad descriptor and from a pipe, which cannot seek.
  EXPECT_EQ(fio_ftruncate(-1, 2, 0), -2);
  EXPECT_EQ(errno_value(), 9);
  const lisp::lispval writable = openSample(true, true, 0);
  // A high half of -1 makes the length negative, giving -3 with error 22.
  EXPECT_EQ(fio_ftruncate(handleOf(writable), 0, -1), -3);  // a negative length
  EXPECT_EQ(errno_value(), 22);
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  EXPECT_EQ(fio_ftruncate(pipeEnds[0], 2, 0), -2);  // cannot seek
  close(pipeEnds[0]);
  close(pipeEnds[1]);
  const int64_t length = 1;
  // `cl_ftruncate64` returns -1 with the error in `errno_value`: 9 for the null device, 22 for a
  // null length pointer.
  EXPECT_EQ(cl_ftruncate64(host::kNullDeviceDescriptor, &length), -1);
  EXPECT_EQ(errno_value(), 9);
  EXPECT_EQ(cl_ftruncate64(descriptorOf(writable), nullptr), -1);
  EXPECT_EQ(errno_value(), 22);
}

TEST_F(FileStreams, SystemHandlesSeekAndSizeIn64Bits) {
  const lisp::lispval result = openSample(true, false, kModeSystemHandle);
  // The entry's handle is a host descriptor, so `lseek64` can check it below.
  const uint32_t handle = entry(descriptorOf(result)).handle;
  int64_t size = 0;
  // Returns 1 on success, or 0 with the reason in `lastSystemError`.
  EXPECT_EQ(VXM_GetFileSizeEx(handle, &size), 1);
  EXPECT_EQ(size, 6);
  int64_t at = 0;
  // Low word 0 and high word 1 make an offset of 1 << 32, written back through `at`.
  EXPECT_EQ(VXM_SetFilePointerEx(handle, 0, 1, &at, SEEK_SET), 1);  // 4 GB
  EXPECT_EQ(at, int64_t{1} << 32);
  // Low 0xfffffffe with high -1 is −2 as one 64-bit value, moving back two bytes from 1 << 32; a
  // null result pointer is accepted.
  EXPECT_EQ(VXM_SetFilePointerEx(handle, static_cast<uint32_t>(-2), -1, nullptr, SEEK_CUR), 1);
  EXPECT_EQ(lseek64(static_cast<int>(handle), 0, SEEK_CUR), (int64_t{1} << 32) - 2);
  EXPECT_EQ(VXM_SetFilePointerEx(handle, 0, 0, &at, 7), 0);  // not a method
  EXPECT_EQ(platform::lastSystemError(), platform::system_error::kInvalidParameter);
  // A handle of all one bits is refused as invalid.
  EXPECT_EQ(VXM_GetFileSizeEx(static_cast<uint32_t>(-1), &size), 0);
  EXPECT_EQ(platform::lastSystemError(), platform::system_error::kInvalidHandle);
  // A null size pointer still succeeds and clears the last system error.
  EXPECT_EQ(VXM_GetFileSizeEx(handle, nullptr), 1);
  EXPECT_EQ(platform::lastSystemError(), 0u);
}

// The 64-bit words these calls read or fill are Lisp code's memory: a word
// that runs into a hole, or a read-only one the call would fill, fails the
// call with the bad-address error and the file neither moves nor changes
// length.
TEST_F(FileStreams, AWordWithAHoleFailsTheCallAndTheFileStaysAsItWas) {
  const lisp::lispval result = openSample(true, true, 0);
  const int32_t descriptor = descriptorOf(result);
  const int fd = handleOf(result);
  const lisp::lispval system = openSample(true, true, kModeSystemHandle);
  const uint32_t handle = entry(descriptorOf(system)).handle;
  // The read-only page first: mapped after the hole, it could fill it.
  const long page = sysconf(_SC_PAGESIZE);
  // One private anonymous read-only page, used for the calls that write their word.
  void* readOnly = mmap(nullptr, static_cast<size_t>(page), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(readOnly, MAP_FAILED);
  // Four bytes before an unmapped page, so an 8-byte word starts in the buffer and ends in the
  // hole.
  testing_support::BufferBeforeAHole hole(4);  // half a word, then the hole
  ASSERT_NE(hole.data(), nullptr);
  const auto runtimeError = [] { return static_cast<uint32_t>(errno_value()); };
  const auto systemError = [] { return platform::lastSystemError(); };
  // The system calls report the bad-address error in system numbering; the runtime calls report it
  // as 14 in `errno_value`, and `cl_seek64` also returns 14.
  const uint32_t badAddress = platform::systemErrorFromLinux(EFAULT);
  const struct {
    const char* what;
    std::function<int32_t(int64_t*)> call;
    int32_t failed;
    std::function<uint32_t()> error;
    uint32_t expectedError;
    bool fillsTheWord;  // then a read-only word fails it too
  } cases[] = {
      {"seek64", [&](int64_t* word) { return cl_seek64(descriptor, word, SEEK_SET); }, 14,
       runtimeError, 14, true},
      {"ftruncate64", [&](int64_t* word) { return cl_ftruncate64(descriptor, word); }, -1,
       runtimeError, 14, false},
      {"system seek", [&](int64_t* word) { return VXM_SetFilePointerEx(handle, 1, 0, word, SEEK_SET); },
       0, systemError, badAddress, true},
      {"system size", [&](int64_t* word) { return VXM_GetFileSizeEx(handle, word); }, 0, systemError,
       badAddress, true},
  };
  // Each case runs on the word in the hole, and also on the read-only page when it writes its
  // word; `ftruncate64` only reads its length, so it skips that page.
  for (const auto& c : cases) {
    for (void* word : {static_cast<void*>(hole.data()), readOnly}) {
      if (word == readOnly && !c.fillsTheWord) continue;
      SCOPED_TRACE(std::string(c.what) + (word == readOnly ? ", read-only word" : ", word in a hole"));
      // The two descriptors sit at 2 and 3 and the system seek targets 1, so any movement shows.
      ASSERT_EQ(lseek(fd, 2, SEEK_SET), 2);
      ASSERT_EQ(lseek(static_cast<int>(handle), 3, SEEK_SET), 3);
      EXPECT_EQ(c.call(static_cast<int64_t*>(word)), c.failed);
      EXPECT_EQ(c.error(), c.expectedError);
      EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 2) << "the descriptor moved";
      EXPECT_EQ(lseek(static_cast<int>(handle), 0, SEEK_CUR), 3) << "the handle moved";
      EXPECT_EQ(readFile(path("sample")), "abcdef");
    }
  }
  munmap(readOnly, static_cast<size_t>(page));
}

}  // namespace
