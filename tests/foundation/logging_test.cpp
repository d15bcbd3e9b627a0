/*
 * Follows log records from creation to the written line: thresholds, layout, thread names,
 * throttling and the copying of stream contents. Logging is off until a LogCapture exists, and
 * what was logged earlier is lost; the capture then gives the output back as text, lines or bare
 * messages. Thresholds are shared by the whole process and take effect whether set before or
 * during a capture, so the fixture resets them to status. The timed throttle tests hand in their
 * own clock values and never sleep.
 */
#include <gtest/gtest.h>

#include <limits>
#include <regex>
#include <sstream>
#include <thread>

#include "foundation/logging/log_format.hpp"
#include "foundation/logging/log_level.hpp"
#include "foundation/logging/log_record.hpp"
#include "foundation/logging/log_stream_contents.hpp"
#include "support/log_capture.hpp"

namespace qvn::logging {
namespace {

using qvn::test::LogCapture;

// Restores the thresholds that a test changes.
class LoggingTest : public ::testing::Test {
 protected:
  void TearDown() override { setLogLevel(status); }
};

TEST_F(LoggingTest, RecordsBeforeStartWriteNothing) {
  ASSERT_FALSE(isLoggingEnabled());
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  LogRecord(fatal) << "dropped " << 42;
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  LogCapture capture;
  EXPECT_TRUE(isLoggingEnabled());
  // Switching logging on does not replay the record dropped above.
  EXPECT_EQ(capture.text(), "");
}

TEST_F(LoggingTest, FileLineLayout) {
  LogCapture capture;
  setThreadName("main");
  // The first name given to a thread stays; the layout below still expects "main", padded to 15
  // characters.
  setThreadName("renamed");
  LogRecord(debug) << "hidden";
  LogRecord(warning) << "value '" << 1.5 << "' " << true << ' ' << 7;
  // An empty message still makes a line, which then ends in the space after the severity.
  LogRecord(status) << "";
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  const std::regex layout(
      R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}\.\d{2}\.\d{6} \[0x[0-9a-f]{8}/main           \] \[\d+\] \[warning\] value '1\.5' true 7$)");
  EXPECT_TRUE(std::regex_match(lines[0], layout)) << lines[0];
  EXPECT_TRUE(std::regex_search(lines[1], std::regex(R"(\] \[status\] $)"))) << lines[1];
  // Date, space and time take 10 + 1 + 15 = 26 characters. The search starts at 11 to skip the
  // space after the date.
  EXPECT_EQ(lines[0].find(' ', 11), 26u);
}

TEST_F(LoggingTest, ConsoleLayoutAndUnnamedThread) {
  LogCapture capture(/*consoleLayout=*/true);
  // A new thread is used because a name belongs to its thread. Joining in the same statement
  // completes the record before the lines are read.
  std::thread([] { LogRecord(error) << "from worker"; }).join();
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::regex layout(
      R"(^\d{2}:\d{2}\.\d{2}\.\d{6} \[0x[0-9a-f]{8}/unnamed_thread \] \[\d+\] \[error\] from worker$)");
  EXPECT_TRUE(std::regex_match(lines[0], layout)) << lines[0];
}

TEST_F(LoggingTest, ThreadIdIsTheKernelId) {
  LogCapture capture;
  LogRecord(status) << "tid";
  std::ostringstream expected;
  expected << "[0x" << std::hex;
  // A stream's width applies to the next output only, so it is set after the "[0x" prefix has been
  // written.
  expected.width(8);
  expected.fill('0');
  expected << static_cast<unsigned>(::gettid()) << '/';
  EXPECT_TRUE(capture.contains(expected.str())) << capture.text();
}

TEST_F(LoggingTest, LongThreadNameIsCut) {
  LogCapture capture;
  std::thread([] {
    setThreadName("abcdefghijklmnopqrst");
    LogRecord(status) << "named";
  }).join();
  // Of the 20 letters the first 15 remain, which fills the name column exactly.
  EXPECT_TRUE(capture.contains("/abcdefghijklmno] [")) << capture.text();
}

TEST_F(LoggingTest, SeverityNamesAndOutOfRangeValues) {
  const std::pair<Severity, const char*> cases[] = {
      {trace, "trace"}, {debug, "debug"},     {info, "info"},   {status, "status"},
      {warning, "warning"}, {error, "error"}, {fatal, "fatal"}, {Severity(7), ""},
      {Severity(9), ""},    {Severity(-1), ""},
  };
  for (auto [severity, name] : cases) {
    std::ostringstream out;
    out << severity;
    EXPECT_EQ(out.str(), name);
  }
  setLogLevel(Severity(-1));
  LogCapture capture;
  LogRecord(Severity(9)) << "nine";
  // A severity without a name is still written, with empty brackets in its place.
  EXPECT_TRUE(capture.contains("] [] nine")) << capture.text();
}

TEST_F(LoggingTest, Thresholds) {
  EXPECT_EQ(consoleLogLevel(), status);
  EXPECT_EQ(fileLogLevel(), status);
  setLogLevel(info);
  setConsoleLogLevel(error);
  EXPECT_EQ(consoleLogLevel(), error);
  EXPECT_EQ(fileLogLevel(), info);
  // A threshold above fatal is stored as given, not clamped, and the console value stays
  // untouched.
  setFileLogLevel(Severity(7));
  EXPECT_EQ(fileLogLevel(), Severity(7));
  EXPECT_EQ(consoleLogLevel(), error);
}

TEST_F(LoggingTest, FiltersFollowTheirThreshold) {
  // (threshold, severities written)
  const std::pair<Severity, std::vector<Severity>> cases[] = {
      {status, {status, warning, error, fatal}},
      {warning, {warning, error, fatal}},
      {trace, {trace, debug, info, status, warning, error, fatal}},
      {Severity(7), {}},
  };
  for (const auto& [threshold, written] : cases) {
    setLogLevel(threshold);
    // A fresh capture for every threshold starts without messages from the round before.
    LogCapture capture;
    for (int s = trace; s <= fatal; ++s) {
      LogRecord(Severity(s)) << "s" << s;
    }
    std::vector<std::string> expected;
    for (Severity s : written) {
      // to_string takes the number of the enum, whereas streaming a Severity prints its name; the
      // loop above streams an int, so both sides read like "s3".
      expected.push_back("s" + std::to_string(s));
    }
    EXPECT_EQ(capture.messages(), expected) << "threshold " << threshold;
  }
}

TEST_F(LoggingTest, ConsoleAndFileThresholdsAreIndependent) {
  setLogLevel(info);
  setConsoleLogLevel(error);
  LogCapture file;
  LogCapture console(/*consoleLayout=*/true);
  LogRecord(info) << "i";
  LogRecord(error) << "e";
  EXPECT_EQ(file.messages(), (std::vector<std::string>{"i", "e"}));
  EXPECT_EQ(console.messages(), (std::vector<std::string>{"e"}));
}

TEST_F(LoggingTest, ThresholdSetBeforeStartApplies) {
  setLogLevel(error);
  LogCapture capture;
  LogRecord(warning) << "w";
  LogRecord(error) << "e";
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"e"});
}

TEST_F(LoggingTest, RecordOpenedWhileOffStaysEmpty) {
  // Whether a record is written is settled when it is constructed, so starting the log before the
  // text arrives does not revive it.
  LogRecord early(fatal);
  LogCapture capture;
  early << "never";
  EXPECT_FALSE(capture.contains("never"));
}

TEST_F(LoggingTest, ConcurrentRecordsStayWhole) {
  LogCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        LogRecord(status) << "thread " << t << " record " << i << " end";
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  auto messages = capture.messages();
  // Four threads with 200 records each. A lost record changes this count, and interleaved ones
  // fail the whole-line pattern below.
  ASSERT_EQ(messages.size(), 800u);
  const std::regex whole(R"(^thread \d record \d+ end$)");
  for (const auto& m : messages) {
    ASSERT_TRUE(std::regex_match(m, whole)) << m;
  }
}

TEST(ThrottleTest, DecisionsOverTime) {
  using std::chrono::milliseconds;
  const auto t0 = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
  const std::string text = "throttle-over-time";
  // (offset, interval, expected)
  const std::tuple<milliseconds, std::int64_t, bool> steps[] = {
      {milliseconds(0), 5, true},     {milliseconds(3000), 5, false},
      {milliseconds(5000), 5, false}, {milliseconds(5500), 5, true},
      {milliseconds(7000), 5, false},
  };
  for (auto [offset, interval, expected] : steps) {
    EXPECT_EQ(shouldLogThrottled(interval, text, t0 + offset), expected) << offset.count();
  }
}

TEST(ThrottleTest, IntervalsBeyondTheClockRange) {
  using std::chrono::hours;
  const auto t0 = std::chrono::steady_clock::time_point(hours(3000));
  const std::int64_t huge = std::numeric_limits<std::int64_t>::max();
  // So many seconds overflow a clock that counts in nanoseconds; the interval has to act as
  // endless instead of wrapping round to a negative one.
  EXPECT_TRUE(shouldLogThrottled(huge, "throttle-huge", t0));
  EXPECT_FALSE(shouldLogThrottled(huge, "throttle-huge", t0 + hours(1)));
  // A millionth of the maximum, about 9.2e12 s, is still beyond a 64-bit nanosecond count, and
  // 100000 hours are only 3.6e8 s.
  EXPECT_FALSE(shouldLogThrottled(huge / 1000000, "throttle-huge", t0 + hours(100000)));
  const std::int64_t below = std::numeric_limits<std::int64_t>::min();
  // A negative interval never throttles, not even twice at the same instant.
  EXPECT_TRUE(shouldLogThrottled(below, "throttle-below", t0));
  EXPECT_TRUE(shouldLogThrottled(below, "throttle-below", t0));
}

TEST(ThrottleTest, LongerStoredIntervalKeepsItsEntry) {
  using std::chrono::seconds;
  const auto t0 = std::chrono::steady_clock::time_point(std::chrono::hours(2000));
  const std::string text = "throttle-longer-interval";
  EXPECT_TRUE(shouldLogThrottled(10, text, t0));
  // The 6 s exceed this call's 5 s but not the stored 10 s, so the record passes without renewing
  // the entry. A renewal would leave only 2 s at the next call.
  EXPECT_TRUE(shouldLogThrottled(5, text, t0 + seconds(6)));
  // The entry still holds the first time, so 8 s after it a 5 s interval has passed.
  EXPECT_TRUE(shouldLogThrottled(5, text, t0 + seconds(8)));
}

TEST(ThrottleTest, DistinctTextsAndSharedEntryAcrossSeverities) {
  LogCapture capture;
  // The process id sets these texts apart from other throttled ones, because entries are found by
  // their text.
  const std::string unique = "throttled-" + std::to_string(::getpid());
  ThrottledLogRecord(warning, 5) << unique << " a";
  ThrottledLogRecord(warning, 5) << unique << " b";
  ThrottledLogRecord(warning, 5) << unique << " a";
  // The severity is not part of the key, so the earlier warning with the same text suppresses this
  // error.
  ThrottledLogRecord(error, 5) << unique << " b";
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{unique + " a", unique + " b"}));
}

TEST_F(LoggingTest, StreamContentsBecomeOneDebugRecordAndStayInTheStream) {
  std::ostringstream report;
  report << "dropped:\n  first\n  second";
  // Logging is still off here; the call writes nothing and must leave the stream's contents in
  // place.
  logStreamContents(report);
  LogCapture capture;
  setLogLevel(info);
  logStreamContents(report);
  EXPECT_EQ(capture.text(), "") << "below the threshold";
  setLogLevel(debug);
  logStreamContents(report);
  EXPECT_EQ(report.str(), "dropped:\n  first\n  second");
  // Two line breaks inside one record give three lines, and only the first carries the header; the
  // indentation of the others is kept.
  ASSERT_EQ(capture.lines().size(), 3u);
  EXPECT_NE(capture.lines()[0].find("[debug] dropped:"), std::string::npos);
  EXPECT_EQ(capture.lines()[2], "  second");
}

}  // namespace
}  // namespace qvn::logging
