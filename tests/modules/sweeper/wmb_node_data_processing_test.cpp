/*
 * Feeds demodulator vectors from memory through the processor of one demodulator path and checks
 * when it emits statistics and with how many samples. The fixture connects a producer to that
 * processor, and the tests steer it through two shared objects: the plan, which holds the
 * averaging limits, and the parameters, which hold the settling time, filter settings and current
 * grid point. A new grid point index makes the processor start over, so tests set the limits
 * first, then the index, then push. The remaining tests cover the tick, time base and path checks
 * and the stepper that writes grid points to the devices.
 */
#include "modules/sweeper/wmb_node_data_processing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "foundation/exception.hpp"
#include "session/session_fixture.hpp"

namespace qvn {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

constexpr std::uint64_t kMaxTick = std::numeric_limits<std::uint64_t>::max();
const char* const kDemod0 = "/dev12000/demods/0/sample";

// A WMB demodulator vector from t0 on, one tick apart, x = 1, 2, ..., y = 0.
WmbDemodulatorVectorData demodVector(std::uint64_t t0, std::size_t samples) {
  // Two words make one sample, x followed by y, so a vector of n samples holds 2n words.
  std::vector<std::uint64_t> words;
  for (std::size_t k = 0; k < samples; ++k) {
    words.push_back(k + 1);
    words.push_back(0);
  }
  WmbDemodulatorVectorData vector;
  vector = CoreVectorData(words);
  // The stamp is that of the first sample; with dt 1 the last one lies at t0 + samples - 1, so
  // demodVector(1000, 3) ends at 1002.
  vector.properties().timestamp = t0;
  vector.properties().dt = 1;
  vector.properties().scaling = 1.0;
  return vector;
}

NodeDataPtr holder(const std::string& path, std::vector<WmbDemodulatorVectorData> vectors) {
  return std::make_unique<NodeDataHolder<WmbDemodulatorVectorData>>(path, std::move(vectors));
}

// A processor of demods/0 of the simulated WMBLI dev12000 fed from memory,
// its emissions noted as (sample count, grid point).
struct Processing {
  // Both time limits are zeroed here, so a test switches on just the limit it examines. Tests also
  // change the plan after construction and rely on the connected processor following the change.
  Processing() : on(options()), plan(*on.session) {
    timeBase = on.session->getTimeBase("/dev12000/");
    plan.subscribedPaths = {kDemod0};
    plan.averagingTime = 0;
    plan.averagingTc = 0;
    parameters.settlingTime.set(0);
    stream = makeWmbliNodeDataProcessor(producer.source(), kDemod0, plan, parameters)
                 .connect([this](StatisticsItem item) {
                   EXPECT_EQ(item.first.str(), kDemod0);
                   counts.push_back(std::get<ComplexSampleStatistics>(item.second).sampleCount());
                 });
    // Set after the stream is connected, so that point 0 begins with the processor already in
    // place.
    parameters.gridPointIndex.set(0);
  }
  // Static because the constructor calls it to build the session, before the other members exist.
  static simserver::SimServerOptions options() {
    simserver::SimServerOptions options;
    options.devices = {"dev12000"};
    return options;
  }
  void push(std::vector<WmbDemodulatorVectorData> vectors) {
    producer.push(holder(kDemod0, std::move(vectors)));
  }
  // Replaces the whole filter table with one entry for demodulator 0. The time constant is what
  // these tests vary; the two 1s just fill the other filter settings.
  void tc(double seconds) {
    parameters.demodulatorProperties.set(
        {{{DeviceSerial("dev12000"), DemodulatorIndex(0)}, {seconds, 1, 1}}});
  }

  // Declared first, since the plan and the time base are both taken from its session.
  test::SessionOnSimServer on;
  // Seconds per tick; tests multiply it by a tick count to state waiting times that fit the
  // integer stamps.
  double timeBase = 0;
  ConstWmbSweeperParameters plan;
  WmbSweeperParameters parameters;
  data_stream::SourceDefinition<NodeDataPtr> producer;
  // Declared after the producer, parameters and plan, so it is destroyed before the objects the
  // processor works with.
  data_stream::ScopedConnection stream;
  std::vector<std::uint64_t> counts;
};

TEST(WmbNodeDataProcessing, SettledSamplesAreAveragedUntilCountAndTimeAreReached) {
  {
    // Settling 0: the first vector counts.
    Processing p;
    // Stamps 1000, 1001 and 1002: the first becomes the settled stamp and the last the latest one.
    p.push({demodVector(1000, 3)});
    EXPECT_THAT(p.counts, ElementsAre(3u));
    EXPECT_EQ(p.parameters.settledTimestamp.get(), 1000u);
    EXPECT_EQ(p.parameters.latestTimestamp.get(), 1002u);
  }
  {
    // Settling of 10 ticks from the first vector; a NaN wait is none.
    Processing p;
    // 9.5 ticks round up to 10, so samples count from 1000 + 10 = 1010 on and the one at 1009 is
    // still dropped. The half tick keeps the result clear of floating-point error in the division.
    p.parameters.settlingTime.set(9.5 * p.timeBase);
    p.push({demodVector(1000, 3)});
    p.push({demodVector(1009, 1)});
    EXPECT_THAT(p.counts, IsEmpty());
    p.push({demodVector(1010, 2)});
    EXPECT_THAT(p.counts, ElementsAre(2u));
    EXPECT_EQ(p.parameters.settledTimestamp.get(), 1010u);

    p.parameters.settlingTime.set(std::numeric_limits<double>::quiet_NaN());
    // The new index restarts settling and averaging; with the NaN wait taken as 0 ticks, the
    // sample at 2000 counts at once.
    p.parameters.gridPointIndex.set(1);
    p.push({demodVector(2000, 1)});
    EXPECT_THAT(p.counts, ElementsAre(2u, 1u));
  }
  {
    // Count reached over a span shorter than the averaging time, then the
    // span of exactly that time.
    Processing p;
    // Both limits must hold. Three samples meet the count of 2 but span 2 ticks, ten samples span
    // 9, and the sample at 1010 brings the span to 10 and the first emission, with 11 samples.
    p.plan.averagingSamples = 2;
    p.plan.averagingTime = 10 * p.timeBase;
    p.push({demodVector(1000, 3)});
    p.push({demodVector(1003, 7)});  // up to 1009
    EXPECT_THAT(p.counts, IsEmpty());
    p.push({demodVector(1010, 1)});
    p.push({demodVector(1011, 1)});  // every further value emits again
    EXPECT_THAT(p.counts, ElementsAre(11u, 12u));
    // The next point starts from nothing.
    p.parameters.gridPointIndex.set(1);
    // One sample is below the count of 2 and spans no time, so anything carried over from the
    // previous point would show up here as an emission.
    p.push({demodVector(2000, 1)});
    EXPECT_THAT(p.counts, ElementsAre(11u, 12u));
  }
  {
    // The time constant decides when it asks for more than the averaging
    // time, and the averaging time when it asks for less.
    Processing p;
    // The required span is the larger of 2 time constants of 3 ticks, which is 6, and the
    // averaging time of 4 ticks. Stamps 1000 to 1006 reach it with 7 samples.
    p.plan.averagingTc = 2;
    p.plan.averagingTime = 4 * p.timeBase;
    p.tc(3 * p.timeBase);
    p.push({demodVector(1000, 5)});  // span 4 < 6
    EXPECT_THAT(p.counts, IsEmpty());
    p.push({demodVector(1005, 2)});  // span 6
    EXPECT_THAT(p.counts, ElementsAre(7u));
    // Two time constants are now 2 ticks, so the averaging time of 4 decides and 2000 to 2004
    // emits 5 samples.
    p.tc(1 * p.timeBase);
    p.parameters.gridPointIndex.set(1);
    p.push({demodVector(2000, 4)});  // span 3 < 4
    p.push({demodVector(2004, 1)});  // span 4
    EXPECT_THAT(p.counts, ElementsAre(7u, 5u));
  }
}

TEST(WmbNodeDataProcessing, DataThatCannotBeDatedAddsNothing) {
  Processing p;
  p.plan.averagingTime = 2 * p.timeBase;
  // A demodulator without filter settings waits the averaging time alone.
  p.parameters.demodulatorProperties.set({});
  // Stamps 1000 and 1001 span one tick of the two required, which leaves the processor waiting for
  // one more sample.
  p.push({demodVector(1000, 2)});
  p.push({});
  WmbDemodulatorVectorData empty = demodVector(5000, 0);
  // The batch ends in a vector without samples, so it has no last stamp and is dropped whole,
  // including the good sample at 1002. The latest stamp therefore stays at 1001.
  p.push({demodVector(1002, 1), empty});
  EXPECT_THAT(p.counts, IsEmpty());
  EXPECT_EQ(p.parameters.latestTimestamp.get(), 1001u);
  // The same sample sent alone is accepted and completes the span 1000 to 1002, which shows the
  // dropped batch left the state intact.
  p.push({demodVector(1002, 1)});
  EXPECT_THAT(p.counts, ElementsAre(3u));

  // Other data is refused.
  EXPECT_THAT([&] {
    p.producer.push(std::make_unique<NodeDataHolder<CoreDemodSample>>(
        kDemod0, std::vector<CoreDemodSample>(1)));
  }, ThrowsMessage<QVAPIException>(StrEq("Unsupported data format in the WMBLI sweeper.")));
  struct Other : NodeData {
    Other() : NodeData(kDemod0) {}
    // Calls nothing on the visitor, so the processor must also refuse data that never reports a
    // type to it.
    void accept(NodeDataVisitor&) override {}
  };
  EXPECT_THAT([&] { p.producer.push(std::make_unique<Other>()); },
              ThrowsMessage<QVAPIException>(StrEq("Unsupported data format in the WMBLI sweeper.")));
}

TEST(WmbNodeDataProcessing, TicksAndTimeBasesAreChecked) {
  struct Row {
    double seconds;
    double timeBase;
    std::uint64_t ticks;
  };
  // Zero, negative and NaN waits give no ticks, fractions round up (1.5 to 2), and a quotient too
  // large for 64 bits stops at the maximum instead of wrapping; 1e300 / 1e-300 already overflows
  // to infinity as a double.
  const Row rows[] = {{0, 1e-3, 0},
                      {std::numeric_limits<double>::quiet_NaN(), 1e-3, 0},
                      {-1, 1e-3, 0},
                      {1e-3, 1e-3, 1},
                      {1.5e-3, 1e-3, 2},
                      {std::numeric_limits<double>::infinity(), 1e-3, kMaxTick},
                      {1e300, 1e-300, kMaxTick}};
  for (const Row& row : rows) {
    EXPECT_EQ(settlingTicks(row.seconds, row.timeBase), row.ticks) << row.seconds;
  }
  const DeviceSerial serial("dev12000");
  EXPECT_EQ(requireTimeBase(1e-9, serial), 1e-9);
  for (const double bad : {0.0, -1e-9, std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::infinity()}) {
    EXPECT_THAT([&] { requireTimeBase(bad, serial); },
                ThrowsMessage<QVAPIException>(::testing::HasSubstr("of device 'dev12000'")))
        << bad;
  }
  // Letter case, the device name and the leading slash are free, as long as the path is demods, a
  // number and sample.
  for (const char* path : {"/dev12000/demods/0/sample", "/DEV1/DEMODS/12/SAMPLE", "/qv/demods/3/sample",
                           "demods/1/sample"}) {
    EXPECT_NO_THROW(checkSupportedNode(path)) << path;
  }
  // Refused for a trailing part, another leaf, another node and an index that is not a number.
  for (const char* path : {"/dev12000/demods/0/sample/x", "/dev12000/demods/0/timeconstant",
                           "/dev12000/scopes/0/wave", "/dev12000/demods/x/sample"}) {
    EXPECT_THAT([&] { checkSupportedNode(path); },
                ThrowsMessage<QVAPIException>(
                    StrEq("The WMBLI sweeper only supports demodulator data.")))
        << path;
  }
}

// Two devices, each listed in the plan, the connection's sets noted.
TEST(WmbNodeDataProcessing, TheStepperWritesEveryPointToEveryDevice) {
  simserver::SimServerOptions options;
  options.devices = {"dev12000", "dev22000"};
  test::SessionOnSimServer on(options);
  ConstWmbSweeperParameters plan(*on.session);
  WmbSweeperParameters parameters;
  plan.devices = {DeviceSerial("dev12000"), DeviceSerial("dev22000")};
  plan.gridPoints = {1e3, 2e3};
  // The assignments mix doubles and integers because the two kinds go out through different set
  // calls.
  plan.gridNodeAssignments = {{{"oscs/0/freq", 1e3}, {"sigouts/0/on", std::int64_t{1}}},
                              {{"oscs/0/freq", 2e3}, {"sigouts/0/on", std::int64_t{0}}}};
  std::vector<std::uint64_t> indices;
  // Subscribed before the stepper exists, so the index it publishes during construction is noted
  // too.
  const auto s = parameters.gridPointIndex.subscribe(
      [&](const std::uint64_t& i) { indices.push_back(i); });
  // Returns the set calls since the last use and empties the log, so each result belongs to one
  // step.
  const auto sets = [&] {
    std::vector<std::string> out;
    for (const std::string& call : on.connection->calls) {
      if (call.rfind("set", 0) == 0) {
        out.push_back(call);
      }
    }
    on.connection->calls.clear();
    return out;
  };
  // Construction already writes the first grid point and publishes index 0.
  GridPointStepper stepper(*on.session, plan, parameters);
  const std::vector<std::string> first = sets();
  ASSERT_EQ(first.size(), 4u);
  // Device by device, each in assignment order.
  const std::string a = first[0].substr(first[0].find(' ') + 1, 9);
  // Either device may come first, so the expected order is built from the one seen in the first
  // call; its 9 characters after the space are "/dev12000" or "/dev22000".
  const std::string b = a == "/dev12000" ? "/dev22000" : "/dev12000";
  EXPECT_THAT(first, ElementsAre("setDoubleData " + a + "/oscs/0/freq",
                                 "setIntegerData " + a + "/sigouts/0/on",
                                 "setDoubleData " + b + "/oscs/0/freq",
                                 "setIntegerData " + b + "/sigouts/0/on"));
  stepper.advance();
  EXPECT_EQ(sets().size(), 4u);
  EXPECT_EQ(on.session->getDouble(NodePath("/dev22000/oscs/0/freq")), 2e3);
  on.connection->calls.clear();
  stepper.advance();  // past the last point: nothing written
  EXPECT_THAT(sets(), IsEmpty());
  // The step past the end writes nothing but still publishes index 2, the grid size, which marks
  // the end of the sweep.
  EXPECT_THAT(indices, ElementsAre(0u, 1u, 2u));
}

}  // namespace
}  // namespace qvn
