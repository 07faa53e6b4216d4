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

}  // namespace
