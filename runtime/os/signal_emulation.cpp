// The launcher's interrupt, the landing of a forced jump, and the platform
// runtime's signal for Lisp code.
//
// Decisions:
// - The empty context signal_lisp hands to gotsig has its stack pointer at
//   the end of a scratch area of its own, so a redirect that pushes the
//   resume address writes there and nowhere else.
// - The forced break lands the heap owner only where an urgent interrupt
//   may land (in compiled Lisp code, outside a collection); stopped
//   anywhere else, the owner runs on and the interrupt is held for its
//   next safe point, as the kicker holds one on the thread itself.
// - The break is dispatched as a fault at fake_a_segv itself (no operand
//   there to decode: a plain break, kind 11 with t), and its handler resumes
//   where the owner was stopped, as the kicker's redirect does; resuming at
//   the landing would enter the break again for ever. Where it was stopped
//   waits in one word: the console writes it while the owner is suspended
//   and the owner takes it as it lands; meanwhile the owner runs runtime
//   code, where every other forced break is refused.
// - The owner's landing answers the press: only then are the pending word
//   and the posted signals cleared; a refused or failed break keeps them.
// - C-runtime signal 21 (the console's break key) becomes SIGQUIT, the
//   signal of the Linux console's second interrupt key; 22 and 6 (abort)
//   become SIGABRT. The other C-runtime numbers are the Linux ones.

#include "runtime/os/signal_emulation.h"

#include <atomic>
#include <cerrno>
#include <csignal>

#include "platform/thread_block.h"
#include "runtime/os/exception_filter.h"
#include "runtime/os/os_threads.h"
#include "runtime/os/thread_storage.h"
#include "runtime/rs/exports.h"
#include "runtime/rs/lisp_value.h"
#include "runtime/rs/signal_kicker.h"
#include "runtime/rs/thread_record.h"
#include "runtime/rs/trap_handlers.h"

namespace lisp::os {
namespace {

constexpr int kRedirectScratchWords = 16;

struct SignalNumber {
  int32_t cRuntime;
  int linuxSignal;
};
constexpr SignalNumber kSignalNumbers[] = {
    {2, SIGINT},   {4, SIGILL},   {6, SIGABRT},  {8, SIGFPE},
    {11, SIGSEGV}, {15, SIGTERM}, {21, SIGQUIT}, {22, SIGABRT},
};

uint32_t addressOf(const void* place) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(place));
}
uint32_t addressOf(void (*routine)()) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(routine));
}

// Where the console's forced break stopped the heap owner; 0 when no break
// is on its way.
uint32_t breakStoppedAt = 0;

// Makes the break's handler resume at `stoppedAt` instead of the landing:
// the handler that returns to a pushed address finds it at the context's
// stack top; the others take the thread's trap address. The condition
// handler becomes forced_break, which keeps the interrupted ecx where the
// collector updates it.
void resumeWhereStopped(uint32_t stoppedAt, platform::ProcessorContext* context) {
  const uint32_t landing = addressOf(fake_a_segv);
  if (context->eip == addressOf(handle_sig_from_c) ||
      context->eip == addressOf(handle_sig_from_c_leaf)) {
    auto* top = reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(context->esp));
    if (*top == landing) *top = stoppedAt;
    return;
  }
  if (context->eip == addressOf(handle_saving_context)) context->eip = addressOf(forced_break);
  const lispval thread = platform::threadSlot(static_cast<int32_t>(lisp_tls_index / 4));
  if ((thread & 7) != 2) return;
  uint32_t& resume = wordAt(thread, thread_record::kTrapAddress);
  if (resume == landing) resume = stoppedAt;
}

}  // namespace

int linuxSignalOf(int32_t cRuntimeSignal) {
  for (const SignalNumber& row : kSignalNumbers)
    if (row.cRuntime == cRuntimeSignal) return row.linuxSignal;
  return 0;
}

}  // namespace lisp::os

extern "C" {

KORVANE_EXPORT int32_t signal_lisp(int32_t signal) {
  uint32_t scratch[lisp::os::kRedirectScratchWords] = {};
  platform::ThreadContext context{};
  context.parts = platform::context_part::kAll;
  context.esp = lisp::os::addressOf(scratch + lisp::os::kRedirectScratchWords);
  context.eip = 0;
  const int handled = lisp::os::trapDelivery().gotsig(signal, nullptr, &context);
  if (context.eip == 0) return handled;
  using lisp::os::ForcedJump;
  const ForcedJump jump = lisp::os::forceHeapOwnerToBreak(fake_a_segv, &lisp::os::breakStoppedAt);
  if (jump == ForcedJump::kRefused) hold_urgent_interrupt();
  return handled;
}

void fake_segv_delivery(platform::ProcessorContext* context) {
  const uint32_t stoppedAt = std::atomic_ref<uint32_t>(lisp::os::breakStoppedAt).exchange(0);
  if (stoppedAt != 0) clear_signals_for_urgent_interrupt();
  if (lisp::os::trapDelivery().syncsig1x(lisp::os::kTrapGeneralSignal, nullptr, context) == 0)
    context->eip = lisp::os::addressOf(handle_saving_context);
  if (stoppedAt != 0) lisp::os::resumeWhereStopped(stoppedAt, context);
}

real_signal_handler real_signal(int32_t signal, real_signal_handler handler) {
  const int linuxSignal = lisp::os::linuxSignalOf(signal);
  if (linuxSignal == 0) {
    errno = EINVAL;
    return SIG_ERR;
  }
  return std::signal(linuxSignal, handler);
}

}  // extern "C"
