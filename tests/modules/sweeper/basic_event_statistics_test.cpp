/*
 * Feeds events of several sample types to statistics entries and checks what they collect. Each
 * accumulate call gets an event, a threshold timestamp and a target count, and returns true once
 * the target is found to be met. Count, event position, last timestamp and statistics stay in the
 * entry between calls, so a point can span several events until reset() clears it.
 */
#include "modules/sweeper/basic_event_statistics.hpp"

#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/exception.hpp"
#include "modules/sweeper/sweep_events.hpp"
#include "nodedata/event_records.hpp"
#include "nodedata/sample_records.hpp"

namespace qvn {
namespace {

using test::demodSample;
using test::makeEvent;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using test::kPi;

using DemodEntry = BasicEventStatistics<CoreDemodSample>;

// std::get throws if the entry holds another kind of statistics, so reading through this helper
// also checks which kind the entry chose.
const RunningStatistic& scalar(const EventStatistics& entry) {
  return std::get<RunningStatistic>(entry.statistics());
}

const DemodSampleStatistics& demod(const EventStatistics& entry) {
  return std::get<DemodSampleStatistics>(entry.statistics());
}

TEST(BasicEventStatistics, APointCompletesAtTheCheckBeforeTheNextValue) {
  // Target 1: the check before the second sample sees the point complete.
  DemodEntry one(true, 0, 0, false);
  const auto three = makeEvent<QVDemodSample>(
      QV_VALUE_TYPE_DEMOD_SAMPLE,
      {demodSample(110, 1, 0), demodSample(120, 2, 0), demodSample(130, 3, 0)});
  // The sample at 110 brings the count to 1, and the check ahead of 120 then stops. The position 1
  // is the index of the first sample not looked at.
  EXPECT_TRUE(one.accumulate(*three, 100, 1));
  EXPECT_EQ(one.sampleCount(), 1u);
  EXPECT_EQ(one.eventPosition(), 1u);
  EXPECT_EQ(one.lastTimestamp(), 110u);
  EXPECT_DOUBLE_EQ(demod(one).x.mean, 1.0);

  // Target 3 with one sample per event: the fourth event completes the point
  // before its own sample is looked at.
  DemodEntry perEvent(true, 0, 0, false);
  for (std::uint64_t t = 1; t <= 3; ++t) {
    const auto event =
        makeEvent<QVDemodSample>(QV_VALUE_TYPE_DEMOD_SAMPLE, {demodSample(100 + t, 1, 1)});
    // The third event brings the count to 3 but still returns false, because no further sample
    // follows at which the target could be checked.
    EXPECT_FALSE(perEvent.accumulate(*event, 100, 3)) << t;
  }
  const auto fourth =
      makeEvent<QVDemodSample>(QV_VALUE_TYPE_DEMOD_SAMPLE, {demodSample(104, 9, 9)});
  EXPECT_TRUE(perEvent.accumulate(*fourth, 100, 3));
  EXPECT_EQ(perEvent.sampleCount(), 3u);
  // Position 0 means that the fourth event's sample is still unused; the 9s have not entered the
  // statistics and the last timestamp stays at 103.
  EXPECT_EQ(perEvent.eventPosition(), 0u);
  EXPECT_EQ(perEvent.lastTimestamp(), 103u);
}

TEST(BasicEventStatistics, SamplesBeforeTheThresholdAreSkippedButMoveTheLastTimestamp) {
  DemodEntry entry(true, 0, 0, false);
  const auto early = makeEvent<QVDemodSample>(
      QV_VALUE_TYPE_DEMOD_SAMPLE, {demodSample(90, 1, 0), demodSample(100, 1, 0)});
  // The sample at 100 is not counted either: a stamp equal to the threshold is still too early.
  EXPECT_FALSE(entry.accumulate(*early, 100, 5));
  EXPECT_EQ(entry.sampleCount(), 0u);
  // The end-of-event rule: the stamp of the sample at the event position.
  EXPECT_EQ(entry.lastTimestamp(), 90u);

  // A sample with a NaN part is not taken, yet its stamp counts.
  const auto nanX = makeEvent<QVDemodSample>(
      QV_VALUE_TYPE_DEMOD_SAMPLE, {demodSample(110, 1, 0), demodSample(120, kNaN, 0)});
  EXPECT_FALSE(entry.accumulate(*nanX, 100, 5));
  EXPECT_EQ(entry.sampleCount(), 1u);
  EXPECT_EQ(entry.lastTimestamp(), 120u);
}

TEST(BasicEventStatistics, DoublesSkipNaNAndPlainValuesWaitForTheLastTimestamp) {
  BasicEventStatistics<double> stamped(true, 0, 0, false);
  const auto values = makeEvent<QVDoubleDataTS>(
      QV_VALUE_TYPE_DOUBLE_DATA_TS, {{110, 1.0}, {120, kNaN}, {130, 2.0}, {140, 3.0}});
  // Of 1, NaN, 2 and 3 three values remain, with mean 6 / 3 = 2. The deviation divides by n - 1,
  // so it is sqrt((1 + 0 + 1) / 2) = 1, and the mean of squares is (1 + 4 + 9) / 3.
  EXPECT_FALSE(stamped.accumulate(*values, 100, 5));
  EXPECT_EQ(stamped.sampleCount(), 3u);
  EXPECT_EQ(stamped.lastTimestamp(), 140u);
  EXPECT_DOUBLE_EQ(scalar(stamped).sampleMean(), 2.0);
  EXPECT_DOUBLE_EQ(scalar(stamped).sampleStdDev(), 1.0);
  EXPECT_DOUBLE_EQ(scalar(stamped).meanOfSquares(), 14.0 / 3.0);

  // A NaN double does not move the last timestamp.
  BasicEventStatistics<double> trailingNaN(true, 0, 0, false);
  // Unlike the demodulator sample with a NaN part above, the NaN at 120 leaves the stamp at 110.
  const auto nan = makeEvent<QVDoubleDataTS>(QV_VALUE_TYPE_DOUBLE_DATA_TS, {{110, 1.0}, {120, kNaN}});
  EXPECT_FALSE(trailingNaN.accumulate(*nan, 100, 5));
  EXPECT_EQ(trailingNaN.lastTimestamp(), 110u);

  BasicEventStatistics<double> plain(false, 0, 0, false);
  const auto plainValues = makeEvent<double>(QV_VALUE_TYPE_DOUBLE_DATA, {4.0, kNaN, 6.0});
  // Plain doubles carry no stamps, so the entry's own last timestamp is held against the
  // threshold. It has not been set yet, and both usable values are dropped.
  EXPECT_FALSE(plain.accumulate(*plainValues, 100, 5));
  EXPECT_EQ(plain.sampleCount(), 0u);
  plain.setLastTimestamp(101);
  // With 101 past the threshold of 100, 4 and 6 are taken and the NaN is skipped. The stamp stays
  // at 101, since the event has none to offer.
  EXPECT_FALSE(plain.accumulate(*plainValues, 100, 5));
  EXPECT_EQ(plain.sampleCount(), 2u);
  EXPECT_DOUBLE_EQ(scalar(plain).sampleMean(), 5.0);
  EXPECT_EQ(plain.lastTimestamp(), 101u);

  BasicEventStatistics<std::int64_t> integers(false, 0, 0, false);
  integers.setLastTimestamp(101);
  const auto ints = makeEvent<std::int64_t>(QV_VALUE_TYPE_INTEGER_DATA, {-3, 5});
  // Target 1 is met by -3, and the check ahead of 5 ends the point, so 5 does not enter the mean.
  EXPECT_TRUE(integers.accumulate(*ints, 100, 1));
  EXPECT_DOUBLE_EQ(scalar(integers).sampleMean(), -3.0);
}

TEST(BasicEventStatistics, CountersAuxInputsAndImpedancesTakeTheirOwnValues) {
  BasicEventStatistics<CoreCounterSample> counter(true, 0, 0, false);
  const auto counts =
      makeEvent<QVCounterSample>(QV_VALUE_TYPE_CNT_SAMPLE, {{110, 0x80000000u, 0}});
  EXPECT_FALSE(counter.accumulate(*counts, 100, 5));
  // The counter's bits are read as a signed 32-bit number: 0x80000000 becomes -2147483648 and not
  // +2147483648.
  EXPECT_DOUBLE_EQ(scalar(counter).sampleMean(), -2147483648.0);

  BasicEventStatistics<CoreAuxInSample> auxin(true, 0, 0, false);
  const auto aux = makeEvent<QVAuxInSample>(QV_VALUE_TYPE_AUXIN_SAMPLE,
                                            {{110, 1.0, 10.0}, {120, 3.0, 30.0}});
  EXPECT_FALSE(auxin.accumulate(*aux, 100, 5));
  EXPECT_EQ(auxin.statistics().index(), 3u);
  // The mean is taken over the first value of each sample, (1 + 3) / 2 = 2; the second values 10
  // and 30 would give 20.
  EXPECT_DOUBLE_EQ(std::get<WrappedScalarStatistic>(auxin.statistics()).statistic.mean, 2.0);
  EXPECT_EQ(auxin.sampleCount(), 2u);

  BasicEventStatistics<CoreImpedanceSample> impedance(true, 1, 2, false);
  QVImpedanceSample a{};
  a.timestamp = 110;
  a.realz = 3;
  a.imagz = 4;
  a.flags = 1;
  QVImpedanceSample b = a;
  b.timestamp = 120;
  b.realz = kNaN;
  b.flags = 4;
  QVImpedanceSample c = a;
  c.timestamp = 130;
  c.flags = 2;
  const auto z = makeEvent<QVImpedanceSample>(QV_VALUE_TYPE_IMPEDANCE_SAMPLE, {a, b, c});
  EXPECT_FALSE(impedance.accumulate(*z, 100, 5));
  const auto& s = std::get<ImpedanceSampleStatistics>(impedance.statistics());
  // The sample with the NaN real part is left out as a whole: two of three are counted, and its
  // flag 4 is missing from 1 | 2 = 3. The magnitude of 3 + 4i is 5 in both that remain.
  EXPECT_EQ(s.realz.count, 2u);
  EXPECT_DOUBLE_EQ(s.absz.mean, 5.0);
  EXPECT_EQ(s.flags, 3u);
  EXPECT_EQ(impedance.lastTimestamp(), 130u);
}

TEST(BasicEventStatistics, ThePhaseFunctionFollowsTheUnwrapFlagWithinAPoint) {
  // Angles of 3.1, -3.1, 3.1, -3.1: across +-pi on every step.
  std::vector<QVDemodSample> samples;
  for (int i = 0; i < 4; ++i) {
    const double angle = i % 2 == 0 ? 3.1 : -3.1;
    samples.push_back(demodSample(110 + i, std::cos(angle), std::sin(angle)));
  }
  const auto event = makeEvent<QVDemodSample>(QV_VALUE_TYPE_DEMOD_SAMPLE, samples);
  DemodEntry unwrapped(true, 0, 0, true);
  DemodEntry wrapped(true, 0, 0, false);
  EXPECT_FALSE(unwrapped.accumulate(*event, 100, 10));
  EXPECT_FALSE(wrapped.accumulate(*event, 100, 10));
  // Unwrapped, -3.1 becomes 2 * pi - 3.1, about 3.18, so the angles stay close together and
  // average to pi. Wrapped, 3.1 and -3.1 cancel to 0.
  EXPECT_NEAR(demod(unwrapped).theta.mean, (3.1 + 2 * kPi - 3.1) / 2, 1e-9);
  EXPECT_NEAR(demod(wrapped).theta.mean, 0.0, 1e-9);

  // A reset starts a fresh unwrapper.
  unwrapped.reset();
  EXPECT_EQ(unwrapped.sampleCount(), 0u);
  EXPECT_FALSE(unwrapped.accumulate(*event, 100, 10));
  EXPECT_NEAR(demod(unwrapped).theta.mean, kPi, 1e-9);
}

TEST(BasicEventStatistics, EntriesOfOtherTypesNeverCompleteAndForeignEventsAreRefused) {
  BasicEventStatistics<CoreDioSample> dio(true, 0, 0, false);
  const auto dios = makeEvent<QVDIOSample>(QV_VALUE_TYPE_DIO_SAMPLE, {{110, 1, 0}, {120, 2, 0}});
  // A count of 0 already meets a target of 0, yet the entry reports no completion, because it
  // takes no values from this sample type.
  EXPECT_FALSE(dio.accumulate(*dios, 100, 0));
  EXPECT_FALSE(dio.accumulate(*dios, 100, 1));
  EXPECT_EQ(dio.sampleCount(), 0u);
  BasicEventStatistics<CoreTreeChange> changes(true, 0, 0, false);
  // The event does not match this entry's type either, but an entry that collects nothing returns
  // false instead of throwing.
  EXPECT_FALSE(changes.accumulate(*dios, 100, 0));

  DemodEntry entry(true, 0, 0, false);
  EXPECT_THAT([&] { entry.accumulate(*dios, 100, 1); },
              ::testing::ThrowsMessage<QVAPIException>(::testing::HasSubstr("'6'")));
  // An event of type NONE passes the type check that the DIO event fails, and adds nothing.
  const auto empty = makeEvent<QVDIOSample>(QV_VALUE_TYPE_NONE, {});
  EXPECT_FALSE(entry.accumulate(*empty, 100, 1));
}

}  // namespace
}  // namespace qvn
