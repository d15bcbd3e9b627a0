/*
 * Runs the data acquisition module against a simulated server with two devices and checks when
 * signals of both may share one run. Every test starts from the same fixture, which configures a
 * short run but leaves subscribing and execute to the test. Two tests expect the same refusal,
 * once from execute and once from a subscribe during a run. The last aligns the clocks before
 * execute and expects finite grids from both devices.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "foundation/exception.hpp"
#include "foundation/logging/severity.hpp"
#include "modules/daq/daq_fixture.hpp"
#include "modules/mds/aligned_clocks.hpp"
#include "nodedata/qv_data.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

namespace qvn {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

// Both parts must be in one message: the reason with the two devices in this order, and the module
// that can align their clocks.
const auto kRefusal = AllOf(HasSubstr("The data acquisition of the devices 'dev77' and 'dev78' is "
                                      "refused: their clocks are not one time base"),
                            HasSubstr("multiDeviceSyncModule"));

// Two lock-ins whose clocks were never synchronised, and an acquisition of
// three exact grids of r.
struct TwoDevices : test::DaqOnSimServer {
  // The base constructor has already started the module, so these settings reach a running worker.
  // 50 columns over 0.05 s make each column 1 ms wide.
  TwoDevices() : DaqOnSimServer(options()) {
    module->setInt("type", 0);
    module->setInt("grid/cols", 50);
    module->setDouble("duration", 0.05);
    module->setInt("count", 3);
  }

  // Static because its result is an argument to the base constructor, before any member of this
  // object exists.
  static simserver::SimServerOptions options() {
    simserver::SimServerOptions options;
    options.devices = {"dev77", "dev78"};
    return options;
  }
};

// Frames cut at one device's time stamps never found the other device's
// samples there: the acquisition sat at 0 % without a word, however it was
// triggered.
TEST(DaqDevices, ClocksOfTwoTimeBasesAreRefusedAtExecute) {
  struct Case {
    const char* what;
    std::vector<std::string> signals;
    const char* triggerNode;
  };
  // The second case subscribes to dev77 alone, so only the trigger node brings in the second
  // clock.
  const Case cases[] = {
      {"continuous", {"/dev77/demods/0/sample.r", "/dev78/demods/0/sample.r"}, ""},
      {"triggered by the other device", {"/dev77/demods/0/sample.r"}, "/dev78/demods/0/sample.r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TwoDevices f;
    if (*c.triggerNode != '\0') {
      f.module->setInt("type", 1);
      f.module->setString("triggernode", c.triggerNode);
    }
    for (const std::string& signal : c.signals) {
      f.module->subscribe(signal);
    }
    // The capture must exist before execute, since the refusal has to be logged as an error as
    // well as thrown.
    test::LogCapture log(logging::error);
    EXPECT_THAT([&] { f.module->execute(); }, ThrowsMessage<QVAPIException>(kRefusal));
    EXPECT_TRUE(log.contains("multiDeviceSyncModule"));
    EXPECT_TRUE(f.module->finished());
    EXPECT_EQ(f.module->progress(), 0.0);
  }
}

TEST(DaqDevices, ASubscriptionOfAnotherClockWhileRecordingIsRefused) {
  TwoDevices f;
  // An endless run does not end at the count of 3, so finishing below can only come from the
  // refusal.
  f.module->setInt("endless", 1);
  f.module->subscribe("/dev77/demods/0/sample.r");
  f.module->execute();
  EXPECT_FALSE(f.module->finished());
  EXPECT_THAT([&] { f.module->subscribe("/dev78/demods/0/sample.r"); },
              ThrowsMessage<QVAPIException>(kRefusal));
  EXPECT_TRUE(f.module->finished());
}

TEST(DaqDevices, DevicesTheSyncModuleAlignedAreAcquiredTogether) {
  TwoDevices f;
  ASSERT_TRUE(test::alignClocks(f.server.port(), "dev77,dev78"));
  f.module->subscribe("/dev77/demods/0/sample.r");
  f.module->subscribe("/dev78/demods/0/sample.r");
  f.module->execute();
  ASSERT_TRUE(test::eventually([&] { return f.module->finished(); }));
  EXPECT_EQ(f.module->progress(), 1.0);
  PathNodeMap out;
  f.module->read(out);
  for (const std::string path : {"/dev77/demods/0/sample.r", "/dev78/demods/0/sample.r"}) {
    ASSERT_EQ(out.count(path), 1u) << path;
    const auto& grid = dynamic_cast<const qvData<CoreDouble>&>(*out.at(path));
    // lastChunk needs at least one chunk, so this assertion has to come first.
    ASSERT_GE(grid.chunkCount(), 1u) << path;
    ASSERT_EQ(grid.lastChunk().samples.size(), 50u) << path;
    for (const CoreDouble& sample : grid.lastChunk().samples) {
      EXPECT_TRUE(std::isfinite(sample.value)) << path;
    }
  }
}

}  // namespace
}  // namespace qvn
