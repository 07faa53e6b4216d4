// The pending-event table: connects that complete later and name lookups that
// run on threads of their own each hold a slot of it.
//
// A slot is held from its creation until Lisp code reaps, ends or cancels its
// work (or the call that made it gives it up at once); a cancelled connect
// whose socket is still open stays held until it is reaped or ended, since
// its entry alone names that socket. While held a slot is never handed out
// again, so a reap always answers for the work its index was given to. A creation takes the next
// free slot round-robin, passing over held ones; with every slot held it takes none
// (kPendingTableFull).
//
// A released slot keeps its record until it is taken again: a late reap or
// end of the same index answers from it, and work still under way finishes
// into it, but delivers nothing and wakes nobody. Work never finishes into a
// slot taken again since: a connect is found by its socket, a lookup by the
// tenancy its creation was given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

namespace lisp::os {

inline constexpr int32_t kPendingEventCount = 48;

// Entry kinds.
inline constexpr int32_t kPendingLookup = 0;
inline constexpr int32_t kPendingConnect = 16;

// Flag bits.
inline constexpr uint32_t kPendingInProgress = 1;
inline constexpr uint32_t kPendingFinished = 2;
inline constexpr uint32_t kPendingCancelled = 4;

// A call that leaves its work pending returns the entry index plus this.
inline constexpr int32_t kPendingResultBase = 0x10000;

// Decision: with every slot held no work is started, and the call that
// wanted a slot (a connect or a lookup) answers -1. Lisp code tells it from
// a socket error, which is 10000 or more, negated; a lookup gives the same
// value when its thread cannot be had. The new socket of a connect is closed.
inline constexpr int32_t kPendingTableFull = -1;

struct PendingEvent {
  int32_t kind;
  int32_t socket;   // connect: the socket; lookup: 0
  uint32_t flags;   // kPending* bits
  int32_t result;   // connect: its socket error, 0 for success; lookup: the count or -1
  uint32_t waiter;  // the gate to open when it finishes, 0 for none
};
static_assert(offsetof(PendingEvent, kind) == 0);
static_assert(offsetof(PendingEvent, socket) == 4);
static_assert(offsetof(PendingEvent, flags) == 8);
static_assert(offsetof(PendingEvent, result) == 12);
static_assert(offsetof(PendingEvent, waiter) == 16);
static_assert(sizeof(PendingEvent) == 20);

extern PendingEvent events[kPendingEventCount];
extern std::mutex events_mutex;

// True when `index` names an entry.
constexpr bool isPendingIndex(int32_t index) {
  return index >= 0 && index < kPendingEventCount;
}

// ---- holding and releasing slots ----

// Takes a free slot for new work: in progress, result 0. Returns its index
// and stores the slot's new tenancy in `*tenancy` when asked; returns
// kPendingTableFull when every slot is held.
int32_t createPendingEvent(int32_t kind, int32_t socket, uint32_t waiter,
                           uint32_t* tenancy = nullptr);
// The maker gives its new entry up before anyone waits on it: cancelled, no
// longer in progress, no waiter, the slot released.
void dropPendingEvent(int32_t index);
// Lisp reaps the entry: a copy of its record, taken as the slot is released.
// A failed connect gives its socket up once (the copy has it, the record no
// longer), so that a second reap does not close a later socket of that number.
PendingEvent reapPendingEvent(int32_t index);
// Lisp ends the entry: its flags are cleared and the slot released; returns
// the connect's socket, now named by no entry, or -1 (none, or a lookup).
int32_t endPendingEvent(int32_t index);
// True while slot `index` is held by its work.
bool pendingSlotHeld(int32_t index);

// ---- work finishing ----

// Wakes the entry's waiter, if any. Called with events_mutex held.
void wakePendingWaiter(PendingEvent& entry);
// The first in-progress connect of `socket` gets `socketError` as its result
// and is finished (its waiter woken). False when none is in progress.
bool finishPendingConnect(int32_t socket, int32_t socketError);
// A lookup is done. Unless slot `index` has been taken again since the
// creation that gave `tenancy`: while the slot is still held and not
// cancelled, `deliver` runs with its entry (it stores the result and wakes
// the waiter); the entry is marked finished in every case. Under events_mutex.
void finishPendingLookup(int32_t index, uint32_t tenancy,
                         const std::function<void(PendingEvent&)>& deliver);
// The socket leaves its watcher: a connect of it still in progress will never
// be reported, and no entry of it may be taken for one of a later socket
// given the same number. Its entries stop being in progress and name no
// socket (kForgottenSocket); their results stay and their waiters stay
// waiting; their slots stay held until Lisp code reaps, ends or cancels them.
inline constexpr int32_t kForgottenSocket = -1;
void forgetPendingConnects(int32_t socket);
// True while a connect of `socket` is in progress.
bool connectInProgress(int32_t socket);

}  // namespace lisp::os

extern "C" {
// Under events_mutex: sets the cancelled bit and forgets the waiter; the slot
// is released.
void cancel_event(int32_t index);
}
