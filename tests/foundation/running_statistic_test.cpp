/*
 * Checks RunningStatistic, which takes values one at a time and derives mean, spread and mean
 * square from running totals, for small, missing, large and NaN inputs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "foundation/running_statistic.hpp"

namespace qvn {
namespace {

TEST(RunningStatisticTest, OneTwoThree) {
  RunningStatistic s;
  for (double x : {1.0, 2.0, 3.0}) {
    s.add(x);
  }
  EXPECT_EQ(s.count, 3U);
  EXPECT_DOUBLE_EQ(s.mean, 2.0);
  // m2 is the sum of squared distances from the mean, 1 + 0 + 1 = 2; divided by count - 1 it gives
  // the deviation of 1.
  EXPECT_DOUBLE_EQ(s.m2, 2.0);
  EXPECT_DOUBLE_EQ(s.sumOfSquares, 14.0);
  EXPECT_DOUBLE_EQ(s.sampleMean(), 2.0);
  EXPECT_DOUBLE_EQ(s.sampleStdDev(), 1.0);
  EXPECT_DOUBLE_EQ(s.meanOfSquares(), 14.0 / 3.0);
}

TEST(RunningStatisticTest, ReadsAreNaNUntilTheyHaveEnoughValues) {
  RunningStatistic s;
  EXPECT_TRUE(std::isnan(s.sampleMean()));
  EXPECT_TRUE(std::isnan(s.sampleStdDev()));
  EXPECT_TRUE(std::isnan(s.meanOfSquares()));
  s.add(-4.0);
  EXPECT_DOUBLE_EQ(s.sampleMean(), -4.0);
  EXPECT_TRUE(std::isnan(s.sampleStdDev()));
  EXPECT_DOUBLE_EQ(s.meanOfSquares(), 16.0);
}

// A large offset would cancel in a sum-of-squares formula; Welford keeps it.
TEST(RunningStatisticTest, SpreadSurvivesALargeOffset) {
  RunningStatistic s;
  for (double x : {1e9 + 4, 1e9 + 7, 1e9 + 13, 1e9 + 16}) {
    s.add(x);
  }
  EXPECT_DOUBLE_EQ(s.sampleMean(), 1e9 + 10);
  // The distances from the mean are -6, -3, 3 and 6, so the variance is 90 / 3 = 30.
  EXPECT_DOUBLE_EQ(s.sampleStdDev() * s.sampleStdDev(), 30.0);
}

TEST(RunningStatisticTest, ANaNIsNotFiltered) {
  RunningStatistic s;
  s.add(1.0);
  s.add(std::numeric_limits<double>::quiet_NaN());
  s.add(2.0);
  EXPECT_EQ(s.count, 3U);
  EXPECT_TRUE(std::isnan(s.mean));
  EXPECT_TRUE(std::isnan(s.m2));
}

}  // namespace
}  // namespace qvn
