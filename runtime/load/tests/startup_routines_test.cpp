// The start-up module's routines on a fresh heap: getstorage's first objects
// in both case modes, and the runtime routines through their entry slots
// with the Lisp register conventions (set_boot_mode, dumplisp with good and
// bad names, lispexit in a child, the pure-string routines, where_am_i*,
// save_fcw, _scalbn).
#include "runtime/load/startup_routines.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "runtime/gc/allocation.h"
#include "runtime/gc/gc_state.h"
#include "runtime/load/build_from_scratch.h"
#include "runtime/load/fasl_loader.h"
#include "runtime/load/first_lisp_thread.h"
#include "runtime/load/first_objects.h"
#include "runtime/load/native_variables.h"
#include "runtime/load/scale_by_power_of_two.h"
#include "runtime/load/string_file.h"
#include "runtime/load/symbol_name_hash.h"
#include "runtime/os/thread_registry.h"
#include "runtime/rs/object_routines.h"
#include "testing/lisp_routine_heap.h"
#include "testing/run_program.h"
#include "testing/temp_path.h"

extern "C" {
// Count of entries in the symbol table. The tests check that it stays unchanged after a lookup,
// which shows that addob found an existing symbol instead of interning a new one.
extern uint32_t items;
// Runtime copy of the T symbol. It is saved and restored by the fixture because getstorage
// overwrites it.
extern lisp::lispval tval;
}

namespace {

using gc_test::at;
using lisp::lispval;
namespace nb = lisp::nil_block;
namespace fo = startup::first_objects;
using testing_support::LispCallResult;
using testing_support::LispCallSetup;

// Entry-slot numbers handed to setupFor. Each reaches its routine through its slot rather than by
// address, the way Lisp code calls it.
constexpr int32_t kDumplisp = 0x14f;
constexpr int32_t kLispexit = 0x167;
constexpr int32_t kSetBootMode = 0x183;
constexpr int32_t kGetPureString = 0x187;
constexpr int32_t kWritePureString = 0x19f;
constexpr int32_t kWhereAmI = 0x77;
constexpr int32_t kWhereAmI2 = 0x7b;
// Symbol-table size put in ob_size before each getstorage. The tests check that the vector
// getstorage builds has exactly this many elements.
constexpr uint32_t kSmallTable = 211;
// Global index whose word the Dumplisp tests compare before and after a call. It changes when a
// collection runs, so an unchanged value shows that a bad name was rejected before any collection.
constexpr int32_t kScavengeCount = -0x15 - 4 * 64;

// Widens each byte to one UTF-16 unit, which is correct only for ASCII text; every name the tests
// pass is ASCII.
std::u16string wide(const std::string& text) {
  return std::u16string(text.begin(), text.end());
}

// Fixture over a fresh Lisp heap that snapshots the runtime globals the start-up routines
// overwrite and puts them back after each test. This lets a test run getstorage, change the boot
// mode or write string records without leaking that state into the next test.
class StartupRoutines : public gc_test::LispRoutineHeap {
 protected:
  void SetUp() override {
    LispRoutineHeap::SetUp();
    // The braces fill Saved by position, so this order must match the order of its fields.
    saved_ = {oblist, ob_size, items,          init_case_mode, bootmode,
              reborn, tval,    str_file_count, str_file_size};
    // The string file's counters as start-up leaves them: they run on
    // across files, so a test that writes records changes them.
    str_file_count = 0;
    str_file_size = 0;
    // A null oblist with ob_size set makes getstorage build a fresh table of kSmallTable entries
    // rather than reuse one from an earlier test.
    oblist = nullptr;
    ob_size = kSmallTable;
    items = 0;
  }
  void TearDown() override {
    // Closing writes the string file's header and releases its descriptor before the counters are
    // restored.
    if (str_file != 0) close_str_file();
    oblist = saved_.oblist;
    ob_size = saved_.obSize;
    items = saved_.items;
    init_case_mode = saved_.caseMode;
    bootmode = saved_.bootmode;
    reborn = saved_.reborn;
    tval = saved_.t;
    str_file_count = saved_.stringFileCount;
    str_file_size = saved_.stringFileSize;
    LispRoutineHeap::TearDown();
  }

  // Allocates a simple string of text.size() characters and copies two bytes per UTF-16 unit into
  // its character data. This is the same address nameOf reads from, so a round trip gives the text
  // back.
  lispval makeString(const std::u16string& text) {
    const lispval string =
        new_lisp_obj(lisp::type_code::SimpleString, static_cast<uint32_t>(text.size()), 0);
    std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(string - 0xa)), text.data(),
                2 * text.size());
    return string;
  }
  // Rebuilds a symbol's name by reading its fixnum length and that many UTF-16 units from the name
  // string. The result is comparable with wide().
  std::u16string nameOf(lispval symbol) {
    const lispval name = lisp::objectOf<lisp::SymbolObject>(symbol)->name;
    const uint32_t count = static_cast<uint32_t>(lisp::fixnumValue(at(name - 0xe)));
    return std::u16string(reinterpret_cast<const char16_t*>(static_cast<uintptr_t>(name - 0xa)),
                          count);
  }
  // Interns through addob with a newly made string. When a symbol of that name exists, addob
  // returns it and items does not grow, which the tests use to tell "found" from "made anew".
  lispval lookUp(const std::string& name) {
    return addob(makeString(wide(name)), static_cast<uint32_t>(name.size()), 1);
  }
  lispval valueOf(lispval symbol) {
    return lisp::objectOf<lisp::SymbolObject>(symbol)->globalValue;
  }
  // Derives T from nil's address rather than reading tval, so the tests can check that getstorage
  // set tval and T's name correctly.
  lispval t() const { return nb::tFor(nil()); }
  // Calls a slot with eax and edx as the first two arguments; on the stack the first two words are
  // nil and the third carries arg3.
  LispCallResult callSlot(int32_t slot, uint32_t eax, uint32_t edx = 0, uint32_t arg3 = 0) {
    LispCallSetup setup = setupFor(slot, eax, edx, 2);
    setup.stack[0] = setup.stack[1] = nil();
    setup.stack[2] = arg3;
    return call(setup);
  }
  // Calls a routine by address: setupFor(0) prepares the registers, then target is replaced with
  // the routine's address.
  LispCallResult callRoutine(void (*routine)()) {
    LispCallSetup setup = setupFor(0);
    setup.target = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(routine));
    return call(setup);
  }

  struct Saved {
    lispval* oblist;
    uint32_t obSize, items, caseMode, bootmode, reborn;
    lispval t;
    uint32_t stringFileCount, stringFileSize;
  } saved_{};
};

// ---- getstorage ----

struct StartupSymbolCase {
  const char* lower;
  const char* upper;
  int32_t global;  // 0: only in the symbol table
};
// Eight entries, matching the items count asserted after getstorage. Entries whose global is 0
// must still be findable by name.
constexpr StartupSymbolCase kStartupSymbols[] = {
    {"*empty-entry-marker*", "*EMPTY-ENTRY-MARKER*", 0},
    {"*deleted-entry-marker*", "*DELETED-ENTRY-MARKER*", 0},
    {"thread", "THREAD", 0},
    {"*load-xref-info*", "*LOAD-XREF-INFO*", fo::kLoadXrefInfo},
    {"*load-source-file-info*", "*LOAD-SOURCE-FILE-INFO*", fo::kLoadSourceFileInfo},
    {"*load-source-debug-info*", "*LOAD-SOURCE-DEBUG-INFO*", fo::kLoadSourceDebugInfo},
    {"*load-local-names-info*", "*LOAD-LOCAL-NAMES-INFO*", fo::kLoadLocalNamesInfo},
    {"*encapsulation-count*", "*ENCAPSULATION-COUNT*", fo::kEncapsulationCount},
};

TEST_F(StartupRoutines, GetstorageMakesTheStartupSymbolsFindableInEitherCaseMode) {
  // Mode 0 expects lower-case names and mode 3 upper-case. Each pass clears oblist and items so
  // getstorage builds a new table for that mode.
  for (uint32_t caseMode : {0u, 3u}) {
    SCOPED_TRACE(caseMode);
    init_case_mode = caseMode;
    oblist = nullptr;
    items = 0;
    getstorage();
    ASSERT_EQ(items, 8u);
    for (const StartupSymbolCase& entry : kStartupSymbols) {
      const std::string name = caseMode == 0 ? entry.lower : entry.upper;
      const lispval symbol = lookUp(name);
      EXPECT_EQ(items, 8u) << name << " was made anew, not found";
      EXPECT_EQ(nameOf(symbol), wide(name));
      // The symbol's hash sits above its low byte, so the word shifted right by 8 must equal
      // sshash of the name's UTF-16 units.
      EXPECT_EQ(at(symbol - 0xf) >> 8, sshash(reinterpret_cast<const uint16_t*>(wide(name).data()),
                                              static_cast<uint32_t>(name.size())));
      if (entry.global != 0) {
        EXPECT_EQ(global(entry.global), symbol) << name;
      }
    }
    const lispval table = global(fo::kSymbolTable);
    EXPECT_EQ(at(table - 0x12) & 0xff, lisp::type_code::SimpleVector);
    EXPECT_EQ(at(table - 0xe), lisp::makeFixnum(kSmallTable));
    // oblist points 8 bytes past the vector's start, beyond the header and length words checked
    // above, so entries are indexed from it directly.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(oblist), uintptr_t{lisp::objectAddress(table) + 8});
    EXPECT_EQ(nameOf(t()), caseMode == 0 ? u"t" : u"T");
  }
}

TEST_F(StartupRoutines, GetstorageSetsTAndTheFixedObjectsAndTheVersions) {
  // These flags decide the load-info symbols' values: xi and sld at 1 give T, while sfi and lni at
  // 0 give nil, as checked below.
  raz_start_xi = 1, raz_start_sfi = 0, raz_start_sld = 1, raz_start_lni = 0;
  getstorage();
  EXPECT_EQ(tval, t());
  EXPECT_EQ(valueOf(t()), t());
  EXPECT_EQ(at(t() - 0xf), (sshash(reinterpret_cast<const uint16_t*>(u"t"), 1) << 8) | 7);
  EXPECT_EQ(lisp::car(nil()), nil());
  EXPECT_EQ(lisp::cdr(nil()), nil());
  // The unbound marker is a cons whose car is the string "Unbound Value" and whose cdr is nil. The
  // encapsulation count's value is set to this marker.
  const lispval marker = global(nb::global::kUnboundMarker);
  EXPECT_EQ(lisp::cdr(marker), nil());
  EXPECT_EQ(
      std::u16string(
          reinterpret_cast<const char16_t*>(static_cast<uintptr_t>(lisp::car(marker) - 0xa)), 13),
      u"Unbound Value");
  const lispval initial = global(nb::global::kInitialFunction);
  EXPECT_EQ(at(initial - 0x12) & 0xff, lisp::type_code::Function);
  EXPECT_EQ(at(lookUp("thread") - 0xb), initial);
  EXPECT_EQ(valueOf(global(fo::kLoadXrefInfo)), t());
  EXPECT_EQ(valueOf(global(fo::kLoadSourceFileInfo)), nil());
  EXPECT_EQ(valueOf(global(fo::kLoadSourceDebugInfo)), t());
  EXPECT_EQ(valueOf(global(fo::kLoadLocalNamesInfo)), nil());
  EXPECT_EQ(valueOf(global(fo::kEncapsulationCount)), global(nb::global::kUnboundMarker));
  EXPECT_EQ(at(nil() + fo::kFloatConstants) & 0xffff, 0x27fu);
  EXPECT_EQ((std::array{faslversion, min_faslversion, rsversion, min_rsversion}),
            (std::array{61u, 61u, 31u, 31u}));
  // The fixture does not save these flags, so the test leaves them at 1, 1, 0, 1 for later tests.
  raz_start_xi = 1, raz_start_sfi = 1, raz_start_sld = 0, raz_start_lni = 1;
}

TEST_F(StartupRoutines, TheSymbolsSurviveACollection) {
  // scavenge may move objects, so the symbols are looked up again afterwards. items staying at 8
  // shows the moved table still finds "thread" by name.
  getstorage();
  const lispval before = lookUp("thread");
  EXPECT_EQ(items, 8u);
  scavenge(0);
  const lispval after = lookUp("thread");
  EXPECT_EQ(items, 8u);
  EXPECT_EQ(nameOf(after), u"thread");
  EXPECT_EQ(nameOf(t()), u"t");
  (void)before;
}

// ---- set_boot_mode ----

TEST_F(StartupRoutines, SetBootModeZeroDropsTheSymbolTable) {
  getstorage();
  // A nonzero mode is stored and echoed in eax with carry clear, and the symbol table is kept.
  const LispCallResult keep = callSlot(kSetBootMode, lisp::makeFixnum(2));
  EXPECT_EQ(keep.eax, lisp::makeFixnum(2));
  EXPECT_EQ(keep.carry, 0u);
  EXPECT_EQ(bootmode, 2u);
  EXPECT_NE(global(fo::kSymbolTable), nil());
  // Mode 0 also sets both the symbol-table global and oblist to nil.
  const LispCallResult drop = callSlot(kSetBootMode, lisp::makeFixnum(0));
  EXPECT_EQ(drop.eax, lisp::makeFixnum(0));
  EXPECT_EQ(bootmode, 0u);
  EXPECT_EQ(global(fo::kSymbolTable), nil());
  EXPECT_EQ(reinterpret_cast<uintptr_t>(oblist), uintptr_t{nil()});
}

// ---- dumplisp ----

class Dumplisp : public StartupRoutines {
 protected:
  void SetUp() override {
    StartupRoutines::SetUp();
    // dumplisp needs the start-up objects in place, so every Dumplisp test starts after
    // getstorage.
    getstorage();
  }
  // The address as Lisp code passes it: a fixnum, or a bignum of two
  // 16-bit digits above the fixnums.
  lispval integerFor(uint32_t address) {
    // Addresses up to 0x1fffffff become fixnums; for example, 0x40000000 takes the bignum path.
    // That path stores the whole address in one data word as its two digits.
    if (address <= 0x1fffffff) return lisp::makeFixnum(static_cast<int32_t>(address));
    const lispval bignum = new_lisp_obj(lisp::type_code::Bignum, 2, 0);
    at(bignum - 0x12) = lisp::bignumHeader(2);
    at(bignum - 0xe) = address;
    return bignum;
  }
  LispCallResult dump(uint32_t nameAddress) {
    return callSlot(kDumplisp, integerFor(nameAddress), nil(), nil());
  }
};

TEST_F(Dumplisp, ABadNameAddressGivesFourBeforeAnyCollection) {
  // A name whose zero lies beyond 4096 bytes, and one that runs into a page
  // that cannot be read.
  void* pages = mmap(nullptr, 3 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(pages, MAP_FAILED);
  auto* bytes = static_cast<char*>(pages);
  std::memset(bytes, 'a', 3 * 4096);
  bytes[3 * 4096 - 1] = 0;
  ASSERT_EQ(mprotect(bytes + 2 * 4096, 4096, PROT_NONE), 0);
  const auto address = [](const char* p) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
  };
  const struct {
    const char* what;
    uint32_t name;
  } cases[] = {
      {"zero", 0},
      {"unmapped", 0x1000},
      {"no zero within 4096 bytes", address(bytes)},
      {"runs into an unreadable page", address(bytes + 4096 + 100)},
      {"starts on an unreadable page", address(bytes + 2 * 4096)},
  };
  // Each bad name must give 4 with carry clear. The scavenge count and reborn must stay unchanged,
  // showing that no collection or dump began.
  const uint32_t scavenges = global(kScavengeCount);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const LispCallResult result = dump(c.name);
    EXPECT_EQ(result.eax, lisp::makeFixnum(4));
    EXPECT_EQ(result.carry, 0u);
  }
  EXPECT_EQ(global(kScavengeCount), scavenges);
  EXPECT_EQ(reborn, 0u);
  munmap(pages, 3 * 4096);
}

TEST_F(Dumplisp, ANegativeOrNonIntegerNameGivesFour) {
  // -8 is a negative fixnum, and nil and T are not integers; each gives 4.
  for (lispval name : {lisp::makeFixnum(-8), nil(), t()}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(callSlot(kDumplisp, name, nil(), nil()).eax, lisp::makeFixnum(4));
  }
}

TEST_F(Dumplisp, AGoodNameSavesAnImageThatRestores) {
  // A good name gives 0, sets reborn to 1 and collects before writing.
  const std::string path = testing_support::processTempPath("dumped.vxi");
  std::filesystem::remove(path);
  const uint32_t scavenges = global(kScavengeCount);
  const LispCallResult result =
      dump(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(path.c_str())));
  EXPECT_EQ(result.eax, lisp::makeFixnum(0));
  EXPECT_EQ(reborn, 1u);
  EXPECT_NE(global(kScavengeCount), scavenges) << "dumplisp collects first";
  ASSERT_TRUE(std::filesystem::exists(path));
  // A child program restores the image and prints the addresses of nil and T. Finding this
  // process's values shows the image comes back at the same addresses with reborn set.
  const testing_support::ProgramRun run =
      testing_support::runProgram(IMAGE_HOST_PATH, {"restore", "--", "prog", "-I", path});
  EXPECT_EQ(run.exitStatus, 0) << run.standardOutput << run.standardError;
  char line[64];
  std::snprintf(line, sizeof line, "nil %08x t %08x", nil(), t());
  EXPECT_NE(run.standardOutput.find(line), std::string::npos) << run.standardOutput;
  EXPECT_NE(run.standardOutput.find("reborn 1\n"), std::string::npos) << run.standardOutput;
  std::filesystem::remove(path);
}

TEST_F(Dumplisp, ANameWhereNoFileCanBeMadeGivesThree) {
  // The parent directory does not exist, so no file can be created and dumplisp gives 3.
  const std::string path = testing_support::processTempPath("no-such-directory/x.vxi");
  const LispCallResult result =
      dump(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(path.c_str())));
  EXPECT_EQ(result.eax, lisp::makeFixnum(3));
}

// ---- lispexit ----

TEST_F(StartupRoutines, LispexitClosesTheStringFileAndExitsWithTheStatus) {
  const std::string path = testing_support::processTempPath("strings");
  // Runs in a child because lispexit ends the process. Exit code 90 marks a failed open, which the
  // expected code 37 would then catch.
  EXPECT_EXIT(
      {
        if (open_str_file(path.c_str()) < 0) std::_Exit(90);
        const std::u16string text = u"abc";
        write_str_file(reinterpret_cast<const uint16_t*>(text.data()), 3, 0);
        callSlot(kLispexit, lisp::makeFixnum(37));
      },
      ::testing::ExitedWithCode(37), "");
  std::ifstream in(path, std::ios::binary);
  uint32_t header[2] = {};
  in.read(reinterpret_cast<char*>(header), sizeof header);
  // The header is written as zeros on opening and holds the (downward)
  // record count only once the file is closed.
  EXPECT_EQ(header[0], 0xffffffffu) << "the closed file's header counts its one record";
  std::filesystem::remove(path);
}

// ---- pure strings ----

TEST_F(StartupRoutines, WritePureStringWritesOnlyIntoAnOpenFileAndWithinTheString) {
  getstorage();
  const lispval string = makeString(u"abcd");
  // With no string file open, the call gives nil.
  EXPECT_EQ(callSlot(kWritePureString, string, nil(), lisp::makeFixnum(4)).eax, nil());
  const std::string path = testing_support::processTempPath("strings");
  ASSERT_GE(open_str_file(path.c_str()), 0);
  // Counts past the four characters, or negative, give nil and write nothing, so str_file_count
  // stays 0.
  EXPECT_EQ(callSlot(kWritePureString, string, nil(), lisp::makeFixnum(5)).eax, nil());
  EXPECT_EQ(callSlot(kWritePureString, string, nil(), lisp::makeFixnum(-1)).eax, nil());
  EXPECT_EQ(str_file_count, 0u);
  // A count of 3 within "abcd" with T as the second argument writes one record and returns T,
  // taking the count from 0 to 0xffffffff.
  EXPECT_EQ(callSlot(kWritePureString, string, t(), lisp::makeFixnum(3)).eax, t());
  EXPECT_EQ(str_file_count, 0xffffffffu) << "one record (the count runs downward)";
  close_str_file();
  std::filesystem::remove(path);
}

TEST_F(StartupRoutines, GetPureStringWithoutALibraryOrBeyondTheStringIsNil) {
  // No getstorage and no string library here: every count, in range or not, gives nil with carry
  // clear.
  const lispval string = makeString(u"abcd");
  for (int32_t count : {-1, 0, 4, 5}) {
    SCOPED_TRACE(count);
    const LispCallResult result = callSlot(kGetPureString, string, lisp::makeFixnum(count));
    EXPECT_EQ(result.eax, nil());
    EXPECT_EQ(result.carry, 0u);
  }
}

// ---- entering the Lisp world ----

TEST_F(StartupRoutines, FirstLispThreadHandsTheThreadObjectAndOneToTheStartFunction) {
  // The three thread globals are saved and set to marked values, so their copies in the thread
  // object can be checked and then put back.
  const lispval savedFirst = first_thread;
  const lispval savedReady = ready_thread_queue;
  const lispval savedWaiting = waiting_thread_queue;
  first_thread = thread_;
  ready_thread_queue = lisp::makeFixnum(11);
  waiting_thread_queue = lisp::makeFixnum(12);
  // The recorder stands in for the start function. Storing it in this global is what makes
  // first_lisp_thread call it, and resetRecorder(5) makes it return fixnum 5.
  const lispval start = objects_->makeFunction(testing_support::recorderAddress());
  global(-0x15 - 4 * 313) = start;
  testing_support::resetRecorder(lisp::makeFixnum(5));
  LispCallSetup setup = setupFor(0);
  setup.target = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&first_lisp_thread));
  const LispCallResult result = call(setup);
  EXPECT_EQ(result.eax, lisp::makeFixnum(5)) << "the start function's value";
  ASSERT_EQ(lisp_recorder_log.count, 1u);
  // The start function receives the thread object in eax and fixnum 1 in edx.
  EXPECT_EQ(lisp_recorder_log.calls[0].eax, thread_);
  EXPECT_EQ(lisp_recorder_log.calls[0].edx, lisp::makeFixnum(1));
  EXPECT_EQ(lisp_recorder_log.calls[0].ecx & 0x7f, 2u);
  const auto slot = [&](int32_t n) { return threadWord(lisp::thread_record::wordOffset(n)); };
  const auto& slots = startup::first_thread::kThreadObjectSlots;
  EXPECT_EQ(slot(slots.readyQueue), lisp::makeFixnum(11));
  EXPECT_EQ(slot(slots.waitingQueue), lisp::makeFixnum(12));
  EXPECT_EQ(slot(slots.firstThread), thread_);
  EXPECT_TRUE(lisp::isFixnum(slot(slots.startSeconds)));
  EXPECT_GT(lisp::fixnumValue(slot(slots.startSeconds)), 0);
  EXPECT_TRUE(lisp::isFixnum(slot(slots.startMilliseconds)));
  EXPECT_EQ(slot(slots.counter), lisp::makeFixnum(0));

  // Without a start function nothing is called and the result is nil.
  global(-0x15 - 4 * 313) = nil();
  testing_support::resetRecorder(nil());
  EXPECT_EQ(call(setup).eax, nil());
  EXPECT_EQ(lisp_recorder_log.count, 0u);
  first_thread = savedFirst;
  ready_thread_queue = savedReady;
  waiting_thread_queue = savedWaiting;
}

// ---- register-level routines ----

TEST_F(StartupRoutines, WhereAmIGivesTheCallersContinuationInItsRegister) {
  // Each variant puts the caller's continuation, here the harness's return point, in a different
  // register: eax for where_am_i, edx for where_am_i_2 and ecx for where_am_i_5. The other
  // argument registers are left as passed.
  const uint32_t continuation =
      static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&lisp_harness_return));
  const LispCallResult first = call(setupFor(kWhereAmI, 0, 11, 22));
  EXPECT_EQ(first.eax, continuation);
  EXPECT_EQ(first.edx, 11u);
  const LispCallResult second = call(setupFor(kWhereAmI2, 33, 0, 22));
  EXPECT_EQ(second.edx, continuation);
  EXPECT_EQ(second.eax, 33u);
  LispCallSetup fifth = setupFor(0, 33, 11, 0);
  fifth.target = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&where_am_i_5));
  const LispCallResult third = call(fifth);
  EXPECT_EQ(third.ecx, continuation);
  EXPECT_EQ((std::array{third.eax, third.edx}), (std::array{33u, 11u}));
}

TEST_F(StartupRoutines, SaveFcwStoresTheControlWordInForce) {
  uint16_t inForce = 0;
  // fnstcw reads the x87 control word in force. The saved copy is zeroed first so a stale value
  // cannot pass, and is reset to the fresh value afterwards.
  asm volatile("fnstcw %0" : "=m"(inForce));
  auto* saved =
      reinterpret_cast<uint16_t*>(static_cast<uintptr_t>(nil() + nb::global::kFloatControlWord));
  *saved = 0;
  callRoutine(save_fcw);
  EXPECT_EQ(*saved, inForce);
  *saved = nb::kFreshFloatControlWord;
}

// The cases cover overflow to signed infinity, 1 scaled down to the smallest subnormal, and
// underflow past it to 0. 0x1.8p-1060 scaled by 2^-10 is 24 times the smallest subnormal, so the
// subnormal result is exact. A NaN stays NaN.
TEST(ScaleByPowerOfTwo, ScalesExactlyAndRoundsOnce) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double x;
    int n;
    double expected;
  } cases[] = {
      {1.0, 3, 8.0},
      {3.0, -1, 1.5},
      {-2.5, 0, -2.5},
      {0.0, 100, 0.0},
      {1.0, 5000, inf},
      {-1.0, 5000, -inf},
      {1.0, -1074, std::numeric_limits<double>::denorm_min()},
      {1.0, -5000, 0.0},
      {0x1.8p-1060, -10, 0x1.8p-1070},
      {std::numeric_limits<double>::max(), -1, std::numeric_limits<double>::max() / 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    SCOPED_TRACE(c.n);
    EXPECT_EQ(_scalbn(c.x, c.n), c.expected);
  }
  EXPECT_TRUE(std::isnan(_scalbn(std::nan(""), 4)));
}

}  // namespace
