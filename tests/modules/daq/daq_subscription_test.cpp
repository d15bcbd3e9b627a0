/*
 * Runs the module against a simulated server and checks what subscribing does on both sides. A
 * subscription creates demodulator settings records in the module and subscribes further nodes on
 * the server; those settings then drive the column count, time constants, rates and restarts. The
 * session and the module's internal state are reached through onWorker, so that they are read on
 * the thread that changes them. Parameter sets are handled later by that worker, which is why a
 * get often follows a set.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "foundation/logging/severity.hpp"
#include "modules/daq/daq_fixture.hpp"
#include "paths/node_paths.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

namespace qvn {
namespace {

using test::DaqOnSimServer;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The leaves the server has subscribed for the module's session, sorted.
std::vector<std::string> serverSubscribed(DaqOnSimServer& f) {
  std::vector<std::string> leaves;
  for (const std::string& path : f.module->onWorker(
           [&] { return f.session.listNodes(NodePaths(NodePath("/dev2345")), 2 | 32 | 1); })) {
    // Four slashes mark a leaf such as /dev2345/demods/3/order; shallower and deeper paths are
    // dropped.
    if (std::count(path.begin(), path.end(), '/') == 4) {
      leaves.push_back(path);
    }
  }
  // Sorted because the callers compare with ElementsAre, which depends on order.
  std::sort(leaves.begin(), leaves.end());
  return leaves;
}

double serverDouble(DaqOnSimServer& f, const std::string& path) {
  return f.module->onWorker([&] { return f.session.getDouble(NodePath(path)); });
}

// What the server makes of the value when it is set on a node of its own.
double serverRounds(DaqOnSimServer& f, const std::string& path, double value) {
  // Writing and reading back in one worker call yields the value as the server stores it, which
  // lets callers compare doubles exactly. The node keeps the new value afterwards.
  return f.module->onWorker([&] {
    f.session.setDouble(NodePath(path), value);
    return f.session.getDouble(NodePath(path));
  });
}

TEST(DaqSubscriptionTest, ADemodulatorSampleBringsItsSettingsNodes) {
  DaqOnSimServer f;
  DataAcquisitionModule& m = *f.module;
  // Order and time constant are set before subscribing, so the record has to pick up values
  // already on the server rather than wait for a change.
  m.onWorker([&] { f.session.setInt(NodePath("/dev2345/demods/3/order"), 5); });
  const double timeConstant = serverRounds(f, "/dev2345/demods/3/timeconstant", 0.02);

  m.subscribe("/dev2345/demods/3/sample.r");
  const auto demods = m.onWorker([&] { return m.demodSettings().at("dev2345"); });
  // Records are indexed by demodulator number and the table covers the device's four units. Those
  // without a subscription hold order 1 and a NaN time constant, meaning not known yet.
  ASSERT_EQ(demods.size(), 4U);
  EXPECT_EQ(demods[3].order, 5U);
  EXPECT_EQ(demods[3].timeConstant, timeConstant);
  EXPECT_TRUE(demods[3].settingsSubscribed);
  for (int n = 0; n < 3; ++n) {
    EXPECT_EQ(demods[n].order, 1U);
    EXPECT_TRUE(std::isnan(demods[n].timeConstant));
    EXPECT_FALSE(demods[n].settingsSubscribed);
  }
  EXPECT_THAT(serverSubscribed(f),
              ElementsAre("/dev2345/demods/3/order", "/dev2345/demods/3/rate",
                          "/dev2345/demods/3/sample", "/dev2345/demods/3/timeconstant"));

  // A second signal of the node changes nothing; the node's last one takes
  // the settings nodes along.
  m.subscribe("/dev2345/demods/3/sample.x.avg");
  m.unsubscribe("/dev2345/demods/3/sample.r");
  EXPECT_EQ(serverSubscribed(f).size(), 4U);
  m.unsubscribe("/dev2345/demods/3/sample.x.avg");
  EXPECT_THAT(serverSubscribed(f), IsEmpty());
  // The record itself stays in the table after the last signal is gone; only its flag is cleared.
  EXPECT_FALSE(m.onWorker([&] { return m.demodSettings().at("dev2345")[3].settingsSubscribed; }));
}

TEST(DaqSubscriptionTest, RefusedSelectionsSubscribeNothing) {
  DaqOnSimServer f;
  DataAcquisitionModule& m = *f.module;
  test::LogCapture log(logging::trace);
  m.subscribe("/dev2345/demods/0/sample.x.fft");
  EXPECT_TRUE(log.contains("The signal selector 'fft' must be followed by a complex selector"));
  // A refused selection must not even leave an entry for the device behind.
  EXPECT_TRUE(m.onWorker([&] { return m.demodSettings().empty(); }));
}

// A server may list a unit number no device has; once it sized the table of
// demodulator settings (10^8 records for the second copy here).
TEST(DaqSubscriptionTest, AUnitNumberNoDeviceHasIsRefusedWithoutSizingTheSettings) {
  auto options = DaqOnSimServer::serverOptions();
  // 1024 is the smallest number refused, so the first copy tests the limit itself and the second a
  // size that would be costly to allocate.
  options.unitCopies = {"dev2345/demods/1024", "dev2345/demods/100000000"};
  DaqOnSimServer f(options);
  DataAcquisitionModule& m = *f.module;
  test::LogCapture log(logging::error);
  // The wildcard reaches the real demodulators and both copies in one call, so refusing the copies
  // must not stop the others from being subscribed.
  m.subscribe("/dev2345/demods/*/sample.r");
  for (const std::string unit : {"1024", "100000000"}) {
    EXPECT_TRUE(log.contains("The unit number in '/dev2345/demods/" + unit +
                             "/sample' is not below 1024, more units than a device has. Signal "
                             "ignored."))
        << log.text();
  }
  const auto demods = m.onWorker([&] { return m.demodSettings().at("dev2345"); });
  ASSERT_EQ(demods.size(), 4U) << "the device's own demodulators";
  for (const DemodSettings& record : demods) {
    EXPECT_TRUE(record.settingsSubscribed);
  }
  // Counting the order leaves on the server shows that no settings nodes were subscribed for the
  // refused units either.
  const auto leaves = serverSubscribed(f);
  EXPECT_EQ(std::count_if(leaves.begin(), leaves.end(),
                          [](const std::string& leaf) { return leaf.find("/order") != leaf.npos; }),
            4);
}

TEST(DaqSubscriptionTest, FrequencyDomainSignalsMakeThePowerOfTwoColumns) {
  DaqOnSimServer f;
  DataAcquisitionModule& m = *f.module;
  m.subscribe("/dev2345/demods/0/sample.r");
  // Each get waits for the set, so the adjustment on the worker sees it.
  m.setInt("grid/cols", 1000);
  m.getInt("grid/cols");
  // With just a time-domain signal subscribed, the adjustment leaves 1000 columns as they are.
  m.onWorker([&] { m.adjustColumnsForFft(); });
  EXPECT_EQ(m.getInt("grid/cols"), 1000);

  m.subscribe("/dev2345/demods/0/sample.xiy.fft.abs");
  // The count goes down to a power of two, 1000 to 512, and an exact one such as 1024 stays. Three
  // columns go up to 4 instead of down to 2.
  const std::pair<std::int64_t, std::int64_t> cases[] = {{3, 4}, {1000, 512}, {1024, 1024}};
  for (const auto& [columns, adjusted] : cases) {
    m.setInt("grid/cols", columns);
    m.getInt("grid/cols");
    m.onWorker([&] { m.adjustColumnsForFft(); });
    EXPECT_EQ(m.getInt("grid/cols"), adjusted) << columns;
    // The worker's own copy of the settings has to follow the parameter, or captures would use the
    // old column count.
    EXPECT_EQ(m.onWorker([&] { return m.triggerSettings().gridCols; }),
              static_cast<std::uint32_t>(adjusted));
  }
}

TEST(DaqSubscriptionTest, SpectrumForcesTimeConstantsAndRates) {
  DaqOnSimServer f;
  DataAcquisitionModule& m = *f.module;
  // The time constant for a given bandwidth depends on the filter order, so the order is fixed
  // before the bandwidth request.
  m.onWorker([&] { f.session.setInt(NodePath("/dev2345/demods/0/order"), 1); });
  m.subscribe("/dev2345/demods/0/sample.xiy.fft.abs");
  m.setInt("type", 0);
  m.setInt("spectrum/enable", 1);
  m.setInt("spectrum/autobandwidth", 1);
  // Waits for the sets, which force the time constant; the worker may read first otherwise.
  EXPECT_EQ(m.getInt("spectrum/autobandwidth"), 0) << "a one-shot request";
  // Order 1: 13000 Hz / (4 x 2^(40/6)) as a 3 dB bandwidth.
  const double bandwidth = 13000.0 / (4.0 * std::pow(2.0, 40.0 / 6.0));
  const double timeConstant = 1.0 / (2.0 * M_PI * bandwidth);
  // The expected value is rounded on demodulator 1, since setting it on demodulator 0 would
  // overwrite the result under test.
  EXPECT_EQ(serverDouble(f, "/dev2345/demods/0/timeconstant"),
            serverRounds(f, "/dev2345/demods/1/timeconstant", timeConstant));

  // Starting the run applies the rest: the column count is a power of two and the demodulator's
  // rate is set to the server's rounding of 13000.
  m.execute();
  EXPECT_EQ(m.getInt("grid/cols"), 512);
  EXPECT_EQ(serverDouble(f, "/dev2345/demods/0/rate"),
            serverRounds(f, "/dev2345/demods/1/rate", 13000.0));
  m.finish();
}

TEST(DaqSubscriptionTest, AFilterSettingUpdateRestartsForEveryFrequencyDomainNode) {
  DaqOnSimServer f;
  DataAcquisitionModule& m = *f.module;
  m.subscribe("/dev2345/demods/0/sample.xiy.fft.abs");
  // Two nodes with frequency-domain signals, of which only this one has its filter changed later.
  m.subscribe("/dev2345/demods/1/sample.r.fft.real");
  m.setInt("type", 0);
  m.setString("device", "dev2345");
  m.execute();
  // Created after execute, so messages from starting up are not counted.
  test::LogCapture log(logging::trace);
  const auto restarts = [&](const std::string& path) {
    const std::string text = "Received update for '" + path + "' - restarting.";
    const auto messages = log.messages();
    // Counts exact matches of the whole message, so a restart of one node is not mistaken for that
    // of another.
    return std::count(messages.begin(), messages.end(), text);
  };
  m.onWorker([&] { f.session.setInt(NodePath("/dev2345/demods/1/order"), 3); });
  // The update travels from the server to the module asynchronously, so the test polls until
  // either node reports a restart.
  ASSERT_TRUE(test::eventually([&] {
    return restarts("/dev2345/demods/0/sample") + restarts("/dev2345/demods/1/sample") > 0;
  }));
  // The step that logged has ended once the worker serves this.
  m.onWorker([] {});
  EXPECT_GT(restarts("/dev2345/demods/0/sample"), 0);
  // Equal counts mean that each restart caused by demodulator 1 also reached demodulator 0, whose
  // own settings did not change.
  EXPECT_EQ(restarts("/dev2345/demods/1/sample"), restarts("/dev2345/demods/0/sample"));
  m.finish();
}

}  // namespace
}  // namespace qvn
