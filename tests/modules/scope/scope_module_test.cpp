/*
 * Drives the whole scope module against a simulated server: shots are streamed over a connection,
 * the module's worker turns them into records, and the tests fetch these through the module's own
 * calls. The fixture owns both ends, with one session for the module and another through which a
 * test sets device nodes. The usual order is to set the options, subscribe, execute, poll until
 * enough records are counted, and then read, which takes the finished records out of the module.
 * Shots keep coming while a test polls, so the checks rely on lower bounds and deadlines rather
 * than exact counts.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>

#include <boost/filesystem/operations.hpp>

#include "connection_factory/brief_binmsg.hpp"
#include "foundation/threading/exception_carrier.hpp"
#include "modules/framework/test_module.hpp"
#include "modules/scope/scope_module.hpp"
#include "nodedata/qv_data.hpp"
#include "paths/node_path.hpp"
#include "session/client_session.hpp"
#include "simserver/sim_server.hpp"
#include "support/saved_files.hpp"
#include "support/test_folder.hpp"

namespace qvn::test {
namespace {

constexpr const char* kWave = "/dev2345/scopes/0/wave";

// A running scope module over its own session to a simulated server whose
// device dev2345 streams scope shots of 1024 samples.
struct ScopeOnSimServer {
  static simserver::SimServerOptions serverOptions() {
    simserver::SimServerOptions options;
    options.devices = {"dev2345"};
    return options;
  }

  // The comma expression connects the session before the module is given it. Members are built in
  // the order of their declaration, so the server has its port before a session asks for it, and
  // the module comes last.
  ScopeOnSimServer()
      : session("127.0.0.1", server.port(), makeBinmsgWithHelloLimit(std::chrono::seconds(10)),
                6),
        module((session.connect(), std::make_shared<ScopeModule>(carrier, session,
                                                                 folder.path().string(), ""))) {
    module->start();
    control.connect();
  }
  // The worker must be joined while the session, carrier and server still exist; they are
  // destroyed after this body has run.
  ~ScopeOnSimServer() {
    module->requestStop();
    module->join();
  }

  // Starts the shots and the module in `mode`; the read after `records`
  // records have finished.
  PathNodeMap recordsInMode(std::int64_t mode, std::int64_t records) {
    awaitRecords(mode, records);
    PathNodeMap read;
    module->read(read);
    return read;
  }

  // Gives up without an error after 20 seconds, leaving it to the caller's checks to fail on the
  // missing records. Polling progress along the way also exercises it while the worker is busy.
  void awaitRecords(std::int64_t mode, std::int64_t records) {
    control.setInt(NodePath("/dev2345/scopes/0/length"), 1024);
    control.setDouble(NodePath("/dev2345/scopes/0/trigholdoff"), 0.0);
    control.setInt(NodePath("/dev2345/scopes/0/enable"), 1);
    module->setInt("mode", mode);
    module->subscribe(kWave);
    module->execute();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (module->getInt("records") < records && std::chrono::steady_clock::now() < deadline) {
      // Read while the worker takes the shots.
      const double progress = module->progress();
      EXPECT_TRUE(progress >= 0.0 && progress <= 1.0) << progress;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  simserver::SimServer server{serverOptions()};
  TestFolder folder;
  threading::ExceptionCarrier carrier{16};
  // The module's session belongs to the module thread; the test uses its own.
  ClientSession session;
  ClientSession control{"127.0.0.1", server.port(),
                        makeBinmsgWithHelloLimit(std::chrono::seconds(10)), 6};
  std::shared_ptr<ScopeModule> module;
};

// The reference points into read, so the map must outlive it. A missing path or another data type
// ends in an exception from at or from the cast, since the function has to return a reference.
const qvData<CoreScopeWave>& scopeNode(const PathNodeMap& read) {
  EXPECT_EQ(read.count(kWave), 1U);
  return dynamic_cast<const qvData<CoreScopeWave>&>(*read.at(kWave));
}

// The module is started but never executed here, so no shots interfere and the values come from
// the option handling alone.
TEST(ScopeModule, OptionParametersUndoWhatTheyCannotTake) {
  ScopeOnSimServer f;
  ScopeModule& m = *f.module;
  const std::pair<const char*, std::int64_t> defaults[] = {
      {"historylength", 100}, {"clearhistory", 0}, {"records", 0},       {"error", 0},
      {"mode", 1},            {"lastreplace", 0},  {"averager/weight", 10},
      {"averager/restart", 0}, {"averager/resamplingmode", 0},           {"fft/window", 0},
      {"fft/power", 0},       {"fft/spectraldensity", 0}};
  for (const auto& [name, value] : defaults) {
    EXPECT_EQ(m.getInt(name), value) << name;
  }
  EXPECT_EQ(m.getDouble("externalscaling"), 1.0);

  m.setInt("mode", 3);
  // setInt does not refuse mode 2 itself: the error comes out of the next call, once, and after
  // that the mode reads 3 again. The values 7 and -1 are undone without an error.
  m.setInt("mode", 2);
  EXPECT_EQ(failure([&] { m.getInt("mode"); }), "Unsupported scope module mode.");
  EXPECT_EQ(m.getInt("mode"), 3);
  for (std::int64_t bad : {7, -1}) {
    m.setInt("mode", bad);
    EXPECT_EQ(m.getInt("mode"), 3) << bad;
  }
  struct Case {
    const char* name;
    std::int64_t value;
    std::int64_t readBack;
  };
  // The order matters: a refused value reads back as the last accepted one, so 19, 7 and -2 all
  // give the 16 set first. History lengths are clamped instead, to 0 and to 2^32 - 1, and
  // clearhistory falls back to 0 by itself.
  const Case cases[] = {
      {"fft/window", 16, 16},         {"fft/window", 19, 16},
      // Guards against a window the window factory does not make: the
      // worker would end at the next shot in mode 3.
      {"fft/window", 7, 16},          {"fft/window", -2, 16},
      {"averager/resamplingmode", 1, 1}, {"averager/resamplingmode", 2, 1},
      {"historylength", -5, 0},       {"historylength", std::int64_t{1} << 40, 4294967295},
      {"clearhistory", 1, 0},
  };
  for (const Case& c : cases) {
    m.setInt(c.name, c.value);
    EXPECT_EQ(m.getInt(c.name), c.readBack) << c.name << " " << c.value;
  }
  EXPECT_EQ(failure([&] { m.setInt("records", 3); }), "Path records is read-only.");
}

// Mode 0 keeps the raw int16 samples and passes the scale factor beside them: a peak of 16384
// times 1 / 32768 is 0.5.
TEST(ScopeModule, PassThroughRecordsHoldTheShotsAsReceived) {
  ScopeOnSimServer f;
  const PathNodeMap read = f.recordsInMode(0, 2);
  const auto& node = scopeNode(read);
  ASSERT_GE(node.chunkCount(), 2U);
  for (const auto& record : node.chunks()) {
    EXPECT_TRUE(record->header->isFinished());
    const CoreScopeWave& wave = record->samples.back();
    EXPECT_EQ(wave.int16Samples.size(), 1024U);
    EXPECT_FLOAT_EQ(wave.channelscaling[0], 1.0f / 32768);
    std::int16_t peak = 0;
    for (std::int16_t v : wave.int16Samples) {
      peak = std::max<std::int16_t>(peak, static_cast<std::int16_t>(std::abs(v)));
    }
    EXPECT_NEAR(peak, 16384, 200) << "a sine at half full scale";
  }
  // Shots may have finished since the first read, so a second one may well return records. Their
  // creation time tells them from those already handed over, which a count could not.
  PathNodeMap again;
  f.module->read(again);
  if (again.count(kWave) != 0) {
    for (const auto& record : dynamic_cast<const qvData<CoreScopeWave>&>(*again.at(kWave)).chunks()) {
      EXPECT_NE(record->header->createdtimestamp, node.chunks().front()->header->createdtimestamp)
          << "a finished record is read once";
    }
  }
}

// Every read after a lost server raised "Cannot run the command 'read'": the
// records the module held were lost with its worker.
TEST(ScopeModule, RecordsAreReadAfterTheServerStopped) {
  ScopeOnSimServer f;
  f.module->setInt("historylength", 5);
  f.awaitRecords(0, 3);
  f.server.stop();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string lost;
  while (lost.empty() && std::chrono::steady_clock::now() < deadline) {
    // The lost connection is noticed by the worker and raised in this thread by a module call, so
    // progress is polled until it throws. The read below must still work after that.
    lost = failure([&] { f.module->progress(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(lost.find("connection"), std::string::npos) << lost;
  PathNodeMap read;
  f.module->read(read);
  const auto& node = scopeNode(read);
  ASSERT_GE(node.chunkCount(), 1U);
  // The upper bound is the history length set above.
  EXPECT_LE(node.chunkCount(), 5U);
  EXPECT_TRUE(node.chunks().front()->header->isFinished());
  EXPECT_EQ(node.chunks().front()->samples.back().int16Samples.size(), 1024U);
  // No more shots can arrive, so here, unlike with a running server, a second read has to come
  // back empty.
  PathNodeMap again;
  f.module->read(again);
  EXPECT_EQ(again.count(kWave), 0U) << "the records are handed over once";
}

// Mode 1 applies the scale factor, so a raw peak of 16384 becomes 0.5 in float. Weight 1 keeps
// shots of differing phase from averaging the sine down.
TEST(ScopeModule, AveragedAndSpectrumRecordsAreScaled) {
  {
    ScopeOnSimServer f;
    f.module->setInt("averager/weight", 1);
    const PathNodeMap read = f.recordsInMode(1, 1);
    const auto& node = scopeNode(read);
    ASSERT_GE(node.chunkCount(), 1U);
    const CoreScopeWave& wave = node.chunks().front()->samples.back();
    const auto [values, count] = wave.floatChannelSamples(0);
    ASSERT_EQ(count, 1024U);
    float peak = 0;
    for (std::size_t i = 0; i < count; ++i) {
      peak = std::max(peak, std::fabs(values[i]));
    }
    EXPECT_NEAR(peak, 0.5f, 0.01f);
    EXPECT_EQ(wave.channelmath[0], 0U);
  }
  {
    ScopeOnSimServer f;
    f.module->setInt("fft/window", 1);
    const PathNodeMap read = f.recordsInMode(3, 1);
    const auto& node = scopeNode(read);
    ASSERT_GE(node.chunkCount(), 1U);
    const CoreScopeWave& wave = node.chunks().front()->samples.back();
    const auto [bins, count] = wave.floatChannelSamples(0);
    ASSERT_EQ(count, 512U);
    // The search starts at bin 1 to pass over the constant part. Bins lie 1 / (1024 * dt) apart,
    // and the top one may be off the true frequency by up to one bin.
    std::size_t top = 1;
    for (std::size_t k = 1; k < count; ++k) {
      top = bins[k] > bins[top] ? k : top;
    }
    const double frequency = f.control.getDouble(NodePath("/dev2345/oscs/0/freq"));
    EXPECT_NEAR(static_cast<double>(top) / (1024 * wave.dt), frequency, 1.0 / (1024 * wave.dt));
    // Hann's scalloping loss is at most 1.42 dB.
    EXPECT_GT(bins[top], 0.5 * 0.84);
    EXPECT_LT(bins[top], 0.5 * 1.01);
  }
}

// Short frames (encoding 2) carry no segment total, so only the first segment
// of a shot has a place; extended frames (encoding 5) carry it. Guards against
// a worker that died when a segment without a place came after a read had
// moved every finished record out.
TEST(ScopeModule, ReadsDuringMultiSegmentShotsKeepTheWorkerInEveryMode) {
  // Six runs, each with its own server and module, so an error in one cannot carry over into the
  // next.
  for (std::int64_t encoding : {2, 5}) {
    for (std::int64_t mode : {0, 1, 3}) {
      SCOPED_TRACE("encoding " + std::to_string(encoding) + ", mode " + std::to_string(mode));
      ScopeOnSimServer f;
      f.control.setInt(NodePath("/dev2345/scopes/0/encoding"), encoding);
      f.control.setInt(NodePath("/dev2345/scopes/0/segments/count"), 4);
      f.control.setInt(NodePath("/dev2345/scopes/0/length"), 256);
      f.control.setDouble(NodePath("/dev2345/scopes/0/trigholdoff"), 0.0);
      f.control.setInt(NodePath("/dev2345/scopes/0/enable"), 1);
      f.module->setInt("mode", mode);
      f.module->subscribe(kWave);
      f.module->execute();
      std::size_t records = 0;
      std::uint32_t rows = 0;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      // Reading every 20 ms while shots of four segments come in is what makes a read fall between
      // two segments of a shot. Each read takes the finished records out, so they are summed over
      // the reads.
      while (records < 4 && std::chrono::steady_clock::now() < deadline) {
        PathNodeMap read;
        ASSERT_EQ(failure([&] { f.module->read(read); }), "");
        if (read.count(kWave) != 0) {
          for (const auto& record : scopeNode(read).chunks()) {
            // A record that a read returns unfinished does not count towards the four.
            records += record->header->isFinished() ? 1 : 0;
            rows = std::max(rows, record->header->gridrows);
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      EXPECT_GE(records, 4U);
      // A failed worker would show as an exception from a module call, so an empty message means
      // that it outlived the reads.
      EXPECT_EQ(failure([&] { f.module->getInt("records"); }), "");
      if (mode != 0) {
        EXPECT_EQ(rows, encoding == 5 ? 4U : 1U) << "segments per record";
      }
    }
  }
}

// save writes what the module holds at that moment, while saveResults writes the records handed to
// it, here those of the earlier read. Both files must land in the module's own folder.
TEST(ScopeModule, SaveByNameAndSavingGivenResultsBothReachItsSaveThread) {
  ScopeOnSimServer f;
  ScopeModule& m = *f.module;
  m.setString("save/directory", f.folder.path().string());
  m.setInt("save/fileformat", 1);
  const PathNodeMap read = f.recordsInMode(0, 1);
  ASSERT_GE(scopeNode(read).chunkCount(), 1U);
  // The read took every record out, and a save of nothing writes nothing: a
  // shot finished after the read (the count may lag the read by one) is held.
  const std::int64_t records = m.getInt("records");
  const auto held = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (m.getInt("records") < records + 2 && std::chrono::steady_clock::now() < held) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GE(m.getInt("records"), records + 2);

  m.save("byname");
  EXPECT_EQ(m.getString("save/filename"), "byname");
  EXPECT_TRUE(waitForCsv(f.folder.path(), "byname"));

  // Written into the module's save folder whatever directory the settings name.
  SaveSettings settings;
  settings.fileFormat = 1;
  settings.directory = (f.folder.path() / "elsewhere").string();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The save flag falls back to 0 once the first save is done. Waiting for that keeps the second
  // request from overlapping it.
  while (m.getInt("save/save") != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  m.saveResults(read, "given", settings, DeviceType());
  EXPECT_TRUE(waitForCsv(f.folder.path(), "given"));
  // Checked after the file has turned up, because a missing folder would prove nothing before the
  // save has run.
  EXPECT_FALSE(boost::filesystem::exists(settings.directory));
}

}  // namespace
}  // namespace qvn::test
