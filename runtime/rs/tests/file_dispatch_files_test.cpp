// filesys through its entry slot on real files in the test's own directory:
// the file calls behind the rows, with paths passed as integers the way
// compiled code passes native addresses, and the answers as Lisp sees them.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "launcher/host_record.h"
#include "runtime/os/file_call_errors.h"
#include "runtime/os/file_calls.h"
#include "runtime/os/host_record_services.h"
#include "runtime/os/pseudo_descriptors.h"
#include "runtime/rs/nil_block.h"
#include "runtime/rs/object_layout.h"
#include "runtime/rs/tests/collected_vectors.h"
#include "testing/buffer_before_a_hole.h"
#include "testing/lisp_constructor_heap.h"
#include "testing/startup_t.h"
#include "testing/temp_path.h"

namespace {

using gc_test::at;
using lisp::lispval;
using lisp::makeFixnum;
using testing_support::LispCallResult;
using testing_support::LispCallSetup;

// The slot setupFor is given for every call in these tests; the operation code travels as the
// first stack word.
constexpr int32_t kFilesys = 0x143;
// Missing-file failures answer errno ENOENT as a fixnum in the second value.
constexpr lispval kMissingFileError = makeFixnum(ENOENT);

// Each test gets a fresh temporary directory and its own host record, installed through redir for
// the test's length and restored in TearDown.
class FilesysOnFiles : public gc_test::LispConstructorHeap {
 protected:
  void SetUp() override {
    LispConstructorHeap::SetUp();
    // A host record whose stream hooks are the runtime's descriptor operations.
    for (int32_t descriptor = 0; descriptor < 3; ++descriptor)
      table_[descriptor].kind = host::kKindConsole;
    // Descriptors 0 to 2 are consoles and one slot is the null device; every other entry keeps its
    // default kind, which TearDown treats as free or in use.
    table_[host::kNullDeviceDescriptor].kind = host::kKindNullDevice;
    record_.descriptorTable = table_.data();
    record_.readHook = win_read;
    record_.writeHook = win_write;
    record_.closeHook = win_close;
    record_.noHangHook = win_no_hang;
    // The previous record is saved so TearDown can put it back after this test's descriptors are
    // closed.
    savedRecord_ = redir;
    // From here on, the file calls find their descriptor table and hooks through this record
    // rather than the process's own.
    redir = reinterpret_cast<uint32_t*>(&record_);
    startupT_ = std::make_unique<testing_support::StartupT>(nil());
    directory_ = testing_support::processTempPath("filesys");
    // Clearing leftovers from an earlier run keeps the listing test's set of names exact.
    std::filesystem::remove_all(directory_);
    std::filesystem::create_directories(directory_);
  }
  void TearDown() override {
    // Closes every allocated descriptor a test left open, while redir still points at this record
    // and its table.
    for (int32_t descriptor = host::kFirstAllocatedDescriptor;
         descriptor < host::kOutOfRangeDescriptor; ++descriptor)
      if (table_[descriptor].kind != host::kKindFree) {
        int32_t error = 0;
        win_close(descriptor, &error);
      }
    redir = savedRecord_;
    startupT_.reset();
    // A failing call leaves its error in cl_error; clearing it keeps it out of the next test.
    cl_error = 0;
    std::filesystem::remove_all(directory_);
    LispConstructorHeap::TearDown();
  }

  // ---- Lisp arguments ----

  // A native address as compiled code passes it: a fixnum, or a two-digit
  // bignum when it does not fit.
  lispval addressArgument(const void* pointer) {
    const uint32_t address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
    // Addresses up to 0x1fffffff fit a fixnum; one such as 0x20000000 is boxed instead, with a
    // bignum header followed by the address as a digit word.
    if (address <= 0x1fffffff) return makeFixnum(static_cast<int32_t>(address));
    auto* storage = static_cast<uint32_t*>(objects_->allocate(8));
    storage[0] = lisp::bignumHeader(2);
    storage[1] = address;
    return lisp::wordOf(storage, lisp::Tag::Other);
  }
  // A path in the test directory, kept alive for the test.
  lispval pathArgument(const std::string& name) {
    // The path's address is that of the string stored here, so it stays valid only while names_
    // does not reallocate; the constructor's reserve of 64 covers that many names per test.
    names_.push_back(directory_ + "/" + name);
    return addressArgument(names_.back().c_str());
  }
  // An unsigned-byte vector with a length word (type 125) of the bytes.
  lispval byteVector(const std::string& bytes) {
    auto* storage =
        static_cast<uint32_t*>(objects_->allocate(8 + static_cast<uint32_t>(bytes.size())));
    // The length goes in the word after the header, and the bytes start at offset 8.
    storage[0] = 125;
    storage[1] = makeFixnum(static_cast<int32_t>(bytes.size()));
    std::copy(bytes.begin(), bytes.end(), reinterpret_cast<char*>(storage + 2));
    return lisp::wordOf(storage, lisp::Tag::Other);
  }
  static std::string bytesOf(lispval vector) {
    const auto* start = reinterpret_cast<const char*>(lisp::objectAddress(vector) + 8);
    // Reads back as many bytes as the length word says, starting at offset 8.
    return {start, start + lisp::fixnumValue(at(lisp::objectAddress(vector) + 4))};
  }
  // A vector of doubles (type 103) or of complex doubles (type 110, two
  // per element): the header, its alignment word, then the doubles.
  lispval doubleVector(uint8_t type, const std::vector<double>& values) {
    // A complex vector counts pairs, so {0, 0, 0, 0} with type 110 has 2 elements but 32 bytes of
    // data.
    const uint32_t elements = static_cast<uint32_t>(type == 110 ? values.size() / 2 : values.size());
    // Eight bytes for the header and the alignment word, then eight per double.
    auto* storage = static_cast<uint32_t*>(objects_->allocate(8 + 8 * static_cast<uint32_t>(values.size())));
    storage[0] = lisp::headerWithLength(type, elements);
    storage[1] = 0;
    std::memcpy(storage + 2, values.data(), 8 * values.size());
    return lisp::wordOf(storage, lisp::Tag::Other);
  }
  // Reads count doubles from offset 8 without looking at the header, so count must not exceed the
  // doubles the vector holds.
  static std::vector<double> doublesOf(lispval vector, size_t count) {
    std::vector<double> values(count);
    std::memcpy(values.data(), reinterpret_cast<const void*>(static_cast<uintptr_t>(lisp::objectAddress(vector) + 8)), 8 * count);
    return values;
  }
  // A 15-word stat record (type 100, unsigned 32-bit elements).
  lispval statRecord() {
    // Four bytes of header and fifteen words that a stat call fills; the test reads size from word
    // 0 and file type from word 6.
    auto* storage = static_cast<uint32_t*>(objects_->allocate(4 + 15 * 4));
    storage[0] = lisp::headerWithLength(100, 15);
    return lisp::wordOf(storage, lisp::Tag::Other);
  }

  // ---- calls ----

  LispCallResult run(int32_t code, std::initializer_list<lispval> arguments) {
    // The stack holds the code and then the arguments, so the count is one more than the
    // arguments; edx carries the first argument, or 0 when there is none.
    std::vector<lispval> words(arguments);
    LispCallSetup setup = setupFor(kFilesys, makeFixnum(code), words.empty() ? 0 : words[0],
                                   static_cast<uint32_t>(words.size() + 1));
    setup.stack[0] = makeFixnum(code);
    for (size_t i = 0; i < words.size(); ++i) setup.stack[i + 1] = words[i];
    const LispCallResult result = call(setup);
    // Any entry in the recorder log means the call signalled instead of answering.
    EXPECT_EQ(lisp_recorder_log.count, 0u) << "an error was signalled";
    return result;
  }
  lispval one(int32_t code, std::initializer_list<lispval> arguments) {
    const LispCallResult result = run(code, arguments);
    // Carry clear marks a single value in eax; when it is set, edx holds the error the message
    // prints.
    EXPECT_EQ(result.carry, 0u) << "code " << code << " answered nil and " << result.edx;
    return result.eax;
  }
  lispval failure(int32_t code, std::initializer_list<lispval> arguments) {
    const LispCallResult result = run(code, arguments);
    // Carry set with a count of 2 is the two-value answer nil and an error, which is returned from
    // edx.
    EXPECT_EQ(result.carry, 1u);
    EXPECT_EQ(result.ecx, 2u);
    EXPECT_EQ(result.eax, nil());
    return result.edx;
  }
  lispval t() const { return startupT_->word(); }

  std::string directory_;
  std::vector<std::string> names_;  // reserved so the addresses stay put
  std::vector<host::DescriptorEntry> table_ =
      std::vector<host::DescriptorEntry>(host::kDescriptorCount);
  host::HostRecord record_{};

 private:
  uint32_t* savedRecord_ = nullptr;
  std::unique_ptr<testing_support::StartupT> startupT_;

 public:
  // Reserving here keeps every address pathArgument hands out pointing at its string.
  FilesysOnFiles() { names_.reserve(64); }
};

TEST_F(FilesysOnFiles, AMissingFileIsNotThereAndCannotBeDeleted) {
  // Code 0 answers nil for a file that is not there, without signalling; delete (12) and open (1)
  // fail instead.
  EXPECT_EQ(one(0, {pathArgument("missing")}), nil());
  EXPECT_EQ(failure(12, {pathArgument("missing")}), kMissingFileError);
  EXPECT_EQ(failure(1, {pathArgument("missing"), t(), nil(), makeFixnum(0)}), kMissingFileError);
}

TEST_F(FilesysOnFiles, BytesWrittenThroughOneDescriptorAreReadThroughAnother) {
  // Code 26 creates the file and answers its descriptor as a fixnum.
  const lispval created = one(26, {pathArgument("data"), makeFixnum(0)});
  ASSERT_TRUE(lisp::isFixnum(created));
  // Writes the five bytes from offset 2, "hello", skipping the two dots.
  EXPECT_EQ(one(8, {created, byteVector("..hello"), makeFixnum(2), makeFixnum(5)}), makeFixnum(5));
  EXPECT_EQ(one(3, {created}), t());
  EXPECT_EQ(one(0, {pathArgument("data")}), t());

  const lispval opened = one(1, {pathArgument("data"), t(), nil(), makeFixnum(0)});
  ASSERT_TRUE(lisp::isFixnum(opened));
  const lispval buffer = byteVector("--------");
  // Asks for 7 bytes at offset 1 but the file holds only 5, so the answer is 5 and the buffer
  // reads "-hello--".
  EXPECT_EQ(one(9, {opened, buffer, makeFixnum(1), makeFixnum(7)}), makeFixnum(5));
  EXPECT_EQ(bytesOf(buffer), "-hello--");
  // Seeks to byte 1 from the start (whence 0); the next read finds "ello", 4 bytes, written over
  // the buffer's first four bytes to give "ellolo--".
  EXPECT_EQ(one(5, {opened, makeFixnum(1), makeFixnum(0)}), makeFixnum(1));
  EXPECT_EQ(one(9, {opened, buffer, makeFixnum(0), makeFixnum(8)}), makeFixnum(4));
  EXPECT_EQ(bytesOf(buffer), "ellolo--");
  EXPECT_EQ(one(3, {opened}), t());
}

// The data of double-float vectors start after the alignment word: writes,
// reads and copies move whole doubles.
TEST_F(FilesysOnFiles, DoubleFloatVectorsMoveTheirDoublesWhole) {
  const lispval created = one(26, {pathArgument("doubles"), makeFixnum(0)});
  ASSERT_TRUE(lisp::isFixnum(created));
  const lispval written = doubleVector(103, {1.5, -2.25, 1e300});
  // Byte offset 8, count 16 skips 1.5 and writes -2.25 and 1e300.
  EXPECT_EQ(one(8, {created, written, makeFixnum(8), makeFixnum(16)}), makeFixnum(16));
  EXPECT_EQ(one(3, {created}), t());

  const lispval opened = one(1, {pathArgument("doubles"), t(), nil(), makeFixnum(0)});
  ASSERT_TRUE(lisp::isFixnum(opened));
  const lispval read = doubleVector(110, {0, 0, 0, 0});
  // Reading 16 bytes at byte offset 16 fills the third and fourth doubles, leaving the first two
  // zero.
  EXPECT_EQ(one(9, {opened, read, makeFixnum(16), makeFixnum(16)}), makeFixnum(16));
  EXPECT_EQ(doublesOf(read, 4), (std::vector<double>{0, 0, -2.25, 1e300}));
  EXPECT_EQ(one(3, {opened}), t());

  const lispval copied = doubleVector(103, {0, 0});
  // Byte 24 of the complex vector is the fourth double, 1e300, copied to the start of the target;
  // a copy answers nil alone.
  EXPECT_EQ(one(23, {read, makeFixnum(24), copied, makeFixnum(0), makeFixnum(8)}), nil());
  EXPECT_EQ(doublesOf(copied, 2), (std::vector<double>{1e300, 0}));
}

TEST_F(FilesysOnFiles, RenameStatChangeModeAndDeleteActOnTheFile) {
  std::ofstream(directory_ + "/before", std::ios::binary) << "12345";
  EXPECT_NE(one(13, {pathArgument("before"), pathArgument("after")}), nil());
  EXPECT_EQ(one(0, {pathArgument("before")}), nil());

  const lispval record = statRecord();
  // A successful stat answers the record it filled.
  EXPECT_EQ(one(10, {pathArgument("after"), record, nil()}), record);
  const auto* words = reinterpret_cast<const int32_t*>(lisp::objectAddress(record) + 4);
  EXPECT_EQ(words[0], 5);  // size, low half
  EXPECT_EQ(words[6], lisp::fio::kFileTypeRegular);
  EXPECT_EQ(failure(10, {pathArgument("missing"), statRecord(), nil()}), kMissingFileError);

  // Mode 0400 leaves the owner read bit only, so the stat below sees no write bits at all.
  EXPECT_NE(one(29, {pathArgument("after"), makeFixnum(0400)}), nil());
  struct stat status {};
  ASSERT_EQ(::stat((directory_ + "/after").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0222, 0u);

  EXPECT_NE(one(12, {pathArgument("after")}), nil());
  EXPECT_FALSE(std::filesystem::exists(directory_ + "/after"));
}

TEST_F(FilesysOnFiles, AListingGivesEveryNameThenNone) {
  for (const char* name : {"a", "bb", "ccc"}) std::ofstream(directory_ + "/" + name) << name;
  // An empty name gives the directory path with a trailing slash, the test directory itself.
  const lispval listing = one(14, {pathArgument("")});
  ASSERT_TRUE(lisp::isFixnum(listing) || lisp::isOther(listing));
  std::set<std::string> names;
  // Ten reads are more than the five names; a fixnum 0 ends the listing, and a name's address
  // comes back as a fixnum or a boxed bignum like the arguments.
  for (int i = 0; i < 10; ++i) {
    const lispval next = one(15, {listing});
    if (next == makeFixnum(0)) break;
    uint32_t address = 0;
    if (lisp::isFixnum(next))
      address = static_cast<uint32_t>(lisp::fixnumValue(next));
    else
      address = at(lisp::objectAddress(next) + 4);  // two-digit bignum: digits 0 and 1
    names.insert(reinterpret_cast<const char*>(static_cast<uintptr_t>(address)));
  }
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "a", "bb", "ccc"}));
  // Code 16 closes the listing handle.
  one(16, {listing});
  EXPECT_EQ(failure(14, {pathArgument("no-such-directory")}), makeFixnum(3));
}

// A name Lisp code passes may run into a hole before its NUL: every call
// that takes a name answers nil and the bad-address error (14), and a
// rename or a copy of times with one good name leaves the file as it was.
TEST_F(FilesysOnFiles, ANameRunningIntoAHoleFailsTheCallWithError14) {
  std::ofstream(directory_ + "/kept", std::ios::binary) << "12345";
  // Three readable bytes end at the hole, and "abc" fills them, so a name read from here has no
  // NUL.
  testing_support::BufferBeforeAHole hole(3);
  ASSERT_NE(hole.data(), nullptr);
  std::memcpy(hole.data(), "abc", 3);  // no NUL before the hole
  const lispval unreadable = addressArgument(hole.data());
  const struct {
    const char* what;
    int32_t code;
    std::vector<lispval> arguments;
  } cases[] = {
      {"exists", 0, {unreadable}},
      {"open", 1, {unreadable, t(), nil(), makeFixnum(0)}},
      {"stat", 10, {unreadable, statRecord(), nil()}},
      {"delete", 12, {unreadable}},
      {"rename from", 13, {unreadable, pathArgument("other")}},
      {"rename to", 13, {pathArgument("kept"), unreadable}},
      {"listing", 14, {unreadable}},
      {"create", 26, {unreadable, makeFixnum(0)}},
      {"times from", 27, {unreadable, pathArgument("kept")}},
      {"times to", 27, {pathArgument("kept"), unreadable}},
      {"change mode", 29, {unreadable, makeFixnum(0400)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case is set up by hand so its own failure is checked, with nil, carry set and error 14.
    LispCallSetup setup = setupFor(kFilesys, makeFixnum(c.code), c.arguments[0],
                                   static_cast<uint32_t>(c.arguments.size() + 1));
    setup.stack[0] = makeFixnum(c.code);
    for (size_t i = 0; i < c.arguments.size(); ++i) setup.stack[i + 1] = c.arguments[i];
    const LispCallResult result = call(setup);
    EXPECT_EQ(result.carry, 1u);
    EXPECT_EQ(result.eax, nil());
    EXPECT_EQ(result.edx, makeFixnum(14));
    EXPECT_TRUE(std::filesystem::exists(directory_ + "/kept"));
    // Cleared after each case so the next one starts with no error left over.
    cl_error = 0;
  }
  std::ifstream kept(directory_ + "/kept", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "12345");
}

// File bytes go only into vectors of raw elements: a call that would write
// them into a vector whose slots hold Lisp values (a simple vector, a
// fixnum vector) is refused with error 22, as a stat record of the wrong
// kind is, and the vector keeps its values through the next collection.
TEST_F(FilesysOnFiles, BytesAreNeverWrittenIntoAVectorOfLispValues) {
  const std::string contents = "AAAABAAACAAADAAAEAAAFAAAGAAAHAAA";
  std::ofstream(directory_ + "/data", std::ios::binary) << contents;
  // The link's target is the 32-byte contents, so code 24 has 32 bytes to put into the target
  // vector.
  std::filesystem::create_symlink(contents, directory_ + "/link");
  const lispval opened = one(1, {pathArgument("data"), t(), nil(), makeFixnum(0)});
  ASSERT_TRUE(lisp::isFixnum(opened));
  const lispval source = byteVector(contents);
  gc_test::CollectedVectors vectors;
  for (const uint8_t type : {lisp::type_code::SimpleVector, uint8_t{120}}) {
    // Vectors made through CollectedVectors are checked by collectAndCheck after the next
    // collection.
    const lispval target = vectors.make(type, 8);
    const struct {
      const char* what;
      int32_t code;
      std::vector<lispval> arguments;
    } cases[] = {
        {"read", 9, {opened, target, makeFixnum(0), makeFixnum(32)}},
        {"read when ready", 18, {opened, target, makeFixnum(0), makeFixnum(32)}},
        {"copy", 23, {source, makeFixnum(0), target, makeFixnum(0), makeFixnum(32)}},
        {"link", 24, {pathArgument("link"), target}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.what << ", vector type " << int{type});
      LispCallSetup setup = setupFor(kFilesys, makeFixnum(c.code), c.arguments[0],
                                     static_cast<uint32_t>(c.arguments.size() + 1));
      setup.stack[0] = makeFixnum(c.code);
      for (size_t i = 0; i < c.arguments.size(); ++i) setup.stack[i + 1] = c.arguments[i];
      // Resetting before each call makes a count of exactly 1 mean this case signalled once.
      testing_support::resetRecorder(nil());
      call(setup);
      EXPECT_EQ(lisp_recorder_log.count, 1u) << "no error was signalled";
      if (lisp_recorder_log.count == 1) {
        EXPECT_EQ(lisp_recorder_log.calls[0].eax, makeFixnum(22));
      }
      testing_support::resetRecorder(nil());
      cl_error = 0;
    }
  }
  vectors.collectAndCheck();
  // A full 8 bytes are still there from position 0, so none of the refused reads moved the file
  // position.
  EXPECT_EQ(one(9, {opened, byteVector("--------"), makeFixnum(0), makeFixnum(8)}), makeFixnum(8))
      << "the refused reads took no bytes";
  EXPECT_EQ(one(3, {opened}), t());
}

}  // namespace
