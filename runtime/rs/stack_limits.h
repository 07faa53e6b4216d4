// A thread's stack words: the limit (+0x1a) that compiled code's stack
// checks and the runtime's argument areas stop short of, and the floor
// (word 55) that no overflow report takes the limit below.
//
// The invariant every routine here keeps: the limit lies inside the
// thread's own stack, never below the floor, and the floor is kReserve
// above the stack's lowest address; the kReserve bytes under the floor are
// for the native code of the last report (trap handler frames, the C
// library) and are never given to Lisp.
//
// A stack, high to low: base (word 56) | Lisp | limit | kOverflowRoom for
// the overflow's report | floor | kReserve | lowest address.
//
// Decisions:
// - When a thread starts running Lisp its limit is set kOverflowRoom above
//   its floor. A stack-overflow trap lowers the limit by kOverflowRoom while
//   the overflow is reported, never below the floor. A thread whose stack
//   cannot be found gets limit and floor 0: no limit, the checks pass.
// - A stack too small for the reserve, the report's room and kLispRoom of
//   Lisp is refused, never given a smaller reserve (the native code of a
//   report needs the same room on any stack): a Lisp thread whose stack size
//   (slot 26) asks for less than kMinimumStackBytes is not started (the
//   start answers the C runtime's "invalid argument"); a native thread whose
//   stack has less than kMinimumRoom left below the call is refused its call
//   into Lisp (kCallbackRefused in the console, the call answers 0).
// - An overflow found before the Lisp world can report it (the condition
//   symbol's global word holds no symbol yet, as during start-up) ends the
//   process with kOverflowBeforeLisp and status 1, rather than calling
//   through that word. An overflow found with the limit already at the floor
//   has no room left to report it: the process ends with
//   kOverflowWithoutRoom and status 1, rather than running into the guard
//   page below the stack.
// - A report that throws never reaches the restore of its trap: a throw to
//   a frame at or above the limit the thread runs Lisp with (wordsFor)
//   leaves every report below it, so the thread gets that limit back; a
//   person's next runaway recursion at the same prompt is reported again.
#pragma once

#include <cstdint>

#include "runtime/rs/lisp_value.h"
#include "runtime/rs/thread_record.h"

namespace lisp::stack_limits {

inline constexpr uint32_t kOverflowRoom = 0xa000;
inline constexpr uint32_t kReserve = 0x4000;
inline constexpr uint32_t kLispRoom = 0x4000;
// From a stack's base down to its lowest address.
inline constexpr uint32_t kMinimumRoom = kLispRoom + kOverflowRoom + kReserve;
// A stack size asked for a Lisp thread: the room, and what the thread's
// start takes above its base (the C library's thread block at the top, the
// start's native frames).
inline constexpr uint32_t kMinimumStackBytes = kMinimumRoom + 0x8000;

inline constexpr int32_t kStackFloor = thread_record::kStackFloor;

inline constexpr char kOverflowBeforeLisp[] =
    "Stack overflow before the Lisp world could report it.\n";
inline constexpr char kOverflowWithoutRoom[] =
    "Stack overflow with no room left on the stack to report it.\n";
inline constexpr char kCallbackRefused[] =
    "A native thread's stack is too small to call into Lisp: refused.\n";

// The limit and floor of a stack.
struct StackWords {
  uint32_t limit;
  uint32_t floor;
};
// For a stack from `low` (0: unknown) up to `base`; both 0 when the stack
// is unknown. A stack too small that starts running Lisp all the same gets
// its limit at the floor: its first overflow ends with its report.
StackWords wordsFor(uint32_t low, uint32_t base);
// Whether a stack from `low` up to `base` is large enough to run Lisp.
bool roomEnough(uint32_t low, uint32_t base);
// Whether a Lisp thread may be started with a stack of `bytes` (0: the
// default size).
bool stackSizeAccepted(uint32_t bytes);
// The limit after an overflow found at `from` (the lower of the stack
// pointer and the old limit) on a stack whose floor is `floor`.
uint32_t loweredLimit(uint32_t from, uint32_t floor);
// Whether an overflow found at `from` can still be given room to report
// (always, on a stack whose floor is unknown: 0).
bool roomToReport(uint32_t from, uint32_t floor);
// The limit after a throw to a frame whose stack pointer is `frame`, on a
// stack from `floor` (0: unknown) up to `base` whose limit is `limit`.
uint32_t limitAfterThrow(uint32_t limit, uint32_t floor, uint32_t base, uint32_t frame);

}  // namespace lisp::stack_limits

extern "C" {
// Sets the calling thread's record's limit and floor from its stack, whose
// base word is already set.
void set_thread_stack_limit(lisp::lispval record);
// Whether the calling thread's stack below the caller has room to run Lisp.
bool calling_stack_has_room();
// For an overflow found at `stackPointer`: lowers the thread's limit as
// the stack-overflow trap does and returns the old one; ends the process
// with kOverflowWithoutRoom when the limit is already at the floor.
uint32_t overflow_room(lisp::lispval thread, uint32_t stackPointer);
// A throw on the calling thread to a frame whose stack pointer is `frame`:
// gives the thread its running limit back when the throw leaves the
// overflow reports under it (limitAfterThrow).
void limit_after_throw(lisp::lispval thread, uint32_t frame);
// Writes kOverflowBeforeLisp and ends the process with status 1.
[[noreturn]] void stack_overflow_before_lisp();
// Writes kOverflowWithoutRoom and ends the process with status 1.
[[noreturn]] void stack_overflow_without_room();
}
