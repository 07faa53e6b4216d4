// The default run of the whole model, in-process, checked against physics:
// the ramp assembles, opens and closes; the work of the applied loads equals
// the change of kinetic energy; the ramp position reaching the viewer is a
// smooth trajectory; and the seven metrics stay where they were checked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "mech_engine_common/engine_method_table.h"
#include "mech_engine_common/engine_records.h"
#include "sim/model/model_data.h"
#include "sim/model/model_method_table.h"
#include "sim/model/ramp_controller.h"
#include "sim/model/sim_model.h"
#include "sim/model/zorvath_program.h"
#include "sim/tests/udp_listener.h"
#include "testing/captured_output.h"
#include "testing/temp_path.h"

namespace {

// --- energy bookkeeping, sampled once per major step ----------------------------------
//
// The derivative method runs once per step, right after the dynamics of the
// major step at (t_n, x_n): the kinetic energy T_n is taken there, and the
// power of the applied loads P_n (actuator force times the prismatic rate,
// and the bodies' applied spatial forces times their spatial velocities) is
// integrated as the Euler step integrates the motion: W_n+1 = W_n + h·P_n.

struct EnergySample {
  double time;
  double kinetic;
  double actuatorWork;  // up to t_n
  double loadWork;      // feet and ramp weight, up to t_n
  double eulerWork;     // Σ ½·h²·aᵀ·M·a up to t_n
};

std::vector<EnergySample> energy;
std::vector<double> openTorque;  // motor torque from 10 s to 15.9 s
double actuatorWork = 0.0;
double loadWork = 0.0;
double eulerWork = 0.0;
constexpr double kStep = 0.001;

// ½·xᵀ·I·x for a planar spatial vector x at a body's reference point.
double spatialEnergy(const double* x, double mass, double inertia, const double* centre) {
  return 0.5 * (inertia * x[0] * x[0] + mass * (x[1] * x[1] + x[2] * x[2])) +
         mass * x[0] * (centre[0] * x[2] - centre[1] * x[1]);
}

// T and the two powers of the mechanism's present state, and the energy an
// explicit Euler step adds beyond the work, ½·h²·aᵀ·M·a.
void measure(const EngineMechanism* m, double* kinetic, double* actuatorPower, double* loadPower,
             double* eulerGain) {
  *kinetic = *actuatorPower = *loadPower = *eulerGain = 0.0;
  for (int c = 0; c + 1 < m->numChains; ++c) {
    const EngineChain* chain = m->chains[c];
    for (int k = 0; k < chain->numJoints; ++k) {
      const EngineJoint* joint = chain->joints[k];
      const EngineBody* body = chain->bodies[k];
      const double* v = motionData(joint, kMotionVelocity);  // (ω, vx, vy) at the reference point
      const double mass = bodyData(body, kBodyMass)[0];
      const double inertia = bodyData(body, kBodyInertia)[8];  // about the reference point
      const double* centre = bodyData(body, kBodyCentreOfMassWorld);
      *kinetic += spatialEnergy(v, mass, inertia, centre);
      *eulerGain += kStep * kStep *
                    spatialEnergy(motionData(joint, kMotionAcceleration), mass, inertia, centre);
      const double* applied = bodyData(body, kBodyAppliedForce);
      *loadPower += applied[0] * v[0] + applied[1] * v[1] + applied[2] * v[2];
      const double* tau = joint->force[kForceJoint]->data;
      for (int i = 0; i < joint->numVelocities; ++i) {
        *actuatorPower += tau[i] * jointVelocities(joint)[i];
      }
    }
  }
}

using DerivativeMethod = bool(double*, EngineMechanism*);
bool observingDerivatives(double* derivatives, EngineMechanism* m) {
  const EngineMethod own =
      sim::modelMethodTable()->methods[static_cast<int>(EngineMethodId::updateStateDerivatives)];
  const bool failed = methodAs<DerivativeMethod>(own)(derivatives, m);
  double kinetic, actuatorPower, loadPower, eulerGain;
  measure(m, &kinetic, &actuatorPower, &loadPower, &eulerGain);
  energy.push_back({m->time, kinetic, actuatorWork, loadWork, eulerWork});
  actuatorWork += kStep * actuatorPower;
  loadWork += kStep * loadPower;
  eulerWork += eulerGain;
  // Held open, at rest and without persons (they have left by 9.1 s).
  if (energy.size() > 10000 && energy.size() <= 15900) openTorque.push_back(sim::controller.torque);
  return failed;
}

// --- the ramp-position datagrams -------------------------------------------------------

class PositionCollector {
 public:
  explicit PositionCollector(UdpListener& listener)
      : listener_(listener), thread_([this] { run(); }) {}
  std::vector<double> stopAndCollect() {
    stop_ = true;
    thread_.join();
    return positions_;
  }

 private:
  void run() {
    char buffer[2048];
    pollfd p{listener_.descriptor(), POLLIN, 0};
    while (true) {
      if (poll(&p, 1, 200) <= 0) {
        if (stop_) return;
        continue;
      }
      const ssize_t n = recv(listener_.descriptor(), buffer, sizeof buffer - 1, 0);
      if (n <= 0) continue;
      buffer[n] = '\0';
      double value = 0.0;
      if (std::sscanf(buffer, "drelvik.0:ramp.0 p %lf", &value) == 1) positions_.push_back(value);
    }
  }
  UdpListener& listener_;
  std::atomic<bool> stop_{false};
  std::vector<double> positions_;
  std::thread thread_;
};

std::map<std::string, double> parseMetrics(const std::string& out) {
  std::map<std::string, double> metrics;
  char name[64];
  double value = 0.0;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    if (std::sscanf(line.c_str(), "%63s %lf", name, &value) == 2) metrics[name] = value;
    start = end + 1;
  }
  return metrics;
}

// One default run shared by the tests.
class RampEndToEndTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    resetEngineMethodSet();
    EngineMethodTable table{};  // registered first, so it wins over the model's own
    table.methods[static_cast<int>(EngineMethodId::updateStateDerivatives)] =
        toEngineMethod(&observingDerivatives);
    registerMechanismMethods(&table);

    UdpListener listener;
    listener.enlargeBuffer(64 << 20);
    sim::blockParameters.port[2] = listener.port();
    const char* argv[] = {"zorvath"};
    const std::string directory = testing_support::processTempDirectory("ramp-run");
    PositionCollector collector(listener);
    const std::string previous = std::filesystem::current_path();
    std::filesystem::current_path(directory);
    testing_support::captureStdout();
    status = sim::runZorvath(1, argv);
    out = testing_support::capturedStdout();
    std::filesystem::current_path(previous);
    std::filesystem::remove_all(directory);
    positions = collector.stopAndCollect();
    sim::blockParameters = sim::kDefaultBlockParameters;
  }

  static int status;
  static std::string out;
  static std::vector<double> positions;
};

int RampEndToEndTest::status = -1;
std::string RampEndToEndTest::out;
std::vector<double> RampEndToEndTest::positions;

// The ramp angle at 0.16 m of actuator stroke, from the linkage's geometry
// alone (its two four-bar loops solved for the demanded stroke).
constexpr double kOpenAngleDegrees = 104.07;
// The controller's closed band, |J| < 1.2368 rad of motor angle, is 0.5 mm of
// stroke: 0.35 degrees of ramp at the closed position.
constexpr double kClosedBandDegrees = 0.35;
// Held open the weight needs 25.59 N m of motor torque, but the integral term
// stops at 23.94: the rest, 1.65, comes from 10 x the position error, 0.165 rad
// of motor angle = 0.056 degrees of ramp past the demanded opening.
constexpr double kHeldOpenDegrees = kOpenAngleDegrees + 0.056;

TEST_F(RampEndToEndTest, AssemblesOpensAndClosesTheRamp) {
  ASSERT_EQ(status, 0) << out;
  ASSERT_EQ(positions.size(), 20001u);
  EXPECT_EQ(positions.front(), 0.0);
  // Held closed (the ramp's weight makes it sag by less than the controller's
  // closed band) until the open demand at 0.5 s; open, pushed further while
  // persons stand on it, held at rest from 10 s, closing from the close
  // command at 16 s, closed again by the end.
  for (int i = 0; i <= 500; ++i) ASSERT_LT(std::fabs(positions[i]), kClosedBandDegrees) << i;
  EXPECT_NEAR(positions[10000], kHeldOpenDegrees, 0.02);
  EXPECT_NEAR(positions[15900], kHeldOpenDegrees, 0.02);
  const double widest = *std::max_element(positions.begin(), positions.end());
  EXPECT_GT(widest, kHeldOpenDegrees);
  EXPECT_LT(widest, kHeldOpenDegrees + 3.0);
  for (int i = 19500; i <= 20000; ++i) ASSERT_LT(std::fabs(positions[i]), kClosedBandDegrees) << i;
}

TEST_F(RampEndToEndTest, HoldingTorqueBalancesTheRampWeightByStatics) {
  // The open ramp at rest: the weight's moment about the door pivot, with the
  // centre of mass turned by 104.07 degrees (arm 0.50705 m) and the weight
  // vertical, times dθ/ds = 14.7149 rad/m of the linkage at full stroke, over
  // the actuator's 1978.956 N per N m of motor torque. (A weight turning with
  // the door would need 15.72.) The mean over 5.9 s averages out the noise.
  constexpr double kStaticOpenTorque = 25.590;
  ASSERT_GT(openTorque.size(), 5000u);
  double sum = 0.0;
  for (double torque : openTorque) sum += std::fabs(torque);
  EXPECT_NEAR(sum / openTorque.size(), kStaticOpenTorque, 0.05);
}

TEST_F(RampEndToEndTest, RampPositionIsASmoothTrajectory) {
  ASSERT_GE(positions.size(), 3u);
  // Sent with two decimals: steps of at most a few hundredths of a degree per
  // millisecond, and a rate that changes by no more than the rounding allows
  // (0.02) plus the ramp's own acceleration.
  double largestStep = 0.0;
  double largestChangeOfStep = 0.0;
  for (std::size_t i = 1; i < positions.size(); ++i) {
    largestStep = std::max(largestStep, std::fabs(positions[i] - positions[i - 1]));
    if (i >= 2) {
      largestChangeOfStep = std::max(
          largestChangeOfStep, std::fabs(positions[i] - 2 * positions[i - 1] + positions[i - 2]));
    }
  }
  EXPECT_LT(largestStep, 0.1);
  EXPECT_LT(largestChangeOfStep, 0.03);
}

TEST_F(RampEndToEndTest, WorkOfTheLoadsEqualsTheChangeOfKineticEnergy) {
  // T(t) - T(0) = W(t) + G(t) at every step, where G is what the explicit
  // Euler step adds, ½·h²·aᵀ·M·a per step; what is left is the constraint
  // stabilisation's correction.
  ASSERT_GE(energy.size(), 20000u);
  double largestWork = 0.0;
  double largestImbalance = 0.0;
  double largestResidual = 0.0;
  const EnergySample& first = energy.front();
  for (const EnergySample& s : energy) {
    const double work = (s.actuatorWork - first.actuatorWork) + (s.loadWork - first.loadWork);
    const double imbalance = s.kinetic - first.kinetic - work;
    largestWork = std::max(largestWork, std::fabs(s.actuatorWork - first.actuatorWork));
    largestImbalance = std::max(largestImbalance, std::fabs(imbalance));
    largestResidual =
        std::max(largestResidual, std::fabs(imbalance - (s.eulerWork - first.eulerWork)));
  }
  EXPECT_GT(largestWork, 1000.0);
  EXPECT_LT(largestImbalance, 0.001 * largestWork);
  EXPECT_LT(largestResidual, 0.05 * largestImbalance);
}

TEST_F(RampEndToEndTest, DefaultRunMetricsStayWhereTheyWereChecked) {
  // Checked against the physics: opening and closing take the 3.03 s that
  // the speed profile needs for 0.16 m of stroke with ideal tracking; holding
  // the open ramp takes 25.59 N m, above the continuous 23.94, so the torque
  // stays above it for most of the 12.5 s the ramp is open; two persons of about 100 kg at the far
  // feet (19.81 N per kg, 0.985 m from the hinge) add some 15 N m each, so the torque reaches its
  // 48.36 limit for short runs and the ramp sags, the position error growing
  // to some 6 rad of motor angle. Tolerances: a few steps on the times and
  // runs, 0.5 % on the mean torque, a few hundredths of a radian on the error.
  const auto metrics = parseMetrics(out);
  const struct {
    const char* name;
    double value;
    double tolerance;
  } kExpected[] = {
      {"TimeAtMaxTorque", 0.448, 0.01},   {"MaxTimeHoldingPeakTorque", 0.259, 0.01},
      {"TimeToOpen", 3.021, 0.005},       {"TimeToClose", 3.009, 0.005},
      {"AverageTorque", 24.691835, 0.12}, {"TimeAboveContinuous", 15.081, 0.01},
      {"PosErrorMax", 6.344931, 0.05},
  };
  for (const auto& expected : kExpected) {
    ASSERT_EQ(metrics.count(expected.name), 1u) << expected.name;
    EXPECT_NEAR(metrics.at(expected.name), expected.value, expected.tolerance) << expected.name;
  }
}

}  // namespace
