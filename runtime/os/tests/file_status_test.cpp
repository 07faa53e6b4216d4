// Status, existence, deletion, renaming, modes and times by name, and the
// Lisp stat record, on real files in the test's own directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>

#include "runtime/os/tests/file_call_fixture.h"
#include "runtime/rs/object_layout.h"

namespace {

using lisp::makeFixnum;
using namespace lisp::fio;

// Every element word is preset to this pattern, so any word that still holds it after a call was
// not written by that call.
constexpr int32_t kCallersWord = 0x5a5a5a5a;
constexpr int64_t kYear2000 = 946684800;  // 2000-01-01 00:00:00 UTC

// A Lisp vector of raw 32-bit words in test memory: header, then a length
// word for the type codes that have one, then the elements.
class WordVector {
 public:
  // Builds the vector in `words_`. A type whose length is a fixnum gets a bare header with the
  // length in the next word; any other type carries the length inside its header. Either way, the
  // 15 element words start where `vectorDataOffset` puts them and are preset to `kCallersWord`.
  WordVector(uint8_t typeCode, uint32_t length) {
    const lisp::VectorType* type = lisp::vectorType(typeCode);
    words_.fill(0);
    if (type->fixnumLength) {
      words_[0] = lisp::headerWord(typeCode);
      words_[1] = makeFixnum(static_cast<int32_t>(length));
    } else {
      words_[0] = lisp::headerWithLength(typeCode, length);
    }
    // `vectorDataOffset` counts bytes, hence the division by the 4-byte word size.
    data_ = &words_[lisp::vectorDataOffset(*type) / 4];
    for (uint32_t i = 0; i < 15; ++i) data_[i] = kCallersWord;
  }
  // Tags the address of the header word, so the call receives a Lisp object rather than a raw
  // pointer.
  lisp::lispval word() const { return lisp::wordOf(words_.data(), lisp::Tag::Other); }
  // Views the element words as the stat record that `cl_stat` and `cl_fnstat` fill.
  const cl_stat_buf& record() const { return *reinterpret_cast<const cl_stat_buf*>(data_); }

 private:
  // Two words for header and length, plus 15 elements. `alignas(8)` puts the header on an 8-byte
  // boundary before `wordOf` tags its address.
  alignas(8) std::array<uint32_t, 2 + 15> words_;
  uint32_t* data_;
};

// The three vector types tried as a stat record in the first test; each row must come out the same
// in all of them.
constexpr uint8_t kSigned32WithLength = 123;
constexpr uint8_t kSigned32 = 107;
constexpr uint8_t kUnsigned32WithLength = 127;

class FileStatus : public os_test::FileCallTest {};

// Checks a filled record against a fresh `stat64` of the same name. The size is split into a low
// word and a zero high word, mode and inode are cut to their low 16 bits, and the three times are
// counted from `kRuntimeEpoch`.
void expectRecordOf(const cl_stat_buf& record, const char* path) {
  struct stat64 status;
  ASSERT_EQ(stat64(path, &status), 0);
  EXPECT_EQ(record.sizeLow, static_cast<int32_t>(status.st_size));
  // The high size word is zero here only because every file these tests make is small.
  EXPECT_EQ(record.sizeHigh, 0);
  EXPECT_EQ(record.mode, static_cast<int32_t>(status.st_mode & 0xffff));
  EXPECT_EQ(record.user, static_cast<int32_t>(status.st_uid));
  EXPECT_EQ(record.group, static_cast<int32_t>(status.st_gid));
  EXPECT_EQ(record.inode, static_cast<int32_t>(status.st_ino & 0xffff));
  EXPECT_EQ(record.device, static_cast<int32_t>(status.st_dev));
  EXPECT_EQ(record.zero, 0);
  EXPECT_EQ(record.modified, status.st_mtime - kRuntimeEpoch);
  EXPECT_EQ(record.accessed, status.st_atime - kRuntimeEpoch);
  EXPECT_EQ(record.changed, status.st_ctime - kRuntimeEpoch);
  // Element words 1, 2 and 10 must still hold `kCallersWord`, so the call writes around them.
  EXPECT_EQ(record.callersWord1, kCallersWord);
  EXPECT_EQ(record.callersWord2, kCallersWord);
  EXPECT_EQ(record.callersWord10, kCallersWord);
}

// Each name is paired with the file type its record must report. `/proc/self/fd` is a directory on
// a pseudo file system, unlike the test's own directory.
TEST_F(FileStatus, StatWordsFollowStatForAFileADirectoryAndTheNullDevice) {
  writeFile(path("file"), "twelve bytes");
  const struct {
    std::string name;
    int32_t fileType;
  } rows[] = {{path("file"), kFileTypeRegular},
              {directory_, kFileTypeDirectory},
              {"/dev/null", kFileTypeCharacterDevice},
              {"/proc/self/fd", kFileTypeDirectory}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The same 15-element request, in each accepted vector type, must fill identical words.
    for (uint8_t typeCode : {kSigned32WithLength, kSigned32, kUnsigned32WithLength}) {
      WordVector vector(typeCode, 15);
      // A successful stat returns 4 and leaves `cl_error` at 0.
      EXPECT_EQ(cl_stat(row.name.c_str(), vector.word(), kNil), 4u);
      EXPECT_EQ(cl_error, 0);
      expectRecordOf(vector.record(), row.name.c_str());
      EXPECT_EQ(vector.record().fileType, row.fileType);
    }
  }
}

TEST_F(FileStatus, TimesBefore2015AreNegative) {
  writeFile(path("old"), "x");
  // `utimensat` takes the access time first and the modification time second; both are `kYear2000`
  // here.
  const struct timespec times[2] = {{kYear2000, 0}, {kYear2000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path("old").c_str(), times, 0), 0);
  WordVector vector(kSigned32WithLength, 15);
  ASSERT_EQ(cl_stat(path("old").c_str(), vector.word(), kNil), 4u);
  // By `expectRecordOf`'s formula this is `kYear2000` minus `kRuntimeEpoch`, 946684800 −
  // 1420070400. A time before the runtime epoch comes out as a negative count.
  EXPECT_EQ(vector.record().modified, -473385600);
  EXPECT_EQ(vector.record().accessed, -473385600);
}

TEST_F(FileStatus, StatOfAMissingNameOrABadRecordGivesNilAndTheError) {
  WordVector vector(kSigned32WithLength, 15);
  // A missing name returns `kNil` with `cl_error` at 2*4 (the error number times four) and writes
  // none of the record.
  EXPECT_EQ(cl_stat(path("missing").c_str(), vector.word(), kNil), kNil);
  EXPECT_EQ(cl_error, 2 * 4);
  EXPECT_EQ(vector.record().sizeLow, kCallersWord);
  writeFile(path("file"), "x");
  // Fourteen elements are one too few for the record. A simple vector holds Lisp values rather
  // than raw words, and a fixnum or `kNil` is no vector at all.
  WordVector shortVector(kSigned32WithLength, 14);
  WordVector lispValues(lisp::type_code::SimpleVector, 15);
  for (lisp::lispval record : {shortVector.word(), lispValues.word(), makeFixnum(3), kNil}) {
    // Cleared each round, so each rejection must set the error afresh.
    cl_error = 0;
    EXPECT_EQ(cl_stat(path("file").c_str(), record, kNil), kNil);
    EXPECT_EQ(cl_error, 22 * 4);
    // `cl_fnstat` gives `kNil` for these records too; its `cl_error` is not checked.
    EXPECT_EQ(cl_fnstat(makeFixnum(host::kNullDeviceDescriptor), record), kNil);
  }
  // Rejected records keep `kCallersWord`, so the record check comes before any write.
  EXPECT_EQ(shortVector.record().sizeLow, kCallersWord);
  EXPECT_EQ(lispValues.record().sizeLow, kCallersWord);
  // A null name gets the same invalid-argument code, 22*4, as a bad record.
  EXPECT_EQ(cl_stat(nullptr, vector.word(), kNil), kNil);
  EXPECT_EQ(cl_error, 22 * 4);
}

// The backslash form of a long path is one component too long for a name:
// a missing file still fails as missing, not as a name too long.
TEST_F(FileStatus, AMissingNameUnderALongPathIsMissing) {
  // Four 70-character components on top of the test directory; `create_directories` makes each
  // level.
  std::filesystem::path folder = directory_;
  for (int depth = 0; depth < 4; ++depth) folder /= std::string(70, 'd');
  std::filesystem::create_directories(folder);
  WordVector vector(kSigned32WithLength, 15);
  EXPECT_EQ(cl_stat((folder / "missing").string().c_str(), vector.word(), kNil), kNil);
  EXPECT_EQ(cl_error, 2 * 4);
}

TEST_F(FileStatus, StatTriesTheBackslashFormOnce) {
  // Every slash turns back, so the name is taken from the directory.
  writeFile(path("a\\b"), "x");
  // The relative name `"a/b"` must resolve inside `directory_`, so the working directory moves
  // there and is restored before the size check.
  const std::filesystem::path saved = std::filesystem::current_path();
  std::filesystem::current_path(directory_);
  WordVector vector(kSigned32WithLength, 15);
  // `"a/b"` fails as given. The call succeeds only by retrying with its slashes turned to
  // backslashes, which finds the one-byte file.
  EXPECT_EQ(cl_stat("a/b", vector.word(), kNil), 4u);
  std::filesystem::current_path(saved);
  EXPECT_EQ(vector.record().sizeLow, 1);
}

TEST_F(FileStatus, FnstatTakesKindOneDescriptorsOnly) {
  writeFile(path("file"), "0123456789");
  // Input only, mode 0, so the result is a fixnum descriptor for `cl_fnstat`.
  const lisp::lispval opened = cl_open(path("file").c_str(), kT, kNil, makeFixnum(0));
  ASSERT_TRUE(lisp::isFixnum(opened));
  WordVector vector(kSigned32WithLength, 15);
  // `cl_fnstat` must fill the same record that a stat of the file's name gives.
  EXPECT_EQ(cl_fnstat(opened, vector.word()), 4u);
  expectRecordOf(vector.record(), path("file").c_str());
  // The null-device descriptor, a negative number, a large number and a non-fixnum are all
  // refused.
  for (lisp::lispval descriptor : {makeFixnum(host::kNullDeviceDescriptor), makeFixnum(-1),
                                   makeFixnum(5000), kNil}) {
    cl_error = 0;
    EXPECT_EQ(cl_fnstat(descriptor, vector.word()), kNil);
    // 36 is 9*4, the bad-descriptor error in `cl_error`'s scaling.
    EXPECT_EQ(cl_error, 36);
  }
}

TEST_F(FileStatus, ExistenceOfFilesAndDirectories) {
  writeFile(path("file"), "x");
  // Success is 4, for a file, for a directory named with a trailing slash, and for a name that
  // reaches the file through a backslash.
  EXPECT_EQ(cl_existsp(path("file").c_str()), 4);
  EXPECT_EQ(cl_existsp((directory_ + "/").c_str()), 4);
  EXPECT_EQ(cl_existsp((directory_ + "\\file").c_str()), 4);
  // A stale code set beforehand shows that a missing name clears `cl_error` to 0 rather than
  // reporting an error.
  cl_error = 12;
  EXPECT_EQ(cl_existsp(path("missing").c_str()), 0);
  EXPECT_EQ(cl_error, 0);
  EXPECT_EQ(cl_existsp(nullptr), 0);
}

TEST_F(FileStatus, DeleteRemovesTheFileOrReportsWhyNot) {
  writeFile(path("file"), "x");
  // The backslash form of the name, which the call resolves to the same file.
  std::string name = directory_ + "\\file";
  EXPECT_EQ(cl_delete(name.data()), kT);
  EXPECT_FALSE(std::filesystem::exists(path("file")));
  // Deleting it again fails as missing, 2*4.
  EXPECT_EQ(cl_delete(name.data()), kNil);
  EXPECT_EQ(cl_error, 2 * 4);
  char empty[1] = "";
  EXPECT_EQ(cl_delete(empty), kNil);  // "." is a directory
  EXPECT_NE(cl_error, 0);
  // A null name gets the invalid-argument code 22*4.
  EXPECT_EQ(cl_delete(nullptr), kNil);
  EXPECT_EQ(cl_error, 22 * 4);
}

TEST_F(FileStatus, RenameOntoItselfOrAHardLinkLeavesBothNames) {
  writeFile(path("one"), "content");
  // `"two"` becomes a second name for the same file before either rename.
  ASSERT_EQ(link(path("one").c_str(), path("two").c_str()), 0);
  std::string one = path("one"), two = path("two");
  // Renaming a name onto itself, or onto another link to the same file, succeeds with fixnum 0 and
  // removes neither name.
  EXPECT_EQ(cl_rename(one.data(), one.data()), makeFixnum(0));
  EXPECT_EQ(cl_rename(one.data(), two.data()), makeFixnum(0));
  EXPECT_EQ(cl_error, 0);
  EXPECT_EQ(readFile(path("one")), "content");
  EXPECT_EQ(readFile(path("two")), "content");
}

TEST_F(FileStatus, RenameReplacesTheTargetOrFailsWithoutLosingIt) {
  writeFile(path("from"), "new");
  writeFile(path("to"), "old");
  std::string from = path("from"), to = path("to"), missing = path("missing");
  // The failed rename from a missing name must leave the existing target's content in place.
  EXPECT_EQ(cl_rename(missing.data(), to.data()), kNil);
  EXPECT_EQ(cl_error, 2 * 4);
  EXPECT_EQ(readFile(path("to")), "old");
  // A successful rename replaces `"to"`'s content with `"from"`'s and removes the old name.
  EXPECT_EQ(cl_rename(from.data(), to.data()), makeFixnum(0));
  EXPECT_FALSE(std::filesystem::exists(path("from")));
  EXPECT_EQ(readFile(path("to")), "new");
}

// A file outside the test's folder, removed however the test ends.
struct RemovedAtEnd {
  std::string path;
  // Runs even when the test skips or fails an `ASSERT`, since both return from the test body.
  ~RemovedAtEnd() { std::filesystem::remove(path); }
};

TEST_F(FileStatus, ARenameAcrossFileSystemsLeavesTheTargetIntact) {
  // The source on another file system than the test's folder, so outside
  // it: named after this process, as the test may run in two at once.
  const RemovedAtEnd made{"/dev/shm/zt-rename-source-" + std::to_string(getpid())};
  const std::string& source = made.path;
  writeFile(source, "source");
  // A write that cannot be read back means `/dev/shm` is unusable here.
  if (readFile(source) != "source") GTEST_SKIP() << "no second file system";
  struct stat64 a, b;
  // Source and test folder must differ in `st_dev`, or the rename would not cross file systems.
  if (stat64(source.c_str(), &a) != 0 || stat64(directory_.c_str(), &b) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second file system";
  writeFile(path("target"), "target");
  std::string from = source, to = path("target");
  // The rename fails with 18*4 rather than moving the data, and neither file changes.
  EXPECT_EQ(cl_rename(from.data(), to.data()), kNil);
  EXPECT_EQ(cl_error, 18 * 4);  // EXDEV
  EXPECT_EQ(readFile(path("target")), "target");
  EXPECT_EQ(readFile(source), "source");
}

TEST_F(FileStatus, ChmodTakesTheRuntimesReadAndWriteBitsAsTheOwners) {
  writeFile(path("file"), "x");
  std::string name = path("file");
  // The runtime's 0x100 bit becomes owner read. Comparing the full permissions shows that no group
  // or other bits get set.
  EXPECT_EQ(cl_chmod(name.data(), 0x100), makeFixnum(0));  // read only
  EXPECT_EQ(std::filesystem::status(name).permissions(), std::filesystem::perms::owner_read);
  // 0x180 adds the 0x80 bit, which becomes owner write.
  EXPECT_EQ(cl_chmod(name.data(), 0x180), makeFixnum(0));
  EXPECT_EQ(std::filesystem::status(name).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::string missing = path("missing");
  EXPECT_EQ(cl_chmod(missing.data(), 0x180), kNil);
  EXPECT_EQ(cl_error, 2 * 4);
}

TEST_F(FileStatus, TimesAreCopiedFromOneFileToAnother) {
  writeFile(path("source"), "x");
  writeFile(path("target"), "y");
  // Access time `kYear2000` + 5 and modification time `kYear2000` differ, so a swap would show on
  // the target.
  const struct timespec times[2] = {{kYear2000 + 5, 0}, {kYear2000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path("source").c_str(), times, 0), 0);
  std::string source = path("source"), target = path("target"), missing = path("missing");
  // The target takes both times of the source, and the call returns fixnum 0.
  EXPECT_EQ(cl_set_time_from_file(source.data(), target.data()), makeFixnum(0));
  struct stat64 status;
  ASSERT_EQ(stat64(target.c_str(), &status), 0);
  EXPECT_EQ(status.st_mtime, kYear2000);
  EXPECT_EQ(status.st_atime, kYear2000 + 5);
  // Either name missing gives `kNil` and 2*4.
  EXPECT_EQ(cl_set_time_from_file(missing.data(), target.data()), kNil);
  EXPECT_EQ(cl_error, 2 * 4);
  EXPECT_EQ(cl_set_time_from_file(source.data(), missing.data()), kNil);
  EXPECT_EQ(cl_error, 2 * 4);
}

}  // namespace
