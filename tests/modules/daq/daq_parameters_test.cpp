/*
 * Checks how the data acquisition module stores, limits, derives and refuses its parameters, on a
 * simulated server. The tests drive a module through sets, which are queued for its worker thread,
 * and gets, which wait for them, so an error met while applying a queued set is thrown by the next
 * get, where failure() collects its text. onWorker() runs a lambda on that thread to read the
 * module's members, which can differ from the parameter a get returns. A log capture has to exist
 * before the set it watches, and is checked after a get has waited for that set.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/logging/severity.hpp"
#include "modules/daq/daq_fixture.hpp"
#include "support/log_capture.hpp"

namespace qvn {
namespace {

using test::DaqOnSimServer;
using test::failure;

// Counts messages equal to the whole text, not those that merely contain it.
std::size_t countOf(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), text));
}

TEST(DaqParametersTest, NewModuleHoldsTheDefaults) {
  DaqOnSimServer f;
  DataAcquisitionModule& m = *f.module;
  const std::pair<const char*, double> doubles[] = {
      {"buffersize", 1.0},     {"refreshrate", 5.0}, {"spectrum/frequencyspan", 13000.0},
      {"holdoff/time", 0.2},   {"delay", -0.001},    {"duration", 0.01},
      {"pulse/max", 0.001},    {"level", 0.0},       {"hysteresis", 0.0},
      {"bandwidth", 0.0},      {"pulse/min", 0.0}};
  for (const auto& [name, value] : doubles) {
    EXPECT_EQ(m.getDouble(name), value) << name;
  }
  const std::pair<const char*, std::int64_t> ints[] = {
      {"enable", 0},          {"buffercount", 2},        {"flags", 8},
      {"clearhistory", 0},    {"historylength", 100000}, {"endless", 0},
      {"triggered", 0},       {"forcetrigger", 0},       {"awgcontrol", 0},
      {"preview", 0},         {"fft/absolute", 0},       {"fft/window", 1},
      {"spectrum/enable", 0}, {"spectrum/autobandwidth", 0}, {"spectrum/overlapped", 1},
      {"type", 1},            {"edge", 1},               {"count", 1},
      {"findlevel", 0},       {"holdoff/count", 0},      {"bits", 1},
      {"bitmask", 1},         {"eventcount/mode", 1},    {"grid/mode", 4},
      {"grid/cols", 512},     {"grid/rows", 1},          {"grid/repetitions", 1},
      {"grid/rowrepetition", 0}, {"grid/direction", 0},  {"grid/waterfall", 0},
      {"grid/overwrite", 0}};
  for (const auto& [name, value] : ints) {
    EXPECT_EQ(m.getInt(name), value) << name;
  }
  EXPECT_EQ(m.getString("device"), "");
  EXPECT_EQ(m.getString("triggernode"), "");
  // 11 doubles, 31 integers and the 2 strings above make 44. The sum counts these tables, not the
  // module's own list, so an entry added to a table needs the 44 raised with it.
  EXPECT_EQ(std::size(doubles) + std::size(ints) + 2, 44U);
  EXPECT_EQ(m.onWorker([&] { return m.triggerSettings().gridMode; }), 4);
  EXPECT_TRUE(m.finished());
}

TEST(DaqParametersTest, RecordingWindowSizesTheBuffers) {
  DaqOnSimServer f;
  DataAcquisitionModule& m = *f.module;
  {
    test::LogCapture log(logging::trace);
    // At 5 Hz a buffer lasts 1 / 5 = 0.2 s. The 5 s plus the 0.001 s of delay fill 5.001 / 0.2 =
    // 25.005 buffers, rounded up to 26, and one more makes 27. There is one boundary fewer than
    // there are buffers.
    m.setDouble("duration", 5.0);
    EXPECT_EQ(m.getDouble("buffersize"), 0.2);
    EXPECT_EQ(m.getInt("buffercount"), 27);
    EXPECT_EQ(m.onWorker([&] { return m.bufferBoundaries().size(); }), 26U);
    EXPECT_TRUE(log.contains("Updated the Data Acquisition Module buffer size automatically to "
                             "0.2s in order to match the requested recording time."));
  }
  // The span (26 x 0.2 - 0.1 = 5.1 s) now holds delay + duration.
  m.setDouble("delay", -0.05);
  EXPECT_EQ(m.getDouble("duration"), 5.0);
  // 0.5 + 5 s would pass the 5.1 s span, so the delay is cut to 5.1 - 5 = 0.1 s and the duration
  // stays.
  m.setDouble("delay", 0.5);
  EXPECT_NEAR(m.getDouble("delay"), 0.1, 1e-12);
  EXPECT_NEAR(m.getDouble("duration"), 5.0, 1e-12);

  m.setDouble("delay", -0.001);
  m.setDouble("duration", 0.02);
  EXPECT_EQ(m.getInt("buffercount"), 2);
  // Two buffers span (2 - 1) x 0.2 - 0.1 = 0.1 s, and a negative delay reaches back no further
  // than that: -20 becomes -0.1.
  m.setDouble("delay", -20.0);
  EXPECT_NEAR(m.getDouble("delay"), -0.1, 1e-12);
  EXPECT_EQ(m.getDouble("duration"), 0.02);
}

// The buffers follow "duration" and "refreshrate" only: an execute leaves a
// new module's 1 s and 2 buffers.
TEST(DaqParametersTest, ExecuteLeavesTheBuffersAsTheWindowLeftThem) {
  DaqOnSimServer f;
  DataAcquisitionModule& m = *f.module;
  m.setString("device", "dev2345");
  m.setInt("type", 0);
  m.subscribe("/dev2345/demods/0/sample.r");
  test::LogCapture log(logging::trace);
  m.execute();
  // A size derived from the 5 Hz refresh rate would be 0.2 s, so 1 s shows that execute() ran no
  // such update.
  EXPECT_EQ(m.getDouble("buffersize"), 1.0);
  EXPECT_EQ(m.getInt("buffercount"), 2);
  EXPECT_FALSE(log.contains("Updated the Data Acquisition Module buffer size"));
  m.finish();
}

TEST(DaqParametersTest, RefreshRateIsClampedWithItsOwnTexts) {
  DaqOnSimServer f;
  DataAcquisitionModule& m = *f.module;
  test::LogCapture log(logging::trace);
  m.setDouble("refreshrate", 0.05);
  EXPECT_EQ(m.getDouble("refreshrate"), 0.1);
  EXPECT_EQ(m.getDouble("buffersize"), 10.0);
  EXPECT_TRUE(log.contains("A refresh rate smaller than 0.1 Hz is not beneficial due to long "
                           "refresh times. Will clamp refresh rate."));
  m.setDouble("refreshrate", 500.0);
  EXPECT_EQ(m.getDouble("refreshrate"), 200.0);
  // 1 / 200 Hz would give 0.005 s, but the buffer size stops at 0.1 s.
  EXPECT_EQ(m.getDouble("buffersize"), 0.1);
  EXPECT_TRUE(log.contains("A refresh rate larger than 200.0 Hz is not beneficial due to large "
                           "processing load. Will clamp refresh rate."));

  // A frequency span below the refresh rate halves into it.
  m.setDouble("refreshrate", 5.0);
  // 2 Hz lies below the 5 Hz rate, so the rate becomes 2 / 2 = 1 Hz and a buffer 1 s. The span of
  // 0.1 Hz would then give 0.05 Hz, which the lower limit raises to 0.1 Hz.
  m.setDouble("spectrum/frequencyspan", 2.0);
  EXPECT_EQ(m.getDouble("refreshrate"), 1.0);
  EXPECT_EQ(m.getDouble("buffersize"), 1.0);
  m.setDouble("spectrum/frequencyspan", 0.1);
  EXPECT_EQ(m.getDouble("refreshrate"), 0.1);
}

// A window of millions of buffers kept the worker making them for longer than
// finish and clear wait (duration 1e6 s at 5 Hz: five million per signal).
TEST(DaqParametersTest, AWindowNeedingTooManyBuffersIsRefusedKeepingTheLastOne) {
  DaqOnSimServer f;
  DataAcquisitionModule& m = *f.module;
  m.setDouble("duration", 100.0);
  EXPECT_EQ(m.getInt("buffercount"), 502);
  m.setDouble("duration", 1e6);
  // The set above returned without an error; this get throws the refusal and uses it up, so the
  // reads below succeed and show the last accepted window.
  EXPECT_EQ(failure([&] { m.getInt("buffercount"); }),
            "The recording window of 'duration' and 'delay' ('1000000.001' s) needs '5000002' "
            "recording buffers of '0.2' s, more than the '1048576' the module keeps per signal; "
            "'duration' and 'refreshrate' keep '100' s and '5' Hz.");
  EXPECT_EQ(m.getDouble("duration"), 100.0);
  EXPECT_EQ(m.getInt("buffercount"), 502);

  // Longer buffers hold the window; a refresh rate that shortens them again is refused.
  m.setDouble("refreshrate", 0.1);
  // With 10 s buffers the same window needs 1000000.001 / 10, rounded up to 100001, plus 1, which
  // is below the limit of 1048576. Going back to 5 Hz would need 5000002 again, so the rate and
  // the buffer size both keep their values.
  m.setDouble("duration", 1e6);
  EXPECT_EQ(m.getInt("buffercount"), 100002);
  m.setDouble("refreshrate", 5.0);
  EXPECT_NE(failure([&] { m.getInt("buffercount"); }).find("'5000002' recording buffers"),
            std::string::npos);
  EXPECT_EQ(m.getDouble("refreshrate"), 0.1);
  EXPECT_EQ(m.getDouble("buffersize"), 10.0);
  EXPECT_EQ(m.getInt("buffercount"), 100002);

  // About 1e299 buffers fit no 64-bit count, yet this must end in the same refusal and not in a
  // wrapped, small number.
  m.setDouble("duration", 1e300);
  EXPECT_NE(failure([&] { m.getInt("buffercount"); }).find("('1e+300' s)"), std::string::npos);
  EXPECT_EQ(m.getDouble("duration"), 1e6);
  m.setDouble("duration", 0.01);
  EXPECT_EQ(m.getInt("buffercount"), 2);
  EXPECT_EQ(m.onWorker([&] { return m.bufferBoundaries().size(); }), 1U);
}

TEST(DaqParametersTest, FlagsKeepSampleLossDetectionAndWarnOfFillAndAlign) {
  DaqOnSimServer f;
  DataAcquisitionModule& m = *f.module;
  const std::string align =
      "Flag 'align' (2) is not supported by dataAcquisitionModule and will be ignored.";
  const std::string fill =
      "Flag 'fill' (1) is not supported by dataAcquisitionModule and will be ignored.";
  {
    test::LogCapture log(logging::trace);
    // The 8 is added to whatever is set: 3 | 8 = 11, and 0 gives 8 below. This one set is expected
    // to log each warning twice.
    m.setInt("flags", 3);
    EXPECT_EQ(m.getInt("flags"), 11);
    EXPECT_EQ(countOf(log.messages(), align), 2U);
    EXPECT_EQ(countOf(log.messages(), fill), 2U);
  }
  test::LogCapture log(logging::trace);
  m.setInt("flags", 0);
  EXPECT_EQ(m.getInt("flags"), 8);
  EXPECT_EQ(m.onWorker([&] { return m.recordFlags(); }), 8);
  EXPECT_EQ(countOf(log.messages(), align) + countOf(log.messages(), fill), 0U);
}

TEST(DaqParametersTest, DoubleChangesWithinTheToleranceReachNoMember) {
  DaqOnSimServer f;
  DataAcquisitionModule& m = *f.module;
  // This differs from -0.001 by 1e-16 and counts as no change; the second value differs by 1e-14
  // and gets through. The member is read on the worker because the parameter would not show
  // whether the change was passed on.
  m.setDouble("delay", -0.0010000000000001);
  EXPECT_EQ(m.onWorker([&] { return m.triggerSettings().delay; }), -0.001);
  m.setDouble("delay", -0.00100000000001);
  EXPECT_EQ(m.onWorker([&] { return m.triggerSettings().delay; }), -0.00100000000001);
}

TEST(DaqParametersTest, SwitchesAndTheirRules) {
  DaqOnSimServer f;
  DataAcquisitionModule& m = *f.module;
  // Without a device there is no time base to count ticks with.
  try {
    m.execute();
    ADD_FAILURE() << "executed without a device";
  } catch (const std::exception& error) {
    EXPECT_NE(std::string(error.what()).find("'device'"), std::string::npos) << error.what();
  }
  m.setString("device", "dev2345");
  m.setInt("type", 0);
  // finished() does not wait for queued sets; the gets do.
  m.setInt("enable", 1);
  EXPECT_EQ(m.getInt("enable"), 1);
  EXPECT_FALSE(m.finished());
  m.setInt("enable", 0);
  EXPECT_EQ(m.getInt("enable"), 0);
  EXPECT_TRUE(m.finished());
  m.execute();
  m.finish();
  EXPECT_EQ(m.getInt("enable"), 1);

  m.setInt("grid/waterfall", 1);
  EXPECT_EQ(m.getInt("grid/rowrepetition"), 1);
  m.setInt("spectrum/autobandwidth", 1);
  EXPECT_EQ(m.getInt("spectrum/autobandwidth"), 0);
  // The parameter reads back as 0 at once; the request itself is held in the module, so it is
  // looked up on the worker.
  m.setInt("forcetrigger", 1);
  EXPECT_EQ(m.getInt("forcetrigger"), 0);
  EXPECT_TRUE(m.onWorker([&] { return m.forceTriggerRequested(); }));
  m.setInt("grid/mode", 2);
  EXPECT_EQ(m.onWorker([&] { return m.triggerSettings().gridMode; }), 2);
  m.setDouble("hysteresis", 0.25);
  EXPECT_EQ(m.onWorker([&] { return m.triggerSettings().hysteresisLow; }), -0.25);

  for (const char* path : {"buffersize", "buffercount", "triggered"}) {
    // Here setInt() itself throws, unlike a refused window, whose error waits for the next get.
    EXPECT_EQ(failure([&] { m.setInt(path, 1); }), "Path " + std::string(path) + " is read-only.");
  }
}

TEST(DaqParametersTest, UnsignedMembersClampAndWriteBack) {
  DaqOnSimServer f;
  DataAcquisitionModule& m = *f.module;
  const struct {
    const char* path;
    std::int64_t set;
    std::int64_t read;
  } cases[] = {
      {"count", 10000000000, 4294967295},       {"bits", -1, 0},
      {"bits", 5000000000, 4294967295},         {"bitmask", 4294967296, 4294967295},
      {"grid/repetitions", 4294967296, 4294967295}, {"holdoff/count", 10000000000, 4294967295},
  };
  // 4294967296 is 2^32, which a plain cast to 32 bits would turn into 0, so values have to be
  // limited to 0..4294967295 before they are narrowed.
  for (const auto& c : cases) {
    m.setInt(c.path, c.set);
    EXPECT_EQ(m.getInt(c.path), c.read) << c.path << " " << c.set;
  }
  // Both members hold the last value the table gave their path, so the order of the cases matters.
  EXPECT_EQ(m.onWorker([&] { return m.triggerSettings().count; }), 4294967295U);
  EXPECT_EQ(m.onWorker([&] { return m.triggerSettings().bits; }), 4294967295);
}

// The keywords store their codes unchanged; the trigger reads 1 as every
// sample, 2 as a change of the counter and 0 as none.
TEST(DaqParametersTest, EventCountKeywordsStoreTheirCodes) {
  DaqOnSimServer f;
  DataAcquisitionModule& m = *f.module;
  m.setString("eventcount/mode", "every_sample");
  EXPECT_EQ(m.getInt("eventcount/mode"), 0);
  EXPECT_EQ(m.onWorker([&] { return m.triggerSettings().eventCountMode; }), 0U);
  m.setString("eventcount/mode", "incrementing_counter");
  EXPECT_EQ(m.getInt("eventcount/mode"), 1);
  EXPECT_EQ(m.onWorker([&] { return m.triggerSettings().eventCountMode; }), 1U);
}

TEST(DaqParametersTest, ARelativeTriggerNodeIsRefusedAtExecute) {
  DaqOnSimServer f;
  DataAcquisitionModule& m = *f.module;
  m.setString("device", "dev2345");
  m.setString("triggernode", "demods/0/sample.x");
  // The set accepts a relative path; the check waits until execute().
  EXPECT_EQ(failure([&] { m.execute(); }),
            "The parameter 'trigger/triggernode' must be an absolute path.");
}

TEST(DaqParametersTest, DeviceIsReadFromTheServer) {
  DaqOnSimServer f;
  DataAcquisitionModule& m = *f.module;
  m.setString("device", "DEV2345");
  EXPECT_EQ(m.getString("device"), "DEV2345");
  EXPECT_EQ(m.onWorker([&] { return m.deviceFamily(); }), family::plx);
  EXPECT_EQ(m.onWorker([&] { return m.deviceType().family(); }), family::plx);
  const double timeBase = m.onWorker(
      [&] { return f.session.getDouble(NodePath("/dev2345/system/properties/timebase")); });
  EXPECT_GT(timeBase, 0.0);
  EXPECT_EQ(m.onWorker([&] { return m.timeBase(); }), timeBase);
  m.setInt("fft/absolute", 1);
  EXPECT_TRUE(m.onWorker([&] { return m.fftAbsolute(); }));

  // A letter after the digits, extra letters before the digit, and no "dev" at all: each is
  // refused at the next get, and the device accepted before stays in force.
  for (const char* serial : {"dev12a", "device1", "123"}) {
    m.setString("device", serial);
    EXPECT_EQ(failure([&] { m.getString("device"); }),
              "Device serial '" + std::string(serial) + "' is ill formed");
    EXPECT_EQ(m.onWorker([&] { return m.deviceFamily(); }), family::plx);
  }
  m.setString("device", "");
  EXPECT_EQ(m.onWorker([&] { return m.timeBase(); }), timeBase);
}

TEST(DaqParametersTest, FftAbsoluteIsIgnoredOnWmbAndDznDevices) {
  for (const char* serial : {"dev12000", "dev22000"}) {
    SCOPED_TRACE(serial);
    DaqOnSimServer f;
    DataAcquisitionModule& m = *f.module;
    m.setString("device", serial);
    test::LogCapture log(logging::trace);
    m.setInt("fft/absolute", 1);
    // The parameter keeps the 1 while the module's own switch stays off. This get also waits for
    // the queued set, so the message has been logged when the capture is searched.
    EXPECT_EQ(m.getInt("fft/absolute"), 1);
    EXPECT_FALSE(m.onWorker([&] { return m.fftAbsolute(); }));
    EXPECT_TRUE(log.contains("Ignored node setting in the dataAcquisitionModule: fft/absolute, the "
                             "node is not supported for this device."));
  }
}

}  // namespace
}  // namespace qvn
