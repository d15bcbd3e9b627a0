#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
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

const qvData<CoreSpectrumWave>& spectrumNode(const PathNodeMap& read, const std::string& path) {
  return dynamic_cast<const qvData<CoreSpectrumWave>&>(*read.at(path));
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
      {"mode", 4, 4},      {"mode", 5, 4},      {"mode", -1, 4},    {"window", 3, 3},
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
  m.setString("device", "dev2345");
  m.setInt("bit", 14);
  m.subscribe(kSample0);
  m.execute();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (m.progress() < 0.25 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(m.progress(), 0.25);
  f.control.setDouble(NodePath("/dev2345/demods/0/timeconstant"), 0.002);
  bool restarted = false;
  while (!restarted && std::chrono::steady_clock::now() < deadline) {
    restarted = m.progress() < 0.01;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(restarted) << "progress " << m.progress();
  EXPECT_FALSE(m.finished());
  PathNodeMap read;
  m.read(read);
  ASSERT_EQ(read.count(kSample0), 1U);
  const CoreSpectrumWave& wave = spectrumNode(read, kSample0).lastChunk().samples.back();
  const DemodulatorFilter filter{
      static_cast<std::uint64_t>(f.control.getInt(NodePath("/dev2345/demods/0/order")))};
  EXPECT_DOUBLE_EQ(wave.bandwidth,
                   filter.timeConstantToBandwidthNep(
                       f.control.getDouble(NodePath("/dev2345/demods/0/timeconstant"))));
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
