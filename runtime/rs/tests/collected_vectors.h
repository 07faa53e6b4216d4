// Vectors of Lisp values in new space, held by a root the collector visits,
// for entries that must leave such a vector as it is: the collection after
// the call copies every element, so a raw word written into one (a forged
// Lisp value) ends the process there or fails the check of its elements.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "runtime/gc/allocation.h"
#include "runtime/gc/external_slot_managers.h"
#include "runtime/gc/heap_verify.h"
#include "runtime/rs/lisp_value.h"
#include "runtime/rs/object_layout.h"

namespace gc_test {

class CollectedVectors {
 public:
  CollectedVectors() {
    roots_.reserve(16);
    handle_ = register_external_slot_manager(presentRoots, this);
  }
  ~CollectedVectors() { unregister_external_slot_manager(handle_); }
  CollectedVectors(const CollectedVectors&) = delete;
  CollectedVectors& operator=(const CollectedVectors&) = delete;

  // A new rooted vector of `elements` fixnums 0, 1, ... of the given type
  // with a fixnum length word (a simple vector, 112, or a fixnum vector,
  // 120): every slot a Lisp value.
  lisp::lispval make(uint8_t type, uint32_t elements) {
    const uint32_t header = other_from_new_xsmp((8 + 4 * elements + 7) & ~7u);
    word(header) = type;
    word(header + 4) = lisp::makeFixnum(static_cast<int32_t>(elements));
    for (uint32_t i = 0; i < elements; ++i)
      word(header + 8 + 4 * i) = lisp::makeFixnum(static_cast<int32_t>(i));
    roots_.push_back(lisp::pointerWord(header, lisp::Tag::Other));
    return roots_.back();
  }

  // Collects new space, then checks that every vector made still holds its
  // fixnums, each a value the heap verifier accepts.
  void collectAndCheck() {
    scavenge(0);
    for (const lisp::lispval vector : roots_) {
      const uint32_t header = lisp::objectAddress(vector);
      const uint32_t elements = static_cast<uint32_t>(lisp::fixnumValue(word(header + 4)));
      for (uint32_t i = 0; i < elements; ++i) {
        EXPECT_EQ(word(header + 8 + 4 * i), lisp::makeFixnum(static_cast<int32_t>(i)))
            << "element " << i;
        EXPECT_EQ(verify_slot(header + 8 + 4 * i, 0, 1), gc::verify_code::kImmediate)
            << "element " << i;
      }
    }
  }

 private:
  static uint32_t& word(uint32_t address) {
    return *reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(address));
  }
  static void presentRoots(gsgc_slot_routine slot, void* data) {
    for (lisp::lispval& root : static_cast<CollectedVectors*>(data)->roots_)
      slot(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&root)));
  }

  std::vector<lisp::lispval> roots_;
  void* handle_ = nullptr;
};

}  // namespace gc_test
