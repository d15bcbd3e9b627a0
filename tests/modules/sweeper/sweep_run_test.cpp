#include <chrono>
#include <cmath>
#include <complex>
#include <string>
#include <thread>
#include <variant>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/exception.hpp"
#include "modules/sweeper/sweeper_fixture.hpp"
#include "nodedata/qv_data.hpp"
#include "support/log_capture.hpp"

namespace qvn {
namespace {

using ::testing::Contains;
using ::testing::StrEq;

constexpr double kCentre = 30000;
constexpr double kQuality = 5;
constexpr double kAmplitude = 0.5;

// A TV device whose demodulators measure a resonance at 30 kHz.
simserver::SimServerOptions resonatorDevice() {
  simserver::SimServerOptions options;
  options.devices = {"dev3456:TVLI"};
  options.resonators = {"dev3456:30000,5,0.5"};
  options.demodRate = 2000;
  return options;
}

double resonance(double f) {
  return std::abs(kAmplitude / std::complex<double>(1.0, kQuality * (f / kCentre - kCentre / f)));
}

struct RunFixture : test::SweeperFixture {
  RunFixture() : test::SweeperFixture(resonatorDevice()) {
    test::HeldSweeper& s = *sweeper;
    s.setString("device", "dev3456");
    s.setDouble("start", 1000);
    s.setDouble("stop", 100000);
    s.setInt("samplecount", 5);
    // Settled well within the rounding of the comparisons below.
    s.setDouble("settling/inaccuracy", 1e-6);
  }

  // Waits for the sweep's end; whether it came.
  bool awaitFinish(std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!sweeper->finished()) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  std::shared_ptr<qvData<CoreSweeperWave>> result(const std::string& path) {
    PathNodeMap out;
    sweeper->read(out);
    const auto found = out.find(path);
    if (found == out.end()) {
      return nullptr;
    }
    return std::dynamic_pointer_cast<qvData<CoreSweeperWave>>(found->second);
  }
};

TEST(SweepRun, AResonatorSweepGivesEveryPointItsStatistics) {
  RunFixture f;
  test::HeldSweeper& s = *f.sweeper;
  s.subscribe("/dev3456/demods/0/sample");
  s.execute();
  ASSERT_TRUE(f.awaitFinish());
  EXPECT_EQ(s.progress(), 1.0);
  const auto node = f.result("/dev3456/demods/0/sample");
  ASSERT_NE(node, nullptr);
  ASSERT_EQ(node->chunkCount(), 1u);
  EXPECT_TRUE(std::isnan(node->lastChunkHeader()->bandwidth));
  CoreSweeperWave wave = node->lastChunk().samples.back();
  const auto grid = wave.doubleSignal("grid");
  const auto frequency = wave.doubleSignal("frequency");
  const auto r = wave.doubleSignal("r");
  const auto count = wave.integerSignal("count");
  const auto set = wave.integerSignal("settimestamp");
  const auto settled = wave.integerSignal("nexttimestamp");
  ASSERT_EQ(grid.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_DOUBLE_EQ(grid[i], 1000 + 24750.0 * static_cast<double>(i));
    EXPECT_NEAR(frequency[i], grid[i], 1e-6) << i;
    EXPECT_NEAR(r[i], resonance(grid[i]), 1e-3 * resonance(grid[i])) << i;
    EXPECT_GE(count[i], 1u) << i;
    EXPECT_LT(set[i], settled[i]) << i;
  }
  EXPECT_EQ(std::get<double>(f.on.modelValue("/dev3456/demods/0/timeconstant")),
            wave.doubleSignal("tc")[4]);
}

}  // namespace
}  // namespace qvn
