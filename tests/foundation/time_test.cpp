/*
 * Drives timeouts with a hand-moved clock, then checks numeric time helpers, time text, sleeping,
 * path entries and the manifest lookup. In the timeout tests a tracker caches its last clock
 * reading and a Timeout compares its deadline with that cached value. Moving the clock therefore
 * has no effect until tracker->update() or a reading checkExpired() call refreshes the cache.
 * Counting the clock reads shows which calls did so.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <regex>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "foundation/exception.hpp"
#include "foundation/installation_manifest.hpp"
#include "foundation/path_tree_entry.hpp"
#include "foundation/time/chunk_name_generator.hpp"
#include "foundation/time/execution_flow.hpp"
#include "foundation/time/float_compare.hpp"
#include "foundation/time/time_utils.hpp"
#include "foundation/time/timeout.hpp"
#include "support/test_folder.hpp"

namespace qvn {
namespace {

using namespace std::chrono_literals;

// A hand-moved clock that counts how often it is read.
struct FakeClock {
  std::int64_t now = 1000;
  int reads = 0;
  // The lambda holds this, so the FakeClock must outlive the tracker and every Timeout that uses
  // it.
  std::shared_ptr<TimeTracker> tracker() {
    return TimeTracker::create([this] {
      ++reads;
      return now;
    });
  }
};

TEST(TimeoutTest, ExpiresStrictlyAfterTheDeadlineAndIsExpiredNeverReadsTheClock) {
  FakeClock clock;
  auto tracker = clock.tracker();
  // Creating the tracker already costs one read, which fills its cache with 1000.
  EXPECT_EQ(clock.reads, 1);
  Timeout timeout(tracker, 0ns);
  EXPECT_FALSE(timeout.isExpired());
  clock.now += 1;
  EXPECT_FALSE(timeout.isExpired()) << "the clock moved but the tracker was not refreshed";
  EXPECT_EQ(clock.reads, 1);
  EXPECT_EQ(tracker->update(), 1001);
  // The deadline is 1000 + 0 and the cached time is now 1001, so it has passed by one nanosecond.
  EXPECT_TRUE(timeout.isExpired());
  EXPECT_EQ(timeout.lastTime(), 1001);

  Timeout longer(tracker, 500ms, 50);
  // start() returns the deadline, counted from the tracker's cached 1001, not the moment of
  // starting.
  EXPECT_EQ(longer.start(), 1001 + 500000000);
  // Lands exactly on the deadline, which does not yet count as expired.
  clock.now = 1001 + 500000000;
  tracker->update();
  EXPECT_FALSE(longer.isExpired());
}

TEST(TimeoutTest, CheckExpiredReadsTheClockOncePerIntervalPlusOneCalls) {
  // Which of the calls read the clock ('1'), for a given check interval.
  const struct {
    std::uint64_t interval;
    // One character per call. Interval 2 gives "001001001": two calls answer from the cache, the
    // third reads the clock and the count begins again. Interval 0 reads on each call.
    std::string reads;
  } cases[] = {{0, "11111"}, {1, "010101"}, {2, "001001001"}, {50, std::string(50, '0') + "1"}};
  for (const auto& c : cases) {
    const std::string& expected = c.reads;
    FakeClock clock;
    Timeout timeout(clock.tracker(), 10ns, c.interval);
    std::string reads;
    for (std::size_t call = 0; call < expected.size(); ++call) {
      // Sampled afresh for each call, because building the tracker has already raised the counter.
      const int before = clock.reads;
      timeout.checkExpired();
      reads += clock.reads > before ? '1' : '0';
    }
    EXPECT_EQ(reads, expected) << "interval " << c.interval;
  }
}

TEST(TimeoutTest, CheckExpiredSeesTheDeadlinePassOnItsReadingCall) {
  FakeClock clock;
  Timeout timeout(clock.tracker(), 10ns, 2);
  // The clock stands at 1011, past the deadline of 1010, but the first two calls still see the
  // cached 1000.
  clock.now += 11;
  EXPECT_FALSE(timeout.checkExpired());
  EXPECT_FALSE(timeout.checkExpired());
  EXPECT_TRUE(timeout.checkExpired());
}

TEST(TimeoutTest, FreezeKeepsTheLastResultUntilRestart) {
  FakeClock clock;
  auto tracker = clock.tracker();
  Timeout timeout(tracker, 10ns, 2);
  EXPECT_FALSE(timeout.isExpired());
  timeout.freeze();
  clock.now += 100;
  // The tracker now holds 1100, far past the deadline of 1010, so only the freeze can keep the
  // answer false below.
  tracker->update();
  EXPECT_TRUE(timeout.isFrozen());
  const int readsBefore = clock.reads;
  EXPECT_FALSE(timeout.isExpired());
  EXPECT_FALSE(timeout.checkExpired());
  EXPECT_EQ(clock.reads, readsBefore) << "a frozen timeout does not read the clock";

  // The new deadline is 1100 + 10 = 1110, and the restart also lifts the freeze.
  EXPECT_EQ(timeout.restart(), clock.now + 10);
  EXPECT_FALSE(timeout.isFrozen());
  // At 1111 the deadline has passed, yet with interval 2 it again takes a third call to notice.
  clock.now += 11;
  EXPECT_FALSE(timeout.checkExpired());
  EXPECT_FALSE(timeout.checkExpired());
  EXPECT_TRUE(timeout.checkExpired()) << "restart resets the check counter";
}

TEST(TimeoutTest, HugeDurationNeverWrapsIntoThePast) {
  FakeClock clock;
  Timeout timeout(clock.tracker(), std::chrono::nanoseconds::max());
  // 1000 plus the largest duration does not fit in 64 signed bits, so the deadline stops at the
  // maximum.
  EXPECT_EQ(timeout.start(), std::numeric_limits<std::int64_t>::max());
  EXPECT_FALSE(timeout.checkExpired());
}

TEST(TimeoutTest, DefaultTimeoutIsNotExpired) {
  Timeout timeout;
  EXPECT_FALSE(timeout.isExpired());
  EXPECT_FALSE(timeout.isFrozen());
  // Even without a tracker passed in, a usable time is there to read.
  EXPECT_GT(timeout.lastTime(), 0);
}

TEST(TimeNumbersTest, TimestampDeltaWrapsAndTruncationSaturates) {
  EXPECT_EQ(timestampDelta(10, 7), -3);
  // The result is the second argument minus the first, modulo 2^64 and read as signed: from 2^64 -
  // 1 to 1 is two steps forward.
  EXPECT_EQ(timestampDelta(0xFFFFFFFFFFFFFFFFULL, 1), 2);
  EXPECT_EQ(timestampDelta(1, 0xFFFFFFFFFFFFFFFFULL), -2);

  using Limits = std::numeric_limits<std::int64_t>;
  // Fractions are cut toward zero, NaN becomes 0 and values out of range clamp to the nearest
  // limit. The last entry is the largest double below 2^63, which must convert exactly rather than
  // clamp.
  const std::pair<double, std::int64_t> truncations[] = {
      {-2.7, -2},         {2.7, 2},           {-0.5, 0},
      {std::nan(""), 0},  {1e300, Limits::max()}, {-1e300, Limits::min()},
      {-9223372036854775808.0, Limits::min()},  {9223372036854774784.0, 9223372036854774784}};
  for (const auto& [value, expected] : truncations) {
    EXPECT_EQ(truncateToInt64(value), expected) << value;
  }
}

TEST(TimeNumbersTest, SecondsToTicksTruncatesSaturatesAndRefusesBadTimeBases) {
  using Limits = std::numeric_limits<std::int64_t>;
  const double inf = std::numeric_limits<double>::infinity();
  // 0.2 s at 1/1024 s per tick is 204.8, cut to 204. Where the quotient overflows to infinity, as
  // in 1e308 / 1e-9, the ticks saturate.
  const struct {
    double seconds, timeBase;
    std::int64_t ticks;
  } conversions[] = {
      {0.2, 1.0 / 1024, 204},      {-0.001, 0.0005, -2},       {1e308, 1e-9, Limits::max()},
      {-1e308, 1e-9, Limits::min()}, {std::nan(""), 1e-9, 0},   {inf, 1.0, Limits::max()},
      {1e308, 1e-308, Limits::max()},
  };
  for (const auto& c : conversions) {
    EXPECT_EQ(secondsToTicks(c.seconds, c.timeBase), c.ticks) << c.seconds << " / " << c.timeBase;
  }
  // A time base must be finite and above zero. The message quotes the refused value with up to 17
  // significant digits, hence the long form of -1e-9.
  const std::pair<double, const char*> refused[] = {
      {0.0, "'0'"}, {-0.0, "'-0'"}, {std::nan(""), "'nan'"}, {-inf, "'-inf'"}, {inf, "'inf'"},
      {-1e-9, "'-1.0000000000000001e-09'"}};
  for (const auto& [timeBase, named] : refused) {
    try {
      secondsToTicks(1.0, timeBase);
      // Unlike FAIL, this lets the loop go on to the remaining time bases.
      ADD_FAILURE() << timeBase;
    } catch (const QVAPIException& e) {
      EXPECT_NE(std::string(e.what()).find(named), std::string::npos) << e.what();
    }
  }
}

TEST(TimeNumbersTest, AlmostEqualWithinOneEpsilon) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::nan("");
  // Near 1.0 one epsilon is about 2.22e-16, so a neighbouring double passes and one two steps away
  // fails. The tolerance grows with the values, as the 1e300 pair shows, but does not shrink to
  // nothing: 1e-320 and 2e-320 still match.
  const struct {
    double a, b;
    bool equal;
  } cases[] = {
      {1.0, 1.0 + 2.2e-16, true}, {1.0, 1.0 + 4.5e-16, false}, {0.0, -0.0, true},
      {1e-320, 2e-320, true},     {nan, nan, false},           {inf, inf, true},
      {inf, -inf, false},         {1.0, inf, false},           {inf, 1.0, false},
      {-1.0, 1.0, false},         {1e300, 1e300 * (1 + 2e-16), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(almostEqual(c.a, c.b), c.equal) << c.a << " vs " << c.b;
  }
  EXPECT_TRUE(exactlyEqual(0.0, -0.0));
  EXPECT_FALSE(exactlyEqual(nan, nan));
  // The same pair passes almostEqual above; here a single step is enough to differ.
  EXPECT_FALSE(exactlyEqual(1.0, 1.0 + 2.2e-16));
  EXPECT_TRUE(exactlyEqual(1.5f, 1.5f));
  EXPECT_FALSE(exactlyEqual(std::nanf(""), std::nanf("")));
}

TEST(TimeNumbersTest, SecondsSinceEpochFollowsTheWallClock) {
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::int64_t seconds = secondsSinceEpoch();
  EXPECT_GE(seconds, before);
  // The second may roll over between the two readings, so one more is allowed.
  EXPECT_LE(seconds, before + 1);
}

TEST(TimeTextTest, FormatTimestampBothForms) {
  using namespace boost::posix_time;
  const ptime time(boost::gregorian::date(2024, 1, 31),
                   hours(13) + minutes(5) + seconds(9) + milliseconds(750));
  // The 750 milliseconds are dropped, not rounded up to second 10.
  EXPECT_EQ(formatTimestamp(time, false), "2024/01/31 13:05:09");
  EXPECT_EQ(formatTimestamp(time, true), "20240131_130509");
}

TEST(TimeTextTest, ChunkNamesCountTo999AndWrap) {
  ChunkNameGenerator generator;
  // On a fresh generator key 0 counts as already seen and yields no name; after other keys, at the
  // end of this test, it is a new key.
  EXPECT_EQ(generator.makeHistoryEntryName(0), "");
  const std::string first = generator.makeHistoryEntryName(7);
  EXPECT_TRUE(std::regex_match(first, std::regex(R"(000 \d{2}:\d{2}:\d{2}\.\d{4})"))) << first;
  // A repeated key returns the earlier text, time included, and does not advance the counter.
  EXPECT_EQ(generator.makeHistoryEntryName(7), first);
  std::string name;
  // Keys 8 to 1006 are 999 new keys, taking the counter from 001 to 999.
  for (std::uint64_t key = 8; key < 7 + 1000; ++key) {
    name = generator.makeHistoryEntryName(key);
  }
  EXPECT_EQ(name.substr(0, 4), "999 ");
  EXPECT_EQ(generator.makeHistoryEntryName(0).substr(0, 4), "000 ");
}

TEST(TimeTextTest, NonPositiveSleepsReturnAtOnce) {
  BlockingExecutionFlow flow;
  const auto before = std::chrono::steady_clock::now();
  sleepMilliseconds(0);
  sleepMilliseconds(-5);
  // The most negative count is the harshest case, since negating it would overflow.
  static_cast<ExecutionFlow&>(flow).sleep(std::numeric_limits<std::int64_t>::min());
  // Far above any scheduling delay, far below what a count read as unsigned sleeps.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  const auto positive = std::chrono::steady_clock::now();
  flow.sleep(2);
  EXPECT_GE(std::chrono::steady_clock::now() - positive, 2ms);
}

TEST(PathTreeEntryTest, ChildIsOneLevelDeeper) {
  const PathTreeEntry child = makeChildPathEntry({1, "dev8", "/dev8"}, "demods");
  EXPECT_EQ(child.depth, 2);
  EXPECT_EQ(child.name, "demods");
  EXPECT_EQ(child.path, "/dev8/demods");
}

TEST(InstallationManifestTest, OnlyARegularFileCounts) {
  test::TestFolder folder;
  EXPECT_FALSE(hasInstallationManifest((folder.path() / "manifest.json").string()));
  // The folder exists but is not a regular file, so existence alone is not enough.
  EXPECT_FALSE(hasInstallationManifest(folder.path().string()));
  EXPECT_TRUE(hasInstallationManifest(folder.write("manifest.json", "{}").string()));
}

}  // namespace
}  // namespace qvn
