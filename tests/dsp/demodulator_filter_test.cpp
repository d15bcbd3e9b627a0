/*
 * Checks the conversions between a demodulator's time constant and its bandwidths, the per-order
 * factors behind them, the settling time table and the limit on time constants per duration. The
 * conversions and the settling time depend on the order given to the constructor, while
 * `getFactor` and `tooManyTimeConstants` are free functions. An order above 8 is accepted at
 * construction and throws only once a calculation needs it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "dsp/demodulator_filter.hpp"
#include "foundation/exception.hpp"

namespace qvn {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(DemodulatorFilterTest, Conversions) {
  EXPECT_EQ(DemodulatorFilter{1}.timeConstantToBandwidth3dB(1.0), 0.15915494309189535);
  // The order 4 factor is sqrt(2^(1/4) - 1) = 0.43498, and dividing it by 2 pi gives 0.06923.
  EXPECT_EQ(DemodulatorFilter{4}.timeConstantToBandwidth3dB(1.0), 0.06922912834498857);
  EXPECT_EQ(DemodulatorFilter{1}.bandwidth3dBToNep(1.0), 1.570796326794897);
  EXPECT_DOUBLE_EQ(DemodulatorFilter{1}.timeConstantToBandwidthNep(1.0), 0.25);
  // Symmetric: a bandwidth converts back to its time constant.
  const DemodulatorFilter third{3};
  // The conversion has the form k / x, so applying it twice gives x back.
  EXPECT_DOUBLE_EQ(third.timeConstantToBandwidth3dB(third.timeConstantToBandwidth3dB(0.02)), 0.02);
  // Time constants of 0 or below count as 1e-15; NaN passes through.
  EXPECT_EQ(third.timeConstantToBandwidth3dB(-1.0), third.timeConstantToBandwidth3dB(1e-15));
  EXPECT_EQ(third.timeConstantToBandwidthNep(0.0), third.timeConstantToBandwidthNep(1e-15));
  EXPECT_TRUE(std::isnan(third.timeConstantToBandwidth3dB(kNan)));
}

TEST(DemodulatorFilterTest, FactorsByOrder) {
  EXPECT_EQ(getFactor(FilterFactor::bandwidth3dB, 0), 1.0);
  EXPECT_EQ(getFactor(FilterFactor::nep, 0), 1.0);
  EXPECT_EQ(getFactor(FilterFactor::bandwidth3dB, 8), 0.300845030979835);
  EXPECT_EQ(getFactor(FilterFactor::nep, 8), 0.329039104803442);
  const auto illegal = ThrowsMessage<QVAPIException>(StrEq("Illegal order for demodulator."));
  EXPECT_THAT([] { getFactor(FilterFactor::nep, 9); }, illegal);
  EXPECT_THAT([] { DemodulatorFilter{9}.timeConstantToBandwidth3dB(1.0); }, illegal);
  EXPECT_THAT([] { DemodulatorFilter{9}.bandwidth3dBToNep(1.0); }, illegal);
  EXPECT_THAT([] { DemodulatorFilter{9}.settlingTimeFactor(0.5); }, illegal);
  // The largest order would wrap to 0 if 1 were added to it, so it has to be refused like 9.
  EXPECT_THAT([] { DemodulatorFilter{UINT64_MAX}.settlingTimeFactor(0.5); }, illegal);
}

TEST(DemodulatorFilterTest, SettlingTimeFactor) {
  struct Case {
    std::uint64_t order;
    double residual;
    double expected;
  };
  // The factor counts the time constants until a step is settled to within the residual. For order
  // 2 the remainder after x time constants is (1 + x) * exp(-x), and x = 5.937 leaves 0.0183 =
  // exp(-4). Residuals outside exp(-30) to exp(-0.5) take the value at the nearer end, so 1e-20, 0
  // and -1 all give 33.5. Between two entries the result is interpolated, as in the order 8 case
  // that expects the mean of 31.97 and 36.95.
  const Case cases[] = {
      {2, std::exp(-4.0), 5.937},
      {2, std::exp(-3.0), 4.721},
      {2, 1e-20, 33.5},
      {2, 0.0, 33.5},
      {2, -1.0, 33.5},
      {2, 0.9, 1.358},
      {8, std::exp(-30.0), 48.85},
      {8, std::exp(-18.0), (31.97 + 36.95) / 2},
      {1, std::exp(-5.0), 5.0},
      {1, 1.0, 0.5},
      // Order 0 reads the grid, as order 1 does.
      {0, std::exp(-5.0), 5.0},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(DemodulatorFilter{c.order}.settlingTimeFactor(c.residual), c.expected, 1e-12)
        << c.order << " " << c.residual;
  }
  // Exact at and beyond the ends of the table.
  EXPECT_EQ(DemodulatorFilter{2}.settlingTimeFactor(1e-20), 33.5);
  EXPECT_EQ(DemodulatorFilter{2}.settlingTimeFactor(0.9), 1.358);
  EXPECT_EQ(DemodulatorFilter{5}.settlingTimeFactor(std::exp(-0.5)), 4.114);
}

TEST(DemodulatorFilterTest, TooManyTimeConstantsForEveryInput) {
  struct Case {
    double timeConstant;
    double duration;
    bool expected;
  };
  // The limit is inclusive at a ratio of 1000: 1.0 / 0.001 is too many, 0.999 / 0.001 is not. A
  // time constant of 1e-7 or a negative one is too small whatever the duration, even 0 or NaN.
  // Otherwise NaN on either side yields false.
  const Case cases[] = {
      {1e-7, 0.0, true},
      {1e-7, kNan, true},
      {0.01, 5.0, false},
      {0.001, 1.0, true},
      {0.001, 0.999, false},
      {0.01, -5.0, false},
      {-0.01, 5.0, true},
      {0.01, kNan, false},
      {kNan, 5.0, false},
      {0.01, kInf, true},
      {1e-6, 1e300, true},
      {kInf, 5.0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tooManyTimeConstants(c.timeConstant, c.duration), c.expected)
        << c.timeConstant << " " << c.duration;
  }
}

}  // namespace
}  // namespace qvn
