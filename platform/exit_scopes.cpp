// Exit scopes: each thread's chain of open scopes, innermost first.

#include "platform/exit_scopes.h"

namespace platform {

namespace {

// Read by a fault handler's landing too: kept in the static TLS block.
thread_local ExitScope* innermost __attribute__((tls_model("initial-exec"))) = nullptr;

uint32_t addressOf(const void* record) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(record));
}

}  // namespace

ExitScope::ExitScope(Undo undo, void* context) : outer_(innermost), undo_(undo), context_(context) {
  innermost = this;
}

void ExitScope::close() {
  if (!open_) return;
  open_ = false;
  // Newer scopes still in the chain belong to blocks left without closing
  // them: they go without their undo.
  for (const ExitScope* scope = innermost; scope; scope = scope->outer_)
    if (scope == this) {
      innermost = outer_;
      break;
    }
  undo_(context_);
}

void closeExitScopesBelow(uint32_t stackPointer) {
  while (innermost && addressOf(innermost) < stackPointer) innermost->close();
}

void closeExitScopesInside(const ExitScope* outer) {
  while (innermost && innermost != outer) innermost->close();
}

const ExitScope* innermostExitScope() {
  return innermost;
}

}  // namespace platform
