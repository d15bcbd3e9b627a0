#include "modules/recorder/recorder_module.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/logging/severity.hpp"
#include "modules/framework/test_module.hpp"
#include "modules/recorder/recorder_fixture.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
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
