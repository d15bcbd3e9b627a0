/*
 * Checks the parameter set of the sweep module: how setting a parameter changes the plan, which
 * follow-up values it adjusts, and whether the owner is told. The fixture sets parameters by name
 * through the map, as a user of the module would, and reads the outcome from the plan, the shared
 * parameters and a counter of change callbacks. Setting the grid point index stands in for a
 * running sweep, which makes the node set publish filters and settling times and update the
 * remaining time. The clock is a plain number the tests move, so time estimates come out exact.
 */
#include "modules/sweeper/wmb_sweeper_nodes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "dsp/demodulator_filter.hpp"
#include "foundation/exception.hpp"
#include "modules/framework/module_param_descriptions.hpp"
#include "modules/sweeper/sweeper_grid.hpp"
#include "modules/sweeper/sweeper_parameters.hpp"
#include "paths/device_serial.hpp"
#include "session/session_fixture.hpp"
#include "support/log_capture.hpp"

namespace qvn {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StrEq;
using ::testing::UnorderedElementsAre;

// The node set of a module named "sweep" over a session to the simulated
// WMBLI dev12000, DZNLI dev22000 and PLXLI dev2345, with a clock the test
// moves and the change callbacks counted.
struct Nodes {
  Nodes()
      : on(options()),
        nodes(ModuleParamFactory(&map, &mutex), "sweep", *on.session, [this] { ++changes; },
              [this] { return now; }) {}
  static simserver::SimServerOptions options() {
    simserver::SimServerOptions options;
    options.devices = {"dev12000", "dev22000", "dev2345"};
    return options;
  }

  // Throws on an unknown name, so a misspelt parameter fails the test instead of passing
  // unnoticed.
  ModuleParam& param(const std::string& name) { return *map.at("/" + name); }
  void setInt(const std::string& name, std::int64_t value) { param(name).setInt(value); }
  void setDouble(const std::string& name, double value) { param(name).setDouble(value); }
  void setString(const std::string& name, const std::string& value) {
    // The cast to a reference throws if the parameter has another type, so the string and getter
    // helpers also check the declared type.
    dynamic_cast<ModuleParamString&>(param(name)).setString(value);
  }
  std::int64_t getInt(const std::string& name) {
    return dynamic_cast<ModuleParamInt&>(param(name)).getInt();
  }
  double getDouble(const std::string& name) {
    return dynamic_cast<ModuleParamDouble&>(param(name)).getDouble();
  }
  std::string getString(const std::string& name) {
    return dynamic_cast<ModuleParamString&>(param(name)).getString();
  }
  // Sorted by number, so the comparisons do not depend on the order in which the plan keeps its
  // devices.
  std::vector<std::uint32_t> devices() {
    std::vector<std::uint32_t> numbers;
    for (const DeviceSerial& serial : nodes.constParameters().devices) {
      numbers.push_back(serial.number());
    }
    std::sort(numbers.begin(), numbers.end());
    return numbers;
  }
  // The relative node the first grid point writes.
  std::string gridPath() { return nodes.constParameters().gridNodeAssignments.at(0).at(0).path; }

  test::SessionOnSimServer on;
  ModuleParamMap map;
  std::mutex mutex;
  // Must come before nodes: the constructor of the node set already calls the change callback,
  // which adds to this counter.
  int changes = 0;
  // In nanoseconds, so 1'500'000'000 is one and a half seconds.
  std::int64_t now = 0;
  // Declared last because it works with the map, mutex, counter and clock above; they have to
  // exist before it and outlive it.
  WmbSweeperNodes nodes;
};

TEST(WmbSweeperNodes, DeclaresTheSweepParametersWithTheirDescriptions) {
  Nodes f;
  EXPECT_EQ(f.changes, 1);  // the first grid
  // The shared table has the sweep's own parameters in its first 28 entries; this node set
  // declares exactly those.
  std::vector<ModuleParamDescriptionEntry> expected(sweeperParameterEntries().begin(),
                                                    sweeperParameterEntries().begin() + 28);
  // The declared entries come out ordered by path, so the expected ones are sorted the same way
  // before they are compared one by one.
  std::sort(expected.begin(), expected.end(),
            [](const auto& a, const auto& b) { return a.path < b.path; });
  const auto declared = makeDescriptionEntries(f.map);
  ASSERT_EQ(declared.size(), 28u);
  for (std::size_t i = 0; i < declared.size(); ++i) {
    EXPECT_EQ(declared[i].path, expected[i].path);
    EXPECT_EQ(declared[i].typeName, expected[i].typeName) << declared[i].path;
    EXPECT_EQ(declared[i].readOnly, expected[i].readOnly) << declared[i].path;
  }
  EXPECT_TRUE(f.param("remainingtime").isReadOnly());
  // NaN stands for "not known" as long as no sweep has begun.
  EXPECT_TRUE(std::isnan(f.getDouble("remainingtime")));
  const ModuleParamDescriptions descriptions("sweep", declared);
  EXPECT_THAT(descriptions.listNodesJSON("scan", 0), HasSubstr("Sequential, from start to stop."));
  EXPECT_EQ(descriptions.resolveKeywordValue("xmapping", "log"), 1);

  // Defaults and the first grid: 1 kHz to 1 MHz, 100 points, linear.
  const auto& grid = f.nodes.constParameters().gridPoints;
  ASSERT_EQ(grid.size(), 100u);
  EXPECT_EQ(grid.front(), 1000);
  // Compared with a tolerance because the last point is calculated, while the first is the start
  // value itself.
  EXPECT_DOUBLE_EQ(grid.back(), 1000000);
  EXPECT_EQ(f.gridPath(), "oscs/0/freq");
  EXPECT_EQ(f.nodes.loopCount(), 1u);
  EXPECT_EQ(f.nodes.historyLength(), 100000u);
  EXPECT_FALSE(f.nodes.isEndless());
  EXPECT_EQ(f.nodes.constParameters().bandwidthControl, 2);
  EXPECT_EQ(f.nodes.constParameters().averagingSamples, 1u);

  // Limits clamp before the callback; bound members follow.
  struct Row {
    const char* name;
    double set;
    double read;
  };
  const Row rows[] = {{"settling/inaccuracy", 0.5, 0.1},
                      {"settling/inaccuracy", 1e-20, 1e-15},
                      {"loopcount", 5000, 1000},
                      {"samplecount", 1, 2},
                      {"historylength", -5, 0},
                      {"omegasuppression", 2000, 1000}};
  for (const Row& row : rows) {
    // Works for integer parameters too, so one table can cover both kinds; the read below picks
    // the getter by the parameter's type.
    f.setDouble(row.name, row.set);
    EXPECT_EQ(dynamic_cast<ModuleParamInt*>(&f.param(row.name)) != nullptr
                  ? static_cast<double>(f.getInt(row.name))
                  : f.getDouble(row.name),
              row.read)
        << row.name << " " << row.set;
  }
  // The loop leaves its clamped values in place, and the plan must hold those rather than the
  // requested ones: 1000 loops instead of 5000, and a grid of 2 points instead of 1.
  EXPECT_EQ(f.nodes.loopCount(), 1000u);
  EXPECT_EQ(f.nodes.historyLength(), 0u);
  EXPECT_EQ(f.nodes.constParameters().gridPoints.size(), 2u);
}

TEST(WmbSweeperNodes, GridNodesAreNormalisedAndNameTheDevice) {
  struct Row {
    const char* set;
    const char* device;
    const char* path;
  };
  const Row rows[] = {
      {"/dev12000/oscs/1/freq", "dev12000", "oscs/1/freq"},
      {"/oscs/1/freq", "", "oscs/1/freq"},
      {"/dev12000.multiband/sigins0/oscs1", "dev12000", "multiband/sigins/0/oscs/1"},
      {"/DEV22000/oscs/2/freq", "dev22000", "oscs/2/freq"},
  };
  for (const Row& row : rows) {
    // A new node set for each row, so a device named by one row cannot be mistaken for the result
    // of the next.
    Nodes f;
    f.setDouble("start", 1e6);
    f.setDouble("stop", 2e9);
    // Set after the limits, so the grid node on its own has to rebuild the assignments and, if its
    // path names a device, fill in the device parameter. A path without one leaves the device
    // empty.
    f.setString("gridnode", row.set);
    EXPECT_EQ(f.getString("device"), row.device) << row.set;
    EXPECT_EQ(f.getString("gridnode"), row.set);
    // The working copy is the normalised node.
    const auto& constant = f.nodes.constParameters();
    EXPECT_EQ(constant.gridNodeAssignments,
              makeGridNodeAssignments(constant.gridPoints, row.path, centerFrequencyBands()))
        << row.set;
  }
  EXPECT_EQ(WmbSweeperNodes::normalizeMultibandGridNode("/dev1234.multiband/sigins0/oscs1"),
            "/dev1234/multiband/sigins/0/oscs/1");
  // Returned unchanged: a two-digit input index, a slash for the dot together with trailing text,
  // and a path without its leading slash.
  for (const char* other : {"/dev1234.multiband/sigins10/oscs1", "/dev1234/multiband/sigins0/oscs1x",
                            "dev1234.multiband/sigins0/oscs1"}) {
    EXPECT_EQ(WmbSweeperNodes::normalizeMultibandGridNode(other), other);
  }
}

TEST(WmbSweeperNodes, GridFollowsItsParameters) {
  Nodes f;
  f.setInt("samplecount", 5);
  f.setDouble("start", 10);
  f.setDouble("stop", 100000);
  // Logarithmic spacing multiplies by a constant factor; four steps from 10 to 100000 give a
  // factor of 10.
  f.setInt("xmapping", 1);
  EXPECT_THAT(f.nodes.constParameters().gridPoints, ElementsAre(10, 100, 1000, 10000, 100000));
  // This scan mode runs the same grid from stop to start.
  f.setInt("scan", 3);
  EXPECT_THAT(f.nodes.constParameters().gridPoints, ElementsAre(100000, 10000, 1000, 100, 10));
  f.setInt("scan", 0);

  // A limit at 0 forces the linear grid without the xmapping callback.
  const int before = f.changes;
  // The logarithmic mapping is still on here, and 0 has no logarithm. The mapping falls back to
  // linear, and the whole adjustment counts as the one change the caller made.
  f.setDouble("start", 0);
  EXPECT_EQ(f.getInt("xmapping"), 0);
  EXPECT_EQ(f.changes - before, 1);
  // Four equal steps of 25000 from 0 to 100000.
  EXPECT_THAT(f.nodes.constParameters().gridPoints, ElementsAre(0, 25000, 50000, 75000, 100000));
  const auto& assignments = f.nodes.constParameters().gridNodeAssignments;
  ASSERT_EQ(assignments.size(), 5u);
  EXPECT_EQ(assignments[1].at(0), (NodeAssignment{"oscs/0/freq", 25000.0}));
}

TEST(WmbSweeperNodes, SettlingInTimeConstantsFollowsTheInaccuracy) {
  Nodes f;
  // "order" 0 leaves the time constants as set.
  f.setDouble("settling/inaccuracy", 0.001);
  // Without a filter order there is nothing to convert with, so the default of 5 stays although
  // the inaccuracy has changed.
  EXPECT_EQ(f.getDouble("settling/tc"), 5);

  // With an order known, the time constants are recalculated from the inaccuracy already set, so
  // the two can be set in either order.
  f.setInt("order", 4);
  EXPECT_DOUBLE_EQ(f.getDouble("settling/tc"), DemodulatorFilter{4}.settlingTimeFactor(0.001));
  f.setDouble("settling/inaccuracy", 1e-6);
  EXPECT_DOUBLE_EQ(f.getDouble("settling/tc"), DemodulatorFilter{4}.settlingTimeFactor(1e-6));
  const double tc = f.getDouble("settling/tc");
  // Going back to 0 stops the conversion but keeps the last result instead of restoring the
  // default.
  f.setInt("order", 0);
  EXPECT_EQ(f.getDouble("settling/tc"), tc);

  // The deprecated form converts with a first-order filter and warns.
  test::LogCapture log(logging::warning);
  // A first-order filter leaves exp(-3), about 0.05, after three time constants, which is below
  // the limit of 0.1 and is shown as it is.
  f.setDouble("settling/tc", 3);
  EXPECT_DOUBLE_EQ(f.getDouble("settling/inaccuracy"), std::exp(-3.0));
  EXPECT_TRUE(log.contains("Deprecated usage of tc settling time specification"));
  // 0 time constants are an inaccuracy of 1: the parameter shows its clamped
  // 0.1, the planner waits as the unclamped value says.
  f.setDouble("settling/tc", 0);
  EXPECT_EQ(f.getDouble("settling/inaccuracy"), 0.1);
  // Takes away the minimum waiting time, so the planner's own result is what can be read below.
  f.setDouble("settling/time", 0.0);
  f.nodes.parameters().demodulatorProperties.set(
      {{{DeviceSerial("dev12000"), DemodulatorIndex(0)}, {0.01, 10, 4}}});
  EXPECT_NEAR(f.nodes.parameters().settlingTime.get(),
              0.01 * DemodulatorFilter{4}.settlingTimeFactor(1.0), 1e-12);
  // Four filter stages with an inaccuracy of 1 still give about 3.18 time constants, here of 0.01
  // s. Planning with the clamped 0.1 would give a longer wait.
  EXPECT_NEAR(f.nodes.parameters().settlingTime.get(), 0.0318, 5e-4);
}

TEST(WmbSweeperNodes, UnsupportedParametersOnlyWarn) {
  Nodes f;
  const int before = f.changes;
  test::LogCapture log(logging::warning);
  for (const char* name : {"sincfilter", "awgcontrol", "filtermode"}) {
    f.setInt(name, 1);
    // The value is stored and can be read back, although the sweep ignores it.
    EXPECT_EQ(f.getInt(name), 1);
  }
  // No change is reported, so setting one of these does not disturb the owner's sweep.
  EXPECT_EQ(f.changes, before);
  EXPECT_THAT(log.messages(),
              ElementsAre(StrEq("Ignored node setting in the sweep: sincfilter, the node is not "
                                "supported for this device"),
                          StrEq("Ignored node setting in the sweep: awgcontrol, the node is not "
                                "supported for this device"),
                          StrEq("Ignored node setting in the sweep: filtermode, the node is not "
                                "supported for this device")));
}

TEST(WmbSweeperNodes, DeviceListsTakeOnlyLockInsOfTheFamily) {
  Nodes f;
  // Spaces after the comma and capital letters are accepted.
  f.setString("device", "dev12000, DEV22000");
  EXPECT_THAT(f.devices(), ElementsAre(12000u, 22000u));

  EXPECT_THAT([&] { f.setString("device", ""); },
              ThrowsMessage<QVAPIException>(HasSubstr("device list '' is ill-formed")));
  // A refused list leaves no devices behind, not the two that were set before it.
  EXPECT_THAT(f.devices(), IsEmpty());

  // One unsupported device refuses the whole list, including the lock-in that would be accepted
  // alone.
  EXPECT_THAT([&] { f.setString("device", "dev12000,dev2345"); },
              ThrowsMessage<QVAPIException>(
                  StrEq("The sweep does not support the device type: PLXLI.")));
  EXPECT_THAT(f.devices(), IsEmpty());
  // The parameter keeps the text; a WMBLI alone is taken again.
  EXPECT_EQ(f.getString("device"), "dev12000,dev2345");
  f.setString("device", "dev12000");
  EXPECT_THAT(f.devices(), ElementsAre(12000u));
  // The result tells whether the device was new, so adding one a second time gives false and
  // changes nothing.
  EXPECT_FALSE(f.nodes.addDevice(DeviceSerial("dev12000")));
  EXPECT_TRUE(f.nodes.addDevice(DeviceSerial("dev22000")));
}

TEST(WmbSweeperNodes, SubscribedPathsBringTheirDevicesAndDemodulators) {
  Nodes f;
  // Manual bandwidth control publishes the filters of the demodulators it
  // was given at each sweep's start.
  f.setInt("bandwidthcontrol", 0);
  f.setString("device", "dev12000");
  const std::string path = "/dev22000/demods/1/sample";
  {
    test::LogCapture log(logging::warning);
    // The device is not in the list yet, so subscribing adds it and leaves a warning for the user.
    f.nodes.addSubscribedPath(path);
    EXPECT_THAT(log.messages(),
                Contains(StrEq("Received subscription to node '/dev22000/demods/1/sample' of "
                               "device 'dev22000', which is not in the active device list. "
                               "Will add it")));
  }
  f.nodes.addSubscribedPath("/dev12000/demods/0/sample");
  EXPECT_THAT(f.devices(), ElementsAre(12000u, 22000u));
  // Imitates the start of a sweep: after forgetting the index, setting 0 counts as a change again
  // and publishes the filters anew. The keys returned are device number and demodulator index.
  const auto keys = [&] {
    f.nodes.parameters().gridPointIndex.forget();
    f.nodes.parameters().gridPointIndex.set(0);
    std::vector<std::pair<std::uint32_t, std::uint64_t>> out;
    for (const auto& entry : f.nodes.parameters().demodulatorProperties.get()) {
      out.emplace_back(entry.first.first.number(), entry.first.second.value());
    }
    return out;
  };
  EXPECT_THAT(keys(), ElementsAre(std::make_pair(12000u, 0u), std::make_pair(22000u, 1u)));

  // Removing a path takes its demodulator out of the next sweep.
  f.nodes.removeSubscribedPath(path);
  EXPECT_THAT(keys(), ElementsAre(std::make_pair(12000u, 0u)));
  EXPECT_THAT(f.nodes.constParameters().subscribedPaths,
              UnorderedElementsAre("/dev12000/demods/0/sample"));
  EXPECT_THAT(f.devices(), ElementsAre(12000u, 22000u));  // the device stays

  f.nodes.clearSubscribedPaths();
  EXPECT_THAT(keys(), IsEmpty());
  EXPECT_THAT(f.nodes.constParameters().subscribedPaths, IsEmpty());

  // Refused models and paths without a device.
  EXPECT_THAT([&] { f.nodes.addSubscribedPath("/dev2345/demods/0/sample"); },
              ThrowsMessage<QVAPIException>(
                  StrEq("The sweep does not support the device type: PLXLI.")));
  EXPECT_THROW(f.nodes.addSubscribedPath("/demods/0/sample"), Exception);
  // Both refused paths are in the set all the same: a path is recorded before its device is
  // checked, so a caller that catches the error still has to remove it.
  EXPECT_THAT(f.nodes.constParameters().subscribedPaths,
              UnorderedElementsAre("/dev2345/demods/0/sample", "/demods/0/sample"));
}

TEST(WmbSweeperNodes, RemainingTimeIsEstimatedThenMeasured) {
  Nodes f;
  f.setInt("bandwidthcontrol", 0);
  f.setInt("samplecount", 10);
  f.setDouble("settling/time", 0.2);
  // The two time constants differ by a factor of ten, so the estimate shows which demodulator it
  // is based on.
  f.on.session->setDouble(NodePath("/dev12000/demods/0/timeconstant"), 0.01);
  f.on.session->setDouble(NodePath("/dev12000/demods/1/timeconstant"), 0.001);
  f.nodes.addSubscribedPath("/dev12000/demods/0/sample");
  f.nodes.addSubscribedPath("/dev12000/demods/1/sample");
  // The starting value is arbitrary, since the estimate uses differences between clock readings.
  f.now = 7'000'000'000;
  f.nodes.parameters().gridPointIndex.set(0);
  // The device keeps the time constant it can realise.
  const double tc = f.on.session->getDouble(NodePath("/dev12000/demods/0/timeconstant"));
  ASSERT_NEAR(tc, 0.01, 1e-4);
  // The settling planner waits at least the minimum time.
  ASSERT_EQ(f.nodes.parameters().settlingTime.get(), 0.2);
  // Before any point is done the time is calculated: 10 points, each with 0.2 s of settling and
  // five time constants of the slower demodulator, about 0.05 s.
  EXPECT_DOUBLE_EQ(f.getDouble("remainingtime"), 10 * (0.2 + 5 * tc));  // about 2.5 s

  f.now += 1'500'000'000;
  // From here the measured pace replaces the calculation: 1.5 s for 3 points is 0.5 s a point, and
  // 7 points are left.
  f.nodes.parameters().gridPointIndex.set(3);
  EXPECT_DOUBLE_EQ(f.getDouble("remainingtime"), 3.5);  // 0.5 s a point, 7 to go
  // At the grid size no point is left, so the result is 0 and not NaN.
  f.nodes.parameters().gridPointIndex.set(10);
  EXPECT_EQ(f.getDouble("remainingtime"), 0.0);

  // Nothing to wait for gives no estimate; a change forgets the estimate.
  f.setDouble("settling/time", 0);
  f.setDouble("averaging/time", 0);
  f.nodes.clearSubscribedPaths();
  f.nodes.parameters().gridPointIndex.set(0);
  EXPECT_TRUE(std::isnan(f.getDouble("remainingtime")));
  f.nodes.parameters().gridPointIndex.set(2);
  // The clock has not moved since index 0, so the measured pace is 0 s a point. That is a valid
  // result, unlike the missing estimate above.
  EXPECT_FALSE(std::isnan(f.getDouble("remainingtime")));
  // The loop count does not affect the pace, yet the figure belongs to the sweep that the change
  // ends, so it goes back to NaN.
  f.setInt("loopcount", 3);
  EXPECT_TRUE(std::isnan(f.getDouble("remainingtime")));
}

TEST(WmbSweeperNodes, ChangeCallbacksFollowEveryEffectiveSet) {
  Nodes f;
  struct Row {
    const char* name;
    double value;
    int calls;
  };
  // The rows build on one another and their order matters: "bandwidth" is ignored in the automatic
  // mode the set starts with, and counts as a change once "bandwidthcontrol" has been set to 1.
  const Row rows[] = {
      {"start", 2000, 1},
      {"start", 2000, 0},  // unchanged
      {"loopcount", 2, 1},
      {"endless", 1, 0},
      {"historylength", 10, 0},
      {"phaseunwrap", 1, 1},
      {"bandwidth", 70, 0},  // the automatic mode has no use for it
      {"order", 3, 1},
      {"bandwidthcontrol", 1, 1},
      {"bandwidth", 50, 1},
      {"averaging/tc", 3, 1},
      {"averaging/sample", 4, 1},
      {"averaging/time", 0.5, 1},
      {"clearhistory", 1, 1},
      {"omegasuppression", 60, 0},  // unchanged
  };
  for (const Row& row : rows) {
    // Taken anew for each row, so the expected number is that of a single set.
    const int before = f.changes;
    f.setDouble(row.name, row.value);
    EXPECT_EQ(f.changes - before, row.calls) << row.name;
  }
  // Turning on endless mode made no callback, but the value must still have reached the node set.
  EXPECT_TRUE(f.nodes.isEndless());
  EXPECT_TRUE(f.nodes.constParameters().phaseUnwrap);
  EXPECT_EQ(f.nodes.constParameters().averagingTc, 3);
  EXPECT_EQ(f.nodes.constParameters().averagingSamples, 4u);

  const int before = f.changes;
  // Reading the request also resets the parameter to 0. That reset is reported as a change, while
  // the second call finds nothing to reset and adds none, hence the single callback below.
  EXPECT_TRUE(f.nodes.consumeClearHistory());
  EXPECT_EQ(f.getInt("clearhistory"), 0);
  EXPECT_FALSE(f.nodes.consumeClearHistory());
  EXPECT_EQ(f.changes - before, 1);

  // The owner's callback is required.
  ModuleParamMap map;
  std::mutex mutex;
  // The constructor calls the callback for the first grid, and calling an empty std::function
  // throws, so the error comes at construction and not at some later set.
  EXPECT_THROW(WmbSweeperNodes(ModuleParamFactory(&map, &mutex), "sweep", *f.on.session, {}),
               std::bad_function_call);
}

}  // namespace
}  // namespace qvn
