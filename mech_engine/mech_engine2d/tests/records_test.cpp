// Bodies, joints and constraints: creation, destruction, the prismatic check,
// motion arrays and the continuous-state vector.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "mech_engine2d/engine_methods_2d.h"
#include "mech_engine_common/engine_error.h"
#include "mech_engine_common/prismatic_geometry.h"
#include "ramp_fixture.h"
#include "test_allocator.h"
#include "testing/captured_output.h"

namespace {

using testing::HasSubstr;

// Returns the current engine error text, or an empty string when none is set, so it can be
// streamed into assertion messages and matched with HasSubstr without handing a null pointer to
// std::string.
std::string errorText() {
  return getEngineError()->text != nullptr ? getEngineError()->text : "";
}

// create() returns true on failure, which is why every successful build is asserted with
// ASSERT_FALSE and the error text is attached to the message.
TEST(EngineRecords, RampCreatesItsRecords) {
  RampFixture ramp;
  ASSERT_FALSE(ramp.create()) << errorText();
  EXPECT_EQ(ramp.revolute1.numPositions, 1);
  EXPECT_EQ(ramp.revolute1.numVelocities, 1);
  EXPECT_EQ(ramp.prismaticJoint.actuatedFlag, 1);
  EXPECT_EQ(ramp.revolute1.actuatedFlag, 0);
  // Link3's centre of mass sits at Door CS4, seen from its own reference Link4 CS4.
  const double* offset = bodyData(&ramp.link3, kBodyCentreOfMass);
  // Body offsets are measured from the body's own reference frame, so each component is the plain
  // difference of two fixture points and is expected to match to 1e-15.
  EXPECT_NEAR(offset[0], ramp_points::kDoorCS4.x - ramp_points::kLink4CS4.x, 1e-15);
  EXPECT_NEAR(offset[1], ramp_points::kDoorCS4.y - ramp_points::kLink4CS4.y, 1e-15);
  // Revolute1's base frame on Link3, seen from Link3's reference point.
  const double* base = generalOf(&ramp.revolute1)->baseOffset;
  EXPECT_NEAR(base[0], ramp_points::kDoorCS4.x - ramp_points::kLink4CS4.x, 1e-15);
  // Door (k = 0) has no outboard joint; Link3 (k = 1) carries Revolute1's base frame.
  EXPECT_NEAR(bodyData(&ramp.link3, kBodyOutboardOffset)[1],
              ramp_points::kDoorCS4.y - ramp_points::kLink4CS4.y, 1e-15);
  // Loop constraints: two translation equations each (free revolute, no prismatic).
  EXPECT_EQ(ramp.revoluteLoop.equations->n, 2);
  EXPECT_EQ(ramp.revoluteLoop.general->numRevolute, 1);
  // Four equations are the two free-revolute loops at two translation equations each.
  EXPECT_EQ(ramp.mechanism.kinematicData->numEquations, 4);
  EXPECT_EQ(ramp.mechanism.kinematicData->numPositionValues, 6);
  // The body's force input is bound only with actuators or variable masses.
  EXPECT_EQ(ramp.door.methods[kBodyForceInput], nullptr);
}

// With the counting allocator installed, destroyEngineMechanism must release every block the first
// create() took, and leaving the scope must release the second create's blocks; live must be empty
// at both points, and uninstall comes last so the default allocator is back for later tests.
TEST(EngineRecords, CreateDestroyCreateIsClean) {
  TestAllocator::install();
  {
    RampFixture ramp;
    ASSERT_FALSE(ramp.create()) << errorText();
    destroyEngineMechanism(&ramp.mechanism);
    EXPECT_TRUE(TestAllocator::live.empty());
    ASSERT_FALSE(ramp.create()) << errorText();
  }
  EXPECT_TRUE(TestAllocator::live.empty());
  TestAllocator::uninstall();
}

// A first successful run sets TestAllocator::calls; then each allocation index in turn is made to
// fail (failAt = 0 fails the very first one). Every run must return true, set the out-of-memory
// message, leave isCreated false and, once the fixture is gone, hold no live block.
TEST(EngineRecords, AllocationFailureAnywhereReportsAndLeaksNothing) {
  TestAllocator::install();
  {
    RampFixture ramp;
    ASSERT_FALSE(ramp.create());
  }
  const int total = TestAllocator::calls;
  ASSERT_GT(total, 100);
  for (int failAt = 0; failAt < total; ++failAt) {
    TestAllocator::install(failAt);
    {
      RampFixture ramp;
      EXPECT_TRUE(ramp.create()) << "allocation " << failAt;
      EXPECT_THAT(errorText(), HasSubstr("Insufficient memory for data structure allocation."))
          << "allocation " << failAt;
      EXPECT_FALSE(ramp.mechanism.isCreated);
    }
    EXPECT_TRUE(TestAllocator::live.empty()) << "allocation " << failAt;
  }
  TestAllocator::uninstall();
}

// --- the prismatic geometry check ------------------------------------------------

struct PrismaticCase {
  const char* name;
  // Displacement between the joint's two frames in plane coordinates.
  double d[2];
  // Up to two prismatic axes of three components each; rows past p stay zero in the table.
  double axes[2][3];
  // Number of prismatic axes in use, 0 to 2.
  int p;
  const char* message;  // null: accepted
  // Expected first displacement, checked only for accepted cases with p of at least 1.
  double displacement0;
};

// 1/sqrt(2), so (kDiagonal, kDiagonal, 0) is a unit axis at 45 degrees.
constexpr double kDiagonal = 0.7071067811865476;
// Against the 0.001 tolerance used below: 0.0009 off the axis passes and 0.002 fails; 0.0005 of
// separation without axes passes and 0.01 fails. Parallel and anti-parallel axes are both rejected
// as aligned, while a cosine of 0.999999 is still accepted. In the last case d = (1, 1) = 0 * (1,
// 0) + sqrt(2) * (kDiagonal, kDiagonal), hence displacement0 = 0.
const PrismaticCase kPrismaticCases[] = {
    {"along the axis", {0.25, 0.0}, {{1, 0, 0}}, 1, nullptr, 0.25},
    {"across the axis within tolerance", {0.25, 0.0009}, {{1, 0, 0}}, 1, nullptr, 0.25},
    {"across the axis", {0.25, 0.002}, {{1, 0, 0}}, 1, "must lie on the prismatic axis", 0.25},
    {"collocated without axes", {0.0005, 0.0}, {}, 0, nullptr, 0.0},
    {"apart without axes", {0.0, 0.01}, {}, 0, "must lie on the prismatic axis", 0.0},
    {"exactly aligned",
     {0.0, 0.0},
     {{1, 0, 0}, {1, 0, 0}},
     2,
     "Prismatic axes in this joint are aligned",
     0},
    {"anti-parallel",
     {0.0, 0.0},
     {{1, 0, 0}, {-1, 0, 0}},
     2,
     "Prismatic axes in this joint are aligned",
     0},
    {"nearly aligned",
     {0.3, 0.0},
     {{1, 0, 0}, {0.999999, std::sqrt(1 - 0.999999 * 0.999999), 0}},
     2,
     nullptr,
     0.3},
    {"two axes span the plane",
     {1.0, 1.0},
     {{1, 0, 0}, {kDiagonal, kDiagonal, 0}},
     2,
     nullptr,
     0.0},
};

TEST(PrismaticGeometry, CaseTable) {
  for (const PrismaticCase& c : kPrismaticCases) {
    SCOPED_TRACE(c.name);
    // Both axis pointers are passed even when p is 0 or 1; the unused rows are the table's zero
    // rows.
    const double* axes[2] = {c.axes[0], c.axes[1]};
    double displacements[2] = {0, 0};
    // A rejection returns true and records the joint path as the error's first argument.
    const bool failed = checkPrismaticGeometry("m/Joint", c.d, axes, c.p, 2, 0.001, displacements);
    EXPECT_EQ(failed, c.message != nullptr);
    if (c.message != nullptr) {
      EXPECT_THAT(errorText(), HasSubstr(c.message));
      EXPECT_STREQ(getEngineError()->arguments[0], "m/Joint");
      continue;
    }
    if (c.p >= 1) {
      EXPECT_NEAR(displacements[0], c.displacement0, 1e-9);
    }
    if (c.p == 2) {
      // The displacements rebuild d.
      for (int k = 0; k < 2; ++k) {
        // For the last case: 0 * 1 + sqrt(2) * kDiagonal = 1 in both components.
        EXPECT_NEAR(displacements[0] * c.axes[0][k] + displacements[1] * c.axes[1][k], c.d[k],
                    1e-9);
      }
    }
  }
}

TEST(PrismaticGeometry, OffsetAlongTheRampActuatorBecomesItsInitialDisplacement) {
  RampFixture ramp;
  // Only the follower frame moves, so the offset lies along the actuator axis and becomes the
  // stored starting displacement rather than an error.
  ramp.prismaticJoint.follower.position[0] += 0.1;  // rod frame 0.1 m out along the axis
  ASSERT_FALSE(ramp.create()) << errorText();
  EXPECT_NEAR(generalOf(&ramp.prismaticJoint)->displacements->data[0], 0.1, 1e-15);
}

TEST(PrismaticGeometry, RampActuatorFramesOffTheAxisFailCreation) {
  RampFixture ramp;
  // 0.01 across the axis is rejected, and the failure keeps the mechanism from being marked
  // created.
  ramp.prismaticJoint.follower.position[1] += 0.01;
  EXPECT_TRUE(ramp.create());
  EXPECT_THAT(errorText(), HasSubstr("must lie on the prismatic axis"));
  EXPECT_STREQ(getEngineError()->arguments[0], "ramp/Prismatic");
  EXPECT_FALSE(ramp.mechanism.isCreated);
}

// A joint sensor without its output frame is reported (and creation goes on).
TEST(EngineRecords, JointSensorWithoutTransformIsReported) {
  RampFixture ramp;
  // Both transform pointers are null, which the general-joint code reports on stdout without
  // failing create().
  EngineSensor sensor{kSensorPosition, 0, nullptr, nullptr, nullptr};
  ramp.prismaticJoint.numSensors = 1;
  ramp.prismaticJoint.sensors = &sensor;
  // Capture has to start before create() so that the assertion report printed during creation is
  // collected.
  testing_support::captureStdout();
  const bool failed = ramp.create();
  const std::string report = testing_support::capturedStdout();
  ASSERT_FALSE(failed) << errorText();
  EXPECT_THAT(report, HasSubstr("Assertion Failed transform2D != NULL at line 86 of file "
                                "\"mech_engine/mech_engine2d/xyTransformGeneralJoint2D\".\n"
                                "\tsensor transformation should not be NULL\n"));
}

// --- motion arrays and the state vector ------------------------------------------

bool setupArrays(EngineMechanism* mechanism, std::int32_t* driven, std::int32_t* free,
                 std::int32_t* total) {
  // Forwards to setupMotionArrays, which returns true on failure and writes the driven, free and
  // total coordinate counts.
  return setupMotionArrays(mechanism, driven, free, total);
}

// With no joint driven, each of the five single-coordinate joints gives one free coordinate, and
// the state is the five positions followed by the five velocities. The permeating weld carries one
// driven velocity yet adds nothing to the counts.
TEST(MotionArrays, RampHasFiveFreeCoordinatesAndTenStates) {
  RampFixture ramp;
  ASSERT_FALSE(ramp.create()) << errorText();
  std::int32_t driven = -1, free = -1, total = -1;
  ASSERT_FALSE(setupArrays(&ramp.mechanism, &driven, &free, &total));
  EXPECT_EQ(driven, 0);
  EXPECT_EQ(free, 5);
  EXPECT_EQ(total, 5);
  EXPECT_EQ(ramp.permeatingWeld.drivenVelocities->count, 1);
  EXPECT_EQ(ramp.permeatingWeld.freeVelocities->count, 0);
  EXPECT_EQ(ramp.revolute1.freeVelocities->count, 1);

  for (int i = 0; i < 5; ++i) {
    // Distinct values per slot (position 0.1(i+1), velocity -(i+1), acceleration 10(i+1)) make
    // every entry's source identifiable.
    jointPositions(ramp.stateJoints(i))[0] = 0.1 * (i + 1);
    jointVelocities(ramp.stateJoints(i))[0] = -(i + 1.0);
    jointAccelerations(ramp.stateJoints(i))[0] = 10.0 * (i + 1);
  }
  // Revolute1 and Revolute5 are reversed: their states are negated.
  double state[11];
  state[10] = 99.0;  // nothing is written past the ten states
  ASSERT_FALSE(updateState(state, &ramp.mechanism));
  // Slot 0 is reversed: position 0.1 becomes -0.1, and velocity -1 becomes 1 at index 5; slot 3 is
  // not reversed and keeps 0.4 and -4.
  const double expected[11] = {-0.1, 0.2, -0.3, 0.4, 0.5, 1, -2, 3, -4, -5, 99.0};
  for (int i = 0; i < 11; ++i) EXPECT_DOUBLE_EQ(state[i], expected[i]) << i;

  double derivatives[11];
  derivatives[10] = 99.0;
  ASSERT_FALSE(updateStateDerivatives(derivatives, &ramp.mechanism));
  // Derivatives are the velocities followed by the accelerations, with the same sign flips: slot
  // 0's acceleration 10 becomes -10 at index 5.
  const double expectedDerivatives[11] = {1, -2, 3, -4, -5, -10, 20, -30, 40, 50, 99.0};
  for (int i = 0; i < 11; ++i) EXPECT_DOUBLE_EQ(derivatives[i], expectedDerivatives[i]) << i;

  // Unpacking what was packed restores the coordinates.
  for (int i = 0; i < 5; ++i) {
    jointPositions(ramp.stateJoints(i))[0] = 0.0;
    jointVelocities(ramp.stateJoints(i))[0] = 0.0;
  }
  // unpackState reads from mechanism.stateVector, so it is pointed at the local array before the
  // call.
  ramp.mechanism.stateVector = state;
  ASSERT_FALSE(unpackState(&ramp.mechanism, false));
  for (int i = 0; i < 5; ++i) {
    EXPECT_DOUBLE_EQ(jointPositions(ramp.stateJoints(i))[0], 0.1 * (i + 1));
    EXPECT_DOUBLE_EQ(jointVelocities(ramp.stateJoints(i))[0], -(i + 1.0));
  }
  double again[10];
  ASSERT_FALSE(updateState(again, &ramp.mechanism));
  // Packing again after unpacking reproduces the same ten values, reversal signs included.
  for (int i = 0; i < 10; ++i) EXPECT_DOUBLE_EQ(again[i], state[i]);
}

TEST(MotionArrays, ReversedJointStoresNegatedCoordinates) {
  RampFixture ramp;
  // Reversing Revolute2, which sits in slot 1, places its position at state[1] and its velocity at
  // state[6] (5 + 1).
  ramp.revolute2.reversed = 1;
  ASSERT_FALSE(ramp.create()) << errorText();
  jointPositions(&ramp.revolute2)[0] = 0.5;
  jointVelocities(&ramp.revolute2)[0] = 2.0;
  double state[10];
  ASSERT_FALSE(updateState(state, &ramp.mechanism));
  EXPECT_EQ(state[1], -0.5);
  EXPECT_EQ(state[6], -2.0);
  state[1] = 0.25;
  ramp.mechanism.stateVector = state;
  ASSERT_FALSE(unpackState(&ramp.mechanism, false));
  // Unpacking negates again: the 0.25 written into the state becomes -0.25 on the joint.
  EXPECT_EQ(jointPositions(&ramp.revolute2)[0], -0.25);
}

TEST(MotionArrays, MotionDrivenPrimitiveHasNoStateAndOneDrivenCoordinate) {
  RampFixture ramp;
  // A motion-driven primitive moves its coordinate from free to driven: driven 1, free 4.
  ramp.revolute[3].actuation = kActuationMotionDriven;  // Revolute4
  ASSERT_FALSE(ramp.create()) << errorText();
  std::int32_t driven = 0, free = 0, total = 0;
  ASSERT_FALSE(setupArrays(&ramp.mechanism, &driven, &free, &total));
  EXPECT_EQ(driven, 1);
  EXPECT_EQ(free, 4);
  EXPECT_EQ(ramp.revolute4.drivenVelocities->count, 1);
  double state[10] = {};
  double* end = state;
  ASSERT_FALSE(putGeneralJointPositionState(&ramp.revolute4, &end));
  // With no position state to write, the cursor is returned unchanged.
  EXPECT_EQ(end, state);
  EXPECT_TRUE(haveGeneralJointMotionDrivers(&ramp.revolute4));
  // The weld has a driven velocity but no motion driver.
  EXPECT_FALSE(haveGeneralJointMotionDrivers(&ramp.permeatingWeld));
}

TEST(MotionArrays, KeepHoldsInitialConditionCoordinatesUnlessTrimming) {
  RampFixture ramp;
  ramp.revolute[1].initialCondition = kInitialConditionActuated;  // Revolute2
  ramp.revolute[1].initialPosition = 0.3;
  ASSERT_FALSE(ramp.create()) << errorText();
  // create() applies the initial-condition position to the joint.
  EXPECT_EQ(jointPositions(&ramp.revolute2)[0], 0.3);
  double state[10] = {0.0, 0.7};
  ramp.mechanism.stateVector = state;
  // With the keep flag set, an initial-condition coordinate is held at 0.3 rather than taking the
  // 0.7 in the state, unless the analysis mode is trimming.
  ASSERT_FALSE(unpackState(&ramp.mechanism, true));
  EXPECT_EQ(jointPositions(&ramp.revolute2)[0], 0.3);
  ramp.environment.analysisMode = kAnalysisTrimming;
  ASSERT_FALSE(unpackState(&ramp.mechanism, true));
  EXPECT_EQ(jointPositions(&ramp.revolute2)[0], 0.7);
  ramp.environment.analysisMode = kAnalysisDynamics;
  ASSERT_FALSE(unpackState(&ramp.mechanism, false));
  EXPECT_EQ(jointPositions(&ramp.revolute2)[0], 0.7);
  // The initial-condition primitive is driven at set-up, free after correction.
  std::int32_t driven = 0, free = 0, total = 0;
  // The primitive starts driven and correctMotionArrays frees it, giving 0 driven and 5 free.
  ASSERT_FALSE(setupArrays(&ramp.mechanism, &driven, &free, &total));
  EXPECT_EQ(driven, 1);
  ASSERT_FALSE(correctMotionArrays(&ramp.mechanism, &driven, &free, &total));
  EXPECT_EQ(driven, 0);
  EXPECT_EQ(free, 5);
}

TEST(MotionArrays, StictionPrimitiveAtRestStartsLockedWithZeroDerivatives) {
  RampFixture ramp;
  ramp.revolute[1].stiction = kStictionActuated;  // Revolute2
  ASSERT_FALSE(ramp.create()) << errorText();
  // With zero velocity at set-up, the stiction primitive starts locked.
  ASSERT_FALSE(setupGeneralJointInitialState(&ramp.revolute2));
  EXPECT_EQ(jointMode(&ramp.revolute2, 0), kModeLocked);
  jointVelocities(&ramp.revolute2)[0] = 1.5;
  jointAccelerations(&ramp.revolute2)[0] = 3.0;
  double derivatives[10];
  // While locked, its derivative entries (position at 1, velocity at 6) are zero even though the
  // joint holds velocity 1.5 and acceleration 3.0.
  ASSERT_FALSE(updateStateDerivatives(derivatives, &ramp.mechanism));
  EXPECT_EQ(derivatives[1], 0.0);
  EXPECT_EQ(derivatives[6], 0.0);
  // Locked: driven after correction; moving: sliding and free.
  std::int32_t driven = 0, free = 0, total = 0;
  ASSERT_FALSE(correctMotionArrays(&ramp.mechanism, &driven, &free, &total));
  EXPECT_EQ(driven, 1);
  // Set up again now that velocity is 1.5, the primitive starts sliding in the positive direction,
  // and unlocking sets it to unlocked.
  ASSERT_FALSE(setupGeneralJointInitialState(&ramp.revolute2));
  EXPECT_EQ(jointMode(&ramp.revolute2, 0), kModeSlidingPositive);
  ASSERT_FALSE(unlockGeneralJointAxes(&ramp.revolute2));
  EXPECT_EQ(jointMode(&ramp.revolute2, 0), kModeUnlocked);
}

// A joint method that reports a failure stops the sweep, and the failure
// reaches the caller.
bool failingJointCounts(EngineJoint*, std::int32_t*, std::int32_t*) {
  // Returns whatever setEngineError returns, which the sweep must pass on as a failure.
  return setEngineError("joint counts failed");
}

TEST(MotionArrays, FailingJointMethodStopsTheSweepAndIsPassedOn) {
  RampFixture ramp;
  ASSERT_FALSE(ramp.create()) << errorText();
  // Swaps the failing function into Revolute2's slot for each sweep and puts the saved method
  // back, so the second iteration and the fixture's teardown see the original.
  for (JointMethod method : {kJointSetupMotionArrays, kJointCorrectMotionArrays}) {
    SCOPED_TRACE(method);
    EngineMethod saved = generalOf(&ramp.revolute2)->methods[method];
    generalOf(&ramp.revolute2)->methods[method] = toEngineMethod(&failingJointCounts);
    std::int32_t driven = 0, free = 0, total = 0;
    const bool failed = method == kJointSetupMotionArrays
                            ? setupArrays(&ramp.mechanism, &driven, &free, &total)
                            : correctMotionArrays(&ramp.mechanism, &driven, &free, &total);
    EXPECT_TRUE(failed);
    // Exact equality shows that no later joint overwrote the first error.
    EXPECT_EQ(errorText(), "joint counts failed");
    generalOf(&ramp.revolute2)->methods[method] = saved;
  }
}

TEST(MotionArrays, MechanismWithoutCoordinatesHasNoDegreesOfFreedom) {
  RampFixture ramp;
  ramp.mechanism.numChains = 1;
  // Only the ground weld chain is left and there are no constraints, so no coordinate remains.
  ramp.chainTable[0] = &ramp.chains[2];  // the ground weld alone
  ramp.mechanism.numConstraints = 0;
  ASSERT_FALSE(ramp.create()) << errorText();
  std::int32_t total = -1;
  // Null driven and free pointers are accepted; a zero total with the total requested fails with
  // the no-DoF message.
  EXPECT_TRUE(setupArrays(&ramp.mechanism, nullptr, nullptr, &total));
  EXPECT_EQ(total, 0);
  EXPECT_EQ(errorText(), "Mechanical model has no DoFs. Check constraints, drivers, and DoFs.");
  // Without the total asked for, nothing is reported.
  EXPECT_FALSE(setupArrays(&ramp.mechanism, nullptr, nullptr, nullptr));
}

TEST(MotionArrays, DrivingInfoGivesTheRevoluteDriverRow) {
  RampFixture ramp;
  // The initial-condition actuator adds a revolute driver row, giving three equations instead of
  // two, with the driver row at index 2.
  ramp.revolute[4].initialCondition = kInitialConditionActuated;  // loop "Revolute"
  ASSERT_FALSE(ramp.create()) << errorText();
  EngineConstraint* loop = &ramp.revoluteLoop;
  ASSERT_EQ(loop->equations->n, 3);
  // The switch makes the driver row a holonomic driver while it is on and an inactive driver once
  // it is off.
  ASSERT_FALSE(toggleGeneralConstraintIcEquations(loop, true));
  ASSERT_FALSE(updateGeneralConstraintDrivingInfo2D(loop));
  EXPECT_EQ(loop->general->numPrismaticEquations, 2);
  EXPECT_EQ(loop->equations->modes->indices[2], kEquationHolonomicDriver);
  ASSERT_FALSE(toggleGeneralConstraintIcEquations(loop, false));
  ASSERT_FALSE(updateGeneralConstraintDrivingInfo2D(loop));
  EXPECT_EQ(loop->equations->modes->indices[2], kEquationInactiveDriver);
  EXPECT_TRUE(generalConstraintIcActuated(loop));
  // revolute3Loop has no initial-condition actuator.
  EXPECT_FALSE(generalConstraintIcActuated(&ramp.revolute3Loop));
}

// The equation mode of the revolute driver row for primitives that combine a
// stiction actuator with a motion driver or an initial-condition actuator: the
// driver (and, while the switch is on, the initial condition) makes the row
// active whatever the stiction mode.
TEST(MotionArrays, DrivingInfoRuleOrderForCombinedPrimitives) {
  // One combination of actuation, initial condition, stiction mode and switch, with the equation
  // mode expected for the driver row.
  struct Case {
    const char* name;
    std::int32_t actuation;
    bool initialCondition;
    std::int32_t mode;
    bool icSwitch;
    std::int32_t expected;
  };
  // Read across the rows: the initial condition follows the switch while stiction is unlocked, a
  // locked stiction or a motion driver keeps the row active with the switch off, and unlocked
  // stiction alone leaves it inactive even with the switch on.
  const Case cases[] = {
      {"ic + unlocked stiction, switch on", kActuationFree, true, kModeUnlocked, true,
       kEquationHolonomicDriver},
      {"ic + unlocked stiction, switch off", kActuationFree, true, kModeUnlocked, false,
       kEquationInactiveDriver},
      {"ic + locked stiction, switch off", kActuationFree, true, kModeLocked, false,
       kEquationHolonomicDriver},
      {"driven + unlocked stiction, switch off", kActuationMotionDriven, false, kModeUnlocked,
       false, kEquationHolonomicDriver},
      {"unlocked stiction alone", kActuationFree, false, kModeUnlocked, true,
       kEquationInactiveDriver},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RampFixture ramp;
    EnginePrimitive& primitive = ramp.revolute[4];  // loop "Revolute"
    primitive.stiction = kStictionActuated;
    primitive.actuation = c.actuation;
    primitive.initialCondition = c.initialCondition ? kInitialConditionActuated : 0;
    ASSERT_FALSE(ramp.create()) << errorText();
    EngineConstraint* loop = &ramp.revoluteLoop;
    ASSERT_EQ(loop->equations->n, 3);
    // The stiction mode is written straight into the constraint's first mode slot after create(),
    // before the switch and the driving info are updated.
    loop->general->modes->indices[0] = c.mode;
    ASSERT_FALSE(toggleGeneralConstraintIcEquations(loop, c.icSwitch));
    ASSERT_FALSE(updateGeneralConstraintDrivingInfo2D(loop));
    EXPECT_EQ(loop->equations->modes->indices[2], c.expected);
  }
}

}  // namespace
