#include <chrono>
#include <cmath>
#include <complex>
#include <functional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/exception.hpp"
#include "modules/sweeper/sweep_plan.hpp"
#include "modules/sweeper/sweeper_fixture.hpp"
#include "nodedata/qv_data.hpp"
#include "support/log_capture.hpp"

namespace qvn {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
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

// Waits (at most a minute) until the condition holds; whether it does.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

double resonance(double f) {
  return std::abs(kAmplitude / std::complex<double>(1.0, kQuality * (f / kCentre - kCentre / f)));
}

struct RunFixture : test::SweeperFixture {
  explicit RunFixture(const simserver::SimServerOptions& options = resonatorDevice())
      : test::SweeperFixture(options) {
    test::HeldSweeper& s = *sweeper;
    s.setString("device", "dev3456");
    s.setDouble("start", 1000);
    s.setDouble("stop", 100000);
    s.setInt("samplecount", 5);
    // Settled well within the rounding of the comparisons below.
    s.setDouble("settling/inaccuracy", 1e-6);
    // The worker has used the session for the sets before a test uses it.
    s.getDouble("settling/inaccuracy");
  }

  bool awaitFinish() {
    return eventually([this] { return sweeper->finished(); });
  }

  void setOnServer(const std::string& path, const simserver::NodeValue& value) {
    on.server.model().write(on.server.model().find(path).at(0), value);
  }

  // Reads until the node holds `chunks` chunks; the last read's node.
  std::shared_ptr<qvData<CoreSweeperWave>> awaitChunks(const std::string& path,
                                                      std::uint64_t chunks) {
    std::shared_ptr<qvData<CoreSweeperWave>> node;
    eventually([&] {
      node = result(path);
      return node != nullptr && node->chunkCount() >= chunks;
    });
    return node != nullptr && node->chunkCount() >= chunks ? node : nullptr;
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

// A server may list unit numbers no device has beside a device's units. They
// were counted as units and the states were read by position: the sweep
// stopped at "Path '/dev3456/demods/4/rate' not found".
TEST(SweepRun, UnitNumbersNoDeviceHasLeaveTheSweepAsOnAPlainServer) {
  const std::vector<std::string> plain;
  const std::vector<std::string> copies = {"dev3456/demods/1024", "dev3456/demods/100000000"};
  for (const std::vector<std::string>& unitCopies : {plain, copies}) {
    simserver::SimServerOptions options = resonatorDevice();
    options.unitCopies = unitCopies;
    RunFixture f(options);
    test::HeldSweeper& s = *f.sweeper;
    test::LogCapture log(logging::error);
    s.subscribe("/dev3456/demods/0/sample");
    s.execute();
    ASSERT_TRUE(f.awaitFinish()) << log.text();
    const auto node = f.result("/dev3456/demods/0/sample");
    ASSERT_NE(node, nullptr);
    CoreSweeperWave wave = node->lastChunk().samples.back();
    const auto grid = wave.doubleSignal("grid");
    const auto r = wave.doubleSignal("r");
    ASSERT_EQ(r.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
      EXPECT_NEAR(r[i], resonance(grid[i]), 1e-3 * resonance(grid[i])) << i;
    }
    for (const std::string& copy : unitCopies) {
      EXPECT_THAT(log.messages(),
                  Contains("The unit number in '/" + copy + "' is not below 1024, more units than a "
                           "device has. The sweeper keeps no settings for this unit."));
    }
    EXPECT_EQ(log.messages().empty(), unitCopies.empty()) << log.text();
  }
}

// The impedance analyzer swept over its own oscillator: the sweep takes the
// fast path and every point measures the load the server was given. On
// oscillator 1 the simulated analyzer's demodulators stayed on oscillator 0,
// so the sweep waited for them for ever.
class ImpedanceSweepRun : public ::testing::TestWithParam<std::int64_t> {};

TEST_P(ImpedanceSweepRun, RunsFastAndMeasuresTheServersLoad) {
  constexpr double kResistance = 1000;
  constexpr double kCapacitance = 1e-9;
  const std::int64_t oscillator = GetParam();
  simserver::SimServerOptions options;
  options.devices = {"dev3456:TVLI:IMP"};
  options.impedanceLoads = {"dev3456:1000,1e-9"};
  options.demodRate = 2000;
  RunFixture f(options);
  test::HeldSweeper& s = *f.sweeper;
  f.setOnServer("/dev3456/imps/0/enable", std::int64_t{1});
  f.setOnServer("/dev3456/imps/0/demod/oscselect", oscillator);
  s.setString("gridnode", "oscs/" + std::to_string(oscillator) + "/freq");
  test::LogCapture log(logging::warning);
  s.subscribe("/dev3456/imps/0/sample");
  s.execute();
  EXPECT_TRUE(s.fastMode());
  ASSERT_TRUE(f.awaitFinish());
  EXPECT_THAT(log.messages(), Not(Contains(HasSubstr("impedance registers"))));
  EXPECT_EQ(std::get<std::int64_t>(f.on.modelValue("/dev3456/imps/0/auto/suppress")), 1);
  const auto node = f.result("/dev3456/imps/0/sample");
  ASSERT_NE(node, nullptr);
  CoreSweeperWave wave = node->lastChunk().samples.back();
  const auto grid = wave.doubleSignal("grid");
  const auto frequency = wave.doubleSignal("frequency");
  const auto realz = wave.doubleSignal("realz");
  const auto imagz = wave.doubleSignal("imagz");
  ASSERT_EQ(grid.size(), 5u);
  for (std::size_t i = 0; i < grid.size(); ++i) {
    EXPECT_NEAR(frequency[i], grid[i], 1e-6) << i;
    const std::complex<double> z =
        kResistance / std::complex<double>(1, 2 * M_PI * frequency[i] * kResistance * kCapacitance);
    EXPECT_NEAR(realz[i], z.real(), 1e-9 * kResistance) << i;
    EXPECT_NEAR(imagz[i], z.imag(), 1e-9 * kResistance) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(SweepRun, ImpedanceSweepRun, ::testing::Values(0, 1));

// API threads read the progress and the remaining time while the worker
// completes points.
TEST(SweepRun, ProgressAndRemainingTimeAreReadWhileTheSweepRuns) {
  RunFixture f;
  test::HeldSweeper& s = *f.sweeper;
  s.setInt("samplecount", 20);
  s.subscribe("/dev3456/demods/0/sample");
  s.execute();
  double last = 0;
  std::uint64_t since = 0;
  while (!s.finished()) {
    const double progress = s.progress();
    EXPECT_GE(progress, last);
    EXPECT_LE(progress, 1.0);
    last = progress;
    s.hasChangedSince(since);
    EXPECT_GE(s.getDouble("remainingtime"), 0.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(s.progress(), 1.0);
  s.hasChangedSince(since);
  EXPECT_GT(since, 0u);
}

TEST(SweepRun, LoopsEndlessRunsAndTheScanOrder) {
  {
    RunFixture f;
    test::HeldSweeper& s = *f.sweeper;
    s.setInt("loopcount", 3);
    s.subscribe("/dev3456/demods/0/sample");
    s.execute();
    ASSERT_TRUE(f.awaitFinish());
    const auto node = f.result("/dev3456/demods/0/sample");
    ASSERT_NE(node, nullptr);
    ASSERT_EQ(node->chunkCount(), 3u);
    for (std::uint64_t i = 0; i < 3; ++i) {
      EXPECT_TRUE(node->chunkHeader(i)->isFinished()) << i;
    }
  }
  {
    RunFixture f;
    test::HeldSweeper& s = *f.sweeper;
    s.setInt("endless", 1);
    s.subscribe("/dev3456/demods/0/sample");
    s.execute();
    // A read while running keeps the last chunk, so that the next loop adds
    // to what the store holds.
    ASSERT_NE(f.awaitChunks("/dev3456/demods/0/sample", 2), nullptr);
    EXPECT_FALSE(s.finished());
    s.finish();
    EXPECT_TRUE(s.finished());
  }
  RunFixture f;
  test::HeldSweeper& s = *f.sweeper;
  s.setString("scan", "binary");
  s.subscribe("/dev3456/demods/0/sample");
  s.execute();
  ASSERT_TRUE(f.awaitFinish());
  const auto node = f.result("/dev3456/demods/0/sample");
  ASSERT_NE(node, nullptr);
  const auto set = node->lastChunk().samples.back().integerSignal("settimestamp");
  const auto order = makeScanOrder(1, 5);
  ASSERT_NE(order, (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
  for (std::size_t j = 1; j < order.size(); ++j) {
    EXPECT_LT(set[order[j - 1]], set[order[j]]) << j;
  }
}

// An endless sweep trimmed its history only at execute: its memory grew with
// every loop for as long as it ran.
TEST(SweepRun, AnEndlessSweepKeepsItsHistoryLengthOfFinishedLoops) {
  RunFixture f;
  test::HeldSweeper& s = *f.sweeper;
  s.setInt("endless", 1);
  s.setInt("historylength", 2);
  s.subscribe("/dev3456/demods/0/sample");
  s.execute();
  ASSERT_TRUE(eventually([&] { return f.loopsDone() >= 4; }));
  const auto node = f.result("/dev3456/demods/0/sample");
  ASSERT_NE(node, nullptr);
  ASSERT_EQ(node->chunkCount(), 3u);
  for (std::uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(node->chunkHeader(i)->isFinished(), i < 2) << i;
  }
  EXPECT_FALSE(s.finished());
}

TEST(SweepRun, SynchronousModeWritesTheFirstDeviceAndWaitsForASample) {
  simserver::SimServerOptions options = resonatorDevice();
  options.devices.push_back("dev3457:TVLI");
  test::SweeperFixture f(options);
  test::HeldSweeper& s = *f.sweeper;
  s.setString("device", "dev3456,dev3457");
  s.setString("gridnode", "demods/0/phaseshift");
  s.setDouble("start", 10);
  s.setDouble("stop", 50);
  s.setInt("samplecount", 3);
  s.subscribe("/dev3456/demods/0/sample");
  s.execute();
  ASSERT_TRUE(eventually([&] { return s.finished(); }));
  EXPECT_FALSE(s.fastMode());
  EXPECT_EQ(std::get<double>(f.on.modelValue("/dev3456/demods/0/phaseshift")), 50);
  EXPECT_EQ(std::get<double>(f.on.modelValue("/dev3457/demods/0/phaseshift")), 0);
  PathNodeMap out;
  s.read(out);
  const auto node =
      std::dynamic_pointer_cast<qvData<CoreSweeperWave>>(out.at("/dev3456/demods/0/sample"));
  CoreSweeperWave wave = node->lastChunk().samples.back();
  const auto set = wave.integerSignal("settimestamp");
  const auto settled = wave.integerSignal("nexttimestamp");
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_GT(set[i], 0u) << i;
    EXPECT_GE(settled[i], set[i]) << i;
    EXPECT_NEAR(wave.doubleSignal("r")[i], resonance(100000), 1e-6) << i;
  }
}

TEST(SweepRun, EveryUsedEntryCompletesAPointAndOthersHoldNothingBack) {
  RunFixture f;
  test::HeldSweeper& s = *f.sweeper;
  f.setOnServer("/dev3456/demods/1/rate", 500.0);
  // Streams the sweeper did not subscribe, and a scope whose waves it
  // cannot average.
  f.setOnServer("/dev3456/demods/2/rate", 1.0);
  f.on.session->subscribe(NodePath("/dev3456/demods/2/sample"));
  f.setOnServer("/dev3456/scopes/0/enable", std::int64_t{1});
  s.subscribe("/dev3456/demods/0/sample");
  s.subscribe("/dev3456/demods/1/sample");
  s.subscribe("/dev3456/scopes/0/wave");
  test::LogCapture log(logging::warning);
  s.execute();
  ASSERT_TRUE(f.awaitFinish());
  EXPECT_TRUE(log.contains("'/dev3456/scopes/0/wave'"));
  std::uint64_t lastSettled = 0;
  PathNodeMap out;
  s.read(out);
  EXPECT_EQ(out.count("/dev3456/demods/0/order"), 0u);
  for (const char* path : {"/dev3456/demods/0/sample", "/dev3456/demods/1/sample"}) {
    const auto node = std::dynamic_pointer_cast<qvData<CoreSweeperWave>>(out.at(path));
    ASSERT_NE(node, nullptr) << path;
    CoreSweeperWave wave = node->lastChunk().samples.back();
    const auto count = wave.integerSignal("count");
    for (std::size_t i = 0; i < 5; ++i) {
      EXPECT_GE(count[i], 1u) << path << " " << i;
    }
    lastSettled = wave.integerSignal("nexttimestamp")[4];
  }
  // The finish leaves the last point's time for a caller who did not ask.
  std::uint64_t since = 0;
  EXPECT_TRUE(s.hasChangedSince(since));
  EXPECT_EQ(since, lastSettled);
}

// A device outside the list is neither set nor timed by the sweep. Samples
// of it, filed under the first device, were waited for: once they stopped,
// the sweep waited for ever.
TEST(SweepRun, SamplesOfADeviceOutsideTheListAreSkipped) {
  simserver::SimServerOptions options = resonatorDevice();
  options.devices.push_back("dev3457:TVLI");
  RunFixture f(options);
  test::HeldSweeper& s = *f.sweeper;
  s.subscribe("/dev3456/demods/0/sample");
  s.commandsOnly = true;
  s.execute();
  // The session is the worker's: it rests while the test uses it.
  f.holdWorker();
  // Some samples of the other device wait in the session, then it stops.
  f.on.session->subscribe(NodePath("/dev3457/demods/0/sample"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  f.on.server.model().disconnectDevice("dev3457");
  s.commandsOnly = false;
  s.hold = false;
  ASSERT_TRUE(f.awaitFinish());
  PathNodeMap out;
  s.read(out);
  EXPECT_EQ(out.count("/dev3457/demods/0/sample"), 0u);
  EXPECT_EQ(out.count("/dev3456/demods/0/sample"), 1u);
}

TEST(SweepRun, AFilterOrderChangeOnTheDeviceRestartsAFastSweep) {
  RunFixture f;
  test::HeldSweeper& s = *f.sweeper;
  s.setInt("samplecount", 100);
  s.setInt("averaging/sample", 100);
  s.subscribe("/dev3456/demods/0/sample");
  s.execute();
  ASSERT_TRUE(s.fastMode());
  test::LogCapture log(logging::debug);
  while (s.progress() == 0 && !s.finished()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  f.setOnServer("/dev3456/demods/0/order", std::int64_t{2});
  EXPECT_TRUE(eventually(
      [&] { return log.contains("Detected a demodulator filter order change during the sweep."); }));
  s.finish();
  EXPECT_TRUE(log.contains("Sweep execute"));
  EXPECT_EQ(s.orderInUse(), 2u);
}

TEST(SweepRun, ClearingTheHistoryWhileRunning) {
  RunFixture f;
  test::HeldSweeper& s = *f.sweeper;
  s.setInt("endless", 1);
  s.subscribe("/dev3456/demods/0/sample");
  s.execute();
  ASSERT_NE(f.awaitChunks("/dev3456/demods/0/sample", 2), nullptr);
  s.setInt("clearhistory", 1);
  EXPECT_TRUE(eventually([&] { return s.getInt("clearhistory") == 0; }));
  // The sweep goes on into a fresh chunk.
  const auto node = f.awaitChunks("/dev3456/demods/0/sample", 1);
  ASSERT_NE(node, nullptr);
  EXPECT_FALSE(s.finished());
}

}  // namespace
}  // namespace qvn
