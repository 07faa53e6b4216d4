// Calls through entry-vec objects into the two test libraries: semi-direct
// calls with heap release and error capture, the missing-function stub,
// first calls through bind_and_call, and the general foreign call
// ff_funcall / ff_apply.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "platform/thread_block.h"
#include "runtime/gc/scavenger.h"
#include "runtime/os/mp_log.h"
#include "runtime/rs/foreign_funcall.h"
#include "runtime/rs/native_calls.h"
#include "runtime/rs/object_layout.h"
#include "runtime/rs/runtime_routines.h"
#include "runtime/rs/tests/collection_probes.h"
#include "runtime/rs/tests/hostile_hook.h"
#include "testing/hand_made_objects.h"
#include "testing/lisp_routine_heap.h"

extern "C" {
// entry_call_probe is the routine callEntry makes the Lisp call through, and
// register_setting_callee is the callee whose result registers the tail test checks.
void entry_call_probe();
void register_setting_callee();
uint32_t entry_call_after[2];  // flags and edx right after the call
double callee_double = 2.5;
void callee_sets_errno();
uint32_t heap_wraps_seen();
}

namespace {

using namespace gc_test;
using lisp::lispval;
using lisp::makeFixnum;
using testing_support::LispCallResult;
using testing_support::LispCallSetup;
namespace tr = lisp::thread_record;
namespace ev = lisp::entry_vec;
namespace ff = lisp::foreign_funcall;
namespace nbg = lisp::nil_block::global;

// Global and slot offsets as the fixture and tests use them. SetUp stores the libraries list, the
// forbidding symbol and the handler symbol under the four globals. The slots name the routines
// that funcall, the hostile hooks and ff_apply call through, and kNewOtherSlot allocates an entry.
constexpr int32_t kLibrariesGlobal = -0x299;
constexpr int32_t kReleaseForbiddenGlobal = -0xa9;
constexpr int32_t kMissingFunctionGlobal = -0xf1;
constexpr int32_t kReleaseErrorGlobal = -0x195;
constexpr int32_t kFfFuncallSlot = 0x287;
constexpr int32_t kSyscallSlot = 0x17b;
constexpr int32_t kValuesSlot = 0x9f;
constexpr int32_t kFfApplySlot = 0x28b;
constexpr int32_t kNewOtherSlot = 0x263;
// What vxm_wrap_release_heap (value 0) and vxm_wrap_reacquire_heap (1) log.
constexpr uint32_t kHeapWrapEvent = 0x106;
// The answer resetRecorder gives the recorder; a call result equal to it shows the handler's value
// came back to the caller.
constexpr uint32_t kHandlerResult = 0x7770;
// What lisp_errno must hold after a captured ENOTEMPTY; tests compare with this rather than with
// ENOTEMPTY itself.
constexpr int32_t kEnotemptyForLisp = 41;
// Put into lisp_errno before calls, so a word that no capture touched can be recognised
// afterwards.
constexpr uint32_t kErrnoSentinel = 0x5555;

// Entry words and Lisp call words are 32 bits wide, so native addresses are carried as 32-bit
// words and any higher bits are dropped.
uint32_t addressOf(const void* p) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

// The log sequence number from which heap-wrap events are counted; tests reset it before each call
// they examine.
uint32_t g_logStart;
// The value callee_sets_errno stores into errno; SetUp makes it ENOTEMPTY.
int g_errnoToSet;

// Heap-wrap events logged since g_logStart: value 0 or 1, in order.
std::vector<uint32_t> heapWrapsSince(uint32_t start) {
  // For each sequence number from start up to mplog_sequence the whole log is scanned, so values
  // come out in sequence order whatever slot holds them.
  std::vector<uint32_t> values;
  for (uint32_t s = start; s < mplog_sequence; ++s)
    for (const auto& e : std::span(vxm_mplog, mplog_size))
      if (e.sequence == s && e.code == kHeapWrapEvent) values.push_back(e.value);
  return values;
}

}  // namespace

// force_align_arg_pointer makes the function realign its stack on entry, so it runs correctly when
// called with a stack not aligned for the C ABI.
extern "C" __attribute__((force_align_arg_pointer)) void callee_sets_errno() {
  errno = g_errnoToSet;
}

// Releases seen times 16 plus retakes seen, while the native function runs.
extern "C" __attribute__((force_align_arg_pointer)) uint32_t heap_wraps_seen() {
  uint32_t releases = 0, retakes = 0;
  // A release in the log counts 16 and a retake counts 1. One release with no retake yet gives
  // 0x10, which is what the release test expects from inside the call.
  for (uint32_t value : heapWrapsSince(g_logStart)) (value == 0 ? releases : retakes)++;
  return releases * 16 + retakes;
}

namespace {

struct MethodSaw {
  uint32_t first, second, third;
};
// The arguments the fastcall function or the thiscall method last received; SetUp resets it.
MethodSaw g_method;

// Under fastcall the first two arguments come in ecx and edx and the third on the stack, so
// matching values show the semi-direct call moved the argument words into place. Setting errno
// lets the capture bit be checked on this call kind too.
__attribute__((force_align_arg_pointer, fastcall)) uint32_t fastcallFunction(uint32_t a, uint32_t b,
                                                                             uint32_t c) {
  g_method = {a, b, c};
  errno = ENOTEMPTY;
  return 103;
}
// Its first word points at a table of method addresses. The thiscall test puts the method at
// table[2], byte offset 8, and gives 8 as the entry's target.
struct FakeObject {
  const uint32_t* table;
};
// Under thiscall the object pointer comes in ecx; it is recorded together with the one stacked
// argument.
__attribute__((force_align_arg_pointer, thiscall)) uint32_t thiscallMethod(FakeObject* self,
                                                                           uint32_t a) {
  g_method = {addressOf(self), a, 0};
  return 102;
}

class ForeignCalls : public LispRoutineHeap {
 protected:
  void SetUp() override {
    LispRoutineHeap::SetUp();
    ASSERT_TRUE(platform::setThreadSlot(slot_, thread_));
    at<uint16_t>(nil() + nbg::kFloatControlWord) = 0x27f;
    // RTLD_NOW binds each library's symbols at open time; the test stops with dlerror's text if
    // either library fails to open.
    libraryA_ = dlopen(FOREIGN_LIBRARY_A, RTLD_NOW | RTLD_LOCAL);
    libraryB_ = dlopen(FOREIGN_LIBRARY_B, RTLD_NOW | RTLD_LOCAL);
    ASSERT_TRUE(libraryA_ && libraryB_) << dlerror();
    threadWord(tr::kBindingIndex) = makeFixnum(0);
    // Library A comes first in the list, and bind_and_call searches the list in order, so a name
    // found in both libraries resolves to A.
    libraries_ =
        symbolWithValue(objects.cons(library(libraryA_), objects.cons(library(libraryB_), nil())));
    global(kLibrariesGlobal) = libraries_;
    releaseForbidden_ = symbolWithValue(nil());
    global(kReleaseForbiddenGlobal) = releaseForbidden_;
    handler_ = global(nbg::kErrorSymbol);  // a symbol whose function is the recorder
    // The missing-function and release-error globals both name the recorder symbol, so each
    // handled error shows up as one recorded call.
    global(kMissingFunctionGlobal) = handler_;
    global(kReleaseErrorGlobal) = handler_;
    testing_support::resetRecorder(kHandlerResult);
    // Logging is turned on so heap release and reacquire events reach the log that heapWrapsSince
    // reads; the flag holds a fixnum, not a raw 1.
    lisp::mp_log::setUp();
    mp_logging = static_cast<int>(makeFixnum(1));
    g_logStart = mplog_sequence;
    g_errnoToSet = ENOTEMPTY;
    g_method = {};
    lisp_errno = kErrnoSentinel;
  }
  void TearDown() override {
    // Logging goes off before the libraries close. The handles are checked because SetUp may have
    // stopped before both libraries opened.
    mp_logging = 0;
    if (libraryA_) dlclose(libraryA_);
    if (libraryB_) dlclose(libraryB_);
    LispRoutineHeap::TearDown();
  }

  // A symbol whose value for this thread (binding index 0) is its global value.
  lispval symbolWithValue(lispval value) {
    const lispval symbol = objects_->makeSymbol(nil());
    // setValue writes this same word, so a later setValue changes the value calls see without
    // making a new symbol.
    lisp::wordAt(symbol, -0x13) = value;
    lisp::wordAt(symbol, 1) = objects.other(
        lisp::headerWithLength(lisp::type_code::SimpleVector, 1), {makeFixnum(1), symbol});
    return symbol;
  }
  void setValue(lispval symbol, lispval value) { lisp::wordAt(symbol, -0x13) = value; }
  // A library object: its word 2 holds the module handle as a fixnum or bignum.
  lispval library(void* handle) {
    // A handle that fits a fixnum is stored as one; otherwise it is stored as a two-word bignum
    // holding the 32-bit address.
    const uint32_t h = addressOf(handle);
    const lispval integer = lisp::fitsFixnum(h) ? makeFixnum(static_cast<int32_t>(h))
                                                : objects.other(lisp::bignumHeader(2), {h});
    return objects.other(lisp::headerWithLength(15, 3), {nil(), nil(), integer});
  }
  // The words of an entry-vec, with zero defaults for unset fields. The object lays them out as
  // name, call address, handle, flags, target, argument bytes, which is not this struct's order.
  struct EntryWords {
    const char16_t* name = u"";
    uint32_t callAddress = 0;
    uint32_t flags = 0;
    uint32_t target = 0;
    uint32_t handle = 0;
    uint32_t argumentBytes = 0;
  };
  lispval entry(const EntryWords& w) {
    return objects.other(
        lisp::headerWithLength(lisp::type_code::EntryVector, 6),
        {objects.string(w.name), w.callAddress, w.handle, w.flags, w.target, w.argumentBytes});
  }
  // An entry whose call address is call_semidirect, with kSemiDirect set beside the given flags;
  // the native function is the target.
  lispval semiDirect(uint32_t target, uint32_t flags) {
    return entry({.callAddress = routineAddress(call_semidirect),
                  .flags = ev::kSemiDirect | flags,
                  .target = target});
  }
  // dlsym gives null for an absent name, which becomes address 0.
  uint32_t inA(const char* name) { return addressOf(dlsym(libraryA_, name)); }
  uint32_t inB(const char* name) { return addressOf(dlsym(libraryB_, name)); }

  // Calls the entry's call address with these native argument words.
  LispCallResult callEntry(lispval entry, std::initializer_list<uint32_t> words) {
    // words_ holds four words, so at most four argument words fit, and they stay in place for the
    // whole call.
    std::copy(words.begin(), words.end(), words_);
    // setupFor gets the entry and a pointer to the words with their count. The call then goes
    // through entry_call_probe, with the count also in the first stack word.
    LispCallSetup setup =
        setupFor(0, entry, addressOf(words_), static_cast<uint32_t>(words.size()));
    setup.target = routineAddress(entry_call_probe);
    setup.stack[0] = static_cast<uint32_t>(words.size());
    return call(setup);
  }
  uint32_t word(lispval entry, int32_t offset) { return lisp::wordAt(entry, offset); }

  testing_support::HandMadeObjects objects;
  void* libraryA_ = nullptr;
  void* libraryB_ = nullptr;
  lispval libraries_ = 0, releaseForbidden_ = 0, handler_ = 0;
  uint32_t words_[4] = {};
};

// ---- call_semidirect: heap release and error capture ----

TEST_F(ForeignCalls, TheHeapIsReleasedAsTheFlagsAndTheForbiddingSymbolSay) {
  struct Case {
    bool forbidden;
    uint32_t flags;
    bool released, reported;
  };
  // Flags 0x4 and 0x8 both release the heap when the forbidding symbol is nil. When it is non-nil
  // neither releases, but only 0x4 reports the refusal to the release-error handler. Flags 0 never
  // release.
  for (const Case c :
       {Case{false, 0x4, true, false}, Case{false, 0x8, true, false}, Case{true, 0x4, false, true},
        Case{true, 0x8, false, false}, Case{false, 0, false, false}, Case{true, 0, false, false}}) {
    SCOPED_TRACE("forbidden " + std::to_string(c.forbidden) + " flags " + std::to_string(c.flags));
    setValue(releaseForbidden_, c.forbidden ? makeFixnum(1) : nil());
    testing_support::resetRecorder(kHandlerResult);
    g_logStart = mplog_sequence;
    // The callee returns what it saw in the log, which tells a release made before the call apart
    // from one made only after it.
    const lispval e = semiDirect(addressOf(reinterpret_cast<void*>(&heap_wraps_seen)), c.flags);
    const LispCallResult result = callEntry(e, {});
    EXPECT_EQ(result.eax, c.released ? 0x10u : 0u) << "released, not yet retaken, during the call";
    const std::vector<uint32_t> expected =
        c.released ? std::vector<uint32_t>{0, 1} : std::vector<uint32_t>{};
    EXPECT_EQ(heapWrapsSince(g_logStart), expected);
    ASSERT_EQ(lisp_recorder_log.count, c.reported ? 1u : 0u);
    if (c.reported) {
      EXPECT_EQ(lisp_recorder_log.calls[0].eax, e);
      // The handler gets the entry in eax and a count of 1 in ecx.
      EXPECT_EQ(lisp_recorder_log.calls[0].ecx, 1u);
    }
    EXPECT_EQ(lisp_errno, static_cast<int32_t>(kErrnoSentinel)) << "no capture asked";
  }
}

TEST_F(ForeignCalls, TheCaptureBitsStoreErrnoOrTheLastErrorAfterTheCall) {
  struct Case {
    uint32_t capture;
    int32_t stored;
  };
  for (const uint32_t release : {0u, 0x8u}) {
    // 0x1000 stores the mapped errno, while 0x2000, alone or with 0x1000, stores 145 for the same
    // failure. Each case runs with and without the release bit 0x8, which must not change what is
    // stored.
    for (const Case c : {Case{0, static_cast<int32_t>(kErrnoSentinel)},
                         Case{0x1000, kEnotemptyForLisp}, Case{0x2000, 145}, Case{0x3000, 145}}) {
      SCOPED_TRACE("capture " + std::to_string(c.capture) + " release " + std::to_string(release));
      lisp_errno = kErrnoSentinel;
      g_logStart = mplog_sequence;
      const LispCallResult result =
          callEntry(semiDirect(inA("fta_fail_with"), c.capture | release), {ENOTEMPTY});
      // The call's answer, all ones, comes back in eax whatever the capture bits do.
      EXPECT_EQ(result.eax, 0xffffffffu);
      EXPECT_EQ(lisp_errno, c.stored);
      // Releasing adds exactly two log events, the release and the retake, whatever the capture
      // bits.
      EXPECT_EQ(heapWrapsSince(g_logStart).size(), release ? 2u : 0u);
    }
  }
}

TEST_F(ForeignCalls, TheTailsKeepTheResultRegistersFlagsAndX87Stack) {
  // The flag sets cover plain, release, capture and both. Each tail must hand back eax, edx, the
  // carry and zero flags (mask 0x41, EFLAGS bits 0 and 6) and exactly one value on the x87 stack.
  for (const uint32_t flags : {0u, 0x1000u | 0x8u, 0x2000u, 0x8u, 0x1000u}) {
    SCOPED_TRACE("flags " + std::to_string(flags));
    const LispCallResult result =
        callEntry(semiDirect(routineAddress(register_setting_callee), flags), {});
    EXPECT_EQ(result.eax, 0x1234u);
    EXPECT_EQ(entry_call_after[1], 0x5678u);
    EXPECT_EQ(entry_call_after[0] & 0x41u, 0x41u) << "carry and zero flags";
    ASSERT_EQ(result.x87Depth, 1u);
    EXPECT_EQ(result.x87Top, 2.5);
  }
}

TEST_F(ForeignCalls, SemiDirectCallKindsMoveTheirArgumentsAndStillCapture) {
  // Call kind 3, in bits 4 and up, with errno capture: the three argument words must arrive as
  // fastcall arguments, in order.
  const lispval fastcall =
      semiDirect(addressOf(reinterpret_cast<void*>(&fastcallFunction)), (3u << 4) | 0x1000);
  EXPECT_EQ(callEntry(fastcall, {1, 2, 3}).eax, 103u);
  EXPECT_EQ(g_method.first, 1u);
  EXPECT_EQ(g_method.second, 2u);
  EXPECT_EQ(g_method.third, 3u);
  EXPECT_EQ(lisp_errno, kEnotemptyForLisp);

  uint32_t table[4] = {0, 0, addressOf(reinterpret_cast<void*>(&thiscallMethod)), 0};
  FakeObject object{table};
  // Call kind 2 with release: the target 8 acts as a byte offset into the object's table, and the
  // words give the object and one argument.
  EXPECT_EQ(callEntry(semiDirect(8, (2u << 4) | 0x8), {addressOf(&object), 9}).eax, 102u);
  EXPECT_EQ(g_method.first, addressOf(&object));
  EXPECT_EQ(g_method.second, 9u);
  // Only this call released and retook the heap; the fastcall call had no release bit, so there
  // are two events since SetUp.
  EXPECT_EQ(heapWrapsSince(g_logStart).size(), 2u);
}

TEST_F(ForeignCalls, OldNamesBehaveAsTheUnsuffixedOnes) {
  // The old call routine takes the same flags and captures the same way, and the old tail names
  // share the addresses of the unsuffixed routines.
  const lispval e = entry({.callAddress = routineAddress(call_semidirect_old),
                           .flags = ev::kSemiDirect | 0x1000 | 0x8,
                           .target = inA("fta_fail_with")});
  EXPECT_EQ(callEntry(e, {ENOTEMPTY}).eax, 0xffffffffu);
  EXPECT_EQ(lisp_errno, kEnotemptyForLisp);
  EXPECT_EQ(routineAddress(semidirect_tail_old), routineAddress(semidirect_tail));
  EXPECT_EQ(routineAddress(semidirect_tail_errno_old), routineAddress(semidirect_tail_errno));
  EXPECT_EQ(routineAddress(semidirect_tail_errno_nr_old), routineAddress(semidirect_tail_errno_nr));
}

// ---- the missing stub ----

TEST_F(ForeignCalls, AMissingFunctionCallsTheHandlerWithTheEntryAndReturnsItsValue) {
  // Three ways to reach the stub: as a direct call address, as a semi-direct target despite
  // capture and release bits, and through the unknown call kind 5. Each calls the handler once
  // with the entry and returns the handler's value.
  const uint32_t missing = routineAddress(lisp_missing_stub);
  const lispval direct = entry({.callAddress = missing});
  const lispval semi = semiDirect(missing, 0x1000 | 0x8);
  const lispval badKind = semiDirect(inA("fta_add"), 5u << 4);
  for (const lispval e : {direct, semi, badKind}) {
    testing_support::resetRecorder(kHandlerResult);
    g_logStart = mplog_sequence;
    const LispCallResult result = callEntry(e, {1, 2});
    EXPECT_EQ(result.eax, kHandlerResult);
    ASSERT_EQ(lisp_recorder_log.count, 1u);
    EXPECT_EQ(lisp_recorder_log.calls[0].eax, e);
    EXPECT_EQ(lisp_recorder_log.calls[0].ecx, 1u);
    // The stub path never releases the heap, even with 0x8 set.
    EXPECT_TRUE(heapWrapsSince(g_logStart).empty());
  }
  // Nor does it capture, despite 0x1000.
  EXPECT_EQ(lisp_errno, static_cast<int32_t>(kErrnoSentinel));
}

// A handler of the refused release that collects: call_semidirect goes on
// with the entry where the collector moved it, and the missing-function
// handler gets that same entry.
TEST_F(ForeignCalls, AReleaseErrorHandlerThatCollectsLeavesTheCallWithTheMovedEntry) {
  // Allocated through kNewOtherSlot with room for seven words, so a collection can move it.
  const LispCallResult made = call(setupFor(kNewOtherSlot, 4 * 7));
  const lispval e = made.eax;
  // Header, nil name, call_semidirect, handle 0, semi-direct flags with 0x4, the stub as target,
  // and 0 argument bytes.
  const uint32_t words[] = {lisp::headerWithLength(lisp::type_code::EntryVector, 6),
                            nil(),
                            routineAddress(call_semidirect),
                            0,
                            ev::kSemiDirect | 0x4,
                            routineAddress(lisp_missing_stub),
                            0};
  for (uint32_t i = 0; i < 7; ++i) lisp::wordAt(e, lisp::kHeaderOffset + 4 * i) = words[i];
  setValue(releaseForbidden_, makeFixnum(1));
  // The release-error global now names a function that runs scavenging_start, so handling the
  // refused release runs one collection.
  global(kReleaseErrorGlobal) =
      objects_->makeSymbol(objects_->makeFunction(addressOf(reinterpret_cast<void*>(&scavenging_start))));
  testing_support::resetRecorder(kHandlerResult);
  const uint32_t scavenges = ScavengeCt;
  const LispCallResult result = callEntry(e, {1, 2});
  EXPECT_EQ(ScavengeCt, scavenges + 1);
  EXPECT_EQ(result.eax, kHandlerResult);
  ASSERT_EQ(lisp_recorder_log.count, 2u);
  // Both recorded calls must carry the entry at its new address, with its flags copied unchanged.
  const lispval moved = lisp_recorder_log.calls[0].eax;
  EXPECT_NE(moved, e);
  EXPECT_EQ(word(moved, ev::kFlags), ev::kSemiDirect | 0x4);
  EXPECT_EQ(lisp_recorder_log.calls[1].eax, moved) << "the missing-function handler's entry";
}

// With esp below the thread's stack limit, a refused release's handler
// and a missing function's handler are each preceded by the overflow's
// report (the condition function with 1000), as every entry into Lisp for
// an error is, and the limit is given back after each.
TEST_F(ForeignCalls, AReleaseErrorAndAMissingFunctionBelowTheStackLimitReportTheOverflowFirst) {
  constexpr int32_t kConditionGlobal = -0xe5;
  constexpr uint32_t kLimit = 0xfffffff0;
  global(kConditionGlobal) = handler_;
  const uint32_t missing = routineAddress(lisp_missing_stub);
  const lispval direct = entry({.callAddress = missing});
  const lispval refused = semiDirect(missing, 0x4);
  const struct {
    const char* what;
    lispval entry;
    bool forbidden;
    std::vector<lispval> handled;  // what each report is followed by
  } cases[] = {
      {"missing function", direct, false, {direct}},
      {"refused release, then the missing function", refused, true, {refused, refused}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    setValue(releaseForbidden_, c.forbidden ? makeFixnum(1) : nil());
    // A floor of 0 and a limit near the top of the address space put esp below the limit for the
    // whole call.
    threadWord(tr::kStackFloor) = 0;
    threadWord(tr::kStackLimit) = kLimit;
    testing_support::resetRecorder(kHandlerResult);
    const LispCallResult result = callEntry(c.entry, {1, 2});
    // The limit is read before it is reset, so later calls run without the overflow while the
    // check still sees what this call left.
    const uint32_t limitAfter = threadWord(tr::kStackLimit);
    threadWord(tr::kStackLimit) = 0;
    EXPECT_EQ(result.eax, kHandlerResult);
    EXPECT_EQ(limitAfter, kLimit);
    // Each handled error is a pair of recorded calls: the report with fixnum 1000, then the
    // handler with the entry. The refused case has two such pairs.
    ASSERT_EQ(lisp_recorder_log.count, 2 * c.handled.size());
    for (size_t i = 0; i < c.handled.size(); ++i) {
      EXPECT_EQ(lisp_recorder_log.calls[2 * i].eax, makeFixnum(1000)) << i;
      EXPECT_EQ(lisp_recorder_log.calls[2 * i + 1].eax, c.handled[i]) << i;
    }
  }
  setValue(releaseForbidden_, nil());
}

// ---- resolution on the first call ----

TEST_F(ForeignCalls, BindAndCallResolvesOnTheFirstCallThenCallsDirectly) {
  // The first call resolves the name through the libraries list, writes the found address and
  // library handle into the entry, then calls it: 6 * 7 = 42. The second call goes straight to the
  // written address: 5 * 7 = 35.
  const lispval e = entry({.name = u"ftb_times7", .callAddress = routineAddress(bind_and_call)});
  EXPECT_EQ(callEntry(e, {6}).eax, 42u);
  EXPECT_EQ(word(e, ev::kCallAddress), inB("ftb_times7"));
  EXPECT_EQ(word(e, ev::kHandle), addressOf(libraryB_));
  EXPECT_EQ(callEntry(e, {5}).eax, 35u);

  // ft_in_both is found in both libraries, and the answer 1 is taken to come from A, the list's
  // first library.
  const lispval first =
      entry({.name = u"ft_in_both", .callAddress = routineAddress(bind_and_call)});
  EXPECT_EQ(callEntry(first, {}).eax, 1u) << "the first library of the list wins";
}

TEST_F(ForeignCalls, BindAndCallLooksInTheKnownLibraryFirst) {
  setValue(libraries_, nil());  // only the entry's own handle can find the name
  const lispval e = entry({.name = u"fta_add",
                           .callAddress = routineAddress(bind_and_call),
                           .handle = addressOf(libraryA_)});
  // With the entry's handle set to A, the name is found there without the list, and no handler is
  // called.
  EXPECT_EQ(callEntry(e, {2, 3}).eax, 5u);
  EXPECT_EQ(word(e, ev::kCallAddress), inA("fta_add"));
  EXPECT_EQ(lisp_recorder_log.count, 0u);

  // The list is restored, so a name absent from the entry's library can still be found there; the
  // entry's handle is then replaced by B's.
  setValue(libraries_, objects.cons(library(libraryA_), objects.cons(library(libraryB_), nil())));
  const lispval elsewhere = entry({.name = u"ftb_times7",
                                   .callAddress = routineAddress(bind_and_call),
                                   .handle = addressOf(libraryA_)});
  EXPECT_EQ(callEntry(elsewhere, {3}).eax, 21u) << "not in that library: resolved from the list";
  EXPECT_EQ(word(elsewhere, ev::kHandle), addressOf(libraryB_));
}

TEST_F(ForeignCalls, BindAndCallGoesOnThroughASemiDirectEntryOrTheMissingStub) {
  const lispval semi = entry({.name = u"fta_fail_with",
                              .callAddress = routineAddress(bind_and_call),
                              .flags = ev::kSemiDirect | 0x1000});
  // With kSemiDirect set, bind_and_call writes call_semidirect as the call address and goes on
  // through it, so errno capture still applies on the first call.
  EXPECT_EQ(callEntry(semi, {ENOTEMPTY}).eax, 0xffffffffu);
  EXPECT_EQ(word(semi, ev::kCallAddress), routineAddress(call_semidirect));
  EXPECT_EQ(lisp_errno, kEnotemptyForLisp);

  // A name found in neither library ends in the missing-function handler, which gets the entry.
  const lispval missing =
      entry({.name = u"ft_nowhere", .callAddress = routineAddress(bind_and_call)});
  EXPECT_EQ(callEntry(missing, {}).eax, kHandlerResult);
  ASSERT_EQ(lisp_recorder_log.count, 1u);
  EXPECT_EQ(lisp_recorder_log.calls[0].eax, missing);
}

TEST_F(ForeignCalls, UpdateEntryVecResolvesFromNativeCode) {
  // The call address starts unresolved. update_entry_vec returns the same entry with the address
  // and handle filled in, and must leave the thread's clink chain empty.
  const lispval e = entry({.name = u"ftb_times7", .callAddress = 0x11});
  EXPECT_EQ(update_entry_vec(e), e);
  EXPECT_EQ(word(e, ev::kCallAddress), inB("ftb_times7"));
  EXPECT_EQ(word(e, ev::kHandle), addressOf(libraryB_));
  EXPECT_EQ(threadWord(tr::kClinkHead), tr::kEmptyClinkChain);
}

// ---- ff_funcall and ff_apply ----

class ForeignFuncall : public ForeignCalls {
 protected:
  void SetUp() override {
    ForeignCalls::SetUp();
    // Each type global and conversion-operation global gets a fresh symbol, so tests can compare
    // by identity; both hooks name the recorder.
    for (int32_t g : {ff::kSignedType, ff::kUnsignedType, ff::kSingleType, ff::kDoubleType,
                      ff::kWordConversion, ff::kSingleConversion, ff::kDoubleConversion})
      global(g) = objects_->makeSymbol(nil());
    global(ff::kHookTest) = handler_;
    global(ff::kHookConvert) = handler_;
  }
  lispval type(int32_t g) { return global(g); }
  // A result description is a one-element list holding the type symbol.
  lispval resultOf(int32_t g) { return objects.cons(type(g), nil()); }
  // A boxed double: a zero word, then the low and high halves of the value; doubleOf reads the two
  // halves back from the same object.
  lispval doubleFloat(double d) {
    uint32_t w[2];
    std::memcpy(w, &d, sizeof d);
    return objects.other(lisp::headerWord(lisp::type_code::DoubleFloat), {0, w[0], w[1]});
  }
  static double doubleOf(lispval x) {
    double d;
    std::memcpy(&d, &lisp::wordAt(x, -0xa), sizeof d);
    return d;
  }
  // ff_funcall through its slot: the entry, the pairs, the result description.
  LispCallResult funcall(lispval e, std::vector<lispval> pairs, lispval result) {
    // The result description goes last. The entry goes in eax, the first pair word in edx and the
    // rest on the stack from stack[2]; the count is the entry plus the pairs plus the result. For
    // two pairs, four words plus the result make a count of 6, with stack[2..5] holding the rest.
    // With no pairs, edx carries the result description itself.
    pairs.push_back(result);
    LispCallSetup setup =
        setupFor(kFfFuncallSlot, e, pairs[0], static_cast<uint32_t>(pairs.size() + 1));
    for (size_t i = 1; i < pairs.size(); ++i) setup.stack[i + 1] = pairs[i];
    return call(setup);
  }
  // An entry that calls the library function directly, not semi-directly.
  lispval direct(const char* name, uint32_t flags = 0) {
    return entry({.callAddress = inA(name), .flags = flags});
  }
};

TEST_F(ForeignFuncall, ResultsAreBoxedByTheResultDescription) {
  const lispval three = makeFixnum(3), seven = makeFixnum(7);
  // Signed 3 and double 2.5 go in and a double comes out: 7.5, boxed as a double float, a single
  // value with carry clear and nothing left on the x87 stack.
  const LispCallResult scaled = funcall(
      direct("fta_scale"), {type(ff::kSignedType), three, type(ff::kDoubleType), doubleFloat(2.5)},
      resultOf(ff::kDoubleType));
  ASSERT_EQ(lisp::typeCodeOf(lisp::wordAt(scaled.eax, lisp::kHeaderOffset)),
            lisp::type_code::DoubleFloat);
  EXPECT_EQ(doubleOf(scaled.eax), 7.5);
  EXPECT_EQ(scaled.carry, 0u);
  EXPECT_EQ(scaled.x87Depth, 0u);

  EXPECT_EQ(
      funcall(direct("fta_negate"), {type(ff::kSignedType), seven}, resultOf(ff::kSignedType)).eax,
      makeFixnum(-7));
  EXPECT_EQ(funcall(direct("fta_all_ones"), {}, resultOf(ff::kSignedType)).eax, makeFixnum(-1));
  // All ones read as signed is -1, a fixnum; read as unsigned, it needs a bignum whose word is
  // 0xffffffff.
  const lispval big = funcall(direct("fta_all_ones"), {}, resultOf(ff::kUnsignedType)).eax;
  ASSERT_TRUE(lisp::isOther(big));
  EXPECT_EQ(lisp::wordAt(big, lisp::kHeaderOffset) & 0xffff, 18u) << "a positive bignum";
  EXPECT_EQ(lisp::wordAt(big, -0xe), 0xffffffffu);

  // A nil type passes the fixnum as a plain native word.
  const lispval third = funcall(direct("fta_third"), {nil(), seven}, resultOf(ff::kSingleType)).eax;
  ASSERT_EQ(lisp::typeCodeOf(lisp::wordAt(third, lisp::kHeaderOffset)),
            lisp::type_code::SingleFloat);
  float f;
  std::memcpy(&f, &lisp::wordAt(third, -0xe), sizeof f);
  EXPECT_EQ(f, 7.0f / 3.0f);
  EXPECT_EQ(funcall(direct("fta_negate"), {nil(), seven}, nil()).eax, nil()) << "no result type";
}

TEST_F(ForeignFuncall, FloatArgumentsTakeTheFormTheirDescriptionNames) {
  float oneAndHalf = 1.5f;
  uint32_t bits;
  std::memcpy(&bits, &oneAndHalf, sizeof bits);
  const lispval single = objects.other(lisp::headerWord(lisp::type_code::SingleFloat), {bits});
  struct Case {
    lispval value;
    double widened;
  };
  // With the single type, each value is converted to single before the call and widened back by
  // the callee. -3 arrives as -3.0, and plus and minus 1e300, past the single range, arrive as
  // infinities of their sign.
  for (const Case c : {Case{single, 1.5}, Case{doubleFloat(0.25), 0.25}, Case{makeFixnum(-3), -3.0},
                       Case{doubleFloat(1e300), HUGE_VAL}, Case{doubleFloat(-1e300), -HUGE_VAL}}) {
    const LispCallResult result =
        funcall(direct("fta_widen"), {type(ff::kSingleType), c.value}, resultOf(ff::kDoubleType));
    EXPECT_EQ(doubleOf(result.eax), c.widened);
  }
}

TEST_F(ForeignFuncall, ErrnoIsClearedWithoutCaptureAndReturnedAsSecondValueWithIt) {
  // Without capture, errno is cleared before the callee runs, so it sees 0; with 0x1000, the EINTR
  // already there reaches the callee.
  errno = EINTR;
  EXPECT_EQ(funcall(direct("fta_errno_seen"), {}, resultOf(ff::kSignedType)).eax, makeFixnum(0));
  errno = EINTR;
  EXPECT_EQ(funcall(direct("fta_errno_seen", 0x1000), {}, resultOf(ff::kSignedType)).eax,
            makeFixnum(EINTR))
      << "capturing entries keep errno as it was";

  const lispval e = entry({.callAddress = routineAddress(call_semidirect),
                           .flags = ev::kSemiDirect | 0x1000 | 0x8,
                           .target = inA("fta_fail_with")});
  const LispCallResult result =
      funcall(e, {type(ff::kSignedType), makeFixnum(ENOTEMPTY)}, resultOf(ff::kSignedType));
  // A capturing semi-direct entry through ff_funcall answers two values, the result and the mapped
  // errno, with ecx 2 and carry set; its release bit adds two log events.
  EXPECT_EQ(result.eax, makeFixnum(-1));
  EXPECT_EQ(result.edx, makeFixnum(kEnotemptyForLisp));
  EXPECT_EQ(result.ecx, 2u);
  EXPECT_EQ(result.carry, 1u);
  EXPECT_EQ(heapWrapsSince(g_logStart).size(), 2u);
}

// The boxing of the answer (a bignum) collects, and the after-collection
// function makes a capturing call of its own, which sets errno to 9: the
// outer call still answers its own errno (41) as the second value and
// leaves it in the errno word Lisp reads.
TEST_F(ForeignFuncall, TheErrnoAnsweredIsTheCallsOwnThoughTheBoxingMakesACapturingCall) {
  const uint32_t capturing = ev::kSemiDirect | 0x1000 | 0x8;
  const lispval inner = entry({.callAddress = routineAddress(call_semidirect),
                               .flags = capturing,
                               .target = inA("fta_fail_with")});
  // The hook's nested call goes through ff_funcall with the inner entry and a signed type in edx,
  // four words in all: entry, type, EBADF and result description.
  HostileCall nested{
      .target = global(kFfFuncallSlot), .eax = inner, .edx = type(ff::kSignedType), .ecx = 4};
  nested.stacked[0] = makeFixnum(EBADF);
  nested.stacked[1] = resultOf(ff::kSignedType);
  const testing_support::HostileAfterHook hook({nested});
  const lispval outer = entry({.callAddress = routineAddress(call_semidirect),
                               .flags = capturing,
                               .target = inA("fta_fail_with")});
  // New space is used up so that boxing the unsigned result collects, which runs the hook.
  testing_support::useUpNewSpace();
  const uint32_t scavenges = ScavengeCt;
  const LispCallResult result =
      funcall(outer, {type(ff::kSignedType), makeFixnum(ENOTEMPTY)}, resultOf(ff::kUnsignedType));
  ASSERT_EQ(ScavengeCt, scavenges + 1);
  EXPECT_EQ(errno, EBADF) << "the nested call ran";
  EXPECT_EQ(lisp_errno, kEnotemptyForLisp) << "the word Lisp reads is the call's own again";
  EXPECT_EQ(lisp::wordAt(result.eax, -0xe), 0xffffffffu) << "-1 as an unsigned bignum";
  EXPECT_EQ(result.ecx, 2u);
  EXPECT_EQ(result.edx, makeFixnum(kEnotemptyForLisp));
}

// Each kind of boxed answer collects, and the after-collection function
// makes a capturing call of its own (errno 9), a system call and returns
// five values: the outer call still answers its own result and errno, and
// leaves its errno in the word Lisp reads.
TEST_F(ForeignFuncall, EachBoxedAnswerKeepsItsOwnErrnoThoughTheBoxingRunsAHostileHook) {
  // The same nested ff_funcall, with its entry filled in once capturingEntry exists; the hook also
  // makes a system call and a five-value call.
  HostileCall nested{
      .target = global(kFfFuncallSlot), .eax = 0, .edx = type(ff::kSignedType), .ecx = 4};
  nested.stacked[0] = makeFixnum(EBADF);
  nested.stacked[1] = resultOf(ff::kSignedType);
  HostileCall five{
      .target = global(kValuesSlot), .eax = makeFixnum(101), .edx = makeFixnum(102), .ecx = 5};
  // Five values: 101 in eax, 102 in edx, and 103 through 105 on the stack.
  for (uint32_t k = 0; k < 3; ++k) five.stacked[k] = makeFixnum(103 + static_cast<int32_t>(k));
  const uint32_t capturing = ev::kSemiDirect | 0x1000 | 0x8;
  const auto capturingEntry = [&](const char* name) {
    return entry(
        {.callAddress = routineAddress(call_semidirect), .flags = capturing, .target = inA(name)});
  };
  nested.eax = capturingEntry("fta_fail_with");
  threadWord(tr::kValuesVectors) = nil();
  const testing_support::HostileAfterHook hook(
      {{.target = global(kSyscallSlot), .eax = makeFixnum(19), .edx = nil(), .ecx = 1},
       nested,
       five});
  const auto bignumWord = [](lispval x) { return lisp::wordAt(x, -0xe); };
  const auto singleOf = [](lispval x) {
    float f;
    std::memcpy(&f, &lisp::wordAt(x, -0xe), sizeof f);
    return f;
  };
  // One case per kind of boxing: unsigned bignum, signed bignum, double float and single float;
  // each check reads the boxed answer.
  const struct {
    const char* function;
    int32_t result;
    std::function<bool(lispval)> holds;
  } cases[] = {
      {"fta_fail_with", ff::kUnsignedType, [&](lispval x) { return bignumWord(x) == 0xffffffffu; }},
      {"fta_fail_far", ff::kSignedType,
       [&](lispval x) {  // sign and magnitude
         return (lisp::wordAt(x, lisp::kHeaderOffset) & 0xff00) != 0 &&
                bignumWord(x) == 0x7fffff00u + ENOTEMPTY;
       }},
      {"fta_fail_halved", ff::kDoubleType,
       [](lispval x) { return doubleOf(x) == ENOTEMPTY * 0.5; }},
      {"fta_fail_halved", ff::kSingleType,
       [&](lispval x) { return singleOf(x) == ENOTEMPTY * 0.5f; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.function) + " kind " + std::to_string(c.result));
    const lispval outer = capturingEntry(c.function);
    const lispval description = resultOf(c.result);
    // Each case starts with new space used up, so its own boxing collects exactly once.
    testing_support::useUpNewSpace();
    const uint32_t scavenges = ScavengeCt;
    const LispCallResult result =
        funcall(outer, {type(ff::kSignedType), makeFixnum(ENOTEMPTY)}, description);
    ASSERT_EQ(ScavengeCt, scavenges + 1);
    EXPECT_EQ(errno, EBADF) << "the nested call ran";
    EXPECT_EQ(lisp_errno, kEnotemptyForLisp) << "the word Lisp reads is the call's own again";
    EXPECT_TRUE(c.holds(result.eax));
    EXPECT_EQ(result.ecx, 2u);
    EXPECT_EQ(result.edx, makeFixnum(kEnotemptyForLisp));
  }
}

TEST_F(ForeignFuncall, ResolvesThroughBindAndCallAndReservesTheEntrysArgumentBytes) {
  // ff_funcall goes through bind_and_call, resolving the name in B, with the 64 argument bytes the
  // entry asks for reserved; the double argument comes back as the answer.
  const lispval e = entry({.name = u"ftb_fail_keeping",
                           .callAddress = routineAddress(bind_and_call),
                           .argumentBytes = 64});
  const LispCallResult result =
      funcall(e, {type(ff::kSignedType), makeFixnum(1), type(ff::kDoubleType), doubleFloat(-0.25)},
              resultOf(ff::kDoubleType));
  EXPECT_EQ(doubleOf(result.eax), -0.25);
  EXPECT_EQ(word(e, ev::kCallAddress), inB("ftb_fail_keeping"));
}

TEST_F(ForeignFuncall, AConversionFunctionGetsTheOperationTypeExtraAndValue) {
  const lispval extra = makeFixnum(99);
  // A conversion list holds a function symbol, a type and an extra. The function is called with
  // ecx 4: the operation symbol in eax, the type in edx, then the extra and the value on the
  // stack.
  const lispval conversion =
      objects.cons(handler_, objects.cons(type(ff::kSignedType), objects.cons(extra, nil())));
  testing_support::resetRecorder(makeFixnum(10));
  const LispCallResult result =
      funcall(direct("fta_negate"), {conversion, makeFixnum(4)}, resultOf(ff::kSignedType));
  // The conversion's answer, 10, is what gets passed, so fta_negate returns -10.
  EXPECT_EQ(result.eax, makeFixnum(-10));
  ASSERT_EQ(lisp_recorder_log.count, 1u);
  const testing_support::RecordedCall& c = lisp_recorder_log.calls[0];
  EXPECT_EQ(c.ecx, 4u);
  EXPECT_EQ(c.eax, global(ff::kWordConversion));
  EXPECT_EQ(c.edx, type(ff::kSignedType));
  EXPECT_EQ(c.stack[2], extra);
  EXPECT_EQ(c.stack[3], makeFixnum(4));
}

TEST_F(ForeignFuncall, FlagBit9OffersPlainValuesToTheHooks) {
  testing_support::resetRecorder(makeFixnum(9));  // both hooks answer 9
  // With kConversionHook set, both hooks see the plain value 3, and the hooks' answer 9 is passed,
  // giving -9.
  const LispCallResult result =
      funcall(direct("fta_negate", ev::kConversionHook), {type(ff::kSignedType), makeFixnum(3)},
              resultOf(ff::kSignedType));
  EXPECT_EQ(result.eax, makeFixnum(-9));
  ASSERT_EQ(lisp_recorder_log.count, 2u);
  EXPECT_EQ(lisp_recorder_log.calls[0].eax, makeFixnum(3));
  EXPECT_EQ(lisp_recorder_log.calls[1].eax, makeFixnum(3));

  testing_support::resetRecorder(nil());  // the test hook declines
  EXPECT_EQ(funcall(direct("fta_negate", ev::kConversionHook),
                    {type(ff::kSignedType), makeFixnum(3)}, resultOf(ff::kSignedType))
                .eax,
            makeFixnum(-3));
  // When the test hook declines, the conversion hook is not called and 3 passes unchanged.
  EXPECT_EQ(lisp_recorder_log.count, 1u);
}

TEST_F(ForeignFuncall, ArgumentsThatCannotBePassedAreError54WithoutACall) {
  const lispval e = direct("fta_negate");
  const lispval aCons = objects.cons(nil(), nil());
  const lispval unknownType = objects_->makeSymbol(nil());
  const lispval noFunction =
      objects.cons(makeFixnum(5), nil());  // a conversion list without a symbol
  struct Case {
    std::vector<lispval> pairs;
    lispval datum;
  };
  // A cons passed as signed or as double, an unknown type symbol, and a conversion list without a
  // symbol each raise error 54 with that datum, and the callee is not called.
  for (const Case& c :
       {Case{{type(ff::kSignedType), aCons}, aCons}, Case{{type(ff::kDoubleType), aCons}, aCons},
        Case{{unknownType, makeFixnum(1)}, unknownType},
        Case{{noFunction, makeFixnum(1)}, noFunction}}) {
    testing_support::resetRecorder(kHandlerResult);
    const LispCallResult result = funcall(e, c.pairs, resultOf(ff::kSignedType));
    EXPECT_EQ(result.eax, kHandlerResult);
    ASSERT_EQ(lisp_recorder_log.count, 1u);
    EXPECT_EQ(lisp_recorder_log.calls[0].eax, makeFixnum(54));
    EXPECT_EQ(lisp_recorder_log.calls[0].edx, c.datum);
  }
  // An odd count, and a first argument that is no entry-vec.
  testing_support::resetRecorder(kHandlerResult);
  // A count of 3 leaves the pair words unmatched; the datum is the count as a fixnum.
  LispCallSetup odd = setupFor(kFfFuncallSlot, e, type(ff::kSignedType), 3);
  odd.stack[2] = makeFixnum(1);
  EXPECT_EQ(call(odd).eax, kHandlerResult);
  EXPECT_EQ(lisp_recorder_log.calls[0].edx, makeFixnum(3));
  testing_support::resetRecorder(kHandlerResult);
  // A fixnum stands where the entry should be, and the datum is that fixnum.
  EXPECT_EQ(funcall(makeFixnum(1), {}, resultOf(ff::kSignedType)).eax, kHandlerResult);
  EXPECT_EQ(lisp_recorder_log.calls[0].edx, makeFixnum(1));
}

TEST_F(ForeignFuncall, ApplyLaysTheListsOutAsPairs) {
  // ff_apply takes the entry in eax, the result description in edx, then a list of types and a
  // list of values, and pairs them in order: 4 and 0.5 give 2.0.
  LispCallSetup setup = setupFor(kFfApplySlot, direct("fta_scale"), resultOf(ff::kDoubleType), 4);
  setup.stack[2] = objects.cons(type(ff::kSignedType), objects.cons(type(ff::kDoubleType), nil()));
  setup.stack[3] = objects.cons(makeFixnum(4), objects.cons(doubleFloat(0.5), nil()));
  const LispCallResult result = call(setup);
  EXPECT_EQ(doubleOf(result.eax), 2.0);

  // Descriptions running out are nil: the value passes as a native word.
  LispCallSetup shortTypes =
      setupFor(kFfApplySlot, direct("fta_add"), resultOf(ff::kSignedType), 4);
  shortTypes.stack[2] = nil();
  shortTypes.stack[3] = objects.cons(makeFixnum(4), objects.cons(makeFixnum(5), nil()));
  EXPECT_EQ(call(shortTypes).eax, makeFixnum(9));

  // A circular values list is refused after 1024 elements, with the list.
  const lispval ring = objects.cons(makeFixnum(1), nil());
  // The list points back to itself, so walking it only stops at the 1024-element limit.
  lisp::cdr(ring) = ring;
  testing_support::resetRecorder(kHandlerResult);
  LispCallSetup endless = setupFor(kFfApplySlot, direct("fta_add"), resultOf(ff::kSignedType), 4);
  endless.stack[2] = nil();
  endless.stack[3] = ring;
  EXPECT_EQ(call(endless).eax, kHandlerResult);
  ASSERT_EQ(lisp_recorder_log.count, 1u);
  EXPECT_EQ(lisp_recorder_log.calls[0].eax, makeFixnum(54));
  EXPECT_EQ(lisp_recorder_log.calls[0].edx, ring);
}

}  // namespace
