/*
 * Checks gain margins, phase margins, stability and bandwidth of loops given as transfer
 * functions, mostly against values that can be worked out by hand. stabilityMargins lists the
 * crossovers it finds, while smallestMargins reduces the lists to the critical entries. Delays are
 * judged through a rational approximation, and sampled loops are evaluated on the unit circle. The
 * last case covers loops for which the calculation must throw rather than return partial lists.
 */
#include "control/stability_margins.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "foundation/exception.hpp"

namespace qvn::control {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();


TEST(StabilityMargins, MarginsOfKnownLoops) {
  const StabilityMargins firstOrder = stabilityMargins(TransferFn({1}, {1, 1}));
  EXPECT_TRUE(firstOrder.stable);
  EXPECT_TRUE(firstOrder.gainMargins.empty());
  EXPECT_TRUE(firstOrder.phaseMargins.empty());
  // Where the full lists are empty, the reduced form still holds one entry each: an infinite
  // margin at a NaN frequency. Callers can read element 0 but must expect NaN there.
  const StabilityMargins none = smallestMargins(TransferFn({1}, {1, 1}));
  EXPECT_EQ(none.gainMargins, std::vector<double>{kInf});
  EXPECT_TRUE(std::isnan(none.gainMarginFrequencies.at(0)));
  EXPECT_EQ(none.phaseMargins, std::vector<double>{kInf});
  EXPECT_TRUE(std::isnan(none.phaseMarginFrequencies.at(0)));

  const StabilityMargins integrating = stabilityMargins(TransferFn({1}, {1, 1, 0}));
  EXPECT_TRUE(integrating.stable);
  EXPECT_TRUE(integrating.gainMargins.empty());
  ASSERT_EQ(integrating.phaseMargins.size(), 1u);
  // The gain is 1 where w^2 (w^2 + 1) = 1, so w = 0.786151. The phase there is -90 - 38.1727
  // degrees, which leaves 51.8273 to -180.
  EXPECT_NEAR(integrating.phaseMargins[0], 51.8273, 1e-4);
  EXPECT_NEAR(integrating.phaseMarginFrequencies[0], 0.786151, 1e-6);

  const StabilityMargins third = stabilityMargins(TransferFn({4}, {1, 3, 3, 1}));
  ASSERT_EQ(third.gainMargins.size(), 1u);
  // Each of the three lags turns by 60 degrees at w = sqrt(3), where |1 + jw| = 2. The gain is 4 /
  // 8 = 0.5, so it can double.
  EXPECT_NEAR(third.gainMargins[0], 2.0, 1e-12);
  EXPECT_NEAR(third.gainMarginFrequencies[0], std::sqrt(3.0), 1e-12);
  ASSERT_EQ(third.phaseMargins.size(), 1u);
  EXPECT_NEAR(third.phaseMargins[0], 27.1416, 1e-4);
  EXPECT_NEAR(third.phaseMarginFrequencies[0], 1.23282, 1e-5);
  EXPECT_TRUE(third.stable);

  const StabilityMargins unstable = stabilityMargins(TransferFn({27}, {1, 3, 3, 1}));
  EXPECT_FALSE(unstable.stable);
  ASSERT_EQ(unstable.gainMargins.size(), 1u);
  // The same crossover with gain 27 / 8: a margin below 1 means the gain must drop for stability.
  EXPECT_NEAR(unstable.gainMargins[0], 8.0 / 27.0, 1e-12);
}

TEST(StabilityMargins, PhaseMarginsWrapIntoTheHalfOpenCircle) {
  // s + 1 at omega = tan(10 deg) has phase +10 deg: 190 deg is reported as -170.
  const double omega = std::tan(10.0 * M_PI / 180.0);
  std::vector<double> margins;
  std::vector<double> frequencies;
  // Only the first candidate is a positive real frequency. An imaginary part of 1e-6 is already
  // enough to be dropped.
  phaseMarginsAt({{omega, 0.0}, {-1.0, 0.0}, {1.0, 1e-6}}, TransferFn({1, 1}, {0, 1}), margins,
                 frequencies);
  ASSERT_EQ(margins.size(), 1u) << "negative and off-axis candidates are dropped";
  EXPECT_NEAR(margins[0], -170.0, 1e-9);
  EXPECT_EQ(frequencies[0], omega);
}

TEST(StabilityMargins, SmallestMarginsPickTheMostCriticalOnes) {
  // The delay gives several phase crossovers; the smallest margins are the ones nearest
  // 0 dB and 0 degrees.
  const TransferFn loop({4}, {1, 3, 3, 1}, {0.0, 2.0, "", "", ""});
  const StabilityMargins all = stabilityMargins(loop);
  const StabilityMargins smallest = smallestMargins(loop);
  ASSERT_GE(all.gainMargins.size(), 2u);
  ASSERT_EQ(smallest.gainMargins.size(), 1u);
  for (const double g : all.gainMargins) {
    // Closeness is measured on a logarithmic scale, so margins of 0.5 and 2 count as equally
    // critical. Phase margins are compared by absolute degrees.
    EXPECT_LE(std::fabs(std::log2(smallest.gainMargins[0])), std::fabs(std::log2(g)) + 1e-12);
  }
  for (const double pm : all.phaseMargins) {
    EXPECT_LE(std::fabs(smallest.phaseMargins[0]), std::fabs(pm));
  }
  EXPECT_EQ(smallest.stable, all.stable);
}

TEST(StabilityMargins, DelayIsJudgedThroughItsPadeModel) {
  const TransferFn delayed({1}, {1, 1, 0}, {0.0, 0.5, "", "", ""});
  // Order 4 is the default for a delay of 0.5, so the product below repeats what stabilityMargins
  // does for itself and the lists can be compared exactly.
  const PadeCoefficients pade = padeCoefficients(0.5, 4);
  const StabilityMargins expected =
      stabilityMargins(mult(TransferFn({1}, {1, 1, 0}), TransferFn(pade.numerator, pade.denominator)));
  const StabilityMargins found = stabilityMargins(delayed);
  EXPECT_EQ(found.phaseMargins, expected.phaseMargins);
  EXPECT_EQ(found.phaseMarginFrequencies, expected.phaseMarginFrequencies);
  EXPECT_EQ(found.gainMargins, expected.gainMargins);
  ASSERT_EQ(found.phaseMargins.size(), 1u);
  // The approximation leaves the magnitude alone, so the crossover stays at 0.786 rad/s. The delay
  // takes 0.786 * 0.5 rad, about 22.5 degrees, leaving about 29.3.
  EXPECT_LT(found.phaseMargins[0], 51.8273 - 20.0) << "the delay takes phase";
}

TEST(StabilityMargins, Bandwidths) {
  // The level is exactly -3 dB, not 1/sqrt(2), which would give 1. So w = sqrt(10^0.3 - 1) =
  // 0.997628 rad/s; the flag asks for Hz and divides by 2 pi.
  EXPECT_NEAR(bandwidth(TransferFn({1}, {1, 1}), false), 0.997628, 1e-6);
  EXPECT_NEAR(bandwidth(TransferFn({1}, {1, 1}), true), 0.158777, 1e-6);
  EXPECT_NEAR(bandwidth(TransferFn({0.5}, {1, -0.5}, {1.0, 0.0, "", "", ""}), false), 0.720942, 1e-6);
  // An integrator has infinite gain at zero frequency, so there is no reference level and the
  // answer is NaN. A high-pass gives infinity.
  EXPECT_TRUE(std::isnan(bandwidth(TransferFn({1}, {1, 0}), false)));
  EXPECT_EQ(bandwidth(TransferFn({1, 0}, {1, 1}), false), kInf);
}

TEST(StabilityMargins, DiscreteLoopsAndTheReciprocal) {
  const TransferFnProperties unitSample(1.0, 0.0, "", "", "");
  const TransferFn h({1, -0.5}, {1, 0.2, 0.3}, unitSample);
  // Replaces z by 1/z; it does not invert the transfer function, as the comparison at a point off
  // the unit circle shows.
  const TransferFn r = reciprocal(h);
  const std::complex<double> z(0.3, 0.8);
  EXPECT_NEAR(std::abs(evaluateAt(r, z) - evaluateAt(h, 1.0 / z)), 0.0, 1e-14);

  // 1/(z - 0.5) at T = 1: |H| = 1 where cos(w) = 0.25, and H is real only at w = 0 and pi.
  const StabilityMargins m = stabilityMargins(TransferFn({1}, {1, -0.5}, unitSample));
  ASSERT_EQ(m.phaseMargins.size(), 1u);
  EXPECT_NEAR(m.phaseMarginFrequencies[0], std::acos(0.25), 1e-9);
  const auto v = evaluateAt(TransferFn({1}, {1, -0.5}, unitSample), std::polar(1.0, std::acos(0.25)));
  EXPECT_NEAR(m.phaseMargins[0], std::arg(v) * 180.0 / M_PI + 180.0, 1e-9);
  ASSERT_EQ(m.gainMargins.size(), 1u);
  // At w = pi, z = -1 and H = -1/1.5, so the gain may grow by 1.5. At w = 0, H is +2, which is no
  // crossing of -180 degrees.
  EXPECT_NEAR(m.gainMargins[0], 1.5, 1e-9);
  EXPECT_NEAR(m.gainMarginFrequencies[0], M_PI, 1e-7);
}

TEST(StabilityMargins, FailuresSayWhatHappened) {
  // A loop of degree 51 needs crossover polynomials above the root finder's limit.
  TransferFn high({1}, {1, 1});
  // Squaring magnitudes doubles the degree: 51 becomes 102, above the 100 that the root finder
  // accepts.
  high.power(51);
  EXPECT_THROW(stabilityMargins(high), Exception);
  EXPECT_THROW(bandwidth(high, false), Exception);
  try {
    stabilityMargins(high);
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find("stopped short"), std::string::npos) << e.what();
  }
  for (const double t : {0.0, 1.0}) {
    const TransferFn zero({0}, {0}, {t, 0.0, "", "", ""});
    EXPECT_THROW(stabilityMargins(zero), Exception) << t;
    EXPECT_THROW(reciprocal(zero), Exception);
  }
  TransferFn brokenDenominator({1}, {1, 1});
  // Emptied after construction, because the numerator is to stay filled: the check must look at
  // both sides.
  brokenDenominator.denominator.clear();
  EXPECT_THROW(reciprocal(brokenDenominator), Exception);
}

}  // namespace
}  // namespace qvn::control
