// The system services as Lisp code reaches them: through lisp_syscall (entry
// slot nil+0x17b) with Lisp arguments, on a real heap. Texts that services
// fill go into Lisp vectors laid out in the test arena; native strings go in
// as machine integers (their addresses) and come back as addresses.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/load/case_mapping.h"
#include "runtime/load/startup.h"
#include "runtime/os/clock_services.h"
#include "runtime/os/early_entry_points.h"
#include "runtime/os/environment_services.h"
#include "runtime/os/file_calls.h"
#include "runtime/os/minor_services.h"
#include "runtime/os/mode_line.h"
#include "runtime/os/process_times.h"
#include "runtime/os/shared_libraries.h"
#include "runtime/rs/multiple_values.h"
#include "runtime/rs/native_calls.h"
#include "runtime/rs/nil_block.h"
#include "runtime/rs/object_layout.h"
#include "runtime/rs/tests/service_dispatch_heap.h"
#include "runtime/rs/thread_record.h"
#include "testing/buffer_before_a_hole.h"
#include "testing/console_recorder.h"
#include "testing/temp_path.h"
#include "testing/watchdog.h"

namespace {

using lisp::lispval;
using lisp::makeFixnum;
using testing_support::LispCallResult;
namespace tr = lisp::thread_record;

constexpr int32_t kSyscallSlot = 0x17b;
constexpr uint8_t kByteVectorType = 125;  // 8-bit elements, fixnum length word
constexpr uint8_t kStringType = lisp::type_code::SimpleString;
constexpr uint32_t kFixnumLimit = 1u << 29;

class SystemServices : public gc_test::ServiceDispatchHeap {
 protected:
  SystemServices() : ServiceDispatchHeap(kSyscallSlot) {}
  // Each test starts with the thread record's values-vectors word set to nil, before any service
  // runs.
  void SetUp() override {
    ServiceDispatchHeap::SetUp();
    threadWord(tr::kValuesVectors) = nil();
  }
  void TearDown() override {
    // Clears cl_error, where inner dispatchers leave their error number. A number left by one test
    // is not seen by the next.
    cl_error = 0;
    ServiceDispatchHeap::TearDown();
  }

  // ---- arguments ----
  // A machine integer as Lisp code passes one: a fixnum, or a bignum above
  // the fixnum range.
  lispval integer(uint32_t value) {
    // Values below 2^29 (536870912) go as fixnums. For example, integer(300) is a fixnum, while
    // integer(1593561600) in the time-zone test becomes a bignum.
    return value < kFixnumLimit ? makeFixnum(static_cast<int32_t>(value)) : bignum(value);
  }
  lispval address(const void* pointer) {
    // Only the low 32 bits of the pointer are kept. The services get addresses as machine words of
    // that width.
    return integer(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer)));
  }
  // A vector of `elements` 8-bit (or 16-bit) elements holding `text`, every
  // element past it `fill`.
  lispval textVector(uint32_t elements, const std::string& text = "",
                     uint8_t type = kByteVectorType, char fill = 'x') {
    // Elements of kStringType take two bytes each, with only the low byte written. Elements of the
    // other types take one byte.
    const uint32_t unitBytes = type == kStringType ? 2 : 1;
    // The header word holds the element count shifted left by 8, with the type code in the low
    // byte. The next word is the same count as a fixnum.
    std::vector<uint32_t> words = {(elements << 8) | type,
                                   makeFixnum(static_cast<int32_t>(elements))};
    // The four spare bytes let the loop below, which copies only whole words, reach the last
    // partial word. Nine byte elements give 13 bytes, so three words (12 bytes) are copied,
    // covering all nine. Four elements give two words, the second all zero.
    std::vector<uint8_t> bytes(elements * unitBytes + 4, 0);
    for (uint32_t i = 0; i < elements; ++i)
      bytes[i * unitBytes] = static_cast<uint8_t>(i < text.size() ? text[i] : fill);
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
      uint32_t w;
      std::memcpy(&w, &bytes[i], 4);
      words.push_back(w);
    }
    return objectFrom(words);
  }
  lispval objectFrom(const std::vector<uint32_t>& words) {
    auto* storage =
        static_cast<uint32_t*>(objects_->allocate(static_cast<uint32_t>(4 * words.size() + 8)));
    std::copy(words.begin(), words.end(), storage);
    return lisp::wordOf(storage, lisp::Tag::Other);
  }
  // The text of a vector up to its first zero element.
  static std::string textOf(lispval vector) {
    // The header's low byte (the type) and the fixnum length word are read through fixed offsets
    // from the tagged pointer. The element data starts eight bytes into the object.
    const uint8_t type = static_cast<uint8_t>(gc_test::at(vector - 0x12) & 0xff);
    const uint32_t unitBytes = type == kStringType ? 2 : 1;
    const auto* data = reinterpret_cast<const uint8_t*>(lisp::objectAddress(vector) + 8);
    const auto elements = static_cast<uint32_t>(lisp::fixnumValue(gc_test::at(vector - 0xe)));
    std::string text;
    // Stops at the vector's length or at the first zero element, whichever comes first. For 16-bit
    // vectors only the low byte of each element is read.
    for (uint32_t i = 0; i < elements && data[i * unitBytes]; ++i)
      text += static_cast<char>(data[i * unitBytes]);
    return text;
  }

  // ---- answers ----
  // A boxed machine integer (fixnum or bignum).
  uint32_t machineWord(lispval answer) {
    // A bignum answer is read by its magnitude, so an address above the fixnum range reads back as
    // the same 32-bit word.
    return lisp::isFixnum(answer) ? static_cast<uint32_t>(lisp::fixnumValue(answer))
                                  : bignumMagnitude(answer);
  }
  // The native string whose address the answer holds; "<none>" for 0.
  std::string nativeText(lispval answer) {
    const uint32_t word = machineWord(answer);
    // The answer is followed directly as a C string in this process. It must therefore be zero or
    // the address of text that is still alive.
    return word ? reinterpret_cast<const char*>(static_cast<uintptr_t>(word)) : "<none>";
  }
  std::vector<lispval> values(const LispCallResult& result) {
    // Every call through values() also checks that carry is 1. The count of values is in ecx.
    EXPECT_EQ(result.carry, 1u);
    std::vector<lispval> items;
    // The first two values come in eax and edx. Value i (from 2) is read from the values vector at
    // elementOffset(i + 1).
    for (uint32_t i = 0; i < result.ecx; ++i)
      items.push_back(i == 0   ? result.eax
                      : i == 1 ? result.edx
                               : lisp::wordAt(threadWord(tr::kValuesVectors),
                                              lisp::multiple_values::elementOffset(i + 1)));
    return items;
  }
  lispval one(int32_t code, std::initializer_list<lispval> arguments) {
    return oneValue(run(code, arguments));
  }
  // An inner dispatcher's failure: nil and cl_error (the error number as a
  // fixnum).
  int32_t failure(int32_t code, std::initializer_list<lispval> arguments) {
    // Returns the error number that secondOfNilAnd yields beside the nil answer, as a plain int.
    return lisp::fixnumValue(secondOfNilAnd(run(code, arguments)));
  }
};

// Service codes of the inner dispatchers, as lisp_syscall takes them.
namespace code {
constexpr int32_t kShell = 0, kChdir = 14, kOpenStringFile = 25, kEarlyError = 33, kMkdir = 54,
                  kHome = 59, kEprintf = 67, kPatchError = 68, kPatchMessage = 69,
                  kServiceByName = 71, kRmdir = 75, kMixedConvert = 83;
constexpr int32_t kEightBit = 15, kPurify = 65, kUserName = 84, kAttributes = 85, kFirstLinked = 94,
                  kNextLinked = 95, kSystemLibrary = 96, kStatfs = 102, kSetLocale = 106,
                  kErrorText = 115;
}  // namespace code

// A host record whose write hook passes the console's text on to standard
// error, where a death test looks for it.
void consoleToStandardError() {
  // The record is static because redir keeps its address after this function returns.
  static host::HostRecord record{};
  record.writeHook = [](int32_t, const char* buffer, int32_t length, int32_t*) {
    // The hook's answer is whatever write() returns, so a short or failed write reaches the caller
    // unchanged.
    return static_cast<int32_t>(write(2, buffer, static_cast<size_t>(length)));
  };
  // Must run inside the child of a death test, before the service that prints. The text then lands
  // on standard error, where EXPECT_EXIT and EXPECT_DEATH match it.
  redir = reinterpret_cast<uint32_t*>(&record);
}

// ---- times ----

TEST_F(SystemServices, TimeZoneAndDaylightSavingFollowTz) {
  // The caller's TZ is saved here and restored at the end, whether it was set or not.
  const char* saved = std::getenv("TZ");
  const std::string savedTz = saved ? saved : "";
  setenv("TZ", "EST5", 1);
  // With EST5, service 124 answers the offset in minutes (300) and service 9 answers it in hours
  // (5).
  EXPECT_EQ(one(124, {}), makeFixnum(300));
  EXPECT_EQ(one(9, {}), makeFixnum(5));
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  // A zone east of Greenwich gives a negative offset: CET-1 answers -60 minutes.
  EXPECT_EQ(one(124, {}), makeFixnum(-60));
  // Service 125 answers 1 for a summer time and 0 for a winter one under the CEST rule. It answers
  // -1 for zero or a negative time.
  EXPECT_EQ(one(125, {integer(1593561600)}), makeFixnum(1));  // 2020-07-01
  EXPECT_EQ(one(125, {integer(1577836800)}), makeFixnum(0));  // 2020-01-01
  EXPECT_EQ(one(125, {makeFixnum(0)}), makeFixnum(-1));
  EXPECT_EQ(one(125, {makeFixnum(-5)}), makeFixnum(-1));
  if (saved)
    setenv("TZ", savedTz.c_str(), 1);
  else
    unsetenv("TZ");
}

// A captureless lambda must convert to the source's function pointer, so the reading is handed
// over through this global instead.
lisp::os::ProcessTimeReading g_processTimes;

TEST_F(SystemServices, ProcessAndCollectorTimesComeBackAsValues) {
  lisp::os::setProcessTimeSource([](lisp::os::ProcessTimeReading* r) {
    *r = g_processTimes;
    return true;
  });
  // Readings are in microseconds. Service 2 answers milliseconds: 3,250,000 gives 3250 and
  // 1,000,500 gives 1000 (truncated). The collector's 1 s + 500,000 µs gives 1500, and its 2,000
  // µs gives 2.
  g_processTimes = {3'250'000, 1'000'500};
  gcusec = 1, gcuusec = 500'000, gcssec = 0, gcsusec = 2'000;
  EXPECT_EQ(values(run(2, {})), (std::vector<lispval>{makeFixnum(3250), makeFixnum(1000),
                                                      makeFixnum(1500), makeFixnum(2)}));
  // Service 40 answers seconds and microseconds in pairs, with twelve values in all. The 1,000,500
  // µs reading becomes 1 and 500.
  std::vector<lispval> micro = values(run(40, {}));
  ASSERT_EQ(micro.size(), 12u);
  EXPECT_EQ(
      std::vector<lispval>(micro.begin(), micro.begin() + 8),
      (std::vector<lispval>{makeFixnum(3), makeFixnum(250000), makeFixnum(1), makeFixnum(500),
                            makeFixnum(1), makeFixnum(500000), makeFixnum(0), makeFixnum(2000)}));
  // The last four values are page-fault counts, which come back nil here.
  for (size_t k = 8; k < 12; ++k) EXPECT_EQ(micro[k], nil()) << "page-fault value " << k;
  // The collector counters and the time source are global, so both are reset for later tests.
  gcusec = gcuusec = gcssec = gcsusec = 0;
  lisp::os::setProcessTimeSource(nullptr);
}

// ---- environment and command line ----

TEST_F(SystemServices, EnvironmentReadsAndSetsVariables) {
  static const char kName[] = "SYSTEM_SERVICES_PROBE";
  setenv(kName, "first", 1);
  // Service 10 takes the name's address and answers the address of the value, read back as a
  // native string.
  EXPECT_EQ(nativeText(one(10, {address(kName)})), "first");
  static const char kAssignment[] = "SYSTEM_SERVICES_PROBE=second";
  // Service 55 takes a single NAME=VALUE text and answers nil.
  EXPECT_EQ(one(55, {address(kAssignment)}), nil());
  EXPECT_STREQ(std::getenv(kName), "second");
  static const char kNoValue[] = "SYSTEM_SERVICES_PROBE";
  EXPECT_EQ(one(55, {address(kNoValue)}), nil());  // no "=": nothing changes
  EXPECT_STREQ(std::getenv(kName), "second");
  unsetenv(kName);
  EXPECT_EQ(nativeText(one(10, {address(kName)})), "<none>");
  // No address: none, whatever stands in its place.
  for (const lispval notAnAddress : {makeFixnum(0), makeFixnum(5), nil(), textVector(8, "PATH")})
    EXPECT_EQ(nativeText(one(10, {notAnAddress})), "<none>");
}

TEST_F(SystemServices, ArgumentsByIndexEndBeforeTheCount) {
  char first[] = "lisp", second[] = "-q";
  char* vector[] = {first, second, nullptr};
  // sv_argc and sv_argv are process globals; they are restored at the end.
  const int savedCount = sv_argc;
  char** const savedVector = sv_argv;
  sv_argc = 2;
  sv_argv = vector;
  // Service 105 answers the argument count. Service 11 answers the address of argument `index`.
  EXPECT_EQ(one(105, {}), makeFixnum(2));
  EXPECT_EQ(nativeText(one(11, {makeFixnum(0)})), "lisp");
  EXPECT_EQ(nativeText(one(11, {makeFixnum(1)})), "-q");
  // An index equal to the count, a negative index, nil or a vector all answer zero.
  for (const lispval bad : {makeFixnum(2), makeFixnum(-1), nil(), textVector(4)})
    EXPECT_EQ(nativeText(one(11, {bad})), "<none>");
  sv_argc = savedCount;
  sv_argv = savedVector;
}

TEST_F(SystemServices, BaseNameTakesWhatFitsAndRefusesTheRest) {
  static const char kName[] = "quellmark";
  EXPECT_EQ(nativeText(one(39, {address(kName)})), "quellmark");
  // A name of kBaseNameBytes characters needs one byte more than the buffer holds once its zero is
  // counted, so it is refused. A name of kBaseNameBytes - 1 characters exactly fits.
  const std::string tooLong(kBaseNameBytes, 'n');
  EXPECT_EQ(nativeText(one(39, {address(tooLong.c_str())})), "<none>");
  EXPECT_STREQ(sy_bname, "quellmark") << "a refused name leaves the old one";
  const std::string longest(kBaseNameBytes - 1, 'm');
  EXPECT_EQ(nativeText(one(39, {address(longest.c_str())})), longest);
  // With a zero argument, service 39 answers the current buffer without changing it.
  EXPECT_EQ(nativeText(one(39, {makeFixnum(0)})), longest) << "none: the buffer as it is";
}

// ---- names into Lisp vectors ----

TEST_F(SystemServices, WorkingDirectoryFillsAVectorThatHoldsIt) {
  char expected[PATH_MAX];
  ASSERT_NE(getcwd(expected, sizeof expected), nullptr);
  // Service 4 fills both element widths and answers the vector it was given.
  for (const uint8_t type : {kByteVectorType, kStringType}) {
    const lispval room = textVector(512, "", type);
    EXPECT_EQ(one(4, {room, makeFixnum(0)}), room);
    EXPECT_EQ(textOf(room), expected);
  }
  // One element short of the text and its zero: nil, and nothing written.
  const uint32_t length = static_cast<uint32_t>(std::strlen(expected));
  // A vector of strlen(expected) elements has no room for the zero after the text, so the service
  // answers nil. The "keep" and 'x' fill stay as built.
  const lispval small = textVector(length, "keep");
  EXPECT_EQ(one(4, {small, makeFixnum(0)}), nil());
  EXPECT_EQ(textOf(small), "keep" + std::string(length - 4, 'x'));
  // A fixnum in place of the vector answers nil.
  EXPECT_EQ(one(4, {makeFixnum(3), makeFixnum(0)}), nil());
  EXPECT_EQ(one(4, {textVector(512), makeFixnum(3)}), nil()) << "no drive letters here";
}

TEST_F(SystemServices, HostAndUserNamesStayWithinTheirVectors) {
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  const lispval room = textVector(256);
  // Service 7 fills the vector with the host name. A two-element vector is too small, so it
  // answers nil and keeps "ab".
  EXPECT_EQ(one(7, {room}), room);
  EXPECT_EQ(textOf(room), host);
  const lispval tiny = textVector(2, "ab");
  EXPECT_EQ(one(7, {tiny}), nil());
  EXPECT_EQ(textOf(tiny), "ab");

  const lispval user = textVector(64);
  const lispval size = one(code::kUserName, {user, makeFixnum(64)});
  ASSERT_TRUE(lisp::isFixnum(size));
  // The answer counts the terminating zero, so it is one more than the text read back.
  EXPECT_EQ(static_cast<size_t>(lisp::fixnumValue(size)), textOf(user).size() + 1);
  // The size given bounds the room even in a larger vector.
  const lispval bounded = textVector(64, "same");
  EXPECT_EQ(one(code::kUserName, {bounded, makeFixnum(1)}), nil());
  EXPECT_EQ(textOf(bounded).substr(0, 4), "same");
  // Either a non-vector or a non-fixnum size answers nil.
  EXPECT_EQ(one(code::kUserName, {nil(), makeFixnum(64)}), nil());
  EXPECT_EQ(one(code::kUserName, {user, nil()}), nil());
}

// ---- directories ----

class Directories : public SystemServices {
 protected:
  void SetUp() override {
    SystemServices::SetUp();
    // The working directory is saved because a test changes into a folder beneath base_. TearDown
    // goes back before removing it.
    ASSERT_NE(getcwd(saved_, sizeof saved_), nullptr);
    ::mkdir(base_.c_str(), 0700);
  }
  void TearDown() override {
    EXPECT_EQ(chdir(saved_), 0);
    ::rmdir((base_ + "/made").c_str());
    ::rmdir(base_.c_str());
    SystemServices::TearDown();
  }
  std::string base_ = testing_support::processTempPath("dir");
  char saved_[PATH_MAX] = {};
};

TEST_F(Directories, MakeChangeAndRemoveReportTheirErrors) {
  const std::string made = base_ + "/made/";  // the trailing slash is dropped
  // Service 54 answers 0 on success. A failure instead answers nil with errno in cl_error, and the
  // second call fails with 17.
  EXPECT_EQ(one(code::kMkdir, {address(made.c_str()), nil()}), makeFixnum(0));
  struct stat status {};
  EXPECT_EQ(::stat((base_ + "/made").c_str(), &status), 0);
  EXPECT_EQ(failure(code::kMkdir, {address(made.c_str()), nil()}), 17);  // exists
  // A successful change of directory answers nil.
  EXPECT_EQ(one(code::kChdir, {address(made.c_str())}), nil());
  char now[PATH_MAX];
  ASSERT_NE(getcwd(now, sizeof now), nullptr);
  // The same folder; its name may differ when the temporary folder's name
  // passes through a symbolic link.
  std::error_code error;
  EXPECT_TRUE(std::filesystem::equivalent(now, base_ + "/made", error)) << now;
  // Service 78 answers 1 for an existing folder and 0 for a missing one, as checked after removal.
  EXPECT_EQ(one(78, {address(base_.c_str())}), makeFixnum(1));
  EXPECT_EQ(one(code::kRmdir, {address(made.c_str())}), makeFixnum(0));
  // Once removed, both rmdir and chdir on the path fail with 2, the number whose text service 115
  // gives as strerror(ENOENT).
  EXPECT_EQ(failure(code::kRmdir, {address(made.c_str())}), 2);
  EXPECT_EQ(failure(code::kChdir, {address(made.c_str())}), 2);
  EXPECT_EQ(one(78, {address(made.c_str())}), makeFixnum(0));
  // A zero address in place of the path fails with 22.
  EXPECT_EQ(failure(code::kChdir, {makeFixnum(0)}), 22);
}

TEST_F(Directories, AttributesAndDiskSpace) {
  // Attribute answers are bit sets: 0x10 for a folder and 0x2 for a name starting with a dot.
  // After chmod 0400 the dot-file answers 0x3, meaning 0x1 is added.
  EXPECT_EQ(one(code::kAttributes, {address(base_.c_str())}), makeFixnum(0x10));
  const std::string file = base_ + "/.hidden";
  std::FILE* created = std::fopen(file.c_str(), "w");
  ASSERT_NE(created, nullptr);
  std::fclose(created);
  EXPECT_EQ(one(code::kAttributes, {address(file.c_str())}), makeFixnum(0x2));
  ::chmod(file.c_str(), 0400);
  // The read-only check runs only for a non-root user.
  if (geteuid() != 0) {
    EXPECT_EQ(one(code::kAttributes, {address(file.c_str())}), makeFixnum(0x3));
  }
  std::remove(file.c_str());
  EXPECT_EQ(failure(code::kAttributes, {address(file.c_str())}), 2);

  uint64_t total = 0, forCaller = 0, free = 0;
  // Service 102 writes three 64-bit counts through the three addresses and answers 0. The test
  // checks forCaller ≤ free ≤ total.
  EXPECT_EQ(one(code::kStatfs,
                {address(base_.c_str()), address(&total), address(&forCaller), address(&free)}),
            makeFixnum(0));
  EXPECT_GT(total, 0u);
  EXPECT_LE(forCaller, free);
  EXPECT_LE(free, total);
  EXPECT_EQ(failure(code::kStatfs,
                    {address(file.c_str()), address(&total), address(&forCaller), address(&free)}),
            2);
  // An out-address of zero or 8, or a vector in its place, fails with 87 before any count is
  // written.
  for (const lispval bad : {makeFixnum(0), makeFixnum(8), textVector(8)})
    EXPECT_EQ(
        failure(code::kStatfs, {address(base_.c_str()), bad, address(&forCaller), address(&free)}),
        87);
}

// ---- libraries ----

TEST_F(SystemServices, ATestLibraryLoadsAndItsSymbolsAreFound) {
  static const char kPath[] = FOREIGN_LIBRARY_A;
  // Service 41 loads the library by path and answers its handle as a machine integer.
  const lispval handle = one(41, {address(kPath)});
  ASSERT_NE(machineWord(handle), 0u);
  // RTLD_NOLOAD succeeds only if the library is already loaded. It also adds a reference, which
  // the dlclose further down drops.
  void* library = dlopen(kPath, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(library, nullptr);
  static const char kSymbol[] = "fta_add";
  // Service 42 looks the symbol up through the handle and matches dlsym. A missing symbol or a
  // fixnum in place of the name answers 0.
  EXPECT_EQ(machineWord(one(42, {handle, address(kSymbol)})),
            static_cast<uint32_t>(reinterpret_cast<uintptr_t>(dlsym(library, kSymbol))));
  static const char kMissing[] = "no_such_symbol";
  EXPECT_EQ(one(42, {handle, address(kMissing)}), makeFixnum(0));
  EXPECT_EQ(one(42, {handle, makeFixnum(7)}), makeFixnum(0)) << "ordinals find nothing";
  // Service 44 answers the handle of an already-loaded library by path.
  EXPECT_EQ(machineWord(one(44, {address(kPath)})), machineWord(handle));
  const lispval name = textVector(4096);
  // Service 70 writes the library's path into the vector. Unlike the directory services, a short
  // vector is not refused: eight elements hold the first seven characters and a zero, and the
  // vector is still answered.
  EXPECT_EQ(one(70, {name, handle}), name);
  EXPECT_EQ(textOf(name), kPath);
  const lispval cut = textVector(8);
  EXPECT_EQ(one(70, {cut, handle}), cut);
  EXPECT_EQ(textOf(cut), std::string(kPath).substr(0, 7));
  // Numbers that name no loaded module find nothing and free nothing.
  static int notAModule[64];
  // The address of a static array and a number above the fixnum range both stand for handles no
  // library has. Lookup answers 0, naming answers nil, and freeing answers 0.
  for (const lispval bogus : {address(notAModule), integer(0x12345678)}) {
    EXPECT_EQ(one(42, {bogus, address(kSymbol)}), makeFixnum(0));
    EXPECT_EQ(one(70, {name, bogus}), nil());
    EXPECT_EQ(one(43, {bogus}), makeFixnum(0));
  }
  // The test's own reference goes first. Service 43 then frees the one service 41 took and answers
  // 1.
  dlclose(library);
  EXPECT_EQ(one(43, {handle}), makeFixnum(1));

  static const char kAbsent[] = "/nonexistent/libnothing.so";
  // A path that cannot be loaded fails with 126. Asking for its handle answers 0.
  EXPECT_EQ(failure(41, {address(kAbsent)}), 126);
  EXPECT_EQ(one(44, {address(kAbsent)}), makeFixnum(0));
  // dlopen keeps working for everyone else.
  EXPECT_NE(dlopen(nullptr, RTLD_NOW), nullptr);
}

// A library Lisp code names that is a FIFO (no writer ever comes) or a
// folder is one that cannot be loaded, and one that is not loaded when its
// module handle is asked for: both answered at once.
TEST_F(SystemServices, ALibraryThatIsAFifoOrAFolderIsRefusedWithoutWaiting) {
  const std::string fifo = testing_support::processTempPath("library-fifo.so");
  // Removes any leftover from an earlier run, since mkfifo fails on an existing path.
  std::remove(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  const std::string folder = testing_support::processTempPath("library-folder.so");
  std::filesystem::create_directories(folder);
  // The checks below run under a 60-second watchdog, because opening a FIFO with no writer can
  // block.
  const testing_support::Watchdog watchdog("a library named by a FIFO", std::chrono::seconds(60));
  for (const std::string& name : {fifo, folder}) {
    EXPECT_EQ(failure(41, {address(name.c_str())}), 126) << name;
    EXPECT_EQ(one(44, {address(name.c_str())}), makeFixnum(0)) << name;
  }
  std::remove(fifo.c_str());
  std::filesystem::remove(folder);
}

TEST_F(SystemServices, TheNullHandleNamesTheExecutable) {
  const uint32_t self =
      static_cast<uint32_t>(reinterpret_cast<uintptr_t>(dlopen(nullptr, RTLD_NOW)));
  // A zero path or handle stands for the program itself, the handle dlopen(nullptr) gives. Symbol
  // lookup then matches dlsym with RTLD_DEFAULT.
  EXPECT_EQ(machineWord(one(41, {makeFixnum(0)})), self);
  EXPECT_EQ(machineWord(one(44, {makeFixnum(0)})), self);
  static const char kSymbol[] = "strlen";
  EXPECT_EQ(machineWord(one(42, {makeFixnum(0), address(kSymbol)})),
            static_cast<uint32_t>(reinterpret_cast<uintptr_t>(dlsym(RTLD_DEFAULT, kSymbol))));
  char expected[PATH_MAX] = {};
  // readlink writes no terminating zero. The zeroed array and the size minus one leave one in
  // place.
  ASSERT_GT(readlink("/proc/self/exe", expected, sizeof expected - 1), 0);
  const lispval name = textVector(PATH_MAX);
  EXPECT_EQ(one(70, {name, makeFixnum(0)}), name);
  EXPECT_EQ(textOf(name), expected);
  EXPECT_EQ(one(70, {makeFixnum(1), makeFixnum(0)}), nil()) << "no vector to fill";
}

TEST_F(SystemServices, TheTrampolineBranchBecomesJumpIfBelow) {
  // stub[1] holds 0xeb, the short-jump opcode, and its neighbours hold 0x90. ms_fixtramp rewrites
  // only the byte at the stored address, to 0x72 (jump if below).
  alignas(4) uint8_t stub[4] = {0x90, 0xeb, 0x90, 0x90};
  global(lisp::os::kBranchStubOffset) =
      static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&stub[1]));
  ms_fixtramp();
  EXPECT_EQ(stub[1], 0x72);
  EXPECT_EQ(stub[0], 0x90);
  // A zero address makes the second call a no-op.
  global(lisp::os::kBranchStubOffset) = 0;
  ms_fixtramp();  // no stub: nothing to set
}

TEST_F(SystemServices, LinkedLibrariesAreListedInTurn) {
  // The table is a list of pointers ended by nullptr. kFirstLinked answers the first name and
  // rewinds, while each kNextLinked advances; past the end it keeps answering zero.
  const lisp::os::LinkedLibrary system{"KERNEL.so", 1}, own{"own.so", 0};
  const lisp::os::LinkedLibrary* table[] = {&system, &own, nullptr};
  void* const saved = lisp_linked_shared_libraries;
  lisp_linked_shared_libraries = table;
  EXPECT_EQ(nativeText(one(code::kFirstLinked, {})), "KERNEL.so");
  EXPECT_EQ(nativeText(one(code::kNextLinked, {})), "own.so");
  EXPECT_EQ(nativeText(one(code::kNextLinked, {})), "<none>");
  EXPECT_EQ(nativeText(one(code::kNextLinked, {})), "<none>");
  EXPECT_EQ(nativeText(one(code::kFirstLinked, {})), "KERNEL.so");
  static const char kSystem[] = "kernel.so", kOwn[] = "own.so";
  // The lowercase "kernel.so" still matches the entry flagged 1, which answers the raw word 4. The
  // entry flagged 0 answers 0.
  EXPECT_EQ(one(code::kSystemLibrary, {address(kSystem)}), 4u);
  EXPECT_EQ(one(code::kSystemLibrary, {address(kOwn)}), 0u);
  lisp_linked_shared_libraries = nullptr;
  // With no table at all, kFirstLinked answers zero.
  EXPECT_EQ(nativeText(one(code::kFirstLinked, {})), "<none>");
  lisp_linked_shared_libraries = saved;
}

TEST_F(SystemServices, HomeLibraryNameAndErrorTexts) {
  EXPECT_EQ(nativeText(one(code::kHome, {})), home_location);
  const char* const saved = lisp_shared_library_name;
  lisp_shared_library_name = nullptr;
  // Service 91 answers two values. With no library name set, the first is the text "unknown".
  std::vector<lispval> answer = values(run(91, {}));
  ASSERT_EQ(answer.size(), 2u);
  EXPECT_EQ(nativeText(answer[0]), "unknown");
  lisp_shared_library_name = saved;

  // Service 115 answers error 2 as strerror(ENOENT) in memory the caller frees. Numbers 2100 and 0
  // answer zero.
  const lispval text = one(code::kErrorText, {makeFixnum(2)});
  EXPECT_EQ(nativeText(text), std::strerror(ENOENT));
  std::free(reinterpret_cast<void*>(static_cast<uintptr_t>(machineWord(text))));
  EXPECT_EQ(nativeText(one(code::kErrorText, {makeFixnum(2100)})), "<none>");
  EXPECT_EQ(nativeText(one(code::kErrorText, {makeFixnum(0)})), "<none>");
  static const char kService[] = "http";
  // The service lookup answers the text "unsupported" here.
  EXPECT_EQ(nativeText(one(code::kServiceByName, {address(kService), makeFixnum(0)})),
            "unsupported");
}

TEST_F(SystemServices, LocaleCategoriesAreTheCRuntimes) {
  // Category 2 matches LC_CTYPE and category 0 matches LC_ALL. With a zero second argument, each
  // answers the current setting, as setlocale(…, nullptr) does. Categories 6 and -1 answer zero.
  EXPECT_EQ(nativeText(one(code::kSetLocale, {makeFixnum(2), makeFixnum(0)})),
            setlocale(LC_CTYPE, nullptr));
  EXPECT_EQ(nativeText(one(code::kSetLocale, {makeFixnum(0), makeFixnum(0)})),
            setlocale(LC_ALL, nullptr));
  EXPECT_EQ(nativeText(one(code::kSetLocale, {makeFixnum(6), makeFixnum(0)})), "<none>");
  EXPECT_EQ(nativeText(one(code::kSetLocale, {makeFixnum(-1), makeFixnum(0)})), "<none>");
}

// ---- messages ----

TEST_F(SystemServices, MessagesPrintTheirExactTexts) {
  testing_support::ConsoleRecorder console;
  static const char kArgument[] = "-zz", kPatch[] = "sockets";
  EXPECT_EQ(one(58, {address(kArgument)}), nil());
  EXPECT_EQ(one(code::kPatchMessage, {address(kPatch), makeFixnum(3)}), nil());
  // The format is a nine-element byte vector whose fill is zero, so the text ends. The two fixnums
  // go in as words: 0x2a under %lx gives "2a", and -3 under %d gives "-3".
  EXPECT_EQ(one(code::kEprintf, {textVector(9, "w=%lx,%d", kByteVectorType, '\0'), makeFixnum(0x2a),
                                 makeFixnum(-3)}),
            nil());
  // Both a nil format and a format with %s print the fixed "results:" line with the two words in
  // hex.
  EXPECT_EQ(one(code::kEprintf, {nil(), makeFixnum(1), makeFixnum(2)}), nil());
  // A format that would read memory through the words is not used.
  EXPECT_EQ(one(code::kEprintf,
                {textVector(3, "%s", kByteVectorType, '\0'), makeFixnum(1), makeFixnum(2)}),
            nil());
  EXPECT_EQ(console.console(),
            ";;; Warning: unknown command line argument: -zz\n"
            ";;; Installing sockets patch, version 3\n"
            "w=2a,-3\n"
            "results: 0x1 0x2\n"
            "results: 0x1 0x2\n");
}

// A small integer, or a small negative one, where a native name or text
// belongs is no text: the services see none instead of following the word.
TEST_F(SystemServices, SmallIntegersWhereATextBelongsAreNoText) {
  constexpr int32_t kLibraryFile = 47, kMessageWithTimeout = 123, kConsoleTitle = 126;
  testing_support::ConsoleRecorder console;
  // Each value, as a fixnum, is read by the services as that machine word, including the negative
  // ones. Services 47, 126 and 123 all answer nil without following it.
  for (const int32_t small : {12, 4096, 65520, 65535, -1, -8192}) {
    SCOPED_TRACE(small);
    const lispval word = makeFixnum(small);  // read as the machine word `small`
    EXPECT_EQ(one(kLibraryFile, {word}), nil());
    EXPECT_EQ(one(kConsoleTitle, {word}), nil());
    EXPECT_EQ(one(kMessageWithTimeout, {word, word, word, makeFixnum(0)}), nil());
  }
}

TEST_F(SystemServices, APatchErrorEndsTheLispWithStatusOne) {
  static const char kText[] = "bad fasl";
  // Service 68 prints the patch text after its heading and exits with status 1.
  EXPECT_EXIT((consoleToStandardError(), run(code::kPatchError, {address(kText)})),
              testing::ExitedWithCode(1), ";;; Error: problem loading patch:\n bad fasl\n");
}

TEST_F(SystemServices, AnEarlyErrorShowsItsMessageAndAborts) {
  const lispval message = textVector(4, "oops", kStringType);
  // Service 33 prints a string vector's text under "Error message:". A non-vector is shown as its
  // raw word (0x4 for fixnum 1) under "Error format arglist:". Either way the process dies.
  EXPECT_DEATH((consoleToStandardError(), run(code::kEarlyError, {message})),
               "Error message:\n oops\n");
  EXPECT_DEATH((consoleToStandardError(), run(code::kEarlyError, {makeFixnum(1)})),
               "Error format arglist: 0x4\n");
}

// ---- the mode line ----

TEST_F(SystemServices, TheModeLineWritesThroughTheHostRecord) {
  testing_support::ConsoleRecorder console;
  constexpr int32_t kLine = 9;
  // Before subcode 1 names a descriptor, writes answer 0 and nothing reaches any descriptor.
  EXPECT_EQ(one(52, {makeFixnum(2), nil()}), makeFixnum(0));  // no mode line yet
  EXPECT_EQ(one(52, {makeFixnum(0), textVector(4, "None")}), makeFixnum(0));
  EXPECT_EQ(console.descriptorsWritten(), 0u);
  // Subcode 1 takes the descriptor, which wakeup_hook_p() and mode_line_fd then report.
  EXPECT_EQ(one(52, {makeFixnum(1), makeFixnum(kLine)}), makeFixnum(0));
  EXPECT_EQ(wakeup_hook_p(), kLine);
  // Subcode 0 writes exactly four characters and answers 4. Three characters answer 0 and write
  // nothing.
  EXPECT_EQ(one(52, {makeFixnum(0), textVector(4, "Load")}), makeFixnum(4));
  EXPECT_EQ(one(52, {makeFixnum(0), textVector(3, "abc")}), makeFixnum(0)) << "fewer than four";
  for (const int32_t code : {2, 3, 6}) EXPECT_EQ(one(52, {makeFixnum(code), nil()}), makeFixnum(0));
  // Subcodes 4 and 5 answer the addresses of mode_line_gc and mode_line_gc_end, so Lisp code can
  // call them directly.
  EXPECT_EQ(machineWord(one(52, {makeFixnum(4), nil()})),
            static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&mode_line_gc)));
  EXPECT_EQ(machineWord(one(52, {makeFixnum(5), nil()})),
            static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&mode_line_gc_end)));
  EXPECT_EQ(one(52, {makeFixnum(7), nil()}), makeFixnum(0));
  one(52, {makeFixnum(3), nil()});
  mode_line_gc();
  mode_line_gc_end();
  // Every piece is four characters: "Load", then those from subcodes 2, 3 and 6, the 3 after 7,
  // and the collector's start and end.
  EXPECT_EQ(console.textOf(kLine), "LoadRun Idle    IdleGC  Idle");
  // A text's address whose four characters run into a hole writes nothing
  // and leaves the mode line.
  testing_support::BufferBeforeAHole hole(3);
  ASSERT_NE(hole.data(), nullptr);
  std::memcpy(hole.data(), "Hol", 3);
  EXPECT_EQ(one(52, {makeFixnum(0), address(hole.data())}), makeFixnum(0));
  EXPECT_EQ(mode_line_fd, kLine);
  EXPECT_EQ(console.textOf(kLine), "LoadRun Idle    IdleGC  Idle");
  // A failed write ends the mode line.
  console.answer() = 0;
  EXPECT_EQ(one(52, {makeFixnum(0), textVector(4, "Lost")}), makeFixnum(0));
  EXPECT_EQ(mode_line_fd, 0);
  console.answer() = -1;
  one(52, {makeFixnum(2), nil()});
  EXPECT_EQ(console.textOf(kLine), "LoadRun Idle    IdleGC  IdleLost");
}

// ---- answers at once ----

TEST_F(SystemServices, FixedAnswers) {
  const lispval object = textVector(4);
  // Purify answers its argument unchanged. The eight-bit query answers the raw word 4.
  EXPECT_EQ(one(code::kPurify, {object}), object);
  EXPECT_EQ(one(code::kEightBit, {makeFixnum(0)}), 4u);
  // The shell service answers -1, service 37 answers 0 and service 36 answers -1. Codes 5, 6 and
  // 34 answer 0 for nil.
  EXPECT_EQ(one(code::kShell, {makeFixnum(0)}), makeFixnum(-1));
  EXPECT_EQ(one(37, {}), makeFixnum(0));
  EXPECT_EQ(one(36, {}), makeFixnum(-1));
  for (const int32_t unixCode : {5, 6, 34}) EXPECT_EQ(one(unixCode, {nil()}), makeFixnum(0));
  // The mixed-case service answers its argument and sets mixed_case_convert: 1 for t, 0 for nil.
  EXPECT_EQ(one(code::kMixedConvert, {t()}), t());
  EXPECT_EQ(mixed_case_convert, 1u);
  EXPECT_EQ(one(code::kMixedConvert, {nil()}), nil());
  EXPECT_EQ(mixed_case_convert, 0u);
  static const char kMissing[] = "/nonexistent/strings";
  // A string file that cannot be opened answers -1.
  EXPECT_EQ(one(code::kOpenStringFile, {address(kMissing)}), makeFixnum(-1));
}

// ---- early entry points ----

class EarlyEntryPoints : public SystemServices {
 protected:
  lispval entryNamed(const std::string& name) {
    const lispval text = textVector(static_cast<uint32_t>(name.size()), name, kStringType);
    // An entry vector with 6 in its count field and the name as its first element. Five zero words
    // follow, where the call address and the handle are written.
    return objectFrom({(6u << 8) | lisp::type_code::EntryVector, text, 0, 0, 0, 0, 0});
  }
};

TEST_F(EarlyEntryPoints, AnEntryTakesTheAddressAndTheHandleThatHadIt) {
  const lispval entry = entryNamed("strlen");
  // preset_entry_vec looks the name up and writes both the address dlsym finds and the program's
  // handle into the entry.
  preset_entry_vec(entry);
  EXPECT_EQ(lisp::wordAt(entry, lisp::entry_vec::kCallAddress),
            static_cast<uint32_t>(reinterpret_cast<uintptr_t>(dlsym(RTLD_DEFAULT, "strlen"))));
  EXPECT_EQ(lisp::wordAt(entry, lisp::entry_vec::kHandle),
            static_cast<uint32_t>(reinterpret_cast<uintptr_t>(dlopen(nullptr, RTLD_NOW))));
}

TEST_F(EarlyEntryPoints, AMissingEntryEndsTheLispWithStatusOne) {
  const lispval entry = entryNamed("no_such_entry_point");
  // An unknown name prints its message and exits with status 1, as checked inside the child.
  EXPECT_EXIT((consoleToStandardError(), preset_entry_vec(entry)), testing::ExitedWithCode(1),
              "\nCannot pre-initialize entry vec for no_such_entry_point\n");
}

TEST_F(EarlyEntryPoints, EveryEntryOfTheListIsBound) {
  void* const savedLibrary = lisp_shared_library_handle;
  // The library loaded from KORVANE_PATH replaces lisp_shared_library_handle for this test; the
  // old handle is restored at the end.
  lisp_shared_library_handle = dlopen(KORVANE_PATH, RTLD_NOW | RTLD_LOCAL);  // has lisp_init
  ASSERT_NE(lisp_shared_library_handle, nullptr);
  const lispval first = entryNamed("strlen"), second = entryNamed("memcpy");
  const auto cons = [this](lispval car, lispval cdr) {
    auto* cell = static_cast<uint32_t*>(objects_->allocate(8));
    cell[0] = car;
    cell[1] = cdr;
    return lisp::wordOf(cell, lisp::Tag::Cons);
  };
  // The list holds the fixnum 3 between two entries. Both entries are still bound, so the
  // non-entry element does not end the walk.
  global(lisp::os::kEarlyEntryPointsOffset) = cons(first, cons(makeFixnum(3), cons(second, nil())));
  preset_early_entry_points();
  EXPECT_EQ(lisp::wordAt(first, lisp::entry_vec::kCallAddress),
            static_cast<uint32_t>(reinterpret_cast<uintptr_t>(dlsym(RTLD_DEFAULT, "strlen"))));
  EXPECT_EQ(lisp::wordAt(second, lisp::entry_vec::kCallAddress),
            static_cast<uint32_t>(reinterpret_cast<uintptr_t>(dlsym(RTLD_DEFAULT, "memcpy"))));
  // The list root and the library handle are global, so both are put back before the next test.
  global(lisp::os::kEarlyEntryPointsOffset) = nil();
  dlclose(lisp_shared_library_handle);
  lisp_shared_library_handle = savedLibrary;
}

TEST_F(EarlyEntryPoints, TheListIsBoundAfterTheMainEntryIsFound) {
  void* const savedLibrary = lisp_shared_library_handle;
  void* runtime = dlopen(FOREIGN_LIBRARY_A, RTLD_NOW);
  ASSERT_NE(runtime, nullptr);
  // Neither this program nor the library has the main entry.
  lisp_shared_library_handle = runtime;
  // With a library lacking lisp_init as the handle, preset_early_entry_points prints this text and
  // exits with status 1 before binding any entry.
  EXPECT_EXIT((consoleToStandardError(), preset_early_entry_points()), testing::ExitedWithCode(1),
              "\nCannot find address for the lisp_init entry-point. \n"
              "It is likely that if the Vexmora CL shared-library was\n"
              "dynamically loaded, its handle was not passed to ~s.\n");
  lisp_shared_library_handle = savedLibrary;
  dlclose(runtime);
}

}  // namespace
