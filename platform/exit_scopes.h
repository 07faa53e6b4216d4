// Exit scopes: records on the machine stack whose undo runs on every exit
// from their block, the non-local ones included.
//
// A global or thread word that points at a record on a stack (a nesting
// guard, a registry of work under way, the innermost of a chain of frames)
// must be put back when the record's block is left. A destructor covers the
// normal return and a C++ exception, but three exits cut the stack without
// running destructors: a Lisp throw past native frames, the long jump of a
// fault handler's landing, and a thread's exit. Each of them closes the exit
// scopes of the part of the stack it gives up, before giving it up (the
// records are still intact then): the throw every scope below the stack
// pointer it resumes at, the landing every scope newer than its own frame,
// the exit every scope of the thread.
//
// Invariant: each thread's open scopes form one chain, innermost first, in
// the order of their addresses on its stack (lowest first); a scope is in
// the chain from its construction until its undo has run, and its undo runs
// exactly once.
#pragma once

#include <cstdint>

namespace platform {

class ExitScope {
 public:
  using Undo = void (*)(void* context);

  // Opens the scope on the calling thread; `undo(context)` runs when it
  // closes.
  ExitScope(Undo undo, void* context);
  // A scope still open closes here (normal return, C++ exception, a thread
  // exit's forced unwinding after closeAllExitScopes already closed it).
  ~ExitScope() { close(); }
  ExitScope(const ExitScope&) = delete;
  ExitScope& operator=(const ExitScope&) = delete;

  // Runs the undo now, when the scope is still open, and leaves the chain.
  // A scope closed while newer ones are open (their block was left by a cut
  // that closed nothing) drops them from the chain without their undo:
  // their records may already be overwritten.
  void close();

 private:
  friend void closeExitScopesBelow(uint32_t stackPointer);
  friend void closeExitScopesInside(const ExitScope* outer);
  friend const ExitScope* innermostExitScope();

  ExitScope* outer_;
  Undo undo_;
  void* context_;
  bool open_ = true;
};

// The stack is cut down to `stackPointer`: every open scope of the calling
// thread at a lower address closes, innermost first.
void closeExitScopesBelow(uint32_t stackPointer);
// Every open scope of the calling thread newer than `outer` (null: all of
// them) closes, innermost first.
void closeExitScopesInside(const ExitScope* outer);
// The calling thread's innermost open scope; null when none is open.
const ExitScope* innermostExitScope();
// The calling thread ends: all its open scopes close.
inline void closeAllExitScopes() {
  closeExitScopesInside(nullptr);
}

// Sets a pointer word for the length of a block and puts the value it had
// back on every exit, as an exit scope.
template <class T>
class ScopedPointer {
 public:
  ScopedPointer(T*& word, T* value) : word_(word), previous_(word), scope_(restore, this) {
    word_ = value;
  }
  T* previous() const { return previous_; }

 private:
  static void restore(void* self) {
    auto* link = static_cast<ScopedPointer*>(self);
    link->word_ = link->previous_;
  }
  T*& word_;
  T* const previous_;
  ExitScope scope_;
};

}  // namespace platform
