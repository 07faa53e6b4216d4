// The half of new space a scavenge evacuated, made inaccessible until the
// next collection flips into it: an object kept across an allocation where
// no collection updates it then faults at its first use, instead of being
// read from the copy (or the unforwarded original) the collector left there.
//
// The collector's native before-hooks give the half back, its after-hooks
// take it away, except in collections inside a Lisp function the collector
// called (the after-collection or heap-exhausted function, through the
// bridge this wraps): a packing started there moves new space with a bare
// scavenge that no hook announces. The half is taken away again when the
// outermost such call returns.
//
// A fault inside the inaccessible half ends the process with
// kStaleUseExitCode and a line on standard error naming the address and
// what was running; any other fault goes on to the handler there before.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/memory.h"
#include "runtime/gc/gc_state.h"
#include "runtime/gc/scavenger.h"
#include "runtime/rs/lisp_value.h"
#include "runtime/rs/object_layout.h"

namespace testing_support {

class PoisonedEvacuatedHalf {
 public:
  static constexpr int kStaleUseExitCode = 86;

  // `bridge`: the collector's bridge into Lisp now installed, which this
  // wraps until its end (nullptr: none is installed, none is wrapped).
  explicit PoisonedEvacuatedHalf(gc::LispCaller bridge) : bridge_(bridge) {
    EXPECT_EQ(std::exchange(current_, this), nullptr) << "one at a time";
    linkHook(before_, kBeforeHooks, reinterpret_cast<void*>(&beforeCollection));
    linkHook(after_, kAfterHooks, reinterpret_cast<void*>(&afterCollection));
    if (bridge_) gc::setLispCaller(&callLisp);
    struct sigaction action {};
    action.sa_sigaction = &onFault;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, &previousAction_);
  }
  ~PoisonedEvacuatedHalf() {
    heal();
    sigaction(SIGSEGV, &previousAction_, nullptr);
    if (bridge_) gc::setLispCaller(bridge_);
    gc::globalWord(kAfterHooks) = after_.rest;
    gc::globalWord(kBeforeHooks) = before_.rest;
    current_ = nullptr;
  }
  PoisonedEvacuatedHalf(const PoisonedEvacuatedHalf&) = delete;
  PoisonedEvacuatedHalf& operator=(const PoisonedEvacuatedHalf&) = delete;

  // How many times a half was made inaccessible.
  uint32_t poisonings() const { return poisonings_; }
  // What is running, for the line a stale use prints (kept, not copied).
  static void nameActivity(const char* name) {
    if (current_) current_->activity_ = name;
  }

 private:
  static constexpr int32_t kBeforeHooks = -0x15 - 4 * 311;
  static constexpr int32_t kAfterHooks = -0x15 - 4 * 312;
  static constexpr uint8_t kRawWordVector = 127;

  // A one-element hook list outside the heap (never moved): a raw vector
  // holding the hook's address, and the cell whose car it is, its cdr the
  // list that was there.
  struct HookLink {
    alignas(8) uint32_t vector[4];
    alignas(8) uint32_t cell[2];
    lisp::lispval rest;
  };
  static void linkHook(HookLink& link, int32_t listWord, void* hook) {
    link.vector[0] = lisp::headerWord(kRawWordVector);
    link.vector[1] = lisp::makeFixnum(1);
    link.vector[2] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(hook));
    link.vector[3] = 0;
    link.rest = gc::globalWord(listWord);
    link.cell[0] = lisp::wordOf(link.vector, lisp::Tag::Other);
    link.cell[1] = link.rest;
    gc::globalWord(listWord) = lisp::wordOf(link.cell, lisp::Tag::Cons);
  }

  static void beforeCollection(uint32_t) { current_->heal(); }
  static void afterCollection() {
    if (current_->lispDepth_ == 0) current_->poison();
  }
  static void callLisp(lisp::lispval function, const lisp::lispval* arguments, uint32_t count) {
    PoisonedEvacuatedHalf& self = *current_;
    ++self.lispDepth_;
    self.bridge_(function, arguments, count);
    if (--self.lispDepth_ == 0) self.poison();
  }

  void poison() {
    const uint32_t start = GsNewScavengeToArea, bytes = GsNewSemiSize;
    if (start == poisonedStart_ && bytes == poisonedBytes_) return;  // no collection since
    heal();
    if (bytes == 0) return;
    const auto page = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
    EXPECT_EQ(start % page, 0u) << "the evacuated half starts on a page";
    EXPECT_EQ(bytes % page, 0u) << "the evacuated half is whole pages";
    ASSERT_TRUE(platform::decommitMemory(start, bytes));
    poisonedStart_ = start;
    poisonedBytes_ = bytes;
    ++poisonings_;
  }
  void heal() {
    if (poisonedBytes_ == 0) return;
    EXPECT_TRUE(platform::commitMemory(poisonedStart_, poisonedBytes_));
    poisonedStart_ = poisonedBytes_ = 0;
  }

  static void onFault(int signal, siginfo_t* info, void* context) {
    const PoisonedEvacuatedHalf* self = current_;
    const auto address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(info->si_addr));
    if (self && address - self->poisonedStart_ < self->poisonedBytes_) {
      char line[256];
      std::snprintf(line, sizeof line,
                    "a stale use at 0x%x, in the evacuated half [0x%x, 0x%x), in %s\n", address,
                    self->poisonedStart_, self->poisonedStart_ + self->poisonedBytes_,
                    self->activity_);
      [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, line, std::strlen(line));
      _exit(kStaleUseExitCode);
    }
    // Not ours: the handler there before takes it; with none, the fault
    // comes again under the default action.
    if ((previousAction_.sa_flags & SA_SIGINFO) != 0) {
      previousAction_.sa_sigaction(signal, info, context);
    } else if (previousAction_.sa_handler != SIG_DFL && previousAction_.sa_handler != SIG_IGN) {
      previousAction_.sa_handler(signal);
    } else {
      restoreDefault(signal);
    }
  }
  static void restoreDefault(int signal) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigaction(signal, &action, nullptr);
  }

  static inline PoisonedEvacuatedHalf* current_ = nullptr;
  static inline struct sigaction previousAction_ {};
  const gc::LispCaller bridge_;
  HookLink before_{}, after_{};
  uint32_t poisonedStart_ = 0, poisonedBytes_ = 0;
  uint32_t lispDepth_ = 0;
  uint32_t poisonings_ = 0;
  const char* activity_ = "the sweep";
};

}  // namespace testing_support
