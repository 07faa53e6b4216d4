// The heap-ownership lock one step at a time: the ready queue's order, the
// releases, the freeze, the waking of waiting threads, and signal delivery.
#include "runtime/os/heap_ownership.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "launcher/host_record.h"
#include "platform/thread_block.h"
#include "runtime/gc/gc_state.h"
#include "runtime/load/small_services.h"
#include "runtime/os/child_processes.h"
#include "runtime/os/child_waits.h"
#include "runtime/os/exception_filter.h"
#include "runtime/os/gotsig.h"
#include "runtime/os/host_record_services.h"
#include "runtime/os/mode_line.h"
#include "runtime/os/mp_event_codes.h"
#include "runtime/os/os_threads.h"
#include "runtime/os/os_waits.h"
#include "runtime/os/tests/heap_lock_fixture.h"
#include "runtime/os/thread_start.h"
#include "runtime/os/thread_storage.h"
#include "runtime/rs/lisp_presence.h"
#include "runtime/rs/signal_kicker.h"
#include "testing/buffer_before_a_hole.h"
#include "testing/console_recorder.h"
#include "testing/watchdog.h"

extern "C" {
// The forced-jump test sends the heap owner's thread to forced_jump_target and watches
// forced_jump_flag, which it resets to 0 first and then waits to see become 1.
void forced_jump_target();
extern volatile uint32_t forced_jump_flag;
}

namespace heap_lock_test {
namespace {

namespace ev = lisp::mp_event;
using lisp::lispval;
using lisp::makeFixnum;
using namespace std::chrono_literals;

// A platform thread running `body`; join() waits for it.
class LispThread {
 public:
  // The thread starts at once with run as its entry and this object as the argument. A nonzero
  // result from create_os_thread is only recorded as a test failure, so handle_ can stay 0, and
  // join then returns without waiting.
  explicit LispThread(std::function<void()> body) : body_(std::move(body)) {
    EXPECT_EQ(create_os_thread(&LispThread::run, this, 0, nullptr, &handle_), 0);
  }
  // Joining here matters because the bodies capture test locals by reference, and the thread must
  // be done with them before they go out of scope.
  ~LispThread() { join(); }
  // Waits without limit, closes the handle and zeroes it, so a second join or the destructor after
  // an explicit join returns at once.
  void join() {
    if (!handle_) return;
    platform::waitForAny({&handle_, 1}, platform::kWaitForever);
    platform::closeHandle(handle_);
    handle_ = 0;
  }
  // Polls with a zero timeout; a result of 0 names the only handle passed, so a true answer means
  // the thread has ended.
  bool ended() { return platform::waitForAny({&handle_, 1}, 0) == 0; }

 private:
  // The platform entry takes an untyped pointer, so the object is recovered by a cast before the
  // body runs; the thread's result is always 0.
  static uint32_t run(void* self) {
    static_cast<LispThread*>(self)->body_();
    return 0;
  }
  std::function<void()> body_;
  // A value of 0 means there is no thread to wait for or close.
  uint32_t handle_ = 0;
};

// Polls the condition every millisecond and returns false once the limit has passed without it
// holding, so tests can ASSERT on it instead of hanging. With the default of 5 s, that is at most
// about 5000 polls.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class HeapOwnership : public HeapLock {
 protected:
  // A record counts as linked on a queue when its queue-next word holds anything but nil.
  bool onQueue(int i) { return records[i].at(tr::kQueueNext) != nilval; }

  // Takes the heap for record i on the calling thread.
  void grab(int i) {
    // The record is given the calling thread's id before the grab, so the lock works with the
    // thread that really runs the call; a later release for the same record must come from this
    // same thread.
    records[i].at(tr::kOsThreadId) = identify_os_thread();
    vxm_grab_heap_control(records[i].raw());
  }
};

// ---- the ready queue's order ----

struct QueueCase {
  // Used only as a readable label; the instantiation below names the cases by index.
  const char* what;
  // kNil and kOther are sentinels that priority() turns into nil and into a word that is not a
  // fixnum.
  int newPriority;  // kNil, kOther, or a fixnum value
  // The index in the queue 1, 2, 3, 4 at which record 0 should appear after it grabs.
  int grabPosition;
  // The index at which threadctl_to_ready should place record 0 in the same queue.
  int readyPosition;
};
// Both values lie far outside the fixnum priorities in the table, so they cannot be mistaken for a
// number.
constexpr int kNil = 1000, kOther = 1001;
// The queue before each case holds not a number, 5, 0, nil. For example, "equal fixnum" puts a
// priority of 5 at index 1 on a grab, giving 1 0 2 3 4, ahead of the equal record. On the ready
// path it goes to index 2, giving 1 2 0 3 4, behind that record. A priority of nil goes ahead of
// the nil record on a grab but last on the ready path.
constexpr QueueCase kQueueCases[] = {
    {"equal fixnum", 5, 1, 2},
    {"between fixnums", 3, 2, 2},
    {"below every number, above nil", -1, 3, 3},
    {"nil", kNil, 3, 4},
    {"not a number", kOther, 0, 1},
};

class QueueOrder : public HeapOwnership, public testing::WithParamInterface<QueueCase> {
 protected:
  // The word for kOther is record 9's tagged address, a Lisp object that is not a fixnum.
  lispval priority(int value) {
    if (value == kNil) return nilval;
    if (value == kOther) return records[9].tagged();
    return makeFixnum(value);
  }
  // The queue holds, in order: not a number, 5, 0, nil (records 1 to 4).
  void fillQueue() {
    // Records 1 to 4 get these priorities and are linked in that order, so the queue starts out as
    // described above.
    const int values[] = {kOther, 5, 0, kNil};
    for (int i = 0; i < 4; ++i) records[1 + i].at(tr::kPriority) = priority(values[i]);
    queueInOrder({1, 2, 3, 4});
  }
};

TEST_P(QueueOrder, GrabGoesAheadOfEqualsAndReadyBehind) {
  const QueueCase& c = GetParam();
  fillQueue();
  records[0].at(tr::kPriority) = priority(c.newPriority);
  // Every change to the queue in these tests is bracketed by the ready-queue lock, as the
  // runtime's own callers are expected to do.
  lock_lisp_ready_queue();
  threadctl_to_ready(records[0].raw());
  unlock_lisp_ready_queue();
  std::vector<int> expected = {1, 2, 3, 4};
  expected.insert(expected.begin() + c.readyPosition, 0);
  EXPECT_EQ(readyOrder(), expected) << "threadctl_to_ready";

  // Grab from a thread: it sleeps until it heads the queue, so it is taken
  // off again by hand and woken once its place has been seen.
  lock_lisp_ready_queue();
  // Record 0 is unlinked again so the grab starts from a record on no queue and the expected order
  // is built from the same four-record queue.
  lisp::heap_lock::unlinkFromQueue(records[0].raw());
  unlock_lisp_ready_queue();
  testing_support::Watchdog watchdog("queue order", 10s, [&] { return describe(); });
  LispThread grabber([&] { grab(0); });
  // Once record 0 is linked, its place can be checked. Unless it went to the head, the grabber is
  // sleeping at this point, waiting to reach the front.
  ASSERT_TRUE(eventually([&] { return onQueue(0); }));
  expected = {1, 2, 3, 4};
  expected.insert(expected.begin() + c.grabPosition, 0);
  EXPECT_EQ(readyOrder(), expected) << "vxm_grab_heap_control";
  // When the grabber is not at the head, records 1 to 4 are unlinked so record 0 heads the queue
  // alone, and open_lock(0) lets it go on. At index 0 it already had the heap and never slept.
  if (c.grabPosition != 0) {
    lock_lisp_ready_queue();
    for (int i = 1; i <= 4; ++i) lisp::heap_lock::unlinkFromQueue(records[i].raw());
    unlock_lisp_ready_queue();
    open_lock(0);
  }
  grabber.join();
  // The grabber ends without releasing, so record 0 is still the recorded owner after the join.
  EXPECT_EQ(vxm_thread_control.heapOwnerIndex, 0);
}

// gtest names may hold only letters, digits and underscores, so the index is used instead of the
// descriptive text.
INSTANTIATE_TEST_SUITE_P(Priorities, QueueOrder, testing::ValuesIn(kQueueCases),
                         [](const auto& info) { return std::to_string(info.index); });

TEST_F(HeapOwnership, EqualGrabbersQueueLaterAheadAndReadyLaterBehind) {
  // Records 1, 2 and 3 keep equal priorities here, so only the order of arrival decides.
  queueInOrder({1});
  lock_lisp_ready_queue();
  threadctl_to_ready(records[2].raw());
  unlock_lisp_ready_queue();
  EXPECT_EQ(readyOrder(), (std::vector<int>{1, 2}));
  // mplog_sequence marks where the event log stands, so loggedSince returns just the entries
  // written after this point.
  const uint32_t since = mplog_sequence;
  lock_lisp_ready_queue();
  threadctl_to_ready(records[3].raw());
  unlock_lisp_ready_queue();
  EXPECT_EQ(readyOrder(), (std::vector<int>{1, 2, 3}));
  // A move to ready logs exactly one entry, carrying the OS thread id of the record that was
  // moved.
  EXPECT_EQ(loggedSince(since), (std::vector<std::pair<uint32_t, uint32_t>>{
                                    {ev::kThreadToReady, records[3].at(tr::kOsThreadId)}}));
}

// ---- taking and giving up ----

TEST_F(HeapOwnership, GrabAndReleaseKeepOwnerHoldsAndLogInStep) {
  int pipeEnds[2];
  // The pipe catches whatever the mode line writes while the heap changes hands.
  ASSERT_EQ(pipe(pipeEnds), 0);
  // The mode line writes through the host record's write hook.
  host::HostRecord record{};
  // The hook writes straight to the descriptor, so the mode-line text reaches the pipe unchanged.
  record.writeHook = [](int32_t fd, const char* buffer, int32_t length, int32_t*) {
    return static_cast<int32_t>(write(fd, buffer, static_cast<size_t>(length)));
  };
  // redir is replaced with the local host record and restored below, before the record goes out of
  // scope.
  uint32_t* const savedRecord = redir;
  redir = reinterpret_cast<uint32_t*>(&record);
  mode_line_fd = pipeEnds[1];
  const uint32_t since = mplog_sequence;
  grab(0);
  EXPECT_EQ(vxm_thread_control.heapOwnerIndex, 0);
  EXPECT_EQ(tcp_that_owns_heap, records[0].raw());
  EXPECT_EQ(vxm_thread_control.heapHolds, 1u);
  EXPECT_EQ(readyOrder(), (std::vector<int>{0}));

  // A plain release keeps the thread at the head: the queue is not empty.
  vxm_release_heap_t(0, 1);
  // An owner index of -2 is the value the tests read as "no owner".
  EXPECT_EQ(vxm_thread_control.heapOwnerIndex, -2);
  EXPECT_EQ(tcp_that_owns_heap, nullptr);
  EXPECT_EQ(vxm_thread_control.heapHolds, 0u);
  EXPECT_EQ(readyOrder(), (std::vector<int>{0}));

  // The foreign-call release takes it off: the empty queue reports "Idle".
  grab(0);
  // The foreign-call release marks the record as being in a foreign call, saves its native stack
  // word and unlinks it from the ready queue.
  vxm_release_heap_for_sdcall_t(records[0].raw(), 1);
  EXPECT_EQ(records[0].at(tr::kState), tr::kStateInForeignCall);
  EXPECT_NE(records[0].at(tr::kSavedNativeStack), 0u) << "the stack was marked";
  EXPECT_TRUE(readyOrder().empty());
  mode_line_fd = 0;
  redir = savedRecord;
  close(pipeEnds[1]);
  char text[64] = {};
  // Twelve bytes are the three words with the two spaces between them.
  EXPECT_EQ(read(pipeEnds[0], text, sizeof text - 1), 12);
  close(pipeEnds[0]);
  EXPECT_STREQ(text, "Run Run Idle") << "only the release that empties the queue is idle";

  const uint32_t me = identify_os_thread();
  // The entries come in pairs of grab requested and granted. The plain release logs the calling
  // thread's id, while the foreign-call release logs 0.
  EXPECT_EQ(loggedSince(since), (std::vector<std::pair<uint32_t, uint32_t>>{
                                    {ev::kHeapGrabRequested, 0},
                                    {ev::kHeapGranted, 0},
                                    {ev::kHeapReleased, me},
                                    {ev::kHeapGrabRequested, 0},
                                    {ev::kHeapGranted, 0},
                                    {ev::kHeapReleased, 0}}));
}

TEST_F(HeapOwnership, AReleaseWithoutTheHeapMutexChangesNothing) {
  testing_support::Watchdog watchdog("release by another thread", 10s,
                                     [&] { return describe(); });
  std::atomic<bool> held{false}, done{false};
  LispThread owner([&] {
    grab(1);
    held = true;
    while (!done) std::this_thread::sleep_for(1ms);
    vxm_release_heap_for_sdcall_t(records[1].raw(), 0);
  });
  ASSERT_TRUE(eventually([&] { return held.load(); }));
  // Record 2 is tied to this thread, which does not hold the heap, so the foreign-call release
  // below is attempted by a thread that does not own the heap.
  records[2].at(tr::kOsThreadId) = identify_os_thread();
  // None of these four calls is made while holding the heap mutex. The checks that follow show
  // that the owner, its holds and record 2 all stay as they were.
  vxm_release_heap_t(1, 1);
  vxm_release_heap_for_sdcall_t(records[2].raw(), 0);
  release_heap_mutex(1);
  vxm_clean_release_return();
  EXPECT_EQ(vxm_thread_control.heapOwnerIndex, 1);
  EXPECT_EQ(tcp_that_owns_heap, records[1].raw());
  EXPECT_EQ(vxm_thread_control.heapHolds, 1u);
  EXPECT_EQ(records[2].at(tr::kState), 0u);
  EXPECT_EQ(records[2].at(tr::kSavedNativeStack), 0u);
  done = true;
  owner.join();
  // Only the owner's own release, made on its own thread, brings the holds down to 0.
  EXPECT_EQ(vxm_thread_control.heapHolds, 0u);
}

TEST_F(HeapOwnership, TheCallingThreadsFormsFindItsRecord) {
  testing_support::Watchdog watchdog("calling thread's forms", 10s, [&] { return describe(); });
  // Record 2 is found by the calling thread's id, in the foreign-call state that
  // vxm_reacquire_heap expects to leave.
  records[2].at(tr::kOsThreadId) = identify_os_thread();
  records[2].at(tr::kState) = tr::kStateInForeignCall;
  vxm_reacquire_heap();
  EXPECT_EQ(vxm_thread_control.heapOwnerIndex, 2);
  EXPECT_EQ(records[2].at(tr::kState), 0u);
  // Taking the heap back also installs the record's environment, so environmentIndex follows the
  // owner.
  EXPECT_EQ(vxm_thread_control.environmentIndex, 2) << "its bindings are installed";
  // This form has no record argument; it acts on the record found for the calling thread and sets
  // the same foreign-call state and saved stack as the _t form.
  vxm_release_heap_for_sdcall(1);
  EXPECT_EQ(records[2].at(tr::kState), tr::kStateInForeignCall);
  EXPECT_NE(records[2].at(tr::kSavedNativeStack), 0u);
  EXPECT_EQ(vxm_thread_control.heapOwnerIndex, -2);

  // With a single Lisp thread, vxm_acquire_heap_for_syncsig takes nothing. With two it takes the
  // heap for the calling thread's record and clears the saved native stack.
  vxm_thread_control.lispThreadCount = 1;
  vxm_acquire_heap_for_syncsig();
  EXPECT_EQ(vxm_thread_control.heapOwnerIndex, -2) << "one Lisp thread: nothing to take";
  vxm_thread_control.lispThreadCount = 2;
  vxm_acquire_heap_for_syncsig();
  EXPECT_EQ(vxm_thread_control.heapOwnerIndex, 2);
  EXPECT_EQ(records[2].at(tr::kSavedNativeStack), 0u);
  // A call by the thread that already owns the heap does not raise heapHolds above 1.
  vxm_acquire_heap_for_syncsig();
  EXPECT_EQ(vxm_thread_control.heapHolds, 1u) << "an owner is not queued twice";
  vxm_release_heap_for_sdcall(0);

  std::atomic<bool> reachedEnd{false};
  LispThread leaving([&] {
    grab(3);
    // vxm_clean_release_exit ends the thread inside the release, so the flag set after it is never
    // reached.
    vxm_clean_release_exit();
    reachedEnd = true;
  });
  leaving.join();
  EXPECT_FALSE(reachedEnd) << "the thread ended in the release";
  EXPECT_EQ(vxm_thread_control.heapHolds, 0u);
  // After the exit there is no installed environment, and the ended thread is off the ready queue.
  EXPECT_EQ(vxm_thread_control.environmentIndex, -1);
  EXPECT_TRUE(readyOrder().empty()) << "the ended thread left the ready queue";
}

TEST_F(HeapOwnership, TheHeapMutexAloneNeitherQueuesNorChangesTheOwner) {
  const uint32_t since = mplog_sequence;
  // vxm_grab_heap takes only the heap mutex: there is no owner index and nothing is queued.
  vxm_grab_heap();
  EXPECT_EQ(vxm_thread_control.heapOwnerIndex, -2);
  EXPECT_TRUE(readyOrder().empty());
  vxm_release_heap();
  EXPECT_FALSE(platform::mutexHeldByCaller(vxm_thread_control.heapMutex));
  // The test fixes the three log entries in order, the values they carry included.
  EXPECT_EQ(loggedSince(since), (std::vector<std::pair<uint32_t, uint32_t>>{
                                    {ev::kHeapGrabRequested, 0xffffffff},
                                    {ev::kHeapGranted, 0},
                                    {ev::kHeapReleased, 0x12345678}}));
  EXPECT_EQ(vxm_heap_grabbed(), 0);
}

TEST_F(HeapOwnership, BlockingReleaseHandsTheHeapToTheQueuedThreadAtOnce) {
  testing_support::Watchdog watchdog("blocking release", 10s, [&] { return describe(); });
  // A lower fixnum priority puts B behind A in the queue.
  records[1].at(tr::kPriority) = makeFixnum(-1);  // B queues behind A
  grab(0);
  std::atomic<bool> bOwns{false};
  LispThread b([&] {
    grab(1);
    bOwns = true;
    vxm_release_heap_for_sdcall_t(records[1].raw(), 0);
  });
  ASSERT_TRUE(eventually([&] { return onQueue(1); }));
  EXPECT_EQ(readyOrder(), (std::vector<int>{0, 1}));
  // The opener waits up to 1 s for B to own the heap and then calls open_lock(0) to let A go on.
  // If B never got the heap, A's wait would take at least that second.
  std::thread opener([&] {
    eventually([&] { return bOwns.load(); }, 1s);
    open_lock(0);
  });
  const auto start = std::chrono::steady_clock::now();
  // A is marked as waiting for a wake before it gives up the heap, and relinquish_heap_and_wait
  // blocks until that wake comes.
  records[0].at(tr::kState) = tr::kStateWaitingForWake;
  relinquish_heap_and_wait(records[0].raw(), 0);
  opener.join();
  EXPECT_TRUE(bOwns) << "B owned the heap while A waited";
  // Finishing in under 1 s shows that B got the heap at once from the release, not after the
  // opener's timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(vxm_thread_control.heapOwnerIndex, 0) << "A has the heap back";
  EXPECT_EQ(records[0].at(tr::kState), 0u);
  vxm_release_heap_for_sdcall_t(records[0].raw(), 0);
  b.join();
}

TEST_F(HeapOwnership, AThreadWaitingOnEventsLetsTheNextThreadRun) {
  testing_support::Watchdog watchdog("event wait", 10s, [&] { return describe(); });
  // allocate_os_lock(1) handles serve here as the events waited on.
  const uint32_t events[2] = {allocate_os_lock(1), allocate_os_lock(1)};
  records[1].at(tr::kPriority) = makeFixnum(-1);  // B queues behind A
  grab(0);

  // Event 1 is already open, so the wait returns its index, 1, without giving up the heap.
  vxm_open_lock(events[1]);
  EXPECT_EQ(thread_wait_any_os_event(2, events), 1) << "already signalled: no release";
  EXPECT_EQ(vxm_thread_control.heapOwnerIndex, 0);

  std::atomic<bool> bOwned{false};
  LispThread b([&] {
    grab(1);
    bOwned = true;
    // B opens event 0 while it owns the heap, and A's wait returns 0 after B releases, with the
    // heap back in A's hands.
    vxm_open_lock(events[0]);
    vxm_release_heap_for_sdcall_t(records[1].raw(), 0);
  });
  ASSERT_TRUE(eventually([&] { return onQueue(1); }));
  EXPECT_EQ(thread_wait_any_os_event(2, events), 0);
  EXPECT_TRUE(bOwned);
  EXPECT_EQ(vxm_thread_control.heapOwnerIndex, 0) << "the heap is back with the waiter";
  EXPECT_EQ(readyOrder(), (std::vector<int>{0}));
  b.join();

  const uint32_t abandoned = create_os_mutex();
  // md_lock_wait takes the mutex, and the thread ends without releasing it, so the mutex is left
  // abandoned.
  LispThread holder([&] { md_lock_wait(abandoned); });
  holder.join();
  const uint32_t withMutex[2] = {events[0], abandoned};
  EXPECT_EQ(thread_wait_any_os_event(2, withMutex), 1) << "an abandoned mutex counts as signalled";
  vxm_release_heap_for_sdcall_t(records[0].raw(), 0);
  // All three handles, the mutex included, are freed with free_os_lock.
  for (uint32_t handle : {events[0], events[1], abandoned}) free_os_lock(handle);
}

TEST_F(HeapOwnership, AThreadWaitingForAChildLetsTheNextThreadRun) {
  testing_support::Watchdog watchdog("child wait", 10s, [&] { return describe(); });
  // A child's process handle (signalled for good once the child has ended)
  // stands in as a manual-reset event the other thread sets.
  const uint32_t child = platform::createEvent(true, false);
  // Registering the handle under process id 4321 lets rs_sy_wait on that id find it and reap it.
  ASSERT_TRUE(lisp::os::recordChild(child, 4321));
  records[1].at(tr::kPriority) = makeFixnum(-1);  // B queues behind A
  grab(0);
  std::atomic<bool> bOwned{false};
  LispThread b([&] {
    grab(1);
    bOwned = true;
    platform::setEvent(child);
    vxm_release_heap_for_sdcall_t(records[1].raw(), 0);
  });
  ASSERT_TRUE(eventually([&] { return onQueue(1); }));
  // The stand-in has no exit code: the system cannot tell it, -1.
  EXPECT_EQ(rs_sy_wait(makeFixnum(4321), makeFixnum(1)), makeFixnum(-1));
  EXPECT_TRUE(bOwned) << "B owned the heap while A waited for the child";
  EXPECT_EQ(vxm_thread_control.heapOwnerIndex, 0) << "the heap is back with the waiter";
  EXPECT_EQ(proc_count, 0) << "reaped";
  vxm_release_heap_for_sdcall_t(records[0].raw(), 0);
  b.join();
}

TEST_F(HeapOwnership, TheLauncherFindsTheFirstLiveOwnedThread) {
  // handles[0] is given to record 3. The other two handles are only freed at the end.
  const uint32_t handles[3] = {allocate_os_lock(1), allocate_os_lock(1), allocate_os_lock(1)};
  const lispval owner = makeFixnum(1);
  // Ids 500 to 504 make the chosen record readable from the id: 503 is record 3.
  for (int i = 0; i < 5; ++i) records[i].at(tr::kOsThreadId) = 500u + i;
  records[0].at(tr::kState) = tr::kStateNew;
  records[0].at(tr::kOwner) = owner;
  records[1].at(tr::kState) = tr::kStateCallbackDone;
  records[1].at(tr::kOwner) = owner;
  // Records 0 to 2 are owned but in the states new, callback done and 4, and the search passes
  // over all three. Record 3, owned with a handle, is the first it accepts.
  records[2].at(tr::kState) = 4;
  records[2].at(tr::kOwner) = owner;
  records[3].at(tr::kOwner) = owner;
  records[3].at(tr::kOsThreadHandle) = handles[0];
  records[4].at(tr::kOwner) = owner;

  uint32_t id = 0;
  const uint32_t found = find_lisp_thread_handle(&id);
  EXPECT_EQ(id, 503u);
  EXPECT_NE(found, 0u);
  EXPECT_NE(found, handles[0]) << "a duplicate";
  vxm_open_lock(found);
  // Opening the returned handle makes handles[0] signalled, which shows both handles name one
  // object.
  EXPECT_EQ(platform::waitForAny({&handles[0], 1}, 0), 0) << "names the same object";
  free_os_lock(found);

  // The launcher's id word in a hole: no fault, nothing found, no duplicate.
  const testing_support::BufferBeforeAHole hole(2);
  ASSERT_NE(hole.data(), nullptr);
  EXPECT_EQ(find_lisp_thread_handle(reinterpret_cast<uint32_t*>(hole.data())), 0u);

  records[3].at(tr::kOsThreadHandle) = 0;
  // With no handle to duplicate, the answer is 0xffffffff, which differs from the 0 that means
  // nothing was found.
  EXPECT_EQ(find_lisp_thread_handle(nullptr), 0xffffffffu) << "no duplicate can be made";
  // With record 3 dead and record 4 no longer owned, no record qualifies and the answer is 0.
  records[3].at(tr::kState) = tr::kStateDead;
  records[4].at(tr::kOwner) = nilval;
  EXPECT_EQ(find_lisp_thread_handle(&id), 0u);
  for (uint32_t handle : handles) free_os_lock(handle);
}

TEST_F(HeapOwnership, TheForcedJumpMovesOnlyTheHeapOwner) {
  forced_jump_flag = 0;
  // The fixture leaves the owner index at "no owner", so the call moves nothing and the flag stays
  // 0.
  force_heap_owner_to_jump(forced_jump_target);  // nobody owns the heap
  EXPECT_EQ(forced_jump_flag, 0u);

  std::atomic<bool> spinning{false};
  std::atomic<uint32_t> handle{0};
  testing_support::Watchdog watchdog("forced jump of the owner", 10s);
  // A plain thread: the target ends it with a bare exit.
  std::thread spinner([&] {
    handle = handle_for_current_thread();
    spinning = true;
    for (;;) {
    }
  });
  spinner.detach();
  ASSERT_TRUE(eventually([&] { return spinning.load(); }));
  // Record 5 is made the heap owner with the spinner's handle, so the jump is aimed at the
  // spinner.
  records[5].at(tr::kOsThreadHandle) = handle;
  vxm_thread_control.heapOwnerIndex = 5;
  force_heap_owner_to_jump(forced_jump_target);
  EXPECT_TRUE(eventually([&] { return forced_jump_flag == 1; }));
  // The owner index is restored and the handle freed, since the spinner's thread no longer needs
  // it.
  vxm_thread_control.heapOwnerIndex = -2;
  free_os_lock(handle);
}

// ---- the freeze ----

TEST_F(HeapOwnership, OnlyTheThawToZeroWakesParkedThreads) {
  testing_support::Watchdog watchdog("freeze and thaw", 10s, [&] { return describe(); });
  records[1].at(tr::kPriority) = records[2].at(tr::kPriority) = makeFixnum(1);
  // Two freezes raise freezeCount to 2, so it takes two thaws to undo them.
  freeze_vxm_heap();
  freeze_vxm_heap();
  std::atomic<int> owners{0};
  LispThread first([&] {
    grab(1);
    ++owners;
    vxm_release_heap_for_sdcall_t(records[1].raw(), 0);
  });
  // The grabber parks instead of taking the heap while the freeze is on, and parkedThread holds
  // its record's address.
  ASSERT_TRUE(eventually([&] { return lisp::heap_lock::isParked(records[1].raw()); }));
  EXPECT_EQ(vxm_thread_control.parkedThread, address(records[1].raw()));

  thaw_vxm_heap();  // 2 -> 1
  // The 50 ms pause gives a wrongly woken thread time to show itself before the check.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(owners, 0) << "a thaw to 1 wakes nobody";
  EXPECT_TRUE(lisp::heap_lock::isParked(records[1].raw()));

  thaw_vxm_heap();  // 1 -> 0
  ASSERT_TRUE(eventually([&] { return owners == 1; }));
  first.join();
  EXPECT_EQ(vxm_thread_control.parkedThread, 0u);
  EXPECT_EQ(vxm_thread_control.freezeCount, 0);
  thaw_vxm_heap();
  EXPECT_EQ(vxm_thread_control.freezeCount, 0) << "a thaw never goes below 0";
}

// Both threads grab while the freeze is on, so both park before any thaw.
TEST_F(HeapOwnership, TheThawWakesEveryParkedThread) {
  testing_support::Watchdog watchdog("two parkers", 10s, [&] { return describe(); });
  // Record 3 heads the queue and parks; record 4 then goes ahead of it and
  // parks as well, and is the one remembered as parked.
  records[3].at(tr::kPriority) = makeFixnum(1);
  records[4].at(tr::kPriority) = makeFixnum(2);
  freeze_vxm_heap();
  std::atomic<int> owners{0};
  std::atomic<bool> go{false};
  // i is captured by value, so each thread keeps its own record number while sharing the flags by
  // reference.
  auto body = [&](int i) {
    return [&, i] {
      grab(i);
      ++owners;
      while (!go) std::this_thread::sleep_for(1ms);
      vxm_release_heap_for_sdcall_t(records[i].raw(), 0);
    };
  };
  LispThread third(body(3));
  ASSERT_TRUE(eventually([&] { return lisp::heap_lock::isParked(records[3].raw()); }));
  LispThread fourth(body(4));
  ASSERT_TRUE(eventually([&] { return lisp::heap_lock::isParked(records[4].raw()); }));
  EXPECT_EQ(vxm_thread_control.parkedThread, address(records[4].raw()));
  thaw_vxm_heap();
  // Both pass the freeze on the thaw alone: one owns the heap, the other
  // holds and waits for the mutex, before anyone releases.
  EXPECT_TRUE(eventually([&] { return vxm_thread_control.heapHolds == 2; })) << describe();
  go = true;
  ASSERT_TRUE(eventually([&] { return owners == 2; }));
}

// ---- waking threads that wait outside the heap ----

// Record 0: state 1. Record 1: state 10 on (7). Record 2: state 10 on (3).
// Record 3: state 10 on five descriptors (1 2 3 4 5). Record 4: running.
// Record 6, behind an empty table entry, in state 1: never reached.
struct WaitingCase {
  // 0 and -1 are the two special values in the table; the others are compared with the wait lists.
  int32_t descriptor;
  bool scavenging;
  std::vector<int> woken;
};
// Records 0 and 3 are woken in every row. Descriptor 0 without a scavenge wakes only record 0,
// while 0 during a scavenge, or -1, wakes records 0 to 3. Descriptor 7 adds record 1, whose list
// is (7), and descriptor 3 adds record 2, whose list is (3). Record 6 is never woken.
const WaitingCase kWaitingCases[] = {
    {0, false, {0}},         {0, true, {0, 1, 2, 3}}, {-1, false, {0, 1, 2, 3}},
    {7, false, {0, 1, 3}},   {7, true, {0, 1, 2, 3}}, {9, false, {0, 3}},
    {5, false, {0, 3}},      {3, false, {0, 2, 3}},
};

class FreeWaitingThread : public HeapOwnership, public testing::WithParamInterface<WaitingCase> {
 protected:
  // Sixteen cons cells are available, and the test uses seven: 1 + 1 + 5. They are 8-byte aligned
  // so they can carry the Cons tag.
  alignas(8) uint32_t cells[16][2] = {};
  int used = 0;
  // The list is built back to front, so the first descriptor given ends up in the head cell; with
  // no descriptors the result is nil.
  lispval list(std::initializer_list<int> descriptors) {
    lispval head = nilval;
    for (auto it = std::rbegin(descriptors); it != std::rend(descriptors); ++it) {
      const lispval cell = lisp::wordOf(cells[used++], lisp::Tag::Cons);
      lisp::car(cell) = makeFixnum(*it);
      lisp::cdr(cell) = head;
      head = cell;
    }
    return head;
  }
};

TEST_P(FreeWaitingThread, WakesWhatTheDescriptorAndTheScavengeSay) {
  const WaitingCase& c = GetParam();
  records[0].at(tr::kState) = tr::kStateWaitingForWake;
  records[1].at(tr::kState) = records[2].at(tr::kState) = records[3].at(tr::kState) =
      tr::kStateWaitingOnDescriptors;
  records[1].at(tr::kDescriptorWaitList) = list({7});
  records[2].at(tr::kDescriptorWaitList) = list({3});
  records[3].at(tr::kDescriptorWaitList) = list({1, 2, 3, 4, 5});
  // Emptying registry entry 5 puts a gap before record 6, which stays in state waiting-for-wake,
  // so the scan is expected to stop at the gap.
  vxm_thread_control.registryTable[5] = nullptr;
  records[6].at(tr::kState) = tr::kStateWaitingForWake;
  // Each row sets InScavenge itself, so no value carries over from the row before.
  InScavenge = c.scavenging ? 1 : 0;

  free_waiting_thread(c.descriptor);
  std::vector<int> woken;
  // A woken record must also be back in state 0, not just have its wake event set.
  for (int i = 0; i < 7; ++i)
    if (wakeEventSet(i)) {
      woken.push_back(i);
      EXPECT_EQ(records[i].at(tr::kState), 0u) << i;
    }
  EXPECT_EQ(woken, c.woken);
  EXPECT_EQ(records[6].at(tr::kState), tr::kStateWaitingForWake);
}

INSTANTIATE_TEST_SUITE_P(Descriptors, FreeWaitingThread, testing::ValuesIn(kWaitingCases));

TEST_F(HeapOwnership, FreeOneWaitingThreadWakesOnlyAWaitingRecord) {
  const uint32_t since = mplog_sequence;
  free_one_waiting_thread(2);
  EXPECT_FALSE(wakeEventSet(2)) << "state 0: nothing to wake";
  records[2].at(tr::kState) = tr::kStateWaitingForWake;
  free_one_waiting_thread(2);
  EXPECT_TRUE(wakeEventSet(2));
  EXPECT_EQ(records[2].at(tr::kState), 0u);
  // kRecords lies one past the registry, and the call ignores it without touching anything.
  free_one_waiting_thread(kRecords);  // outside the registry: ignored
  records[3].at(tr::kState) = tr::kStateDead;
  free_one_waiting_thread(3);
  EXPECT_EQ(records[3].at(tr::kState), tr::kStateDead) << "a dead record is not revived";
  EXPECT_FALSE(wakeEventSet(3));
  const auto logged = loggedSince(since);
  ASSERT_FALSE(logged.empty());
  // Only the wake of record 2 is checked; it must be the first entry logged after the snapshot.
  EXPECT_EQ(logged.front(), (std::pair<uint32_t, uint32_t>{ev::kWaitingThreadWoken, 2}));
}

TEST_F(HeapOwnership, TheLiveThreadSearchPutsAQueuedThreadAloneOnTheReadyQueue) {
  // Active list: 5 (no OS thread), 6 (on no queue), 7 (on the waiting queue).
  for (int i : {5, 6, 7}) records[i].at(tr::kOsThreadId) = 100u + i;
  // Record 5, with id 0, has no OS thread; the chain words link 5 to 6 to 7.
  records[5].at(tr::kOsThreadId) = 0;
  records[5].at(tr::kChainLink) = address(records[6].raw());
  records[6].at(tr::kChainLink) = address(records[7].raw());
  threadctl_active = records[5].raw();
  // Record 7 and the waiting sentinel point at each other in both directions, so the waiting queue
  // holds exactly one record.
  records[7].at(tr::kQueueNext) = records[7].at(tr::kQueuePrevious) = waiting.tagged();
  waiting.at(tr::kQueueNext) = waiting.at(tr::kQueuePrevious) = records[7].tagged();

  uint32_t since = mplog_sequence;
  // While some thread owns the heap, the search logs that it did nothing and leaves the ready
  // queue empty.
  vxm_thread_control.heapOwnerIndex = 1;
  ensure_live_thread_for_interrupt();
  EXPECT_EQ(loggedSince(since).front().first, ev::kLiveThreadNothing);
  EXPECT_TRUE(readyOrder().empty());

  since = mplog_sequence;
  vxm_thread_control.heapOwnerIndex = -2;
  ensure_live_thread_for_interrupt();
  // With no owner, record 7 moves from the waiting queue to the ready queue and has its wake set;
  // the log carries its id, 107.
  EXPECT_EQ(loggedSince(since).front(), (std::pair<uint32_t, uint32_t>{ev::kLiveThreadWoke, 107}));
  EXPECT_EQ(readyOrder(), (std::vector<int>{7}));
  EXPECT_EQ(waiting.at(tr::kQueueNext), waiting.tagged()) << "taken off the waiting queue";
  EXPECT_TRUE(wakeEventSet(7));

  since = mplog_sequence;
  lock_lisp_ready_queue();
  lisp::heap_lock::unlinkFromQueue(records[7].raw());
  unlock_lisp_ready_queue();
  // With record 7 unlinked from every queue, the search finds no thread.
  ensure_live_thread_for_interrupt();
  EXPECT_EQ(loggedSince(since).front().first, ev::kLiveThreadNone);
  // The active list is cleared so later tests do not walk these records.
  threadctl_active = nullptr;
}

TEST_F(HeapOwnership, TheProfilerGateMovesOnlyForTheFirstThread) {
  records[0].at(tr::kProfilingExclusion) = makeFixnum(0);
  vxm_thread_control.heapOwnerIndex = 1;
  // While record 1 owns the heap, record 0's profiling-exclusion word is left alone. It moves only
  // while record 0 is the owner: close sets it to 1 and open sets it back to 0.
  close_profiler_gate();
  EXPECT_EQ(records[0].at(tr::kProfilingExclusion), makeFixnum(0));
  vxm_thread_control.heapOwnerIndex = 0;
  close_profiler_gate();
  EXPECT_EQ(records[0].at(tr::kProfilingExclusion), makeFixnum(1));
  open_profiler_gate();
  EXPECT_EQ(records[0].at(tr::kProfilingExclusion), makeFixnum(0));
}

TEST_F(HeapOwnership, TheAlarmServiceRecordIsWokenBySignal14) {
  // Enabling installs record 4 as the alarm handler, so signal 14 sets its wake. After disabling,
  // the handler is null and the same signal wakes nothing.
  smp_control_sigalrm(1, records[4].tagged());
  EXPECT_EQ(smp_sigalrm_handler, records[4].raw());
  smpgotsig14();
  EXPECT_TRUE(wakeEventSet(4));
  smp_control_sigalrm(0, records[4].tagged());
  EXPECT_EQ(smp_sigalrm_handler, nullptr);
  smpgotsig14();
  EXPECT_FALSE(wakeEventSet(4));
}

// ---- labels and trace ----

TEST(GcStateLabel, NamesTheFiveStatesAndNothingElse) {
  const char* expected[] = {"lisping", "foreign", "blocking_gc", "blocked_by_gc", "beside_gc",
                            "unknown"};
  // States 0 to 4 have names; 5 and -1 both give "unknown".
  for (int state = 0; state <= 5; ++state) EXPECT_STREQ(gcstate_label(state), expected[state]);
  EXPECT_STREQ(gcstate_label(-1), "unknown");
}

TEST_F(HeapOwnership, TheTraceLineNamesTheRecordAndItsThread) {
  records[2].at(tr::kOsThreadId) = 77;
  testing_support::ConsoleRecorder console;
  // With smp_gc_trace at 0 nothing is printed, so the console ends up holding only the second
  // call's line.
  smp_gc_printf(records[2].raw(), "state %d", 3);
  smp_gc_trace = 1;
  smp_gc_printf(records[2].raw(), "state %d", 3);
  smp_gc_trace = 0;
  char expected[64];
  std::snprintf(expected, sizeof expected, "smp [0x%x(77)]: state 3\n", address(records[2].raw()));
  EXPECT_EQ(testing_support::ConsoleRecorder::console(), expected);
}

// ---- signals ----

// A Lisp exists: its nil block is laid out (the heap-lock fixture's).
class Signals : public HeapOwnership {
 protected:
  void SetUp() override {
    HeapOwnership::SetUp();
    // The Lisp is marked present, and a fresh thread slot holds record 0's tagged word, so signals
    // on this thread find record 0. lisp_tls_index is set from the slot number and restored in
    // TearDown.
    lisp::presence::arrive();
    slot_ = platform::allocateThreadSlot();
    ASSERT_GE(slot_, 0);
    savedIndex_ = lisp_tls_index;
    lisp_tls_index = static_cast<uint32_t>(slot_) * 4;
    platform::setThreadSlot(slot_, records[0].tagged());
    // The signal slots start out all 0, so each test sees only its own signals.
    std::fill(std::begin(lsignals), std::end(lsignals), 0);
  }
  void TearDown() override {
    // The steps in SetUp are undone in reverse order, the Lisp departing before the base fixture's
    // teardown.
    platform::setThreadSlot(slot_, 0);
    platform::freeThreadSlot(slot_);
    lisp_tls_index = savedIndex_;
    std::fill(std::begin(lsignals), std::end(lsignals), 0);
    lisp::presence::depart();
    HeapOwnership::TearDown();
  }
  // The globals live at offsets from nil, so a reference to the word lets tests both read and set
  // them.
  uint32_t& global(int32_t offset) { return lisp::wordAt(nilval, offset); }
  uint32_t pending() { return global(lisp::nil_block::global::kSignalPending); }
  uint32_t counter() { return global(lisp::nil_block::global::kInterruptCounter); }
  // Routine addresses are compared with the context's eip to see where an interrupt was sent.
  uint32_t routine(void (*f)()) { return address(reinterpret_cast<void*>(f)); }

  int32_t slot_ = -1;
  uint32_t savedIndex_ = 0;
};

struct UrgentCase {
  const char* what;
  bool leafCall;
  // In case 2 the clink record's second word is made nonzero.
  int clink;  // 0 none, 1 native code running, 2 Lisp running on top of native code
  void (*expected)();
};
// A leaf-call stack selects urgent_interrupt_from_c_leaf, and native code on the clink chain
// selects urgent_interrupt_from_c. Lisp running above native code, or no foreign call at all,
// selects urgent_interrupt.
const UrgentCase kUrgentCases[] = {
    {"leaf call", true, 1, urgent_interrupt_from_c_leaf},
    {"native code", false, 1, urgent_interrupt_from_c},
    {"Lisp above native code", false, 2, urgent_interrupt},
    {"no foreign call", false, 0, urgent_interrupt},
};

// The interrupted instruction the urgent-interrupt tests use lies in a
// stretch that counts as compiled Lisp code.
constexpr uint32_t kLispCodeBegin = 0x4000, kLispCodeEnd = 0x5000;
// 0x4321 lies inside the range from 0x4000 up to 0x5000 registered below; 0x8321 lies outside it.
constexpr uint32_t kInLispCode = 0x4321, kOutsideLispCode = 0x8321;

class UrgentInterrupt : public Signals, public testing::WithParamInterface<UrgentCase> {
 protected:
  void SetUp() override {
    Signals::SetUp();
    // The range is registered as extra Lisp code and cleared in TearDown so other tests do not see
    // it.
    lisp::os::setExtraLispCode(kLispCodeBegin, kLispCodeEnd);
  }
  void TearDown() override {
    lisp::os::setExtraLispCode(0, 0);
    Signals::TearDown();
  }
};

TEST_P(UrgentInterrupt, TheFifthInterruptRedirectsTheContext) {
  const UrgentCase& c = GetParam();
  // The clink record starts with the empty-chain marker, and its head is linked into record 0 only
  // for cases 1 and 2.
  alignas(8) uint32_t clinkRecord[tr::kClinkRecordWords] = {tr::kEmptyClinkChain, 0};
  if (c.leafCall) records[0].at(tr::kLeafCallStack) = 0x1000;
  if (c.clink != 0) records[0].at(tr::kClinkHead) = address(clinkRecord);
  if (c.clink == 2) clinkRecord[1] = 0x2000;
  // A nonzero select block is cleared by the interrupt, as the check after the loop shows.
  records[0].at(tr::kSelectBlock) = 1234;

  platform::ThreadContext context{};
  context.eip = kInLispCode;
  uint32_t stack[4] = {};
  // esp points just past the four-word stack, so a pushed return address lands in stack[3].
  context.esp = address(stack + 4);
  const testing_support::ConsoleRecorder console;
  // The first three interrupts are counted, set the pending word and print nothing.
  for (int n = 1; n <= 3; ++n) {
    EXPECT_EQ(gotsig(2, nullptr, &context), 1);
    EXPECT_EQ(counter(), makeFixnum(n));
    EXPECT_EQ(pending(), 0xffffffffu);
  }
  EXPECT_EQ(records[0].at(tr::kSelectBlock), 0u) << "a select in progress times out";
  EXPECT_EQ(testing_support::ConsoleRecorder::console(), "");
  // The fourth prints "received 4 interrupts", leaves the context as it was and records signal 2
  // in lsignals.
  EXPECT_EQ(gotsig(2, nullptr, &context), 1);
  EXPECT_NE(testing_support::ConsoleRecorder::console().find("received 4 interrupts"),
            std::string::npos);
  EXPECT_EQ(context.eip, 0x4321u);
  EXPECT_EQ(lsignals[0], 2);

  const uint32_t since = mplog_sequence;
  // The fifth moves eip to the chosen routine and pushes 0x4321 one word below the old esp. It
  // also resets the counter, the pending word and every signal slot, and the log ends with the
  // delivery of signal 2.
  EXPECT_EQ(gotsig(2, nullptr, &context), 1);
  EXPECT_EQ(context.eip, routine(c.expected));
  // The routine returns to the interrupted instruction.
  EXPECT_EQ(context.esp, address(stack + 3));
  EXPECT_EQ(stack[3], 0x4321u);
  EXPECT_EQ(counter(), makeFixnum(0));
  EXPECT_EQ(pending(), 0u);
  for (int slot : lsignals) EXPECT_EQ(slot, 0);
  const auto logged = loggedSince(since);
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.back(), (std::pair<uint32_t, uint32_t>{ev::kSignalDelivered, 2}));
}

INSTANTIATE_TEST_SUITE_P(Where, UrgentInterrupt, testing::ValuesIn(kUrgentCases));

// Where the collector would not understand every live register (outside
// compiled Lisp code) or a collection runs, the fifth interrupt is held:
// the context goes on unchanged, the counter stays at 4 and the pending
// word set, so the next safe point answers it.
TEST_F(UrgentInterrupt, TheFifthInterruptIsHeldOutsideLispCodeAndDuringACollection) {
  const struct {
    const char* what;
    uint32_t eip;
    // The flag is set only around the call and cleared straight after, so no later case or test
    // sees it.
    uint32_t* collecting;  // the flag set during the request, or none
  } cases[] = {
      {"native code", kOutsideLispCode, nullptr},
      {"Lisp code in a scavenge", kInLispCode, &InScavenge},
      {"Lisp code in a global collection", kInLispCode, &GsInGlobalGc},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t stack[4] = {};
    platform::ThreadContext context{};
    context.eip = c.eip;
    context.esp = address(stack + 4);
    // Presetting the counter to 4 makes this call the fifth interrupt.
    global(lisp::nil_block::global::kInterruptCounter) = makeFixnum(4);
    if (c.collecting) *c.collecting = 1;
    EXPECT_EQ(gotsig(2, nullptr, &context), 1);
    if (c.collecting) *c.collecting = 0;
    EXPECT_EQ(context.eip, c.eip);
    EXPECT_EQ(context.esp, address(stack + 4));
    EXPECT_EQ(counter(), makeFixnum(4));
    EXPECT_EQ(pending(), 0xffffffffu);
  }
}

// From a thread without a record only the console's interrupt counts, for
// the heap owner; any other signal is logged and dropped, the owner's select
// and the alarm thread left alone.
TEST_F(Signals, FromAThreadWithoutARecordOnlyTheConsolesInterruptCountsForTheOwner) {
  // With the slot cleared, this thread has no record.
  platform::setThreadSlot(slot_, 0);
  vxm_thread_control.heapOwnerIndex = 1;
  vxm_thread_control.alarmThread = 3;
  records[1].at(tr::kSelectBlock) = 1234;
  const uint32_t since = mplog_sequence;
  // Signal 14 is not handled (result 0): the owner's select block stays 1234 and alarm thread 3 is
  // not woken.
  EXPECT_EQ(gotsig(14, nullptr, nullptr), 0);
  EXPECT_EQ(records[1].at(tr::kSelectBlock), 1234u);
  EXPECT_FALSE(wakeEventSet(3));
  const auto logged = loggedSince(since);
  EXPECT_NE(std::find(logged.begin(), logged.end(),
                      std::pair<uint32_t, uint32_t>{ev::kSignalWithoutThread, 0}),
            logged.end());

  // Signal 2 is counted and clears the heap owner's select block, record 1's, even though the
  // signal came from a thread without a record.
  EXPECT_EQ(gotsig(2, nullptr, nullptr), 1);
  EXPECT_EQ(counter(), makeFixnum(1));
  EXPECT_EQ(records[1].at(tr::kSelectBlock), 0u) << "the owner's select times out";
  // The alarm thread and the owner index are restored so later tests start with neither.
  vxm_thread_control.alarmThread = -1;
  vxm_thread_control.heapOwnerIndex = -2;
}

TEST_F(Signals, Signal14WakesTheAlarmThreadOnce) {
  vxm_thread_control.alarmThread = 3;
  const uint32_t since = mplog_sequence;
  EXPECT_EQ(gotsig(14, nullptr, nullptr), 1);
  EXPECT_TRUE(wakeEventSet(3));
  // The alarm thread is cleared after its one wake, so the second signal 14 wakes nobody and adds
  // no alarm entry to the log.
  EXPECT_EQ(vxm_thread_control.alarmThread, -1);
  EXPECT_EQ(lsignals[0], 14);
  EXPECT_EQ(gotsig(14, nullptr, nullptr), 1);
  EXPECT_FALSE(wakeEventSet(3));
  int alarmWakes = 0;
  for (const auto& [code, value] : loggedSince(since))
    if (code == ev::kAlarmWakes) {
      ++alarmWakes;
      EXPECT_EQ(value, 3u);
    }
  EXPECT_EQ(alarmWakes, 1);
  EXPECT_EQ(counter(), makeFixnum(0)) << "only signal 2 counts";
}

TEST_F(Signals, WithoutARecordTheSignalIsNotHandled) {
  platform::setThreadSlot(slot_, 0);
  const uint32_t since = mplog_sequence;
  // Signal 2 is not handled here, yet the pending word is set and the interrupt counter stays at
  // 0.
  EXPECT_EQ(gotsig(2, nullptr, nullptr), 0);
  EXPECT_EQ(pending(), 0xffffffffu);
  EXPECT_EQ(counter(), makeFixnum(0));
  const auto logged = loggedSince(since);
  EXPECT_NE(std::find(logged.begin(), logged.end(),
                      std::pair<uint32_t, uint32_t>{ev::kSignalWithoutThread, 0}),
            logged.end());

  const uint32_t before = mplog_sequence;
  // The pending word is cleared first, so the check below shows that signal 0 did not set it.
  global(lisp::nil_block::global::kSignalPending) = 0;
  EXPECT_EQ(gotsig(0, nullptr, nullptr), 0) << "signal 0 is ignored";
  EXPECT_EQ(mplog_sequence, before);
  EXPECT_EQ(pending(), 0u);
}

}  // namespace
}  // namespace heap_lock_test
