// The runtime's exception filter and the Lisp thread's exception frame: the
// decision for each (fault, first byte, place, flags) through the shared
// classification table and the filter, real faults on a real thread inside
// setupstack_xhandler, faults that are passed on ending a child process by
// their signal, the executable-stack probe, the launcher's interrupt landing
// a spinning heap owner in fake_a_segv, and the platform runtime's signal.
#include "runtime/os/exception_filter.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/code_memory.h"
#include "platform/faults.h"
#include "platform/thread_block.h"
#include "runtime/gc/gc_state.h"
#include "runtime/load/image_file.h"
#include "runtime/load/pure_library.h"
#include "runtime/load/small_services.h"
#include "runtime/load/startup.h"
#include "runtime/os/exception_frame.h"
#include "runtime/os/host_record_services.h"
#include "runtime/os/lisp_guarded_region.h"
#include "runtime/os/mp_event_codes.h"
#include "runtime/os/os_threads.h"
#include "runtime/os/signal_emulation.h"
#include "runtime/os/thread_storage.h"
#include "runtime/os/tests/heap_lock_fixture.h"
#include "runtime/rs/allocation_routines.h"
#include "runtime/rs/lisp_presence.h"
#include "runtime/rs/nil_block.h"
#include "runtime/rs/trap_handlers.h"
#include "testing/console_host_record.h"
#include "testing/console_recorder.h"
#include "testing/emulation.h"
#include "testing/watchdog.h"

extern "C" {
// Drives lisp_exception_filter and the thread exception frame with recording trap deliveries
// installed in place of the runtime's syncsig1x and gotsig. Those store what they were handed in
// the `delivered` and `interrupted` globals and can move eip to a chosen resume address. The
// fixture allocates two code pages and registers only `inside_` as extra Lisp code; `fault` copies
// instruction bytes into one page and lets the shared table classify them, so a case decides its
// place by the page it picks. Real-fault tests run code on a new thread through
// setupstack_xhandler, whose start-up hook is a test routine communicating through globals.
// Heap-owner tests spin a thread in heap_owner_spin and push it into fake_a_segv with signal_lisp.
void heap_owner_spin_exit();
uint32_t heap_owner_spin();
extern volatile uint32_t heap_owner_spinning;
void start_of_fi_runtime();
void end_of_fi_runtime();
}

namespace {

using namespace std::chrono_literals;
namespace code = platform::exception_code;
using heap_lock_test::HeapLock;
namespace tr = lisp::thread_record;
using lisp::os::kTrapGeneralSignal;
using lisp::os::kTrapHalt;
using lisp::os::kTrapInterrupt;
using platform::ExceptionRecord;
using platform::ProcessorContext;

// Size of each code page; the whole of `inside_`, from its first byte to its last, is registered
// as Lisp code.
constexpr size_t kCodeBytes = 4096;
// The landing stub returns this in eax, so a call result of 0x5a proves the thread resumed at the
// landing instead of running past the fault.
constexpr uint32_t kLandingValue = 0x5a;

// Addresses are cut to 32 bits because the records and contexts compared against them hold 32-bit
// words such as eip.
uint32_t addressOf(const void* place) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(place));
}
uint32_t addressOf(void (*routine)()) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(routine));
}

// ---- the recording deliveries ----

struct Delivered {
  int32_t kind;
  bool withRecord;
  uint32_t faultAddress;  // the record's second information word
  uint32_t trapAddress;   // the context's eip when delivered
  // Value of inhibitprof seen during delivery; the filter is expected to raise it to 1 while it
  // works.
  uint32_t inhibitDuring;
  // Deliveries since the test last cleared `delivered`; each call adds one to the previous count.
  uint32_t count;
};
Delivered delivered;
uint32_t resumeAt = 0;  // where the recording syncsig1x sends the thread (0: leave eip)
// When set, the recording syncsig1x refuses the trap by returning 0, as for a thread that is not
// the runtime's.
bool refuseTraps = false;

uint32_t recordingSyncsig1x(int32_t kind, ExceptionRecord* record, ProcessorContext* context) {
  // The old count is read before the new record replaces it, so clearing `delivered` to {}
  // restarts the count at 0.
  delivered = {kind,         record != nullptr, record ? record->information[1] : 0,
               context->eip, inhibitprof,       delivered.count + 1};
  if (refuseTraps) return 0;
  if (resumeAt) context->eip = resumeAt;
  // The returned eip is the resume address, after any redirection to `resumeAt`.
  return context->eip;
}

struct Interrupted {
  int signal;
  uint32_t eip;
  uint32_t count;
};
Interrupted interrupted;
uint32_t gotsigAsksFor = 0;  // the resume address the recording gotsig puts in

// Always answers 1; when `gotsigAsksFor` is nonzero it rewrites eip, which lets tests see whether
// gotsig's edit reaches the filter's context or triggers a forced jump.
int recordingGotsig(int signal, void*, platform::ThreadContext* context) {
  interrupted = {signal, context->eip, interrupted.count + 1};
  if (gotsigAsksFor) context->eip = gotsigAsksFor;
  return 1;
}

int32_t startupFilterAnswer = 1;
// Installed as as_exception_filter only by cases that name a start-up filter answer.
int32_t startupFilter(uint32_t, ExceptionRecord*) {
  return startupFilterAnswer;
}

class ExceptionFilter : public HeapLock {
 protected:
  void SetUp() override {
    HeapLock::SetUp();
    // Two pages: faults placed in `outside_` count as "elsewhere" because only `inside_` is
    // registered below.
    inside_ = static_cast<uint8_t*>(platform::allocateCodeMemory(kCodeBytes));
    outside_ = static_cast<uint8_t*>(platform::allocateCodeMemory(kCodeBytes));
    ASSERT_NE(inside_, nullptr);
    ASSERT_NE(outside_, nullptr);
    lisp::os::setExtraLispCode(addressOf(inside_), addressOf(inside_) + kCodeBytes);
    lisp::os::setTrapDelivery({recordingSyncsig1x, recordingGotsig});
    delivered = {};
    interrupted = {};
    resumeAt = 0;
    refuseTraps = false;
    gotsigAsksFor = 0;
    // Snapshot of the globals the tests change; TearDown puts each back so one test's settings
    // cannot steer the next.
    saved_ = {pass_on_unhandled_exceptions,
              as_exception_filter,
              as_setupstack,
              disallow_mapping,
              dep_style_vpl,
              inhibitprof};
  }
  void TearDown() override {
    // Delivery and the extra Lisp range are cleared before the pages are released, so no
    // registered range outlives its memory.
    lisp::os::setTrapDelivery({});
    lisp::os::setExtraLispCode(0, 0);
    pass_on_unhandled_exceptions = saved_.passOn;
    as_exception_filter = saved_.asFilter;
    as_setupstack = saved_.asSetupstack;
    disallow_mapping = saved_.disallow;
    dep_style_vpl = saved_.depStyle;
    inhibitprof = saved_.inhibit;
    // These flags are not in `saved_`; they are reset to 0 outright.
    probing_executable_stack = 0;
    InScavenge = GsInGlobalGc = 0;
    platform::releaseCodeMemory(inside_, kCodeBytes);
    platform::releaseCodeMemory(outside_, kCodeBytes);
    HeapLock::TearDown();
  }

  // The owner's spin loop counts as compiled Lisp code, where a forced
  // break may land.
  static void spinningInLispCode() {
    // This replaces the `inside_` range, so after the call faults in `inside_` no longer count as
    // Lisp code.
    lisp::os::setExtraLispCode(addressOf(reinterpret_cast<const void*>(heap_owner_spin)),
                               addressOf(heap_owner_spin_exit));
  }

  // A fault as the platform layer hands it over: classified by the shared
  // table from the Linux facts, at an instruction whose bytes are `bytes`.
  struct Fault {
    uint32_t code;
    ExceptionRecord record;
    ProcessorContext context;
  };
  // The bytes go to offset 16 of the chosen page (for example `inside_` + 16 when `inLisp`), and
  // the record's first information word stays 0 while the second carries `address`. Classification
  // reads the bytes at eip, so they are copied in before classifyFault runs.
  Fault fault(int linuxSignal, int siCode, std::vector<uint8_t> bytes, bool inLisp,
              uint32_t address = 0) {
    uint8_t* at = (inLisp ? inside_ : outside_) + 16;
    std::memcpy(at, bytes.data(), bytes.size());
    Fault f{};
    f.context.eip = addressOf(at);
    if (linuxSignal == SIGTRAP) f.context.eip += 1;  // int3 reports the byte after
    f.code = platform::classifyFault({linuxSignal, siCode, address}, &f.context);
    f.record.code = f.code;
    f.record.address = f.context.eip;
    f.record.informationCount = 2;
    f.record.information[1] = address;
    return f;
  }
  // The filter gets the record and context by pointer, so edits it makes to eip are visible in
  // `f.context` afterwards.
  int32_t filter(Fault& f) {
    platform::ExceptionPointers pointers{&f.record, &f.context};
    return lisp_exception_filter(f.code, &pointers);
  }

  struct Saved {
    int passOn;
    void* asFilter;
    void* asSetupstack;
    int disallow;
    int depStyle;
    uint32_t inhibit;
  } saved_{};
  uint8_t* inside_ = nullptr;
  uint8_t* outside_ = nullptr;
};

// ---- the decision ----

enum Flag {
  // Each flag sets exactly one of the global conditions the decision loop resets on every case.
  kNone,
  kScavenging,
  kGlobalGc,
  kPassOn,
  kStartupFilterSays0,
  kStartupFilterSays1,
  kThreadNotTheRuntimes
};
struct DecisionCase {
  const char* what;
  int linuxSignal, siCode;
  std::vector<uint8_t> bytes;
  bool inLisp;
  Flag flag;
  // -1 when the filter resumes the thread, 0 when it passes the fault on.
  int32_t result;
  int32_t kind;  // 0: nothing delivered
};

TEST_F(ExceptionFilter, EachFaultIsDecidedByItsCodeItsInstructionAndItsPlace) {
  // Kinds depend on the instruction and place: int N or a cs: write in Lisp code is the interrupt
  // trap, hlt in Lisp code the halt trap, and other faults the general signal. During a scavenge
  // or global collection nothing is delivered. Passing on still lets a trap in Lisp code through.
  // A refused delivery records its kind but the result is 0.
  const DecisionCase cases[] = {
      {"int N in Lisp code", SIGSEGV, SI_KERNEL, {0xcd, 0x62}, true, kNone, -1, kTrapInterrupt},
      {"int N elsewhere", SIGSEGV, SI_KERNEL, {0xcd, 0x62}, false, kNone, -1, kTrapGeneralSignal},
      {"cs: write in Lisp code",
       SIGSEGV,
       SI_KERNEL,
       {0x2e, 0x89, 0},
       true,
       kNone,
       -1,
       kTrapInterrupt},
      {"hlt in Lisp code", SIGSEGV, SI_KERNEL, {0xf4}, true, kNone, -1, kTrapHalt},
      {"hlt elsewhere", SIGSEGV, SI_KERNEL, {0xf4}, false, kNone, -1, kTrapGeneralSignal},
      {"cli in Lisp code", SIGSEGV, SI_KERNEL, {0xfa}, true, kNone, -1, kTrapGeneralSignal},
      {"a read of 0 in Lisp code",
       SIGSEGV,
       SEGV_MAPERR,
       {0x8b, 0},
       true,
       kNone,
       -1,
       kTrapGeneralSignal},
      {"misaligned in Lisp code",
       SIGBUS,
       BUS_ADRALN,
       {0x8b, 0},
       true,
       kNone,
       -1,
       kTrapGeneralSignal},
      {"int3", SIGTRAP, SI_KERNEL, {0xcc}, true, kNone, 0, 0},
      {"ud2", SIGILL, ILL_ILLOPN, {0x0f, 0x0b}, true, kNone, 0, 0},
      {"division by 0", SIGFPE, FPE_INTDIV, {0xf7, 0xf1}, true, kNone, 0, 0},
      {"int N while scavenging", SIGSEGV, SI_KERNEL, {0xcd, 0x62}, true, kScavenging, 0, 0},
      {"hlt in a global collection", SIGSEGV, SI_KERNEL, {0xf4}, true, kGlobalGc, 0, 0},
      {"a read of 0 while scavenging", SIGSEGV, SEGV_MAPERR, {0x8b, 0}, false, kScavenging, 0, 0},
      {"passed on, elsewhere", SIGSEGV, SEGV_MAPERR, {0x8b, 0}, false, kPassOn, 0, 0},
      {"passed on, no trap in Lisp code", SIGSEGV, SI_KERNEL, {0xfa}, true, kPassOn, 0, 0},
      {"passed on, but a trap",
       SIGSEGV,
       SI_KERNEL,
       {0xcd, 0x62},
       true,
       kPassOn,
       -1,
       kTrapInterrupt},
      {"the start-up filter says 0",
       SIGSEGV,
       SEGV_MAPERR,
       {0x8b, 0},
       false,
       kStartupFilterSays0,
       0,
       0},
      {"the start-up filter says 1",
       SIGSEGV,
       SEGV_MAPERR,
       {0x8b, 0},
       false,
       kStartupFilterSays1,
       -1,
       kTrapGeneralSignal},
      {"a thread not the runtime's",
       SIGSEGV,
       SI_KERNEL,
       {0xcd, 0x62},
       true,
       kThreadNotTheRuntimes,
       0,
       kTrapInterrupt},
  };
  // Every case runs with inhibitprof at 0 and at 1, so the check at the end shows the filter
  // restores whichever value it found.
  for (const uint32_t inhibitBefore : {0u, 1u}) {
    for (const DecisionCase& c : cases) {
      SCOPED_TRACE(testing::Message() << c.what << ", inhibitprof " << inhibitBefore);
      // All globals are set from the flag on every case, so no condition carries over from the
      // previous case.
      InScavenge = c.flag == kScavenging;
      GsInGlobalGc = c.flag == kGlobalGc;
      pass_on_unhandled_exceptions = c.flag == kPassOn;
      startupFilterAnswer = c.flag == kStartupFilterSays1 ? 1 : 0;
      as_exception_filter = c.flag == kStartupFilterSays0 || c.flag == kStartupFilterSays1
                                ? reinterpret_cast<void*>(startupFilter)
                                : nullptr;
      refuseTraps = c.flag == kThreadNotTheRuntimes;
      delivered = {};
      inhibitprof = inhibitBefore;
      Fault f = fault(c.linuxSignal, c.siCode, c.bytes, c.inLisp);
      EXPECT_EQ(filter(f), c.result);
      EXPECT_EQ(delivered.kind, c.kind);
      if (c.kind != 0) {
        EXPECT_TRUE(delivered.withRecord);
        // The trap address is the start of the faulting instruction at offset 16 in its page.
        EXPECT_EQ(delivered.trapAddress, addressOf((c.inLisp ? inside_ : outside_) + 16));
        EXPECT_EQ(delivered.inhibitDuring, 1u) << "raised while the exception is analysed";
      }
      EXPECT_EQ(inhibitprof, inhibitBefore);
    }
  }
}

TEST_F(ExceptionFilter, TheAnalysisAndTheDeliveryAreLoggedWithCodeAndKind) {
  // Events logged after this sequence number are compared as (event, value) pairs: the analysis
  // logs the exception code, and the delivery logs the trap kind.
  const uint32_t from = mplog_sequence;
  Fault f = fault(SIGSEGV, SI_KERNEL, {0xf4}, true);
  EXPECT_EQ(filter(f), -1);
  EXPECT_EQ(loggedSince(from),
            (std::vector<std::pair<uint32_t, uint32_t>>{
                {lisp::mp_event::kExceptionAnalysed, code::kPrivilegedInstruction},
                {lisp::mp_event::kTrapDelivered, static_cast<uint32_t>(kTrapHalt)}}));
}

// Kind 1 is delivered without the heap; the others take it for the
// faulting thread first.
TEST_F(ExceptionFilter, EveryKindButTheInterruptTakesTheHeapFirst) {
  // If taking the heap hangs, the watchdog reports the fixture's state through `describe`.
  testing_support::Watchdog watchdog("heap for a trap", 10s, [&] { return describe(); });
  // Record 2 claims the current OS thread, so the filter takes the heap for index 2.
  records[2].at(tr::kOsThreadId) = identify_os_thread();
  Fault interrupt = fault(SIGSEGV, SI_KERNEL, {0xcd, 0x62}, true);
  EXPECT_EQ(filter(interrupt), -1);
  // -2 means no owner: the interrupt trap was delivered without taking the heap.
  EXPECT_EQ(vxm_thread_control.heapOwnerIndex, -2);
  Fault halt = fault(SIGSEGV, SI_KERNEL, {0xf4}, true);
  EXPECT_EQ(filter(halt), -1);
  EXPECT_EQ(vxm_thread_control.heapOwnerIndex, 2);
  // The halt left index 2 owning the heap; it is released so TearDown finds it free.
  vxm_release_heap_for_sdcall(0);
}

TEST_F(ExceptionFilter, TheProbesFaultResumesInABareReturnAndForbidsMapping) {
  disallow_mapping = dep_style_vpl = 0;
  probing_executable_stack = 1;
  // An access fault at the probe's instruction while `probing_executable_stack` is set is handled
  // as the probe's answer, not as a trap.
  Fault f = fault(SIGSEGV, SEGV_ACCERR, {0xc3}, false);
  EXPECT_EQ(filter(f), -1);
  // The filter moves eip to get_frameptr, which the test's name describes as a bare return.
  EXPECT_EQ(f.context.eip, addressOf(get_frameptr));
  EXPECT_EQ(probing_executable_stack, 0u);
  EXPECT_EQ(disallow_mapping, 1);
  EXPECT_EQ(dep_style_vpl, 1);
  EXPECT_EQ(delivered.count, 0u);
}

TEST_F(ExceptionFilter, TheConsoleBreakIsAKeyboardInterruptThroughGotsig) {
  Fault f{};
  // The console break comes with a code only and is not classified from Linux facts, so eip is set
  // by hand.
  f.code = f.record.code = code::kControlBreakExit;
  f.context.eip = 0x1234;
  gotsigAsksFor = 0x5678;
  EXPECT_EQ(filter(f), -1);
  EXPECT_EQ(interrupted.count, 1u);
  // Signal 2 is passed to gotsig as the keyboard interrupt.
  EXPECT_EQ(interrupted.signal, 2);
  EXPECT_EQ(interrupted.eip, 0x1234u);
  EXPECT_EQ(f.context.eip, 0x5678u) << "gotsig's edits reach the context";
  EXPECT_EQ(delivered.count, 0u);
}

TEST_F(ExceptionFilter, TheLispCodeStretchesIncludeTheRuntimesAndTheThreadRecordsStubs) {
  // With a record pointer, 256 bytes on each side of the record count as Lisp code: record - 256
  // through record + 255 inclusive.
  const uint32_t record = addressOf(records[3].raw());
  const uint32_t* raw = records[3].raw();
  EXPECT_TRUE(lisp::os::inLispCode(record - 256, raw));
  EXPECT_TRUE(lisp::os::inLispCode(record + 255, raw));
  EXPECT_FALSE(lisp::os::inLispCode(record - 257, raw));
  EXPECT_FALSE(lisp::os::inLispCode(record + 256, raw));
  // With no record only the fixed stretches count, so the record's own address is then outside.
  EXPECT_FALSE(lisp::os::inLispCode(record, nullptr));
  EXPECT_TRUE(lisp::os::inLispCode(addressOf(start_of_fi_runtime), nullptr));
  // The end markers are exclusive: a marker's own address is outside its stretch.
  EXPECT_FALSE(lisp::os::inLispCode(addressOf(end_of_fi_runtime), nullptr));
  EXPECT_TRUE(lisp::os::inLispCode(addressOf(handle_saving_context), nullptr))
      << "the hand-written runtime code lies between the markers";
  EXPECT_TRUE(lisp::os::inLispCode(addressOf(start_of_gc_runtime), nullptr));
  EXPECT_FALSE(lisp::os::inLispCode(addressOf(end_of_gc_runtime), nullptr));
  // The last byte of `inside_` lies inside the extra range set up in SetUp.
  EXPECT_TRUE(lisp::os::inLispCode(addressOf(inside_) + kCodeBytes - 1, nullptr));
  EXPECT_FALSE(lisp::os::inLispCode(addressOf(outside_), nullptr));
  // The general-signal kind accepts any address, even 0.
  EXPECT_EQ(vxm_trap_check(kTrapGeneralSignal, 0), 1) << "kind 11: any instruction";
  EXPECT_EQ(vxm_trap_check(kTrapInterrupt, 0), 0) << "unreadable";
  EXPECT_EQ(vxm_trap_check(7, addressOf(inside_)), 0) << "no such kind";
}

// ---- real faults on a real thread inside the frame ----

struct RealFault {
  const char* what;
  std::vector<uint8_t> bytes;  // run from their start; fault at `faultOffset`
  uint32_t faultOffset;
  bool inLisp;
  int32_t kind;
};
// runFaultsAsStartup is reached through a plain function pointer and cannot capture anything, so
// its inputs and outputs go through these globals.
const std::vector<RealFault>* realFaults = nullptr;
std::vector<Delivered> realDeliveries;
std::vector<uint32_t> realResults;
// Indexed by `inLisp`: 0 for the page outside Lisp code, 1 for the inside page.
uint8_t* realCode[2] = {};  // outside, inside
struct StartupCall {
  int32_t n;
  void (*within)(int32_t);
  void* filter;
} startupCall;

// The start-up library's entry: runs every fault's code inside the frame.
int32_t runFaultsAsStartup(int32_t n, void (*within)(int32_t),
                           int32_t (*filter)(uint32_t, platform::ExceptionPointers*)) {
  // The arguments setupstack_xhandler passes are kept for expectRealFaultsDelivered to check.
  startupCall = {n, within, reinterpret_cast<void*>(filter)};
  for (const RealFault& f : *realFaults) {
    uint8_t* code = realCode[f.inLisp];
    std::memcpy(code, f.bytes.data(), f.bytes.size());
    // A return after the bytes, so code that does not fault still comes back to this loop.
    code[f.bytes.size()] = 0xc3;
    // Where the delivery resumes: mov eax, kLandingValue; ret.
    const uint8_t landing[] = {0xb8, kLandingValue, 0, 0, 0, 0xc3};
    std::memcpy(code + 64, landing, sizeof landing);
    // Each delivery sends the thread to the landing, so the call below returns kLandingValue only
    // if the fault was delivered and resumed there.
    resumeAt = addressOf(code + 64);
    delivered = {};
    realResults.push_back(reinterpret_cast<uint32_t (*)()>(code)());
    realDeliveries.push_back(delivered);
  }
  return 0;
}

// Runs each fault's code on a new Lisp thread inside setupstack_xhandler's
// frame; each is delivered once and resumes in the handler.
void expectRealFaultsDelivered(const std::vector<RealFault>& faults, uint8_t* outside,
                               uint8_t* inside) {
  realFaults = &faults;
  realDeliveries.clear();
  realResults.clear();
  realCode[0] = outside;
  realCode[1] = inside;
  // setupstack_xhandler hands control to as_setupstack inside the exception frame, passing the
  // within routine and the filter that are checked below.
  as_setupstack = reinterpret_cast<void*>(runFaultsAsStartup);
  testing_support::Watchdog watchdog("real traps", 10s);
  // A new thread, so the frame is the one set up at that thread's start.
  std::thread([] { setupstack_xhandler(0); }).join();

  EXPECT_EQ(startupCall.n, 0);
  EXPECT_EQ(startupCall.within, setupstack_within_xhandler);
  EXPECT_EQ(startupCall.filter, reinterpret_cast<void*>(lisp_exception_filter));
  ASSERT_EQ(realDeliveries.size(), faults.size());
  for (size_t i = 0; i < faults.size(); ++i) {
    const RealFault& f = faults[i];
    SCOPED_TRACE(f.what);
    EXPECT_EQ(realResults[i], kLandingValue) << "resumed in the handler";
    EXPECT_EQ(realDeliveries[i].count, 1u);
    EXPECT_EQ(realDeliveries[i].kind, f.kind);
    EXPECT_EQ(realDeliveries[i].trapAddress, addressOf(realCode[f.inLisp] + f.faultOffset));
    EXPECT_TRUE(realDeliveries[i].withRecord);
    // No address operand is reported in the record for these faults, so its second information
    // word is 0.
    EXPECT_EQ(realDeliveries[i].faultAddress, 0u) << "no faulting address is named";
  }
}

TEST_F(ExceptionFilter, RealTrapsOnALispThreadResumeInTheHandlerForEachKind) {
  // The fault offsets point past leading instructions: hlt sits after a one-byte nop, and the read
  // of 0 follows a two-byte clearing of eax.
  expectRealFaultsDelivered(
      {
          {"int 0x62 in Lisp code", {0xcd, 0x62}, 0, true, kTrapInterrupt},
          {"hlt in Lisp code", {0x90, 0xf4}, 1, true, kTrapHalt},
          {"a read of 0 elsewhere", {0x31, 0xc0, 0x8b, 0x00}, 2, false, kTrapGeneralSignal},
          {"int 0x62 elsewhere", {0xcd, 0x62}, 0, false, kTrapGeneralSignal},
      },
      outside_, inside_);
}

// The processor refuses a write through a cs: override (the code segment
// may not be written): in Lisp code that is the interrupt trap.
TEST_F(ExceptionFilter, ARealWriteThroughTheCodeSegmentInLispCodeIsTheInterruptTrap) {
  SKIP_UNDER_EMULATOR(
      "does not check the segment of a write: a write through a cs: override goes to memory "
      "and raises no fault");
  static uint32_t dataWord = 0;
  // The address is appended little-endian after the opcode, so the cs: write starts at offset 5,
  // after the 5-byte load.
  std::vector<uint8_t> csWrite{0xb8};  // mov eax, &dataWord; mov cs:[eax], eax
  for (int i = 0; i < 4; ++i)
    csWrite.push_back(static_cast<uint8_t>(addressOf(&dataWord) >> (8 * i)));
  for (uint8_t b : {0x2e, 0x89, 0x00}) csWrite.push_back(b);
  expectRealFaultsDelivered({{"cs: write in Lisp code", csWrite, 5, true, kTrapInterrupt}},
                            outside_, inside_);
  // The write must fault before it stores, so `dataWord` stays 0.
  EXPECT_EQ(dataWord, 0u) << "nothing was written";
}

// A guarded region of its own (as a window procedure or a callback from a
// foreign thread opens): traps inside it are the filter's, and the region
// answers what its body answers.
TEST_F(ExceptionFilter, AGuardedRegionOnAnyThreadHandsItsTrapsToTheFilter) {
  const uint8_t trap[] = {0xcd, 0x62, 0xc3};
  const uint8_t landing[] = {0xb8, kLandingValue, 0, 0, 0, 0xc3};
  std::memcpy(inside_, trap, sizeof trap);
  std::memcpy(inside_ + 64, landing, sizeof landing);
  resumeAt = addressOf(inside_ + 64);
  // The body adds 1 to what the code returns, so an answer of kLandingValue + 1 shows that the
  // landing ran and that the region returned its body's result.
  uint32_t answer = 0;
  std::thread([&] {
    answer = lisp::os::runInLispExceptionFrame(
        [](void* code) -> uint32_t { return reinterpret_cast<uint32_t (*)()>(code)() + 1; },
        inside_);
  }).join();
  EXPECT_EQ(answer, kLandingValue + 1);
  EXPECT_EQ(delivered.count, 1u);
  EXPECT_EQ(delivered.kind, kTrapInterrupt);
  EXPECT_EQ(delivered.trapAddress, addressOf(inside_));
}

// ---- faults the runtime does not own, in child processes ----

int32_t faultAsStartup(int32_t, void (*)(int32_t),
                       int32_t (*)(uint32_t, platform::ExceptionPointers*)) {
  // Runs the read of 0 placed in `outside_`, where no trap applies.
  reinterpret_cast<void (*)()>(realCode[0])();
  return 0;
}

TEST_F(ExceptionFilter, FaultsTheRuntimeDoesNotOwnEndTheProcessBySIGSEGV) {
  const uint8_t readOfZero[] = {0x31, 0xc0, 0x8b, 0x00, 0xc3};
  std::memcpy(outside_, readOfZero, sizeof readOfZero);
  realCode[0] = outside_;
  as_setupstack = reinterpret_cast<void*>(faultAsStartup);
  auto inFrame = [] {
    std::thread([] { setupstack_xhandler(0); }).join();
    // A child that survives exits with 0, which fails KilledBySignal.
    _exit(0);
  };
  pass_on_unhandled_exceptions = 1;
  EXPECT_EXIT(inFrame(), testing::KilledBySignal(SIGSEGV), "") << "passed on by request";
  pass_on_unhandled_exceptions = 0;
  lisp::os::setTrapDelivery({});
  // With the recording delivery removed, the same fault must also end the child by SIGSEGV.
  EXPECT_EXIT(inFrame(), testing::KilledBySignal(SIGSEGV), "") << "a thread without a record";
  // Fault handling is installed in this process, so the third child inherits it and its fault on a
  // thread with no exception frame must still kill it.
  platform::installFaultHandling();
  EXPECT_EXIT(
      {
        std::thread([] { reinterpret_cast<void (*)()>(realCode[0])(); }).join();
        _exit(0);
      },
      testing::KilledBySignal(SIGSEGV), "")
      << "outside every frame";
}

TEST_F(ExceptionFilter, AThreadStartWithoutARecordReturnsAndTheFirstThreadNeedsAHeap) {
  as_setupstack = nullptr;
  const auto onStandardError = [] {  // where death tests look
    setup_redir(&testing_support::consoleOnStandardError());
  };
  // The registry is forgotten so no thread record exists at index 3.
  lisp::registry::forgetRegistry();
  setupstack_xhandler(3);  // no record at index 3: nothing to run
  // The first thread runs only on a laid-out heap: without one (nilval 0)
  // it says so.
  const auto withoutHeap = [] { nilval = 0; };
  // Runs in a child so clearing nilval cannot affect this process; output is redirected to
  // standard error, where the death test looks for the message.
  EXPECT_EXIT((onStandardError(), withoutHeap(), setupstack_xhandler(-1)),
              testing::ExitedWithCode(1), "first Lisp thread: no Lisp heap");
}

// ---- the executable-stack probe ----

TEST_F(ExceptionFilter, TheProbeReturnsAndFindsTheStackRefusesToRunCode) {
  lisp::os::setTrapDelivery({});
  for (int run = 0; run < 2; ++run) {
    disallow_mapping = dep_style_vpl = 0;
    // Each run starts from cleared flags, so the checks show that every probe sets them again and
    // clears its probing flag.
    probe_executable_stack();
    EXPECT_EQ(disallow_mapping, 1);
    EXPECT_EQ(dep_style_vpl, 1);
    EXPECT_EQ(probing_executable_stack, 0u);
  }
}

TEST_F(ExceptionFilter, TheProbeOverMemoryThatRunsCodeLeavesTheWordsAsTheyWere) {
  for (int before : {0, 1}) {
    // On memory that runs code the probe must leave both flags as they were, whether 0 or 1.
    disallow_mapping = dep_style_vpl = before;
    lisp::os::probeExecutableWord(inside_);
    EXPECT_EQ(inside_[0], 0xc3);
    EXPECT_EQ(disallow_mapping, before);
    EXPECT_EQ(dep_style_vpl, before);
    EXPECT_EQ(probing_executable_stack, 0u);
  }
}

// ---- the launcher's interrupt ----

TEST_F(ExceptionFilter, AnInterruptTheLispDoesNotAnswerLandsTheHeapOwnerInFakeASegv) {
  testing_support::Watchdog watchdog("forced jump to fake_a_segv", 10s, [&] { return describe(); });
  std::atomic<uint32_t> handle{0};
  // Starts at 2, so a 1 can only come from heap_owner_spin returning after its resume.
  std::atomic<uint32_t> spinResult{2};
  heap_owner_spinning = 0;
  std::thread owner([&] {
    handle = handle_for_current_thread();
    spinResult = heap_owner_spin();
  });
  while (!heap_owner_spinning) std::this_thread::sleep_for(1ms);
  // Record 5 becomes the heap owner and carries the owner thread's handle, which is where
  // signal_lisp finds the thread to interrupt.
  records[5].at(tr::kOsThreadHandle) = handle;
  vxm_thread_control.heapOwnerIndex = 5;
  // A forced jump ends in fake_a_segv's delivery, which resumes at the spin loop's exit.
  resumeAt = addressOf(heap_owner_spin_exit);
  spinningInLispCode();

  EXPECT_EQ(signal_lisp(2), 1);
  EXPECT_EQ(interrupted.signal, 2);
  // gotsig is called with an empty context, and while `gotsigAsksFor` is 0 it asks for no jump.
  EXPECT_EQ(interrupted.eip, 0u) << "an empty context";
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(delivered.count, 0u) << "gotsig asked for no jump";

  gotsigAsksFor = 1;  // any resume address asks for the jump
  EXPECT_EQ(signal_lisp(2), 1);
  owner.join();
  // The owner leaves heap_owner_spin through its exit and returns 1.
  EXPECT_EQ(spinResult.load(), 1u) << "resumed with its registers and stack";
  EXPECT_EQ(delivered.count, 1u);
  EXPECT_EQ(delivered.kind, kTrapGeneralSignal);
  // The forced jump is delivered with no exception record and at fake_a_segv's address.
  EXPECT_FALSE(delivered.withRecord);
  EXPECT_EQ(delivered.trapAddress, addressOf(fake_a_segv));
  vxm_thread_control.heapOwnerIndex = -2;
  // The owner's handle is freed and the heap is marked unowned so later tests start clean.
  free_os_lock(handle);
}

// The console's interrupt with the runtime's own gotsig, from a thread that
// has no thread record (as the console thread has none): the presses count
// for the heap owner, the fourth warns, and the fifth forces the owner,
// which never polls, into fake_a_segv.
TEST_F(ExceptionFilter, RepeatedInterruptsFromTheConsoleForceABreakIntoALoopingLisp) {
  testing_support::Watchdog watchdog("forced break after five interrupts", 20s,
                                     [&] { return describe(); });
  // Gotsig is left empty so the runtime's own gotsig handles the presses.
  lisp::os::setTrapDelivery({recordingSyncsig1x, nullptr});
  lisp::presence::arrive();
  const int32_t slot = platform::allocateThreadSlot();
  ASSERT_GE(slot, 0);
  const uint32_t savedIndex = lisp_tls_index;
  // The thread slot index is stored scaled by 4 as lisp_tls_index; the freshly allocated slot
  // holds no record, so this thread has none.
  lisp_tls_index = static_cast<uint32_t>(slot) * 4;  // this thread: no record
  std::atomic<uint32_t> handle{0};
  std::atomic<uint32_t> spinResult{2};
  heap_owner_spinning = 0;
  std::thread owner([&] {
    handle = handle_for_current_thread();
    spinResult = heap_owner_spin();
  });
  while (!heap_owner_spinning) std::this_thread::sleep_for(1ms);
  records[5].at(tr::kOsThreadHandle) = handle;
  vxm_thread_control.heapOwnerIndex = 5;
  resumeAt = addressOf(heap_owner_spin_exit);
  spinningInLispCode();

  {
    const testing_support::ConsoleRecorder console;
    for (int press = 1; press <= 4; ++press) {
      EXPECT_EQ(signal_lisp(2), 1) << "press " << press;
      // Each press adds one to the interrupt counter, kept as a fixnum in the nil block.
      EXPECT_EQ(lisp::wordAt(nilval, lisp::nil_block::global::kInterruptCounter),
                lisp::makeFixnum(press));
    }
    EXPECT_NE(testing_support::ConsoleRecorder::console().find("received 4 interrupts"),
              std::string::npos)
        << testing_support::ConsoleRecorder::console();
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(delivered.count, 0u) << "no break before the fifth";
  EXPECT_EQ(signal_lisp(2), 1);
  // The break is forced asynchronously, so this waits up to about 10 seconds for the delivery.
  for (int i = 0; i < 1000 && delivered.count == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(delivered.count, 1u) << "the fifth interrupt forces the break";
  // If the fifth press forced nothing, the owner is pushed out by hand so the join below cannot
  // hang.
  if (delivered.count == 0) force_heap_owner_to_jump(fake_a_segv);  // let the owner go
  owner.join();
  EXPECT_EQ(spinResult.load(), 1u) << "resumed with its registers and stack";
  EXPECT_EQ(delivered.kind, kTrapGeneralSignal);
  EXPECT_EQ(delivered.trapAddress, addressOf(fake_a_segv));
  // The break answered the presses, so the counter is back to 0.
  EXPECT_EQ(lisp::wordAt(nilval, lisp::nil_block::global::kInterruptCounter), lisp::makeFixnum(0));

  vxm_thread_control.heapOwnerIndex = -2;
  free_os_lock(handle);
  lisp_tls_index = savedIndex;
  platform::freeThreadSlot(slot);
  lisp::presence::depart();
  // Slots posted by the presses are cleared so later tests find none.
  std::fill(std::begin(lsignals), std::end(lsignals), 0);
}

// The posted signals, in slot order, up to the first empty slot.
std::vector<int> postedSignals() {
  std::vector<int> posted;
  for (const int slot : lsignals) {
    // A zero slot ends the list; later slots are not read.
    if (slot == 0) break;
    posted.push_back(slot);
  }
  return posted;
}

// The console's break while the heap owner runs outside compiled Lisp code
// (its spin loop is native code here): the owner runs on, and the interrupt
// is held for its next safe point (the counter stays at 4, the pending word
// set) with nothing lost: the press and an alarm posted before it stay
// posted. Once the owner runs Lisp code a press breaks in, and its landing
// answers them.
TEST_F(ExceptionFilter, TheConsolesBreakWaitsWhileTheOwnerRunsOutsideLispCode) {
  testing_support::Watchdog watchdog("held console break", 60s, [&] { return describe(); });
  lisp::os::setTrapDelivery({recordingSyncsig1x, nullptr});
  lisp::presence::arrive();
  const int32_t slot = platform::allocateThreadSlot();
  ASSERT_GE(slot, 0);
  const uint32_t savedIndex = lisp_tls_index;
  lisp_tls_index = static_cast<uint32_t>(slot) * 4;  // this thread: no record
  std::atomic<uint32_t> handle{0};
  std::atomic<uint32_t> spinResult{2};
  heap_owner_spinning = 0;
  std::thread owner([&] {
    handle = handle_for_current_thread();
    spinResult = heap_owner_spin();
  });
  while (!heap_owner_spinning) std::this_thread::sleep_for(1ms);
  records[5].at(tr::kOsThreadHandle) = handle;
  vxm_thread_control.heapOwnerIndex = 5;
  resumeAt = addressOf(heap_owner_spin_exit);
  // References into the nil block, so the checks below see every change the runtime makes.
  uint32_t& counter = lisp::wordAt(nilval, lisp::nil_block::global::kInterruptCounter);
  uint32_t& pending = lisp::wordAt(nilval, lisp::nil_block::global::kSignalPending);

  // Four presses are already counted, so the next press is the one that would force a break.
  counter = lisp::makeFixnum(4);  // four presses unanswered
  std::fill(std::begin(lsignals), std::end(lsignals), 0);
  setsigseen(2);
  setsigseen(14);  // an alarm waits as well
  for (int press = 0; press < 3; ++press) {
    SCOPED_TRACE(testing::Message() << "held press " << press);
    EXPECT_EQ(signal_lisp(2), 1);
    EXPECT_EQ(counter, lisp::makeFixnum(4)) << "held";
    // The pending word is set to all ones while the break is held.
    EXPECT_EQ(pending, 0xffffffffu);
    EXPECT_EQ(postedSignals(), (std::vector<int>{2, 14})) << "kept for the safe point";
  }

  // A press that finds the owner outside the loop (just back from the last
  // stop, say) is held again; one finds it in the loop.
  spinningInLispCode();
  int presses = 0;
  do {
    EXPECT_EQ(signal_lisp(2), 1);
    std::this_thread::sleep_for(1ms);
  } while (counter == lisp::makeFixnum(4) && ++presses < 10000);
  owner.join();
  EXPECT_EQ(spinResult.load(), 1u) << "resumed with its registers and stack";
  EXPECT_EQ(delivered.count, 1u) << "one break";
  EXPECT_EQ(counter, lisp::makeFixnum(0));
  EXPECT_EQ(pending, 0u) << "answered by the break";
  EXPECT_EQ(postedSignals(), std::vector<int>{}) << "answered by the break";

  vxm_thread_control.heapOwnerIndex = -2;
  free_os_lock(handle);
  lisp_tls_index = savedIndex;
  platform::freeThreadSlot(slot);
  lisp::presence::depart();
}

// ---- the platform runtime's signal ----

TEST(RealSignal, CRuntimeNumbersBecomeLinuxSignalsAndUnknownOnesAreRefused) {
  const struct {
    int32_t cRuntime;
    int linuxSignal;
  } cases[] = {{2, SIGINT},   {4, SIGILL},   {8, SIGFPE},   {11, SIGSEGV},
               {15, SIGTERM}, {21, SIGQUIT}, {22, SIGABRT}, {6, SIGABRT}};
  auto handler = [](int) {};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cRuntime);
    struct sigaction before {};
    sigaction(c.linuxSignal, nullptr, &before);
    real_signal(c.cRuntime, handler);
    struct sigaction now {};
    sigaction(c.linuxSignal, nullptr, &now);
    EXPECT_EQ(now.sa_handler, static_cast<void (*)(int)>(handler));
    // The previous action is restored so the test leaves the process's handlers as it found them.
    sigaction(c.linuxSignal, &before, nullptr);
  }
  for (int32_t unknown : {0, 1, 3, 5, 23, 64, -2}) {
    errno = 0;
    // Numbers outside the table fail with SIG_ERR and set errno to EINVAL.
    EXPECT_EQ(real_signal(unknown, handler), SIG_ERR) << unknown;
    EXPECT_EQ(errno, EINVAL);
  }
}

}  // namespace
