// The start-up module's small services, called directly: they are plain C
// functions without Lisp register conventions.
#include "runtime/load/small_services.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/thread_block.h"
#include "runtime/load/file_mapping.h"
#include "runtime/load/startup.h"
#include "runtime/os/host_record_services.h"
#include "runtime/rs/object_layout.h"
#include "testing/captured_output.h"
#include "testing/console_recorder.h"
#include "testing/temp_path.h"

namespace {

namespace fs = std::filesystem;
using testing_support::capturedStderr;
using testing_support::captureStderr;

// ---- exports ----

TEST(StartupExports, TheStartUpNamesAreExportedAndItsInternalsAreNot) {
  // RTLD_NOW resolves every symbol while loading, so a library with an unresolved dependency fails
  // here and dlerror explains why. RTLD_LOCAL keeps its symbols out of the global namespace.
  void* library = dlopen(KORVANE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  // Each public start-up entry point must be found through dlsym in the built library.
  for (const char* name :
       {"lisp_init", "lisp_main", "get_default_image_file", "find_image_file", "windows_lisp_exit",
        "TlsAllocHighKey", "GetWinMainArgs", "GetWinMainArgs2", "VXMStartupFetch",
        "VXMStartupQuery", "VXMStartupShow", "lisp_map_file", "lisp_sync_mem", "lisp_unmap_file"})
    EXPECT_NE(dlsym(library, name), nullptr) << name;
  // These functions are called directly elsewhere in this file, yet dlsym must not find them in
  // the library's dynamic symbol table.
  for (const char* name : {"home_location", "lisp_main_reborn", "setsigseen", "lsignals",
                           "strtobuf", "strbuf", "xwrite", "restore_image_file", "lisp_main_build"})
    EXPECT_EQ(dlsym(library, name), nullptr) << name;
  dlclose(library);
}

// ---- thread slots ----

TEST(TlsAllocHighKey, ReturnsAHighSlotAndLeavesTheLowOnesFree) {
  // Allocates until the allocator returns an index at or above kLowSlotCount, collecting every low
  // index on the way, so all low slots are taken.
  std::vector<int32_t> low;
  for (int32_t index; (index = platform::allocateThreadSlot()) < platform::kLowSlotCount;)
    low.push_back(index);
  // Ten low slots are needed so that the ten freed below leave free low slots that TlsAllocHighKey
  // must pass over.
  ASSERT_GE(low.size(), 10u);
  platform::freeThreadSlot(platform::kLowSlotCount);  // the one that ended the loop
  // The last ten low indices, in allocation order, become the only free low slots.
  const std::vector<int32_t> freed(low.end() - 10, low.end());
  low.resize(low.size() - 10);
  for (int32_t index : freed) platform::freeThreadSlot(index);

  // With free low slots available, the key must still come from the high range.
  const int32_t high = TlsAllocHighKey();
  EXPECT_GE(high, platform::kLowSlotCount);

  // Ten fresh allocations must return exactly the freed slots in the same order, which shows
  // TlsAllocHighKey took none of them.
  std::vector<int32_t> again;
  for (int i = 0; i < 10; ++i) again.push_back(platform::allocateThreadSlot());
  EXPECT_EQ(again, freed);

  // Frees everything this test took, so later tests see the allocator as it was.
  for (int32_t index : again) platform::freeThreadSlot(index);
  for (int32_t index : low) platform::freeThreadSlot(index);
  platform::freeThreadSlot(high);
}

// ---- emulated signals ----

TEST(Setsigseen, KeepsEachSignalOnceAndOverwritesTheTenthSlotWhenFull) {
  // The signals are passed to setsigseen in order, and slots is the expected content of all ten
  // lsignals entries afterwards.
  struct Case {
    const char* name;
    std::vector<int> signals;
    std::vector<int> slots;
  };
  // In "eleventh", slots 1 to 10 are full, so 11 overwrites the last slot, giving ...9, 11. In
  // "full, then one already there", 4 is found and nothing changes.
  const Case cases[] = {
      {"one", {2}, {2, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"duplicate", {2, 14, 2}, {2, 14, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"signal 0 ignored", {0, 3}, {3, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"eleventh", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 11}},
      {"full, then one already there",
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 4},
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // lsignals is global, so each case starts from all zeros.
    std::fill(std::begin(lsignals), std::end(lsignals), 0);
    for (int signal : c.signals) setsigseen(signal);
    EXPECT_EQ(std::vector<int>(std::begin(lsignals), std::end(lsignals)), c.slots);
  }
  // Leaves lsignals zeroed for any later test.
  std::fill(std::begin(lsignals), std::end(lsignals), 0);
}

// The count left is 5 - n. For n = 2 the text reads "2 interrupts" and "3 more interrupts". Only n
// = 4 leaves exactly one, so it drops the plural "s".
TEST(Urgentwarn, CountsTheInterruptsLeftInTheRightNumber) {
  const char* const plural[] = {"s", "s", "s", ""};
  for (int n = 1; n <= 4; ++n) {
    // A recorder per iteration means console() holds only this call's message.
    const testing_support::ConsoleRecorder console;
    urgentwarn(n);
    EXPECT_EQ(testing_support::ConsoleRecorder::console(), "Warning: lisp has received " + std::to_string(n) +
                                       " interrupts to which it cannot yet respond.\nReceipt of " +
                                       std::to_string(5 - n) + " more interrupt" + plural[n - 1] +
                                       " will cause a non-continuable error.\n");
  }
}

// ---- writes in chunks ----

class PipeFixture : public ::testing::Test {
 protected:
  // pipe puts the read end in ends_[0] and the write end in ends_[1].
  void SetUp() override { ASSERT_EQ(pipe(ends_), 0); }
  // Tests that close an end themselves set it to -1, so it is not closed twice.
  void TearDown() override {
    for (int fd : ends_)
      if (fd >= 0) close(fd);
  }
  int ends_[2] = {-1, -1};
};

TEST_F(PipeFixture, XwriteDeliversEveryByteInChunks) {
  std::string data(20000, '\0');
  // A repeating alphabet makes any lost, doubled or reordered chunk show up in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  // xwrite returns the full byte count once everything is written.
  ASSERT_EQ(xwrite(ends_[1], data.data(), static_cast<ssize_t>(data.size())), 20000);
  // Closing the write end lets the read loop below reach end of file.
  close(ends_[1]);
  ends_[1] = -1;
  std::string received;
  char buffer[4096];
  for (ssize_t got; (got = read(ends_[0], buffer, sizeof buffer)) > 0;)
    received.append(buffer, got);
  EXPECT_EQ(received, data);
  // A negative length gives 0, here even on the pipe's read end.
  EXPECT_EQ(xwrite(ends_[0], data.data(), -5), 0);
}

TEST_F(PipeFixture, XwriteReportsAWriteThatFails) {
  // With no reader left, writing to the pipe fails with EPIPE.
  close(ends_[0]);
  ends_[0] = -1;
  // Ignoring SIGPIPE makes the failing write return an error instead of ending the process. The
  // previous handler is put back at the end.
  auto previous = std::signal(SIGPIPE, SIG_IGN);
  const std::string data(20000, 'x');
  captureStderr();
  EXPECT_EQ(xwrite(ends_[1], data.data(), static_cast<ssize_t>(data.size())), -1);
  // On failure xwrite prints its name and the strerror text to standard error and returns -1.
  EXPECT_EQ(capturedStderr(), "xwrite: " + std::string(std::strerror(EPIPE)) + "\n");
  std::signal(SIGPIPE, previous);
}

// ---- file mapping ----

class MappedFile : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = testing_support::processTempPath("mapped");
    fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd_, 0);
    // Two pages of '.' mean that offset 4096 plus 4096 bytes still lies inside the file.
    const std::string page(2 * 4096, '.');
    ASSERT_EQ(write(fd_, page.data(), page.size()), static_cast<ssize_t>(page.size()));
  }
  void TearDown() override {
    close(fd_);
    unlink(path_.c_str());
  }
  // Reads through a separate descriptor with pread, so it sees the file's contents rather than the
  // mapping.
  std::string fileBytes(size_t offset, size_t count) {
    std::string bytes(count, '\0');
    const int reader = open(path_.c_str(), O_RDONLY);
    EXPECT_EQ(pread(reader, bytes.data(), count, static_cast<off_t>(offset)),
              static_cast<ssize_t>(count));
    close(reader);
    return bytes;
  }
  int fd_ = -1;
  std::string path_;
};

TEST_F(MappedFile, WritesThroughAWriteViewReachTheFileAfterSync) {
  void* handle = nullptr;
  // Mode 1 with a handle maps the second page for writing. The 0 before 4096 is the high half of
  // the offset.
  auto* view = static_cast<char*>(startup::mapFileDescriptor(fd_, 4096, 1, &handle, 0, 4096));
  ASSERT_NE(view, nullptr);
  ASSERT_NE(handle, nullptr);
  // Offset 10 in a view that starts at 4096 lands at file offset 4106.
  std::memcpy(view + 10, "mapped", 6);
  // lisp_sync_mem returns 1 on success, after which the bytes are visible to pread.
  EXPECT_EQ(lisp_sync_mem(view), 1);
  EXPECT_EQ(fileBytes(4096 + 10, 6), "mapped");
  EXPECT_EQ(lisp_unmap_file(view, 0, handle), 1);

  // The same view and handle again: nothing is mapped any more.
  captureStderr();
  // Each failing call prints its name and the errno value (22, EINVAL on Linux), in call order,
  // and returns 0.
  EXPECT_EQ(lisp_unmap_file(view, 0, handle), 0);
  EXPECT_EQ(lisp_sync_mem(view), 0);
  EXPECT_EQ(capturedStderr(), "lisp_unmap_file: error: 22\nlisp_sync_mem: error: 22\n");
}

TEST_F(MappedFile, AReadOnlyViewShowsTheFileAndSizeZeroReachesItsEnd) {
  // Mode 0 maps read-only with no handle. Size 0 maps from offset 4096 to the end of the file,
  // which is 4096 bytes.
  auto* view = static_cast<const char*>(startup::mapFileDescriptor(fd_, 0, 0, nullptr, 0, 4096));
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(std::string(view, 4096), std::string(4096, '.'));
  EXPECT_EQ(lisp_unmap_file(const_cast<char*>(view), 0, nullptr), 0);  // no handle was taken
}

TEST_F(MappedFile, RefusesWhatCannotBeMapped) {
  struct Case {
    const char* name;
    int fd;
    uint32_t size;
    int mode;
    uint32_t offsetLow;
    std::string message;
  };
  // Errno 9 (EBADF) is printed for fd -1 and 22 for mode 3. An offset past the end and an offset
  // of 10, which is not on a page boundary, fail without printing anything.
  const Case cases[] = {
      {"no descriptor", -1, 4096, 0, 0, "lisp_map_file: error: 9\n"},
      {"unknown mode", fd_, 4096, 3, 0, "lisp_map_file: error: 22\n"},
      {"past the end of the file", fd_, 4096, 2, 8192, ""},
      {"offset not on a page", fd_, 100, 0, 10, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    void* handle = nullptr;
    captureStderr();
    EXPECT_EQ(startup::mapFileDescriptor(c.fd, c.size, c.mode, &handle, 0, c.offsetLow), nullptr);
    EXPECT_EQ(capturedStderr(), c.message);
    // A failed map leaves the handle untouched at null.
    EXPECT_EQ(handle, nullptr);
  }
  // Without a pseudo descriptor table no descriptor is known yet.
  captureStderr();
  // lisp_map_file looks up its first argument as a pseudo descriptor before mapping, so 5 fails
  // with the same bad-descriptor report.
  EXPECT_EQ(lisp_map_file(5, 4096, 0, nullptr, 0, 0), nullptr);
  EXPECT_EQ(capturedStderr(), "lisp_map_file: error: 9\n");
}

// ---- the host's main-program arguments ----

TEST(GetWinMainArgs, FillsOnlyTheWordsAskedForFromTheHostRecord) {
  // Only words 20 to 22 of the record matter here. The rest are zero.
  uint32_t host[25] = {};
  host[20] = 0x2020;  // console window
  host[21] = 0x2121;  // module instance
  host[22] = 0x2222;  // splash window
  // A marker for words that GetWinMainArgs2 must not write.
  constexpr uint32_t kUntouched = 0xa5a5a5a5;

  // redir is global, so its value is saved here and restored at the end.
  uint32_t* const saved = redir;
  redir = host;
  uint32_t record[6];
  std::fill(std::begin(record), std::end(record), kUntouched);
  // A count of 0 writes nothing but still returns redir.
  EXPECT_EQ(GetWinMainArgs2(record, 0), host);
  EXPECT_EQ(std::count(std::begin(record), std::end(record), kUntouched), 6);

  // A count of 3 fills the module instance from host[21], a zero, and a pointer to an empty
  // string. Word 3 stays untouched.
  EXPECT_EQ(GetWinMainArgs2(record, 3), host);
  EXPECT_EQ(record[0], 0x2121u);
  EXPECT_EQ(record[1], 0u);
  EXPECT_STREQ(reinterpret_cast<const char*>(static_cast<uintptr_t>(record[2])), "");
  EXPECT_EQ(record[3], kUntouched);

  // A count of 5 adds the console window from host[20] and the splash window from host[22].
  EXPECT_EQ(GetWinMainArgs2(record, 5), host);
  EXPECT_EQ(record[3], 0x2020u);
  EXPECT_EQ(record[4], 0x2222u);
  EXPECT_EQ(record[5], kUntouched);

  // With redir null, the result is null and the words it fills are zero. record[4] stays
  // untouched, so GetWinMainArgs fills fewer words than the count-5 call.
  redir = nullptr;
  std::fill(std::begin(record), std::end(record), kUntouched);
  EXPECT_EQ(GetWinMainArgs(record), nullptr);
  EXPECT_EQ(record[0], 0u);
  EXPECT_EQ(record[3], 0u);
  EXPECT_EQ(record[4], kUntouched);
  redir = saved;
}

// ---- Lisp strings ----

// A Lisp string of 16-bit characters in 8-aligned storage.
class LispString {
 public:
  // The uint64_t vector gives 8-byte alignment. Take 6002 characters: 1500 + 4 words is 12032
  // bytes, which covers the 8 header bytes plus 12004 character bytes.
  LispString(uint8_t typeCode, const std::u16string& characters)
      : storage_(characters.size() / 4 + 4) {
    auto* bytes = reinterpret_cast<uint8_t*>(storage_.data());
    // If the type code has kFixnumLengthBit, the length goes in a fixnum word after the header and
    // the characters start at byte 8. Otherwise the length is packed into the header and the
    // characters start at byte 4.
    const bool lengthWord = (typeCode & lisp::kFixnumLengthBit) != 0;
    const auto count = static_cast<uint32_t>(characters.size());
    const uint32_t header =
        lengthWord ? lisp::headerWord(typeCode) : lisp::headerWithLength(typeCode, count);
    std::memcpy(bytes, &header, 4);
    if (lengthWord) {
      const uint32_t length = lisp::makeFixnum(static_cast<int32_t>(count));
      std::memcpy(bytes + 4, &length, 4);
    }
    std::memcpy(bytes + (lengthWord ? 8 : 4), characters.data(), 2 * count);
    word_ = lisp::pointerWord(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(bytes)),
                              lisp::Tag::Other);
  }
  lisp::lispval word() const { return word_; }

 private:
  std::vector<uint64_t> storage_;
  lisp::lispval word_ = 0;
};

TEST(Strtobuf, EncodesEveryWidthOfCharacterAsUtf8) {
  // The same characters under two type codes must give the same UTF-8 bytes.
  for (uint8_t typeCode : {lisp::type_code::SimpleString, uint8_t{101}}) {
    SCOPED_TRACE(typeCode);
    // The characters take 1, 2, 3 and 1 bytes in UTF-8, 7 in all, which is the value strtobuf
    // returns.
    const LispString string(typeCode, u"a\u00e9\u20ac!");
    EXPECT_EQ(strtobuf(string.word()), 7);
    // strtobuf writes into the global strbuf and ends it with a zero byte.
    EXPECT_STREQ(strbuf, "a\xc3\xa9\xe2\x82\xac!");
  }
}

TEST(Strtobuf, CutsALongStringAtACharacterBoundary) {
  // 5461 three-byte characters fill 16383 bytes; the zero byte takes the last.
  const LispString fits(lisp::type_code::SimpleString, std::u16string(5461, u'\u20ac'));
  EXPECT_EQ(strtobuf(fits.word()), 16383);
  EXPECT_EQ(strbuf[16383], '\0');

  // The input would need 2 + 3·6000 = 18002 bytes. 2 + 3·5460 = 16382 fits, but one more euro sign
  // would reach 16385, so that character is dropped whole rather than split.
  const LispString cut(lisp::type_code::SimpleString, u"ab" + std::u16string(6000, u'\u20ac'));
  const int written = strtobuf(cut.word());
  EXPECT_EQ(written, 2 + 3 * 5460);
  EXPECT_EQ(strbuf[written], '\0');
  // The last three bytes written must form one complete euro sign.
  EXPECT_EQ(std::string(strbuf + written - 3, 3), "\xe2\x82\xac");
}

// ---- files and paths ----

class TemporaryTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testing_support::processTempDirectory("root");
    fs::create_directories(root_ / "dir");
    // Builds root/dir/file.fasl, a single-byte file inside a directory.
    std::ofstream(root_ / "dir" / "file.fasl") << "x";
  }
  void TearDown() override {
    // Unsetting the variable keeps the search path from leaking into other tests.
    unsetenv(kVariable);
    fs::remove_all(root_);
  }
  static constexpr char kVariable[] = "STARTUP_TEST_SEARCH_PATH";
  fs::path root_;
};

TEST_F(TemporaryTree, ExistenceTestsTellDirectoriesFromFiles) {
  const std::string directory = (root_ / "dir").string();
  const std::string file = (root_ / "dir" / "file.fasl").string();
  const std::string absent = (root_ / "absent").string();
  // The directory test reports 0 only for a real directory. The file test reports 0 for both a
  // file and a directory.
  EXPECT_EQ(cl_dir_does_not_exist(directory.c_str()), 0);
  EXPECT_EQ(cl_dir_does_not_exist(file.c_str()), 1);
  EXPECT_EQ(cl_dir_does_not_exist(absent.c_str()), 1);
  EXPECT_EQ(cl_file_does_not_exist(directory.c_str()), 0);
  EXPECT_EQ(cl_file_does_not_exist(file.c_str()), 0);
  EXPECT_EQ(cl_file_does_not_exist(absent.c_str()), 1);
}

TEST_F(TemporaryTree, FindFileUsingPathstringTakesTheFirstElementThatHasTheFile) {
  // "::" puts an empty element between the two. The first element lacks the file, and the match is
  // the element joined to the name with "/".
  const std::string list = (root_ / "absent").string() + "::" + (root_ / "dir").string();
  setenv(kVariable, list.c_str(), 1);
  char out[512];
  EXPECT_EQ(find_file_using_pathstring("file.fasl", out, kVariable), 0);
  EXPECT_EQ(std::string(out), (root_ / "dir" / "file.fasl").string());
  // -1 means no element of the list holds the name.
  EXPECT_EQ(find_file_using_pathstring("other.fasl", out, kVariable), -1);

  // The list ends in an empty element: the bare name itself.
  const std::string bare = (root_ / "dir" / "file.fasl").string();
  setenv(kVariable, "/nowhere", 1);
  EXPECT_EQ(find_file_using_pathstring(bare.c_str(), out, kVariable), 0);
  EXPECT_EQ(std::string(out), bare);

  // Without the variable: the current directory.
  unsetenv(kVariable);
  // The working directory is saved so it can be restored after the search from inside dir.
  const fs::path here = fs::current_path();
  fs::current_path(root_ / "dir");
  EXPECT_EQ(find_file_using_pathstring("file.fasl", out, kVariable), 0);
  // Without the variable, the name is looked up in "." and the result keeps that prefix.
  EXPECT_EQ(std::string(out), "./file.fasl");
  fs::current_path(here);
}

TEST_F(TemporaryTree, FindFileUsingPathstringRefusesACandidateThatDoesNotFit) {
  // A single 600-character element cannot fit with the name in 512 bytes.
  setenv(kVariable, std::string(600, 'd').c_str(), 1);
  char out[512 + 16];
  // The 'z' fill shows whether anything was written at or past byte 512.
  std::memset(out, 'z', sizeof out);
  captureStderr();
  EXPECT_EQ(find_file_using_pathstring("name", out, kVariable), -1);
  EXPECT_EQ(capturedStderr(), "File name too long: name\n");
  EXPECT_EQ(out[512], 'z');
}

TEST_F(TemporaryTree, FindFileUsingPathstringGoesOnPastAnElementThatDoesNotFit) {
  // The overlong first element is skipped without a message, and the second element supplies the
  // match.
  const std::string list = std::string(600, 'd') + ":" + (root_ / "dir").string();
  setenv(kVariable, list.c_str(), 1);
  char out[512 + 16];
  std::memset(out, 'z', sizeof out);
  captureStderr();
  EXPECT_EQ(find_file_using_pathstring("file.fasl", out, kVariable), 0);
  EXPECT_EQ(capturedStderr(), "") << "found, so nothing to say";
  EXPECT_EQ(std::string(out), (root_ / "dir" / "file.fasl").string());
  EXPECT_EQ(out[512], 'z');
}

TEST(Initpgmname, RecordsTheWorkingDirectoryWithATrailingSlash) {
  // The flag starts at 1, so the test can see initpgmname clear it.
  pgmname_init = 1;
  initpgmname();
  // initialwd holds the working directory with "/" appended.
  EXPECT_EQ(std::string(initialwd), fs::current_path().string() + "/");
  EXPECT_EQ(initialpwd_fail, 0);
  EXPECT_EQ(pgmname_init, 0);
}

TEST(SyMbwto, ReportsBothLinesAndReturnsAfterItsTime) {
  captureStderr();
  // The title, a colon and the first line are printed, then the second line on its own line. The
  // call returns 0.
  EXPECT_EQ(sy_mbwto("Notice", "first line", "second line", 0), 0);
  EXPECT_EQ(capturedStderr(), "Notice: first line\nsecond line\n");
}

}  // namespace
