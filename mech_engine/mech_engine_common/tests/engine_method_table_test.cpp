/*
 * Checks the method registry and the per-mechanism method tables built from it.
 * `engineMethodNames` and `EngineMethodId` fix one numeric id per engine method.
 * `engineMethodRoles` and the two binding tables map each role to its 2D and 3D variant.
 * Registered implementations land in the process-wide `engineGlobalMethodSet`.
 * `buildMechanismMethods` then reads the mechanism's chains, joints, constraints and environment
 * and fills a `MechanismMethods` with the slots that configuration needs. That includes joint and
 * constraint sub-tables indexed per block. `destroyMechanismMethods` frees it again and nulls
 * `mechanism.methods`. Because the global set is shared, every fixture test resets it before and
 * after.
 */
#include "mech_engine_common/engine_method_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

#include "mech_engine_common/engine_error.h"
#include "test_allocator.h"
#include "testing/captured_output.h"

namespace {

using testing::ElementsAreArray;

TEST(EngineMethodIds, ListOrderIsTheInterface) {
  // 513 names are id 0 (`UNKNOWN_METHOD`) plus ids 1 to 512. A method's id is its position in this
  // list, so inserting or moving a name renumbers every id after it.
  EXPECT_EQ(engineMethodNames.size(), 513u);
  EXPECT_EQ(engineMethodNames[0], "UNKNOWN_METHOD");
  EXPECT_EQ(static_cast<int>(EngineMethodId::acceleration2D), 1);
  EXPECT_EQ(static_cast<int>(EngineMethodId::createEngineBody), 99);
  EXPECT_EQ(static_cast<int>(EngineMethodId::nonlinearSolver), 263);
  // The one place where the list is not sorted.
  EXPECT_EQ(engineMethodNames[290], "vfBlock3Jacobian3D");
  EXPECT_EQ(engineMethodNames[291], "pointCurveConstraintAccelerationEquations2D");
  EXPECT_EQ(static_cast<int>(EngineMethodId::zeroRevoluteVelocityEquations3D), 512);
}

TEST(EngineMethodIds, RolesGiveTheVariantOfEachDimension) {
  struct Row {
    EngineMethodRole role;
    EngineMethodId in2D, in3D;
  } const rows[] = {
      {EngineMethodRole::acceleration, EngineMethodId::acceleration2D,
       EngineMethodId::acceleration3D},
      {EngineMethodRole::nonlinearSolver, EngineMethodId::nonlinearSolver,
       EngineMethodId::nonlinearSolver},
      {EngineMethodRole::xyTransformBody, EngineMethodId::xyTransformBody2D,
       EngineMethodId::UNKNOWN_METHOD},
      {EngineMethodRole::scaleQuaternions, EngineMethodId::UNKNOWN_METHOD,
       EngineMethodId::scaleQuaternions3D},
  };
  for (const Row& row : rows) {
    // Each role indexes one row. `UNKNOWN_METHOD` in a column means the role has no variant in
    // that dimension, as with `xyTransformBody` in 3D or `scaleQuaternions` in 2D.
    const EngineMethodRoleRow& entry = engineMethodRoles[static_cast<int>(row.role)];
    EXPECT_EQ(entry.method2D, row.in2D);
    EXPECT_EQ(entry.method3D, row.in3D);
    // The 2D binding table holds method ids, which are looked up in the global set at bind time.
    EXPECT_EQ(methodBindingTable2D.methodIds[static_cast<int>(row.role)], row.in2D);
    // The 3D binding table holds addresses of slots inside `engineGlobalMethodSet.methods`, so it
    // reflects whatever gets registered there later.
    EXPECT_EQ(methodBindingTable3D.slots[static_cast<int>(row.role)],
              &engineGlobalMethodSet.methods[static_cast<int>(row.in3D)]);
  }
}

// A distinct, never-called address per method id.
EngineMethod fakeMethod(int id, int table = 0) {
  // Each address is 0x10000 + 16·id + table. For example, id 5 with table tag 1 gives 0x10051. The
  // tag makes entries from different tables compare unequal. These values are only compared, never
  // called.
  return reinterpret_cast<EngineMethod>(static_cast<std::uintptr_t>(0x10000 + 16 * id + table));
}
EngineMethod fakeMethod(EngineMethodId id) {
  return fakeMethod(static_cast<int>(id));
}

EngineMethodTable fullTable(int tag = 0) {
  EngineMethodTable table{};
  // The loop starts at 1, so slot 0, `UNKNOWN_METHOD`, is always left empty.
  for (int id = 1; id < kEngineMethodCount; ++id) table.methods[id] = fakeMethod(id, tag);
  return table;
}

class MethodTables : public testing::Test {
 protected:
  // `engineGlobalMethodSet` outlives each test. Without the reset, one test's registrations would
  // satisfy the next test's lookups.
  void SetUp() override { resetEngineMethodSet(); }
  void TearDown() override { resetEngineMethodSet(); }
};

TEST_F(MethodTables, FirstRegistrationWinsAndSlotZeroStaysEmpty) {
  EngineMethodTable first{};
  first.methods[5] = fakeMethod(5, 1);
  // Slot 0 is set on purpose; registration must ignore it.
  first.methods[0] = fakeMethod(0, 1);  // must never become "a method"
  EngineMethodTable second = fullTable(2);
  registerMechanismMethods(&first);
  // Registration only fills slots that are still empty. Slot 5 keeps the first table's entry,
  // while slot 6, empty in `first`, takes the second table's entry.
  registerMechanismMethods(&second);
  EXPECT_EQ(engineGlobalMethodSet.methods[0], nullptr);
  EXPECT_EQ(engineGlobalMethodSet.methods[5], fakeMethod(5, 1));
  EXPECT_EQ(engineGlobalMethodSet.methods[6], fakeMethod(6, 2));
  // Even with every id registered, a role without a 2D variant binds to nothing in the 2D table.
  EXPECT_EQ(boundMethod(&methodBindingTable2D, EngineMethodRole::scaleQuaternions), nullptr);
}

// A small mechanism: one chain of general joints plus a ground chain.
struct Fixture {
  // The joint and constraint names are the block names that `buildMechanismMethods` puts into its
  // error messages.
  EngineJoint joints[2] = {{"m/J1", kJointGeneral, 0, nullptr, 0, 0},
                           {"m/Weld", kJointGeneral, 0, nullptr, 0, 0}};
  EngineJoint* chain0Joints[1] = {&joints[0]};
  EngineJoint* groundJoints[1] = {&joints[1]};
  EngineChain chains[2] = {{1, nullptr, chain0Joints, &chains[1]},
                           {1, nullptr, groundJoints, &chains[1]}};
  // Two chains holding one joint each, so the joint sub-tables have two entries, in chain order.
  EngineChain* chainTable[2] = {&chains[0], &chains[1]};
  EngineConstraint constraint{"m/Loop", kConstraintGeneral};
  EngineConstraint* constraintTable[1] = {&constraint};
  MachineEnvironment environment{};
  EngineMechanism mechanism{};

  // These defaults match the "ramp" configuration below: one constraint, 2D, dynamics mode, solver
  // kind 1, and block Jacobians skipped.
  Fixture() {
    mechanism.numChains = 2;
    mechanism.chains = chainTable;
    mechanism.numConstraints = 1;
    mechanism.constraints = constraintTable;
    mechanism.environment = &environment;
    mechanism.allowedSimulationDimensions = kEngineDimension2D;
    mechanism.skipBlockJacobians = 1;
    environment.analysisMode = kAnalysisDynamics;
    environment.constraintSolverKind = 1;
  }
};

// Returns the indices of every non-null slot, so tests can compare the whole binding pattern at
// once.
std::set<int> boundSlots(const MechanismMethods& methods) {
  std::set<int> bound;
  for (int slot = 0; slot < kMechanismMethodSlotCount; ++slot)
    if (methods.slots[slot] != nullptr) bound.insert(slot);
  return bound;
}

// The slots each configuration binds, with every method present.
TEST_F(MethodTables, ConfigurationsBindTheirSlots) {
  // Slot groups, combined per configuration: slots bound in every case, slots bound when there are
  // constraints, and slots bound by the dynamics-style modes.
  const std::set<int> always = {0, 3, 4, 5, 7, 11, 15, 16, 19, 20, 21, 22, 23, 24, 28, 30, 49};
  const std::set<int> constraintSlots = {2,  14, 17, 18, 25, 26, 27, 33, 36, 39,
                                         41, 42, 50, 53, 54, 57, 59, 60, 32, 38};
  const std::set<int> dynamics = {9, 10, 13};
  auto join = [](std::initializer_list<std::set<int>> parts) {
    std::set<int> all;
    for (const auto& p : parts) all.insert(p.begin(), p.end());
    return all;
  };
  struct Config {
    const char* name;
    int constraints, mode, solver, dimensions;
    bool events, blockJacobians;
    std::set<int> expected;
  };
  // Field order is name, constraints, mode, solver, dimensions, events, blockJacobians. Dimensions
  // 4 selects the 2D binding table and 8 selects the 3D one, as the check on `bindingTable` below
  // confirms.
  const Config configs[] = {
      {"ramp", 1, 2, 1, 4, false, false,
       join({always, constraintSlots, dynamics, {8, 12, 56, 58}})},
      {"no constraints", 0, 2, 1, 4, false, false, join({always, dynamics, {8, 12}})},
      {"trimming, projection", 1, 1, 2, 4, false, false,
       join({always, constraintSlots, dynamics, {8, 56, 58, 35, 40}})},
      {"kinematics", 0, 3, 2, 4, false, false, join({always, {8, 41, 42, 34, 32, 46, 45}})},
      {"io only", 0, 4, 2, 4, false, false, join({always, dynamics, {8}})},
      {"events", 0, 2, 2, 4, true, false, join({always, dynamics, {8, 1, 6, 31, 32, 38, 55}})},
      {"block jacobians", 0, 2, 2, 4, false, true,
       join({always, dynamics, {8, 48, 43, 37, 51, 47, 44}})},
      {"3D", 0, 2, 2, 8, false, false, join({always, dynamics, {33, 29}})},
  };
  const EngineMethodTable table = fullTable();
  // Every id is registered, so a slot is empty only when the configuration does not ask for it.
  registerMechanismMethods(&table);
  for (const Config& config : configs) {
    SCOPED_TRACE(config.name);
    Fixture f;
    f.mechanism.numConstraints = config.constraints;
    f.environment.analysisMode = config.mode;
    f.environment.constraintSolverKind = config.solver;
    f.environment.hasEvents = config.events;
    // The mechanism flag has the opposite sense of the config field, so "with block Jacobians"
    // means `skipBlockJacobians == 0`.
    f.mechanism.skipBlockJacobians = config.blockJacobians ? 0 : 1;
    f.mechanism.allowedSimulationDimensions = config.dimensions;
    ASSERT_FALSE(buildMechanismMethods(&f.mechanism));
    const MechanismMethods& methods = *f.mechanism.methods;
    EXPECT_THAT(boundSlots(methods), ElementsAreArray(config.expected));
    // The constraint sub-table exists only when the mechanism has at least one constraint.
    EXPECT_EQ(methods.constraintMethods != nullptr, config.constraints > 0);
    EXPECT_EQ(methods.bindingTable,
              config.dimensions == 4 ? &methodBindingTable2D : &methodBindingTable3D);
    // Destroying between configurations also proves it nulls the pointer, which lets the next
    // build start from scratch.
    destroyMechanismMethods(&f.mechanism);
    EXPECT_EQ(f.mechanism.methods, nullptr);
  }
}

TEST_F(MethodTables, SlotsHoldTheVariantOfTheDimension) {
  const EngineMethodTable table = fullTable();
  registerMechanismMethods(&table);
  Fixture f;
  ASSERT_FALSE(buildMechanismMethods(&f.mechanism));
  const MechanismMethods& m = *f.mechanism.methods;
  // Slot 0 is bound straight to `destroyMechanismMethods` rather than taken from the global set.
  // That is why it is bound even when nothing was registered.
  EXPECT_EQ(m[MechanismSlot::destroyMechanismMethods], toEngineMethod(&destroyMechanismMethods));
  EXPECT_EQ(m[MechanismSlot::acceleration], fakeMethod(EngineMethodId::acceleration2D));
  EXPECT_EQ(m[MechanismSlot::nonlinearSolver], fakeMethod(EngineMethodId::nonlinearSolver));
  EXPECT_EQ(m.jointMethods->createAll, fakeMethod(EngineMethodId::createEngineJoint));
  // Sub-table entries are chosen per block by kind. Entry 0 is the first joint, a general joint,
  // and entry 1 is the ground chain's joint.
  EXPECT_EQ(m.jointMethods->createMethods[0], fakeMethod(EngineMethodId::createEngineGeneralJoint));
  EXPECT_EQ(m.jointMethods->transformMethods[1],
            fakeMethod(EngineMethodId::xyTransformGeneralJoint2D));
  EXPECT_EQ(m.constraintMethods->createAll, fakeMethod(EngineMethodId::createEngineConstraint2D));
  EXPECT_EQ(m.constraintMethods->createMethods[0],
            fakeMethod(EngineMethodId::createGeneralEngineConstraint2D));
  EXPECT_EQ(m.constraintMethods->transformMethods[0],
            fakeMethod(EngineMethodId::xyTransformGeneralConstraint2D));
  destroyMechanismMethods(&f.mechanism);

  f.mechanism.allowedSimulationDimensions = kEngineDimension3D;
  // The screw joint has only a 3D create variant. The second build must pick it up from the same
  // fixture once the dimension changes.
  f.joints[0].kind = kJointScrew;
  ASSERT_FALSE(buildMechanismMethods(&f.mechanism));
  EXPECT_EQ((*f.mechanism.methods)[MechanismSlot::acceleration],
            fakeMethod(EngineMethodId::acceleration3D));
  EXPECT_EQ(f.mechanism.methods->jointMethods->createMethods[0],
            fakeMethod(EngineMethodId::createEngineScrewJoint3D));
  // No joint transform table is built in 3D.
  EXPECT_EQ(f.mechanism.methods->jointMethods->transformMethods, nullptr);
  destroyMechanismMethods(&f.mechanism);
}

TEST_F(MethodTables, EmptyGlobalSlotsGiveEmptyMethodSlots) {
  Fixture f;
  // With nothing registered, every global slot is empty, yet the build still succeeds with empty
  // entries.
  f.joints[0].kind = kJointScrew;  // no 2D variant: empty create entry
  ASSERT_FALSE(buildMechanismMethods(&f.mechanism));
  // Only slot 0 is set, because it bypasses the global set.
  EXPECT_THAT(boundSlots(*f.mechanism.methods), ElementsAreArray({0}));
  EXPECT_EQ(f.mechanism.methods->jointMethods->createMethods[0], nullptr);
  destroyMechanismMethods(&f.mechanism);
}

TEST_F(MethodTables, UnknownKindIsAnEngineErrorNamingTheBlock) {
  Fixture f;
  // Kind 9 is outside the known joint kinds. The build fails and returns true. The block name goes
  // into `arguments[0]` for the kept `%s`, while the kind number is printed into the text.
  f.joints[1].kind = 9;
  EXPECT_TRUE(buildMechanismMethods(&f.mechanism));
  EXPECT_STREQ(getEngineError()->text,
               "Error originates in Mechanical block %s. The joint kind 9 is not known to the "
               "engine.");
  EXPECT_STREQ(getEngineError()->arguments[0], "m/Weld");
  // Destroying after a failed build is still expected to work, since the build may have allocated
  // part of the table.
  destroyMechanismMethods(&f.mechanism);

  Fixture g;
  g.constraint.kind = 18;
  EXPECT_TRUE(buildMechanismMethods(&g.mechanism));
  EXPECT_STREQ(getEngineError()->text,
               "Error originates in Mechanical block %s. The constraint kind 18 is not known to "
               "the engine.");
  destroyMechanismMethods(&g.mechanism);
}

TEST_F(MethodTables, AllocationFailureAnywhereReportsAndLeaksNothing) {
  const EngineMethodTable table = fullTable();
  registerMechanismMethods(&table);
  // The first pass counts allocations in a successful build so that the loop below can fail each
  // one in turn.
  TestAllocator::install();
  {
    Fixture f;
    ASSERT_FALSE(buildMechanismMethods(&f.mechanism));
    destroyMechanismMethods(&f.mechanism);
  }
  const int allocations = TestAllocator::calls;
  // The count is a floor, not an exact figure, so new allocations do not break the test.
  EXPECT_GE(allocations, 7);
  for (int failAt = 0; failAt < allocations; ++failAt) {
    // The allocator fails at the `failAt`-th call. Every position must yield the memory error, and
    // after destroy the live set must be empty.
    TestAllocator::install(failAt);
    Fixture f;
    EXPECT_TRUE(buildMechanismMethods(&f.mechanism)) << failAt;
    EXPECT_STREQ(getEngineError()->text,
                 "Error originates in a Mechanical model. Insufficient memory for data structure "
                 "allocation.");
    destroyMechanismMethods(&f.mechanism);
    EXPECT_TRUE(TestAllocator::live.empty()) << failAt;
  }
  TestAllocator::uninstall();
}

TEST(MissingTransform, IsAnAssertionAndAnEngineError) {
  // A non-null transform returns false without printing or setting an error.
  EXPECT_FALSE(reportMissingTransform(fakeMethod(1), "m/J", "src", 1));
  testing_support::captureStdout();
  // A null transform both prints an assertion report naming `(*transformInstance)` and the given
  // line, and sets an engine error naming the block.
  EXPECT_TRUE(reportMissingTransform(nullptr, "m/J",
                                     "mech_engine/mech_engine_common/createEngineJoint", 371));
  const std::string report = testing_support::capturedStdout();
  EXPECT_NE(report.find("Assertion Failed (*transformInstance) != NULL at line 371"),
            std::string::npos);
  EXPECT_STREQ(getEngineError()->arguments[0], "m/J");
}

}  // namespace
