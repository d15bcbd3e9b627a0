/*
 * Tests a sweep from single statistics up to complete runs against a simulated lock-in. Statistics
 * for the subscribed paths are gathered into rounds, a full round is delivered and moves the
 * stepper to the next grid point, and the module's sink turns what it receives into point records
 * and sweep waves. A filter drops data stamped before the current point was set. The strategy
 * joins these parts and runs as poll tasks on a queue that the tests work off by hand, so nothing
 * here depends on a module thread.
 */
#include "modules/sweeper/wmb_sweep_strategy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "broker/library_connection_makers.hpp"
#include "connection_factory/main_client_connection_factory.hpp"
#include "foundation/exception.hpp"
#include "foundation/time/chunk_name_generator.hpp"
#include "modules/sweeper/sweeper_grid.hpp"
#include "modules/sweeper/wmb_sweeper_nodes.hpp"
#include "nodedata/qv_data.hpp"
#include "session/session_fixture.hpp"
#include "simserver/capnp_server.hpp"

namespace qvn {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Statistics holding only a count, to tell deliveries apart.
NodeStatistics countOf(std::uint64_t count) {
  // The value added is irrelevant; sampleCount() follows the number of additions to x, which is
  // what the tests compare.
  ComplexSampleStatistics statistics(false);
  for (std::uint64_t i = 0; i < count; ++i) {
    statistics.x.add(1.0);
  }
  return statistics;
}

// Notes deliveries in the order they arrive, so tests can check the order of the paths as well as
// the counts.
struct Delivered : StatisticsSink {
  void onStatistics(const NodePath& path, const NodeStatistics& statistics) override {
    items.emplace_back(path.str(), std::get<ComplexSampleStatistics>(statistics).sampleCount());
  }
  std::vector<std::pair<std::string, std::uint64_t>> items;
};

// Plan and parameters over a binary-message session to the simulated WMBLI
// dev12000 and DZNLI dev22000; no device listed, so steppers write nothing.
struct Plan {
  Plan() : on(options()), plan(*on.session) {}
  static simserver::SimServerOptions options() {
    simserver::SimServerOptions options;
    options.devices = {"dev12000", "dev22000"};
    return options;
  }
  // Sets both lists from the same points, because one grid index is used to look up either of
  // them.
  void grid(std::vector<double> points) {
    plan.gridPoints = points;
    plan.gridNodeAssignments = makeGridNodeAssignments(points, "oscs/0/freq", {});
  }
  test::SessionOnSimServer on;
  ConstWmbSweeperParameters plan;
  WmbSweeperParameters parameters;
};

TEST(WmbSweepSinks, ARoundIsDeliveredWhenEveryPathHasReported) {
  Plan p;
  p.grid({1, 2, 3});
  Delivered delivered;
  std::uint64_t remaining = 3;
  // The sink counts the test's own variable down, so the progress can be read from outside.
  // Building the stepper has already published index 0.
  WmbliStatisticsSink sink(2, delivered, remaining,
                           std::make_unique<GridPointStepper>(*p.on.session, p.plan, p.parameters));
  const NodePath a("/dev12000/demods/0/sample");
  const NodePath b("/dev12000/demods/1/sample");
  sink({b, countOf(1)});
  sink({b, countOf(2)});  // replaces the first
  EXPECT_THAT(delivered.items, IsEmpty());
  // The second path completes the round. Delivery goes by path, not by arrival, so a comes before
  // b although b reported first.
  sink({a, countOf(5)});
  EXPECT_THAT(delivered.items, ElementsAre(Pair(a.str(), 5u), Pair(b.str(), 2u)));
  EXPECT_EQ(remaining, 2u);
  EXPECT_EQ(p.parameters.gridPointIndex.get(), 1u);

  // Two more rounds finish the remaining points: the index ends at 3, the grid size, after 3
  // rounds of 2 deliveries.
  for (int round = 0; round < 2; ++round) {
    sink({a, countOf(1)});
    sink({b, countOf(1)});
  }
  EXPECT_EQ(remaining, 0u);
  EXPECT_EQ(p.parameters.gridPointIndex.get(), 3u);
  EXPECT_EQ(delivered.items.size(), 6u);
  // With no points left, even a complete round is neither delivered nor counted, so the unsigned
  // counter does not wrap below 0.
  sink({a, countOf(1)});
  sink({b, countOf(1)});
  EXPECT_EQ(delivered.items.size(), 6u);
}

TEST(WmbSweepSinks, PointRecordsCarryThePointsContext) {
  Plan p;
  ChunkNameGenerator names;
  WmbSweeperStatisticsSink sink(p.plan, p.parameters, names);
  p.plan.scan = 1;
  p.plan.phaseUnwrap = true;
  p.plan.bandwidthControl = 1;
  // The points are visited as 1, 5, 3, whose places in ascending order are 0, 2, 1. The records
  // must hold those places as the grid index, not the order of the visit.
  p.plan.gridPoints = {1, 5, 3};
  p.plan.gridNodeAssignments = {
      {{"synthesizers/0/centerfreq", 2e9}, {"oscs/0/freq", 1.0}},
      {{"oscs/0/freq", 5.0}},
      {{"sigouts/0/rfpath", std::int64_t{1}}, {"sigins/0/rfpath", std::int64_t{0}}}};
  p.parameters.settlingTime.set(0.5);
  // This stamp ends up as the record's set time. The record's settled time is derived from it by
  // adding the settling time in ticks, rounded up.
  p.parameters.settledTimestamp.set(100);
  p.parameters.latestTimestamp.set(200);
  p.parameters.demodulatorProperties.set(
      {{{DeviceSerial("dev12000"), DemodulatorIndex(1)}, {0.25, 7.5, 3}}});
  const double timeBase = p.on.session->getTimeBase("/dev12000/");
  const NodePath wmbli("/dev12000/demods/1/sample");
  const NodePath dznli("/dev22000/demods/0/sample");

  std::vector<std::uint64_t> stored;
  std::vector<double> centers;
  // The points are taken in order because the sink carries the centre frequency from one to the
  // next: point 0 sets 2e9, point 1 inherits it, and point 2 brings it to 0. The other calls in
  // the loop must not disturb that.
  for (std::uint64_t i = 0; i < 3; ++i) {
    p.parameters.gridPointIndex.set(i);
    const SweepPointRecord record = sink.pointRecord(wmbli, countOf(1));
    stored.push_back(record.gridIndex);
    centers.push_back(*record.centerFrequency);
    if (i == 0) {
      EXPECT_EQ(record.timeBase, timeBase);
      EXPECT_EQ(record.gridValue, 1);
      EXPECT_EQ(record.bandwidth, 7.5);
      EXPECT_EQ(record.timeConstant, 0.25);
      EXPECT_EQ(record.measuredTimeConstant, 0.25);
      EXPECT_EQ(record.settlingTime, 0.5);
      EXPECT_EQ(record.setTimestamp, 100u);
      EXPECT_EQ(record.lastSampleTimestamp, 200u);
      EXPECT_EQ(record.settledTimestamp, 100 + static_cast<std::uint64_t>(std::ceil(0.5 / timeBase)));
      EXPECT_EQ(record.gridSize, 3u);
      EXPECT_EQ(record.scanMode, 1);
      EXPECT_EQ(record.bandwidthMode, 1);
      EXPECT_TRUE(record.demodulatorKind);
      EXPECT_FALSE(record.sinc);
      EXPECT_TRUE(record.unwrap);
    }
    // Another model gets no centre frequency; no entry gives no filter.
    const SweepPointRecord other = sink.pointRecord(dznli, countOf(1));
    EXPECT_FALSE(other.centerFrequency.has_value());
    EXPECT_TRUE(std::isnan(other.bandwidth));
    EXPECT_FALSE(other.timeConstant.has_value());
    // Plain running statistics, without the complex parts, are recorded as not coming from a
    // demodulator.
    EXPECT_FALSE(sink.pointRecord(wmbli, NodeStatistics(RunningStatistic())).demodulatorKind);
  }
  EXPECT_THAT(stored, ElementsAre(0u, 2u, 1u));
  // Point 1 assigns neither centre nor path: the centre stays.
  EXPECT_THAT(centers, ElementsAre(2e9, 2e9, 0.0));

  // Goes through the whole path once: the delivery becomes a record, the record is stored, and the
  // result tree lists it under the path of its demodulator.
  p.parameters.gridPointIndex.set(1);
  sink.onStatistics(wmbli, countOf(4));
  PathNodeMap tree;
  sink.results().transferTo(tree, false);
  ASSERT_EQ(tree.count(wmbli.str()), 1u);
}

// A session over the Cap'n Proto side of a simulated server with a WMBLI
// (dev12000) that measures a resonator and a DZNLI (dev22000).
struct CapnpLockIns {
  // The server must be up before the session can ask for its port. The session is declared after
  // the server and so is destroyed first, while its peer still exists.
  CapnpLockIns() : server(options()) {
    MainClientConnectionFactory factory(libraryConnectionMakers());
    session = std::make_unique<ClientSession>("127.0.0.1", server.capnp().orchestratorPort(),
                                              factory.makeClientConnection(ServerKind::automatic),
                                              6);
    session->connect();
  }
  static simserver::SimServerOptions options() {
    simserver::SimServerOptions options;
    options.devices = {"dev12000", "dev22000"};
    options.resonators = {"dev12000:30000,5,0.5"};
    options.capnp = true;
    return options;
  }
  simserver::SimServer server;
  std::unique_ptr<ClientSession> session;
};

// One WMB demodulator vector of one sample at the time stamp.
NodeDataPtr stampedValue(const std::string& path, std::uint64_t timestamp) {
  WmbDemodulatorVectorData vector;
  // One sample with x = 1 and y = 0; the tests look at the stamp alone.
  vector = CoreVectorData(std::vector<std::uint64_t>{1, 0});
  vector.properties().timestamp = timestamp;
  vector.properties().scaling = 1;
  return std::make_unique<NodeDataHolder<WmbDemodulatorVectorData>>(
      path, std::vector<WmbDemodulatorVectorData>{vector});
}

TEST(WmbliSweepStrategy, DataBeforeADevicesSyncStampIsDropped) {
  CapnpLockIns lockIns;
  ConstWmbSweeperParameters plan(*lockIns.session);
  WmbSweeperParameters parameters;
  plan.subscribedPaths = {"/dev12000/demods/0/sample"};
  MultiDeviceNodeDataSync filter(plan, parameters, *lockIns.session);
  std::vector<std::uint64_t> passed;
  // Notes the stamp of whatever the filter lets through, with 0 standing for data that has none.
  const data_stream::ScopedConnection out =
      filter.output.source().connect([&](NodeDataPtr data) {
        TimestampExtractor stamp;
        data->accept(stamp);
        passed.push_back(stamp.timestamp.value_or(0));
      });
  const DeviceSerial wmbli("dev12000");
  // Before the first point every stamped value is too old; unstamped data passes.
  filter(stampedValue("/dev12000/demods/0/sample", ~std::uint64_t{0} - 1));
  filter(std::make_unique<NodeDataHolder<CoreDemodSample>>("/dev12000/demods/0/sample",
                                                            std::vector<CoreDemodSample>(1)));
  EXPECT_THAT(passed, ElementsAre(0u));
  // Until a point is set the limit is the largest 64-bit value, so a stamp one below it is still
  // too old.
  EXPECT_EQ(filter.minTimestamp(wmbli), ~std::uint64_t{0});
  EXPECT_FALSE(filter.minTimestamp(DeviceSerial("dev22000")).has_value());

  // Setting the index takes a fresh sync stamp for the filtered device.
  parameters.gridPointIndex.set(0);
  const std::uint64_t sync = *filter.minTimestamp(wmbli);
  // The limit is inclusive: the value one tick earlier is dropped and the one exactly at the stamp
  // passes.
  filter(stampedValue("/dev12000/demods/0/sample", sync - 1));
  filter(stampedValue("/dev12000/demods/0/sample", sync));
  filter(stampedValue("/dev22000/demods/0/sample", sync + 1));  // not filtered: dropped
  EXPECT_THAT(passed, ElementsAre(0u, sync));
  // The next point's stamp is later.
  parameters.gridPointIndex.set(1);
  EXPECT_GT(*filter.minTimestamp(wmbli), sync);
}

// The module's side of a sweep: its parameters, task queue and sink.
struct Sweep {
  // The strategy is given the queue and the sink, and the sink the nodes' plan and parameters, so
  // the members are declared in that order and the strategy is destroyed first.
  explicit Sweep(ClientSession& session)
      : nodes(ModuleParamFactory(&map, &mutex), "sweep", session, [] {}),
        sink(nodes.constParameters(), nodes.parameters(), names),
        strategy(session, queue, sink) {}
  // Parameters are stored under names with a leading slash, which callers leave out.
  void set(const std::string& name, double value) { map.at("/" + name)->setDouble(value); }
  // Ends the previous run and drops its tasks before anything new is queued. Forgetting the index
  // makes the first point count as a change even if the index already stood at 0.
  void start() {
    strategy.stop();
    queue.clear();
    nodes.parameters().gridPointIndex.forget();
    strategy.start(nodes.constParameters(), nodes.parameters());
  }
  // Runs poll tasks until the queue is empty or the limit is reached.
  std::size_t run(std::size_t limit) {
    std::size_t runs = 0;
    while (!queue.empty() && runs < limit) {
      // Taken off the queue before it runs, because a running task may queue its successor. A task
      // that throws is then gone as well, which the failure test relies on.
      auto task = std::move(queue.front());
      queue.pop_front();
      task->run();
      ++runs;
    }
    return runs;
  }

  ModuleParamMap map;
  std::mutex mutex;
  WmbSweeperNodes nodes;
  ChunkNameGenerator names;
  WmbTaskQueue queue;
  WmbSweeperStatisticsSink sink;
  WmbliSweepStrategy strategy;
};

// A resonator of height 0.5, quality 5 and centre 30000, the figures given to the simulator. At
// 30000 the bracket is 0 and the result 0.5; at 10000 it is 1/3 - 3, which gives about 0.003 +
// 0.037i.
std::complex<double> resonatorResponse(double f) {
  return 0.5 / std::complex<double>(1.0, 5 * (f / 30000 - 30000 / f));
}

TEST(WmbliSweepStrategy, ASweepOfTwoDemodulatorsMeasuresTheResonator) {
  CapnpLockIns lockIns;
  Sweep s(*lockIns.session);
  s.set("samplecount", 10);
  s.set("start", 10000);
  s.set("stop", 100000);
  // Leftovers of the previous point shrink to about a millionth, far below the tolerance of 1e-3
  // used for the comparison.
  s.set("settling/inaccuracy", 1e-6);
  dynamic_cast<ModuleParamString&>(*s.map.at("/device")).setString("dev12000");
  const std::vector<std::string> paths = {"/dev12000/demods/0/sample",
                                          "/dev12000/demods/1/sample"};
  // Both steps are needed: the session subscription makes the data arrive, and the node set tells
  // the sweep which paths to wait for.
  for (const std::string& path : paths) {
    lockIns.session->subscribe(NodePath(path));
    s.nodes.addSubscribedPath(path);
  }
  std::vector<double> written;
  // Reads the oscillator back at each index change, so the comparison below holds only if the
  // stepper writes a point before it publishes the index.
  const auto watch = s.nodes.parameters().gridPointIndex.subscribe([&](const std::uint64_t&) {
    written.push_back(lockIns.session->getDouble(NodePath("/dev12000/oscs/0/freq")));
  });
  s.start();
  // The limit is there to end the test if the sweep never finishes; a normal run stops when no
  // further task is queued.
  s.run(100000);
  EXPECT_EQ(s.strategy.remainingPoints(), 0u);
  EXPECT_EQ(s.nodes.parameters().gridPointIndex.get(), 10u);
  const auto& grid = s.nodes.constParameters().gridPoints;
  ASSERT_EQ(written.size(), 11u);  // the last index writes nothing
  for (std::size_t i = 0; i < grid.size(); ++i) {
    EXPECT_DOUBLE_EQ(written[i], grid[i]) << i;
  }

  PathNodeMap tree;
  s.sink.results().transferTo(tree, false);
  for (const std::string& path : paths) {
    const auto node = std::dynamic_pointer_cast<qvData<CoreSweeperWave>>(tree.at(path));
    ASSERT_TRUE(node);
    // One wave holds the whole sweep, so the newest sample is enough to check all ten points.
    CoreSweeperWave wave = node->lastChunk().samples.back();
    const auto x = wave.doubleSignal("x");
    const auto y = wave.doubleSignal("y");
    const auto r = wave.doubleSignal("r");
    ASSERT_EQ(wave.doubleSignal("grid"), grid) << path;
    ASSERT_EQ(r.size(), 10u) << path;
    for (std::size_t i = 0; i < 10; ++i) {
      const std::complex<double> expected = resonatorResponse(grid[i]);
      EXPECT_NEAR(x[i], expected.real(), 1e-3) << path << " " << grid[i];
      EXPECT_NEAR(y[i], expected.imag(), 1e-3) << path << " " << grid[i];
      EXPECT_NEAR(r[i], std::abs(expected), 1e-3) << path << " " << grid[i];
    }
  }
}

TEST(WmbliSweepStrategy, FailuresReachThePollAndStopsEndIt) {
  CapnpLockIns lockIns;
  Sweep s(*lockIns.session);
  s.set("samplecount", 3);
  s.nodes.addSubscribedPath("/dev12000/demods/0/sample");
  // The second path names a demodulator setting, not its samples, so the start is refused before
  // any poll task is queued.
  s.nodes.addSubscribedPath("/dev12000/demods/0/timeconstant");
  EXPECT_THAT([&] { s.start(); },
              ThrowsMessage<QVAPIException>(
                  StrEq("The WMBLI sweeper only supports demodulator data.")));
  EXPECT_THAT(s.queue, IsEmpty());
  s.nodes.removeSubscribedPath("/dev12000/demods/0/timeconstant");

  // Data of a path the sweep was not given.
  lockIns.session->subscribe(NodePath("/dev12000/demods/1/sample"));
  s.start();
  // The start itself succeeds here; the error appears when a poll task meets the data, and no
  // successor is queued after it.
  EXPECT_THAT([&] { s.run(100); },
              ThrowsMessage<Exception>(StrEq(
                  "Data received for unregistered subscription: /dev12000/demods/1/sample")));
  EXPECT_THAT(s.queue, IsEmpty());

  // A poll task that runs after the stop drops its data and stays alone.
  s.start();
  // Holds the task outside the queue across the stop, as if it had been picked up just before.
  auto task = std::move(s.queue.front());
  s.queue.clear();
  s.strategy.stop();
  task->run();
  EXPECT_THAT(s.queue, IsEmpty());
}

}  // namespace
}  // namespace qvn
