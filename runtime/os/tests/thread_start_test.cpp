// Lisp threads started on real OS threads over a laid-out heap and a set-up
// registry, their exit, callbacks into Lisp from native and from Lisp
// threads, the launcher's exit hook, and the thread test hook. The Lisp
// start function and the Lisp callbacks are recording stand-ins; the start
// function does what the Lisp side does for an immigrant record (thread
// operation 26). Every test is bounded by a watchdog.
#include "runtime/os/thread_start.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "runtime/os/tests/lisp_thread_fixture.h"
#include "runtime/rs/stack_limits.h"
#include "testing/buffer_before_a_hole.h"

namespace {

using namespace lisp_thread_test;

// ---- starting a Lisp thread ----

TEST_F(ThreadStart, AStartedThreadRunsItsStartFunctionWithAFreshBindingStateAndFreesItsRecord) {
  testing_support::Watchdog watchdog("thread life", 30s, [&] { return describe(); });
  uint32_t* record = newLispThread();
  // Read the registry index before the run, since the record is freed when the thread ends; the
  // start function should see this index as the heap owner, and the entry event should log it.
  const auto index = word(record, tr::kRegistryIndex);
  // Snapshot the log sequence so that loggedSince and logged return only the events this test
  // causes.
  const uint32_t sequence = mplog_sequence;
  // The checks below need the thread to have ended, because they read the record only after its
  // exit.
  runToTheEnd(record);

  const StartSeen& s = g_start;
  EXPECT_EQ(s.runs, 1);
  EXPECT_EQ(s.record, address(record));
  EXPECT_TRUE(s.sawItsOwnRecord);
  EXPECT_EQ(s.state, tr::kStateRunning);
  // The heap owner seen during the run is the thread's own registry index, so the thread ran
  // holding the heap.
  EXPECT_EQ(s.heapOwner, static_cast<int32_t>(index));
  EXPECT_TRUE(lisp::isFixnum(s.osIdSlot) && s.osIdSlot != makeFixnum(0));
  EXPECT_EQ(s.bindingTop, 0u);
  EXPECT_EQ(s.bindingRoom, ts::kBindingStackRoom);
  EXPECT_EQ(s.specialFill, 0u);
  EXPECT_EQ(s.word65, 0u);
  EXPECT_EQ(s.catchChain, 0u);
  EXPECT_EQ(s.leafCallStack, nilval);
  EXPECT_EQ(s.clinkHead, tr::kEmptyClinkChain);
  EXPECT_EQ(s.skipStackScan, 0);
  EXPECT_NE(s.stackBase, 0u);
  // The stack limit lies in the thread's own stack, under its base.
  EXPECT_LT(s.stackLimit, s.stackBase);
  // This bounds the limit to within 64 MiB under the base; it does not check an exact stack size.
  EXPECT_GT(s.stackLimit, s.stackBase - 64 * 1024 * 1024);
  EXPECT_EQ(s.startMarker, nilval);
  EXPECT_TRUE(lisp::isOther(s.bindingStack)) << "a 512-word direct sysvector";
  // The header word at offset -0x12 must carry 4 * 512 + 12, which is 2060, above its low 8 bits
  // for this 512-word vector.
  EXPECT_EQ(lisp::wordAt(s.bindingStack, -0x12) >> 8, 4u * 512 + 12);
  // Both the element and the index equal the registry index plus one; for example, index 3 gives
  // element 4 and fixnum 4.
  EXPECT_EQ(s.bindingElement, index + 1);
  EXPECT_EQ(s.bindingIndex, makeFixnum(static_cast<int32_t>(index) + 1));

  // The record is back on the available list; the count is the test thread's.
  EXPECT_TRUE(onAvailableList(record));
  EXPECT_EQ(word(record, tr::kState), tr::kStateDead);
  EXPECT_EQ(word(record, tr::kBindingStack), nilval) << "left to the collector";
  EXPECT_EQ(word(record, tr::kWakeEvent), 0u);
  EXPECT_EQ(word(record, tr::kOsThreadHandle), 0u);
  EXPECT_EQ(word(record, tr::kOsIdSlot), nilval);
  // A count of 1 means that only the test thread is still counted as a Lisp thread.
  EXPECT_EQ(vxm_thread_control.lispThreadCount, 1u);
  EXPECT_EQ(lisp::heap_lock::readyHead(), nullptr);
  // -2 is the owner index this file treats as a free heap, and with an empty ready queue nobody
  // holds or waits for the heap.
  EXPECT_EQ(vxm_thread_control.heapOwnerIndex, -2);
  const auto entries = loggedSince(sequence);
  // The entry event carries the registry index and the exit event carries 1. Both are searched in
  // the same vector, so comparing the iterators checks that the entry came first.
  const auto entry =
      std::find(entries.begin(), entries.end(), std::pair{ev::kLispThreadEntry, index});
  const auto exit = std::find(entries.begin(), entries.end(), std::pair{ev::kLispThreadExit, 1u});
  EXPECT_NE(entry, entries.end());
  EXPECT_NE(exit, entries.end());
  EXPECT_LT(entry, exit);
}

// Installed as the thread-creation fault hook, it returns true, and the test then expects the
// start to fail with the record left new.
bool failCreation() {
  return true;
}

TEST_F(ThreadStart,
       AStartIsRefusedForANonRecordOrARecordThatIsNotNewAndUndoneWhenNoThreadCanBeMade) {
  testing_support::Watchdog watchdog("refused starts", 30s, [&] { return describe(); });
  uint32_t* record = newLispThread();
  // kNotARecord marks cases whose value is not the record, so the loop leaves the record's state
  // alone for them.
  constexpr uint32_t kNotARecord = 0xbad;
  struct Case {
    const char* what;
    lispval value;
    uint32_t state;
    lispval expected;
  } cases[] = {
      {"a fixnum", makeFixnum(4), kNotARecord, makeFixnum(-1)},
      {"nil", nilval, kNotARecord, makeFixnum(-1)},
      {"a running record", tagged(record), tr::kStateRunning, makeFixnum(-2)},
      {"a starting record", tagged(record), tr::kStateStarting, makeFixnum(-2)},
      {"a dead record", tagged(record), tr::kStateDead, makeFixnum(-2)},
  };
  // A non-record is refused with -1 and a record in any state but new with -2; either way the
  // record's state is not touched.
  for (const Case& c : cases) {
    if (c.state != kNotARecord) word(record, tr::kState) = c.state;
    EXPECT_EQ(start_vxm_thread(c.value), c.expected) << c.what;
    if (c.state != kNotARecord) {
      EXPECT_EQ(word(record, tr::kState), c.state) << c.what;
    }
  }

  // Set the state back to new, because the last case left the record marked dead.
  word(record, tr::kState) = tr::kStateNew;
  // Clear the hook right after the failed start so that the starts below can make real threads.
  platform::setThreadCreationFaultHook(failCreation);
  const lispval failed = start_vxm_thread(tagged(record));
  platform::setThreadCreationFaultHook(nullptr);
  // A creation failure answers a nonzero fixnum and undoes the start: the state is new again, and
  // the wake event, second handle and OS thread id are all 0.
  EXPECT_TRUE(lisp::isFixnum(failed) && failed != makeFixnum(0)) << failed;
  EXPECT_EQ(word(record, tr::kState), tr::kStateNew);
  EXPECT_EQ(word(record, tr::kWakeEvent), 0u);
  EXPECT_EQ(word(record, tr::kSecondHandle), 0u);
  EXPECT_EQ(word(record, tr::kOsThreadId), 0u);

  // New again, it starts later; a second start meanwhile is refused.
  std::atomic<bool> release{false};
  // The body spins until it is released, so the thread is still alive when the second start is
  // tried.
  g_lispBody = [&](uint32_t*) {
    while (!release) std::this_thread::sleep_for(1ms);
  };
  const uint32_t sequence = mplog_sequence;
  // The first start answers nil. A second start while the thread lives is refused with -2, the
  // same answer the loop got for running and starting records.
  ASSERT_EQ(start_vxm_thread(tagged(record)), nilval);
  EXPECT_EQ(start_vxm_thread(tagged(record)), makeFixnum(-2));
  release = true;
  // Wait for the exit event before reading g_start.runs, so that the single run is complete.
  ASSERT_TRUE(eventually([&] { return !logged(sequence, ev::kLispThreadExit).empty(); }))
      << describe();
  EXPECT_EQ(g_start.runs, 1);
}

// ---- callbacks ----

struct NativeCaller {
  std::atomic<int> calls{0};
  std::vector<uint32_t> results;
};

TEST_F(ThreadStart, ANativeThreadCallingInBeforeMultiprocessingWaitsThenRegistersOnce) {
  testing_support::Watchdog watchdog("immigrant", 30s, [&] { return describe(); });
  const uint32_t sequence = mplog_sequence;
  std::vector<uint32_t> results;
  std::vector<uint32_t> states;
  std::atomic<bool> done{false};
  bool limitInItsStack = false;
  // This thread has no record until it calls in. Each call passes the address of a word and 5, and
  // the callback answers their sum, so 10, 20 and 30 give 15, 25 and 35.
  std::thread native([&] {
    for (uint32_t argument : {10u, 20u, 30u}) {
      results.push_back(acquire_heap_around_lisp_call(address(&argument), 5));
      states.push_back(word(callerRecord(), tr::kState));
    }
    // here is a local of this thread, so the 64 MiB window around it checks that the record's
    // limit lies in this thread's own stack.
    const uint32_t limit = word(callerRecord(), tr::kStackLimit), here = address(&limit);
    limitInItsStack = limit < here && limit > here - 64 * 1024 * 1024;
    done = true;
  });
  // After a second without multiprocessing, the caller must still be blocked with no callback run.
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(done) << "it waits for multiprocessing";
  EXPECT_EQ(g_callbacks, 0);
  // Code -4 sets scheduler_started to 1, as the hook-code test checks, and that releases the
  // waiting caller.
  EXPECT_EQ(mp_test_action(-4, 0), 0);
  ASSERT_TRUE(eventually([&] { return done.load(); })) << describe();
  native.join();
  EXPECT_EQ(results, (std::vector<uint32_t>{15, 25, 35}));
  EXPECT_EQ(states, (std::vector<uint32_t>(3, tr::kStateCallbackDone)));
  EXPECT_TRUE(limitInItsStack) << "its record's stack limit";
  // Three calls but a single first-callback event: the thread registers on its first call only and
  // keeps that record.
  EXPECT_EQ(logged(sequence, ev::kFirstCallback).size(), 1u);
  // Code -2 answers the immigrant count.
  EXPECT_EQ(mp_test_action(-2, 0), 1) << "one immigrant";
  EXPECT_EQ(vxm_thread_control.heapOwnerIndex, -2) << "the heap is free again";
  EXPECT_EQ(lisp::heap_lock::readyHead(), nullptr);
  EXPECT_EQ(g_ownerFaults, 0);
  // The first-callback event's second value is the immigrant's registry index, which is used here
  // to find its record.
  uint32_t* immigrant =
      vxm_thread_control.registryTable[logged(sequence, ev::kFirstCallback)[0].second];
  EXPECT_EQ(word(immigrant, tr::kCallbackFlag), 1u);
  EXPECT_EQ(word(immigrant, ts::kSlot18), makeFixnum(2));
  EXPECT_EQ(word(immigrant, ts::kSlot25), makeFixnum(1));
  EXPECT_EQ(word(immigrant, tr::kCallbackMarker), makeFixnum(1));
  EXPECT_EQ(word(immigrant, tr::kPriority), 0u);
}

// ---- a stack too small for an overflow's report ----

namespace sl = lisp::stack_limits;

// A Lisp thread whose stack size asks for less than the overflow's
// reserve, its report's room and some Lisp need is refused at the start:
// the C runtime's "invalid argument", the record new again, nothing run.
// From the smallest size accepted up, the thread's limit lies in its own
// stack (which the C library may make larger than asked, reusing one an
// ended thread left), kOverflowRoom above its floor, with Lisp room under
// its base.
TEST_F(ThreadStart, AStackTooSmallForTheOverflowsReportIsRefusedAtTheStart) {
  testing_support::Watchdog watchdog("small stacks", 60s, [&] { return describe(); });
  constexpr lispval kInvalidArgument = makeFixnum(22);
  const struct {
    uint32_t bytes;
    bool accepted;
  } cases[] = {
      {16 * 1024, false},
      {32 * 1024, false},
      {48 * 1024, false},
      {64 * 1024, false},
      {sl::kMinimumStackBytes - 0x1000, false},
      {sl::kMinimumStackBytes, true},
      {1024 * 1024, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bytes << " bytes");
    // Reset per case so that an accepted case's checks see only its own run.
    g_start = StartSeen{};
    uint32_t* record = newLispThread();
    // The requested stack size travels to the start as a fixnum in the record.
    word(record, tr::kStackSize) = makeFixnum(static_cast<int32_t>(c.bytes));
    if (!c.accepted) {
      EXPECT_EQ(start_vxm_thread(tagged(record)), kInvalidArgument);
      EXPECT_EQ(word(record, tr::kState), tr::kStateNew);
      EXPECT_EQ(word(record, tr::kWakeEvent), 0u);
      EXPECT_EQ(word(record, tr::kOsThreadId), 0u) << "no thread started";
      continue;
    }
    runToTheEnd(record);
    const StartSeen& s = g_start;
    ASSERT_EQ(s.runs, 1);
    // The limit sits exactly kOverflowRoom above the floor, leaving the overflow's reserve beneath
    // it.
    EXPECT_EQ(s.stackLimit, s.stackFloor + sl::kOverflowRoom);
    EXPECT_LE(s.stackLimit + sl::kLispRoom, s.stackBase) << "Lisp room under the base";
    EXPECT_GE(s.stackBytes, c.bytes) << "the stack asked for, or one larger";
    EXPECT_GT(s.stackFloor, s.stackLowest) << "the floor in its own stack";
    EXPECT_LT(s.stackFloor, s.stackBase);
  }
  EXPECT_EQ(g_start.runs, 1) << "only the accepted threads ran";
}

// A native thread calls into Lisp on its own stack: with less room below
// the call than the overflow's reserve, its report's room and some Lisp
// need, the call is refused (it answers 0 and runs nothing); with room it
// runs. The threads run on stacks of exactly their size (the C library
// would hand a small request a larger stack it keeps from an earlier
// thread).
TEST_F(ThreadStart, ANativeThreadWhoseStackIsTooSmallIsRefusedItsCallIntoLisp) {
  testing_support::Watchdog watchdog("small native stacks", 60s, [&] { return describe(); });
  EXPECT_EQ(mp_test_action(-4, 0), 0);  // multiprocessing has started
  struct Call {
    uint32_t argument = 10;
    uint32_t result = 99;
  };
  const struct {
    uint32_t bytes;
    bool refused;
  } cases[] = {{64 * 1024, true}, {sl::kMinimumRoom, true}, {512 * 1024, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bytes << " bytes");
    g_callbacks = 0;
    Call call;
    // Allocate one spare page so that the page-aligned start still leaves c.bytes. For example,
    // data at 0x1234 rounds up to 0x2000, skipping 0xdcc bytes, which is less than 4096.
    std::vector<uint8_t> stack(c.bytes + 4096);
    void* low = reinterpret_cast<void*>((address(stack.data()) + 4095) & ~4095u);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // With the stack set explicitly, the thread runs on exactly this buffer, so the room below the
    // call is known.
    ASSERT_EQ(pthread_attr_setstack(&attributes, low, c.bytes), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attributes,
                  [](void* argument) -> void* {
                    auto& call = *static_cast<Call*>(argument);
                    call.result = acquire_heap_around_lisp_call(address(&call.argument), 5);
                    return nullptr;
                  },
                  &call),
              0);
    pthread_attr_destroy(&attributes);
    pthread_join(thread, nullptr);
    // A refused call answers 0 and runs no callback; an accepted one answers 10 + 5 = 15 from one
    // callback.
    EXPECT_EQ(call.result, c.refused ? 0u : 15u);
    EXPECT_EQ(g_callbacks, c.refused ? 0 : 1);
  }
}

TEST_F(ThreadStart, ALispThreadOutInAForeignCallOwnsTheHeapDuringItsCallbackAndReturnsInState14) {
  testing_support::Watchdog watchdog("native callback", 30s, [&] { return describe(); });
  // The test thread is the first Lisp thread; it goes out into a foreign call.
  vxm_grab_heap_control(first_);
  vxm_release_heap_for_sdcall_t(first_, 0);
  ASSERT_EQ(word(first_, tr::kState), tr::kStateInForeignCall);
  uint32_t argument = 7;
  // A callback from the thread that is out in the foreign call: 7 + 2 = 9. The thread takes the
  // heap for the callback and gives it back afterward, so the heap ends free and the record is
  // back in the foreign-call state.
  EXPECT_EQ(acquire_heap_around_lisp_call(address(&argument), 2), 9u);
  EXPECT_EQ(g_callbacks, 1);
  EXPECT_EQ(g_ownerFaults, 0) << "it owned the heap during the callback";
  EXPECT_EQ(word(first_, tr::kState), tr::kStateInForeignCall);
  EXPECT_EQ(vxm_thread_control.heapOwnerIndex, -2);
  EXPECT_EQ(lisp::heap_lock::readyHead(), nullptr);
  // A callback slot without a function reaches the missing-callback report.
  EXPECT_EQ(lisp_missing_stub_1(), kMissingCallbackResult);
  EXPECT_EQ(word(first_, tr::kState), tr::kStateInForeignCall);
}

TEST_F(ThreadStart, ACallbackOnTheHeapOwnerKeepsTheHeap) {
  testing_support::Watchdog watchdog("owner callback", 30s, [&] { return describe(); });
  vxm_grab_heap_control(first_);
  uint32_t argument = 40;
  // 40 + 2 = 42. Because the caller already owns the heap, it still holds the heap at index 0 and
  // stays running afterward.
  EXPECT_EQ(acquire_heap_around_lisp_call(address(&argument), 2), 42u);
  EXPECT_EQ(vxm_thread_control.heapOwnerIndex, 0);
  EXPECT_EQ(word(first_, tr::kState), tr::kStateRunning);
  // Give the heap back so that the owner index is free again when the test ends.
  lisp::heap_lock::releaseOffQueue(first_, 0, 0);
}

// ---- ending ----

struct ExitRun {
  // Set to 1 by the exit, as the test checks; notify is the id of the thread that is sent the quit
  // message.
  int32_t doneFlag = 0;
  uint32_t notify = 0;
  uint32_t* record = nullptr;
  bool registerFirst = true;
};

// With registerFirst, the thread registers while holding the heap and the ready-queue lock, then
// takes heap control with its new record. Either way it then exits with status 3.
uint32_t exitingThread(void* argument) {
  auto& run = *static_cast<ExitRun*>(argument);
  if (run.registerFirst) {
    // The heap is grabbed before the ready queue is locked, and both are released in reverse order
    // around the registration.
    vxm_grab_heap();
    lisp::registry::lockReadyQueue();
    run.record = vxm_thread_control.registryTable[vxm_register_thread()];
    lisp::registry::unlockReadyQueue();
    vxm_release_heap();
    vxm_grab_heap_control(run.record);
  }
  vxm_thread_exit(3, &run.doneFlag, run.notify);
}

TEST_F(ThreadStart, TheExitHookEndsTheThreadWithItsStatusAndTellsTheWaiter) {
  testing_support::Watchdog watchdog("exit hook", 30s, [&] { return describe(); });
  // The test thread needs a message queue for the exit's quit message to be posted to it.
  platform::ensureMessageQueue();
  // Both paths are tried: a thread with a record of its own, and a thread that never registered.
  for (const bool registered : {true, false}) {
    ExitRun run;
    run.notify = platform::currentThreadId();
    run.registerFirst = registered;
    const uint32_t threadsBefore = vxm_thread_control.lispThreadCount;
    const platform::Handle thread = platform::createThread(exitingThread, &run, 0, nullptr);
    ASSERT_NE(thread, platform::kNoHandle);
    // Wait up to 20000 ms; 0 means that the one handle given was signalled.
    ASSERT_EQ(platform::waitForAny({&thread, 1}, 20000), 0) << describe();
    uint32_t status = 0;
    EXPECT_TRUE(platform::exitCodeOf(thread, &status));
    EXPECT_EQ(status, 3u);
    platform::closeHandle(thread);
    EXPECT_EQ(run.doneFlag, 1);
    platform::Message message{};
    // The quit message carries the exit status in wParam and kQuitLongParameter in lParam.
    ASSERT_TRUE(platform::peekMessage(&message, true));
    EXPECT_EQ(message.message, platform::kQuitMessage);
    EXPECT_EQ(message.wParam, 3u);
    EXPECT_EQ(message.lParam, ts::kQuitLongParameter);
    // An unregistered thread has no record to inspect, and the count does not change for it.
    if (!registered) continue;
    EXPECT_EQ(word(run.record, tr::kState), tr::kStateDead);
    EXPECT_EQ(word(run.record, tr::kOsThreadHandle), 0u);
    EXPECT_EQ(word(run.record, tr::kWakeEvent), 0u);
    EXPECT_EQ(vxm_thread_control.heapOwnerIndex, -2);
    EXPECT_EQ(lisp::heap_lock::readyHead(), nullptr) << "released off the ready queue";
    EXPECT_EQ(vxm_thread_control.lispThreadCount, threadsBefore - 1);
  }
}

// The first Lisp thread ending with nobody to tell: no Lisp thread is left,
// so the process ends with the status rather than living on in its service
// threads.
TEST_F(ThreadStart, TheLastLispThreadEndingWithNobodyToTellEndsTheProcess) {
  // The threadsafe style re-runs the test binary for the child, which matters because this process
  // already has other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // With no done flag and no thread to tell, the last Lisp thread's exit ends the process with
  // status 7.
  EXPECT_EXIT(vxm_thread_exit(7, nullptr, 0), testing::ExitedWithCode(7), "");
}

// Thread operation 5, as Lisp code calls it from the thread's start function.
void leaveByOperationFive(uint32_t* self) {
  // Operation 5 is meant to end the thread, so any return from it is reported as a failure.
  c_thread_operation(tagged(self), nilval, makeFixnum(5), nilval);
  ADD_FAILURE() << "operation 5 came back";
}

TEST_F(ThreadStart, AThreadLeavingByOperationFiveGivesBackWhatItsEndGivesBack) {
  testing_support::Watchdog watchdog("operation 5", 30s, [&] { return describe(); });
  uint32_t* record = newLispThread();
  // The clock queue: header, another entry, then the thread's own entry.
  ClockEntryInMemory header, other, own;
  const lispval h = header.tagged(), o = other.tagged(), e = own.tagged();
  for (auto [entry, next, previous] : {std::tuple{&header, o, e}, {&other, e, h}, {&own, h, o}}) {
    entry->at(tr::kQueueNext) = next;
    entry->at(tr::kQueuePrevious) = previous;
    entry->at(lisp::thread_ops::kDueSeconds) = makeFixnum(entry == &header ? 0 : 100);
    entry->at(lisp::thread_ops::kDueMilliseconds) = makeFixnum(0);
  }
  // Install the header as the runtime's clock queue and point the record at its own entry, so that
  // the thread's exit can find and unlink that entry.
  lisp::thread_ops::setRuntimeGlobal(lisp::thread_ops::global::kClockQueueHeader, h);
  lisp::wordAt(tagged(record), lisp::thread_ops::kClockEntry) = e;
  g_lispBody = leaveByOperationFive;
  runToTheEnd(record);

  EXPECT_EQ(g_start.runs, 1);
  EXPECT_EQ(vxm_thread_control.lispThreadCount, 1u) << "the test thread's alone";
  EXPECT_EQ(word(record, tr::kState), tr::kStateDead);
  EXPECT_TRUE(onAvailableList(record));
  EXPECT_EQ(word(record, tr::kWakeEvent), 0u);
  EXPECT_EQ(word(record, tr::kOsThreadHandle), 0u);
  EXPECT_EQ(word(record, tr::kOsIdSlot), nilval);
  EXPECT_EQ(word(record, tr::kOsThreadId), 0u);
  EXPECT_EQ(word(record, tr::kBindingStack), nilval);
  // After the exit, the header and the other entry link only to each other in both directions, and
  // the thread's own entry has a nil next.
  EXPECT_EQ(header.at(tr::kQueueNext), o);
  EXPECT_EQ(other.at(tr::kQueueNext), h) << "the thread's entry is off the clock queue";
  EXPECT_EQ(header.at(tr::kQueuePrevious), o);
  EXPECT_EQ(own.at(tr::kQueueNext), nilval);
  EXPECT_EQ(lisp::heap_lock::readyHead(), nullptr);
  EXPECT_EQ(vxm_thread_control.heapOwnerIndex, -2);
  EXPECT_EQ(vxm_thread_control.environmentIndex, -1);
  // The heap is free for the test thread.
  vxm_grab_heap_control(first_);
  EXPECT_EQ(vxm_thread_control.heapOwnerIndex, 0);
  lisp::heap_lock::releaseOffQueue(first_, 0, 0);
}

// The first Lisp thread has left Lisp; the one Lisp thread still running
// leaves by operation 5: no Lisp thread is left, so the process ends. (Were
// the count left high, the process would live on in its service threads and
// the statement would return.)
TEST_F(ThreadStart, AProcessWhoseLastLispThreadLeavesByOperationFiveEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In the child, the test thread leaves Lisp as dead, so the new thread is the last Lisp thread.
  // The always-false wait gives it 20 s to leave by operation 5; if the process outlives that, the
  // statement returns and the death test fails.
  EXPECT_EXIT(
      {
        leave_lisp_thread(first_, tr::kStateDead, 0);
        g_lispBody = leaveByOperationFive;
        uint32_t* record = newLispThread();
        start_vxm_thread(tagged(record));
        eventually([] { return false; }, 20s);
      },
      testing::ExitedWithCode(0), "");
}

// A Lisp thread waiting on an OS event is out of Lisp for the wait: a
// foreign-call record (native code running: frame word 0) heads its chain
// while it waits and is gone after.
TEST_F(ThreadStart, AnOsEventWaitLinksAForeignCallRecordForItsLength) {
  testing_support::Watchdog watchdog("event wait", 60s, [&] { return describe(); });
  uint32_t* record = newLispThread();
  // The body reads the chain head before and after the wait, so the test can compare the head
  // during the wait with both.
  const uint32_t event = allocate_os_lock(1);
  std::atomic<uint32_t> headBefore{0}, headAfter{0}, result{99};
  g_lispBody = [&](uint32_t* self) {
    headBefore = word(self, tr::kClinkHead);
    result = wait_os_event(event);
    headAfter = word(self, tr::kClinkHead);
  };
  const uint32_t sequence = mplog_sequence;
  ASSERT_EQ(start_vxm_thread(tagged(record)), nilval);
  // Wait until the body has started and read its head.
  ASSERT_TRUE(eventually([&] { return headBefore != 0; })) << describe();
  // The head changes once the wait has linked its record.
  const bool linked = eventually([&] { return word(record, tr::kClinkHead) != headBefore; });
  uint32_t pushed[2] = {1, 1};
  // Copy the record's first two words: its link to the earlier head and its frame word.
  if (linked) std::memcpy(pushed, reinterpret_cast<const void*>(word(record, tr::kClinkHead)), 8);
  // Opening the lock ends the wait, after which the body reads the head again and the thread
  // exits.
  vxm_open_lock(event);
  ASSERT_TRUE(eventually([&] { return !logged(sequence, ev::kLispThreadExit).empty(); }))
      << describe();
  EXPECT_TRUE(linked);
  EXPECT_EQ(pushed[0], headBefore.load()) << "linked to the chain it found";
  EXPECT_EQ(pushed[1], 0u) << "native code runs";
  EXPECT_EQ(headAfter, headBefore) << "and unlinked after the wait";
  EXPECT_EQ(result, 0u);
  free_os_lock(event);
}

TEST_F(ThreadStart, AKilledLispThreadEndsAtItsNextRegrabAndLowersTheCount) {
  testing_support::Watchdog watchdog("kill", 30s, [&] { return describe(); });
  uint32_t* record = newLispThread();
  std::atomic<bool> killed{false};
  g_lispBody = [&](uint32_t* self) {
    while (!killed) std::this_thread::sleep_for(1ms);
    lisp::heap_lock::releaseOffQueue(self, 0, 0);
    vxm_reacquire_heap_2(self);  // ends the thread
    ADD_FAILURE() << "a killed thread came back from its re-grab";
  };
  const uint32_t sequence = mplog_sequence;
  ASSERT_EQ(start_vxm_thread(tagged(record)), nilval);
  ASSERT_TRUE(eventually([&] { return g_start.runs == 1; })) << describe();
  // The count of 2 is the test thread plus this one.
  EXPECT_EQ(vxm_thread_control.lispThreadCount, 2u);
  // Killing a record answers that record, while a fixnum answers nullptr.
  EXPECT_EQ(kill_os_thread(tagged(record)), record);
  EXPECT_EQ(kill_os_thread(makeFixnum(1)), nullptr);
  killed = true;
  ASSERT_TRUE(eventually([&] { return word(record, tr::kState) == tr::kStateKilled; }))
      << describe();
  // The state turns to killed first; the wake event is cleared as the thread ends, and the count
  // then drops back to 1.
  ASSERT_TRUE(eventually([&] { return word(record, tr::kWakeEvent) == 0; })) << describe();
  EXPECT_EQ(vxm_thread_control.lispThreadCount, 1u);
  EXPECT_EQ(logged(sequence, ev::kKillOsThread).size(), 1u);
  EXPECT_EQ(logged(sequence, ev::kKilledThreadEnds).size(), 1u);
  // The heap is free for the test thread.
  vxm_grab_heap_control(first_);
  EXPECT_EQ(vxm_thread_control.heapOwnerIndex, 0);
  lisp::heap_lock::releaseOffQueue(first_, 0, 0);
}

// ---- concurrency ----

TEST_F(ThreadStart, SixteenImmigrantsCallBackWhileTwoLispThreadsCycleTheHeap) {
  // Fewer calls are made under an emulator, which keeps the run inside the watchdog's 110 s.
  const int kCallsEach = testing_support::runningUnderEmulator() ? 100 : 1000;
  constexpr int kImmigrants = 16;
  testing_support::Watchdog watchdog("callback stress", 110s, [&] { return describe(); });
  // Setting the flag directly means the immigrants do not wait for multiprocessing.
  scheduler_started = 1;
  std::atomic<int> immigrantsDone{0};
  // Each Lisp thread bumps g_owners while it holds the heap, and a nonzero previous value counts
  // as a second owner. It then releases and re-grabs the heap so the immigrants can get in, and it
  // stops once all of them are done.
  g_lispBody = [&](uint32_t* self) {
    while (immigrantsDone < kImmigrants) {
      if (g_owners.fetch_add(1) != 0) ++g_ownerFaults;
      --g_owners;
      lisp::heap_lock::releaseOffQueue(self, 0, 0);
      vxm_reacquire_heap_2(self);
    }
  };
  uint32_t* lisp1 = newLispThread();
  uint32_t* lisp2 = newLispThread();
  const uint32_t sequence = mplog_sequence;
  ASSERT_EQ(start_vxm_thread(tagged(lisp1)), nilval);
  ASSERT_EQ(start_vxm_thread(tagged(lisp2)), nilval);
  std::vector<std::thread> immigrants;
  std::atomic<int> wrongResults{0}, recordChanges{0};
  for (int t = 0; t < kImmigrants; ++t)
    immigrants.emplace_back([&, t] {
      uint32_t* mine = nullptr;
      for (int call = 0; call < kCallsEach; ++call) {
        // Each argument is unique per immigrant and call, and the expected answer is argument + t;
        // for example, immigrant 3 on call 7 passes 30007 and expects 30010.
        uint32_t argument = static_cast<uint32_t>(t * 10000 + call);
        if (acquire_heap_around_lisp_call(address(&argument), t) != argument + t) ++wrongResults;
        // After each call, callerRecord must answer the same record as before.
        uint32_t* record = callerRecord();
        if (mine && record != mine) ++recordChanges;
        mine = record;
      }
      ++immigrantsDone;
    });
  for (std::thread& t : immigrants) t.join();
  // Both Lisp threads must log their exit, which they do only after the immigrants have finished.
  ASSERT_TRUE(eventually([&] { return logged(sequence, ev::kLispThreadExit).size() == 2; }, 60s))
      << describe();
  EXPECT_EQ(g_ownerFaults, 0) << "never two owners";
  EXPECT_EQ(wrongResults, 0);
  EXPECT_EQ(recordChanges, 0) << "each immigrant keeps one record";
  EXPECT_EQ(g_callbacks, kImmigrants * kCallsEach);
  // 16 + 3 = 19 records: one per immigrant plus three more.
  EXPECT_EQ(vxm_thread_control.registryCount, uint32_t{kImmigrants + 3});
  EXPECT_EQ(vxm_thread_control.immigrantCount, uint32_t{kImmigrants});
  EXPECT_EQ(vxm_thread_control.lispThreadCount, 1u);
}

// ---- native threads for built-in routines and the test hook ----

std::atomic<int> g_countdownCalls{0};
std::vector<std::pair<int32_t, int32_t>> g_countdownSeen;
std::atomic<bool> g_countdownDone{false};
// Logs each call. It answers 0 once counter is 96, and otherwise previous + 1. The expected trace
// (100,1), (99,2), ... (96,5) shows the counter falling by one per call and each answer fed back
// in as previous.
int32_t countdown(int32_t counter, int32_t previous) {
  g_countdownSeen.emplace_back(counter, previous);
  const int32_t result = counter == 96 ? 0 : previous + 1;
  if (result == 0) g_countdownDone = true;
  return result;
}

std::atomic<int> g_doublingCalls{0};
std::atomic<uint32_t> g_doublingLast{0};
// Reads the bits as a float, doubles it and returns the new bits, recording the last result and
// the number of calls.
uint32_t doubling(uint32_t bits) {
  const uint32_t result = std::bit_cast<uint32_t>(std::bit_cast<float>(bits) * 2.0f);
  g_doublingLast = result;
  ++g_doublingCalls;
  return result;
}

TEST_F(ThreadStart, TheBuiltInRoutinesRunOnNativeThreadsByNumberAndThroughTheTestHook) {
  testing_support::Watchdog watchdog("built-in routines", 30s, [&] { return describe(); });
  struct Case {
    const char* what;
    std::function<int32_t()> start;
  };
  const auto countdownRuns = [&](const std::function<int32_t()>& start) {
    g_countdownSeen.clear();
    g_countdownDone = false;
    EXPECT_EQ(start(), 0);
    ASSERT_TRUE(eventually([] { return g_countdownDone.load(); }));
    EXPECT_EQ(g_countdownSeen, (std::vector<std::pair<int32_t, int32_t>>{
                                   {100, 1}, {99, 2}, {98, 3}, {97, 4}, {96, 5}}));
  };
  const auto doublingRuns = [&](const std::function<int32_t()>& start) {
    g_doublingCalls = 0;
    EXPECT_EQ(start(), 0);
    ASSERT_TRUE(eventually([] { return g_doublingCalls == 10; }));
    // After the tenth call, wait briefly to show that no eleventh call follows.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(g_doublingCalls, 10);
    EXPECT_EQ(g_doublingLast, std::bit_cast<uint32_t>(1024.0f));
  };
  const uint32_t countdownAddress = address(reinterpret_cast<void*>(countdown));
  const uint32_t doublingAddress = address(reinterpret_cast<void*>(doubling));
  // Each routine is started both by its number through vxm_c_thread_starter and through the test
  // hook, with -1 for countdown and -5 for doubling.
  countdownRuns([&] { return vxm_c_thread_starter(ts::kImmigrantTest, countdownAddress); });
  countdownRuns([&] { return mp_test_action(-1, countdownAddress); });
  doublingRuns([&] { return vxm_c_thread_starter(ts::kImmigrantTest2, doublingAddress); });
  doublingRuns([&] { return mp_test_action(-5, doublingAddress); });

  // The gate thread sets gate[0] to 1 and logs three events with 1, the gate's address and
  // 0xffffffff.
  alignas(8) uint32_t gate[2] = {0, 0};
  const uint32_t sequence = mplog_sequence;
  EXPECT_EQ(vxm_c_thread_starter(ts::kGateTest1, address(gate)), 0);
  ASSERT_TRUE(eventually([&] { return logged(sequence, ev::kGateTestThread).size() == 3; }));
  EXPECT_EQ(gate[0], 1u) << "opened";
  EXPECT_EQ(logged(sequence, ev::kGateTestThread),
            (std::vector<std::pair<uint32_t, uint32_t>>{{ev::kGateTestThread, 1},
                                                        {ev::kGateTestThread, address(gate)},
                                                        {ev::kGateTestThread, 0xffffffff}}));

  // A gate word in a hole is nobody's gate: the thread opens nothing and
  // ends as it does after opening one.
  testing_support::BufferBeforeAHole hole(4);
  ASSERT_NE(hole.data(), nullptr);
  // Four bytes past the start of a 4-byte buffer lands in the hole.
  const uint32_t inTheHole = address(hole.data() + 4);
  const uint32_t holeSequence = mplog_sequence;
  EXPECT_EQ(vxm_c_thread_starter(ts::kGateTest1, inTheHole), 0);
  // Even without a gate, three events are logged, and the last one matches the gate case.
  ASSERT_TRUE(eventually([&] { return logged(holeSequence, ev::kGateTestThread).size() == 3; }));
  EXPECT_EQ(logged(holeSequence, ev::kGateTestThread).back(),
            (std::pair<uint32_t, uint32_t>{ev::kGateTestThread, 0xffffffff}));

  // Numbers outside the known routines, on both sides, answer kUnknownRoutine.
  for (const int32_t unknown : {-1, 3, 100})
    EXPECT_EQ(vxm_c_thread_starter(unknown, 0), ts::kUnknownRoutine) << unknown;
}

TEST_F(ThreadStart, TheTestHookCodes) {
  testing_support::Watchdog watchdog("test hook", 30s, [&] { return describe(); });
  vxm_grab_heap_control(first_);  // Lisp code calls the hook
  // Set the kill request so that code -3 can be seen clearing it.
  word(first_, tr::kKillRequest) = 1;
  host::HostRecord host{};
  uint32_t* const savedRedir = redir;
  // Point redir at a local host record so that code -8 writes the Lisp thread id there; the saved
  // pointer is restored after the loop.
  redir = reinterpret_cast<uint32_t*>(&host);
  struct Case {
    int32_t code;
    int32_t expected;
    std::function<bool()> effect;
  } cases[] = {
      {-8, 0, [&] { return host.lispThreadId == identify_os_thread(); }},
      {-7, static_cast<int32_t>(vxm_thread_control.logAddress), nullptr},
      {-6, static_cast<int32_t>(address(&vxm_thread_control)), nullptr},
      {-4, 0, [] { return scheduler_started == 1; }},
      {-3, 0, [&] { return word(first_, tr::kKillRequest) == 0; }},
      {-2, 0, nullptr},
      {5, 0, [&] { return word(first_, ts::kTestActionResult) == 77u + 5; }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mp_test_action(c.code, 77), c.expected) << c.code;
    if (c.effect) {
      EXPECT_TRUE(c.effect()) << c.code;
    }
  }
  redir = savedRedir;
  EXPECT_EQ(g_ownerFaults, 0);
  // Give back the heap that the test took at its start.
  lisp::heap_lock::releaseOffQueue(first_, 0, 0);
}

}  // namespace
