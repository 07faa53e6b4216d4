// A seeded sequence of everything a Lisp program asks of the heap, one
// operation per step, over the seeded mutator's real heap and shadow model
// (mutator_model.h): allocation of every kind of object, large ones and ones
// asked for in old space, storing and dropping references, scavenges,
// global collections, each packing mode, lisp-static registrations added
// and removed, weak vectors, weak-key tables and finalizations, dumps of the
// world, and restores of a dump in place of the heaps (where they were, or
// moved). After every step every modelled object's header, identity and
// fields are compared with the model, and the heap is verified; after a
// collection or a packing the mutator's full check also follows the graph
// from the roots, settles weak slots and finalizations, and makes the
// emptied semispace inaccessible, so that a stale pointer faults at once.
//
// One seed gives one sequence (the generator is std::mt19937, whose output
// the language fixes, mapped to ranges by our own modulo). When a step
// fails, or the process ends inside one, the seed, the step and the last
// steps are printed.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "platform/memory.h"
#include "runtime/gc/heap_walkers.h"
#include "runtime/gc/lispstatic.h"
#include "runtime/gc/native_heap.h"
#include "runtime/gc/tests/packing_mutator.h"
#include "runtime/load/image_dump.h"
#include "runtime/load/image_file.h"
#include "testing/console_recorder.h"
#include "testing/startup_t.h"
#include "testing/temp_path.h"
#include "testing/temp_working_directory.h"

namespace gc_test {

class HeapSequence : public PackingMutator {
 public:
  struct Operation {
    const char* name;
    uint32_t weight;
    void (HeapSequence::*run)();
  };

 protected:
  void SetUp() override {
    PackingMutator::SetUp();
    t_.emplace(nil());  // a world with t, as an image needs
    dumpFolder_ = testing_support::processTempDirectory("heap-sequence");
    static const bool registered = [] { return std::atexit(reportIfRunning) == 0; }();
    (void)registered;
  }
  void TearDown() override {
    running_ = nullptr;
    t_.reset();
    for (const uint32_t address : taken_) platform::releaseAddressSpace(address, kTakenBytes);
    std::filesystem::remove_all(dumpFolder_);
    PackingMutator::TearDown();
  }

  // Runs `steps` operations of the sequence of `seed`.
  void runSequence(uint32_t seed, uint32_t steps) {
    seed_ = seed;
    rng_.seed(seed);
    GsGenSpread = 1 + static_cast<int32_t>(seed % 2);
    GsCtlFlags |= gc::flag::kAdvanceGeneration;
    running_ = this;
    uint32_t total = 0;
    for (const Operation& op : kOperations) total += op.weight;
    for (step_ = 0; step_ < steps && !HasFailure() && std::chrono::steady_clock::now() < stopAt_;
         ++step_) {
      uint32_t roll = below(total);
      const Operation* chosen = nullptr;
      for (const Operation& op : kOperations) {
        if (roll < op.weight) {
          chosen = &op;
          break;
        }
        roll -= op.weight;
      }
      remember(chosen->name);
      const uint32_t scavengesBefore = ScavengeCt;
      {
        SCOPED_TRACE(where());
        (this->*chosen->run)();
        checkIfScavenged();
        if (!HasFailure()) checkContents();
        // A collection's check verified the heap already.
        if (!HasFailure() && ScavengeCt == scavengesBefore && step_ % verifyEvery_ == 0)
          verifyHeap();
        if (!HasFailure()) verifyStatics();
        if (!HasFailure()) checkRegionLookups();
      }
    }
    if (HasFailure()) {
      --step_;
      std::fprintf(stderr, "%s", history().c_str());
    }
    running_ = nullptr;
  }

  // The whole heap's walk after every n-th step that did not collect (each
  // collection is followed by one anyway); the model's objects are compared
  // after every step.
  void verifyHeapEvery(uint32_t n) { verifyEvery_ = n == 0 ? 1 : n; }

  // A run stops early, with its steps so far checked, at this time.
  void stopAt(std::chrono::steady_clock::time_point when) { stopAt_ = when; }

  uint32_t stepsRun() const { return step_; }
  uint32_t staticAdds() const { return staticAdds_; }
  uint32_t dumps() const { return dumps_; }
  uint32_t restores() const { return restores_; }
  uint32_t moves() const { return moves_; }

  std::string where() const {
    return "seed " + std::to_string(seed_) + ", step " + std::to_string(step_);
  }
  std::string history() const {
    std::string text = "heap sequence: seed " + std::to_string(seed_) + " failed at step " +
                       std::to_string(step_) + "; the last steps:\n";
    for (const std::string& line : recent_) text += "  " + line + "\n";
    text += "the latest step of each operation:";
    for (const auto& [name, step] : latest_) text += " " + name + " " + std::to_string(step) + ";";
    return text + "\n";
  }

  // ---- the operations ----

  void opCons() { makeCons(); }
  void opList() { makeList(5 + below(150)); }
  void opVector() { makeVector(Kind::Vector, below(7)); }
  void opVector96() { makeVector(Kind::Vector96, below(5)); }
  void opString() { makeLeaf(Kind::String, 2 + below(40)); }
  void opBignum() { makeLeaf(Kind::Bignum, 4 + 4 * below(6)); }
  void opFunction() { makeFunction(); }
  void opWeakVector() { makeVector(Kind::Weak, 1 + below(4)); }
  void opFinalization() { makeFinalization(); }
  void opWeakKeyTable() { makeWeakKeyTable(2 + below(4)); }
  // An object of several pages: a vector of up to 16 KB, or a string of up
  // to 64 KB.
  void opLargeObject() {
    if (below(2))
      makeVector(Kind::Vector, 1024 + below(3072));
    else
      makeLeaf(Kind::String, 0x800 + below(0x8000));
  }
  // A vector asked for in old space, as a Lisp program's tenured allocation
  // does: when no open area has room it comes from new space and is tenured
  // by the next scavenge, which adds an area for it.
  void opOldVector() {
    const uint32_t n = below(8) == 0 ? 8000 + below(12000) : below(40);
    const int32_t id = nextId_;
    const uint32_t bytes = 8 + 4 * (n + 1);
    const uint32_t object = other_from_old_xsmp(bytes);
    ASSERT_NE(object, 0u) << "no room for " << bytes << " bytes";
    for (uint32_t word = 0; word < (bytes + 7) / 8 * 2; ++word) at(object + 4 * word) = nil();
    at(object) = lisp::headerWord(lisp::type_code::SimpleVector);
    at(object + 4) = lisp::makeFixnum(static_cast<int32_t>(n + 1));
    at(object + 8) = lisp::makeFixnum(id);
    checkIfScavenged();  // when it came from new space, which was full
    addNode(Kind::Vector, object, n);
    fillThroughTheBarrier(id);
    place(id);
  }
  void opStore() { storeIntoField(); }
  void opDropRoot() { setRoot(below(static_cast<uint32_t>(roots_.size())), Ref{}); }
  void opScavenge() { scavenge(0); }
  void opGlobal() { global_gc(0); }
  void opPack() { packingStep(PackingStep::Pack); }
  void opPackKeeping() { packingStep(PackingStep::Pack, static_cast<int32_t>(below(0x40000))); }
  void opSift() { packingStep(PackingStep::Sift); }
  void opResize() { packingStep(PackingStep::Resize); }

  // A simple vector in a native-heap block, registered in either mode.
  void opAddStatic() {
    const uint32_t n = below(5);
    const int32_t id = nextId_;
    const uint32_t bytes = 8 + 4 * (n + 1);
    const uint32_t object = other_from_static_xsmp(bytes, 0, nullptr);
    ASSERT_NE(object, 0u);
    for (uint32_t word = 0; word < (bytes + 7) / 8 * 2; ++word) at(object + 4 * word) = nil();
    at(object) = lisp::headerWord(lisp::type_code::SimpleVector);
    at(object + 4) = lisp::makeFixnum(static_cast<int32_t>(n + 1));
    at(object + 8) = lisp::makeFixnum(id);
    addNode(Kind::Vector, object, n);
    fillThroughTheBarrier(id);
    // Registered before a heap object refers to it, so that the write
    // barrier of those stores knows it. A root keeps it (for the model)
    // while the registration may scavenge.
    setRoot(kRootSlots - 1, {Ref::Node, id});
    add_lispstatic(lisp::pointerWord(object, Tag::Other), below(2) ? lisp::makeFixnum(1) : 0);
    ++staticAdds_;
    EXPECT_EQ(valid_lispstatic(lisp::pointerWord(object, Tag::Other), 1), 1);
    checkIfScavenged();
    setRoot(kRootSlots - 1, {});
    place(id);
  }
  // Unregisters a registered object nothing refers to any more (a Lisp
  // program frees only what it no longer uses).
  void opRemoveStatic() {
    std::vector<int32_t> candidates;
    for (const int32_t id : ids_)
      if (isStatic(nodes_[id].address) && !referenced(id)) candidates.push_back(id);
    if (candidates.empty()) return;
    const int32_t id = candidates[below(static_cast<uint32_t>(candidates.size()))];
    const lispval object = lisp::pointerWord(nodes_[id].address, Tag::Other);
    ASSERT_EQ(valid_lispstatic(object, 1), 1) << "object " << id << " is no longer registered";
    delete_lispstatic(object);
    nodes_[id] = Node{};
    ids_.erase(std::find(ids_.begin(), ids_.end(), id));
  }

  // The world dumped as dumplisp does: a scavenge, then the save.
  void opDump() { opDump(true); }
  void opDump(bool removeImage) {
    unprotect();
    const std::string name = (dumpFolder_ / "world.vxi").string();
    const int result = dumplisp_native(lispNumber(gc::addressOf(name.c_str())));
    EXPECT_EQ(result, 0) << "dump result";
    ++dumps_;
    if (removeImage) std::filesystem::remove(name);
  }

  // The world dumped, the heaps given up as at the end of a process, and the
  // image restored in their place: the model's objects must come back where
  // they were, and the sequence goes on in the restored world.
  void opDumpAndRestore() { dumpAndRestore(false); }
  // The same with the place the heap was saved at taken, so that the
  // restore moves the heap and relocates every word that points into it.
  void opDumpAndRestoreElsewhere() { dumpAndRestore(true); }

  void dumpAndRestore(bool elsewhere) {
    opDump(false);
    // The image holds the finalizations the dump's scavenge queued; the
    // check below runs them (empties the queue) in this world only.
    const std::vector<int32_t> queued = finalizeQueue();
    checkIfScavenged();  // the model follows the dump's scavenge
    if (HasFailure()) return;
    unprotect();
    const std::string name = (dumpFolder_ / "world.vxi").string();
    const uint32_t savedBase = lisp_heap.base;
    // The restore looks for a new place just above the heap's desired end
    // first; one that reaches the native heap would be refused (the native
    // heap must lie above), so the heap then stays.
    const uint64_t desired = uint64_t{lisp_heap.desired_end} - lisp_heap.base;
    elsewhere = elsewhere && lisp_heap.desired_end + desired + kTakenBytes <= vxmmalloc_heap.base;
    free_heaps(0);
    forgetHeaps();
    if (elsewhere) takeAddressSpace(savedBase);
    restored_ = false;
    image_file::setRebornHook([](int, char**, char**) { restored_ = true; });
    std::string program = "heap-sequence", readOption = "-Im", image = name;
    char* arguments[] = {program.data(), readOption.data(), image.data(), nullptr};
    {
      const testing_support::ConsoleRecorder console;  // the restore's chatter
      restore_image_file(name.c_str(), 3, arguments, ::environ);
    }
    image_file::setRebornHook(nullptr);
    std::filesystem::remove(name);
    ASSERT_TRUE(restored_) << "the restore failed: " << testing_support::ConsoleRecorder::console();
    if (elsewhere) {
      ASSERT_NE(lisp_heap_offset, 0u) << "the heap stayed";
      followTheHeap(lisp_heap_offset);
      ++moves_;
    } else {
      ASSERT_EQ(lisp_heap_offset, 0u) << "the heap moved";
    }
    GsRebornInit();
    installHooks();  // a restore empties the collection hook lists
    EXPECT_EQ(finalizeQueue(), queued) << "the restored finalization queue";
    for (lispval list = global(kFinalizeQueueWord); lisp::isOther(list);) {
      const uint32_t header = lisp::objectAddress(list);
      list = at(header + 12);
      at(header + 12) = nil();  // run again in the restored world
    }
    global(kFinalizeQueueWord) = nil();
    ++restores_;
  }

  // The identities of the queued finalizations, in queue order.
  std::vector<int32_t> finalizeQueue() {
    std::vector<int32_t> ids;
    for (lispval list = global(kFinalizeQueueWord);
         lisp::isOther(list) && ids.size() <= ids_.size();
         list = at(lisp::objectAddress(list) + 12))
      ids.push_back(lisp::fixnumValue(at(lisp::objectAddress(list) + 8)));
    return ids;
  }

  // Holds address space where the heap was, until the fixture ends.
  void takeAddressSpace(uint32_t address) {
    if (platform::reserveAddressSpace(address, kTakenBytes) == address) taken_.push_back(address);
  }
  // The model's heap objects and the roots outside the image follow a moved
  // heap; lisp-static objects stay with the native heap.
  void followTheHeap(uint32_t offset) {
    for (const int32_t id : ids_)
      if (!isStatic(nodes_[id].address)) nodes_[id].address += offset;
    for (uint32_t i = 0; i < kRootSlots; ++i) rootArray_[i] = wordOf(roots_[i]);
    fenceAtStart_ = GsNewFence;
  }

  static inline constexpr Operation kOperations[] = {
      {"cons", 14, &HeapSequence::opCons},
      {"list", 2, &HeapSequence::opList},
      {"vector", 8, &HeapSequence::opVector},
      {"type-96 vector", 3, &HeapSequence::opVector96},
      {"string", 3, &HeapSequence::opString},
      {"bignum", 3, &HeapSequence::opBignum},
      {"function", 3, &HeapSequence::opFunction},
      {"weak vector", 3, &HeapSequence::opWeakVector},
      {"finalization", 2, &HeapSequence::opFinalization},
      {"weak-key table", 2, &HeapSequence::opWeakKeyTable},
      {"large object", 2, &HeapSequence::opLargeObject},
      {"old vector", 2, &HeapSequence::opOldVector},
      {"store", 18, &HeapSequence::opStore},
      {"drop root", 6, &HeapSequence::opDropRoot},
      {"scavenge", 4, &HeapSequence::opScavenge},
      {"global collection", 2, &HeapSequence::opGlobal},
      {"pack", 1, &HeapSequence::opPack},
      {"pack keeping free space", 1, &HeapSequence::opPackKeeping},
      {"sift", 1, &HeapSequence::opSift},
      {"resize", 1, &HeapSequence::opResize},
      {"add lisp-static", 3, &HeapSequence::opAddStatic},
      {"remove lisp-static", 2, &HeapSequence::opRemoveStatic},
      {"dump", 1, &HeapSequence::opDump},
      {"dump and restore", 1, &HeapSequence::opDumpAndRestore},
      {"dump and restore elsewhere", 1, &HeapSequence::opDumpAndRestoreElsewhere},
  };

  // ---- the check after every step ----

  // Nothing moved since the last full check: every modelled object is where
  // the model has it, with its header, identity and fields.
  void checkContents() {
    for (const int32_t id : ids_) {
      const Node& node = nodes_[id];
      if (node.kind != Kind::Cons) {
        if ((at(node.address) & 0xff) != typeOf(node.kind) ||
            at(node.address + idWordOffset(node.kind)) != lisp::makeFixnum(id)) {
          ADD_FAILURE() << "object " << id << " (kind " << static_cast<int>(node.kind) << ") at 0x"
                        << std::hex << node.address << " has header 0x" << at(node.address)
                        << " and identity 0x" << at(node.address + idWordOffset(node.kind));
          return;
        }
      }
      const std::vector<uint32_t> slots = slotsOf(node);
      for (size_t field = 0; field < node.fields.size(); ++field) {
        if (node.kind == Kind::Finalization && field == 1) continue;  // the queue's link
        const lispval expected = wordOf(node.fields[field]);
        if (at(slots[field]) != expected) {
          ADD_FAILURE() << "field " << field << " of object " << id << " (kind "
                        << static_cast<int>(node.kind) << ") holds 0x" << std::hex
                        << at(slots[field]) << ", not 0x" << expected;
          return;
        }
      }
    }
    for (uint32_t i = 0; i < roots_.size(); ++i)
      if (rootSlot(i) != wordOf(roots_[i])) {
        ADD_FAILURE() << "root " << i << " holds 0x" << std::hex << rootSlot(i) << ", not 0x"
                      << wordOf(roots_[i]);
        return;
      }
  }

  bool staysOutsideHeap(uint32_t address) const override { return isStatic(address); }

  // The area index answers as a walk of the area list does, right after
  // every step: for every modelled object, and at each area's first byte,
  // last byte and end (an operation that changed the list without telling
  // the index leaves it naming areas that are gone or moved).
  void checkRegionLookups() {
    const auto expectSame = [](uint32_t address, const char* what) {
      const gc::ObjectRegion found = gc::regionHolding(address), walked = regionByWalk(address);
      if (found.first != walked.first || found.frontier != walked.frontier ||
          found.pagemapBase != walked.pagemapBase || found.newSpace != walked.newSpace) {
        ADD_FAILURE() << "the region of 0x" << std::hex << address << " (" << what
                      << ") starts at 0x" << found.first << " ends at 0x" << found.frontier
                      << ", the area list has 0x" << walked.first << " to 0x" << walked.frontier;
        return false;
      }
      return true;
    };
    for (const int32_t id : ids_)
      if (!isStatic(nodes_[id].address) && !expectSame(nodes_[id].address, "an object")) return;
    for (const gc::GsOldArea* area = GsOldAreas; area; area = area->next) {
      const uint32_t start = gc::areaAddress(area);
      if (!expectSame(start, "an area's start") || !expectSame(area->end - 1, "an area's end") ||
          !expectSame(area->end, "past an area"))
        return;
    }
  }
  static gc::ObjectRegion regionByWalk(uint32_t address) {
    for (const gc::GsOldArea* area = GsOldAreas; area; area = area->next)
      if (address >= gc::areaAddress(area) && address < area->end) return gc::regionOf(area);
    const gc::GsNewArea& semispace = GsNewAllocationArea;
    if (GsNewSemiSize != 0 && address >= semispace.start && address < semispace.end)
      return gc::allocationRegion();
    return {};
  }

  // Every modelled lisp-static object is still registered and its slots
  // hold live values (the heap's walk does not reach them).
  void verifyStatics() {
    for (const int32_t id : ids_) {
      const Node& node = nodes_[id];
      if (!isStatic(node.address)) continue;
      EXPECT_EQ(valid_lispstatic(lisp::pointerWord(node.address, Tag::Other), 1), 1)
          << "object " << id << " lost its registration";
      for (const uint32_t slot : slotsOf(node)) verifyValue(slot);
    }
  }

 private:
  static bool isStatic(uint32_t address) {
    return address >= vxmmalloc_heap.base && address < vxmmalloc_heap.brk;
  }
  bool referenced(int32_t id) const {
    const Ref self{Ref::Node, id};
    for (const Ref& ref : roots_)
      if (ref == self) return true;
    for (const int32_t other : ids_)
      for (const Ref& ref : nodes_[other].fields)
        if (ref == self) return true;
    return false;
  }
  // Random fields written as Lisp code writes an old or static object's:
  // each store followed by the write barrier.
  void fillThroughTheBarrier(int32_t id) {
    Node& node = nodes_[id];
    const std::vector<uint32_t> slots = slotsOf(node);
    for (size_t field = 0; field < node.fields.size(); ++field) {
      node.fields[field] = below(2) ? randomRef() : Ref{};
      at(slots[field]) = wordOf(node.fields[field]);
      cnoteroot(slots[field]);
    }
  }
  // A Lisp integer for an address: a fixnum when it fits.
  static lispval lispNumber(uint32_t value) {
    EXPECT_LT(value, 0x20000000u) << "the name's address needs a bignum";
    return lisp::makeFixnum(static_cast<int32_t>(value));
  }

  void remember(const char* name) {
    recent_.push_back(std::to_string(step_) + ": " + name);
    latest_[name] = step_;
    if (recent_.size() > kRemembered) recent_.pop_front();
  }
  // A process ended inside a step (a collector's fatal error) says where.
  static void reportIfRunning() {
    if (running_) std::fprintf(stderr, "%s", running_->history().c_str());
  }

  static constexpr size_t kRemembered = 16;
  static inline HeapSequence* running_ = nullptr;
  std::deque<std::string> recent_;
  std::map<std::string, uint32_t> latest_;
  uint32_t step_ = 0;
  uint32_t verifyEvery_ = 1;
  std::chrono::steady_clock::time_point stopAt_ = std::chrono::steady_clock::time_point::max();
  uint32_t staticAdds_ = 0, dumps_ = 0, restores_ = 0, moves_ = 0;
  static constexpr uint32_t kTakenBytes = 0x10000;
  std::vector<uint32_t> taken_;  // address space held by takeAddressSpace
  static inline bool restored_ = false;
  std::filesystem::path dumpFolder_;
  std::optional<testing_support::StartupT> t_;
  // A failed heap growth writes its report into the working directory.
  testing_support::TempWorkingDirectory workingDirectory_;
};

}  // namespace gc_test
