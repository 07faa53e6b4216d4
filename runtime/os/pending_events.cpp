// The pending-event table; see pending_events.h.

#include "runtime/os/pending_events.h"

#include "runtime/os/heap_ownership.h"
#include "runtime/os/thread_operations.h"
#include "runtime/rs/exports.h"

using namespace lisp::os;

namespace lisp::os {

PendingEvent events[kPendingEventCount];
std::mutex events_mutex;

namespace {

// Whether a slot belongs to work. It changes only in take and release below,
// under events_mutex; the record's flags say how the work stands.
enum class SlotUse : uint8_t { kFree, kHeld };

struct Slot {
  SlotUse use = SlotUse::kFree;
  uint32_t tenancy = 0;  // one more at each creation that takes the slot
};

Slot slots[kPendingEventCount];  // guarded by events_mutex
int32_t nextPendingIndex = 0;    // guarded by events_mutex: where the search starts

// The first free slot from nextPendingIndex on, round the table; -1 when
// every slot is held.
int32_t freeSlot() {
  for (int32_t step = 0; step < kPendingEventCount; ++step) {
    const int32_t index = (nextPendingIndex + step) % kPendingEventCount;
    if (slots[index].use == SlotUse::kFree) return index;
  }
  return -1;
}

void take(int32_t index, const PendingEvent& record) {
  slots[index].use = SlotUse::kHeld;
  ++slots[index].tenancy;
  events[index] = record;
  nextPendingIndex = (index + 1) % kPendingEventCount;
}

// The work gives the slot up: its record stays for a late reap of the same
// index, but nobody is woken for it any more.
void release(int32_t index) {
  slots[index].use = SlotUse::kFree;
  events[index].waiter = 0;
}

void markFinished(PendingEvent& entry) {
  entry.flags = (entry.flags & ~kPendingInProgress) | kPendingFinished;
}

}  // namespace

int32_t createPendingEvent(int32_t kind, int32_t socket, uint32_t waiter, uint32_t* tenancy) {
  std::lock_guard hold(events_mutex);
  const int32_t index = freeSlot();
  if (index < 0) return kPendingTableFull;
  take(index, PendingEvent{kind, socket, kPendingInProgress, 0, waiter});
  if (tenancy) *tenancy = slots[index].tenancy;
  return index;
}

void dropPendingEvent(int32_t index) {
  if (!isPendingIndex(index)) return;
  std::lock_guard hold(events_mutex);
  events[index].flags = kPendingCancelled;
  release(index);
}

PendingEvent reapPendingEvent(int32_t index) {
  std::lock_guard hold(events_mutex);
  PendingEvent& entry = events[index];
  const PendingEvent reaped = entry;
  if (entry.kind == kPendingConnect && entry.result != 0) entry.socket = kForgottenSocket;
  release(index);
  return reaped;
}

int32_t endPendingEvent(int32_t index) {
  std::lock_guard hold(events_mutex);
  PendingEvent& entry = events[index];
  const int32_t socket = entry.kind == kPendingConnect ? entry.socket : kForgottenSocket;
  entry.flags = 0;
  if (entry.kind == kPendingConnect) entry.socket = kForgottenSocket;
  release(index);
  return socket;
}

bool pendingSlotHeld(int32_t index) {
  if (!isPendingIndex(index)) return false;
  std::lock_guard hold(events_mutex);
  return slots[index].use == SlotUse::kHeld;
}

void wakePendingWaiter(PendingEvent& entry) {
  if (entry.waiter == 0) return;
  open_handed_gate(reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(entry.waiter)));
  free_waiting_thread(-1);
}

bool finishPendingConnect(int32_t socket, int32_t socketError) {
  std::lock_guard hold(events_mutex);
  for (PendingEvent& entry : events) {
    if (entry.kind != kPendingConnect || entry.socket != socket ||
        (entry.flags & kPendingInProgress) == 0)
      continue;
    entry.result = socketError;
    markFinished(entry);
    // The waiter's gate and the records its wake reads go with the heaps.
    const heap_lock::ComingBack back(heap_lock::WayBack::kPendingWorkDone);
    if (back.admitted()) wakePendingWaiter(entry);
    return true;
  }
  return false;
}

void finishPendingLookup(int32_t index, uint32_t tenancy,
                         const std::function<void(PendingEvent&)>& deliver) {
  if (!isPendingIndex(index)) return;
  std::lock_guard hold(events_mutex);
  // Taken again since: the record is another work's.
  if (slots[index].tenancy != tenancy) return;
  PendingEvent& entry = events[index];
  if (slots[index].use == SlotUse::kHeld && (entry.flags & kPendingCancelled) == 0) deliver(entry);
  markFinished(entry);
}

void forgetPendingConnects(int32_t socket) {
  std::lock_guard hold(events_mutex);
  for (PendingEvent& entry : events)
    if (entry.kind == kPendingConnect && entry.socket == socket) {
      entry.flags &= ~kPendingInProgress;
      entry.socket = kForgottenSocket;
    }
}

bool connectInProgress(int32_t socket) {
  std::lock_guard hold(events_mutex);
  for (const PendingEvent& entry : events)
    if (entry.kind == kPendingConnect && entry.socket == socket &&
        (entry.flags & kPendingInProgress) != 0)
      return true;
  return false;
}

}  // namespace lisp::os

extern "C" {

KORVANE_EXPORT void cancel_event(int32_t index) {
  if (!isPendingIndex(index)) return;
  std::lock_guard hold(events_mutex);
  PendingEvent& entry = events[index];
  entry.flags |= kPendingCancelled;
  entry.waiter = 0;
  // A pending connect's socket is named by its entry alone (Lisp was given
  // the index, not a descriptor): the slot stays held until Lisp reaps or
  // ends it, which hands the socket over or closes it.
  if (entry.kind == kPendingConnect && entry.socket != kForgottenSocket) return;
  release(index);
}

}  // extern "C"
