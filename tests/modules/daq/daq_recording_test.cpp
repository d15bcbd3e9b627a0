#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "broker/library_connection_makers.hpp"
#include "connection_factory/main_client_connection_factory.hpp"
#include "modules/daq/daq_fixture.hpp"
#include "modules/daq/vector_splitter.hpp"
#include "paths/node_path.hpp"
#include "simserver/capnp_server.hpp"
#include "support/node_values.hpp"

namespace qvn {
namespace {

using test::DaqOnSimServer;

constexpr double kRecordPi = 3.14159265358979323846;
constexpr double kBeatHz = 4.0;
constexpr double kBeatAmplitude = 1e-3;

simserver::SimServerOptions beatServer(const std::string& beat) {
  simserver::SimServerOptions options = DaqOnSimServer::serverOptions();
  options.beats = {beat};
  return options;
}

struct RecordingOnSimServer : DaqOnSimServer {
  explicit RecordingOnSimServer(const std::string& beat = "dev2345:4,1e-3")
      : DaqOnSimServer(beatServer(beat)) {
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

  // A continuous acquisition of r on rows of 100 columns over 0.1 s; the
  // settings are applied first.
  void recordR(const std::vector<std::pair<std::string, std::int64_t>>& settings = {}) {
    module->setInt("type", 0);
    module->setInt("grid/cols", 100);
    module->setDouble("duration", 0.1);
    for (const auto& [name, value] : settings) {
      module->setInt(name, value);
    }
    module->subscribe("/dev2345/demods/0/sample.r");
    module->execute();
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
  EXPECT_NEAR(std::remainder(apart, 1.0 / kBeatHz), 0.0, 0.002);
}

// API threads read the progress while the worker applies the new count.
TEST(DaqRecordingTest, ACountSetWhileRecordingEndsTheAcquisitionThere) {
  RecordingOnSimServer f;
  DataAcquisitionModule& m = *f.module;
  f.recordR({{"count", 1000}});
  m.setInt("count", 2);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!m.finished() && std::chrono::steady_clock::now() < deadline) {
    EXPECT_LE(m.progress(), 1.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const PathNodeMap out = f.finishAndRead();
  EXPECT_DOUBLE_EQ(m.progress(), 1.0);
  EXPECT_EQ(grid(out, "/dev2345/demods/0/sample.r").chunkCount(), 2u);
}

TEST(DaqRecordingTest, ContinuousRowsJoinWithoutGaps) {
  RecordingOnSimServer f;
  f.recordR({{"grid/rows", 3}});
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

// Outside exact mode a row's columns take whole ticks, cut short (60000.6
// ticks of the 60 MHz clock give 60000), while the rows of a continuous
// acquisition follow each other at the rounded column (60001 ticks).
TEST(DaqRecordingTest, ContinuousRowsFollowTheRoundedSpacingOfTruncatedColumns) {
  RecordingOnSimServer f;
  DataAcquisitionModule& m = *f.module;
  m.setInt("type", 0);
  m.setInt("grid/mode", 2);
  m.setInt("grid/cols", 100);
  m.setInt("grid/rows", 3);
  m.setDouble("duration", 0.1 + 60 * f.timeBase);
  m.subscribe("/dev2345/demods/0/sample.r");
  m.execute();
  const PathNodeMap out = f.finishAndRead();
  const auto& samples = grid(out, "/dev2345/demods/0/sample.r").lastChunk().samples;
  ASSERT_EQ(samples.size(), 300u);
  std::size_t compared = 0;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    const std::size_t earlier = i % 100 == 0 ? i - 100 : i - 1;
    if (samples[i].timestamp == 0 || samples[earlier].timestamp == 0) {
      continue;
    }
    EXPECT_EQ(samples[i].timestamp - samples[earlier].timestamp,
              i % 100 == 0 ? 6000100u : 60000u)
        << i;
    ++compared;
  }
  EXPECT_GT(compared, 250u);
}

// A continuous run executed again once lost up to 0.24 s of rows near its
// start: the exact-mode measurement of the sample interval, repeated in every
// run, rebuilt the schedule from the newest sample and dropped the waiting
// rows; only the first run measured before any row was scheduled.
TEST(DaqRecordingTest, EveryContinuousRunExecutedAgainKeepsItsRowsJoined) {
  struct Case {
    const char* name;
    std::int64_t gridMode;
    double duration;
  };
  // Exact mode makes 10 columns at 1000 samples per second 0.01 s long.
  const std::vector<Case> cases = {{"exact", 4, 0.1}, {"linear", 2, 0.01}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DaqOnSimServer f;
    DataAcquisitionModule& m = *f.module;
    m.setInt("type", 0);
    m.setInt("grid/mode", c.gridMode);
    m.setInt("grid/rows", 4);
    m.setInt("grid/cols", 10);
    m.setDouble("duration", c.duration);
    m.setInt("count", 5);
    m.subscribe("/dev2345/demods/0/sample.r");
    // Rows may also go by design: a continuous run's trigger queue keeps
    // fewer than 2 x max(buffer count, buffer size / duration) rows, which a
    // refresh made late by a loaded machine overruns now and then. The fault
    // lost rows in every run executed again, so a run with a gap is executed
    // once more: three runs after the first must keep their rows joined,
    // within eight executions.
    int joinedAgain = 0;
    std::string gaps;
    for (int run = 0; run < 8 && joinedAgain < 3; ++run) {
      SCOPED_TRACE("run " + std::to_string(run));
      m.execute();
      ASSERT_TRUE(test::eventually([&] { return m.finished(); }));
      PathNodeMap out;
      m.read(out);
      ASSERT_EQ(out.count("/dev2345/demods/0/sample.r"), 1u);
      const qvData<CoreDouble>& node = grid(out, "/dev2345/demods/0/sample.r");
      EXPECT_EQ(node.chunkCount(), 5u);
      std::vector<std::uint64_t> rowStarts;
      std::uint64_t rowStep = 0;
      for (const auto& chunk : node.chunks()) {
        ASSERT_EQ(chunk->samples.size(), 40u);
        rowStep = 10 * (chunk->samples[1].timestamp - chunk->samples[0].timestamp);
        for (std::size_t i = 0; i < chunk->samples.size(); ++i) {
          ASSERT_FALSE(std::isnan(chunk->samples[i].value)) << "cell " << i;
          if (i % 10 == 0) {
            rowStarts.push_back(chunk->samples[i].timestamp);
          }
        }
      }
      std::vector<std::uint64_t> steps;
      for (std::size_t i = 1; i < rowStarts.size(); ++i) {
        steps.push_back(rowStarts[i] - rowStarts[i - 1]);
      }
      if (steps == std::vector<std::uint64_t>(steps.size(), rowStep)) {
        joinedAgain += run > 0 ? 1 : 0;
      } else {
        gaps += "run " + std::to_string(run) + ", row steps of " + std::to_string(rowStep) +
                ": " + ::testing::PrintToString(steps) + "\n";
      }
    }
    EXPECT_EQ(joinedAgain, 3) << gaps;
  }
}

// Feeds a subscribed demodulator stream through a splitter until `wanted`
// samples have left it in portions of at most 65536 with consecutive stamps.
void expectConsecutivePortions(ClientSession& session, const std::string& path,
                               std::uint64_t wanted) {
  session.subscribe(NodePath(path));
  VectorSplitter splitter(session);
  auto event = std::make_unique<QVEvent>();
  event->value = event->data;
  std::uint64_t samples = 0;
  std::uint64_t vectorsSeen = 0;
  std::uint64_t next = 0;
  std::uint64_t step = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (samples < wanted && std::chrono::steady_clock::now() < deadline) {
    if (!splitter.emitNext(*event)) {
      if (!session.pollEvent(*event, 100)) {
        continue;
      }
      vectorsSeen += event->valueType == QV_VALUE_TYPE_WMB_DEMODULATOR_VECTOR ? 1 : 0;
      splitter.feed(*event);
      if (!splitter.emitNext(*event)) {
        continue;
      }
    }
    ASSERT_EQ(event->valueType, QV_VALUE_TYPE_DEMOD_SAMPLE);
    ASSERT_LE(event->count, VectorSplitter::kMaxPortion);
    const auto* portion = static_cast<const QVDemodSample*>(event->value);
    for (std::uint32_t i = 0; i < event->count; ++i) {
      if (samples > 0) {
        if (step == 0) {
          step = portion[i].timestamp - next;
        }
        ASSERT_EQ(portion[i].timestamp, next + step) << samples;
      }
      next = portion[i].timestamp;
      ++samples;
    }
  }
  EXPECT_GE(samples, wanted);
  EXPECT_GT(vectorsSeen, 0u);
}

TEST(DaqRecordingTest, VectorStreamLeavesTheSplitterInConsecutivePortions) {
  simserver::SimServerOptions options = DaqOnSimServer::serverOptions();
  options.demodRate = 100000;
  simserver::SimServer server(options);
  ClientSession session("127.0.0.1", server.port(),
                        test::makeBinmsgWithHelloLimit(std::chrono::seconds(10)), 6);
  session.connect();
  expectConsecutivePortions(session, "/dev12000/demods/0/sample", 150000);
}

// A kernel streams any device's demodulator samples as demodulator vectors.
TEST(DaqRecordingTest, KernelVectorStreamLeavesTheSplitterInConsecutivePortions) {
  simserver::SimServerOptions options = DaqOnSimServer::serverOptions();
  options.demodRate = 100000;
  options.capnp = true;
  simserver::SimServer server(options);
  MainClientConnectionFactory factory(libraryConnectionMakers());
  ClientSession session("127.0.0.1", server.capnp().orchestratorPort(),
                        factory.makeClientConnection(ServerKind::automatic), 6);
  session.connect();
  expectConsecutivePortions(session, "/dev2345/demods/0/sample", 150000);
}

TEST(DaqRecordingTest, ReadTimesOutWhileTheThreadStallsAndDeliversLater) {
  RecordingOnSimServer f;
  DataAcquisitionModule& m = *f.module;
  m.setReadTimeout(std::chrono::milliseconds(100));
  f.recordR();
  f.finishAndRead();
  std::atomic<bool> stalled{false};
  std::thread stall([&] {
    m.onWorker([&] {
      stalled = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
    });
  });
  while (!stalled) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  PathNodeMap out;
  try {
    m.read(out);
    ADD_FAILURE() << "no time-out";
  } catch (const std::exception& error) {
    EXPECT_STREQ(error.what(), "Timeout during read.");
  }
  stall.join();
  // The transfer was served after all; the next read hands it over.
  m.read(out);
}

TEST(DaqRecordingTest, FindLevelTakesTheMiddleOfTheSwing) {
  // Two periods within the evaluator's 0.1 s window.
  RecordingOnSimServer f("dev2345:20,1e-3");
  DataAcquisitionModule& m = *f.module;
  m.setString("triggernode", "/dev2345/demods/0/sample.x");
  m.setInt("type", 1);
  m.setDouble("level", 0.5);
  m.setInt("findlevel", 1);
  m.setInt("endless", 1);
  m.subscribe("/dev2345/demods/0/sample.x");
  m.execute();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (m.getInt("findlevel") != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(m.getInt("findlevel"), 0);
  EXPECT_NEAR(m.getDouble("level"), 0.0, 1e-5);
  EXPECT_NEAR(m.getDouble("hysteresis"), 0.1 * 2 * kBeatAmplitude, 1e-5);
  // Guards against a level read too early: "findlevel" went to 0 before
  // "level" and "hysteresis" were written, so a caller who waited for it now
  // and then read the level it had set itself.
  EXPECT_EQ(test::foundLevelsReadStale(m, "", 80), 0) << "of 80 requests";
  m.finish();
}

TEST(DaqRecordingTest, EndlessOverwriteKeepsOneGridAcrossReads) {
  RecordingOnSimServer f;
  DataAcquisitionModule& m = *f.module;
  f.recordR({{"endless", 1}, {"grid/overwrite", 1}});
  for (int read = 0; read < 2; ++read) {
    PathNodeMap out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (out.count("/dev2345/demods/0/sample.r") == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      m.read(out);
    }
    const qvData<CoreDouble>& node = grid(out, "/dev2345/demods/0/sample.r");
    EXPECT_EQ(node.chunkCount(), 1u);
    EXPECT_NEAR(node.lastChunk().samples.at(0).value, kBeatAmplitude, 1e-12);
  }
  m.finish();
}

// Rows written again in an endless grid still scroll: once the first pass
// was done, every frame landed on the top row and its predecessor was lost.
TEST(DaqRecordingTest, AnOverwrittenWaterfallKeepsTheLatestFramesInOrder) {
  RecordingOnSimServer f;
  DataAcquisitionModule& m = *f.module;
  f.recordR({{"endless", 1}, {"grid/overwrite", 1}, {"grid/waterfall", 1}, {"grid/rows", 3}});
  // Frames of 0.1 s. A slow start under load may leave rows unwritten for
  // any fixed wait: read until the bottom row holds a frame and the top row
  // has moved on since, so that a row was written again.
  const std::string path = "/dev2345/demods/0/sample.r";
  PathNodeMap out;
  std::uint64_t firstFullTop = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    m.read(out);
    if (out.count(path) != 0 && !grid(out, path).empty()) {
      const auto& samples = grid(out, path).lastChunk().samples;
      if (samples.size() == 300 && samples.back().timestamp != 0) {
        if (firstFullTop == 0) {
          firstFullTop = samples.front().timestamp;
        } else if (samples.front().timestamp != firstFullTop) {
          break;
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  m.finish();
  ASSERT_NE(firstFullTop, 0u);
  const auto& samples = grid(out, path).lastChunk().samples;
  ASSERT_EQ(samples.size(), 300u);
  const std::uint64_t spacing = samples[1].timestamp - samples[0].timestamp;
  // Each row's frame is the one just before the frame of the row above it.
  for (std::size_t row = 1; row < 3; ++row) {
    EXPECT_EQ(samples[row * 100 - 100].timestamp, samples[row * 100 + 99].timestamp + spacing)
        << row;
  }
}

// Every frame passes the transform thread: once it ended by an error, a caller
// polling finished() waited for ever.
TEST(DaqRecordingTest, AnEndedTransformThreadEndsTheModule) {
  RecordingOnSimServer f;
  DataAcquisitionModule& m = *f.module;
  m.setInt("type", 0);
  m.setInt("grid/cols", 64);
  m.setDouble("duration", 0.05);
  m.setInt("spectrum/enable", 1);
  m.setInt("fft/window", 5);
  m.subscribe("/dev2345/demods/0/sample.xiy.fft.abs");
  m.execute();
  // Sets keep arriving: the worker, stopping itself, once waited for itself to
  // apply them and ended by a set time-out in place of the transform's error.
  std::mutex mutex;
  std::vector<std::string> errors;
  const auto note = [&](const std::string& error) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!error.empty() && error.find("has ended.") == std::string::npos) {
      errors.push_back(error);
    }
  };
  std::atomic<bool> polling{true};
  std::thread setter([&] {
    while (polling) {
      note(test::failure([&] { m.setInt("historylength", 100); }));
    }
  });
  const std::string ended = "the worker thread of the module 'dataAcquisitionModule' has ended.";
  std::string last;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (last.find(ended) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    last = test::failure([&] { m.finished(); });
    note(last);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  polling = false;
  setter.join();
  EXPECT_EQ(last, "Cannot run the command 'finished': " + ended);
  EXPECT_EQ(errors, std::vector<std::string>{"Unknown FFT window function."});
  // Commands end too (the first may name the sets it discarded).
  EXPECT_THAT(test::failure([&] { m.execute(); }), ::testing::EndsWith(ended));
}

TEST(DaqRecordingTest, ReadAfterTheThreadStoppedReturnsNothing) {
  RecordingOnSimServer f;
  f.recordR();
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
