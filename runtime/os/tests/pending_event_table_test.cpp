// The pending-event table through the entries Lisp code calls, over real
// loopback sockets, watcher threads and lookup threads: a slot is never
// handed out while its work holds it, a stuck connect holds only its own
// slot, and a seeded random sequence of connects, lookups, reaps, ends,
// cancels and closes agrees with a model of which work holds which slot.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/os/name_lookup.h"
#include "runtime/os/pending_events.h"
#include "runtime/os/tests/socket_test_support.h"
#include "testing/buffer_before_a_hole.h"
#include "testing/seeded_random.h"
#include "testing/watchdog.h"

namespace {

using namespace std::chrono_literals;
using lisp::os::kPendingEventCount;
using lisp::os::kPendingResultBase;
using lisp::os::kPendingTableFull;
using lisp::os::LookupRecord;
using socket_test::closedPort;
using socket_test::eventually;
using socket_test::kLoopback;
using socket_test::kRefused;
using testing_support::Watchdog;

constexpr int32_t kBadDescriptor = -10009;

lisp::os::PendingEvent entryOf(int32_t index) {
  std::lock_guard hold(lisp::os::events_mutex);
  return lisp::os::events[index];
}

int32_t heldSlots() {
  int32_t held = 0;
  for (int32_t index = 0; index < kPendingEventCount; ++index)
    held += lisp::os::pendingSlotHeld(index);
  return held;
}

int32_t connectToPort(int32_t port) {
  return ipc_inet_socket_connect4(0, nullptr, 0, kLoopback, nullptr, port, 0, 0, 0, 0);
}

bool isPending(int32_t made) {
  return made >= kPendingResultBase && made < kPendingResultBase + kPendingEventCount;
}

class PendingTableTest : public socket_test::SocketTest {
 protected:
  // A listener whose accept queue is full: one connection waits in it and
  // is never accepted, so a later connect's handshake goes unanswered for
  // as long as the system keeps trying (minutes), as with a host that drops
  // connection requests.
  void makeFullListener() {
    full_ = ipc_inet_socket_passive2(kLoopback, nullptr, 0, 0, 0, 0);
    ASSERT_GE(full_, 0);
    queued_ = connectTo(ipc_get_socket_port2(full_, 0));
    ASSERT_GE(queued_, 0);
  }
  int32_t fullPort() { return ipc_get_socket_port2(full_, 0); }

  // A connect to a full listener, which stays under way: its slot's index,
  // or -1 (a failure noted) when it did not start so.
  int32_t stuckConnect() {
    makeFullListener();
    if (HasFatalFailure()) return -1;
    const int32_t stuck = connectToPort(fullPort());
    EXPECT_TRUE(isPending(stuck)) << stuck;
    return isPending(stuck) ? stuck - kPendingResultBase : -1;
  }

  // A listener that takes every connection the tests make (never accepted).
  int32_t openListener() {
    const int32_t listener = ipc_inet_socket_passive2(kLoopback, nullptr, 0, -1, 0, 0);
    EXPECT_GE(listener, 0);
    return listener;
  }

  void TearDown() override {
    for (int32_t descriptor : {queued_, full_})
      if (descriptor >= 0) ipc_closesocket(descriptor);
    SocketTest::TearDown();
  }

  int32_t full_ = -1;
  int32_t queued_ = -1;
};

// ---- more connects than slots, and one that is stuck ----

// More connects than slots, each finished before the next is made, none
// reaped yet: the ones that find every slot held are refused with the
// table's own answer, and the reaps, in order, each give the socket of the
// connect its index was given to.
TEST_F(PendingTableTest, FinishedConnectsReapedInOrderGiveTheirOwnSockets) {
  Watchdog guard("connects reaped in order", 120s);
  const int32_t listener = openListener();
  const int32_t port = ipc_get_socket_port2(listener, 0);
  const int32_t room = kPendingEventCount - heldSlots();
  struct Pending {
    int32_t index;
    int32_t socket;
  };
  std::vector<Pending> pending;
  std::vector<int32_t> connectedAtOnce;
  std::vector<int32_t> refused;
  for (int32_t i = 0; i < kPendingEventCount + 4; ++i) {
    const int32_t made = connectToPort(port);
    if (isPending(made)) {
      const int32_t index = made - kPendingResultBase;
      pending.push_back({index, entryOf(index).socket});
      ASSERT_TRUE(eventually([&] { return socket_test::finished(index); })) << index;
    } else if (made >= 0) {
      connectedAtOnce.push_back(made);
    } else {
      refused.push_back(made);
    }
  }
  EXPECT_EQ(static_cast<int32_t>(pending.size()), room);
  for (int32_t answer : refused) EXPECT_EQ(answer, kPendingTableFull);
  for (size_t i = 0; i < pending.size(); ++i) {
    const int32_t client = ipc_reap_event(pending[i].index);
    EXPECT_EQ(ipc_os_fd(client), pending[i].socket)
        << "reap " << i << " of entry " << pending[i].index;
    connectedAtOnce.push_back(client);
  }
  for (int32_t client : connectedAtOnce)
    if (client >= 0) ipc_closesocket(client);
  ipc_closesocket(listener);
  EXPECT_EQ(heldSlots(), kPendingEventCount - room);
  for (int32_t descriptor = host::kFirstAllocatedDescriptor; descriptor < 4095; ++descriptor)
    ASSERT_EQ(entry(descriptor).kind, host::kKindFree) << descriptor;
}

// The waiter is a word Lisp code hands over; one that lies in a hole is
// nobody's gate. The work finishes and is reaped as any other, and the
// thread that finishes it (the lookup's own, the socket watcher) opens
// nothing and does not fault.
TEST_F(PendingTableTest, AWaiterInAHoleIsOpenedByNobody) {
  Watchdog guard("waiter in a hole", 60s);
  testing_support::BufferBeforeAHole gate(4);
  ASSERT_NE(gate.data(), nullptr);
  const uint32_t inTheHole = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(gate.data() + 4));
  uint8_t records[sizeof(LookupRecord)];
  const int32_t lookup = win_lookup_hostname2("127.0.0.1", 0, records, 1, inTheHole);
  ASSERT_GE(lookup, 0);
  ASSERT_TRUE(eventually([&] { return socket_test::finished(lookup); }));
  EXPECT_EQ(ipc_reap_event(lookup), 1);
  EXPECT_EQ(records[0], lisp::os::kLookupIPv4);

  const int32_t listener = openListener();
  int32_t made = -1;
  // A loopback connect may be done at once; the one that is left pending
  // finishes through the watcher.
  for (int attempt = 0; attempt < 100 && !isPending(made); ++attempt) {
    if (made >= 0) ipc_closesocket(made);
    made = ipc_inet_socket_connect4(0, nullptr, 0, kLoopback, nullptr,
                                    ipc_get_socket_port2(listener, 0), 0, 0, 0, inTheHole);
  }
  if (isPending(made)) {
    const int32_t index = made - kPendingResultBase;
    ASSERT_TRUE(eventually([&] { return socket_test::finished(index); }));
    const int32_t client = ipc_reap_event(index);
    EXPECT_GE(client, 0);
    ipc_closesocket(client);
  } else if (made >= 0) {
    ipc_closesocket(made);
  }
  ipc_closesocket(listener);
}

// One connect that goes unanswered holds its own slot only: many more
// connects, each made, finished and reaped in turn, all succeed.
TEST_F(PendingTableTest, OneStuckConnectHoldsOnlyItsOwnSlot) {
  Watchdog guard("one stuck connect", 120s);
  const int32_t stuckIndex = stuckConnect();
  ASSERT_GE(stuckIndex, 0);
  const int32_t listener = openListener();
  const int32_t port = ipc_get_socket_port2(listener, 0);
  int32_t succeeded = 0;
  std::vector<int32_t> failures;
  for (int32_t i = 0; i < 60; ++i) {
    const int32_t client = connectTo(port);
    if (client >= 0) {
      ++succeeded;
      ipc_closesocket(client);
    } else {
      failures.push_back(client);
    }
  }
  EXPECT_EQ(succeeded, 60) << "the first failure answered "
                           << (failures.empty() ? 0 : failures.front());
  const lisp::os::PendingEvent stuckEntry = entryOf(stuckIndex);
  EXPECT_EQ(stuckEntry.flags, lisp::os::kPendingInProgress)
      << "the stuck connect is still under way";
  EXPECT_TRUE(lisp::os::pendingSlotHeld(stuckIndex));
  EXPECT_EQ(ipc_end_pending_connect(stuckIndex), 0);
  EXPECT_FALSE(lisp::os::pendingSlotHeld(stuckIndex));
  ipc_closesocket(listener);
}

// A cancelled connect still under way keeps its slot through many more
// creations, so that its end still closes its own socket.
TEST_F(PendingTableTest, ACancelledConnectKeepsItsSlotUntilItIsEnded) {
  Watchdog guard("a cancelled connect", 120s);
  const int32_t stuckIndex = stuckConnect();
  ASSERT_GE(stuckIndex, 0);
  const int32_t stuckSocket = entryOf(stuckIndex).socket;
  cancel_event(stuckIndex);
  const int32_t listener = openListener();
  for (int32_t i = 0; i < 2 * kPendingEventCount; ++i) {
    const int32_t client = connectTo(ipc_get_socket_port2(listener, 0));
    ASSERT_GE(client, 0) << i;
    ipc_closesocket(client);
  }
  EXPECT_TRUE(lisp::os::pendingSlotHeld(stuckIndex));
  EXPECT_EQ(entryOf(stuckIndex).socket, stuckSocket);
  EXPECT_EQ(ipc_end_pending_connect(stuckIndex), 0);
  EXPECT_FALSE(lisp::os::pendingSlotHeld(stuckIndex));
  ipc_closesocket(listener);
}

// ---- a seeded random sequence against a model ----

using Random = testing_support::SeededRandom;

// The resolver the model's lookups go through. Lisp code passes the name
// "<host>#<tag>" and the system's resolver is asked for <host>; a lookup
// whose tag is held back waits until it is let go. The end of each lookup's
// thread, which comes after its work has finished its entry, is noted
// through a thread-local object.
class TaggedResolver {
 public:
  TaggedResolver() {
    current_ = this;
    lisp::os::resolveAddresses = resolve;
  }
  ~TaggedResolver() {
    {
      std::unique_lock hold(lock_);
      heldBack_.clear();
      changed_.notify_all();
      changed_.wait_for(hold, socket_test::kPatience, [&] { return ended_ == started_; });
    }
    lisp::os::resolveAddresses = ::getaddrinfo;
    current_ = nullptr;
  }
  void holdBack(int tag) {
    std::lock_guard hold(lock_);
    heldBack_.insert(tag);
  }
  void letGo(int tag) {
    std::lock_guard hold(lock_);
    heldBack_.erase(tag);
    changed_.notify_all();
  }
  // Whether the thread of the lookup tagged `tag` has ended, within kPatience.
  bool ended(int tag) {
    std::unique_lock hold(lock_);
    return changed_.wait_for(hold, socket_test::kPatience,
                             [&] { return endedTags_.count(tag) != 0; });
  }

 private:
  struct ThreadEnd {
    int tag = -1;
    ~ThreadEnd() {
      if (tag < 0 || !current_) return;
      std::lock_guard hold(current_->lock_);
      current_->endedTags_.insert(tag);
      ++current_->ended_;
      current_->changed_.notify_all();
    }
  };

  static int resolve(const char* name, const char* service, const addrinfo* hints,
                     addrinfo** results) {
    const std::string tagged = name;
    const size_t mark = tagged.rfind('#');
    const std::string host = tagged.substr(0, mark);
    const int tag = mark == std::string::npos ? -1 : std::stoi(tagged.substr(mark + 1));
    thread_local ThreadEnd end;
    {
      std::unique_lock hold(current_->lock_);
      end.tag = tag;
      ++current_->started_;
      current_->changed_.wait(hold, [&] { return current_->heldBack_.count(tag) == 0; });
    }
    return ::getaddrinfo(host.c_str(), service, hints, results);
  }

  static inline TaggedResolver* current_ = nullptr;
  std::mutex lock_;
  std::condition_variable changed_;
  std::set<int> heldBack_;
  std::set<int> endedTags_;
  int started_ = 0;
  int ended_ = 0;
};

enum class WorkKind {
  kConnectSucceeds,
  kConnectRefused,
  kConnectNeverAnswers,
  kLookupResolves,
  kLookupFails
};

const char* nameOf(WorkKind kind) {
  static const char* const kNames[] = {"connect that succeeds", "refused connect",
                                       "connect never answered", "lookup that resolves",
                                       "lookup that fails"};
  return kNames[static_cast<int>(kind)];
}

bool isConnect(WorkKind kind) {
  return kind == WorkKind::kConnectSucceeds || kind == WorkKind::kConnectRefused ||
         kind == WorkKind::kConnectNeverAnswers;
}

constexpr uint8_t kUntouched = 0xAB;
constexpr int32_t kRecordRoom = 4;
const uint8_t kLoopbackBytes[] = {127, 0, 0, 1};

// One piece of work as the model sees it.
struct Work {
  int id;
  WorkKind kind;
  int32_t index = -1;  // its pending slot; -1 when it never had one
  bool holdsSlot = false;
  // A connect: its socket and descriptor, and whether that is closed.
  int32_t socket = -1;
  int32_t descriptor = -1;
  bool closed = false;
  // A lookup: its tag, whether its resolver waits, whether its thread has
  // ended and whether its records were delivered.
  int tag = -1;
  bool heldBack = false;
  bool answered = false;
  bool delivered = false;
  int32_t result = 0;
  uint8_t records[kRecordRoom * sizeof(LookupRecord)];
};

constexpr int kForeign = -2;  // a slot held by something outside the run
constexpr int kFree = -1;

class PendingTableModel {
 public:
  PendingTableModel(uint64_t seed, int32_t refusedPort, int32_t openPort, int32_t fullPort)
      : random_(seed), refusedPort_(refusedPort), openPort_(openPort), fullPort_(fullPort) {
    for (int32_t index = 0; index < kPendingEventCount; ++index)
      owner_[index] = lisp::os::pendingSlotHeld(index) ? kForeign : kFree;
  }

  // One random step; false once something disagreed with the model.
  bool step() {
    // Filling and draining spells, so that the table is often full.
    if (stepCount_++ % 40 == 0) filling_ = random_.below(2) == 0;
    const uint32_t roll = random_.below(100);
    const bool create = roll < (filling_ ? 65u : 30u);
    if (create) {
      const uint32_t what = random_.below(7);
      if (what < 4) {
        static constexpr WorkKind kConnects[] = {
            WorkKind::kConnectSucceeds, WorkKind::kConnectRefused, WorkKind::kConnectNeverAnswers,
            WorkKind::kConnectSucceeds};
        makeConnect(kConnects[what]);
      } else {
        makeLookup(what == 4 ? WorkKind::kLookupFails : WorkKind::kLookupResolves,
                   random_.below(2) == 0);
      }
    } else {
      switch (random_.below(6)) {
        case 0:
          onHeld("reap", [&](Work& w) { reap(w); });
          break;
        case 1:
          onHeld("end", [&](Work& w) { end(w); });
          break;
        case 2:
          onHeld("cancel", [&](Work& w) { cancel(w); });
          break;
        case 3:
          closeSomeSocket();
          break;
        case 4:
          letSomeLookupGo();
          break;
        default:
          onHeld("reap", [&](Work& w) { reap(w); });
          break;
      }
    }
    check();
    return !::testing::Test::HasFailure();
  }

  // Lets every lookup go, gives every slot up and closes every socket.
  void finish() {
    did_ = "finishing";
    for (auto& w : works_)
      if (w->heldBack && !w->answered) letGo(*w);
    for (auto& w : works_)
      if (w->holdsSlot) isConnect(w->kind) ? end(*w) : reap(*w);
    for (auto& w : works_)
      if (isConnect(w->kind) && !w->closed && w->descriptor >= 0) close(*w);
    check();
    for (int32_t index = 0; index < kPendingEventCount; ++index) {
      if (owner_[index] != kForeign) {
        EXPECT_FALSE(lisp::os::pendingSlotHeld(index)) << index;
      }
    }
  }

  std::string lastStep() const { return "step " + std::to_string(stepCount_) + ": " + did_; }

 private:
  int32_t freeSlots() const {
    int32_t free = 0;
    for (int owner : owner_) free += owner == kFree;
    return free;
  }

  Work& newWork(WorkKind kind) {
    works_.push_back(std::make_unique<Work>());
    Work& w = *works_.back();
    w.id = static_cast<int>(works_.size()) - 1;
    w.kind = kind;
    std::memset(w.records, kUntouched, sizeof w.records);
    return w;
  }

  std::string describe(const Work& w) const {
    std::ostringstream text;
    text << "work " << w.id << " (" << nameOf(w.kind) << ", entry " << w.index << ")";
    return text.str();
  }

  // The slot a creation answered must have been free in the model; false
  // when the answer names no slot.
  bool takeSlot(Work& w, int32_t index) {
    if (!lisp::os::isPendingIndex(index)) {
      ADD_FAILURE() << describe(w) << " was given no slot: " << index;
      return false;
    }
    EXPECT_EQ(owner_[index], kFree)
        << describe(w) << " was given slot " << index << ", held by "
        << (owner_[index] == kForeign ? std::string("another test")
                                      : "work " + std::to_string(owner_[index]));
    owner_[index] = w.id;
    w.index = index;
    w.holdsSlot = true;
    return true;
  }

  void releaseSlot(Work& w) {
    owner_[w.index] = kFree;
    w.holdsSlot = false;
  }

  void makeConnect(WorkKind kind) {
    Work& w = newWork(kind);
    did_ = "make " + describe(w);
    const bool full = freeSlots() == 0;
    const int32_t port = kind == WorkKind::kConnectSucceeds  ? openPort_
                         : kind == WorkKind::kConnectRefused ? refusedPort_
                                                             : fullPort_;
    const int32_t made = connectToPort(port);
    if (full) {
      EXPECT_EQ(made, kPendingTableFull) << describe(w) << " with every slot held";
      if (made >= 0 && !isPending(made)) ipc_closesocket(made);
      w.closed = true;
      return;
    }
    if (!isPending(made)) {
      // Done at once: it never held a slot.
      EXPECT_NE(kind, WorkKind::kConnectNeverAnswers) << describe(w) << " answered " << made;
      if (kind == WorkKind::kConnectSucceeds) {
        EXPECT_GE(made, 0) << describe(w);
        w.descriptor = made;
        w.socket = ipc_os_fd(made);
      } else {
        EXPECT_EQ(made, kRefused) << describe(w);
        w.closed = true;
      }
      return;
    }
    if (!takeSlot(w, made - kPendingResultBase)) return;
    w.socket = entryOf(w.index).socket;
    w.descriptor = fd_to_pseudofd(static_cast<uint32_t>(w.socket), host::kKindSocket);
    EXPECT_GE(w.descriptor, 0) << describe(w);
    if (kind != WorkKind::kConnectNeverAnswers) {
      EXPECT_TRUE(eventually([&] { return socket_test::finished(w.index); }))
          << describe(w) << " never finished";
    }
  }

  void makeLookup(WorkKind kind, bool heldBack) {
    Work& w = newWork(kind);
    w.tag = w.id;
    w.heldBack = heldBack;
    did_ = "make " + describe(w) + (heldBack ? ", held back" : "");
    const std::string name =
        std::string(kind == WorkKind::kLookupResolves ? "localhost" : "no..such.host") + "#" +
        std::to_string(w.tag);
    const bool full = freeSlots() == 0;
    if (heldBack) resolver_.holdBack(w.tag);
    const int32_t index =
        win_lookup_hostname2(name.c_str(), lisp::os::kSelectIPv4, w.records, kRecordRoom, 0);
    if (full) {
      EXPECT_EQ(index, kPendingTableFull) << describe(w) << " with every slot held";
      resolver_.letGo(w.tag);
      w.answered = true;  // no thread was started
      return;
    }
    if (!takeSlot(w, index)) {
      if (heldBack) resolver_.letGo(w.tag);
      w.answered = true;
      return;
    }
    if (!heldBack) awaitAnswer(w);
  }

  // The lookup's thread has ended: its records were delivered exactly when
  // its slot was still its own.
  void awaitAnswer(Work& w) {
    ASSERT_TRUE(resolver_.ended(w.tag)) << describe(w) << ": its thread never ended";
    w.answered = true;
    w.delivered = w.holdsSlot;
    if (w.delivered) w.result = w.kind == WorkKind::kLookupResolves ? 1 : -1;
  }

  void letGo(Work& w) {
    resolver_.letGo(w.tag);
    awaitAnswer(w);
  }

  void letSomeLookupGo() {
    std::vector<Work*> waiting;
    for (auto& w : works_)
      if (w->heldBack && !w->answered) waiting.push_back(w.get());
    if (waiting.empty()) return;
    Work& w = *random_.pick(waiting);
    did_ = "let go " + describe(w);
    letGo(w);
  }

  template <typename Operation>
  void onHeld(const char* what, Operation operation) {
    std::vector<Work*> holding;
    for (auto& w : works_)
      if (w->holdsSlot) holding.push_back(w.get());
    if (holding.empty()) return;
    Work& w = *random_.pick(holding);
    did_ = std::string(what) + " " + describe(w);
    operation(w);
  }

  void reap(Work& w) {
    const int32_t answer = ipc_reap_event(w.index);
    releaseSlot(w);
    switch (w.kind) {
      case WorkKind::kConnectSucceeds:
      case WorkKind::kConnectNeverAnswers:
        if (w.closed) {
          EXPECT_EQ(answer, kBadDescriptor) << describe(w);
        } else {
          EXPECT_EQ(answer, w.descriptor) << describe(w);
          EXPECT_EQ(ipc_os_fd(answer), w.socket) << describe(w) << ": not its own socket";
        }
        break;
      case WorkKind::kConnectRefused:
        EXPECT_EQ(answer, kRefused) << describe(w);
        if (!w.closed) {
          EXPECT_FALSE(open(w.descriptor)) << describe(w) << ": its socket is still open";
          w.closed = true;
        }
        break;
      case WorkKind::kLookupResolves:
      case WorkKind::kLookupFails:
        if (w.kind == WorkKind::kLookupResolves && w.delivered) {
          EXPECT_GE(answer, 1) << describe(w);
        } else {
          EXPECT_EQ(answer, w.result) << describe(w);
        }
        break;
    }
  }

  void end(Work& w) {
    const int32_t answer = ipc_end_pending_connect(w.index);
    releaseSlot(w);
    if (isConnect(w.kind) && !w.closed) {
      EXPECT_EQ(answer, 0) << describe(w);
      EXPECT_FALSE(open(w.descriptor)) << describe(w) << ": its socket is still open";
      w.closed = true;
    } else {
      EXPECT_EQ(answer, kBadDescriptor) << describe(w);
    }
  }

  static bool open(int32_t descriptor) {
    return pseudofd_kind(static_cast<uint32_t>(descriptor)) == host::kKindSocket;
  }

  // A connect whose socket is open keeps its slot: only a reap or an end
  // hands the socket over or closes it.
  void cancel(Work& w) {
    cancel_event(w.index);
    if (!isConnect(w.kind) || w.closed) releaseSlot(w);
  }

  void close(Work& w) {
    EXPECT_EQ(ipc_closesocket(w.descriptor), 0) << describe(w);
    w.closed = true;
  }

  void closeSomeSocket() {
    std::vector<Work*> open;
    for (auto& w : works_)
      if (isConnect(w->kind) && !w->closed && w->descriptor >= 0) open.push_back(w.get());
    if (open.empty()) return;
    Work& w = *random_.pick(open);
    did_ = "close the socket of " + describe(w);
    close(w);
  }

  // The table holds what the model says, and every work's record and
  // buffer show what the model expects.
  void check() {
    for (int32_t index = 0; index < kPendingEventCount; ++index)
      EXPECT_EQ(lisp::os::pendingSlotHeld(index), owner_[index] != kFree) << "slot " << index;
    for (auto& owned : works_) {
      const Work& w = *owned;
      if (!isConnect(w.kind)) {
        const bool untouched = std::all_of(std::begin(w.records), std::end(w.records),
                                           [](uint8_t byte) { return byte == kUntouched; });
        if (w.delivered && w.kind == WorkKind::kLookupResolves) {
          EXPECT_EQ(w.records[0], lisp::os::kLookupIPv4) << describe(w);
          EXPECT_EQ(std::memcmp(w.records + 1, kLoopbackBytes, 4), 0) << describe(w);
        } else {
          EXPECT_TRUE(untouched) << describe(w) << ": records delivered to a lookup given up";
        }
      }
      if (!w.holdsSlot) continue;
      const lisp::os::PendingEvent entry = entryOf(w.index);
      const bool finished = (entry.flags & lisp::os::kPendingFinished) != 0;
      const bool inProgress = (entry.flags & lisp::os::kPendingInProgress) != 0;
      EXPECT_EQ(entry.kind,
                isConnect(w.kind) ? lisp::os::kPendingConnect : lisp::os::kPendingLookup)
          << describe(w);
      switch (w.kind) {
        case WorkKind::kConnectSucceeds:
        case WorkKind::kConnectRefused:
          EXPECT_TRUE(finished) << describe(w);
          EXPECT_EQ(entry.result, w.kind == WorkKind::kConnectRefused ? -kRefused : 0)
              << describe(w);
          EXPECT_EQ(entry.socket, w.closed ? lisp::os::kForgottenSocket : w.socket) << describe(w);
          break;
        case WorkKind::kConnectNeverAnswers:
          EXPECT_FALSE(finished) << describe(w) << ": the unanswered connect finished";
          EXPECT_EQ(inProgress, !w.closed) << describe(w);
          EXPECT_EQ(entry.socket, w.closed ? lisp::os::kForgottenSocket : w.socket) << describe(w);
          break;
        case WorkKind::kLookupResolves:
        case WorkKind::kLookupFails:
          EXPECT_EQ(finished, w.answered) << describe(w);
          EXPECT_EQ(inProgress, !w.answered) << describe(w);
          if (w.answered && w.kind == WorkKind::kLookupResolves) {
            EXPECT_GE(entry.result, 1) << describe(w);
          } else {
            EXPECT_EQ(entry.result, w.result) << describe(w);
          }
          break;
      }
    }
  }

  Random random_;
  TaggedResolver resolver_;
  int32_t refusedPort_, openPort_, fullPort_;
  std::array<int, kPendingEventCount> owner_;
  std::vector<std::unique_ptr<Work>> works_;
  bool filling_ = true;
  int stepCount_ = 0;
  std::string did_ = "start";
};

// Seeded runs of random steps: connects that succeed, are refused or go
// unanswered; lookups that resolve or fail, at once or when let go; reaps,
// ends, cancels and closes in any order. A run stops at the first step that
// disagrees with the model and names its seed and step. PENDING_TABLE_SEED
// sets the first seed, PENDING_TABLE_RUNS the number of runs.
TEST_F(PendingTableTest, RandomSequencesAgreeWithTheModel) {
  constexpr int kSteps = 300;
  makeFullListener();
  const char* firstText = std::getenv("PENDING_TABLE_SEED");
  const char* runsText = std::getenv("PENDING_TABLE_RUNS");
  const uint64_t first = firstText ? std::strtoull(firstText, nullptr, 10) : 1;
  const int runs = runsText ? std::atoi(runsText) : 3;
  for (uint64_t seed = first; seed < first + static_cast<uint64_t>(runs); ++seed) {
    Watchdog guard("pending table model, seed " + std::to_string(seed), 120s);
    // A listener of the run's own: its queue holds the run's connections.
    const int32_t listener = openListener();
    bool failed = false;
    {
      PendingTableModel model(seed, closedPort(), ipc_get_socket_port2(listener, 0), fullPort());
      for (int step = 0; step < kSteps && model.step(); ++step) {
      }
      const bool failedInSteps = HasFailure();
      const std::string where = model.lastStep();
      model.finish();
      if (HasFailure()) {
        ADD_FAILURE() << "seed " << seed << ", " << (failedInSteps ? where : model.lastStep());
        failed = true;
      }
    }
    ipc_closesocket(listener);
    if (failed) break;
  }
  // Nothing was left open, also by the connects refused for a full table.
  for (int32_t descriptor = host::kFirstAllocatedDescriptor; descriptor < 4095; ++descriptor) {
    if (descriptor != full_ && descriptor != queued_) {
      ASSERT_EQ(entry(descriptor).kind, host::kKindFree) << descriptor;
    }
  }
}

}  // namespace
