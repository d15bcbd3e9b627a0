#include "modules/recorder/recorder_module.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connection_factory/brief_binmsg.hpp"
#include "foundation/logging/severity.hpp"
#include "modules/framework/test_module.hpp"
#include "modules/recorder/recorder_fixture.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/node_values.hpp"
#include "support/saved_files.hpp"

namespace qvn {
namespace {

using test::failure;
using test::RecorderOnSimServer;

TEST(RecorderParametersTest, FactoryArgumentsReadBack) {
  struct Row {
    double bufferSize;
    int flags;
    double readBufferSize;
  };
  for (const Row& row : {Row{1.5, 3, 1.5}, Row{0.0, 1, 1.0}, Row{0.5, 9, 1.0}}) {
    RecorderOnSimServer f(row.bufferSize, row.flags);
    EXPECT_EQ(f.module->getDouble("buffersize"), row.readBufferSize);
    EXPECT_EQ(f.module->getInt("flags"), row.flags);
    EXPECT_TRUE(f.module->finished());
  }
}

// Guards against signed bindings: a negative history length or flag word
// read back as set, and 2^40 beyond what the unsigned members hold.
TEST(RecorderParametersTest, FlagsAndHistoryLengthClampToTheirUnsignedMembers) {
  RecorderOnSimServer f;
  CoreModule& m = *f.module;
  struct Row {
    std::int64_t set;
    std::int64_t read;
  };
  for (const char* name : {"flags", "historylength"}) {
    for (const Row& row : {Row{-5, 0}, Row{std::int64_t{1} << 40, 4294967295}, Row{6, 6}}) {
      m.setInt(name, row.set);
      EXPECT_EQ(m.getInt(name), row.read) << name << " " << row.set;
    }
  }
}

TEST(RecorderParametersTest, BufferSizeDurationAndDelayFollowEachOther) {
  RecorderOnSimServer f;
  CoreModule& m = *f.module;
  test::LogCapture log(logging::trace);
  m.setDouble("0/duration", 0.0);
  EXPECT_EQ(m.getDouble("0/duration"), 1e-6);
  EXPECT_TRUE(log.contains("Duration must not be smaller or equal zero. Will change it to 1 us."));
  m.setDouble("buffersize", 0.05);
  EXPECT_EQ(m.getDouble("buffersize"), 0.1);
  m.setDouble("buffersize", 1.0);

  m.setDouble("0/duration", 2.0);
  EXPECT_DOUBLE_EQ(m.getDouble("buffersize"), 2.2);
  EXPECT_TRUE(log.contains("Updated the SW trigger buffer size automatically to 2.2s in order to "
                           "match the requested recording time."));
  m.setDouble("0/duration", 0.1);
  EXPECT_EQ(m.getDouble("buffersize"), 1.0);

  // Taken as set; the next change of the window pulls it in.
  m.setDouble("0/delay", -5.0);
  EXPECT_EQ(m.getDouble("0/delay"), -5.0);
  m.setDouble("0/duration", 0.2);
  EXPECT_DOUBLE_EQ(m.getDouble("0/delay"), -0.9);

  m.setDouble("0/delay", -0.001);
  m.setDouble("0/duration", 2.0);
  m.setDouble("buffersize", 1.0);
  EXPECT_DOUBLE_EQ(m.getDouble("0/duration"), 0.9);
  EXPECT_EQ(m.getDouble("0/delay"), -0.001);
}

TEST(RecorderParametersTest, TriggerSourcesMustBeAbsoluteOrHaveADevice) {
  RecorderOnSimServer f;
  CoreModule& m = *f.module;
  m.setString("0/triggernode", "demods/0/sample.x");
  EXPECT_EQ(failure([&] { m.getString("0/triggernode"); }),
            "The parameter 'trigger/0/triggernode' must be an absolute path.");
  m.setString("0/triggernode", "");
  m.setString("0/path", "demods/0/sample");
  EXPECT_EQ(failure([&] { m.getString("0/path"); }),
            "Device has not been set. The parameter 'trigger/device' must be set to a device ID "
            "in order for the recorder module to work.");
  m.setString("device", "dev2345");
  EXPECT_EQ(failure([&] { m.getInt("0/grid/rows"); }), "");
  m.setInt("0/grid/rows", 0);
  EXPECT_EQ(m.getInt("0/grid/rows"), 1);
  m.setInt("forcetrigger", 1);
  EXPECT_EQ(m.getInt("forcetrigger"), 0);
  // The keywords store their codes unchanged.
  m.setString("0/eventcount/mode", "every_sample");
  EXPECT_EQ(m.getInt("0/eventcount/mode"), 0);
  m.setString("0/eventcount/mode", "incrementing_counter");
  EXPECT_EQ(m.getInt("0/eventcount/mode"), 1);
}

TEST(RecorderReadTest, ATimedOutReadLeavesTheResultsForTheNext) {
  RecorderOnSimServer f;
  auto& recorder = dynamic_cast<RecorderModule&>(*f.module);
  recorder.setReadTimeout(std::chrono::milliseconds(0));
  PathNodeMap out;
  EXPECT_EQ(failure([&] { recorder.read(out); }), "Timeout during read.");
  recorder.setReadTimeout(std::chrono::milliseconds(8000));
  EXPECT_EQ(failure([&] { recorder.read(out); }), "");
  EXPECT_EQ(out.count("/buffersize"), 1U);
}

TEST(RecorderReadTest, AReadAfterTheThreadStoppedReturnsNoRecording) {
  RecorderOnSimServer f;
  f.module->requestStop();
  f.module->join();
  PathNodeMap out;
  EXPECT_EQ(failure([&] { f.module->read(out); }), "");
  for (const auto& entry : out) {
    EXPECT_NE(entry.first.rfind("/dev2345", 0), 0U) << entry.first;
  }
}

// 1 ms over 500 columns of a 60 MHz clock is 120 ticks a column; duration
// over columns, then over the time base, came out at 119.
TEST(RecorderGridTest, ColumnTicksAreDurationOverColumnsTimesTimeBase) {
  RecorderOnSimServer f;
  CoreModule& m = *f.module;
  m.setString("device", "dev2345");
  m.setDouble("buffersize", 0.2);
  m.setInt("0/type", 0);
  m.setInt("0/grid/mode", 1);
  m.setInt("0/grid/rows", 2);
  m.setInt("0/grid/cols", 500);
  m.setDouble("0/duration", 0.001);
  m.setDouble("0/delay", 0.0);
  m.setInt("0/count", 1);
  m.subscribe("/dev2345/demods/0/sample");
  m.execute();
  ASSERT_TRUE(test::eventually([&] { return m.finished(); }));
  PathNodeMap out;
  m.read(out);
  ASSERT_EQ(out.count("/dev2345/demods/0/sample"), 1U);
  const QvNode& grid = *out.at("/dev2345/demods/0/sample");
  ASSERT_FALSE(grid.empty());
  EXPECT_DOUBLE_EQ(grid.lastChunkHeader()->gridcoldelta, 120.0 / 60e6);
}

constexpr const char* kSample = "/dev2345/demods/0/sample";

// A recorder of kSample in grid mode of 4 rows and 10 columns that triggers
// at every rising edge of the trigger input, the frame beginning at it.
void setGridOnTriggerInput(CoreModule& m, bool awgControl, int repetitions, int count) {
  m.setString("device", "dev2345");
  m.setDouble("buffersize", 0.2);
  m.setString("0/triggernode", std::string(kSample) + ".TrigIn3");
  m.setInt("0/type", 6);
  m.setDouble("0/holdoff/time", 0.0);
  m.setDouble("0/duration", 0.01);
  m.setDouble("0/delay", 0.0);
  m.setInt("awgcontrol", awgControl ? 1 : 0);
  m.setInt("0/grid/mode", 1);
  m.setInt("0/grid/rows", 4);
  m.setInt("0/grid/cols", 10);
  m.setInt("0/grid/repetitions", repetitions);
  m.setInt("0/count", count);
  m.subscribe(kSample);
}

// Rows from the trigger word (bits 18 and up) under AWG control. A grid
// counted as complete after rows x repetitions frames whatever their rows:
// with every row 0, four triggers went into one grid (where each makes its
// own) and count 1 finished four triggers late.
TEST(RecorderGridTest, AnAwgControlledGridIsCompleteOnceACellHoldsItsRepetitions) {
  struct Case {
    std::vector<std::uint32_t> rows;  // of the trigger periods in turn
    int repetitions;
    int count;
  };
  const Case cases[] = {{{0}, 1, 1}, {{0}, 1, 2}, {{0}, 2, 1}, {{0}, 2, 2},
                        {{0, 0, 1}, 1, 2}, {{0, 0, 1}, 2, 2}, {{0, 0, 1, 2, 3}, 1, 2},
                        {{0, 0, 1, 2, 3}, 2, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "rows " << ::testing::PrintToString(c.rows)
                                      << " repetitions " << c.repetitions << " count "
                                      << c.count);
    simserver::SimServerOptions options;
    options.triggerPeriod = 0.05;
    options.triggerRows = c.rows;
    RecorderOnSimServer f(0.0, 1, options);
    CoreModule& m = *f.module;
    setGridOnTriggerInput(m, true, c.repetitions, c.count);
    m.execute();
    ASSERT_TRUE(test::eventually([&] { return m.finished(); }));
    PathNodeMap out;
    m.read(out);
    ASSERT_EQ(out.count(kSample), 1U);
    const QvNode& grids = *out.at(kSample);
    // The trigger period in ticks of dev2345's 60 MHz clock.
    const std::uint64_t period = 3000000;
    const auto rowOf = [&](std::uint64_t p) { return c.rows[p % c.rows.size()]; };
    ASSERT_EQ(grids.chunkCount(), static_cast<std::uint64_t>(c.count));
    std::uint64_t next = 0;
    for (std::uint64_t g = 0; g < grids.chunkCount(); ++g) {
      const ChunkHeader& header = *grids.chunkHeader(g);
      EXPECT_TRUE(header.isFinished()) << g;
      const std::uint64_t first = header.createdtimestamp / period;
      // A grid is finished at the frame that begins the next one.
      const std::uint64_t end = header.changedtimestamp / period;
      if (g != 0) {
        EXPECT_EQ(first, next) << "grid " << g << " begins at the trigger after the last";
        EXPECT_EQ(rowOf(first), 0U) << g;
      }
      // One frame per period; a frame of row 0 begins a new grid once some
      // row of this one was taken `repetitions` times.
      std::map<std::uint32_t, int> taken{{rowOf(first), 1}};
      std::uint64_t p = first + 1;
      for (;; ++p) {
        int most = 0;
        for (const auto& entry : taken) {
          most = std::max(most, entry.second);
        }
        if (rowOf(p) == 0 && most >= c.repetitions) {
          break;
        }
        ++taken[rowOf(p)];
      }
      EXPECT_EQ(end, p) << "grid " << g << " from period " << first;
      EXPECT_EQ(header.activerow, rowOf(p - 1)) << g;
      next = end;
    }
  }
}

// Grids of one row, a grid per trigger, of two demodulators while the one
// not triggered on stops for a while: its frames in that gap hold no values.
// Such a grid never counted as complete, so the next trigger's frame went on
// in it, under the header of the trigger before, and grids went missing.
TEST(RecorderGridTest, AFrameInASampleGapIsAGridOfItsOwn) {
  simserver::SimServerOptions options;
  options.triggerPeriod = 0.05;
  RecorderOnSimServer f(0.0, 0, options);
  ClientSession control{"127.0.0.1", f.server.port(),
                        test::makeBinmsgWithHelloLimit(std::chrono::seconds(10)), 6};
  control.connect();
  control.setInt(NodePath("/dev2345/demods/1/enable"), 1);
  CoreModule& m = *f.module;
  setGridOnTriggerInput(m, false, 1, 40);
  m.setString("0/triggernode", "/dev2345/demods/1/sample.TrigIn3");
  m.setInt("0/grid/rows", 1);
  m.subscribe("/dev2345/demods/1/sample");
  m.execute();
  // A few grids first: the gap falls within the recording.
  ASSERT_TRUE(test::eventually([&] { return m.progress() >= 0.1; }));
  control.setInt(NodePath("/dev2345/demods/0/enable"), 0);
  // Longer than the recorder's window: frames are cut while it lasts.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  control.setInt(NodePath("/dev2345/demods/0/enable"), 1);
  ASSERT_TRUE(test::eventually([&] { return m.finished(); }));
  PathNodeMap out;
  m.read(out);
  ASSERT_EQ(out.count(kSample), 1U);
  const auto& grids = static_cast<const qvData<CoreDemodSample>&>(*out.at(kSample));
  ASSERT_EQ(grids.chunkCount(), 40U);
  // The trigger period in ticks of dev2345's 60 MHz clock.
  const std::uint64_t period = 3000000;
  std::uint64_t empty = 0;
  std::uint64_t g = 0;
  for (const auto& chunk : grids.chunks()) {
    const auto& samples = chunk->samples;
    empty += std::all_of(samples.begin(), samples.end(),
                         [](const CoreDemodSample& s) { return std::isnan(s.x); })
                 ? 1
                 : 0;
    const std::uint64_t start = grids.chunkHeader(g)->createdtimestamp;
    if (g != 0) {
      EXPECT_EQ(start - grids.chunkHeader(g - 1)->createdtimestamp, period) << "grid " << g;
    }
    for (const CoreDemodSample& s : samples) {
      if (!std::isnan(s.x)) {
        EXPECT_LT(s.timestamp - start, period / 2) << "grid " << g;
      }
    }
    ++g;
  }
  EXPECT_GE(empty, 2U) << "the gap lies over the frames of some triggers";
}

// Endless grids of 4 rows at 3 repetitions: the progress is the part of the
// grid being filled, every row at every repetition. It counted the rows of one
// pass, and so read 1 from the fourth frame on, for ever.
TEST(RecorderGridTest, EndlessGridProgressIsThePartOfTheGridBeingFilled) {
  simserver::SimServerOptions options;
  options.triggerPeriod = 0.05;
  RecorderOnSimServer f(0.0, 1, options);
  CoreModule& m = *f.module;
  setGridOnTriggerInput(m, false, 3, 1);
  m.setInt("endless", 1);
  m.execute();
  // Past the first grid of 12 frames.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  std::vector<double> seen;
  for (int k = 0; k < 50; ++k) {
    seen.push_back(m.progress());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  m.finish();
  EXPECT_GE(*std::min_element(seen.begin(), seen.end()), 0.0);
  EXPECT_LE(*std::max_element(seen.begin(), seen.end()), 1.0);
  EXPECT_GT(std::count_if(seen.begin(), seen.end(), [](double p) { return p < 1.0; }), 25)
      << ::testing::PrintToString(seen);
}

// In a continuous plain recording every window moves the chunk each node
// recorded; a node subscribed later begins with its own first window.
TEST(RecorderContinuousTest, ANodeSubscribedLateHoldsOnlyTheWindowsItRecorded) {
  RecorderOnSimServer f;
  CoreModule& m = *f.module;
  m.setString("device", "dev2345");
  m.setDouble("buffersize", 0.2);
  m.setInt("0/type", 0);
  m.subscribe(kSample);
  m.execute();
  // Windows go by without a read, which would begin the chunk lists anew.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const std::string late = "/dev2345/demods/1/sample";
  m.subscribe(late);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  PathNodeMap out;
  m.read(out);
  ASSERT_EQ(out.count(late), 1U);
  ASSERT_EQ(out.count(kSample), 1U);
  QvNode& node = *out.at(late);
  const std::uint64_t chunks = node.chunkCount();
  ASSERT_NE(chunks, 0U);
  EXPECT_LT(chunks, out.at(kSample)->chunkCount());
  node.removeEmptyChunks();
  EXPECT_EQ(node.chunkCount(), chunks) << "no empty chunks before its first window";
  m.finish();
}

// Guards against a level read too early: "0/findlevel" went to 0 before
// "0/level" and "0/hysteresis" were written, so a caller who waited for it and
// then read everything now and then got the level it had set itself.
TEST(RecorderTriggerTest, EveryFoundLevelIsThereOnceFindLevelReadsZero) {
  simserver::SimServerOptions options;
  options.beats = {"dev2345:20,1e-3"};
  RecorderOnSimServer f(0.0, 1, options);
  CoreModule& m = *f.module;
  m.setString("device", "dev2345");
  m.setDouble("buffersize", 0.2);
  m.setString("0/triggernode", std::string(kSample) + ".x");
  m.setInt("0/type", 1);
  m.setInt("endless", 1);
  m.subscribe(kSample);
  m.execute();
  EXPECT_EQ(test::foundLevelsReadStale(m, "0/", 80), 0) << "of 80 requests";
  m.finish();
}

// save() once wrote a MAT file whatever the save settings said.
TEST(RecorderSaveTest, SaveWritesWithTheSaveSettings) {
  RecorderOnSimServer f;
  CoreModule& m = *f.module;
  m.setString("save/directory", f.folder.path().string());
  m.setInt("save/fileformat", 1);
  m.subscribe("/dev2345/demods/0/sample");
  m.setInt("0/type", 0);
  m.execute();
  // A save before the first samples writes nothing: save again until one writes.
  EXPECT_TRUE(test::eventually([&] {
    if (m.getInt("save/save") == 0) {
      m.save("viasave");
    }
    return test::csvFilesOf(f.folder.path(), "viasave") != 0;
  }));
  EXPECT_EQ(m.getString("save/filename"), "viasave");
}

}  // namespace
}  // namespace qvn
