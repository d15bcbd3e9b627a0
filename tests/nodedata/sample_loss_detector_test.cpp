/*
 * Checks how gaps in a stream of timestamps are found by comparing steps with the expected
 * spacing, mindelta. The detector carries the last timestamp and the number of confirmed losses
 * from one call to the next, so chunks must be passed in stream order. ChunkStatus holds the
 * switches, the spacing learned so far and the findings, and is updated in place. detect returns
 * the timestamps to insert, or throws with those collected so far when a step cannot be filled.
 * checkBlock makes the same judgement for blocks given as start, spacing and count.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "nodedata/sample_loss_detector.hpp"
#include "support/log_capture.hpp"
#include "nodedata/node_test_support.hpp"

namespace qvn {
namespace {

using test::kTop;


// Findings written as letters: P deviationPending, L dataloss and blockloss,
// R ratechange, I invalidtimestamp.
std::string findings(const ChunkStatus& s) {
  std::string text;
  text += s.deviationPending ? "P" : "";
  // dataloss and blockloss are expected to move together. If only one is set the text contains a
  // question mark, which matches no expected string and so fails the test.
  text += s.dataloss && s.blockloss ? "L" : (s.dataloss || s.blockloss ? "?" : "");
  text += s.ratechange ? "R" : "";
  text += s.invalidtimestamp ? "I" : "";
  return text;
}

void setFindings(ChunkStatus& s, const std::string& text) {
  s.deviationPending = text.find('P') != std::string::npos;
  s.dataloss = s.blockloss = text.find('L') != std::string::npos;
  s.ratechange = text.find('R') != std::string::npos;
}

struct DetectCase {
  const char* name;
  bool fill;
  // Empty means that the detector has not seen any timestamp yet.
  std::optional<std::uint64_t> last;
  // A value of 0 means the spacing is still unknown and is to be learned from the first steps.
  std::uint64_t mindelta;
  const char* before;
  std::vector<std::uint64_t> timestamps;
  std::uint64_t mindeltaAfter;
  const char* after;
  // Expected fill-in timestamps, including those gathered before a step that fails.
  std::vector<std::uint64_t> missing;
  // The index a step that cannot be filled is reported at, if any.
  std::optional<std::uint64_t> failsAt;
};

TEST(SampleLossDetectorTest, DetectTable) {
  // In the filled gap, 1400 - 1100 = 300 is three spacings, so 1200 and 1300 are missing. A gap in
  // the last step is only pending (P), as no later step shows whether the rate changed; the next
  // chunk's junction of 100 turns it into a loss (L). Across a junction a deviation of 15 ticks
  // passes and 16 does not, while inner steps tolerate 16 and are a rate change from 17. The steps
  // 50 and 150 pass because their sum, 200, is two whole spacings.
  const DetectCase cases[] = {
      {"regular", true, 900, 100, "", {1000, 1100, 1200}, 100, "", {}, {}},
      {"gap, filled", true, 900, 100, "", {1000, 1100, 1400, 1500, 1600}, 100, "L", {1200, 1300}, {}},
      {"gap, not filled", false, 900, 100, "", {1000, 1100, 1400, 1500, 1600}, 100, "L", {}, {}},
      {"gap at the end of an event", false, 900, 100, "", {1000, 1100, 1400}, 100, "P", {}, {}},
      {"gap confirmed by the junction", false, 1400, 100, "P", {1500}, 100, "L", {}, {}},
      {"rate change", true, 900, 100, "", {1000, 1200, 1400}, 200, "R", {}, {}},
      {"filling after a rate change", true, 900, 100, "L", {1000, 1200, 1400}, 200, "LRI", {}, {}},
      {"junction deviates from 16 ticks", false, 1000, 100, "", {1116}, 100, "P", {}, {}},
      {"junction within 15 ticks", false, 1000, 100, "", {1115}, 100, "", {}, {}},
      {"inner steps within 16 ticks", false, {}, 100, "", {0, 116, 232}, 100, "", {}, {}},
      {"inner steps from 17 ticks", false, {}, 100, "", {0, 117, 234}, 117, "R", {}, {}},
      {"span of whole spacings judged at once", false, 900, 100, "", {1000, 1050, 1200}, 100, "",
       {}, {}},
      {"first single timestamp", true, {}, 0, "", {5}, 0, "", {}, {}},
      {"first event sets the spacing", true, {}, 0, "", {10, 20, 30}, 10, "", {}, {}},
      {"backwards junction is not judged", true, 2000, 100, "", {1000, 1100}, 100, "", {}, {}},
      {"counter wrap", true, kTop - 199, 100, "L", {kTop - 99, 200}, 100, "PL", {0, 100}, {}},
      {"step off the spacing", true, 900, 100, "", {1000, 1100, 1400, 1500, 1550}, 100, "PLI",
       {1200, 1300}, 4},
      {"step off the spacing within the tolerance", true, 900, 100, "L",
       {1000, 1100, 1400, 1510, 1610}, 100, "LI", {1200, 1300}, 3},
      {"backwards step while filling", true, 900, 100, "L", {1000, 1100, 1050}, 100, "PLI", {},
       2},
      {"backwards junction starts afresh", true, 2000, 100, "L", {1000, 1100, 1300}, 100, "PL",
       {1200}, {}},
  };
  for (const DetectCase& c : cases) {
    SCOPED_TRACE(c.name);
    SampleLossDetector detector;
    // The flag is needed because 0 is a valid timestamp and also stands in for a missing one on
    // the next line.
    detector.hasLastTimestamp = c.last.has_value();
    detector.lastTimestamp = c.last.value_or(0);
    ChunkStatus status;
    status.detectSampleLoss = true;
    status.fillMissingSamples = c.fill;
    status.mindelta = c.mindelta;
    // Findings left over from an earlier chunk are set before the call, since detect both reads
    // them and changes them.
    setFindings(status, c.before);
    std::vector<std::uint64_t> missing;
    std::optional<std::uint64_t> failedAt;
    try {
      missing = detector.detect(c.timestamps, status);
    } catch (const detail::InvalidTimeDeltaException& e) {
      // When detect throws, its return value is lost, so the list travels in the exception. The
      // index names the timestamp that ends the bad step: 1550 is entry 4 of its chunk.
      missing = e.missingTimestamps;
      failedAt = e.index;
    }
    EXPECT_EQ(findings(status), c.after);
    EXPECT_EQ(status.mindelta, c.mindeltaAfter);
    EXPECT_EQ(missing, c.missing);
    EXPECT_EQ(failedAt, c.failsAt);
    // A failed step leaves the detector where it was.
    EXPECT_EQ(detector.lastTimestamp, c.failsAt ? c.last.value_or(0) : c.timestamps.back());
    EXPECT_TRUE(detector.hasLastTimestamp);
  }
}

TEST(SampleLossDetectorTest, ConfirmedLossesAreCounted) {
  SampleLossDetector detector;
  ChunkStatus status;
  status.detectSampleLoss = true;
  detector.detect({100, 200, 300}, status);
  // The junction from 300 to 500 is twice the spacing, and the following step of 100 shows that
  // the rate is unchanged, so one loss is counted.
  detector.detect({500, 600}, status);
  EXPECT_EQ(detector.confirmedLosses, 1U);
  // The junction from 600 to 700 is regular. The gap from 800 to 1000 is confirmed within the
  // chunk by the step to 1100.
  detector.detect({700, 800, 1000, 1100}, status);
  EXPECT_EQ(detector.confirmedLosses, 2U);
}

TEST(SampleLossDetectorTest, WithoutSettingsOnlyTheLastTimestampMoves) {
  SampleLossDetector detector;
  detector.hasLastTimestamp = true;
  detector.lastTimestamp = 900;
  ChunkStatus status;
  status.mindelta = 100;
  // The step of 4000 is 40 spacings, yet nothing is reported because detectSampleLoss was not
  // switched on. The empty chunk further down must leave the last timestamp alone.
  EXPECT_TRUE(detector.detect({1000, 5000}, status).empty());
  EXPECT_EQ(findings(status), "");
  EXPECT_EQ(detector.lastTimestamp, 5000U);
  EXPECT_TRUE(detector.detect({}, status).empty());
  EXPECT_EQ(detector.lastTimestamp, 5000U);
}

TEST(SampleLossDetectorTest, IllegalTimestampsAreLoggedInHex) {
  test::LogCapture log;
  SampleLossDetector detector;
  detector.hasLastTimestamp = true;
  detector.lastTimestamp = 2000;
  ChunkStatus status;
  status.detectSampleLoss = true;
  detector.detect({1000}, status);
  // 0x7d0 is 2000 and 0x3e8 is 1000, the same pair as in the detect call, so both routes must log
  // identical text.
  status.continuousTime = 0x7d0;
  updateContinuousTime(status, 0x3e8);
  EXPECT_EQ(status.continuousTime, 0x3e8U);
  // The smaller time was adopted despite the message, so 0x3e9 counts as forward again and adds no
  // third entry.
  updateContinuousTime(status, 0x3e9);
  const std::string text =
      "Illegal timestamp 0x00000000000003e8 < 0x00000000000007d0 (last) detected.";
  EXPECT_EQ(log.messages(), (std::vector<std::string>{text, text}));
}

TEST(SampleLossDetectorTest, FillMissingTimestamps) {
  ChunkStatus status;
  status.mindelta = 100;
  std::vector<std::uint64_t> missing;
  // Filling the whole step would take 19999 entries at a spacing of 100. The list ends after 9999,
  // at 9999 * 100 = 999900, and this is not treated as an invalid timestamp.
  fillMissingTimestamps(2000000, 0, status, missing, 0);
  ASSERT_EQ(missing.size(), 9999U);
  EXPECT_EQ(missing.front(), 100U);
  EXPECT_EQ(missing.back(), 999900U);
  EXPECT_FALSE(status.invalidtimestamp);

  // The entry already in the list must survive into the exception, which hands over everything
  // collected before the failure. 150 is not a multiple of 100, so nothing is added.
  missing = {7};
  try {
    fillMissingTimestamps(1150, 1000, status, missing, 4);
    ADD_FAILURE() << "a step of 150 was filled";
  } catch (const detail::InvalidTimeDeltaException& e) {
    EXPECT_EQ(e.missingTimestamps, std::vector<std::uint64_t>{7});
    EXPECT_EQ(e.index, 4U);
    EXPECT_EQ(e.errorCode(), result::error);
  }
  EXPECT_TRUE(status.invalidtimestamp);
}

TEST(SampleLossDetectorTest, CheckBlock) {
  ChunkStatus off;
  SampleLossDetector detector;
  detector.checkBlock(5000, 10, 100, off);
  detector.checkBlock(9000, 20, 100, off);
  EXPECT_EQ(findings(off), "");
  EXPECT_EQ(off.mindelta, 0U);
  // The last timestamp of a block is its start plus spacing times count - 1, and it is tracked
  // even with detection off.
  EXPECT_EQ(detector.lastTimestamp, 9000U + 20 * 99);

  struct Case {
    std::uint64_t secondStart;
    std::uint64_t secondSpacing;
    const char* after;
  };
  // The first block ends at 5000 + 10 * 99 = 5990, so 6000 continues it. Starting at 6010 leaves
  // one sample out, and starting 20 later with a spacing of 20 is a rate change.
  const Case cases[] = {{6000, 10, ""}, {6010, 10, "L"}, {5990 + 20, 20, "R"}};
  for (const Case& c : cases) {
    SampleLossDetector blocks;
    ChunkStatus status;
    status.detectSampleLoss = true;
    blocks.checkBlock(5000, 10, 100, status);
    blocks.checkBlock(c.secondStart, c.secondSpacing, 100, status);
    // A block without samples must change neither the findings nor the spacing, although it names
    // a different one.
    blocks.checkBlock(0, 5, 0, status);
    EXPECT_EQ(findings(status), c.after) << c.secondStart;
    EXPECT_EQ(status.mindelta, c.secondSpacing);
  }
}

}  // namespace
}  // namespace qvn
