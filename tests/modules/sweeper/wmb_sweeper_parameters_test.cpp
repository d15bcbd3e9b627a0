/*
 * Checks the sweeper's observed values and the device information its settings give. The
 * observed-value tests subscribe callbacks that record or count, set values and compare what was
 * emitted, so an expectation depends on the values set before it. The subscriptions are held in
 * locals because a callback lasts no longer than its subscription object. The device test runs on
 * a simulated server and counts the connection's calls to tell a new read from a kept result.
 */
#include "modules/sweeper/wmb_sweeper_parameters.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "session/session_fixture.hpp"

namespace qvn {
namespace {

using ::testing::ElementsAre;

// NaN is unequal even to itself, so setting it twice in a row counts as two changes.
constexpr double kNoValue = std::numeric_limits<double>::quiet_NaN();

DemodulatorKey keyOf(const char* serial, std::uint64_t index) {
  return {DeviceSerial(serial), DemodulatorIndex(index)};
}

TEST(WmbSweeperParameters, OnlyChangesEmit) {
  WmbSweeperParameters p;
  std::vector<std::uint64_t> indices;
  std::size_t settling = 0;
  const auto a = p.gridPointIndex.subscribe([&](const std::uint64_t& i) { indices.push_back(i); });
  const auto b = p.settlingTime.subscribe([&](const double&) { ++settling; });
  EXPECT_FALSE(p.gridPointIndex.hasValue());

  // The first set is a change, even to 0; the 0 after a sweep's end is too.
  for (const std::uint64_t i : {0, 0, 1, 1, 2, 2, 0}) {
    p.gridPointIndex.set(i);
  }
  EXPECT_THAT(indices, ElementsAre(0, 1, 2, 0));
  EXPECT_EQ(p.gridPointIndex.get(), 0u);

  for (const double t : {0.5, 0.5, kNoValue, kNoValue}) {
    p.settlingTime.set(t);
  }
  // The first 0.5 emits, its repeat does not, and both NaNs do: 3 of the 4 sets.
  EXPECT_EQ(settling, 3u);
}

TEST(WmbSweeperParameters, DemodulatorMapsCompareAlmostEqual) {
  WmbSweeperParameters p;
  std::size_t emitted = 0;
  const auto s =
      p.demodulatorProperties.subscribe([&](const DemodulatorPropertiesMap&) { ++emitted; });
  const DemodulatorPropertiesMap base{{keyOf("dev12000", 0), {1e-3, 100, 4}}};
  const double nudged = 1e-3 * (1 + std::numeric_limits<double>::epsilon() / 2);
  struct Row {
    const char* what;
    DemodulatorPropertiesMap map;
    bool emits;
  };
  // Each row is compared with the map that the row before it left in place, so the order of the
  // rows matters.
  const Row rows[] = {
      {"first value", base, true},
      {"same", base, false},
      {"within an epsilon", {{keyOf("dev12000", 0), {nudged, 100, 4}}}, false},
      {"other order", {{keyOf("dev12000", 0), {1e-3, 100, 3}}}, true},
      {"other key", {{keyOf("dev12000", 1), {1e-3, 100, 3}}}, true},
      {"NaN", {{keyOf("dev12000", 1), {kNoValue, kNoValue, 3}}}, true},
      {"NaN again", {{keyOf("dev12000", 1), {kNoValue, kNoValue, 3}}}, true},
      {"an entry more",
       {{keyOf("dev12000", 1), {1, 1, 3}}, {keyOf("dev12000", 2), {1, 1, 3}}},
       true},
      {"empty", {}, true},
  };
  for (const Row& row : rows) {
    const std::size_t before = emitted;
    p.demodulatorProperties.set(row.map);
    EXPECT_EQ(emitted - before, row.emits ? 1u : 0u) << row.what;
  }
}

TEST(WmbSweeperParameters, GroupsRunInOrderAndEndedSubscriptionsAreSilent) {
  WmbSweeperParameters p;
  std::vector<std::string> calls;
  // Subscribed first but in group 1, so it runs after the callbacks of group 0, which keep their
  // order of subscription.
  const auto late =
      p.gridPointIndex.subscribe([&](const std::uint64_t&) { calls.push_back("1a"); }, 1);
  const auto first =
      p.gridPointIndex.subscribe([&](const std::uint64_t&) { calls.push_back("0a"); });
  // Held by pointer so that the test can end this subscription while the others stay.
  auto ended = std::make_unique<ScopedSubscription>(
      p.gridPointIndex.subscribe([&](const std::uint64_t&) { calls.push_back("0x"); }));
  const auto second =
      p.gridPointIndex.subscribe([&](const std::uint64_t&) { calls.push_back("0b"); }, 0);
  p.gridPointIndex.set(1);
  EXPECT_THAT(calls, ElementsAre("0a", "0x", "0b", "1a"));

  calls.clear();
  ended.reset();
  p.gridPointIndex.set(2);
  EXPECT_THAT(calls, ElementsAre("0a", "0b", "1a"));

  // A subscription may outlive its value.
  auto value = std::make_unique<ObservedValue<double>>();
  ScopedSubscription outliving = value->subscribe([](const double&) {});
  // The subscription is destroyed only at the end of the test, so ending it must not need the
  // value.
  value.reset();
}

TEST(WmbSweeperParameters, DemodulatorKeysOrderBySerialThenIndex) {
  const std::set<DemodulatorKey> keys{keyOf("dev20", 0), keyOf("dev3", 7), keyOf("dev3", 1)};
  // As plain text dev20 would sort before dev3, so serials are not compared that way; the index
  // decides between equal serials, 1 before 7.
  EXPECT_THAT(keys, ElementsAre(keyOf("dev3", 1), keyOf("dev3", 7), keyOf("dev20", 0)));
}

TEST(WmbSweeperParameters, DeviceInformationIsReadOnceAndKept) {
  simserver::SimServerOptions options;
  options.devices = {"dev12000"};
  test::SessionOnSimServer on(options);
  const ConstWmbSweeperParameters settings(*on.session);
  EXPECT_EQ(settings.pollTimeout, 500u);
  EXPECT_EQ(settings.bandwidthControl, 2);
  const DeviceSerial serial("dev12000");
  EXPECT_TRUE(settings.deviceInfo.deviceType(serial).isWmbliModel());
  const std::size_t calls = on.connection->calls.size();
  EXPECT_TRUE(settings.deviceInfo.deviceType(serial).isWmbliModel());
  EXPECT_GT(settings.deviceInfo.timeBase(serial), 0);
  const std::size_t afterTimeBase = on.connection->calls.size();
  EXPECT_GT(settings.deviceInfo.timeBase(serial), 0);
  EXPECT_EQ(on.connection->calls.size(), afterTimeBase);
  // Spans the second deviceType() and the first timeBase(): together they may cost one call at
  // most.
  EXPECT_LE(afterTimeBase - calls, 1u);
}

}  // namespace
}  // namespace qvn
