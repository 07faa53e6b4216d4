// A world whose collections leave the half of new space they emptied
// inaccessible until the next one begins: a word a collection failed to
// update (a register kept raw across Lisp that collected) faults at its
// first use instead of reading a stale copy.
#pragma once

#include <sys/mman.h>

#include <cstdint>
#include <utility>

#include "runtime/gc/allocation.h"
#include "runtime/gc/gc_state.h"
#include "runtime/rs/lisp_value.h"
#include "runtime/rs/nil_block.h"

namespace testing_support {

// The collector's native hooks (lists of raw vectors holding addresses), in
// old space where no collection moves them; undone at the end of the scope.
class EvacuatedHalfGuard {
 public:
  EvacuatedHalfGuard() {
    savedBefore_ =
        std::exchange(hookWord(kBeforeHooks), hookList(routineAddress(beforeCollection)));
    savedAfter_ = std::exchange(hookWord(kAfterHooks), hookList(routineAddress(afterCollection)));
  }
  ~EvacuatedHalfGuard() {
    beforeCollection(0);
    hookWord(kBeforeHooks) = savedBefore_;
    hookWord(kAfterHooks) = savedAfter_;
  }
  EvacuatedHalfGuard(const EvacuatedHalfGuard&) = delete;
  EvacuatedHalfGuard& operator=(const EvacuatedHalfGuard&) = delete;

  // Whether a word points into the half the last collection emptied.
  static bool inEvacuatedHalf(uint32_t word) {
    return word >= GsNewScavengeToArea && word < GsNewScavengeToArea + GsNewSemiSize;
  }

 private:
  static constexpr int32_t kBeforeHooks = -0x15 - 4 * 311;
  static constexpr int32_t kAfterHooks = -0x15 - 4 * 312;
  static constexpr uint8_t kRawVectorType = 127;

  static uint32_t& hookWord(int32_t offset) { return lisp::wordAt(nilval, offset); }
  template <class Routine>
  static uint32_t routineAddress(Routine* routine) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(routine));
  }
  static uint32_t& at(uint32_t address) {
    return *reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(address));
  }
  // A one-element list of a raw vector holding `hook`.
  static lisp::lispval hookList(uint32_t hook) {
    const uint32_t vector = other_from_old_xsmp(16);
    at(vector) = lisp::headerWord(kRawVectorType);
    at(vector + 4) = lisp::makeFixnum(1);
    at(vector + 8) = hook;
    const uint32_t cell = cons_from_old();
    at(cell) = lisp::pointerWord(vector, lisp::Tag::Other);
    at(cell + 4) = nilval;
    return lisp::pointerWord(cell, lisp::Tag::Cons);
  }

  static void beforeCollection(uint32_t) {
    if (protectedHalf() == 0) return;
    mprotect(reinterpret_cast<void*>(protectedHalf()), GsNewSemiSize,
             PROT_READ | PROT_WRITE | PROT_EXEC);
    protectedHalf() = 0;
  }
  static void afterCollection() {
    protectedHalf() = GsNewScavengeToArea;
    mprotect(reinterpret_cast<void*>(protectedHalf()), GsNewSemiSize, PROT_NONE);
  }
  static uint32_t& protectedHalf() {
    static uint32_t half = 0;
    return half;
  }

  uint32_t savedBefore_ = 0, savedAfter_ = 0;
};

}  // namespace testing_support
