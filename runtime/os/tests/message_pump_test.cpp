/*
 * Tests the message-pump entries Lisp code calls: the watch list of event handles kept in a thread
 * record, win_watchfor adding a descriptor's events to it, waking the Lisp thread by posting it a
 * message, the peek loop that dispatches window messages, and wrappers for send, focus and get.
 * Tests share record_ and the host table from HostTableTest. The Pump fixture drains the queue,
 * makes two windows run by recordingProcedure and hands them to the record as peekWindows. Every
 * dispatched message is then logged in seen, so each test can compare the log with what it posted.
 */
#include "runtime/os/message_pump.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/message_queue.h"
#include "platform/threads.h"
#include "platform/waitable.h"
#include "runtime/gc/gc_state.h"
#include "runtime/os/child_pipe_buffer.h"
#include "runtime/os/pseudo_descriptors.h"
#include "runtime/os/tests/host_table_fixture.h"
#include "runtime/os/tests/thread_record_fixture.h"
#include "runtime/rs/thread_record.h"
#include "testing/buffer_before_a_hole.h"
#include "testing/watchdog.h"

namespace {

using namespace std::chrono_literals;
using lisp::thread_record::kEventWatchList;
using lisp::thread_record::kSocketWatchCount;
using lisp::thread_record::kSocketWatchHandles;
using lisp::thread_record::kWatchCount;
using os_test::RecordInMemory;
using testing_support::Watchdog;

// Takes and discards each message queued for the calling thread; the loop can only end because a
// peek with true removes what it finds, so later counts of pending messages start from zero.
void drainQueue() {
  platform::Message message;
  while (platform::peekMessage(&message, true)) {
  }
}

// Reads the i-th 4-byte entry of the record's event watch list; for example, i = 9 reads the word
// at kEventWatchList + 36.
uint32_t watched(RecordInMemory& record, int i) {
  return record.at(kEventWatchList + 4 * i);
}

// The count stops at ten and the eleventh handle is dropped. A call with a nonzero second argument
// resets the count to zero, after which ten new handles fill entries 0 to 9 again.
TEST(EventWatch, TheEleventhHandleIsIgnoredAndAResetMakesRoomForTen) {
  RecordInMemory record;
  uint32_t* count = nullptr;
  for (uint32_t handle = 1; handle <= 11; ++handle)
    count = vxm_event_watch(handle, 0, record.tagged());
  ASSERT_EQ(count, &record.at(kWatchCount));
  EXPECT_EQ(*count, 10u);
  EXPECT_EQ(watched(record, 9), 10u);
  // Offset 40 is the eleventh entry, one past the ten the list holds.
  EXPECT_EQ(record.at(kEventWatchList + 40), 0u) << "nothing written past the list";
  // The reset returns the same count pointer, now reading zero.
  EXPECT_EQ(*vxm_event_watch(0, 1, record.tagged()), 0u);
  for (uint32_t handle = 21; handle <= 30; ++handle) vxm_event_watch(handle, 0, record.tagged());
  EXPECT_EQ(*count, 10u);
  EXPECT_EQ(watched(record, 0), 21u);
  EXPECT_EQ(watched(record, 9), 30u);
}

// Both calls append the same handle. A zero timeout only polls, and answer 0 means the handle at
// index 0 is signalled.
TEST(EventWatch, TheAlwaysSignalledEventIsOneAndSignalled) {
  RecordInMemory record;
  vxm_event_always_signalled(record.tagged());
  vxm_event_always_signalled(record.tagged());
  ASSERT_EQ(record.at(kWatchCount), 2u);
  EXPECT_EQ(watched(record, 0), watched(record, 1));
  const platform::Handle handles[] = {watched(record, 0)};
  EXPECT_EQ(platform::waitForAny(handles, 0), 0);
  EXPECT_EQ(platform::waitForAny(handles, 0), 0) << "manual reset: it stays signalled";
}

// ---- win_watchfor ----

class WatchFor : public os_test::HostTableTest {
 protected:
  // The thread record the watch entries write into.
  RecordInMemory record_;
};

// The descriptor's entry and the pipe buffer point at each other, which is how win_watchfor finds
// the pipe's lispEvent.
TEST_F(WatchFor, APipeWatchesItsLispSideEventOrTheAlwaysSignalledOne) {
  const int32_t live = lisp::os::liveChildPipeBuffers();
  auto* pipe = lisp::os::newChildPipeBuffer();
  const int32_t descriptor = allocate_pseudofd(0, host::kKindChildPipe);
  table_[descriptor].words[0] = reinterpret_cast<uintptr_t>(pipe);
  pipe->entry = &table_[descriptor];
  EXPECT_EQ(win_watchfor(descriptor, record_.tagged()), 0);
  EXPECT_EQ(watched(record_, 0), pipe->lispEvent);
  lisp::os::endChildPipe(pipe);
  // After the pipe has ended, the complemented descriptor still answers 0 but appends a handle
  // other than the pipe's event.
  EXPECT_EQ(win_watchfor(~descriptor, record_.tagged()), 0);
  ASSERT_EQ(record_.at(kWatchCount), 2u);
  EXPECT_NE(watched(record_, 1), pipe->lispEvent);

  // The null device and an out-of-range descriptor both answer -1 and append nothing.
  EXPECT_EQ(win_watchfor(host::kNullDeviceDescriptor, record_.tagged()), -1);
  EXPECT_EQ(win_watchfor(5000, record_.tagged()), -1);
  // Closing the descriptor releases the buffer, so the live count returns to its value before the
  // test.
  win_close(descriptor, nullptr);
  EXPECT_EQ(lisp::os::liveChildPipeBuffers(), live);
}

// The plain descriptor appends words[1] and words[2], and the complemented one appends words[1]
// and words[0], all to the socket list. kStopWatching empties both lists and answers the address
// of the watch count, truncated to 32 bits.
TEST_F(WatchFor, ASocketJoinsTheCallingThreadsSocketListAndMinus10000EmptiesBoth) {
  os_test::CallingThreadRecord calling(record_);
  const int32_t descriptor = allocate_pseudofd(55, host::kKindSocket);
  const uint32_t* events = table_[descriptor].words;
  EXPECT_EQ(win_watchfor(descriptor, record_.tagged()), 0);
  EXPECT_EQ(win_watchfor(~descriptor, record_.tagged()), 0);
  ASSERT_EQ(record_.at(kSocketWatchCount), 4u);
  const uint32_t expected[] = {events[1], events[2], events[1], events[0]};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(record_.at(kSocketWatchHandles + 4 * i), expected[i]);
  vxm_event_watch(7, 0, record_.tagged());

  const int32_t result = win_watchfor(lisp::os::kStopWatching, record_.tagged());
  EXPECT_EQ(result, static_cast<int32_t>(reinterpret_cast<uintptr_t>(&record_.at(kWatchCount))));
  EXPECT_EQ(record_.at(kWatchCount), 0u);
  EXPECT_EQ(record_.at(kSocketWatchCount), 0u);
  // The test closes the socket entry's three event handles itself.
  for (int i = 0; i < 3; ++i) platform::closeHandle(events[i]);
}

// ---- waking the Lisp thread ----

class Wakeup : public os_test::HostTableTest {};

// A second thread makes its queue, publishes its id and blocks in vxm_process_single_event. Once
// the id is stored as lispThreadId and 20 ms have passed, win_timersig posts the message that ends
// the wait.
TEST_F(Wakeup, WakeLispThreadEndsAMessageAwareWaitOfAnotherThread) {
  Watchdog watchdog("wake the Lisp thread", 10s);
  std::atomic<uint32_t> lispThread{0};
  int32_t result = -5;
  std::thread lisp([&] {
    platform::ensureMessageQueue();
    lispThread = platform::currentThreadId();
    result = vxm_process_single_event();
  });
  while (lispThread == 0) std::this_thread::sleep_for(1ms);
  record_.lispThreadId = lispThread;
  std::this_thread::sleep_for(20ms);
  win_timersig();
  lisp.join();
  EXPECT_EQ(result, 0) << "woken by a message, with no watched events";
}

// With no Lisp thread recorded, the timer signal posts nothing, so one pending event is counted
// only after wake_lisp_thread. That message is a user message whose wParam is 0.
TEST_F(Wakeup, TimerSignalWithoutALispThreadPostsNothing) {
  drainQueue();
  record_.lispThreadId = 0;
  win_timersig();
  EXPECT_EQ(process_pending_events(1), 0);
  record_.lispThreadId = platform::currentThreadId();
  wake_lisp_thread();
  EXPECT_EQ(process_pending_events(1), 1);
  platform::Message message;
  ASSERT_TRUE(platform::peekMessage(&message, true));
  EXPECT_EQ(message.message, platform::kUserMessage);
  EXPECT_EQ(message.wParam, 0u);
}

// The first event starts unsignalled and the second signalled, so the wait answers 1 without any
// message.
TEST_F(Wakeup, ASingleEventWaitEndsOnAWatchedEvent) {
  Watchdog watchdog("single event", 10s);
  RecordInMemory record;
  os_test::CallingThreadRecord calling(record);
  drainQueue();
  const platform::Handle first = platform::createEvent(true, false);
  const platform::Handle second = platform::createEvent(true, true);
  vxm_event_watch(first, 0, record.tagged());
  vxm_event_watch(second, 0, record.tagged());
  EXPECT_EQ(vxm_process_single_event(), 1);
  platform::closeHandle(first);
  platform::closeHandle(second);
}

// ---- pumping ----

std::vector<uint32_t> seen;  // window procedure log: message numbers

// Logs each message and answers twice its number, which WindowWrappers checks (21 gives 42). A
// nonzero wParam is used as a window handle and receives message + 1.
uint32_t recordingProcedure(platform::Handle, uint32_t message, uint32_t wParam, uint32_t) {
  seen.push_back(message);
  // The first message asks for one more to another window, so one pass
  // is not enough.
  if (wParam != 0) platform::postWindowMessage(wParam, message + 1, 0, 0);
  return message * 2;
}

class Pump : public os_test::HostTableTest {
 protected:
  // The queue is drained before the windows exist, so only messages the test posts reach the
  // procedure. The third element of windows_ stays zero.
  void SetUp() override {
    HostTableTest::SetUp();
    drainQueue();
    seen.clear();
    first_ = platform::createWindow(recordingProcedure);
    second_ = platform::createWindow(recordingProcedure);
    windows_[0] = first_;
    windows_[1] = second_;
    record_.peekWindows = windows_;
  }
  void TearDown() override {
    platform::closeHandle(first_);
    platform::closeHandle(second_);
    drainQueue();
    HostTableTest::TearDown();
  }
  platform::Handle first_ = 0, second_ = 0;
  uint32_t windows_[3] = {};
};

// Mode 4 dispatches 2000 to second_, whose procedure posts 2001 to first_, so a second pass is
// needed. The thread message 3000 has no window and survives until mode 0 takes it.
TEST_F(Pump, WindowModesPassOverTheWindowsUntilAPassFindsNone) {
  platform::postWindowMessage(second_, 2000, first_, 0);
  platform::postThreadMessage(platform::currentThreadId(), 3000, 0, 0);
  EXPECT_EQ(vxm_message_peek_loop(4), 0);
  EXPECT_EQ(seen, (std::vector<uint32_t>{2000, 2001}));
  EXPECT_EQ(process_pending_events(1), 1) << "the thread's own message stays";
  vxm_message_peek_loop(0);
  EXPECT_EQ(process_pending_events(1), 0);
}

// Modes 8 and 1 dispatch nothing, and neither does mode 0 while InScavenge is set; the message
// waits for the next mode-0 pass.
TEST_F(Pump, OtherModesAndACollectionPumpNothing) {
  platform::postWindowMessage(first_, 2000, 0, 0);
  vxm_message_peek_loop(8);
  vxm_message_peek_loop(1);
  InScavenge = 1;
  vxm_message_peek_loop(0);
  InScavenge = 0;
  EXPECT_TRUE(seen.empty());
  vxm_message_peek_loop(0);
  EXPECT_EQ(seen, (std::vector<uint32_t>{2000}));
}

// The hooks stand in for the wait and the pump. win_waitsigio calls the single-event hook, then
// the peek loop with its own mode, and returns the loop's 7. process_pending_events(0) pumps with
// mode 0 yet answers 0.
TEST_F(Pump, WaitSigioWaitsThenPumpsWithTheMode) {
  static std::vector<int32_t> calls;
  calls.clear();
  record_.singleEventHook = [] { calls.push_back(-1); return 0; };
  record_.peekLoopHook = [](int32_t mode) { calls.push_back(mode); return 7; };
  EXPECT_EQ(win_waitsigio(5), 7);
  EXPECT_EQ(process_pending_events(0), 0);
  EXPECT_EQ(calls, (std::vector<int32_t>{-1, 5, 0}));
}

TEST_F(Pump, AQuitMessageEndsTheLispWithStatusZero) {
  // A fresh process: a forked child's thread does not own the parent's queue.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The quit message carries 3, yet the exit code must be 0. std::exit(9) is reached only if the
  // peek loop returns.
  EXPECT_EXIT(
      {
        record_.exitHook = nullptr;
        platform::ensureMessageQueue();  // the child's thread is a new one
        platform::postThreadMessage(platform::currentThreadId(), platform::kQuitMessage, 3, 0);
        vxm_message_peek_loop(0);
        std::exit(9);
      },
      ::testing::ExitedWithCode(0), "");
}

// setfocus answers the previous focus. A zero window is refused with 0, and a send from another
// thread answers 0.
TEST_F(Pump, WindowWrappers) {
  EXPECT_EQ(vxm_mp_sendmessage(first_, 21, 0, 0), 42u);
  vxm_mp_setfocus(first_);
  EXPECT_EQ(vxm_mp_setfocus(second_), first_);
  EXPECT_EQ(vxm_mp_setfocus(0), 0u) << "no window: refused";
  EXPECT_EQ(vxm_mp_setfocus(first_), second_) << "the refusal left the focus";
  uint32_t refused = 1;
  std::thread other([&] { refused = vxm_mp_sendmessage(first_, 21, 0, 0); });
  other.join();
  EXPECT_EQ(refused, 0u) << "another thread's window is refused";

  platform::postWindowMessage(first_, 2000, 0, 0);
  platform::postWindowMessage(second_, 2500, 7, 9);
  unsigned char out[32];
  std::memset(out, 0xcc, sizeof out);
  // The get is filtered to second_, so it skips first_'s 2000.
  EXPECT_EQ(vxm_mp_getmessage(out, second_, 0, 0), 1);
  platform::Message message;
  std::memcpy(&message, out, sizeof message);
  EXPECT_EQ(message.window, second_);
  EXPECT_EQ(message.message, 2500u);
  EXPECT_EQ(message.lParam, 9u);
  // The filled 0xcc shows that exactly 28 bytes were written.
  EXPECT_EQ(out[28], 0xcc) << "28 bytes copied";
  // A zero window with the range 1999 to 2001 takes first_'s 2000.
  EXPECT_EQ(vxm_mp_getmessage(out, 0, 1999, 2001), 1);
  platform::postThreadMessage(platform::currentThreadId(), platform::kQuitMessage, 0, 0);
  // A quit message makes the get answer 0.
  EXPECT_EQ(vxm_mp_getmessage(out, 0, 0, 0), 0);
}

// The message record Lisp code passes changes only when a message came: a
// get that fails (the window is gone) answers -1 and leaves every byte of
// the record as it was, whether the record lies on the stack or ends at a
// hole.
TEST_F(Pump, AFailedGetLeavesTheRecordAsItWas) {
  // A window created and then closed leaves a handle that no longer names a window.
  const platform::Handle gone = platform::createWindow(recordingProcedure);
  ASSERT_NE(gone, 0u);
  platform::closeHandle(gone);
  for (const bool nearAHole : {false, true}) {
    SCOPED_TRACE(nearAHole ? "record ending at a hole" : "record on the stack");
    unsigned char onStack[sizeof(platform::Message)];
    testing_support::BufferBeforeAHole beforeAHole(sizeof(platform::Message));
    ASSERT_NE(beforeAHole.data(), nullptr);
    unsigned char* out = nearAHole ? beforeAHole.data() : onStack;
    std::memset(out, 0xcc, sizeof(platform::Message));
    EXPECT_EQ(vxm_mp_getmessage(out, gone, 0, 0), -1);
    EXPECT_EQ(std::vector<unsigned char>(out, out + sizeof(platform::Message)),
              std::vector<unsigned char>(sizeof(platform::Message), 0xcc));
  }
}

// The message record Lisp code passes may run into a hole: the get fails
// (-1) before it takes the message, which a whole record then receives.
TEST_F(Pump, ARecordRunningIntoAHoleFailsTheGetAndLeavesTheMessage) {
  // A 10-byte buffer is shorter than a message. The failed get leaves 2600 queued, and the
  // full-size get then takes it.
  platform::postWindowMessage(second_, 2600, 3, 4);
  testing_support::BufferBeforeAHole out(10);
  ASSERT_NE(out.data(), nullptr);
  EXPECT_EQ(vxm_mp_getmessage(out.data(), second_, 0, 0), -1);
  unsigned char whole[32];
  ASSERT_EQ(vxm_mp_getmessage(whole, second_, 0, 0), 1);
  platform::Message message;
  std::memcpy(&message, whole, sizeof message);
  EXPECT_EQ(message.message, 2600u);
}

}  // namespace
