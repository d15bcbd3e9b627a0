/*
 * Checks how a sweep learns when a grid point was set and from which tick its samples count as
 * settled. One path searches polled events for the swept frequency and stamps the point once the
 * devices that must confirm have done so. The other counts rising edges of AWG trigger words and
 * maps them to grid points through the scan order. Both write set and settled timestamps into
 * SweepProgress, which carries state from one event to the next, so the order of the calls within
 * a test matters.
 */
#include "modules/sweeper/point_timing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "foundation/exception.hpp"
#include "modules/sweeper/sweep_events.hpp"
#include "nodedata/event_path.hpp"
#include "session/session_fixture.hpp"
#include "support/log_capture.hpp"

namespace qvn {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::StrEq;

// The value that settled timestamps saturate to instead of wrapping around.
constexpr std::uint64_t kLatest = std::numeric_limits<std::uint64_t>::max();

QVDemodSample demodSampleAt(std::uint64_t timestamp, double frequency, std::uint32_t trigger = 0) {
  QVDemodSample s{};
  s.timestamp = timestamp;
  s.frequency = frequency;
  s.trigger = trigger;
  return s;
}

QVImpedanceSample impedanceAt(std::uint64_t timestamp, double frequency) {
  QVImpedanceSample s{};
  s.timestamp = timestamp;
  s.frequency = frequency;
  return s;
}

QVDoubleDataTS valueAt(std::uint64_t timestamp, double v) { return {timestamp, v}; }

QVCounterSample counterAt(std::uint64_t timestamp, std::uint32_t trigger) {
  QVCounterSample s{};
  s.timestamp = timestamp;
  s.trigger = trigger;
  return s;
}

// A device whose demodulators 0 (harmonic 1) and 2 (harmonic 2) follow the
// sweep; impedance channel 0 measures with demodulator 1, channel 1 with 2.
// One tick lasts a millisecond.
DeviceRecord timedDevice(std::uint64_t serial = 1) {
  // Demodulator 1 stays inactive, so impedance channel 0, which measures with it, gives the tests
  // an inactive case.
  DeviceRecord device;
  device.serial = "dev" + std::to_string(serial);
  device.family = family::plx;
  device.timeBase = 1e-3;
  device.frequencyResolution = 0.01;
  device.demods.resize(3);
  device.demods[0].active = true;
  device.demods[2].active = true;
  device.demods[2].harmonic = 2;
  device.imps.resize(2);
  device.imps[0].currentDemod = 1;
  device.imps[1].currentDemod = 2;
  device.gridPath = "/" + device.serial + "/oscs/0/freq";
  return device;
}

SweepPlan timedPlan(std::uint64_t points, std::int64_t scan = 0) {
  SweepPlan plan;
  plan.grid.assign(points, 1000);
  // 10.5 ticks of a millisecond, a fraction chosen so that rounding up to 11 shows in the expected
  // stamps.
  plan.settlingTime.assign(points, 0.0105);
  plan.scanOrder = makeScanOrder(scan, points);
  return plan;
}

TEST(PointTiming, SettledStampsRoundUpAndSaturate) {
  // 0.0105 s is 10.5 ticks, rounded up to 11, and 5 + 11 = 16.
  EXPECT_EQ(settledTimestamp(5, 0.0105, 1e-3), 16u);
  EXPECT_EQ(settledTimestamp(5, 0, 1e-3), 5u);
  // NaN has no tick count, so it takes the saturated stamp, as does a time too long for 64 bits.
  EXPECT_EQ(settledTimestamp(5, std::nan(""), 1e-3), kLatest);
  EXPECT_EQ(settledTimestamp(5, 1e30, 1e-3), kLatest);
  // One second is 1000 ticks, but only 3 remain before the maximum, so here it is the sum that
  // would overflow.
  EXPECT_EQ(settledTimestamp(kLatest - 3, 1, 1e-3), kLatest);
}

// Two samples matter: the last one decides whether the change is found, and the first one within
// tolerance gives its timestamp.
TEST(PointTiming, FrequencyChangesShowInTheLastSampleAndDateFromTheFirst) {
  struct Row {
    const char* what;
    std::uint64_t unit;
    std::function<void(QVEvent&)> fill;
    bool found;
    std::uint64_t stamp;
  };
  const auto demods = [](std::vector<QVDemodSample> s) {
    // The closure keeps its own copy of the samples, because the row is filled long after the
    // argument is gone.
    return [s](QVEvent& e) { test::fillEvent(e, QV_VALUE_TYPE_DEMOD_SAMPLE, s); };
  };
  const auto imps = [](std::vector<QVImpedanceSample> s) {
    return [s](QVEvent& e) { test::fillEvent(e, QV_VALUE_TYPE_IMPEDANCE_SAMPLE, s); };
  };
  const auto values = [](const char* path, std::vector<QVDoubleDataTS> s) {
    return [path, s](QVEvent& e) {
      test::fillEvent(e, QV_VALUE_TYPE_DOUBLE_DATA_TS, s);
      // fillEvent leaves the path alone, so it is set here; the grid node rows are told apart by
      // path, the demodulator rows by unit.
      setEventPath(e, path);
    };
  };
  // The tolerance is the device's 0.01 resolution. In the first row 1000.001 at tick 13 decides
  // and 999.995 at tick 11 stamps, although 1200 lies between them. On harmonic 2 the target is
  // 2000, and 2000.015 passes only because the tolerance doubles to 0.02.
  const Row rows[] = {
      {"first in tolerance stamps", 0,
       demods({demodSampleAt(10, 900), demodSampleAt(11, 999.995), demodSampleAt(12, 1200),
               demodSampleAt(13, 1000.001)}),
       true, 11},
      {"last sample decides", 0,
       demods({demodSampleAt(10, 1000), demodSampleAt(11, 1000), demodSampleAt(12, 950)}), false,
       0},
      {"inactive demodulator", 1, demods({demodSampleAt(10, 1000)}), false, 0},
      {"unknown demodulator", 7, demods({demodSampleAt(10, 1000)}), false, 0},
      {"tolerance scales with the harmonic", 2,
       demods({demodSampleAt(10, 1000), demodSampleAt(11, 2000.015)}), true, 11},
      {"impedance through its current demodulator", 1, imps({impedanceAt(20, 2000)}), true, 20},
      {"impedance on an inactive demodulator", 0, imps({impedanceAt(20, 1000)}), false, 0},
      {"grid node, any case", 0,
       values("/DEV1/OSCS/0/FREQ", {valueAt(30, 1), valueAt(31, 1000.005)}), true, 31},
      {"another oscillator", 0, values("/dev1/oscs/1/freq", {valueAt(30, 1000)}), false, 0},
      {"counter samples", 0,
       [](QVEvent& e) {
         test::fillEvent(e, QV_VALUE_TYPE_CNT_SAMPLE, std::vector{counterAt(5, 0)});
       },
       false, 0},
      {"no samples", 0, demods({}), false, 0},
  };
  for (const Row& row : rows) {
    EventCursor cursor;
    row.fill(cursor.event());
    // A new record for each row, so that a stamp left by one row cannot satisfy the next.
    DeviceRecord device = timedDevice();
    EXPECT_EQ(cursor.findFrequencyChange(1000, row.unit, device), row.found) << row.what;
    EXPECT_EQ(device.changeTimestamp, row.stamp) << row.what;
  }
}

TEST(PointTiming, ConfirmedChangesStampThePoint) {
  EventCursor cursor;
  test::fillEvent(cursor.event(), QV_VALUE_TYPE_DEMOD_SAMPLE,
                  std::vector{demodSampleAt(40, 500), demodSampleAt(41, 1000)});
  const SweepPlan plan = timedPlan(3);
  SweepProgress progress;
  progress.reset(3);
  // The point to stamp is chosen by grid index, so entry 2 is filled although no other point has
  // been set.
  progress.gridIndex = 2;
  std::vector<DeviceRecord> devices{timedDevice()};
  ASSERT_TRUE(checkFrequencyChange(cursor, 1000, 0, devices[0], devices, plan, progress));
  // The last sample confirms 1000 and is also the first in tolerance, so its tick 41 is the stamp.
  EXPECT_EQ(progress.setTimestamps[2], 41u);
  // 10.5 ticks of settling.
  EXPECT_EQ(progress.settledTimestamps[2], 52u);
  EXPECT_EQ(progress.pointsSet, 1u);
  // Setting the point also moves the sweep on to collecting its data.
  EXPECT_EQ(progress.sweepState, kCollectState);
  EXPECT_FALSE(devices[0].frequencyChangeSeen);

  // Progress reset to two points no longer fits the plan of three, and the call throws instead of
  // stamping.
  progress.reset(2);
  EXPECT_THROW(checkFrequencyChange(cursor, 1000, 0, devices[0], devices, plan, progress),
               QVAPIException);
}

TEST(PointTiming, WithSeveralDevicesEveryDeviceThatMustConfirmDoes) {
  struct Row {
    const char* what;
    DeviceFamily second;
    bool secondControlled;
    bool completesOnFirst;
  };
  const Row rows[] = {
      {"an uncontrolled device need not confirm", family::plx, false, true},
      {"a controlled one must", family::plx, true, false},
      {"a NORAX always must", family::norax, false, false},
  };
  for (const Row& row : rows) {
    std::vector<DeviceRecord> devices{timedDevice(1), timedDevice(2)};
    devices[0].anyControlled = true;
    devices[1].family = row.second;
    devices[1].anyControlled = row.secondControlled;
    // A one-second tick makes visible whose clock was used: 0.0105 s rounds up to 1 tick here but
    // to 11 on the first device.
    devices[1].timeBase = 1.0;
    const SweepPlan plan = timedPlan(1);
    SweepProgress progress;
    progress.reset(1);
    EventCursor late;
    test::fillEvent(late.event(), QV_VALUE_TYPE_DEMOD_SAMPLE, std::vector{demodSampleAt(70, 1000)});
    EventCursor early;
    test::fillEvent(early.event(), QV_VALUE_TYPE_DEMOD_SAMPLE,
                    std::vector{demodSampleAt(60, 1000)});

    EXPECT_EQ(checkFrequencyChange(late, 1000, 0, devices[0], devices, plan, progress),
              row.completesOnFirst)
        << row.what;
    // The first device's confirmation stays marked whether or not it completed the point.
    EXPECT_TRUE(devices[0].frequencyChangeSeen);
    if (!row.completesOnFirst) {
      EXPECT_EQ(progress.pointsSet, 0u) << row.what;
      // The second device confirms with the earlier tick 60, which must not pull the set timestamp
      // back from 70.
      ASSERT_TRUE(checkFrequencyChange(early, 1000, 0, devices[1], devices, plan, progress))
          << row.what;
      // The latest change sets the point; the confirming device's clock
      // settles it.
      EXPECT_EQ(progress.setTimestamps[0], 70u);
      // 70 plus one tick of the second device's one-second clock.
      EXPECT_EQ(progress.settledTimestamps[0], 71u);
    } else {
      // Completed by the first device alone: 70 plus 11 of its millisecond ticks.
      EXPECT_EQ(progress.settledTimestamps[0], 81u);
    }
    EXPECT_EQ(progress.pointsSet, 1u) << row.what;
  }
}

// Trigger words of AWG trigger 0 with the AWG's row number.
std::uint32_t awgRow(std::uint32_t row) { return 1024u | (row << 18); }

// Feeds events one after another into the same progress, so the held trigger word, the last
// timestamp and the point count carry over between calls of index().
struct AwgFixture {
  bool index(std::vector<QVDemodSample> samples, bool gridIsAwgTrigger = true) {
    test::fillEvent(*event, QV_VALUE_TYPE_DEMOD_SAMPLE, samples);
    return indexAwgTriggers(*event, 1e-3, gridIsAwgTrigger, 1024, plan, progress);
  }
  std::vector<std::uint64_t> stampedGrid() const {
    std::vector<std::uint64_t> grid;
    for (std::size_t g = 0; g < progress.setTimestamps.size(); ++g) {
      // Zero means not stamped, so samples in these tests need timestamps above zero.
      if (progress.setTimestamps[g] != 0) {
        grid.push_back(g);
      }
    }
    return grid;
  }

  std::unique_ptr<QVEvent> event = std::make_unique<QVEvent>();
  // Binary order: scan positions 0 to 7 are grid points 7, 3, 1, 5, 0, 2, 4, 6.
  SweepPlan plan = timedPlan(8, 1);
  // reset() sizes the arrays for the plan's eight points and has to run before the first event is
  // indexed.
  SweepProgress progress = [] {
    SweepProgress p;
    p.reset(8);
    return p;
  }();
};

// The trigger bit must go from low to high to count as a new point; a bit that stays high counts
// once. The scan order then turns the position into a grid point.
TEST(PointTiming, AwgTriggersStampPointsOnRisingEdgesInScanOrder) {
  AwgFixture f;
  ASSERT_TRUE(f.index({demodSampleAt(10, 0), demodSampleAt(11, 0, awgRow(0)),
                       demodSampleAt(12, 0, awgRow(0)), demodSampleAt(13, 0, awgRow(0)),
                       demodSampleAt(14, 0)}));
  EXPECT_EQ(f.progress.pointsSet, 1u);
  // Scan position 0 is grid point 7, stamped at the rising edge at tick 11 and settled 11 ticks
  // later.
  EXPECT_EQ(f.progress.setTimestamps[7], 11u);
  EXPECT_EQ(f.progress.settledTimestamps[7], 22u);

  // Row 1 is an edge because the previous event ended low. The low sample at 21 is needed before
  // row 2 can be another.
  ASSERT_TRUE(f.index(
      {demodSampleAt(20, 0, awgRow(1)), demodSampleAt(21, 0), demodSampleAt(22, 0, awgRow(2))}));
  EXPECT_EQ(f.progress.pointsSet, 3u);
  EXPECT_EQ(f.stampedGrid(), (std::vector<std::uint64_t>{1, 3, 7}));

  // Seen before: nothing changes, not even the held trigger word.
  EXPECT_FALSE(f.index({demodSampleAt(22, 0), demodSampleAt(22, 0, awgRow(3))}));
  // Tick 22 was the last one handled, so both samples are passed over and the low word at 22 does
  // not clear the held one.
  EXPECT_EQ(f.progress.previousTriggerWord, awgRow(2));
  EXPECT_EQ(f.progress.pointsSet, 3u);

  // Row 3 expected, row 5 seen: positions 3 and 4 skipped, 5 measured.
  ASSERT_TRUE(f.index({demodSampleAt(30, 0), demodSampleAt(31, 0, awgRow(5))}));
  // Three points before, two skipped and one measured.
  EXPECT_EQ(f.progress.pointsSet, 6u);
  // Indexed by grid point, not scan position: positions 3 and 4 are grid points 5 and 0.
  EXPECT_EQ(f.progress.skipped, (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 1, 0, 0}));
  EXPECT_EQ(f.progress.setTimestamps[2], 31u);

  // A jump past the grid ends the event there.
  EXPECT_FALSE(
      f.index({demodSampleAt(40, 0), demodSampleAt(41, 0, awgRow(9)), demodSampleAt(42, 0)}));
  EXPECT_EQ(f.progress.pointsSet, 6u);
  // The samples still count as seen although no point was stamped: the last timestamp and the low
  // word at its end are kept for the next event.
  EXPECT_EQ(f.progress.lastTriggerTimestamp, 42u);
  EXPECT_EQ(f.progress.previousTriggerWord, 0u);
}

TEST(PointTiming, AwgTriggersBeyondTheGridAreReportedAndOthersIgnored) {
  AwgFixture f;
  // All eight points are set, so row 8 is the next in sequence yet lies past the last grid point.
  f.progress.pointsSet = 8;
  {
    test::LogCapture log(logging::status);
    EXPECT_FALSE(f.index({demodSampleAt(10, 0, awgRow(8))}));
    EXPECT_THAT(log.messages(), Contains(StrEq("Large trigger index 8")));
  }
  // The word is held even for a reported trigger, so the next event sees the bit as already high.
  EXPECT_EQ(f.progress.previousTriggerWord, awgRow(8));

  // Without an AWG trigger grid the row number means nothing.
  AwgFixture free;
  ASSERT_TRUE(free.index({demodSampleAt(10, 0, awgRow(6))}, false));
  // Row 6 is ignored and the edge simply takes the next scan position, 0, which is grid point 7.
  EXPECT_EQ(free.stampedGrid(), (std::vector<std::uint64_t>{7}));

  // Values carry no trigger words.
  test::fillEvent(*free.event, QV_VALUE_TYPE_DOUBLE_DATA_TS, std::vector{valueAt(50, 1)});
  EXPECT_FALSE(indexAwgTriggers(*free.event, 1e-3, true, 1024, free.plan, free.progress));
  // The held word is still high from row 6; the low sample at 50 clears it, so 51 is a rising
  // edge.
  test::fillEvent(*free.event, QV_VALUE_TYPE_CNT_SAMPLE,
                  std::vector{counterAt(50, 0), counterAt(51, awgRow(1))});
  EXPECT_TRUE(indexAwgTriggers(*free.event, 1e-3, true, 1024, free.plan, free.progress));
}

TEST(PointTiming, CountsBeyondTheEventBufferAreRefused) {
  EventCursor cursor;
  test::fillEvent(cursor.event(), QV_VALUE_TYPE_DEMOD_SAMPLE, std::vector{demodSampleAt(1, 1000)});
  // One record more than the data buffer can hold.
  cursor.event().count = QV_EVENT_DATA_SIZE / sizeof(QVDemodSample) + 1;
  DeviceRecord device = timedDevice();
  EXPECT_THROW(cursor.findFrequencyChange(1000, 0, device), QVAPIException);
  AwgFixture f;
  // Only type and count are set here, so the refusal has to rest on those two.
  f.event->valueType = QV_VALUE_TYPE_DEMOD_SAMPLE;
  f.event->count = cursor.event().count;
  EXPECT_THROW(indexAwgTriggers(*f.event, 1e-3, true, 1024, f.plan, f.progress), QVAPIException);
}

TEST(PointTiming, CursorPollsTheSessionAndReadsToTheEnd) {
  test::SessionOnSimServer on;
  EventCursor cursor;
  // A stale read position that poll() must reset; with nothing subscribed, the event comes back
  // empty.
  cursor.readIndex = 3;
  cursor.poll(*on.session, std::chrono::milliseconds(10));
  EXPECT_TRUE(cursor.exhausted());
  EXPECT_EQ(cursor.readIndex, 0u);

  on.session->subscribe(NodePath("/dev2345/demods/0/sample"));
  // Samples may take several polls to arrive; the limit keeps a silent server from hanging the
  // test.
  for (int attempt = 0; attempt < 20 && cursor.exhausted(); ++attempt) {
    cursor.poll(*on.session);
  }
  ASSERT_FALSE(cursor.exhausted());
  EXPECT_EQ(eventPathLowerCase(cursor.event()), "/dev2345/demods/0/sample");
  cursor.readIndex = cursor.event().count;
  EXPECT_TRUE(cursor.exhausted());
}

}  // namespace
}  // namespace qvn
