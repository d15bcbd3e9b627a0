/*
 * Checks that PLL gains and the derivative limit time constant are rounded and limited to a fixed
 * set of values. The functions are called directly with plain numbers, so the tests share no
 * state.
 */
#include "modules/pid_advisor/pid_coefficient_rules.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace qvn {
namespace {

TEST(PidCoefficientRules, PllQuantisers) {
  struct Case {
    double (*quantize)(double);
    double value;
    double expected;
  };
  const double max = 131071.0;
  // Expected values are whole counts divided by a scale, and a count above 131071 moves to a
  // coarser scale. For P, 500 gives 460175 counts, which becomes 1798 steps of 256.
  const Case cases[] = {
      {quantizePllP, 1.0, 920.0 / 920.35},
      {quantizePllP, 1e6, 256.0 * max / 920.35},
      {quantizePllP, 1e-4, 1.0 / 920.35},
      {quantizePllP, 500.0, 256.0 * std::round(920.35 * 500.0 / 256.0) / 920.35},
      {quantizePllI, 1.0, std::round(65536.0 * 1.02322) / (65536.0 * 1.02322)},
      {quantizePllI, 1e-6, 1.0 / (65536.0 * 1.02322)},
      {quantizePllI, 1000.0, std::round(1023.22) / 1.02322},
      {quantizePllI, 1e8, 64.0 * max / 1.02322},
      {quantizePllD, 0.001, max / 6.7815271e9},
      {quantizePllD, 1e-14, 1.0 / 1.7360709376e12},
      {quantizePllD, 1e-9, std::round(1736.0709376) / 1.7360709376e12},
      {quantizePllD, 1e-6, std::round(6781.5271) / 6.7815271e9},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(c.quantize(c.value), c.expected) << c.value;
  }
  for (auto* quantize : {quantizePllP, quantizePllI, quantizePllD}) {
    // Zero, negative and vanishing gains give exactly 0, while a small positive gain such as 1e-14
    // for D is raised to one count.
    for (const double tiny : {0.0, 9e-21, -1.0, -1e6}) {
      EXPECT_EQ(quantize(tiny), 0.0) << tiny;
    }
  }
}

TEST(PidCoefficientRules, DerivativeLimitClamp) {
  const double plx = 14062500.0;
  EXPECT_EQ(clampDLimitTimeConstant(0.0, plx), 0.0);
  EXPECT_EQ(clampDLimitTimeConstant(1.0, plx), 32767.499997457 / plx);
  EXPECT_EQ(clampDLimitTimeConstant(1e-12, plx), 1.4426950408889 / plx);
  // 1e-3 s is 14062.5 periods, between the limits of about 1.44 and 32767.5, so it passes
  // unchanged.
  EXPECT_EQ(clampDLimitTimeConstant(1e-3, plx), 1e-3);
}

}  // namespace
}  // namespace qvn
