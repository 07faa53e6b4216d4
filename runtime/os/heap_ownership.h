// The heap-ownership lock: only the thread that owns the heap runs Lisp.
// Ownership is the heap mutex plus the ready queue of thread records ordered
// by priority; a thread that wants the heap queues itself, sleeps on its wake
// event until it heads the queue, then takes the mutex. Giving the heap up
// wakes the next ready thread.
//
// Lock order: the ready-queue lock is never held while waiting for the heap
// mutex. The ready-queue lock guards both queues, the heap holds, the freeze
// count and the parked threads.
//
// Records are raw record addresses unless a routine says tagged.
#pragma once

#include <cstdint>

#include "runtime/rs/lisp_presence.h"
#include "runtime/rs/lisp_value.h"

namespace lisp::heap_lock {

// Called, when set, between giving up the ready-queue lock and sleeping on
// the wake event; stress tests widen the races with it.
extern void (*beforeSleepHook)();

// The registry mutex: taken by the profiler and by the forced jump of the
// heap owner, with the calling OS thread's id as owner. A fast mutex of its
// own, apart from the ready-queue lock.
void lockRegistryMutex();
void unlockRegistryMutex();

// Gives the heap up for a thread that will block or leave Lisp: takes the
// record (when given) off its queue, state unchanged, then
// vxm_release_heap_t (mark, account). Nothing when the caller does not hold
// the heap mutex.
void releaseOffQueue(uint32_t* record, int mark, int account);

// Gives the heap up for foreign code: takes the record (when given) off its
// queue and leaves it in `state`, both before the release (the record may go
// with the heaps once the heap is let go), then vxm_release_heap_t (mark, 0).
// Nothing when the caller does not hold the heap mutex.
void releaseForForeignCode(uint32_t* record, uint32_t state, int mark);

// Takes the record off the queue it is on; nothing when it is on none.
// Callers hold the ready-queue lock.
void unlinkFromQueue(uint32_t* record);
// Makes the record the only member of the ready queue (the records that were
// on it are left off every queue). Callers hold the ready-queue lock.
void queueOnlyMember(uint32_t* record);
// The head of the ready queue, or null when the queue is empty.
uint32_t* readyHead();
// True when the record is marked parked (it found the heap frozen).
bool isParked(uint32_t* record);

// Every way a thread comes back into the runtime after it let the heap go.
// The heaps may go meanwhile (the console's pause gives them back), so each
// way back passes a ComingBack gate before it touches a record or a heap and
// keeps it until it holds the heap mutex (or is done with the record).
enum class WayBack : uint8_t {
  kForeignCallReturn,   // a semi-direct call's tail retakes the heap (vxm_reacquire_heap)
  kOsEventWait,         // thread_wait_any_os_event: wait_os_event, wait_any_os_event, child waits
  kIoWait,              // relinquish_heap_and_wait on I/O, and md_io_wait around its wait
  kSimpleWait,          // relinquish_heap_and_wait on the wake event: yields, sequence breaks
  kThreadStart,         // a new Lisp thread: its entry fills its record, then it waits for
                        // the heap (lisp_thread_init_c_entry, second_lisp_thread_c_init)
  kCallback,            // a callback from native code: its entry, its heap wait, its return
  kTrapOutsideTheHeap,  // a synchronous trap on a thread that let the heap go: the exception
                        // filter's analysis and the delivery (syncsig1); refused, the fault is
                        // passed on
  kThreadExit,          // a thread ends without the heap: its record and its clock entry
  kProfilerTimer,       // a round of the profiler's timer thread
  kAlarmTimer,          // the alarm's timer thread: setsig, behind the signal gate, which
                        // also waits for nil to be laid out (presence::Delivery)
  kPendingWorkDone,     // a service thread finishing a pending entry for a waiter: a name
                        // lookup's bytes into the caller's buffer, the waiter's gate opened
                        // (lookup threads, the socket watcher's finished connect, the
                        // built-in gate test's native thread)
};

// What a way back does when it finds the Lisp gone: the OS thread ends
// without a word (it would return into Lisp code whose heaps are gone), or
// it goes on without touching a record or a heap.
enum class WhenLispGone : uint8_t { kEndThread, kGoOnWithout };

struct WayBackRow {
  WayBack way;
  WhenLispGone whenGone;
};

// The one list of ways back, with what each does when the Lisp is gone.
inline constexpr WayBackRow kWaysBack[] = {
    {WayBack::kForeignCallReturn, WhenLispGone::kEndThread},
    {WayBack::kOsEventWait, WhenLispGone::kEndThread},
    {WayBack::kIoWait, WhenLispGone::kEndThread},
    {WayBack::kSimpleWait, WhenLispGone::kEndThread},
    {WayBack::kThreadStart, WhenLispGone::kEndThread},
    {WayBack::kCallback, WhenLispGone::kGoOnWithout},
    {WayBack::kTrapOutsideTheHeap, WhenLispGone::kGoOnWithout},
    {WayBack::kThreadExit, WhenLispGone::kGoOnWithout},
    {WayBack::kProfilerTimer, WhenLispGone::kGoOnWithout},
    {WayBack::kAlarmTimer, WhenLispGone::kGoOnWithout},
    {WayBack::kPendingWorkDone, WhenLispGone::kGoOnWithout},
};

constexpr WhenLispGone whenLispGone(WayBack way) {
  for (const WayBackRow& row : kWaysBack)
    if (row.way == way) return row.whenGone;
  return WhenLispGone::kEndThread;
}

// A thread on its way back. Admitted unless the heaps are gone; giving the heaps
// back then waits for it to leave the gate, or keeps the heaps when a thread
// waits for the heap (a holder may never give the heap up). Not admitted, a
// kEndThread way ends the calling OS thread at once.
class ComingBack {
 public:
  explicit ComingBack(WayBack way);
  ComingBack(const ComingBack&) = delete;
  ComingBack& operator=(const ComingBack&) = delete;
  bool admitted() const { return return_.admitted(); }

 private:
  presence::Return return_;
};

// Takes the heap again for a thread that comes back by `way`: inside the
// gate its record is marked running and out of any I/O wait and the heap is
// taken; holding the heap, it then meets a kill request and its environment.
void comeBack(uint32_t* record, WayBack way);
// The parts of comeBack, for a way back that finds its record inside the
// gate: the record marked and the heap taken (inside), then the rest
// (holding the heap).
void enterWithTheHeap(uint32_t* record);
void settleWithTheHeap(uint32_t* record);

// True while a thread waits for the heap (in vxm_grab_heap_control or
// vxm_grab_heap): it came back through a gate, and the Lisp thread holding
// the heap may never give it up, so the heaps stay.
bool aThreadWaitsForTheHeap();

// Takes the heap mutex, without waiting, while the heaps are given back
// (when threads exist). Decision: a Lisp thread that holds the heap then
// keeps the heaps, which go with the process: it may never give the heap
// up (it computes with the alarm off, or waits for the console thread that
// gives the heaps back), and the process ends after the Lisp.
class HeldWhileHeapsGo {
 public:
  HeldWhileHeapsGo();
  ~HeldWhileHeapsGo();
  HeldWhileHeapsGo(const HeldWhileHeapsGo&) = delete;
  HeldWhileHeapsGo& operator=(const HeldWhileHeapsGo&) = delete;
  // False while a Lisp thread holds the heap: the heaps must stay.
  bool held() const { return held_; }

 private:
  uint32_t mutex_;
  bool held_;
};

}  // namespace lisp::heap_lock

extern "C" {
extern int scheduler_started;
extern int vxm_accounting_active;
extern uint32_t* smp_sigalrm_handler;
extern int smp_gc_trace;

// ---- collector state labels and trace ----
const char* gcstate_label(int32_t state);
void smp_gc_printf(uint32_t* record, const char* format, uint32_t argument);

// ---- taking and giving up the heap ----
void vxm_grab_heap_control(uint32_t* record);
void vxm_reacquire_heap_2(uint32_t* record);
void vxm_reacquire_heap();
void release_heap_mutex(int account);
void vxm_just_release_heap(int account);
void vxm_acquire_heap_for_syncsig();
void vxm_release_heap_t(int mark, int account);
void vxm_release_heap_for_sdcall_t(uint32_t* record, int mark);
void vxm_release_heap_for_sdcall(int mark);
void vxm_clean_release_return();
[[noreturn]] void vxm_clean_release_exit();
void relinquish_heap_and_wait(uint32_t* record, int ioWait);
void relinquish_heap_simple_wait(lisp::lispval record);
void relinquish_heap_io_wait(lisp::lispval record);
void freeze_vxm_heap();
void thaw_vxm_heap();
void vxm_grab_heap();
void vxm_release_heap();
int vxm_heap_grabbed();
void vxm_beg_for_heap();
void lock_lisp_ready_queue();
void unlock_lisp_ready_queue();
void threadctl_to_ready(uint32_t* record);
// Stores the caller's native stack position as its record's saved stack.
void sg_mark_stack_for_gc();

// ---- waking threads that wait outside the heap ----
void free_one_waiting_thread(int32_t index);
int thread_waiting_on_fd(uint32_t* record, int32_t descriptor);
void free_waiting_thread(int32_t descriptor);
void threads_note_sigalrm(int signal);
void ensure_live_thread_for_interrupt();
void ensure_live_thread_for_interrupt_search();
void smp_control_sigalrm(int flag, lisp::lispval record);
void smpgotsig14();
void close_profiler_gate();
void open_profiler_gate();
}
