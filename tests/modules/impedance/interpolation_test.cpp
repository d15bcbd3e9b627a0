/*
 * Checks two numerical helpers on small inputs whose results can be worked out by hand. The
 * interpolator keeps its slopes and coefficients between calls, so the tests either fill them with
 * computeCoefficients or let the first interpolate do it, and then read the public vectors. The
 * bandwidth search runs over a table of averaged and original values against a threshold of 3.5.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <string>
#include <vector>

#include "foundation/exception.hpp"
#include "modules/impedance/interpolator_complex_pchip.hpp"
#include "support/log_capture.hpp"

namespace qvn {
namespace {

using C = std::complex<double>;
using Pchip = InterpolatorComplexPchip<double, C>;

TEST(InterpolatorComplexPchipTest, TwoPointsAreFlatAtBothEnds) {
  const std::vector<double> x{1, 3};
  const std::vector<C> y{{1, -1}, {5, 3}};
  Pchip pchip;
  // No computeCoefficients call comes first: this interpolate fills the slopes that the next check
  // reads, so the two lines can't be swapped.
  EXPECT_EQ(pchip.interpolate(x, y, 1, 1.0), y[0]);
  EXPECT_EQ(pchip.slopes, (std::vector<C>{0, 0}));
  const C s = (y[1] - y[0]) / 2.0;
  for (const double t : {0.5, 1.0, 1.5, 2.0}) {
    // The cubic with zero slope at both ends of an interval of width 2. At t = 2 it gives y0 + 6s
    // - 4s = y0 + 2s, which is y[1].
    const C expected = y[0] + 3.0 * s * t * t / 2.0 - 2.0 * s * t * t * t / 4.0;
    EXPECT_LT(std::abs(pchip.interpolate(x, y, 1, 1 + t) - expected), 1e-12) << t;
  }
}

TEST(InterpolatorComplexPchipTest, AStraightLineStaysStraight) {
  const std::vector<double> x{0, 1, 2, 3};
  const std::vector<C> y{0, {1, 1}, {2, 2}, {3, 3}};
  Pchip pchip;
  pchip.computeCoefficients(x, y);
  EXPECT_EQ(pchip.slopes, (std::vector<C>(4, C(1, 1))));
  EXPECT_EQ(pchip.quadratic, (std::vector<C>(3, 0)));
  EXPECT_EQ(pchip.cubic, (std::vector<C>(3, 0)));
  EXPECT_EQ(pchip.interpolate(x, y, 3, 2.5), C(2.5, 2.5));
  // Index i names the interval that ends at x[i], so 1 is the piece from 0 to 1. Its polynomial is
  // extended to -1 instead of being clamped.
  EXPECT_EQ(pchip.interpolate(x, y, 1, -1.0), C(-1, -1)) << "evaluated outside its interval";
}

TEST(InterpolatorComplexPchipTest, ZeroSecantsAndEndDirections) {
  Pchip flat;
  flat.computeCoefficients({0, 1, 2, 3}, {0, 1, 1, 3});
  EXPECT_EQ(flat.slopes[1], C(0)) << "a zero secant beside the point";
  EXPECT_EQ(flat.slopes[2], C(0));

  Pchip turning;
  // With s0 = 1 and s1 = i the end estimate (3 s0 - s1) / 2 is 1.5 - 0.5i, which doesn't lie along
  // s0, and the slope becomes 0.
  turning.computeCoefficients({0, 1, 2}, {0, 1, C(1, 1)});
  EXPECT_EQ(turning.slopes[0], C(0)) << "s0 and s1 point in other directions";
  EXPECT_EQ(turning.slopes[2], C(0));

  // d = (3 s0 - s1) / 2 = 5 with s0 = 3, s1 = -1: within 3 s0, kept.
  Pchip steep;
  steep.computeCoefficients({0, 1, 2}, {0, 3, 2});
  EXPECT_EQ(steep.slopes[0], C(5));
  // d = (9 s0 - 4 s1) / 5 = 5 with s0 = 1, s1 = -4: beyond 3 s0 while the secants turn.
  Pchip clipped;
  clipped.computeCoefficients({0, 4, 5}, {0, 4, 0});
  EXPECT_EQ(clipped.slopes[0], C(3));
}

TEST(InterpolatorComplexPchipTest, NeverReadsOutsideItsLists) {
  const std::vector<double> x{0, 1, 2};
  const std::vector<C> y{0, 1, 2};
  Pchip pchip;
  // Gives an empty string when nothing is thrown, so an unexpected success fails the text
  // comparison.
  const auto message = [&](std::size_t i, const std::vector<double>& grid,
                           const std::vector<C>& values) {
    try {
      pchip.interpolate(grid, values, i, 0.5);
    } catch (const Exception& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  EXPECT_EQ(message(0, x, y), "Interval index '0' cannot be interpolated: the intervals are 1 to 2");
  EXPECT_EQ(message(3, x, y), "Interval index '3' cannot be interpolated: the intervals are 1 to 2");
  EXPECT_EQ(message(1, {0}, {0}),
            "Interval index '1' cannot be interpolated: the grid has 1 points and 1 values");
  EXPECT_EQ(message(1, x, {0, 1}),
            "Interval index '1' cannot be interpolated: the grid has 3 points and 2 values");
  EXPECT_EQ(pchip.interpolate(x, y, 2, 1.5), C(1.5));
  // The call above left coefficients for 3 points. They aren't recomputed for a 4-point grid, so
  // interval 3 is refused although that grid has it.
  EXPECT_EQ(message(3, {0, 1, 2, 3}, {0, 1, 2, 3}),
            "Interval index '3' cannot be interpolated: the coefficients belong to a grid of 3 "
            "points");
}

TEST(ComputeBandwidthTest, TheLastPointBeforeTheDrop) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    std::vector<double> avg;
    std::vector<double> orig;
    bool handleMultiple;
    bool unambiguous;
    std::int32_t index;
  } cases[] = {
      {{5, 4, 3, 2}, {5, 4, 3, 2}, true, true, 1},
      {{5, 2, 5, 2}, {5, 2, 5, 2}, false, false, 2},
      // m = min(o0, o1) = 2; the last avg at or above 2 is index 3.
      {{5, 2, 5, 2}, {5, 2, 5, 2}, true, false, 3},
      // m = 4.5: the last avg at or above it is index 2.
      {{5, 2, 5, 2}, {4.5, 6, 0, 0}, true, false, 2},
      {{1, 1}, {1, 1}, true, false, -1},
      {{5, 5}, {5, 5}, true, true, -1},
      {{}, {}, true, true, -1},
      {{nan, 5, 3}, {0, 0, 0}, true, true, 1},
  };
  // A single drop gives the index before it: 5, 4, 3, 2 gives 1. Without a drop the index is -1
  // and the flag tells the cases apart: 5, 5 is unambiguous, 1, 1 isn't. A leading NaN is passed
  // over.
  for (const auto& c : cases) {
    const auto result = ComputeBandwidth::computeIndex(c.avg, c.orig, 3.5, c.handleMultiple);
    EXPECT_EQ(result.unambiguous, c.unambiguous) << c.avg.size() << " " << c.handleMultiple;
    EXPECT_EQ(result.index, c.index) << c.avg.size() << " " << c.handleMultiple;
  }
  const test::LogCapture log;
  const auto unequal = ComputeBandwidth::computeIndex({1, 2}, {1}, 3.5);
  EXPECT_FALSE(unequal.unambiguous);
  EXPECT_EQ(unequal.index, -1);
  EXPECT_TRUE(log.contains("ComputeBandwidth::computeIndex needs avgVals and origVals of same size."));
}

}  // namespace
}  // namespace qvn
