/*
 * Exercises the global transform buffer through its call order: begin, reserve a count, allocate,
 * register targets, then release. Registration reports whether a target is new, already seen, or
 * past the reserved room. An overflow records an engine error and prints an assertion report.
 */
#include "mech_engine_common/transform_buffer.h"

#include <gtest/gtest.h>

#include <string>

#include "mech_engine_common/engine_error.h"
#include "testing/captured_output.h"

namespace {

class TransformBufferTest : public testing::Test {
 protected:
  // Each test starts with a fresh buffer and the engine error text reset, so error checks see only
  // that test's failure.
  void SetUp() override {
    beginTransformBuffer();
    setEngineError("no error");
  }
  void TearDown() override { releaseTransformBuffer(); }
};

TEST_F(TransformBufferTest, RegistersEachTargetOnce) {
  reserveTransformBuffer(2);
  // A false result from allocation means success.
  ASSERT_FALSE(allocateTransformBuffer());
  double a[3], b[3];
  EXPECT_EQ(registerTransformTarget(a), TransformRegistration::transform);
  EXPECT_EQ(registerTransformTarget(a), TransformRegistration::alreadyTransformed);
  // A null target counts as already transformed and takes no slot, so num ends at 2.
  EXPECT_EQ(registerTransformTarget(nullptr), TransformRegistration::alreadyTransformed);
  EXPECT_EQ(registerTransformTarget(b), TransformRegistration::transform);
  EXPECT_EQ(globalTransformBuffer.num, 2);
}

TEST_F(TransformBufferTest, OverflowRecordsAnErrorInsteadOfWritingPastTheTable) {
  reserveTransformBuffer(1);
  ASSERT_FALSE(allocateTransformBuffer());
  double a[3], b[3];
  EXPECT_EQ(registerTransformTarget(a), TransformRegistration::transform);
  testing_support::captureStdout();
  // With max 1, the second target is refused, num stays at 1, and the error text begins with the
  // engine-error prefix.
  EXPECT_EQ(registerTransformTarget(b), TransformRegistration::overflow);
  EXPECT_NE(
      testing_support::capturedStdout().find(
          "Assertion Failed globalTransformBuffer.num < globalTransformBuffer.max at line 111"),
      std::string::npos);
  EXPECT_EQ(globalTransformBuffer.num, 1);
  EXPECT_EQ(std::string(getEngineError()->text).rfind("Error originates in a Mechanical model.", 0),
            0u);
}

TEST_F(TransformBufferTest, NothingReservedMeansNoTableAndNoRoom) {
  // With nothing reserved, the table stays null and even the first target overflows.
  ASSERT_FALSE(allocateTransformBuffer());
  EXPECT_EQ(globalTransformBuffer.table, nullptr);
  double a[3];
  testing_support::captureStdout();
  EXPECT_EQ(registerTransformTarget(a), TransformRegistration::overflow);
  // This only drains the captured assertion report.
  testing_support::capturedStdout();
}

TEST_F(TransformBufferTest, ReleaseLeavesItReadyForTheNextMechanism) {
  reserveTransformBuffer(3);
  ASSERT_FALSE(allocateTransformBuffer());
  double a[3];
  registerTransformTarget(a);
  // Release resets table, num and max, so beginTransformBuffer afterwards prints no assertion.
  releaseTransformBuffer();
  EXPECT_EQ(globalTransformBuffer.table, nullptr);
  EXPECT_EQ(globalTransformBuffer.num, 0);
  EXPECT_EQ(globalTransformBuffer.max, 0);
  testing_support::captureStdout();
  beginTransformBuffer();
  EXPECT_EQ(testing_support::capturedStdout(), "");  // no assertion on a clean start
  reserveTransformBuffer(1);
  ASSERT_FALSE(allocateTransformBuffer());
  EXPECT_EQ(registerTransformTarget(a), TransformRegistration::transform);
}

}  // namespace
