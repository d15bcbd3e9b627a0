/*
 * Runs sweeps over two simulated devices at once. The fixture starts a server with the listed
 * devices, configures one five-point sweep and subscribes to demodulator 0 of each device. Devices
 * without a common time base must be refused by execute(), while a pair aligned beforehand must
 * give complete results for both.
 */
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/exception.hpp"
#include "modules/mds/aligned_clocks.hpp"
#include "modules/sweeper/sweeper_fixture.hpp"
#include "nodedata/qv_data.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

namespace qvn {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

// The long limit is only reached on failure; the wait is on a condition, not on a fixed time.
bool awaited(const std::function<bool()>& condition) {
  return test::eventually(condition, std::chrono::seconds(60));
}

// A five-point sweep of demodulator 0 on every listed device.
struct DevicesFixture : test::SweeperFixture {
  DevicesFixture(const std::vector<std::string>& serials)
      : test::SweeperFixture(options(serials)) {
    test::HeldSweeper& s = *sweeper;
    std::string list;
    for (const std::string& serial : serials) {
      // Builds the comma-separated form the 'device' parameter takes, such as "dev77,dev78".
      list += (list.empty() ? "" : ",") + serial;
    }
    s.setString("device", list);
    s.setDouble("start", 1000);
    s.setDouble("stop", 100000);
    s.setInt("samplecount", 5);
    for (const std::string& serial : serials) {
      s.subscribe("/" + serial + "/demods/0/sample");
    }
  }

  // Static because the constructor calls it to build the base class argument, before this object's
  // own part exists.
  static simserver::SimServerOptions options(const std::vector<std::string>& serials) {
    simserver::SimServerOptions options;
    options.devices = serials;
    options.demodRate = 2000;
    return options;
  }

  // Every point of every device's node, after the sweep finished.
  void expectCompleteResults(const std::vector<std::string>& serials) {
    // A failed ASSERT leaves only this helper, not the calling test.
    ASSERT_TRUE(awaited([&] { return sweeper->finished(); }));
    PathNodeMap out;
    sweeper->read(out);
    for (const std::string& serial : serials) {
      const std::string path = "/" + serial + "/demods/0/sample";
      ASSERT_EQ(out.count(path), 1u) << path;
      const auto node = std::dynamic_pointer_cast<qvData<CoreSweeperWave>>(out.at(path));
      ASSERT_NE(node, nullptr) << path;
      // The newest wave of the last chunk holds the finished sweep.
      CoreSweeperWave wave = node->lastChunk().samples.back();
      const auto count = wave.integerSignal("count");
      const auto frequency = wave.doubleSignal("frequency");
      // The size is checked before the loop indexes five entries.
      ASSERT_EQ(count.size(), 5u) << path;
      for (std::size_t i = 0; i < 5; ++i) {
        // A count of zero would mean a point that received no samples.
        EXPECT_GE(count[i], 1u) << path << " " << i;
        EXPECT_NEAR(frequency[i], wave.doubleSignal("grid")[i], 1e-6) << path << " " << i;
      }
    }
  }
};

// Devices whose clocks were never synchronised: each point, set on one device
// and timed against the other's samples, never settled, and the sweep sat at
// 0 % without a word.
TEST(SweepDevices, ClocksOfTwoTimeBasesAreRefusedAtExecute) {
  const std::vector<std::vector<std::string>> pairs = {
      {"dev77", "dev78"}, {"dev8001", "dev8002"}, {"dev77", "dev3456"}, {"dev77", "dev8001"}};
  for (const auto& serials : pairs) {
    SCOPED_TRACE(serials[0] + "," + serials[1]);
    // Each pair gets its own server and sweeper, so one refusal cannot affect the next pair.
    DevicesFixture f(serials);
    test::LogCapture log(logging::error);
    EXPECT_THAT([&] { f.sweeper->execute(); },
                ThrowsMessage<QVAPIException>(AllOf(
                    HasSubstr("'" + serials[0] + "' and '" + serials[1] + "' is refused"),
                    HasSubstr("not one time base"), HasSubstr("multiDeviceSyncModule"))));
    EXPECT_TRUE(log.contains("multiDeviceSyncModule"));
    // After the refusal the sweep reads as finished with no progress, so a caller waiting on
    // finished() does not wait forever.
    EXPECT_TRUE(f.sweeper->finished());
    EXPECT_EQ(f.sweeper->progress(), 0.0);
  }
}

TEST(SweepDevices, DevicesTheSyncModuleAlignedAreSweptTogether) {
  const std::vector<std::string> serials = {"dev77", "dev78"};
  DevicesFixture f(serials);
  // Needs the fixture's server to be running, and must come before execute(), which refuses clocks
  // that are not aligned.
  ASSERT_TRUE(test::alignClocks(f.on.server.port(), "dev77,dev78"));
  f.sweeper->execute();
  f.expectCompleteResults(serials);
}

}  // namespace
}  // namespace qvn
