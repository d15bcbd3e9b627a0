#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "modules/daq/daq_fixture.hpp"
#include "paths/node_path.hpp"

namespace qvn {
namespace {

using test::DaqOnSimServer;

constexpr double kRecordPi = 3.14159265358979323846;
constexpr double kBeatHz = 4.0;
constexpr double kBeatAmplitude = 1e-3;

simserver::SimServerOptions beatServer() {
  simserver::SimServerOptions options = DaqOnSimServer::serverOptions();
  options.beats = {"dev2345:4,1e-3"};
  return options;
}

struct RecordingOnSimServer : DaqOnSimServer {
  RecordingOnSimServer() : DaqOnSimServer(beatServer()) {
    timeBase = module->onWorker(
        [&] { return session.getDouble(NodePath("/dev2345/system/properties/timebase")); });
  }

  // Waits for the acquisition to finish (10 s at most), then reads.
  PathNodeMap finishAndRead() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!module->finished() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(module->finished());
    PathNodeMap out;
    module->read(out);
    return out;
  }

  double tone(std::uint64_t timestamp) const {
    return kBeatAmplitude * std::cos(2 * kRecordPi * kBeatHz * static_cast<double>(timestamp) * timeBase);
  }

  double timeBase = 0.0;
};

const qvData<CoreDouble>& grid(const PathNodeMap& out, const std::string& name) {
  return dynamic_cast<const qvData<CoreDouble>&>(*out.at(name));
}

TEST(DaqRecordingTest, EdgeTriggeredGridsHoldTheToneAroundEachTrigger) {
  RecordingOnSimServer f;
  DataAcquisitionModule& m = *f.module;
  m.setString("triggernode", "/dev2345/demods/0/sample.x");
  m.setInt("type", 1);
  m.setInt("edge", 1);
  m.setDouble("level", 0.0);
  m.setDouble("hysteresis", 1e-4);
  m.setDouble("holdoff/time", 0.0);
  m.setInt("grid/cols", 200);
  m.setDouble("duration", 0.2);
  m.setDouble("delay", -0.1);
  m.setInt("count", 2);
  m.subscribe("/dev2345/demods/0/sample.x");
  m.execute();
  const PathNodeMap out = f.finishAndRead();
  EXPECT_DOUBLE_EQ(m.progress(), 1.0);
  const qvData<CoreDouble>& node = grid(out, "/dev2345/demods/0/sample.x");
  ASSERT_EQ(node.chunkCount(), 2u);
  std::vector<std::uint64_t> triggers;
  for (const auto& chunk : node.chunks()) {
    ASSERT_EQ(chunk->samples.size(), 200u);
    const ChunkHeader& header = *chunk->header;
    EXPECT_TRUE(header.isFinished());
    EXPECT_EQ(header.gridcols, 200u);
    EXPECT_EQ(header.gridmode, 4u);
    EXPECT_NE(header.flags & grid_flags::exact, 0u);
    EXPECT_NEAR(header.gridcoldelta, 0.001, 1e-9);
    EXPECT_NEAR(header.gridcoloffset, -0.1, 1e-9);
    for (const CoreDouble& sample : chunk->samples) {
      ASSERT_FALSE(std::isnan(sample.value));
      EXPECT_NEAR(sample.value, f.tone(sample.timestamp), 1e-12);
    }
    // The trigger column crosses zero upwards.
    EXPECT_LT(chunk->samples[99].value, 0.0);
    EXPECT_GE(chunk->samples[100].value, 0.0);
    triggers.push_back(chunk->trigger);
  }
  const double apart = static_cast<double>(triggers[1] - triggers[0]) * f.timeBase;
  EXPECT_NEAR(std::fmod(apart, 1.0 / kBeatHz), 0.0, 0.002);
}

TEST(DaqRecordingTest, ContinuousRowsJoinWithoutGaps) {
  RecordingOnSimServer f;
  DataAcquisitionModule& m = *f.module;
  m.setInt("type", 0);
  m.setInt("grid/rows", 3);
  m.setInt("grid/cols", 100);
  m.setDouble("duration", 0.1);
  m.subscribe("/dev2345/demods/0/sample.r");
  m.execute();
  const PathNodeMap out = f.finishAndRead();
  const qvData<CoreDouble>& node = grid(out, "/dev2345/demods/0/sample.r");
  ASSERT_EQ(node.chunkCount(), 1u);
  const auto& samples = node.lastChunk().samples;
  ASSERT_EQ(samples.size(), 300u);
  const std::uint64_t spacing = samples[1].timestamp - samples[0].timestamp;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    ASSERT_NEAR(samples[i].value, kBeatAmplitude, 1e-12) << i;
    if (i > 0) {
      EXPECT_EQ(samples[i].timestamp - samples[i - 1].timestamp, spacing) << i;
    }
  }
}

TEST(DaqRecordingTest, ReadAfterTheThreadStoppedReturnsNothing) {
  RecordingOnSimServer f;
  f.module->subscribe("/dev2345/demods/0/sample.r");
  f.module->setInt("type", 0);
  f.module->execute();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  f.module->requestStop();
  f.module->join();
  PathNodeMap out;
  f.module->read(out);
  // The parameters alone.
  for (const auto& entry : out) {
    EXPECT_NE(entry.first.rfind("/dev2345", 0), 0u) << entry.first;
  }
}

}  // namespace
}  // namespace qvn
