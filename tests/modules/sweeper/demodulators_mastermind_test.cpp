/*
 * Runs a demodulator bandwidth planner against a simulated device and checks what it publishes and
 * what it writes. Each test adds demodulators, changes settings, then moves gridPointIndex; the
 * planner reacts inside that call, so results can be checked right after it. Published properties
 * are read from the shared parameters, while the connection's call log shows how often a node was
 * really read or written. Manual mode reads only, fixed mode writes as soon as a setting changes,
 * and automatic mode, in force when none is set, plans per grid point.
 */
#include "modules/sweeper/demodulators_mastermind.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "dsp/demodulator_filter.hpp"
#include "foundation/exception.hpp"
#include "modules/sweeper/sweeper_grid.hpp"
#include "session/session_fixture.hpp"
#include "support/log_capture.hpp"

namespace qvn {
namespace {

using ::testing::ElementsAre;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Compared with StrEq, so it has to match the planner's warning character for character.
const char* const kClamped =
    "sweep: the settings (omega suppression, bandwidth overlap or maximal bandwidth) require time "
    "constants that are not accessible to the device.";

// The planner over a session to the simulated WMBLI dev12000, sweeping
// oscillator 0, with the connection's calls counted per node.
struct Planner {
  Planner() : on(options()), constant(*on.session), planner(*on.session, constant, parameters) {}
  static simserver::SimServerOptions options() {
    simserver::SimServerOptions options;
    options.devices = {"dev12000"};
    return options;
  }

  // Points and node assignments are replaced together so that both describe the same sweep. Call
  // this before moving gridPointIndex.
  void grid(std::vector<double> points) {
    constant.gridPoints = points;
    constant.gridNodeAssignments = makeGridNodeAssignments(points, "oscs/0/freq", {});
  }
  // Steps through the points of one sweep.
  void sweep() {
    // The bound is inclusive on purpose: an index equal to the number of points marks the end of
    // the sweep. Three points give the indices 0, 1, 2 and 3.
    for (std::uint64_t i = 0; i <= constant.gridPoints.size(); ++i) {
      parameters.gridPointIndex.set(i);
    }
  }
  // Entries are compared whole, for example "setDoubleData /dev12000/demods/0/timeconstant", so
  // the spelling of the path matters. Calls made by the test itself through the session count too.
  std::size_t count(const std::string& call, std::uint64_t demod, const char* leaf) {
    const std::string wanted = call + " /dev12000/demods/" + std::to_string(demod) + "/" + leaf;
    const auto& calls = on.connection->calls;
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), wanted));
  }
  std::size_t timeConstantWrites(std::uint64_t demod = 0) {
    return count("setDoubleData", demod, "timeconstant");
  }
  double deviceTimeConstant(std::uint64_t demod = 0) {
    return on.session->getDouble(
        NodePath("/dev12000/demods/" + std::to_string(demod) + "/timeconstant"));
  }
  // The lookup uses at(), so a demodulator that was never published fails the test instead of
  // yielding default values.
  DemodulatorProperties published(std::uint64_t demod = 0) {
    return parameters.demodulatorProperties.get().at(
        {DeviceSerial("dev12000"), DemodulatorIndex(demod)});
  }

  // Declaration order matters: constant is built from the session in on, and planner from the
  // session, constant and parameters. Members are destroyed in reverse, so planner goes before
  // what it was given.
  test::SessionOnSimServer on;
  WmbSweeperParameters parameters;
  ConstWmbSweeperParameters constant;
  DemodulatorsMastermind planner;
};

// The same conversion serves both directions: the tests pass a time constant to get a bandwidth,
// and a bandwidth to get a time constant.
double nep(std::uint64_t order, double x) {
  return DemodulatorFilter{order}.timeConstantToBandwidthNep(x);
}

// The bandwidth that damps f by 60 dB with a 4th order filter.
double omegaBandwidth(double f) {
  // An order n filter damps by (1 + (2*pi*f*tc)^2)^(n/2), so 60 dB at order 4 needs 1 +
  // (2*pi*f*tc)^2 = 10^(60/40), about 31.6. For f = 1000 Hz that gives tc of about 0.88 ms, which
  // nep() turns into a bandwidth.
  return nep(4, std::sqrt(std::pow(10.0, 60.0 / 40.0) - 1) / (2 * M_PI * f));
}

TEST(DemodulatorsMastermind, ManualModeOnlyReads) {
  Planner p;
  EXPECT_TRUE(p.parameters.demodulatorProperties.get().empty());
  p.planner.setMode(0);
  p.planner.addDemodulator(DeviceSerial("dev12000"), 0);
  p.on.session->setDouble(NodePath("/dev12000/demods/0/timeconstant"), 0.02);
  // Taken after the test's own write, so that the comparison at the end shows only writes by the
  // planner.
  const std::size_t ownWrites = p.timeConstantWrites();
  EXPECT_FALSE(p.planner.setBandwidth(10));
  EXPECT_FALSE(p.planner.setOrder(2));
  p.grid({1e3, 2e3});
  p.sweep();
  const DemodulatorProperties read = p.published();
  // Compared with what the device reports rather than with 0.02, since a device may round the
  // value it is given.
  EXPECT_EQ(read.timeConstant, p.deviceTimeConstant());
  EXPECT_EQ(read.order, 4u);
  EXPECT_DOUBLE_EQ(read.bandwidth, nep(4, read.timeConstant));
  EXPECT_EQ(p.timeConstantWrites(), ownWrites);
  EXPECT_EQ(p.count("setIntegerData", 0, "order"), 0u);
}

TEST(DemodulatorsMastermind, FixedModeWritesOrderAndTimeConstantAtOnce) {
  Planner p;
  p.planner.addDemodulator(DeviceSerial("dev12000"), 1);
  // The result tells whether the setting matters in the current mode. Automatic mode ignores a
  // fixed bandwidth but uses the order; the 50 is still kept and takes effect with setMode(1).
  EXPECT_FALSE(p.planner.setBandwidth(50));
  EXPECT_TRUE(p.planner.setOrder(3));
  EXPECT_EQ(p.timeConstantWrites(1), 0u);
  p.planner.setMode(1);
  EXPECT_EQ(p.count("setIntegerData", 1, "order"), 1u);
  EXPECT_EQ(p.timeConstantWrites(1), 1u);
  EXPECT_EQ(p.published(1).order, 3u);
  EXPECT_EQ(p.published(1).bandwidth, 50);
  EXPECT_EQ(p.published(1).timeConstant, nep(3, 50));

  EXPECT_TRUE(p.planner.setBandwidth(80));
  EXPECT_EQ(p.timeConstantWrites(1), 2u);
  EXPECT_FALSE(p.planner.setMaxBandwidth(1));
  // A new demodulator is written at once too.
  p.planner.addDemodulator(DeviceSerial("dev12000"), 2);
  EXPECT_EQ(p.timeConstantWrites(2), 1u);
  EXPECT_EQ(p.parameters.demodulatorProperties.get().size(), 2u);

  // The refused mode must not replace the current one: setBandwidth() returns true afterwards, as
  // it does in fixed mode only.
  EXPECT_THAT([&] { p.planner.setMode(3); },
              ThrowsMessage<Exception>(StrEq("Unsupported bandwidth mode.")));
  EXPECT_TRUE(p.planner.setBandwidth(90));
}

TEST(DemodulatorsMastermind, AutomaticModeLimitsByNeighboursOmegaAndMaxBandwidth) {
  struct Row {
    const char* what;
    std::vector<double> grid;
    bool overlap;
    double maxBandwidth;
    double bandwidth;
  };
  // The smallest limit wins. Points 10 Hz apart allow 5 Hz without overlap; with overlap the
  // spacing no longer counts, leaving omega suppression at 1000 Hz or a lower maximum such as 20
  // Hz. A single point has no neighbour, so the maximum of 1000 Hz decides.
  const Row rows[] = {
      {"half the spacing", {1000, 1010, 1020}, false, 1.25e6, 5},
      {"overlap: omega suppression", {1000, 1010, 1020}, true, 1.25e6, omegaBandwidth(1000)},
      {"overlap: max bandwidth", {1000, 1010, 1020}, true, 20, 20},
      {"one point: max bandwidth", {1e6}, false, 1000, 1000},
  };
  for (const Row& row : rows) {
    Planner p;
    p.planner.addDemodulator(DeviceSerial("dev12000"), 0);
    EXPECT_TRUE(p.planner.setBandwidthOverlap(row.overlap));
    EXPECT_TRUE(p.planner.setMaxBandwidth(row.maxBandwidth));
    p.grid(row.grid);
    p.parameters.gridPointIndex.set(0);
    const DemodulatorProperties first = p.published();
    // The order setting 0 keeps the device's own and writes none.
    EXPECT_EQ(first.order, 4u) << row.what;
    EXPECT_EQ(p.count("setIntegerData", 0, "order"), 0u) << row.what;
    EXPECT_NEAR(first.bandwidth, row.bandwidth, row.bandwidth * 1e-12) << row.what;
    EXPECT_EQ(p.timeConstantWrites(), 1u) << row.what;
    EXPECT_DOUBLE_EQ(first.timeConstant, nep(4, row.bandwidth)) << row.what;
  }
}

TEST(DemodulatorsMastermind, AutomaticModeWritesEachTimeConstantOncePerSweep) {
  Planner p;
  p.planner.addDemodulator(DeviceSerial("dev12000"), 0);
  EXPECT_TRUE(p.planner.setOrder(2));
  // Equal points lead to equal time constants, so only the first point of the sweep has something
  // to write.
  p.grid({5000, 5000, 5000});
  p.sweep();
  EXPECT_EQ(p.timeConstantWrites(), 1u);
  EXPECT_EQ(p.count("setIntegerData", 0, "order"), 1u);
  EXPECT_EQ(p.published().order, 2u);
  // Neither value has changed, yet both are written again: what was already written is remembered
  // for one sweep only.
  p.sweep();
  EXPECT_EQ(p.timeConstantWrites(), 2u);
  EXPECT_EQ(p.count("setIntegerData", 0, "order"), 2u);

  // Oscillator frequency 0: the device's time constant is the start and is
  // not written back.
  Planner zero;
  zero.planner.addDemodulator(DeviceSerial("dev12000"), 0);
  zero.grid({0, 0});
  zero.sweep();
  EXPECT_EQ(zero.timeConstantWrites(), 0u);
  // Checked before deviceTimeConstant() is called, because that helper reads the same node through
  // the same session.
  EXPECT_EQ(zero.count("getDoubleData", 0, "timeconstant"), 2u);
  EXPECT_DOUBLE_EQ(zero.published().timeConstant, zero.deviceTimeConstant());
}

TEST(DemodulatorsMastermind, AutomaticModeClampsToTheDeviceWithAWarningAtEveryPoint) {
  Planner p;
  p.planner.addDemodulator(DeviceSerial("dev12000"), 0);
  // Raises the maximum bandwidth far enough that the device's smallest time constant becomes the
  // limit that applies.
  EXPECT_TRUE(p.planner.setMaxBandwidth(1e9));
  p.grid({1e9, 1e9});
  const double least =
      p.on.session->getDouble(NodePath("/dev12000/system/properties/mintimeconstant"));
  test::LogCapture log(logging::warning);
  p.sweep();
  // Two points give two warnings but one write, since the clamped value is the same at both. The
  // closing index past the last point adds no warning.
  EXPECT_THAT(log.messages(), ElementsAre(StrEq(kClamped), StrEq(kClamped)));
  EXPECT_EQ(p.published().timeConstant, least);
  EXPECT_EQ(p.timeConstantWrites(), 1u);
  EXPECT_EQ(p.deviceTimeConstant(), least);
}

TEST(DemodulatorsMastermind, DeviceLimitsOutOfOrderFailThePoint) {
  Planner p;
  p.planner.addDemodulator(DeviceSerial("dev12000"), 0);
  // Both limits answer 1.0, because equal limits already count as out of order. The error comes
  // out of gridPointIndex.set() before anything is published or written.
  p.on.connection->doubleAnswers["/dev12000/system/properties/mintimeconstant"] = [] {
    return 1.0;
  };
  p.on.connection->doubleAnswers["/dev12000/system/properties/maxtimeconstant"] = [] {
    return 1.0;
  };
  p.grid({1e3, 2e3});
  EXPECT_THAT([&] { p.parameters.gridPointIndex.set(0); },
              ThrowsMessage<Exception>(StrEq(
                  "Device minimun time constant is greater or equal than maximum time constant.")));
  EXPECT_TRUE(p.parameters.demodulatorProperties.get().empty());
  EXPECT_EQ(p.timeConstantWrites(), 0u);
}

TEST(DemodulatorsMastermind, DemodulatorsAddedDuringASweepWaitForTheNext) {
  Planner p;
  p.planner.addDemodulator(DeviceSerial("dev12000"), 0);
  p.grid({1e3, 2e3, 3e3});
  p.parameters.gridPointIndex.set(0);
  p.planner.addDemodulator(DeviceSerial("dev12000"), 1);
  p.parameters.gridPointIndex.set(1);
  EXPECT_EQ(p.parameters.demodulatorProperties.get().size(), 1u);
  EXPECT_EQ(p.timeConstantWrites(1), 0u);
  EXPECT_EQ(p.count("getIntegerData", 1, "harmonic"), 0u);
  // Index 3 is one past the last of three points and ends the sweep. The following index 0 starts
  // a new one, which takes in demodulator 1.
  p.parameters.gridPointIndex.set(3);
  p.parameters.gridPointIndex.set(0);
  EXPECT_EQ(p.parameters.demodulatorProperties.get().size(), 2u);
  EXPECT_EQ(p.timeConstantWrites(1), 1u);
}

}  // namespace
}  // namespace qvn
