#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connection_factory/brief_binmsg.hpp"
#include "dsp/demodulator_filter.hpp"
#include "foundation/threading/exception_carrier.hpp"
#include "modules/framework/test_module.hpp"
#include "modules/zoom_fft/zoom_fft_module.hpp"
#include "nodedata/qv_data.hpp"
#include "paths/node_path.hpp"
#include "session/client_session.hpp"
#include "simserver/sim_server.hpp"
#include "support/eventually.hpp"
#include "support/test_folder.hpp"

namespace qvn::test {
namespace {

constexpr const char* kSample0 = "/dev2345/demods/0/sample";
constexpr const char* kSample1 = "/dev2345/demods/1/sample";

// A zoom FFT module over its own session to a simulated server whose
// demodulators stream 10000 samples a second.
struct ZoomOnSimServer {
  static simserver::SimServerOptions serverOptions() {
    simserver::SimServerOptions options;
    options.devices = {"dev2345", "dev12000"};
    options.demodRate = 10000;
    return options;
  }

  ZoomOnSimServer()
      : session("127.0.0.1", server.port(), makeBinmsgWithHelloLimit(std::chrono::seconds(10)),
                6),
        module((session.connect(), std::make_shared<ZoomFFTModule>(carrier, session,
                                                                   folder.path().string(), ""))) {
    module->start();
    control.connect();
  }
  ~ZoomOnSimServer() {
    module->requestStop();
    module->join();
  }

  bool waitFinished(std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!module->finished() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return module->finished();
  }

  simserver::SimServer server{serverOptions()};
  TestFolder folder;
  threading::ExceptionCarrier carrier{16};
  ClientSession session;
  ClientSession control{"127.0.0.1", server.port(),
                        makeBinmsgWithHelloLimit(std::chrono::seconds(10)), 6};
  std::shared_ptr<ZoomFFTModule> module;
};

// Records the length of every transform and holds those of one length until
// released. Shared with the transform threads, which may outlive the module.
class TransformGate {
 public:
  explicit TransformGate(std::uint64_t heldLength) : heldLength_(heldLength) {}

  static std::function<void(std::uint64_t)> hookOf(const std::shared_ptr<TransformGate>& gate) {
    return [gate](std::uint64_t length) { gate->pass(length); };
  }

  // Whether a transform of the held length waits, within 20 s.
  bool waitHolding() {
    std::unique_lock<std::mutex> lock(mutex_);
    return condition_.wait_for(lock, std::chrono::seconds(20), [this] { return holding_; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    condition_.notify_all();
  }
  // Whether a transform of the length follows the first `after` ones, within 20 s.
  bool waitLength(std::uint64_t length, std::size_t after) {
    std::unique_lock<std::mutex> lock(mutex_);
    return condition_.wait_for(lock, std::chrono::seconds(20), [&] {
      for (std::size_t i = after; i < lengths_.size(); ++i) {
        if (lengths_[i] == length) {
          return true;
        }
      }
      return false;
    });
  }
  std::size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lengths_.size();
  }

 private:
  void pass(std::uint64_t length) {
    std::unique_lock<std::mutex> lock(mutex_);
    lengths_.push_back(length);
    condition_.notify_all();
    if (length == heldLength_) {
      holding_ = true;
      condition_.wait(lock, [this] { return released_; });
    }
  }

  const std::uint64_t heldLength_;
  std::mutex mutex_;
  std::condition_variable condition_;
  std::vector<std::uint64_t> lengths_;
  bool holding_ = false;
  bool released_ = false;
};

const qvData<CoreSpectrumWave>& spectrumNode(const PathNodeMap& read, const std::string& path) {
  return dynamic_cast<const qvData<CoreSpectrumWave>&>(*read.at(path));
}

// Releases the gate the test holds at its end, so that a failed assertion
// leaves no transform held when the module ends.
struct ReleaseAtExit {
  std::shared_ptr<TransformGate>& gate;
  ~ReleaseAtExit() { gate->release(); }
};

// Executes 2^10-point spectra of demodulator 0 until the gate holds the
// full-length transform; false when it does not within its limit.
bool executeUntilHeld(ZoomFFTModule& m, const std::shared_ptr<TransformGate>& gate) {
  m.setTransformHook(TransformGate::hookOf(gate));
  m.setString("device", "dev2345");
  m.setInt("bit", 10);
  m.subscribe(kSample0);
  m.execute();
  return gate->waitHolding();
}

TEST(ZoomFFTModule, ParametersKeepWhatTheEnginesCanTake) {
  ZoomOnSimServer f;
  ZoomFFTModule& m = *f.module;
  const std::pair<const char*, std::int64_t> defaults[] = {
      {"bit", 15}, {"mode", 0}, {"loopcount", 1}, {"endless", 0}, {"absolute", 0}, {"window", 1}};
  for (const auto& [name, value] : defaults) {
    EXPECT_EQ(m.getInt(name), value) << name;
  }
  struct IntCase {
    const char* name;
    std::int64_t value;
    std::int64_t readBack;
  };
  const IntCase ints[] = {
      {"bit", 30, 24},     {"bit", 63, 24},     {"bit", 12, 12},    {"bit", -3, 0},
      {"mode", 4, 4},      {"mode", 5, 5},      {"mode", -1, -1},   {"window", 3, 3},
      {"window", 7, 3},    {"window", 19, 3},   {"window", 18, 18},
      {"loopcount", std::int64_t{1} << 40, 4294967295},
  };
  for (const IntCase& c : ints) {
    m.setInt(c.name, c.value);
    EXPECT_EQ(m.getInt(c.name), c.readBack) << c.name << " " << c.value;
  }
  for (const auto& [value, readBack] :
       std::vector<std::pair<double, double>>{{1.5, 0.99}, {-0.2, 0.0}, {0.5, 0.5}}) {
    m.setDouble("overlap", value);
    EXPECT_EQ(m.getDouble("overlap"), readBack) << value;
  }
  m.setString("mode", "phase_derivative");
  EXPECT_EQ(m.getInt("mode"), 4);
}

// An unknown mode was once put back silently: the caller asked for a
// spectrum kind the module never made, with no error.
TEST(ZoomFFTModule, AnUnknownModeEndsTheModuleAtTheFirstTransform) {
  ZoomOnSimServer f;
  ZoomFFTModule& m = *f.module;
  m.setString("device", "dev2345");
  m.setInt("mode", 7);
  EXPECT_EQ(m.getInt("mode"), 7);
  m.subscribe(kSample0);
  m.execute();
  std::string error;
  EXPECT_TRUE(eventually([&] {
    error = failure([&] { m.finished(); });
    return !error.empty();
  }));
  EXPECT_EQ(error, "Illegal mode setting for zoom FFT.");
  EXPECT_NE(failure([&] { m.finished(); }).find("has ended."), std::string::npos);
}

TEST(ZoomFFTModule, SpectraOfTwoDemodulatorsUntilTheLoopCount) {
  ZoomOnSimServer f;
  ZoomFFTModule& m = *f.module;
  // An upper-case device still names the lower-case sample paths. Guards
  // against a module that ran without error and silently made no spectrum.
  m.setString("device", "DEV2345");
  m.setInt("bit", 10);
  m.setInt("loopcount", 2);
  m.subscribe(kSample0);
  m.subscribe(kSample1);
  m.execute();
  ASSERT_TRUE(f.waitFinished());
  PathNodeMap read;
  m.read(read);
  ASSERT_EQ(read.count(kSample0) + read.count(kSample1), 2U);
  std::uint64_t full = 0;
  for (const char* path : {kSample0, kSample1}) {
    const auto& node = spectrumNode(read, path);
    for (const auto& chunk : node.chunks()) {
      // The second demodulator's full spectrum opens a chunk in every node.
      if (chunk->samples.empty()) {
        continue;
      }
      const CoreSpectrumWave& wave = chunk->samples.back();
      if (wave.flags & 8) {
        ++full;
        EXPECT_EQ(wave.samplecount, 1023U);
        EXPECT_NEAR(wave.rate, 10000, 1);
      }
    }
  }
  EXPECT_EQ(full, 2U) << "two full spectra over both demodulators";
  EXPECT_DOUBLE_EQ(m.progress(), 1.0);
  PathNodeMap again;
  m.read(again);
  EXPECT_EQ(again.count(kSample0) + again.count(kSample1), 2U)
      << "a finished module keeps its results";
}

TEST(ZoomFFTModule, ASettingsChangeStartsTheSpectrumOverAt16Points) {
  ZoomOnSimServer f;
  ZoomFFTModule& m = *f.module;
  // Holds nothing: it lists the transform lengths.
  const auto gate = std::make_shared<TransformGate>(0);
  m.setTransformHook(TransformGate::hookOf(gate));
  m.setString("device", "dev2345");
  m.setInt("bit", 14);
  m.subscribe(kSample0);
  m.execute();
  ASSERT_TRUE(gate->waitLength(4096, 0));
  const std::size_t before = gate->count();
  f.control.setDouble(NodePath("/dev2345/demods/0/timeconstant"), 0.002);
  EXPECT_TRUE(gate->waitLength(16, before)) << "the engine starts over";
  EXPECT_FALSE(m.finished());
  const DemodulatorFilter filter{
      static_cast<std::uint64_t>(f.control.getInt(NodePath("/dev2345/demods/0/order")))};
  const double bandwidth = filter.timeConstantToBandwidthNep(
      f.control.getDouble(NodePath("/dev2345/demods/0/timeconstant")));
  // The spectra made since carry the new time constant.
  double read = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::abs(read - bandwidth) > 1e-9 * bandwidth &&
         std::chrono::steady_clock::now() < deadline) {
    PathNodeMap out;
    m.read(out);
    if (out.count(kSample0) != 0 && !spectrumNode(out, kSample0).lastChunk().samples.empty()) {
      read = spectrumNode(out, kSample0).lastChunk().samples.back().bandwidth;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_NEAR(read, bandwidth, 1e-9 * bandwidth);
}

// Guards against callers that waited for a running transform: at 2^24
// points a read took longer than its 8 s limit and a set timed out.
TEST(ZoomFFTModule, CallsAreAnsweredWhileATransformRuns) {
  auto f = std::make_unique<ZoomOnSimServer>();
  ZoomFFTModule& m = *f->module;
  // Shorter than the limits of the calls, so that a caller waiting for the
  // held transform fails here rather than later.
  m.setTimeLimits({std::chrono::seconds(2), std::chrono::seconds(2)});
  m.setReadTimeout(std::chrono::seconds(2));
  auto gate = std::make_shared<TransformGate>(1024);
  ReleaseAtExit releaseAtExit{gate};
  ASSERT_TRUE(executeUntilHeld(m, gate));

  // A read hands out the finished spectrum in progress (512 points) and
  // keeps it, without a copy.
  PathNodeMap first;
  PathNodeMap second;
  ASSERT_EQ(failure([&] { m.read(first); }), "");
  ASSERT_EQ(failure([&] { m.read(second); }), "");
  ASSERT_EQ(first.count(kSample0) + second.count(kSample0), 2U);
  const auto& kept = spectrumNode(first, kSample0).lastChunk();
  ASSERT_EQ(kept.samples.size(), 1U);
  EXPECT_EQ(kept.samples.back().samplecount, 511U);
  EXPECT_EQ(kept.samples.back().flags & 8, 0);
  EXPECT_EQ(&spectrumNode(second, kSample0).lastChunk(), &kept);

  // A set is answered and starts the spectrum over at its new length; the
  // held transform's spectrum is dropped.
  m.setInt("bit", 9);
  EXPECT_EQ(failure([&] { EXPECT_EQ(m.getInt("bit"), 9); }), "");
  gate->release();
  ASSERT_TRUE(f->waitFinished());
  PathNodeMap done;
  m.read(done);
  ASSERT_EQ(done.count(kSample0), 1U);
  std::uint64_t full = 0;
  for (const auto& chunk : spectrumNode(done, kSample0).chunks()) {
    for (const CoreSpectrumWave& wave : chunk->samples) {
      EXPECT_LE(wave.samplecount, 511U);
      full += (wave.flags & 8) != 0 ? 1 : 0;
    }
  }
  EXPECT_EQ(full, 1U);

  // finish and the module's end are answered while a transform is held.
  gate = std::make_shared<TransformGate>(1024);
  m.setTransformHook(TransformGate::hookOf(gate));
  m.setInt("bit", 10);
  m.execute();
  ASSERT_TRUE(gate->waitHolding());
  EXPECT_EQ(failure([&] { m.finish(); }), "");
  EXPECT_TRUE(m.finished());
  EXPECT_EQ(failure([&] { f.reset(); }), "");
  gate->release();
}

// Guards against a finish that dropped the spectrum of the transform it met:
// the last full-length spectrum of the run was lost.
TEST(ZoomFFTModule, FinishKeepsTheSpectrumOfTheRunningTransform) {
  ZoomOnSimServer f;
  ZoomFFTModule& m = *f.module;
  auto gate = std::make_shared<TransformGate>(1024);
  ReleaseAtExit releaseAtExit{gate};
  ASSERT_TRUE(executeUntilHeld(m, gate));
  EXPECT_EQ(failure([&] { m.finish(); }), "");
  EXPECT_TRUE(m.finished());
  PathNodeMap before;
  m.read(before);
  ASSERT_EQ(before.count(kSample0), 1U);
  const auto& handedOut = spectrumNode(before, kSample0);
  const std::size_t chunksBefore = handedOut.chunks().size();
  ASSERT_EQ(handedOut.lastChunk().samples.back().samplecount, 511U);

  gate->release();
  bool kept = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!kept && std::chrono::steady_clock::now() < deadline) {
    PathNodeMap after;
    m.read(after);
    const CoreSpectrumWave& last = spectrumNode(after, kSample0).lastChunk().samples.back();
    kept = last.samplecount == 1023U && (last.flags & 8) != 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(kept) << "the full-length spectrum reaches the results after finish";
  EXPECT_EQ(m.progress(), 1.0);
  // What a reader holds stays as it was read.
  EXPECT_EQ(handedOut.chunks().size(), chunksBefore);
  EXPECT_EQ(handedOut.lastChunk().samples.back().samplecount, 511U);
  EXPECT_TRUE(m.finished());
}

TEST(ZoomFFTModule, ReadsWhileExecutingKeepTheSpectrumInProgress) {
  ZoomOnSimServer f;
  ZoomFFTModule& m = *f.module;
  m.setString("device", "dev2345");
  m.setInt("bit", 12);
  m.setInt("endless", 1);
  m.subscribe(kSample0);
  m.execute();
  std::vector<std::uint64_t> fullStamps;
  std::uint64_t partial = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (fullStamps.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    PathNodeMap read;
    m.read(read);
    if (read.count(kSample0) == 0) {
      continue;
    }
    for (const auto& chunk : spectrumNode(read, kSample0).chunks()) {
      if (chunk->samples.empty()) {
        continue;
      }
      const CoreSpectrumWave& wave = chunk->samples.back();
      if ((wave.flags & 8) != 0) {
        fullStamps.push_back(wave.timestamp);
      } else {
        ++partial;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GE(fullStamps.size(), 2U);
  EXPECT_GT(partial, 0U) << "spectra in progress are read too";
  for (std::size_t i = 1; i < fullStamps.size(); ++i) {
    EXPECT_LT(fullStamps[i - 1], fullStamps[i]) << "a full spectrum is read once";
  }
  EXPECT_FALSE(m.finished()) << "endless";
  m.finish();
  EXPECT_TRUE(m.finished());
}

// Every read after a lost server raised "Cannot run the command 'read'": the
// spectra the module held were lost with its worker.
TEST(ZoomFFTModule, SpectraAreReadAfterTheServerStopped) {
  ZoomOnSimServer f;
  ZoomFFTModule& m = *f.module;
  auto gate = std::make_shared<TransformGate>(0);
  m.setTransformHook(TransformGate::hookOf(gate));
  m.setString("device", "dev2345");
  m.setInt("bit", 10);
  m.setInt("endless", 1);
  m.subscribe(kSample0);
  m.execute();
  ASSERT_TRUE(gate->waitLength(1024, 0));
  ASSERT_TRUE(gate->waitLength(1024, gate->count()));
  f.server.stop();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string lost;
  while (lost.empty() && std::chrono::steady_clock::now() < deadline) {
    lost = failure([&] { m.progress(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(lost.find("connection"), std::string::npos) << lost;
  PathNodeMap read;
  ASSERT_EQ(failure([&] { m.read(read); }), "");
  ASSERT_EQ(read.count(kSample0), 1U);
  std::size_t full = 0;
  for (const auto& chunk : spectrumNode(read, kSample0).chunks()) {
    full += std::count_if(chunk->samples.begin(), chunk->samples.end(),
                          [](const CoreSpectrumWave& wave) { return (wave.flags & 8) != 0; });
  }
  EXPECT_GE(full, 2U);
  PathNodeMap again;
  ASSERT_EQ(failure([&] { m.read(again); }), "");
  EXPECT_EQ(again.count(kSample0), 0U) << "the spectra are handed over once";
}

TEST(ZoomFFTModule, NoSpectrumWithoutADeviceOrOfAWmbLockIn) {
  // A WMB lock-in's demodulators stream vectors, not the samples the engines
  // take; 26 ms of samples would fill the 256 points.
  const std::pair<const char*, const char*> cases[] = {
      {"", kSample0}, {"dev12000", "/dev12000/demods/0/sample"}};
  for (const auto& [device, sample] : cases) {
    SCOPED_TRACE(device);
    ZoomOnSimServer f;
    ZoomFFTModule& m = *f.module;
    m.setString("device", device);
    m.setInt("bit", 8);
    m.subscribe(sample);
    m.execute();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    PathNodeMap read;
    m.read(read);
    EXPECT_EQ(read.count(sample), 0U);
    EXPECT_FALSE(m.finished());
  }
}

}  // namespace
}  // namespace qvn::test
