/*
 * Checks the bookkeeping that entries of event statistics share, and the reset of a demodulator's
 * state. The base class is driven through a small subclass that feeds values straight into the
 * statistic, because the base itself accepts no events.
 */
#include "modules/sweeper/event_statistics.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "modules/sweeper/demod_state.hpp"
#include "qvn/qv_types.h"

namespace qvn {
namespace {

// The base class with the least a subclass must add.
class PlainEventStatistics : public EventStatistics {
 public:
  using EventStatistics::EventStatistics;
  // Puts a fresh RunningStatistic into the variant. take() relies on that alternative being held,
  // since std::get throws for any other.
  void reset() override { statistics_ = RunningStatistic{}; }
  void take(double value) { std::get<RunningStatistic>(statistics_).add(value); }
};

TEST(EventStatistics, ANewEntryHoldsNothingAndTheBaseTakesNoEvent) {
  PlainEventStatistics entry(true, 2, 5, true);
  EXPECT_EQ(entry.sampleCount(), 0u);
  EXPECT_EQ(entry.statistics().index(), 0u);
  EXPECT_EQ(entry.lastTimestamp(), 0u);
  EXPECT_EQ(entry.gridIndex(), 0u);
  EXPECT_EQ(entry.eventPosition(), 0u);
  EXPECT_TRUE(entry.timestamped());
  EXPECT_TRUE(entry.unwrapPhase());
  EXPECT_EQ(entry.deviceIndex(), 2u);
  EXPECT_EQ(entry.channelIndex(), 5u);

  auto event = std::make_unique<QVEvent>();
  event->valueType = QV_VALUE_TYPE_DOUBLE_DATA;
  event->count = 1;
  // The event announces one value, so the refusal comes from the base class and not from an empty
  // event.
  EXPECT_FALSE(entry.accumulate(*event, 0, 1));
  EXPECT_FALSE(entry.accumulate(*event, 0, 0));

  entry.take(4.0);
  entry.take(5.0);
  EXPECT_EQ(entry.sampleCount(), 2u);
  entry.setLastTimestamp(7);
  entry.setGridIndex(3);
  entry.setEventPosition(9);
  EXPECT_EQ(entry.lastTimestamp(), 7u);
  EXPECT_EQ(entry.gridIndex(), 3u);
  EXPECT_EQ(entry.eventPosition(), 9u);
  entry.reset();
  EXPECT_EQ(entry.sampleCount(), 0u);
}

TEST(EventStatistics, ResettingADemodulatorKeepsOnlyItsFirstTwoFlags) {
  // Running both values, with the two flags always opposite, would expose a reset that swaps them
  // or sets them to a constant.
  for (const bool flag : {false, true}) {
    DemodState state{flag, !flag, true, true, 4, 8, 1e-3, 1e3, 2, 100.0, 50};
    resetDemodulatorState(state);
    EXPECT_EQ(state.active, flag);
    EXPECT_EQ(state.subscribed, !flag);
    EXPECT_FALSE(state.impControlled);
    EXPECT_FALSE(state.sinc);
    EXPECT_EQ(state.harmonic, 1u);
    EXPECT_EQ(state.order, 1u);
    // NaN marks a value as not known. It is unequal even to itself, hence isnan() instead of a
    // comparison.
    EXPECT_TRUE(std::isnan(state.tc));
    EXPECT_TRUE(std::isnan(state.rate));
    EXPECT_EQ(state.oscselect, 0u);
    EXPECT_TRUE(std::isnan(state.bandwidth));
    EXPECT_EQ(state.sampleTarget, 1u);
  }
}

}  // namespace
}  // namespace qvn
