// A thread's stack limit and floor (stack_limits.h).
#include "runtime/rs/stack_limits.h"

#include <pthread.h>

#include <algorithm>

#include "runtime/load/startup_services.h"
#include "runtime/os/console_printing.h"

namespace lisp::stack_limits {

// A low of 0 (unknown) never has room, and base > low keeps the subtraction from wrapping;
// kMinimumRoom is 0x4000 + 0xa000 + 0x4000 = 0x12000 bytes.
bool roomEnough(uint32_t low, uint32_t base) {
  return low != 0 && base > low && base - low >= kMinimumRoom;
}

// Example: low 0x1000000, base 0x1100000 gives floor 0x1004000 and limit 0x100e000; a stack under
// kMinimumRoom keeps limit equal to floor.
StackWords wordsFor(uint32_t low, uint32_t base) {
  if (low == 0) return {0, 0};
  const uint32_t floor = low + kReserve;
  return {roomEnough(low, base) ? floor + kOverflowRoom : floor, floor};
}

bool stackSizeAccepted(uint32_t bytes) {
  return bytes == 0 || bytes >= kMinimumStackBytes;
}

uint32_t loweredLimit(uint32_t from, uint32_t floor) {
  // Clamping at 0 stops the subtraction from wrapping. Example: from 0x1010000 with floor
  // 0x1004000 gives 0x1006000, while from 0x1008000 gives the floor.
  const uint32_t lowered = from > kOverflowRoom ? from - kOverflowRoom : 0;
  return lowered > floor ? lowered : floor;
}

bool roomToReport(uint32_t from, uint32_t floor) {
  return floor == 0 || from > floor;
}

uint32_t limitAfterThrow(uint32_t limit, uint32_t floor, uint32_t base, uint32_t frame) {
  if (floor == 0) return limit;
  // floor minus kReserve is the stack's lowest address, so this recomputes the limit the thread
  // runs Lisp with; it is restored only when the limit is lower and the target frame lies at or
  // above it.
  const uint32_t running = wordsFor(floor - kReserve, base).limit;
  return limit < running && frame >= running ? running : limit;
}

}  // namespace lisp::stack_limits

namespace {

namespace sl = lisp::stack_limits;

// The lowest address of the calling thread's stack, or 0.
uint32_t callingStackLow() {
  pthread_attr_t attributes;
  // A failed query counts as an unknown stack (0), which disables the checks.
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 0;
  void* low = nullptr;
  size_t bytes = 0;
  const bool known = pthread_attr_getstack(&attributes, &low, &bytes) == 0 && bytes != 0;
  pthread_attr_destroy(&attributes);
  return known ? static_cast<uint32_t>(reinterpret_cast<uintptr_t>(low)) : 0;
}

[[noreturn]] void endWith(const char* report) {
  vxmfprintf(stderr, "%s", report);
  lisp_exit(1);
}

}  // namespace

extern "C" {

void set_thread_stack_limit(lisp::lispval record) {
  const uint32_t base = lisp::wordAt(record, lisp::thread_record::kStackBase);
  const sl::StackWords words = sl::wordsFor(callingStackLow(), base);
  lisp::wordAt(record, lisp::thread_record::kStackLimit) = words.limit;
  lisp::wordAt(record, sl::kStackFloor) = words.floor;
}

bool calling_stack_has_room() {
  // This function's own frame address stands for the caller's position on the stack.
  const uint32_t here = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));
  const uint32_t low = callingStackLow();
  return low == 0 || sl::roomEnough(low, here);
}

uint32_t overflow_room(lisp::lispval thread, uint32_t stackPointer) {
  uint32_t& limit = lisp::wordAt(thread, lisp::thread_record::kStackLimit);
  const uint32_t floor = lisp::wordAt(thread, sl::kStackFloor);
  const uint32_t from = std::min(stackPointer, limit);
  // When from is at or below the floor there is no room left; this call ends the process and does
  // not return.
  if (!sl::roomToReport(from, floor)) stack_overflow_without_room();
  // The old limit is returned so the trap can restore it after the report.
  const uint32_t old = limit;
  limit = sl::loweredLimit(from, floor);
  return old;
}

void limit_after_throw(lisp::lispval thread, uint32_t frame) {
  uint32_t& limit = lisp::wordAt(thread, lisp::thread_record::kStackLimit);
  limit = sl::limitAfterThrow(limit, lisp::wordAt(thread, sl::kStackFloor),
                              lisp::wordAt(thread, lisp::thread_record::kStackBase), frame);
}

void stack_overflow_before_lisp() {
  endWith(sl::kOverflowBeforeLisp);
}

void stack_overflow_without_room() {
  endWith(sl::kOverflowWithoutRoom);
}

}  // extern "C"
