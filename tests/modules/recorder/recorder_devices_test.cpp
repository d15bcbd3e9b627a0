/*
 * Runs a recorder against one simulated server with two lock-ins and checks when data of both may
 * be cut on a common time axis. The fixture names the devices, recordBoth() subscribes a
 * demodulator of each, and triggerOnDev77() adds a trigger on dev77 alone; both come before
 * execute(). Without clock alignment, a triggered run and a continuous run that turns to grids end
 * with the same refusal. After test::alignClocks() the same triggered run completes, and the
 * frames of both devices are compared in time.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "foundation/exception.hpp"
#include "foundation/logging/severity.hpp"
#include "modules/mds/aligned_clocks.hpp"
#include "modules/recorder/recorder_fixture.hpp"
#include "nodedata/qv_data.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

namespace qvn {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

const auto kRefusal = AllOf(HasSubstr("The recording of the devices 'dev77' and 'dev78' is "
                                      "refused: their clocks are not one time base"),
                            HasSubstr("multiDeviceSyncModule"));
const std::string kSample77 = "/dev77/demods/0/sample";
const std::string kSample78 = "/dev78/demods/0/sample";

// Two lock-ins whose clocks were never synchronised; x of dev77 swings
// through zero four times a second.
struct TwoDevices : test::RecorderOnSimServer {
  TwoDevices() : RecorderOnSimServer(0.0, 1, options()) {}

  void recordBoth() {
    module->subscribe(kSample77);
    module->subscribe(kSample78);
  }

  static simserver::SimServerOptions options() {
    simserver::SimServerOptions options;
    options.devices = {"dev77", "dev78"};
    options.beats = {"dev77:4,1e-3"};
    return options;
  }

  // Three frames of 50 ms at the rising zero crossings of dev77's x.
  void triggerOnDev77() {
    module->setString("0/triggernode", kSample77 + ".x");
    module->setInt("0/type", 1);
    module->setInt("0/edge", 1);
    module->setDouble("0/level", 0.0);
    module->setDouble("0/hysteresis", 1e-4);
    module->setInt("0/count", 3);
    module->setDouble("0/duration", 0.05);
    module->setDouble("0/delay", 0.0);
  }
};

// Frames cut at dev77's trigger times took dev78's samples of another moment.
TEST(RecorderDevices, ATriggeredRecordingOfTwoTimeBasesIsRefusedAtExecute) {
  TwoDevices f;
  f.recordBoth();
  f.triggerOnDev77();
  // Constructed before execute(), so that it is in place when the refusal is logged.
  test::LogCapture log(logging::error);
  EXPECT_THAT([&] { f.module->execute(); }, ThrowsMessage<QVAPIException>(kRefusal));
  EXPECT_TRUE(log.contains("multiDeviceSyncModule"));
  // A refused run counts as finished, so a caller that polls finished() does not wait for ever;
  // the progress of 0 tells it from a completed run.
  EXPECT_TRUE(f.module->finished());
  EXPECT_EQ(f.module->progress(), 0.0);
}

// Each node's own stream shares no time axis with the others; grids do.
TEST(RecorderDevices, AContinuousRecordingGoesOnUntilItCutsGrids) {
  TwoDevices f;
  f.recordBoth();
  f.module->setInt("0/type", 0);
  f.module->execute();
  PathNodeMap recorded;
  ASSERT_TRUE(test::eventually([&] {
    PathNodeMap out;
    f.module->read(out);
    for (const std::string& path : {kSample77, kSample78}) {
      if (out.count(path) != 0 && !out.at(path)->empty()) {
        // Kept across reads, since the two nodes need not have data in the same one.
        recorded[path] = out.at(path);
      }
    }
    return recorded.size() == 2;
  }));
  EXPECT_FALSE(f.module->finished());
  f.module->setInt("0/grid/mode", 1);
  // The set is not expected to throw; the refusal comes out of the next call that reads a
  // parameter.
  EXPECT_THAT([&] { f.module->getInt("0/grid/mode"); }, ThrowsMessage<QVAPIException>(kRefusal));
  EXPECT_TRUE(f.module->finished());
}

TEST(RecorderDevices, DevicesTheSyncModuleAlignedAreRecordedTogether) {
  TwoDevices f;
  ASSERT_TRUE(test::alignClocks(f.server.port(), "dev77,dev78"));
  f.recordBoth();
  f.triggerOnDev77();
  f.module->execute();
  ASSERT_TRUE(test::eventually([&] { return f.module->finished(); }));
  EXPECT_EQ(f.module->progress(), 1.0);
  PathNodeMap out;
  f.module->read(out);
  const auto& frames77 = dynamic_cast<const qvData<CoreDemodSample>&>(*out.at(kSample77));
  const auto& frames78 = dynamic_cast<const qvData<CoreDemodSample>&>(*out.at(kSample78));
  ASSERT_EQ(frames77.chunkCount(), 3u);
  ASSERT_EQ(frames78.chunkCount(), 3u);
  // dev78's frames hold its samples of the same moments.
  const double timeBase = frames77.timeBase();
  ASSERT_GT(timeBase, 0.0);
  auto frame77 = frames77.chunks().begin();
  auto frame78 = frames78.chunks().begin();
  // Only frame77 is tested against its end; the equal chunk counts asserted above keep frame78 in
  // range.
  for (; frame77 != frames77.chunks().end(); ++frame77, ++frame78) {
    const auto& samples77 = (*frame77)->samples;
    const auto& samples78 = (*frame78)->samples;
    ASSERT_FALSE(samples77.empty());
    ASSERT_FALSE(samples78.empty());
    // Converted before subtracting, so that an earlier dev78 sample gives a negative difference
    // and no unsigned wrap. With a time base of 1/60e6 s, 300000 ticks apart are 0.005 s and pass.
    const double apart = std::abs(static_cast<double>(samples78.front().timestamp) -
                                  static_cast<double>(samples77.front().timestamp)) *
                         timeBase;
    EXPECT_LT(apart, 0.01);
  }
}

}  // namespace
}  // namespace qvn
