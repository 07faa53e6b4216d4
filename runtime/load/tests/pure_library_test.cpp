// The pure Lisp library: mapping a test-made file, its bounds, the checks on
// restore (validity, time stamp, version), moves, attaching from Lisp code,
// and purep called through its entry slot.
#include "runtime/load/pure_library.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/memory.h"
#include "runtime/gc/heap_reservation.h"
#include "runtime/load/startup.h"
#include "runtime/os/profiler_timer.h"
#include "testing/captured_output.h"
#include "testing/console_recorder.h"
#include "testing/lisp_routine_heap.h"
#include "testing/temp_path.h"

// The true value; Purep swaps in kT so a pure answer can be told from nil.
extern "C" lisp::lispval tval;

namespace {

using testing_support::ConsoleRecorder;
using testing_support::regexLiteral;

// Header fields of a library file, written at the offsets the format gives.
struct LibraryShape {
  // 0x200 bytes: the code section runs from 0x40 to 0x40 + 0x100 = 0x140 with its fill at 0x80,
  // and the zero string fields mean no string section.
  uint32_t fileBytes = 0x200;
  uint16_t magic = 0x01FD;
  uint16_t version = 7;
  uint32_t timestamp = 0x5eed1234;
  uint32_t codeStart = 0x40, codeFill = 0x80, codeLength = 0x100;
  uint32_t stringStart = 0, stringFill = 0, stringLength = 0;
};

// Little-endian whatever the host order, as the header format needs.
void put16(std::vector<uint8_t>& bytes, size_t at, uint16_t value) {
  bytes[at] = value & 0xff;
  bytes[at + 1] = value >> 8;
}
void put32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = (value >> (8 * i)) & 0xff;
}

// Writes a library file; the bytes after the header count up so that a
// mapped view can be compared with the file.
std::string writeLibrary(const std::string& name, const LibraryShape& shape) {
  // Byte i holds i*5 mod 256, so a mapped byte can be checked against its offset. The header
  // overwrites bytes 0 to 35.
  std::vector<uint8_t> bytes(shape.fileBytes);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 5);
  // The header is magic, version, stamp, a zero word, then the code and string start/fill/length
  // triples: 36 bytes. A 35-byte file keeps only the counting pattern.
  if (bytes.size() >= 36) {
    put16(bytes, 0, shape.magic);
    put16(bytes, 2, shape.version);
    put32(bytes, 4, shape.timestamp);
    put32(bytes, 8, 0);
    put32(bytes, 12, shape.codeStart);
    put32(bytes, 16, shape.codeFill);
    put32(bytes, 20, shape.codeLength);
    put32(bytes, 24, shape.stringStart);
    put32(bytes, 28, shape.stringFill);
    put32(bytes, 32, shape.stringLength);
  }
  const std::string path = testing_support::processTempPath(name);
  std::FILE* file = std::fopen(path.c_str(), "wb");
  EXPECT_NE(file, nullptr);
  if (!bytes.empty()) {
    EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
  }
  std::fclose(file);
  return path;
}

// Requires room for the terminator. A failed ASSERT returns from this helper only, so strcpy is
// skipped but the caller runs on.
void nameLibrary(const std::string& path) {
  ASSERT_LT(path.size(), sizeof lso_file);
  std::strcpy(lso_file, path.c_str());
}

// Every test starts without a library, on the mapping-capable host family.
class PureLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    // Threadsafe death tests re-run the binary for each EXPECT_EXIT, so a child sees the state the
    // test set up rather than a fork of a mapped library.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    forget();
    // Host family 1 derives the preferred address from the limit; the host-2 case below expects a
    // fixed one.
    host_os = 1;
  }
  void TearDown() override {
    unmap_lso_file();
    forget();
    verbose_startup = 0;
  }
  // Clears both names before lsoinit so it finds no library. Stamp and version are zeroed because
  // rememberLibraryAt sets them and a restore compares them with the header.
  static void forget() {
    lso_file[0] = '\0';
    vpl_given_arg[0] = '\0';
    lsoinit();
    vxm_timestamp = 0;
    vxm_lsoversion = 0;
  }
  static constexpr uint32_t kLimit = 0x20000000;
  // A 0x200-byte file rounds up to 64 KB, so its view ends exactly at kLimit: 0x20000000 -
  // 0x10000.
  static constexpr uint32_t kPreferred = 0x1fff0000;  // the last 64 KB below the limit
};

// lsoinit leaves the section pointers at the built-in xvxm_cvs and xvxm_str arrays rather than at
// 0.
TEST_F(PureLibrary, WithoutANameTheVariablesDescribeNoLibrary) {
  EXPECT_EQ(vxm_lso, 0u);
  EXPECT_EQ(vxm_lsoend, 0u);
  EXPECT_EQ(vxm_cvsh, reinterpret_cast<uintptr_t>(xvxm_cvs));
  EXPECT_EQ(vxm_cvsend, reinterpret_cast<uintptr_t>(xvxm_cvs));
  EXPECT_EQ(vxm_strp, reinterpret_cast<uintptr_t>(xvxm_str));
  EXPECT_EQ(xvxm_cvs[0], 0u);
  EXPECT_EQ(xvxm_str[0], 0u);
  EXPECT_EQ(get_lso_file(), nullptr);
  // There is no built-in library for a build without -c to take.
  lsoinit_text();
  EXPECT_EQ(vxm_lso, 0u);
  EXPECT_EQ(unmap_lso_file(), 0);
}

// The section pointers are the mapped address plus the header fields: cvsend = 0x1fff0000 + 0x40 +
// 0x100. view[0x1ff] must read 0x1ff*5 mod 256 = 251, showing the whole file is mapped.
TEST_F(PureLibrary, FirstMappingGoesBelowTheLimitAndTakesTheHeader) {
  nameLibrary(writeLibrary("code_only.vpl", {}));
  EXPECT_EQ(map_lso_file(kLimit), 0);

  EXPECT_EQ(vxm_lso, kPreferred);
  EXPECT_EQ(vxm_cvsh, kPreferred + 0x40);
  EXPECT_EQ(vxm_cvsp, kPreferred + 0x80);
  EXPECT_EQ(vxm_cvsend, kPreferred + 0x140);
  EXPECT_EQ(vxm_lsoend, vxm_cvsend) << "without a string section the library ends with its code";
  EXPECT_EQ(vxm_strh, reinterpret_cast<uintptr_t>(xvxm_str));
  EXPECT_EQ(vxm_timestamp, 0x5eed1234u);
  EXPECT_EQ(vxm_lsoversion, 7);
  const auto* view = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(vxm_lso));
  EXPECT_EQ(view[0x1ff], static_cast<uint8_t>(0x1ff * 5));
  EXPECT_STREQ(get_lso_file(), lso_file);
}

// 0x140 + 0xc0 = 0x200, the last byte of the file, which becomes the library's end.
TEST_F(PureLibrary, StringSectionEndsTheLibraryWhenThereIsOne) {
  LibraryShape shape;
  shape.stringStart = 0x140;
  shape.stringFill = 0x150;
  shape.stringLength = 0xc0;
  nameLibrary(writeLibrary("with_strings.vpl", shape));
  EXPECT_EQ(map_lso_file(kLimit), 0);
  EXPECT_EQ(vxm_strh, vxm_lso + 0x140);
  EXPECT_EQ(vxm_strp, vxm_lso + 0x150);
  EXPECT_EQ(vxm_strend, vxm_lso + 0x200);
  EXPECT_EQ(vxm_lsoend, vxm_strend);
}

TEST_F(PureLibrary, VerboseMappingNamesWhereTheLibraryWent) {
  const std::string path = writeLibrary("verbose.vpl", {});
  nameLibrary(path);
  verbose_startup = 1;
  testing_support::captureStderr();
  map_lso_file(kLimit);
  EXPECT_EQ(testing_support::capturedStderr(),
            "Mapping " + path + ", lso mapped where desired: 1fff0000\n");
}

// The preferred 64 KB is occupied beforehand. A first mapping (vxm_lso 0) goes elsewhere yet still
// returns 0.
TEST_F(PureLibrary, AnOccupiedPreferredPlaceOnAFirstMappingIsNoMove) {
  ASSERT_EQ(platform::reserveAddressSpace(kPreferred, 0x10000), kPreferred);
  nameLibrary(writeLibrary("first_elsewhere.vpl", {}));
  EXPECT_EQ(map_lso_file(kLimit), 0);
  EXPECT_NE(vxm_lso, 0u);
  EXPECT_NE(vxm_lso, kPreferred);
  platform::releaseAddressSpace(kPreferred, 0x10000);
}

// An image that remembers the library at `where`, with its stamp and version.
void rememberLibraryAt(uint32_t where) {
  // A nonzero vxm_lso makes map_lso_file take the restore path, which wants the library back at
  // `where`. The stamp and version match writeLibrary's defaults.
  vxm_lso = where;
  vxm_timestamp = 0x5eed1234;
  vxm_lsoversion = 7;
}

// The permissions /proc/self/maps shows for the mapping that starts at `address`.
std::string permissionsAt(uint32_t address) {
  // Parses "start-end perms ..." lines, skipping the end address with %*x. Returns empty if no
  // mapping starts exactly at address.
  std::FILE* maps = std::fopen("/proc/self/maps", "r");
  char line[512];
  std::string found;
  while (maps && std::fgets(line, sizeof line, maps)) {
    unsigned long start = 0;
    char permissions[8] = {};
    if (std::sscanf(line, "%lx-%*x %7s", &start, permissions) == 2 && start == address)
      found = permissions;
  }
  if (maps) std::fclose(maps);
  return found;
}

// The trailing p marks a private copy-on-write mapping. dep_style_vpl 1 adds execute permission,
// and is reset to 0 afterwards so later tests map read-only.
TEST_F(PureLibrary, TheViewIsPrivateAndReadOnlyOrAlsoExecutableWhenDataPagesCannotRun) {
  const std::string path = writeLibrary("protection.vpl", {});
  const struct {
    int depStyle;
    const char* permissions;
  } cases[] = {{0, "r--p"}, {1, "r-xp"}};
  for (const auto& c : cases) {
    nameLibrary(path);
    dep_style_vpl = c.depStyle;
    map_lso_file(kLimit);
    EXPECT_EQ(permissionsAt(vxm_lso), c.permissions);
    unmap_lso_file();
    forget();
  }
  dep_style_vpl = 0;
}

// The first round maps at the remembered place. The second reserves it first, so the message has
// to name wherever the system put the view: kOld + moved.
TEST_F(PureLibrary, VerboseRestoreTellsWhereTheLibraryWasAndWhereItWent) {
  constexpr uint32_t kOld = 0x1ff00000;
  const std::string path = writeLibrary("verbose_again.vpl", {});
  nameLibrary(path);
  rememberLibraryAt(kOld);
  verbose_startup = 1;
  testing_support::captureStderr();
  map_lso_file(kLimit);
  EXPECT_EQ(testing_support::capturedStderr(),
            "Mapping " + path + ", lso file mapped where mapped before: 1ff00000\n");
  unmap_lso_file();

  ASSERT_EQ(platform::reserveAddressSpace(kOld, 0x10000), kOld);
  rememberLibraryAt(kOld);
  testing_support::captureStderr();
  const int32_t moved = map_lso_file(kLimit);
  char expected[160];
  std::snprintf(expected, sizeof expected,
                "lso file mapped at location: %x\nlso used to be at 1ff00000 - must relocate\n",
                kOld + moved);
  EXPECT_EQ(testing_support::capturedStderr(), "Mapping " + path + ", " + expected);
  platform::releaseAddressSpace(kOld, 0x10000);
}

TEST_F(PureLibrary, RestoreMapsWhereTheLibraryWasBefore) {
  nameLibrary(writeLibrary("again.vpl", {}));
  rememberLibraryAt(0x1ff00000);
  EXPECT_EQ(map_lso_file(kLimit), 0);
  EXPECT_EQ(vxm_lso, 0x1ff00000u);
}

// The returned distance is for the heap relocation to apply. vxm_lso keeps the old address, and
// the magic is read at kOld + moved to prove where the view went.
TEST_F(PureLibrary, RestoreWithTheOldPlaceTakenReturnsTheDistanceAndKeepsTheOldAddresses) {
  constexpr uint32_t kOld = 0x1ff00000;
  ASSERT_EQ(platform::reserveAddressSpace(kOld, 0x10000), kOld);
  nameLibrary(writeLibrary("moved.vpl", {}));
  rememberLibraryAt(kOld);
  const int32_t moved = map_lso_file(kLimit);
  EXPECT_NE(moved, 0);
  EXPECT_EQ(vxm_lso, kOld) << "the heap relocation moves the variables";
  const auto* header = reinterpret_cast<const uint16_t*>(static_cast<uintptr_t>(kOld + moved));
  EXPECT_EQ(header[0], 0x01FD) << "the library lies at the old place plus the distance";
  platform::releaseAddressSpace(kOld, 0x10000);
}

// 0x90000000 lies above the limit, so the view goes to kPreferred. The distance is 0x1fff0000 -
// 0x90000000 = -0x70010000 as int32.
TEST_F(PureLibrary, RestoreFromTheUpperHalfComesBelowTheLispHeap) {
  nameLibrary(writeLibrary("upper.vpl", {}));
  rememberLibraryAt(0x90000000);
  EXPECT_EQ(map_lso_file(kLimit), static_cast<int32_t>(kPreferred - 0x90000000u));
}

struct PreferredCase {
  int host;
  uint32_t limit, size, expected;
};
// Sizes round up to 64 KB: 0x12345 becomes 0x20000, giving 0x20000000 - 0x20000 = 0x1ffe0000. A
// size of 0x2000 under a limit of 0x1000 would pass below zero, and a size equal to the limit
// would start at 0; both give 0.
TEST_F(PureLibrary, PreferredAddressEndsBelowTheLimitOrIsFixedForOtherHosts) {
  const PreferredCase cases[] = {
      {1, 0x20000000, 0x12345, 0x1ffe0000},
      {1, 0x20000000, 0x10000, 0x1fff0000},
      {1, 0x1000, 0x2000, 0},  // would wrap: no preferred place
      {1, 0x20000000, 0x20000000, 0},
      {2, 0x20000000, 0x100, 0x93850000},
  };
  for (const PreferredCase& c : cases) {
    // The last case leaves host_os at 2; SetUp sets 1 again for the next test.
    host_os = c.host;
    EXPECT_EQ(preferred_lso_addr(c.limit, c.size), c.expected)
        << std::hex << c.host << " " << c.limit << " " << c.size;
  }
}

// The sixth argument of 1 makes setup_heaps map the named library. It must end at or below the
// Lisp heap's base, with no forced relocation printed.
TEST_F(PureLibrary, SetUpOfTheHeapsMapsTheNamedLibraryAndFreeingUnmapsIt) {
  nameLibrary(writeLibrary("with_heaps.vpl", {}));
  testing_support::captureStdout();
  testing_support::captureStderr();
  ASSERT_EQ(setup_heaps(0, 0, 0, 0, 0, 1), 1);
  const std::string said = testing_support::capturedStdout() + testing_support::capturedStderr();
  EXPECT_EQ(vxm_lso, kPreferred);
  EXPECT_LE(vxm_lsoend, lisp_heap.base);
  EXPECT_EQ(said.find("forced relocation"), std::string::npos) << said;
  EXPECT_EQ(free_heaps(1), 1);
  EXPECT_EQ(vxm_lso, 0u);
  EXPECT_EQ(vxm_lsoend, 0u);
}

// ---- refusals that end the process ----

struct InvalidCase {
  const char* what;
  LibraryShape shape;
};

// Each file is refused twice, as a first mapping and then on the restore path. Examples: code 0x40
// + 0x1c1 = 0x201 passes the file's end; 0x40 + 0xfffffff0 wraps to 0x30 in 32 bits, so only an
// overflow check catches it; fill 0x3f lies before the start 0x40.
TEST_F(PureLibrary, InvalidFilesAreRefusedBeforeAnythingReadsThem) {
  auto shape = [](auto change) {
    LibraryShape s;
    change(s);
    return s;
  };
  const InvalidCase cases[] = {
      {"bad magic", shape([](LibraryShape& s) { s.magic = 0x01FE; })},
      {"code past the end", shape([](LibraryShape& s) { s.codeLength = 0x1c1; })},
      {"code length wraps", shape([](LibraryShape& s) { s.codeLength = 0xfffffff0; })},
      {"code fill before its start", shape([](LibraryShape& s) { s.codeFill = 0x3f; })},
      {"code fill past its end", shape([](LibraryShape& s) { s.codeFill = 0x141; })},
      {"strings past the end", shape([](LibraryShape& s) {
         s.stringStart = 0x180;
         s.stringFill = 0x180;
         s.stringLength = 0x81;
       })},
      {"string fill outside", shape([](LibraryShape& s) {
         s.stringStart = 0x180;
         s.stringFill = 0x10;
         s.stringLength = 0x20;
       })},
      {"shorter than a header", shape([](LibraryShape& s) { s.fileBytes = 35; })},
  };
  for (const InvalidCase& c : cases) {
    const std::string path = writeLibrary("invalid.vpl", c.shape);
    nameLibrary(path);
    // regexLiteral escapes the path so its dots match literally. ^ and $ make the message the
    // child's whole standard error.
    EXPECT_EXIT(map_lso_file(kLimit), ::testing::ExitedWithCode(255),
                "^" + regexLiteral(path) + " is not a valid lso file\n$")
        << c.what;
    rememberLibraryAt(0x1ff00000);
    EXPECT_EXIT(map_lso_file(kLimit), ::testing::ExitedWithCode(255),
                "^" + regexLiteral(path) + " is not a valid lso file\n$")
        << c.what << " on restore";
    // Clears the remembered place and the name so the next case starts as a first mapping again.
    forget();
  }
}

// With both wrong, the stamp (in hex) is reported first. Once the stamp matches, the version (in
// decimal) is.
TEST_F(PureLibrary, TimestampMismatchIsReportedBeforeVersionMismatch) {
  const std::string path = writeLibrary("stamped.vpl", {});
  nameLibrary(path);
  rememberLibraryAt(0x1ff00000);
  vxm_timestamp = 0xabc;
  vxm_lsoversion = 9;
  EXPECT_EXIT(map_lso_file(kLimit), ::testing::ExitedWithCode(255),
              "^Timestamp mismatch on " + regexLiteral(path) + " \\(abc vs 5eed1234\\)\\.\n$");
  vxm_timestamp = 0x5eed1234;
  EXPECT_EXIT(map_lso_file(kLimit), ::testing::ExitedWithCode(255),
              "^Version mismatch \\(9!=7\\), lisp shared-library " + regexLiteral(path) + "\\.\n$");
}

TEST_F(PureLibrary, AMissingFileEndsTheProcessWithItsName) {
  const std::string path = testing_support::processTempPath("no_such_library.vpl");
  nameLibrary(path);
  // Error 2 is ENOENT from the failed open.
  EXPECT_EXIT(map_lso_file(kLimit), ::testing::ExitedWithCode(255),
              "^Can't open lso file " + regexLiteral(path) + " \\(error: 2\\) \n$");
}

TEST_F(PureLibrary, RestoreSearchesTheGivenNameWithTheLibraryExtension) {
  const std::string path = writeLibrary("searched.vpl", {});
  // Drops ".vpl" (4 characters); the search adds the extension back and writes the found path into
  // lso_file.
  const std::string given = path.substr(0, path.size() - 4);
  std::strcpy(vpl_given_arg, given.c_str());
  reborn_find_lso_file(0);
  EXPECT_STREQ(lso_file, path.c_str());

  lso_file[0] = '\0';
  std::strcpy(vpl_given_arg, (given + "_missing").c_str());
  EXPECT_EXIT(
      reborn_find_lso_file(0), ::testing::ExitedWithCode(255),
      "^The required vpl file, " + regexLiteral(given) + "_missing,\ncould not be found\\.\n$");
}

// With an empty given name the search leaves lso_file empty rather than ending the process.
TEST_F(PureLibrary, WithoutAGivenNameTheRestoreSearchesNothing) {
  reborn_find_lso_file(0);
  EXPECT_EQ(lso_file[0], '\0');
}

// ---- attaching from Lisp code ----

TEST_F(PureLibrary, SecondAttachIsRefusedAndTheFirstLibraryStays) {
  // A successful attach prints nothing on the console. Both a second name and a null name are
  // refused with the same line, and the first library stays mapped where it was.
  const std::string first = writeLibrary("first.vpl", {});
  const std::string second = writeLibrary("second.vpl", {});
  ConsoleRecorder console;
  set_lso_file(first.c_str());
  EXPECT_EQ(ConsoleRecorder::console(), "");
  const uint32_t mappedAt = vxm_lso;
  EXPECT_NE(mappedAt, 0u);

  ConsoleRecorder::clear();
  set_lso_file(second.c_str());
  set_lso_file(nullptr);
  EXPECT_EQ(ConsoleRecorder::console(),
            "Unlinking of lso files not supported\nUnlinking of lso files not supported\n");
  EXPECT_STREQ(get_lso_file(), first.c_str());
  EXPECT_EQ(vxm_lso, mappedAt);
}

// 600 characters is refused with the name echoed, and nothing is attached.
TEST_F(PureLibrary, AttachWithANameTooLongIsRefused) {
  const std::string name(600, 'n');
  ConsoleRecorder console;
  set_lso_file(name.c_str());
  EXPECT_EQ(ConsoleRecorder::console(), "File name too long: " + name + "\n");
  EXPECT_EQ(get_lso_file(), nullptr);
}

TEST_F(PureLibrary, VerboseAttachFramesTheLinking) {
  const std::string path = writeLibrary("framed.vpl", {});
  verbose_startup = 1;
  ConsoleRecorder console;
  testing_support::captureStderr();
  set_lso_file(path.c_str());
  // Standard error is taken and dropped so the verbose Mapping line stays out of the test output;
  // only the Linking frame reaches the console.
  testing_support::capturedStderr();
  EXPECT_EQ(ConsoleRecorder::console(), "Linking " + path + ", done.\n");
}

// While a console is up the library's progress is told there, in order with
// the linking that frames it, and nothing goes to standard error.
TEST_F(PureLibrary, WithAConsoleUpTheWholeVerboseAttachIsInTheConsole) {
  const std::string path = writeLibrary("console.vpl", {});
  verbose_startup = 1;
  host::HostRecord record{};
  record.consoleWindow = 1;
  // A host record with consoleWindow set, reached through redir, turns console output on. redir is
  // restored after the recorder's scope ends.
  uint32_t* const saved = redir;
  redir = reinterpret_cast<uint32_t*>(&record);
  std::string told, onStandardError;
  {
    const ConsoleRecorder console(record);
    testing_support::captureStderr();
    set_lso_file(path.c_str());
    onStandardError = testing_support::capturedStderr();
    told = ConsoleRecorder::console();
  }
  redir = saved;
  EXPECT_EQ(told.rfind("Mapping " + path + ", lso ", 0), 0u) << told;
  // The leading newline belongs to the Mapping line, so the Linking frame follows it directly.
  const std::string linking = "\nLinking " + path + ", done.\n";
  ASSERT_GE(told.size(), linking.size()) << told;
  EXPECT_EQ(told.substr(told.size() - linking.size()), linking) << told;
  EXPECT_EQ(onStandardError, "");
}

// ---- purep, through its entry slot ----

class Purep : public gc_test::LispRoutineHeap {
 protected:
  // Entry slot through which the runtime's purep routine is called.
  static constexpr int32_t kPurepSlot = 0x1a3;
  static constexpr lisp::lispval kT = 0x30000307;  // stands for the symbol t

  void SetUp() override {
    LispRoutineHeap::SetUp();
    savedT_ = tval;
    tval = kT;
    lso_file[0] = '\0';
    lsoinit();
    host_os = 1;
  }
  void TearDown() override {
    unmap_lso_file();
    lso_file[0] = '\0';
    lsoinit();
    tval = savedT_;
    LispRoutineHeap::TearDown();
  }

  // The value goes in as the first argument. The extra arguments 0x1234 and 0x85 must come back in
  // edx and ecx, with carry clear and ebx and esi kept.
  lisp::lispval purep(uint32_t value) {
    testing_support::LispCallSetup setup = setupFor(kPurepSlot, value, 0x1234, 0x85);
    const testing_support::LispCallResult result = call(setup);
    EXPECT_EQ(result.carry, 0u);
    EXPECT_EQ(result.edx, 0x1234u);
    EXPECT_EQ(result.ecx, 0x85u);
    EXPECT_EQ(result.ebx, setup.ebx);
    EXPECT_EQ(result.esi, setup.esi);
    return result.eax;
  }
  lisp::lispval savedT_ = 0;
};

// The heap base is the limit, so the library goes below the heap. Exactly the values from vxm_lso
// + 17 to vxm_lsoend + 15 are pure: +16 and +15 are not, and neither is vxm_lsoend + 16.
TEST_F(Purep, OnlyValuesStrictlyInsideTheLibraryArePure) {
  nameLibrary(writeLibrary("purep.vpl", {}));
  map_lso_file(lisp_heap.base);
  ASSERT_NE(vxm_lso, 0u);
  struct Case {
    uint32_t value;
    bool pure;
  };
  const Case cases[] = {
      {vxm_lso + 16, false},  // the library's very first word
      {vxm_lso + 17, true},
      {vxm_lso + 24 + 2, true},
      {vxm_lsoend + 15, true},
      {vxm_lsoend + 16, false},
      {vxm_lso + 15, false},
      {0, false},
      {8, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(purep(c.value), c.pure ? kT : nil()) << std::hex << c.value - vxm_lso;
}

// With vxm_lso and vxm_lsoend both 0 the pure range is empty, so even 17, the lowest value that
// can be pure above a base of 0, answers nil.
TEST_F(Purep, WithoutALibraryNothingIsPure) {
  const uint32_t values[] = {16, 17, 0x20000016, 0xfffffff7, nil()};
  for (uint32_t value : values) EXPECT_EQ(purep(value), nil()) << std::hex << value;
}

}  // namespace
