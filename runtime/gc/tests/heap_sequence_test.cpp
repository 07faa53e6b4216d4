// The heap's operations in one seeded sequence against the shadow model (see
// heap_sequence.h): a short fixed-seed run. Long runs with any seed are
// bench/heap's heap_sequence program.
#include "runtime/gc/tests/heap_sequence.h"

#include <gtest/gtest.h>

namespace {

class HeapSequenceRun : public gc_test::HeapSequence,
                        public ::testing::WithParamInterface<uint32_t> {};

TEST_P(HeapSequenceRun, EveryStepLeavesTheHeapOfTheModel) {
  verifyHeapEvery(50);
  runSequence(GetParam(), 600);
  EXPECT_EQ(stepsRun(), 600u);
  EXPECT_GT(GsOldAreaCt, 1u) << "the run never added an old area";
  EXPECT_GT(staticAdds(), 0u);
  EXPECT_GT(dumps(), 0u);
  EXPECT_GT(restores(), 0u);
  EXPECT_GT(moves(), 0u) << "no restore moved the heap";
}

INSTANTIATE_TEST_SUITE_P(Seeds, HeapSequenceRun, ::testing::Values(7u, 17u));

// A scavenge that met a weak vector leaves no chain behind in the words an
// image records: the dump of such a world restores.
class HeapSequenceSteps : public gc_test::HeapSequence {};

TEST_F(HeapSequenceSteps, AWorldWithAWeakVectorInNewSpaceDumpsAnImageThatRestores) {
  makeVector(gc_test::Kind::Weak, 3);
  makeCons();
  opDumpAndRestore();
  EXPECT_EQ(restores(), 1u);
  checkContents();
  verifyHeap();
  opScavenge();  // the restored world collects
  checkIfScavenged();
  checkContents();
}

TEST_F(HeapSequenceSteps, AWorldRestoredElsewhereKeepsEveryObjectAndCollects) {
  for (int i = 0; i < 40; ++i) makeCons();
  makeVector(gc_test::Kind::Vector, 5);
  opAddStatic();
  makeFinalization();
  opDumpAndRestoreElsewhere();
  ASSERT_EQ(moves(), 1u);
  checkContents();
  verifyHeap();
  verifyStatics();
  opGlobal();
  checkIfScavenged();
  checkContents();
}

// A lisp-static object that only a finalization watches, and that a dead
// old object still names through the write barrier (so the global
// collection's opening scavenge finds it live and the finalization pending):
// the mark pass does not reach it, so the finalization triggers there and
// marks it with what it holds. The old vector it alone holds keeps its place
// in the compacted area, and the static object its registration.
TEST_F(HeapSequenceSteps,
       AStaticObjectOnlyAFinalizationWatchesKeepsWhatItHoldsAcrossAGlobalCollection) {
  using gc_test::at;
  using gc_test::Kind;
  using gc_test::Ref;
  const auto oldVector = [this](uint32_t n) {
    const uint32_t bytes = 8 + 4 * (n + 1);
    const uint32_t object = other_from_old_xsmp(bytes);
    for (uint32_t word = 0; word < (bytes + 7) / 8 * 2; ++word) at(object + 4 * word) = nil();
    at(object) = lisp::headerWord(lisp::type_code::SimpleVector);
    at(object + 4) = lisp::makeFixnum(static_cast<int32_t>(n + 1));
    return object;
  };
  const auto modelled = [this](uint32_t object, uint32_t n) {
    const int32_t id = nextId_;
    at(object + 8) = lisp::makeFixnum(id);
    addNode(Kind::Vector, object, n);
    return id;
  };
  const auto store = [this](int32_t holder, size_t field, Ref ref) {
    nodes_[holder].fields[field] = ref;
    const uint32_t slot = slotsOf(nodes_[holder])[field];
    at(slot) = wordOf(ref);
    cnoteroot(slot);
  };

  const uint32_t dead = oldVector(2);  // unmodelled: garbage once the roots go
  const int32_t held = modelled(oldVector(2), 2);
  const int32_t above = modelled(oldVector(3), 3);  // slides down over a hole below it
  setRoot(0, {Ref::Node, above});

  const uint32_t staticObject = other_from_static_xsmp(8 + 4 * 3, 0, nullptr);
  ASSERT_NE(staticObject, 0u);
  for (uint32_t word = 0; word < 6; ++word) at(staticObject + 4 * word) = nil();
  at(staticObject) = lisp::headerWord(lisp::type_code::SimpleVector);
  at(staticObject + 4) = lisp::makeFixnum(3);
  const int32_t watched = modelled(staticObject, 2);
  setRoot(1, {Ref::Node, watched});  // while the registration may collect
  add_lispstatic(lisp::pointerWord(staticObject, lisp::Tag::Other), 0);
  checkIfScavenged();
  store(watched, 0, {Ref::Node, held});
  setRoot(2, {Ref::Node, held});
  // The dead old vector names the static object through the barrier.
  at(dead + 12) = lisp::pointerWord(staticObject, lisp::Tag::Other);
  cnoteroot(dead + 12);

  const int32_t finalization = nextId_;
  const uint32_t object = newObject(Kind::Finalization, 0, finalization);
  checkIfScavenged();
  addNode(Kind::Finalization, object, 2);
  nodes_[finalization].fields[0] = {Ref::Node, watched};
  at(object + 4) = wordOf({Ref::Node, watched});
  setRoot(3, {Ref::Node, finalization});
  setRoot(1, {});
  setRoot(2, {});
  checkContents();

  opGlobal();
  checkIfScavenged();
  checkContents();
  verifyStatics();
  checkRegionLookups();
}

}  // namespace
