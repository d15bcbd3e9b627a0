/*
 * Checks the sweep planner, which turns settings, demodulator inputs, device records and registers
 * read through a session into lists with one entry per grid point, plus a scan order and a time
 * estimate. Many tests fill a PlanFixture, call plan() and compare the lists with values worked
 * out by hand; grid, scan order and low-frequency replanning are also called directly. Register
 * nodes the simulated device lacks must be answered before plan() runs, since the planner reads
 * them during the call. Logged warnings show which fallback was taken.
 */
#include "modules/sweeper/sweep_plan.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "dsp/demodulator_filter.hpp"
#include "foundation/exception.hpp"
#include "paths/hw_time_constant.hpp"
#include "session/session_fixture.hpp"
#include "support/log_capture.hpp"

namespace qvn {
namespace {

using ::testing::Contains;
using ::testing::DoubleNear;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Pointwise;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

using Grid = std::vector<double>;
using Order = std::vector<std::uint64_t>;
using Flags = std::vector<std::uint8_t>;

}  // namespace

// GoogleTest finds this printer by argument-dependent lookup, which does not look into the unnamed
// namespace; that is why the unnamed namespace is closed around it. Inside it, failed range tables
// would lose this readable form.
void PrintTo(const RangeLimit& limit, std::ostream* out) {
  *out << "(" << limit.range << ", " << limit.frequency << ")";
}

namespace {

// The simulated server's dev2345: a PLX device with four demodulators.
DeviceRecord simDevice(DeviceFamily family = family::plx) {
  DeviceRecord device;
  device.serial = "dev2345";
  device.family = family;
  device.demods.resize(4);
  device.imps.resize(1);
  device.boxcars.resize(1);
  return device;
}

// The planner over a session to the simulated server; `answer` gives the
// nodes of units the simulated device lacks.
struct PlanFixture {
  SweepPlan plan() { return planSweep(settings, inputs, devices, *on.session); }
  void answer(const std::string& node, std::int64_t value) {
    // Captures the value by copy, because the answer is called after this function has returned.
    on.connection->intAnswers["/dev2345/" + node] = [value] { return value; };
  }

  test::SessionOnSimServer on;
  SweepPlanSettings settings;
  SweepPlanInputs inputs;
  std::vector<DeviceRecord> devices{simDevice()};
};

// Every plan list as doubles, in the plan's order.
std::vector<Grid> planLists(const SweepPlan& p) {
  const auto widen = [](const Flags& flags) { return Grid(flags.begin(), flags.end()); };
  return {p.grid,        p.bandwidth,           p.timeConstant, p.settlingTime,
          widen(p.sinc), widen(p.lowFrequency), p.averagingTc};
}

TEST(SweepPlan, GridsAreLinearOrLogarithmicWithFlooredLimits) {
  struct Row {
    std::int64_t xmapping;
    double start;
    double stop;
    std::uint64_t n;
    Grid grid;
  };
  // Linear: the step is (2000 - 1000) / 2 = 500. Logarithmic: from 10 to 1000 in two steps, the
  // factor is 10. A logarithm needs positive limits, so a start of 0 or -5 becomes 1e-15 and a
  // stop of 0 becomes 1e-12.
  const Row rows[] = {
      {0, 1000, 2000, 3, {1000, 1500, 2000}},
      {1, 10, 1000, 3, {10, 100, 1000}},
      {1, 0, 1000, 2, {1e-15, 1000}},
      {1, 1e-15, 0, 2, {1e-15, 1e-12}},
      // Negative limits are floored, not refused.
      {1, -5, 1, 2, {1e-15, 1}},
  };
  for (const Row& row : rows) {
    SweepPlanSettings settings;
    settings.xmapping = row.xmapping;
    settings.start = row.start;
    settings.stop = row.stop;
    settings.samplecount = row.n;
    const Grid grid = makeSweepGrid(settings);
    ASSERT_EQ(grid.size(), row.grid.size()) << row.start;
    for (std::size_t i = 0; i < grid.size(); ++i) {
      // The tolerance is relative, since the expected values reach from 1e-15 to 2000.
      EXPECT_NEAR(grid[i], row.grid[i], row.grid[i] * 1e-12) << row.start << " " << i;
    }
  }
  SweepPlanSettings one;
  one.samplecount = 1;
  EXPECT_THAT(
      [&] { makeSweepGrid(one); },
      ThrowsMessage<QVAPIException>(StrEq("At least two samples must be recorded in a sweep.")));
}

TEST(SweepPlan, ScanOrdersRunSequentiallyOrCoarseToFine) {
  // Each pass halves the step. For 10 points: 7, then 3, then 1, 5, 9 in steps of 4, then 0 to 8
  // in steps of 2. Indices beyond the end are left out, as 11 is in the second pass.
  EXPECT_EQ(makeScanOrder(1, 10), (Order{7, 3, 1, 5, 9, 0, 2, 4, 6, 8}));
  EXPECT_EQ(makeScanOrder(1, 7), (Order{3, 1, 5, 0, 2, 4, 6}));
  EXPECT_EQ(makeScanOrder(1, 2), (Order{1, 0}));
  EXPECT_EQ(makeScanOrder(1, 1), (Order{0}));
  EXPECT_EQ(makeScanOrder(1, 0), Order{});
  // Modes 2 and 3 also run through ascending indices: their direction comes from mirrored or
  // reversed plan lists. Mode 7, used nowhere else here, is treated as sequential.
  for (const std::int64_t scan : {0, 2, 3, 7}) {
    EXPECT_EQ(makeScanOrder(scan, 4), (Order{0, 1, 2, 3})) << scan;
  }
  // Every index exactly once, whatever the size.
  for (std::uint64_t n = 1; n < 70; ++n) {
    Order order = makeScanOrder(1, n);
    std::sort(order.begin(), order.end());
    EXPECT_EQ(order, makeScanOrder(0, n)) << n;
  }
}

TEST(SweepPlan, PerPointOverheadFollowsModeAndBandwidthControl) {
  struct Row {
    bool fastMode;
    std::int64_t bandwidthcontrol;
    bool demodUsed;
    double overhead;
  };
  // Bandwidth control adds to the overhead: 0.001 in synchronous mode with control 1, 0.002 in
  // fast mode with control 2. In the last row a demodulator is used, and 4 averaging samples at a
  // rate of 200 take 0.02.
  const Row rows[] = {
      {false, 0, false, 0.105}, {false, 1, false, 0.106}, {true, 2, false, 0.022},
      {true, 0, false, 0.02},   {false, 2, true, 0.02},
  };
  for (const Row& row : rows) {
    PlanFixture f;
    f.settings.bandwidthcontrol = row.bandwidthcontrol;
    f.settings.averagingSample = 4;
    f.inputs.fastMode = row.fastMode;
    f.inputs.demodUsed = row.demodUsed;
    f.inputs.smallestRate = 200;
    EXPECT_NEAR(f.plan().perPointOverhead, row.overhead, 1e-15) << row.bandwidthcontrol;
  }
}

TEST(SweepPlan, WithoutUsedDemodulatorsOnlySettlingCounts) {
  PlanFixture f;
  f.settings.bandwidthcontrol = 0;
  f.settings.settlingTime = 0.25;
  f.settings.samplecount = 3;
  const SweepPlan plan = f.plan();
  EXPECT_THAT(plan.averagingTc, ElementsAre(0, 0, 0));
  EXPECT_THAT(plan.settlingTime, ElementsAre(0.25, 0.25, 0.25));
  // Three points of 0.25 settling each. The overhead of 0.105 stays out of this figure and is
  // reported separately, for the caller to add per point.
  EXPECT_DOUBLE_EQ(plan.sweepTimeEstimate, 0.75);
  EXPECT_DOUBLE_EQ(plan.perPointOverhead, 0.105);
  EXPECT_EQ(plan.scanOrder, (Order{0, 1, 2}));
}

// A fast sweep with automatic bandwidth on the mock family, whose time
// constants stay unrounded, so that the chosen bandwidths show exactly.
void fastAutoOnMock(PlanFixture& f) {
  f.devices = {simDevice(family::simdev)};
  f.inputs.fastMode = true;
  f.inputs.order = 4;
  f.inputs.minTimeConstant = 1e-9;
  f.inputs.harmonicFound = true;
  f.inputs.demodUsed = true;
  f.settings.bandwidthcontrol = 2;
}

TEST(SweepPlan, FastAutoBandwidthStaysWithinHalfTheNeighbourSpacing) {
  PlanFixture f;
  fastAutoOnMock(f);
  f.inputs.smallestHarmonic = 2;
  f.settings.xmapping = 1;
  f.settings.start = 10;
  f.settings.stop = 1e4;
  // The grid is 10, 100, 1000, 10000. At harmonic 2 the first point gives (100 - 10) / 2 * 2 = 90,
  // and the third (1000 - 100) / 2 * 2 = 900.
  f.settings.samplecount = 4;
  // Half the spacing to the lower neighbour (the first point: the upper one)
  // times the harmonic.
  EXPECT_THAT(f.plan().bandwidth, Pointwise(DoubleNear(1e-6), Grid{90, 90, 900, 9000}));

  f.settings.bandwidthoverlap = true;
  // Allowing overlap drops the spacing limit, so the four points share one bandwidth whatever
  // their frequency. The parentheses matter: braces would build a list of the two numbers.
  EXPECT_THAT(f.plan().bandwidth, Pointwise(DoubleNear(1e-3), Grid(4, 1.25e6)));
}

TEST(SweepPlan, FastAutoSincFilterTakesTheSignalFrequencyBelow50Hz) {
  PlanFixture f;
  fastAutoOnMock(f);
  f.inputs.smallestHarmonic = 1;
  f.settings.sincfilter = true;
  f.settings.start = 10;
  f.settings.stop = 70;
  // Grid 10, 30, 50, 70. The first two are below 50 Hz and take their own frequency as bandwidth;
  // 50 itself is not below the limit, so it gets half the spacing of 20, as 70 does.
  f.settings.samplecount = 4;
  const SweepPlan plan = f.plan();
  EXPECT_EQ(plan.sinc, (Flags{1, 1, 0, 0}));
  EXPECT_THAT(plan.bandwidth, Pointwise(DoubleNear(1e-9), Grid{10, 30, 10, 10}));
  // A sinc point averages over one signal period.
  EXPECT_DOUBLE_EQ(plan.averagingTc[0], 0.1);
}

TEST(SweepPlan, TimeConstantsAreRoundedAsTheFamilyRealisesThem) {
  PlanFixture f;
  f.inputs.order = 3;
  f.inputs.demodUsed = true;
  f.settings.bandwidthcontrol = 1;
  f.settings.bandwidth = 123.4;
  f.settings.samplecount = 2;
  const double computed = DemodulatorFilter{3}.timeConstantToBandwidthNep(123.4);
  const HwTimeConstant plx(family::plx);
  const double rounded = plx.toTimeConstant(plx.toRegister(computed));
  // If this bandwidth happened to need no rounding, the checks below would pass without proving
  // anything.
  ASSERT_NE(rounded, computed);

  const SweepPlan plan = f.plan();
  EXPECT_THAT(plan.timeConstant, ElementsAre(rounded, rounded));
  // The bandwidth is computed back from the rounded time constant, so the plan reports what the
  // device filters with and not the 123.4 asked for.
  EXPECT_DOUBLE_EQ(plan.bandwidth[0], DemodulatorFilter{3}.timeConstantToBandwidthNep(rounded));
  // The device keeps exactly the planned time constant.
  const NodePath node("/dev2345/demods/0/timeconstant");
  f.on.session->setDouble(node, plan.timeConstant[0]);
  EXPECT_EQ(f.on.session->getDouble(node), plan.timeConstant[0]);

  // Without devices the PLX conversion is used; the mock family has none and
  // keeps the computed value instead of failing.
  f.devices.clear();
  EXPECT_EQ(f.plan().timeConstant[0], rounded);
  f.devices = {simDevice(family::simdev)};
  EXPECT_EQ(f.plan().timeConstant[0], computed);
}

TEST(SweepPlan, SincPeriodOfSubscribedDemodulatorsComesFromTheDevice) {
  PlanFixture f;
  // Oscillator 1 at 10 Hz times harmonic 2 is 20 Hz, hence a sinc period of 0.05. The planner
  // reads these three nodes from the device, so they are written there and not into the record.
  f.on.session->setDouble(NodePath("/dev2345/oscs/1/freq"), 10);
  f.on.session->setInt(NodePath("/dev2345/demods/2/oscselect"), 1);
  f.on.session->setInt(NodePath("/dev2345/demods/2/harmonic"), 2);
  f.devices[0].demods[2].subscribed = true;
  f.devices[0].demods[2].sinc = true;
  f.inputs.demodUsed = true;
  f.inputs.settlingFactor = 1;
  f.settings.bandwidthcontrol = 1;
  f.settings.bandwidth = 1000;
  f.settings.samplecount = 2;
  const SweepPlan plan = f.plan();
  // One period at 20 Hz outlasts the filter.
  EXPECT_THAT(plan.averagingTc, ElementsAre(0.05, 0.05));
  // One filter time constant, from the settling factor of 1, plus two sinc periods of 0.05.
  EXPECT_DOUBLE_EQ(plan.settlingTime[0], plan.timeConstant[0] + 0.1);

  // In fast mode the sinc filters are the sweep's own.
  f.inputs.fastMode = true;
  EXPECT_DOUBLE_EQ(f.plan().averagingTc[0], f.plan().timeConstant[0]);
}

TEST(SweepPlan, BoxcarsLengthenSettling) {
  struct Row {
    bool fastMode;
    bool answered;
    double settling;
    const char* warning;
  };
  // Boxcar 0 on oscillator 1 (100 kHz), 10 periods; the sweep at 1 kHz on
  // oscillator 1.
  const Row rows[] = {
      {false, true, 2e-4, "Boxcar 0 is subscribed but not enabled."},
      {true, true, 0.02, "Boxcar 0 is subscribed but not enabled."},
      {false, false, 0, "Cannot access boxcar registers."},
  };
  for (const Row& row : rows) {
    PlanFixture f;
    test::LogCapture log(logging::warning);
    f.devices[0].boxcars[0].subscribed = true;
    if (row.answered) {
      // A disabled boxcar draws a warning and still counts towards settling.
      f.answer("boxcars/0/enable", 0);
      f.answer("boxcars/0/periods", 10);
      f.answer("boxcars/0/oscselect", 1);
    }
    f.inputs.fastMode = row.fastMode;
    f.inputs.sweptOscillator = 1;
    f.settings.start = 1000;
    f.settings.stop = 2000;
    f.settings.samplecount = 2;
    EXPECT_NEAR(f.plan().settlingTime[0], row.settling, 1e-15) << row.warning;
    EXPECT_THAT(log.messages(), Contains(StrEq(row.warning)));
  }
}

// An enabled, subscribed impedance channel whose current demodulator (1)
// runs at 1000 samples per second.
void onePeriodImpedance(PlanFixture& f, std::int64_t onePeriod, std::int64_t autoRange) {
  ImpState& imp = f.devices[0].imps[0];
  imp.enable = true;
  imp.subscribed = true;
  imp.currentDemod = 1;
  f.devices[0].demods[1].rate = 1000;
  f.answer("imps/0/auto/inputrange", autoRange);
  f.answer("imps/0/current/inputselect", 0);
  f.answer("imps/0/voltage/inputselect", 9);
  f.answer("imps/0/oneperiod/enable", onePeriod);
  f.inputs.demodUsed = true;
  f.inputs.settlingFactor = 2;
  f.settings.bandwidthcontrol = 2;
  f.settings.start = 0.5;
  f.settings.stop = 2;
  f.settings.samplecount = 4;
}

TEST(SweepPlan, OnePeriodImpedanceReplansPointsWithTooManySamplesPerPeriod) {
  PlanFixture f;
  onePeriodImpedance(f, 1, 0);
  const SweepPlan plan = f.plan();
  const DemodulatorFilter filter{1};
  EXPECT_TRUE(plan.rangeStep.onePeriod);
  EXPECT_EQ(plan.rangeStep.onePeriodRate, 1000);
  EXPECT_TRUE(plan.rangeStep.currentInput);
  EXPECT_FALSE(plan.rangeStep.voltageInput);
  // 0.5 and 1 Hz hold 2000 and 1000 samples a period; 1.5 Hz only 666.
  EXPECT_EQ(plan.lowFrequency, (Flags{1, 1, 0, 0}));
  EXPECT_EQ(plan.sinc, (Flags{0, 0, 0, 0}));
  // A replanned point gets a fixed settling time and no filter averaging; one signal period takes
  // its place, which shows up in the time estimate.
  EXPECT_EQ(plan.settlingTime[0], 0.2);
  EXPECT_EQ(plan.averagingTc[1], 0);
  EXPECT_DOUBLE_EQ(plan.timeConstant[0], filter.timeConstantToBandwidth3dB(100));
  EXPECT_DOUBLE_EQ(plan.bandwidth[1], filter.bandwidth3dBToNep(100));
  EXPECT_GT(plan.averagingTc[2], 0);
  const double kept = 2 * (plan.averagingTc[2] * 5 + plan.settlingTime[2]);
  EXPECT_DOUBLE_EQ(plan.averagingTc[2], plan.averagingTc[3]);
  // The two untouched points keep their share. The replanned ones add 2 * 0.2 of settling and one
  // period each, 1 / 0.5 + 1 / 1 = 3.
  EXPECT_DOUBLE_EQ(plan.sweepTimeEstimate, kept + 0.4 + 1 / 0.5 + 1 / 1.0);
}

TEST(SweepPlan, ReplanningFollowsFilterModeAndSkipsWithoutOnePeriodChannels) {
  SweepPlan plan;
  // Built by hand with the same values at the three points, so a difference afterwards comes from
  // the replanning. At a rate of 1000 the frequencies 1 and 2 hold 1000 and 500 samples per
  // period; 1e-7 falls under the separate lower limit.
  plan.grid = {1e-7, 1, 2};
  plan.bandwidth = {7, 7, 7};
  plan.timeConstant = {0.5, 0.5, 0.5};
  plan.settlingTime = {1, 1, 1};
  plan.sinc = {1, 1, 1};
  plan.lowFrequency = {0, 0, 0};
  plan.averagingTc = {0.5, 0.5, 0.5};
  plan.sweepTimeEstimate = 100;
  SweepPlanSettings settings;
  settings.bandwidthcontrol = 1;
  settings.filtermode = 1;
  settings.settlingTime = 0.1;
  settings.averagingTc = 2;

  SweepPlan untouched = plan;
  recalculateMatchingPoints(untouched, settings, 4, 1000);
  EXPECT_EQ(planLists(untouched), planLists(plan));

  plan.rangeStep.onePeriod = true;
  recalculateMatchingPoints(plan, settings, 4, 1000);
  // Below 2e-7 and at 1000 samples a period; bandwidth and time constant are
  // kept outside auto bandwidth control.
  EXPECT_EQ(plan.lowFrequency, (Flags{1, 1, 0}));
  EXPECT_EQ(plan.sinc, (Flags{0, 0, 1}));
  EXPECT_THAT(plan.bandwidth, ElementsAre(7, 7, 7));
  const double settled = DemodulatorFilter{4}.settlingTimeFactor(0.01) * 0.5;
  EXPECT_THAT(plan.settlingTime, ElementsAre(settled, settled, 1));
  EXPECT_THAT(plan.averagingTc, ElementsAre(0.5, 0.5, 0.5));
  // Only the point above 2e-7 adds its period.
  EXPECT_DOUBLE_EQ(plan.sweepTimeEstimate, 100 + 2 * (settled - 1) + 1);
}

TEST(SweepPlan, ScanDirectionsMirrorOrReverseEveryList) {
  PlanFixture f;
  onePeriodImpedance(f, 1, 0);
  const SweepPlan up = f.plan();
  const std::vector<Grid> lists = planLists(up);

  f.settings.scan = 2;
  const SweepPlan both = f.plan();
  const std::vector<Grid> mirrored = planLists(both);
  for (std::size_t l = 0; l < lists.size(); ++l) {
    Grid expected = lists[l];
    // Up, then down: the highest frequency appears twice in a row, so four points become eight.
    expected.insert(expected.end(), lists[l].rbegin(), lists[l].rend());
    EXPECT_EQ(mirrored[l], expected) << l;
  }
  EXPECT_EQ(both.scanOrder, (Order{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_DOUBLE_EQ(both.sweepTimeEstimate, 2 * up.sweepTimeEstimate);

  f.settings.scan = 3;
  const SweepPlan down = f.plan();
  const std::vector<Grid> reversed = planLists(down);
  for (std::size_t l = 0; l < lists.size(); ++l) {
    EXPECT_EQ(reversed[l], Grid(lists[l].rbegin(), lists[l].rend())) << l;
  }
  // The flags travel with their points: 0.5 and 1 Hz are now last. The scan order still ascends
  // because the lists themselves are reversed.
  EXPECT_EQ(down.lowFrequency, (Flags{0, 0, 1, 1}));
  EXPECT_EQ(down.scanOrder, (Order{0, 1, 2, 3}));
  EXPECT_DOUBLE_EQ(down.sweepTimeEstimate, up.sweepTimeEstimate);
}

TEST(SweepPlan, RangeTableComesFromTheDeviceOrTheFallback) {
  using Table = std::vector<RangeLimit>;
  const Table fourTerminal{{0.01, 1e7}, {0.001, 1e6}, {1e-5, 1000}, {}, {}, {}, {}, {}};
  const Table twoTerminal{{0.01, 1e7}, {0.001, 1e6}, {1e-4, 50000}, {1e-5, 1000}, {}, {}, {}, {}};
  for (const bool twoTerminalFlag : {false, true}) {
    PlanFixture f;
    onePeriodImpedance(f, 0, 2);
    test::LogCapture log(logging::status);
    f.inputs.twoTerminal = twoTerminalFlag;
    const SweepPlan plan = f.plan();
    EXPECT_TRUE(plan.rangeStep.autoRange);
    EXPECT_FALSE(plan.rangeStep.autoRangePerPoint);
    EXPECT_EQ(plan.rangeStep.rangeTable, twoTerminalFlag ? twoTerminal : fourTerminal);
    EXPECT_THAT(log.messages(),
                ElementsAre(StrEq("Cannot access frequency limit registers. Use Fallback values."),
                            StrEq("Sweeper: wrote standard frequency limits.")));
  }

  PlanFixture f;
  onePeriodImpedance(f, 0, 2);
  Table read;
  for (int i = 0; i < 8; ++i) {
    const std::string entry = "/dev2345/system/impedance/freqlimit4t/" + std::to_string(i) + "/";
    // Values unlike the fallback tables, so a table taken from the wrong source cannot pass.
    const RangeLimit limit{std::pow(10.0, -i), 100.0 * (i + 1)};
    f.on.connection->doubleAnswers[entry + "freq"] = [limit] { return limit.frequency; };
    f.on.connection->doubleAnswers[entry + "range"] = [limit] { return limit.range; };
    read.push_back(limit);
  }
  EXPECT_EQ(f.plan().rangeStep.rangeTable, read);
}

TEST(SweepPlan, UnreadableImpedanceRegistersSkipTheFallback) {
  PlanFixture f;
  onePeriodImpedance(f, 1, 0);
  test::LogCapture log(logging::warning);
  // One missing answer makes the impedance part of the plan drop out as a whole: 0.5 and 1 Hz are
  // not replanned although they would qualify. ElementsAre also rules out a second message, such
  // as the one about fallback values.
  f.on.connection->intAnswers.erase("/dev2345/imps/0/oneperiod/enable");
  const SweepPlan plan = f.plan();
  EXPECT_EQ(plan.lowFrequency, (Flags{0, 0, 0, 0}));
  EXPECT_THAT(log.messages(), ElementsAre(StrEq("Cannot access impedance registers.")));
}

}  // namespace
}  // namespace qvn
