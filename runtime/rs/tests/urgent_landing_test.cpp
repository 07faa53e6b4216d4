// The urgent interrupt landing anywhere: real SIGINTs from another thread
// at Lisp code that traps in a loop, and a sweep that lands the fifth
// interrupt, through the real kicker, at each instruction of a call-form
// and an int-form trap round trip (the dispatcher's C++ code and the C
// library under it included), of a leaf native call, of a semi-direct call
// and of a scavenge's start. Only compiled Lisp code (here the laid-out code) may be taken
// over; anywhere else the interrupt is held for the next safe point. The
// interrupt's Lisp (the error function of error 20) collects.
//
// The sweep lands at every URGENT_LANDING_STRIDE-th instruction (default
// kDefaultStride); URGENT_LANDING_STRIDE=1 lands at every one.

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/faults.h"
#include "platform/thread_block.h"
#include "runtime/gc/gc_state.h"
#include "runtime/gc/heap_layout.h"
#include "runtime/gc/scavenger.h"
#include "runtime/load/small_services.h"
#include "runtime/os/exception_filter.h"
#include "runtime/os/lisp_guarded_region.h"
#include "runtime/os/os_threads.h"
#include "runtime/os/signal_emulation.h"
#include "runtime/os/thread_registry.h"
#include "runtime/rs/allocation_routines.h"
#include "runtime/rs/lisp_presence.h"
#include "runtime/rs/native_calls.h"
#include "runtime/rs/signal_kicker.h"
#include "runtime/rs/stack_limits.h"
#include "runtime/rs/tests/calling_protocol_fixture.h"
#include "runtime/rs/tests/hostile_hook.h"
#include "runtime/rs/trap_handlers.h"
#include "runtime/rs/trap_record.h"

extern "C" {
void trap_probe_run();
void trap_probe_nesting_entry();
void trap_probe_unbound_eax_int();
void trap_probe_funbound_call();
extern uint32_t trap_probe_symbol;
extern uint32_t trap_probe_code;
extern uint32_t trap_probe_registers[3];
extern uint32_t trap_probe_inner_code;
void urgent_entry_call_probe();
// The native function the semi-direct entry calls (cdecl).
__attribute__((force_align_arg_pointer)) uint32_t urgent_semidirect_target(uint32_t word) {
  errno = ENOTEMPTY;
  return word + 1;
}
// The probes' exit function; no test here ends through it.
[[noreturn]] void trap_probe_exit(uint32_t, uint32_t, uint32_t, uint32_t) {
  _exit(1);
}
}

namespace calling_protocol_test {
namespace {

namespace tr = lisp::thread_record;
namespace global = lisp::nil_block::global;
constexpr int32_t kContinuableErrorSymbol = -0x2a5;
constexpr int32_t kNewSymbol = 0x127;
constexpr int32_t kUnboundError = 5, kUrgentError = 20;
constexpr int32_t kBreakCondition = 11;  // the console's forced break
constexpr int kDefaultStride = 29;
constexpr int32_t kGintchkSlot = 0x36b;
constexpr uint32_t kTrapFlag = 0x100;
constexpr uint32_t kUnboundAnswer = makeFixnum(77);

int landingStride() {
  const char* given = std::getenv("URGENT_LANDING_STRIDE");
  const int stride = given ? std::atoi(given) : kDefaultStride;
  return stride > 0 ? stride : kDefaultStride;
}

// What a child tells its parent, in memory both share.
struct Shared {
  int steps;           // the counting run: instructions in the window
  uint32_t landedEip;  // where the interrupt landed
  int redirected;      // 1 when the kicker took the thread over
};

// The step handler's state: from the first step at `start` it counts; at
// step `landing` it delivers the keyboard interrupt there as the exception
// filter does (the kicker edits the context). `limit` ends the stepping of a
// counting run (landing -1) early.
struct Stepping {
  uint32_t start = 0;
  int landing = -1;
  int limit = 0;
  int steps = 0;
  bool counting = false;
  bool done = false;
  bool rearm = false;  // an int-form trap is being delivered
};
Stepping stepping;
Shared* shared = nullptr;

constexpr uint8_t kIntOpcode = 0xcd;

// The int form's fault is taken with the trap flag off: where the
// descriptor table is shared, the fault handling returns through a landing
// that runs with every signal blocked, where a step would end the process.
// The dispatcher's resume goes through urgent_landing_rearm instead, which
// sets the flag and jumps on: stepping goes on in the trap's handler.
extern "C" {
uint32_t urgent_landing_rearm_target = 0;
void urgent_landing_rearm();
}
asm(R"(
        .text
        .type urgent_landing_rearm, @function
urgent_landing_rearm:
        pushfl
        orl $0x100, (%esp)
        popfl
        jmp *urgent_landing_rearm_target
)");

uint32_t rearmingSyncsig1x(int32_t signal, platform::ExceptionRecord* exception,
                           platform::ProcessorContext* record) {
  const uint32_t handler = syncsig1x(signal, exception, record);
  if (stepping.rearm && handler != 0) {
    urgent_landing_rearm_target = record->eip;
    record->eip = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(urgent_landing_rearm));
  }
  stepping.rearm = false;
  return handler;
}

void onStep(int, siginfo_t*, void* machine) {
  greg_t* r = static_cast<ucontext_t*>(machine)->uc_mcontext.gregs;
  if (stepping.done) {  // the flag came back with flags saved before the end
    r[REG_EFL] &= ~kTrapFlag;
    return;
  }
  if (!stepping.counting && static_cast<uint32_t>(r[REG_EIP]) == stepping.start)
    stepping.counting = true;
  if (!stepping.counting) return;
  if (*reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(r[REG_EIP])) == kIntOpcode) {
    r[REG_EFL] &= ~kTrapFlag;
    stepping.rearm = true;
    return;
  }
  if (stepping.landing < 0) {
    shared->steps = ++stepping.steps;
    if (stepping.limit > 0 && stepping.steps >= stepping.limit) {
      r[REG_EFL] &= ~kTrapFlag;
      stepping.done = true;
    }
    return;
  }
  if (stepping.steps++ < stepping.landing) return;
  r[REG_EFL] &= ~kTrapFlag;
  platform::ThreadContext context{};
  context.parts = platform::context_part::kAll;
  context.edi = r[REG_EDI], context.esi = r[REG_ESI], context.ebx = r[REG_EBX];
  context.edx = r[REG_EDX], context.ecx = r[REG_ECX], context.eax = r[REG_EAX];
  context.ebp = r[REG_EBP], context.eip = r[REG_EIP], context.esp = r[REG_ESP];
  context.eflags = r[REG_EFL];
  const uint32_t eip = context.eip;
  gotsigkicker(2, &context);
  shared->landedEip = eip;
  shared->redirected = context.eip != eip;
  r[REG_EIP] = context.eip;
  r[REG_ESP] = context.esp;
  stepping.done = true;
}

// Runs `body` single-stepped, with the test's own step handler (the fault
// handling's would offer every step to the frames).
void runStepped(const std::function<void()>& body) {
  struct sigaction action {};
  action.sa_sigaction = onStep;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTRAP, &action, nullptr);
  asm volatile("pushfl; orl $0x100, (%%esp); popfl" ::: "memory", "cc");
  body();
  asm volatile("pushfl; andl $~0x100, (%%esp); popfl" ::: "memory", "cc");
}

// Runs `child` in a child process, with a watchdog alarm; its exit status.
int inChild(const std::function<int()>& child) {
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(120);
    _exit(child());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

std::string howItEnded(int status) {
  return WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                           : "signal " + std::to_string(WTERMSIG(status));
}

class UrgentLandings : public CallingProtocolHeap {
 protected:
  void SetUp() override {
    CallingProtocolHeap::SetUp();
    platform::setThreadSlot(slot_, thread_);
    global(kContinuableErrorSymbol) = recorderSymbol_;
    unboundMarker_ = global(global::kUnboundMarker);
    name_ = symbol();
    code_ = static_cast<uint8_t*>(mmap(nullptr, kCodeBytes, PROT_READ | PROT_WRITE | PROT_EXEC,
                                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(code_, MAP_FAILED);
    shared = static_cast<Shared*>(
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(shared, MAP_FAILED);
    // push nil (two home slots); mov eax, edi; call [edi+0x13b] (the
    // collector's entry); add esp, 8; ret
    const uint8_t scavenge[] = {0x57, 0x57, 0x89, 0xf8, 0xff, 0x97, 0x3b,
                                0x01, 0x00, 0x00, 0x83, 0xc4, 0x08, 0xc3};
    std::memcpy(code_ + kScavengeAt, scavenge, sizeof scavenge);
    lisp::os::setTrapDelivery({rearmingSyncsig1x, nullptr});
  }
  void TearDown() override {
    lisp::os::setTrapDelivery({});
    lisp::os::setExtraLispCode(0, 0);
    munmap(code_, kCodeBytes);
    munmap(shared, sizeof(Shared));
    global(global::kInterruptCounter) = makeFixnum(0);
    global(global::kSignalPending) = 0;
    platform::setThreadSlot(slot_, 0);
    CallingProtocolHeap::TearDown();
  }

  // A call inside the exception frame, with the laid-out code counted as
  // compiled Lisp code (and nothing else).
  LispCallResult callInFrame(const LispCallSetup& setup) {
    struct Call {
      UrgentLandings* self;
      const LispCallSetup* setup;
      LispCallResult result;
    } inFrame{this, &setup, {}};
    lisp::os::setExtraLispCode(addressOf(code_), addressOf(code_) + kCodeBytes);
    lisp::os::runInLispExceptionFrame(
        [](void* argument) -> uint32_t {
          auto* c = static_cast<Call*>(argument);
          c->result = c->self->call(*c->setup);
          return 0;
        },
        &inFrame);
    return inFrame.result;
  }
  // Runs the code at `at` from a runtime frame with eax, ecx, edx.
  LispCallResult runAt(uint32_t at, uint32_t eax, uint32_t ecx, uint32_t edx) {
    trap_probe_code = at;
    trap_probe_registers[0] = eax;
    trap_probe_registers[1] = ecx;
    trap_probe_registers[2] = edx;
    LispCallSetup setup = setupFor(0);
    setup.target = addressOf(trap_probe_run);
    return callInFrame(setup);
  }
  uint32_t layOut(const std::vector<uint8_t>& bytes) {
    std::memcpy(code_, bytes.data(), bytes.size());
    return addressOf(code_);
  }
  // A collection, run from Lisp code.
  void collect() { runAt(addressOf(code_ + kScavengeAt), 0, 0, 0); }

  // One trap through the fault handling first: it installs the handling,
  // and its return leaves this thread's own segment entries in place (under
  // the user-mode emulator the descriptor table is one for the process), so
  // that the step handler's returns keep them.
  void prepareLandings() {
    testing_support::resetRecorder(nil());
    layOut({0x3b, 0x57, 0xd7, 0x75, 0x02, 0xcd, 0x63, 0xc3});
    runAt(addressOf(code_), 0, name_, unboundMarker_);
    ASSERT_EQ(lisp_recorder_log.count, 1u);
  }

  // The error function of error 20 collects (the nesting stand-in runs the
  // scavenge, then records); the others only record.
  void collectingInterruptLisp() {
    global(global::kErrorSymbolWithDatum) =
        symbol(objects_->makeFunction(addressOf(trap_probe_nesting_entry)));
  }

  // A window of the sweep: `run` (stepped from `start`) does the work and
  // answers 0 when it ended right, else a code of its own (8 and up).
  struct Window {
    const char* what;
    uint32_t start;
    int limit;  // steps at most; 0: to the end of the run
    std::function<void()> prepare;
    std::function<void()> run;
    std::function<int()> ended;
    int stride = 0;  // 0: landingStride()
  };

  // Codes a landing's child exits with.
  enum Outcome {
    kRight = 0,
    kNotLanded = 2,
    kTakenOverButNotAnswered = 3,
    kHeldButNotKept = 4,
    kHeldButAnswered = 5,
    kNoCollectionAfter = 6,
  };

  int landOnce(const Window& w, int landing) {
    stepping = {w.start, landing, 0, 0, false, false};
    shared->redirected = 0;
    global(global::kInterruptCounter) = makeFixnum(4);
    global(global::kSignalPending) = 0;
    trap_probe_inner_code = addressOf(code_ + kScavengeAt);
    if (w.prepare) w.prepare();
    testing_support::resetRecorder(kUnboundAnswer);
    const uint32_t scavenges = ScavengeCt;
    runStepped(w.run);
    if (!stepping.done) return kNotLanded;
    if (const int code = w.ended()) return code;
    int urgent = 0;
    for (uint32_t i = 0; i < lisp_recorder_log.count; ++i)
      if (lisp_recorder_log.calls[i].eax == makeFixnum(kUrgentError)) ++urgent;
    if (shared->redirected) {
      // error 20 reported once, its Lisp collected
      if (urgent != 1 || ScavengeCt == scavenges) return kTakenOverButNotAnswered;
    } else {
      if (global(global::kInterruptCounter) != makeFixnum(4) ||
          global(global::kSignalPending) != 0xffffffff)
        return kHeldButNotKept;
      if (urgent != 0) return kHeldButAnswered;
    }
    // The heap is whole: another collection walks it.
    const uint32_t before = ScavengeCt;
    trap_probe_inner_code = 0;
    collect();
    return ScavengeCt == before + 1 ? kRight : kNoCollectionAfter;
  }

  // Counts the window, then lands at every stride-th instruction of it,
  // each in a child process; every landing must end right, and at least one
  // must have been taken over when `takenOver` is set.
  void sweep(const Window& w, bool takenOver) {
    stepping = {w.start, -1, w.limit, 0, false, false};
    shared->steps = 0;
    const int counted = inChild([&] {
      if (w.prepare) w.prepare();
      testing_support::resetRecorder(kUnboundAnswer);
      runStepped(w.run);
      return w.ended();
    });
    ASSERT_TRUE(WIFEXITED(counted) && WEXITSTATUS(counted) == 0) << w.what << ": " << counted;
    const int steps = shared->steps;
    ASSERT_GT(steps, 0) << w.what;
    const int stride = w.stride > 0 ? w.stride : landingStride();
    std::ostringstream failures;
    int failed = 0, redirects = 0;
    for (int landing = 0; landing < steps; landing += stride) {
      const int status = inChild([&] { return landOnce(w, landing); });
      redirects += shared->redirected;
      if (WIFEXITED(status) && WEXITSTATUS(status) == kRight) continue;
      if (++failed <= 10)
        failures << " [landing " << landing << " at 0x" << std::hex << shared->landedEip << std::dec
                 << ": " << howItEnded(status) << "]";
    }
    EXPECT_EQ(failed, 0) << w.what << ", " << steps << " instructions:" << failures.str();
    if (takenOver) {
      EXPECT_GT(redirects, 0) << w.what << ": no landing in Lisp code";
    }
  }

  // An unbound-variable trap of either form in the laid-out code, which
  // counts in eax after it: the window is the whole round trip.
  Window unboundRoundTrip(const char* what, std::vector<uint8_t> trap) {
    std::vector<uint8_t> bytes{0x3b, 0x57, 0xd7, 0x75};  // cmp edx, [edi-0x29]; jne
    bytes.push_back(static_cast<uint8_t>(trap.size()));
    bytes.insert(bytes.end(), trap.begin(), trap.end());
    for (uint8_t b : {0x40, 0x40, 0xc3}) bytes.push_back(b);  // inc eax; inc eax; ret
    const uint32_t start = layOut(bytes);
    return {what,
            start,
            0,
            [] {},
            [this, start] { runAt(start, 0x100, name_, unboundMarker_); },
            [this] {
              if (trap_probe_registers[0] != 0x102) return 8;  // resumed past the trap once
              if (trap_probe_registers[2] != kUnboundAnswer) return 9;
              int unbound = 0;
              for (uint32_t i = 0; i < lisp_recorder_log.count; ++i)
                if (lisp_recorder_log.calls[i].eax == makeFixnum(kUnboundError)) ++unbound;
              return unbound == 1 ? 0 : 10;
            }};
  }

  // A new symbol, made where allocation goes on (new space).
  lispval newSymbol() { return call(setupFor(kNewSymbol, nil(), makeFixnum(0), 2)).eax; }
  // A word that points into the half of new space the last collection
  // emptied.
  static bool inEvacuatedHalf(uint32_t word) {
    return word >= GsNewScavengeToArea && word < GsNewScavengeToArea + GsNewSemiSize;
  }
  static bool inNewSpace(uint32_t word) { return word >= GsNewFence && word < GsNewTop; }

  // In a child process: this thread is the heap owner, whose record the
  // console's presses (from a thread without one) count for.
  void ownTheHeap() {
    lisp::presence::arrive();
    threadWord(tr::kOsThreadHandle) = handle_for_current_thread();
    vxm_thread_control.registryTable[0] = lisp::registry::rawRecord(thread_);
    vxm_thread_control.registryCount = 1;
    vxm_thread_control.heapOwnerIndex = 0;
  }
  // Code that notes it runs (inLoop := 1), then loops until `stop` is set.
  uint32_t layOutOwnersLoop(volatile uint32_t* inLoop, volatile uint32_t* stop) {
    const auto address = [](volatile uint32_t* word) {
      return addressOf(const_cast<uint32_t*>(word));
    };
    std::vector<uint8_t> bytes{0xc7, 0x05};  // mov dword [inLoop], 1
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(address(inLoop) >> (8 * i)));
    for (uint8_t b : {0x01, 0x00, 0x00, 0x00, 0x83, 0x3d}) bytes.push_back(b);  // loop: cmp
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(address(stop) >> (8 * i)));
    for (uint8_t b : {0x00, 0x74, 0xf7, 0xc3}) bytes.push_back(b);  // dword [stop], 0; je loop; ret
    return layOut(bytes);
  }

  static constexpr size_t kCodeBytes = 4096;
  static constexpr size_t kScavengeAt = kCodeBytes / 2;
  uint32_t unboundMarker_ = 0;
  lispval name_ = 0;
  uint8_t* code_ = nullptr;
};

TEST_F(UrgentLandings, ThroughACallFormTrapRoundTrip) {
  prepareLandings();
  collectingInterruptLisp();
  sweep(unboundRoundTrip("call form", {0xff, 0x57, 0x83}), true);  // call [edi-0x7d]
}

TEST_F(UrgentLandings, ThroughAnIntFormTrapRoundTrip) {
  prepareLandings();
  collectingInterruptLisp();
  sweep(unboundRoundTrip("int form", {0xcd, 0x63}), true);
}

// A stack overflow's report, found two ways: by the overflow trap
// (stack_ov), and where runtime code about to enter Lisp for an
// unbound-variable trap finds esp below the limit (ENTERING_LISP, then
// overflow_before_lisp_entry). The condition function is called with 1000
// and the limit goes back when it returns; an interrupt taken over anywhere
// in the window is answered, and its Lisp collects. (Below a limit over
// the whole stack the interrupt's own entry into Lisp reports an overflow
// too.)
TEST_F(UrgentLandings, ThroughAStackOverflowsReport) {
  prepareLandings();
  collectingInterruptLisp();
  const auto reports = [] {
    int seen = 0;
    for (uint32_t i = 0; i < lisp_recorder_log.count; ++i)
      if (lisp_recorder_log.calls[i].eax == makeFixnum(1000)) ++seen;
    return seen;
  };
  uint32_t limit = 0;
  const auto setLimit = [&] {
    threadWord(tr::kStackLimit) = limit;
    threadWord(lisp::stack_limits::kStackFloor) = 0;
  };
  // Far under the stack pointer: only the trap itself finds an overflow.
  limit = addressOf(__builtin_frame_address(0)) - 0x100000;
  // call [edi+0x43] (the overflow trap); inc eax; inc eax; ret
  const uint32_t trap = layOut({0xff, 0x57, 0x43, 0x40, 0x40, 0xc3});
  sweep({"overflow trap", trap, 0, setLimit, [this, trap] { runAt(trap, 0x100, 0, 0); },
         [&] {
           if (trap_probe_registers[0] != 0x102) return 8;
           if (threadWord(tr::kStackLimit) != limit) return 9;
           return reports() == 1 ? 0 : 10;
         }},
        true);
  limit = 0xffffffff;
  Window unbound = unboundRoundTrip("overflow before the unbound error", {0xff, 0x57, 0x83});
  unbound.prepare = setLimit;
  const std::function<int()> unboundEnded = unbound.ended;
  unbound.ended = [&, unboundEnded] {
    if (const int code = unboundEnded()) return code;
    if (threadWord(tr::kStackLimit) != limit) return 11;
    return reports() == 1 + shared->redirected ? 0 : 12;
  };
  sweep(unbound, true);
  limit = 0;
  setLimit();
}

// gintchk's leaf native call, entry to exit: it is the runtime's code and
// native code throughout, so every landing is held, and gintchk answers.
TEST_F(UrgentLandings, ThroughALeafNativeCall) {
  prepareLandings();
  collectingInterruptLisp();
  sy_sintchk(321);
  sweep({"leaf call", addressOf(gintchk), 0, [] {},
         [this] {
           const LispCallSetup setup = setupFor(kGintchkSlot);
           trap_probe_registers[0] = callInFrame(setup).eax;
         },
         [this] {
           if (trap_probe_registers[0] != makeFixnum(321)) return 8;
           if (threadWord(tr::kLeafCallStack) != nil()) return 9;
           if (threadWord(tr::kClinkHead) != tr::kEmptyClinkChain) return 10;
           return 0;
         }},
        false);
  sy_sintchk(0);
}

// A semi-direct call, whose entry asks for errno to be captured (so its
// return is redirected into a tail), from call_semidirect to the end: the
// runtime's code and native code throughout, so every landing is held.
TEST_F(UrgentLandings, ThroughASemiDirectCall) {
  namespace ev = lisp::entry_vec;
  prepareLandings();
  collectingInterruptLisp();
  const lispval entry = arenaObject(
      {lisp::headerWithLength(lisp::type_code::EntryVector, ev::kDataWords), nil(),
       addressOf(call_semidirect), 0, ev::kSemiDirect | (ev::kCaptureErrno << ev::kCaptureShift),
       addressOf(reinterpret_cast<const void*>(urgent_semidirect_target)), 0});
  static uint32_t words[1] = {41};
  sweep({"semi-direct call", addressOf(call_semidirect), 0, [] {},
         [this, entry] {
           LispCallSetup setup = setupFor(0, entry, addressOf(words), 1);
           setup.target = addressOf(urgent_entry_call_probe);
           setup.stack[0] = 1;
           trap_probe_registers[0] = callInFrame(setup).eax;
         },
         [] { return trap_probe_registers[0] == 42 ? 0 : 8; }},
        false);
}

// The first instructions of a scavenge, run from Lisp code: the collector's
// entry and the scavenger under it. The interrupt is held throughout.
TEST_F(UrgentLandings, ThroughTheStartOfAScavenge) {
  constexpr int kScavengeStart = 3000;
  prepareLandings();
  collectingInterruptLisp();
  const uint32_t start = addressOf(code_ + kScavengeAt);
  uint32_t scavenges = 0;
  sweep({"scavenge", start, kScavengeStart,
         [&] {
           trap_probe_inner_code = 0;
           scavenges = ScavengeCt;
         },
         [this, start] { runAt(start, 0, 0, 0); },
         [&] { return ScavengeCt == scavenges + 1 && !InScavenge ? 0 : 8; }},
        false);
}

// The interrupt's handler frame and the runtime frames under it hold no
// stale stack words where the collector reads Lisp values: the Lisp code
// leaves below its stack pointer a word from before the last flip (it
// points into the half the next collection copies into), is redirected to
// the urgent routine as the kicker does it (the interrupted eip pushed),
// and the interrupt's Lisp collects. A collection that read such a word
// would end the process.
TEST_F(UrgentLandings, TheInterruptsFramesHoldNoStaleStackWords) {
  prepareLandings();
  collectingInterruptLisp();
  const uint32_t stale = lisp::pointerWord(GsNewScavengeToArea + 0x100, lisp::Tag::Other);
  std::vector<uint8_t> bytes{0xb8};  // mov eax, stale
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(stale >> (8 * i)));
  for (uint8_t b : {0x8d, 0x94, 0x24, 0x00, 0xe0, 0xff, 0xff,  // lea edx, [esp-0x2000]
                    0x89, 0x02, 0x83, 0xc2, 0x04,              // fill: mov [edx], eax; add edx, 4
                    0x39, 0xe2, 0x72, 0xf7,                    // cmp edx, esp; jb fill
                    0x89, 0xf8, 0x89, 0xfa, 0xe8})             // mov eax, edi; mov edx, edi; call
    bytes.push_back(b);
  const uint32_t next = addressOf(code_) + static_cast<uint32_t>(bytes.size()) + 4;
  const uint32_t offset = addressOf(urgent_interrupt) - next;
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(offset >> (8 * i)));
  bytes.push_back(0xc3);  // ret
  const uint32_t start = layOut(bytes);
  const int status = inChild([&] {
    trap_probe_inner_code = addressOf(code_ + kScavengeAt);
    testing_support::resetRecorder(kUnboundAnswer);
    const uint32_t scavenges = ScavengeCt;
    runAt(start, 0, 0, 0);
    if (ScavengeCt != scavenges + 1) return 8;
    if (lisp_recorder_log.count != 1 || lisp_recorder_log.calls[0].eax != makeFixnum(kUrgentError))
      return 9;
    trap_probe_inner_code = 0;
    collect();
    return ScavengeCt == scavenges + 2 ? 0 : 10;
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << howItEnded(status);
}

// Compiled code may hold a Lisp value in ecx where the interrupt lands (an
// unbound-variable trap's symbol waits there before the trap): the
// interrupt's Lisp collects, and the resumed ecx is the value's new place,
// not its copy in the evacuated half.
TEST_F(UrgentLandings, ALispValueInEcxIsUpdatedAcrossTheInterruptsCollection) {
  prepareLandings();
  collectingInterruptLisp();
  const auto callTo = [](std::vector<uint8_t>& bytes, uint32_t base, void (*routine)()) {
    bytes.push_back(0xe8);
    const uint32_t offset = addressOf(routine) - (base + bytes.size() + 4);
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(offset >> (8 * i)));
  };
  const uint32_t base = addressOf(code_);
  std::vector<uint8_t> bytes{0x89, 0xf8, 0x89, 0xfa};             // mov eax, edi; mov edx, edi
  callTo(bytes, base, qcons);                                     // a new cons
  for (uint8_t b : {0x89, 0xc1, 0x89, 0xf8}) bytes.push_back(b);  // mov ecx, eax; mov eax, edi
  callTo(bytes, base, urgent_interrupt);                          // as the kicker's redirect
  bytes.push_back(0xc3);
  const uint32_t start = layOut(bytes);
  const int status = inChild([&] {
    trap_probe_inner_code = addressOf(code_ + kScavengeAt);
    testing_support::resetRecorder(kUnboundAnswer);
    const uint32_t scavenges = ScavengeCt;
    runAt(start, 0, 0, 0);
    if (ScavengeCt != scavenges + 1) return 8;
    const uint32_t cell = lisp::objectAddress(trap_probe_registers[1]);
    if (!lisp::isCons(trap_probe_registers[1]) || cell < GsNewFence || cell >= GsNewTop) return 9;
    const bool evacuated =
        cell >= GsNewScavengeToArea && cell < GsNewScavengeToArea + GsNewSemiSize;
    return evacuated ? 10 : 0;
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << howItEnded(status);
}

// An unbound-variable trap whose symbol, a new object, waits raw (tag 0) in
// ecx while eax keeps it as a Lisp value. The interrupt's Lisp collects: it
// may take the thread over before ecx is made raw, and is held while ecx
// is raw (the collection would leave it in the evacuated half), so the trap
// always names the symbol where the collection left it. The interrupt lands
// at each of the window's first instructions (the code before the trap and
// the trap's entry), then at every stride-th to the end of the round trip.
TEST_F(UrgentLandings, ThroughATrapWhoseSymbolWaitsRawInEcx) {
  constexpr int kFirstInstructions = 12;
  prepareLandings();
  collectingInterruptLisp();
  // mov ecx, eax; sub ecx, 7; cmp edx, [edi-0x29]; jne +2; int 0x63; ret
  const uint32_t start =
      layOut({0x89, 0xc1, 0x83, 0xe9, 0x07, 0x3b, 0x57, 0xd7, 0x75, 0x02, 0xcd, 0x63, 0xc3});
  lispval made = 0;
  Window window{"a raw symbol in ecx",
                start,
                0,
                [&] {
                  made = newSymbol();
                  if (!inNewSpace(made)) _exit(7);
                },
                [&] { runAt(start, made, 0, unboundMarker_); },
                [this] {
                  const lispval symbol = trap_probe_registers[0];
                  if (inEvacuatedHalf(symbol)) return 8;
                  if (trap_probe_registers[1] != symbol - 7) return 9;  // ecx, raw
                  int unbound = 0;
                  for (uint32_t i = 0; i < lisp_recorder_log.count; ++i) {
                    const RecordedCall& c = lisp_recorder_log.calls[i];
                    if (c.eax != makeFixnum(kUnboundError)) continue;
                    if (c.edx != symbol) return 10;  // named where the collection left it
                    ++unbound;
                  }
                  return unbound == 1 ? 0 : 11;
                }};
  window.limit = kFirstInstructions;
  window.stride = 1;
  sweep(window, true);
  window.limit = 0;
  window.stride = 0;
  sweep(window, true);
}

// A field trap (symbol 0x67, list 0x69) whose operand register is ecx: the
// dispatcher tags the operand, and the handler frame saves ecx raw, so the
// operand must wait where the collector updates it while the error function
// (which collects here) runs. The resumed ecx names the object where the
// collection left it, as eax (a Lisp value throughout) does.
TEST_F(UrgentLandings, AFieldTrapsOperandInEcxIsUpdatedAcrossItsErrorFunctionsCollection) {
  prepareLandings();
  collectingInterruptLisp();
  const struct {
    const char* what;
    uint8_t number;
    uint8_t tag;
  } cases[] = {{"symbol field", 0x67, 7}, {"list field", 0x69, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // mov ecx, eax; sub ecx, tag; int N; lea edx, [ecx-0xd] (the operand); ret
    const uint32_t start =
        layOut({0x89, 0xc1, 0x83, 0xe9, c.tag, 0xcd, c.number, 0x8d, 0x51, 0xf3, 0xc3});
    const int status = inChild([&] {
      const lispval made =
          c.number == 0x67 ? newSymbol() : call(setupForRoutine(qcons, nil(), nil())).eax;
      if (!inNewSpace(made)) return 7;
      trap_probe_inner_code = addressOf(code_ + kScavengeAt);
      testing_support::resetRecorder(nil());
      const uint32_t scavenges = ScavengeCt;
      runAt(start, made, 0, 0);
      if (ScavengeCt != scavenges + 1) return 8;
      if (lisp_recorder_log.count != 1) return 9;  // the field error, once
      const lispval moved = trap_probe_registers[0];
      if (inEvacuatedHalf(moved)) return 10;
      return trap_probe_registers[1] == moved ? 0 : 11;
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << howItEnded(status);
  }
}

// Breaks the console's forced break entered (the condition function ran).
std::atomic<int> breaksEntered{0};
__attribute__((force_align_arg_pointer)) void countBreak() {
  if (breaksEntered.fetch_add(1) > 0) _exit(13);  // entered again: it never resumed
}

// The console's presses, from a thread without a record (as the console's
// is): Ctrl+C until one is answered (the counter leaves its four unanswered
// presses), then, once `entered` says the break's Lisp ran and `runOn` has
// passed, the owner's loop is let go. Gives up after a minute.
std::thread pressUntilTheBreak(uint32_t& counter, std::function<bool()> entered,
                               volatile uint32_t& stop,
                               std::chrono::milliseconds runOn = std::chrono::milliseconds(0)) {
  return std::thread([&counter, entered = std::move(entered), &stop, runOn] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::atomic_ref<uint32_t>(counter).load() == makeFixnum(4) &&
           std::chrono::steady_clock::now() < deadline) {
      signal_lisp(2);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    while (!entered() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(runOn);
    stop = 1;
  });
}

// The console's forced break through the real dispatcher and trap handler:
// the heap owner loops in compiled Lisp code; presses from a thread without
// a record (as the console's is) find it there, the break calls the
// condition function once with code 11, and when that returns (a person
// answered "continue") the owner goes on in its loop where it was stopped.
// The break answers the press and a waiting alarm: both are taken off.
TEST_F(UrgentLandings, AConsolesBreakThatReturnsLetsTheOwnerGoOnWhereItWasStopped) {
  prepareLandings();
  static volatile uint32_t inLoop = 0, stop = 0;
  const uint32_t loop = layOutOwnersLoop(&inLoop, &stop);
  global(kConditionSymbol) =
      symbol(objects_->makeFunction(testing_support::observingRecorderAddress()));
  const int status = inChild([&] {
    ownTheHeap();
    lisp_recorder_observer = countBreak;
    breaksEntered = 0;
    stop = 0;
    std::fill(std::begin(lsignals), std::end(lsignals), 0);
    setsigseen(14);  // an alarm waits
    uint32_t& counter = global(global::kInterruptCounter);
    counter = makeFixnum(4);  // four presses unanswered
    testing_support::resetRecorder(nil());
    // Presses that find the owner outside its loop are held (the counter
    // stays at 4); one finds it there. The owner runs on for 20 ms after.
    std::thread console = pressUntilTheBreak(
        counter, [] { return breaksEntered != 0; }, stop, std::chrono::milliseconds(20));
    runAt(loop, makeFixnum(3), makeFixnum(5), nil());
    console.join();
    if (breaksEntered != 1) return 8;
    const RecordedCall& entered = lisp_recorder_log.calls[0];
    if (lisp_recorder_log.count != 1 || entered.eax != makeFixnum(kBreakCondition)) return 9;
    if (trap_probe_registers[0] != makeFixnum(3) || trap_probe_registers[1] != makeFixnum(5) ||
        trap_probe_registers[2] != nil())
      return 10;  // resumed with its registers
    if (global(global::kSignalPending) != 0) return 11;
    for (const int slot : lsignals)
      if (slot != 0) return 12;
    return 0;
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << howItEnded(status);
}

// The console's break with new space used up: boxing its datum (t's
// address, beyond the fixnums) collects, and the after-collection Lisp
// takes an undefined-function trap of its own, whose error (25) rewrites
// the thread's trap words. The break's condition function is still called
// with the break's code (11).
TEST_F(UrgentLandings, TheConsolesBreakKeepsItsCodeWhenTheBoxingOfItsDatumRunsLispThatTraps) {
  ASSERT_GT(t(), static_cast<uint32_t>(lisp::kMostPositiveFixnum)) << "t's address needs a bignum";
  prepareLandings();
  static volatile uint32_t inLoop = 0, stop = 0;
  const uint32_t loop = layOutOwnersLoop(&inLoop, &stop);
  global(kConditionSymbol) =
      symbol(objects_->makeFunction(testing_support::observingRecorderAddress()));
  global(global::kErrorSymbolWithDatum) = recorderSymbol_;
  const int status = inChild([&] {
    ownTheHeap();
    lisp_recorder_observer = countBreak;
    breaksEntered = 0;
    inLoop = 0;
    stop = 0;
    trap_probe_symbol = name_;  // the hook's undefined function
    const testing_support::HostileAfterHook hook(
        {{.target = addressOf(trap_probe_funbound_call), .eax = nil(), .edx = nil(), .ecx = 0}});
    uint32_t& counter = global(global::kInterruptCounter);
    counter = makeFixnum(4);  // four presses unanswered
    testing_support::resetRecorder(nil());
    testing_support::useUpNewSpace();
    const uint32_t scavenges = ScavengeCt;
    std::thread console = pressUntilTheBreak(
        counter, [] { return breaksEntered != 0; }, stop);
    runAt(loop, makeFixnum(3), makeFixnum(5), nil());
    console.join();
    if (ScavengeCt == scavenges) return 8;  // the boxing collected
    if (breaksEntered != 1 || lisp_recorder_log.count != 2) return 9;
    if (lisp_recorder_log.calls[0].eax != makeFixnum(25)) return 10;  // the hook's own trap
    return lisp_recorder_log.calls[1].eax == makeFixnum(kBreakCondition) ? 0 : 11;
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << howItEnded(status);
}

// The console's break lands while the heap owner keeps a Lisp value, a new
// cons, in ecx (and in eax), and the break's Lisp collects: the resumed ecx
// names the cons where the collection left it, as eax does.
TEST_F(UrgentLandings, TheConsolesBreakKeepsALispValueInEcxAcrossItsCollection) {
  prepareLandings();
  static volatile uint32_t inLoop = 0, stop = 0;
  const uint32_t loop = layOutOwnersLoop(&inLoop, &stop);
  global(kConditionSymbol) = symbol(objects_->makeFunction(addressOf(trap_probe_nesting_entry)));
  const int status = inChild([&] {
    ownTheHeap();
    inLoop = 0;
    stop = 0;
    const lispval made = call(setupForRoutine(qcons, nil(), nil())).eax;
    if (!inNewSpace(made)) return 7;
    uint32_t& counter = global(global::kInterruptCounter);
    counter = makeFixnum(4);  // four presses unanswered
    trap_probe_inner_code = addressOf(code_ + kScavengeAt);
    testing_support::resetRecorder(nil());
    const uint32_t scavenges = ScavengeCt;
    std::thread console = pressUntilTheBreak(
        counter, [] { return std::atomic_ref<uint32_t>(lisp_recorder_log.count).load() != 0; },
        stop);
    runAt(loop, made, made, nil());
    console.join();
    if (ScavengeCt != scavenges + 1 || lisp_recorder_log.count != 1) return 8;
    const lispval moved = trap_probe_registers[0];
    if (inEvacuatedHalf(moved)) return 9;
    return trap_probe_registers[1] == moved ? 0 : 10;
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << howItEnded(status);
}

// The console's break is held while the heap owner, in compiled Lisp code,
// keeps a raw address of an object a collection may move in a general
// register (a symbol an unbound-variable trap is about to take in ecx, an
// element's or a byte's address inside an object, whatever its low bits): a
// new object, which the break's scavenge would evacuate, or an old one,
// which a global collection in the break would slide. Every press is
// held, with the posted signals kept, and the owner runs on.
TEST_F(UrgentLandings, TheConsolesBreakIsHeldWhileTheOwnerKeepsARawHeapAddress) {
  constexpr int kPresses = 100;
  prepareLandings();
  static volatile uint32_t inLoop = 0, stop = 0;
  const uint32_t loop = layOutOwnersLoop(&inLoop, &stop);
  global(kConditionSymbol) =
      symbol(objects_->makeFunction(testing_support::observingRecorderAddress()));
  const auto inOldArea = [](uint32_t word) {
    for (const gc::GsOldArea* area = GsOldAreas; area; area = area->next)
      if (word >= gc::areaAddress(area) && word < area->end) return true;
    return false;
  };
  // The raw word is the object's address plus `offset`: its start, or a
  // word or byte inside it (an element's or a character's address), whose
  // tag is one the collector leaves alone as well.
  const struct {
    const char* what;
    bool old;
    uint32_t offset;
  } cases[] = {{"a new symbol", false, 0},
               {"an old object", true, 0},
               {"an old vector's second element", true, 12},
               {"a byte of a new symbol", false, 3},
               {"a byte of an old object", true, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int status = inChild([&] {
      ownTheHeap();
      lisp_recorder_observer = countBreak;
      breaksEntered = 0;
      inLoop = 0;
      stop = 0;
      std::fill(std::begin(lsignals), std::end(lsignals), 0);
      uint32_t raw = 0;
      if (c.old) {
        raw = other_from_old_xsmp(16);
        gc::wordAt(raw) = lisp::headerWithLength(lisp::type_code::SimpleVector, 2);
        gc::wordAt(raw + 4) = makeFixnum(2);
        gc::wordAt(raw + 8) = gc::wordAt(raw + 12) = nil();
        if (!inOldArea(raw)) return 7;
      } else {
        raw = newSymbol() - 7;
        if (!inNewSpace(raw)) return 7;
      }
      const lispval object = c.old ? raw + 2 : raw + 7;
      uint32_t& counter = global(global::kInterruptCounter);
      counter = makeFixnum(4);  // four presses unanswered
      std::atomic<bool> allHeld{true};
      std::thread console([&] {
        while (!inLoop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (int press = 0; press < kPresses; ++press) {
          signal_lisp(2);
          if (std::atomic_ref<uint32_t>(counter).load() != makeFixnum(4)) allHeld = false;
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        stop = 1;
      });
      runAt(loop, object, raw + c.offset, nil());
      console.join();
      if (breaksEntered != 0 || !allHeld) return 8;
      if (global(global::kSignalPending) != 0xffffffff || lsignals[0] != 2) return 9;
      return trap_probe_registers[1] == raw + c.offset ? 0 : 10;
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << howItEnded(status);
  }
}

// Presses the urgent interrupt's Lisp answered (its error function ran).
std::atomic<int> answeredPresses{0};
__attribute__((force_align_arg_pointer)) void countAnsweredPress() {
  answeredPresses.fetch_add(1);
}

// Real SIGINTs, sent every 2 ms by another thread, at Lisp code that takes
// an unbound-variable trap (int form) in a loop: whatever instruction each
// one lands on (the loop, the trap handler, the dispatcher, the C library,
// the fault handling), the loop runs on and every trap resumes right. The
// presses go on until one was taken over and answered (error 20 reported):
// holding every press would lose them all. In child processes: the
// keyboard route and the second thread stay there.
TEST_F(UrgentLandings, RealInterruptsAtLispThatTrapsInALoopNeverCrashIt) {
  constexpr int kRuns = 3, kInterrupts = 150;
  constexpr auto kAnswerDeadline = std::chrono::seconds(60);
  prepareLandings();
  static volatile uint32_t stop = 0;
  const uint32_t stopAddress = addressOf(const_cast<uint32_t*>(&stop));
  // loop: mov edx, [edi-0x29]; cmp edx, [edi-0x29]; jne +2; int 0x63;
  //       add eax, 4;
  //       push ecx; mov ecx, 0x100000; spin: sub ecx, 8; jnz spin; pop ecx
  //       cmp dword [stop], 0; je loop; ret
  // The spin keeps the thread in Lisp code between traps (a count in steps
  // of 8: a fixnum the collector leaves alone, below every heap). A signal
  // sent to a running thread mostly arrives at its next entry to the
  // kernel, here the trap's fault, and lands at the trap handler's entry
  // (held); only a spin about as long as the trap's round trip (131072
  // steps) takes a fair share of the presses in Lisp code, where the fifth
  // is taken over, while the rest still land in the trap's path.
  std::vector<uint8_t> bytes{0x8b, 0x57, 0xd7, 0x3b, 0x57, 0xd7, 0x75, 0x02, 0xcd,
                             0x63, 0x83, 0xc0, 0x04, 0x51, 0xb9, 0x00, 0x00, 0x10,
                             0x00, 0x83, 0xe9, 0x08, 0x75, 0xfb, 0x59, 0x83, 0x3d};
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(stopAddress >> (8 * i)));
  bytes.push_back(0x00);
  bytes.push_back(0x74);
  bytes.push_back(static_cast<uint8_t>(-static_cast<int>(bytes.size() + 1)));
  bytes.push_back(0xc3);
  const uint32_t loop = layOut(bytes);
  global(global::kErrorSymbolWithDatum) =
      symbol(objects_->makeFunction(testing_support::observingRecorderAddress()));
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE(testing::Message() << "run " << run);
    const int status = inChild([&] {
      signal(SIGINT, [](int) {});  // outside the frame: passed on to nothing
      platform::routeKeyboardInterrupt();
      lisp::presence::arrive();
      stop = 0;
      global(global::kInterruptCounter) = makeFixnum(0);
      testing_support::resetRecorder(kUnboundAnswer);
      answeredPresses = 0;
      lisp_recorder_observer = countAnsweredPress;
      const pthread_t lispThread = pthread_self();
      std::thread interrupter([&] {
        const auto deadline = std::chrono::steady_clock::now() + kAnswerDeadline;
        for (int i = 0; i < kInterrupts ||
                        (answeredPresses == 0 && std::chrono::steady_clock::now() < deadline);
             ++i) {
          pthread_kill(lispThread, SIGINT);
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        stop = 1;
      });
      const LispCallResult result = runAt(loop, makeFixnum(0), name_, 0);
      interrupter.join();
      if (result.eax == 0 || (result.eax & 3) != 0) return 8;  // iterations, a fixnum
      if (trap_probe_registers[2] != kUnboundAnswer) return 9;
      if (trap_probe_registers[1] != name_) return 10;
      return answeredPresses > 0 ? 0 : 11;
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << howItEnded(status);
  }
}

}  // namespace
}  // namespace calling_protocol_test
