/*
 * Checks the design and analysis of a discrete control loop, from frequency grids and transfer
 * function evaluation up to the choice of gains. A loop model supplies blocks that are multiplied
 * as factors into an open-loop response, which is then closed to find a bandwidth. The design
 * cases start from a default state, let designLoop fill in bandwidth, rate and gains, and compare
 * the result with the target. The refusal cases check which fields keep their earlier values and
 * what is logged.
 */
#include "control/pll_loop.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "control/constants.hpp"
#include "foundation/exception.hpp"
#include "support/log_capture.hpp"

namespace qvn::control {
namespace {

using Complex = std::complex<double>;

// The value of coefficients in ascending powers of z^-1, summed directly.
Complex direct(const std::vector<double>& c, Complex z) {
  // c[0] + c[1]/z + c[2]/z^2 and so on: a plain reference to hold evalDiscreteTf against.
  Complex value = 0.0;
  for (std::size_t k = 0; k < c.size(); ++k) {
    value += c[k] * std::pow(z, -static_cast<double>(k));
  }
  return value;
}

TEST(PllLoop, GridsAndEvaluation) {
  const auto lin = linspace(-2.0, 5.0, 128);
  EXPECT_EQ(lin.front(), -2.0);
  EXPECT_NEAR(lin.back(), 5.0, 1e-15);
  // The first two arguments are exponents of ten: -1, 0, 1, 2, 3, so index 2 is 10.
  const auto log = logspace(-1.0, 3.0, 5);
  EXPECT_NEAR(log.front(), 0.1, 1e-17);
  EXPECT_NEAR(log.back(), 1000.0, 1e-12);
  EXPECT_NEAR(log[2], 10.0, 1e-13);

  // Leading and trailing zeros on either side; both branches give num(z)/den(z).
  const std::vector<double> num{0.0, 0.0, 0.5, -0.2, 0.0};
  const std::vector<double> den{0.0, 1.0, -0.7, 0.1, 0.0};
  // The magnitudes are 0.5, 2.5 and 1: inside, outside and on the unit circle.
  for (const Complex z : {Complex(0.3, 0.4), Complex(1.5, -2.0), std::polar(1.0, 0.9)}) {
    EXPECT_NEAR(std::abs(evalDiscreteTf(num, den, z) - direct(num, z) / direct(den, z)), 0.0, 1e-14) << z;
  }
  DiscreteTf trimmed{num, den, 1.0};
  // Only zeros shared by both sides go. One leading and one trailing pair is removed here; the
  // numerator keeps its second leading zero because the denominator has 1.0 there, and dropping it
  // would shift the delay.
  trimCommonZeros(trimmed);
  EXPECT_EQ(trimmed.num, (std::vector<double>{0.0, 0.5, -0.2}));
  EXPECT_EQ(trimmed.den, (std::vector<double>{1.0, -0.7, 0.1}));
  const Complex z(0.8, 0.2);
  EXPECT_NEAR(std::abs(evalDiscreteTf(trimmed.num, trimmed.den, z) - evalDiscreteTf(num, den, z)), 0.0, 1e-15);
}

TEST(PllLoop, ModelBlocks) {
  // Delay in samples for each rate exponent t. A pure delay of N samples needs N + 1 numerator
  // coefficients, hence the size check below.
  const unsigned delays[] = {27, 15, 9, 6, 4, 3, 3, 3};
  for (std::uint64_t t = 0; t < 8; ++t) {
    const PllLoopModel m = makePllLoopModel(1.0, 0.0, 0.0, 1, 20000.0, t);
    EXPECT_EQ(m.sampleRate, 14062500.0 / std::pow(2.0, static_cast<double>(t)));
    ASSERT_EQ(m.delay.num.size(), delays[t] + 1u) << t;
    for (const double f : {10.0, 1234.5, 0.4 * m.sampleRate}) {
      const Complex h = tfResponse(m.delay, {f}).front();
      EXPECT_NEAR(std::abs(h), 1.0, 1e-12);
      const double expected = -static_cast<double>(delays[t]) * kTwoPi * f / m.sampleRate;
      // The phase is compared modulo a full turn, since arg returns a single turn only. At t = 0
      // and 0.4 of the sample rate, 27 samples make -10.8 turns.
      EXPECT_NEAR(std::remainder(std::arg(h) - expected, kTwoPi), 0.0, 1e-9) << t << " " << f;
    }
  }
  // The four controller forms, at t = 1: ki' = 2 ki, kd' = kd / 2.
  struct Case {
    double ki, kd;
    std::vector<double> num, den;
  };
  // With kp = 3 the last row has ki' = 1 and kd' = 2: the numerator is kp + ki' + kd' = 6, -(kp +
  // 2 kd') = -7, kd' = 2. The denominator 1, -1 is the integrator and appears only when ki is
  // non-zero.
  const Case forms[] = {{0.0, 0.0, {3.0}, {1.0}},
                        {0.0, 4.0, {5.0, -2.0}, {1.0, 0.0}},
                        {0.5, 0.0, {4.0, -3.0}, {1.0, -1.0}},
                        {0.5, 4.0, {6.0, -7.0, 2.0}, {1.0, -1.0, 0.0}}};
  for (const Case& c : forms) {
    const PllLoopModel m = makePllLoopModel(3.0, c.ki, c.kd, 1, 1000.0, 1);
    EXPECT_EQ(m.controller.num, c.num);
    EXPECT_EQ(m.controller.den, c.den);
  }
  // Filter order 0 means a factor of exactly 1, order 4 gives five denominator coefficients, and
  // order 9 is refused by an exception.
  const PllLoopModel noFilter = makePllLoopModel(1.0, 0.0, 0.0, 0, 1000.0, 0);
  EXPECT_EQ(noFilter.demodFilter.num, std::vector<double>{1.0});
  EXPECT_EQ(noFilter.demodFilter.den, std::vector<double>{1.0});
  const PllLoopModel fourth = makePllLoopModel(1.0, 0.0, 0.0, 4, 1000.0, 0);
  EXPECT_EQ(fourth.demodFilter.den.size(), 5u);
  EXPECT_THROW(makePllLoopModel(1.0, 0.0, 0.0, 9, 1000.0, 0), QVAPIException);
}

TEST(PllLoop, FirstFrequencyBelowScansDownToATenthOfItsLastStep) {
  // A constant gain of 0.1 closes to about 0.1, already below 0.7 at the lowest frequency, so the
  // scan ends at its lower end.
  const std::vector<LoopFactor> small{{{{0.1}, {1.0}, 1e-6}, 1}};
  EXPECT_EQ(firstFrequencyBelow(small, 0.7), 1e-4);
  // A constant gain of 1e6 closes to almost 1 at every frequency. The level is not crossed, yet a
  // finite frequency comes back, so callers get no sign of failure from the value itself.
  const std::vector<LoopFactor> large{{{{1e6}, {1.0}, 1e-6}, 1}};
  EXPECT_NEAR(firstFrequencyBelow(large, 0.7), 1000001.11111, 1e-5);
  // A first-order low-pass closed loop: |T| = 1/sqrt(2) where the loop gain is 1.
  const PllLoopModel m = makePllLoopModel(-180.0, 0.0, 0.0, 1, 20000.0, 0);
  const std::vector<LoopFactor> factors{{m.nco, 1}, {m.delay, 1}, {m.demodStage, 1}, {m.controller, 1}};
  const double f = firstFrequencyBelow(factors, 0.5);
  double magnitude = 0.0;
  double phase = 0.0;
  // The open-loop response is written into magnitude and phase, and closedLoopFromOpen then
  // converts them in place. Both must be refilled before each conversion, as is done again below
  // for a slightly lower frequency. The two checks bracket the crossing within 2e-4.
  factorResponseAt(factors, f, magnitude, phase);
  closedLoopFromOpen(magnitude, phase);
  EXPECT_LT(magnitude, 0.5);
  factorResponseAt(factors, f - 2e-4, magnitude, phase);
  closedLoopFromOpen(magnitude, phase);
  EXPECT_GE(magnitude, 0.5);
}

// Designs from default values, so a test can recognise an untouched field: demodBw 20000, kp 1,
// rate 0.
PllLoopState designed(double target, std::int64_t order) {
  PllLoopState state;
  state.targetBw = target;
  state.order = order;
  designLoop(state);
  return state;
}

TEST(PllLoop, DesignOfOrderOne) {
  // Above the last bound the last row is evaluated at that bound.
  const double t = 65439.58;
  EXPECT_DOUBLE_EQ(designed(100000.0, 1).demodBw, 1.02 * (0.005325029 * t * t - 600.3738 * t + 17290350.0));
  EXPECT_EQ(designed(100000.0, 1).rateExponent, 0u);
  // A target of 0 makes the quadratic 0: the first row's fallback of 10, and no crossing.
  const PllLoopState zero = designed(0.0, 1);
  // The fallback of 10 takes the same factor 1.02 as the fitted value above.
  EXPECT_DOUBLE_EQ(zero.demodBw, 10.2);
  EXPECT_EQ(zero.kp, 1.0);
  EXPECT_EQ(zero.ki, 0.0);
  EXPECT_EQ(zero.rateExponent, 7u) << "the rate exponent never exceeds 7";
  EXPECT_EQ(zero.rate, 14062500.0 / 128.0);

  for (const double target : {100.0, 1000.0, 10000.0}) {
    PllLoopState state = designed(target, 1);
    // Must follow the design: it computes pllBw and stable from the state that designLoop has
    // filled.
    calculateResponse(state);
    EXPECT_NEAR(state.pllBw / target, 1.0, 0.05) << target;
    EXPECT_TRUE(state.stable) << target;
    EXPECT_EQ(state.rate, 14062500.0 / std::pow(2.0, static_cast<double>(state.rateExponent)));
  }
}

TEST(PllLoop, DesignRefusals) {
  test::LogCapture log;
  // An illegal order is replaced by 1 and the design goes on, which the changed kp shows. Order 2
  // below is reported too, but leaves the state as it was.
  const PllLoopState nine = designed(10000.0, 9);
  EXPECT_TRUE(log.contains("Illegal demodulator order 9."));
  EXPECT_EQ(nine.order, 1);
  EXPECT_NE(nine.kp, 1.0);

  // No fitted rows for order 2: nothing changes.
  const PllLoopState two = designed(10000.0, 2);
  EXPECT_TRUE(log.contains("demodulator order 2"));
  EXPECT_EQ(two.demodBw, 20000.0);
  EXPECT_EQ(two.kp, 1.0);
  EXPECT_EQ(two.rate, 0.0);

  // A plant whose phase is below the target from the start: no crossing, gains kept.
  PllLoopState state;
  // Differs from the ki of 0 that a design without a crossing ends with, so a reset would be
  // noticed.
  state.ki = 0.5;
  searchPllGains(state, 100.0, 99.0);
  EXPECT_EQ(state.kp, 1.0);
  EXPECT_EQ(state.ki, 0.5);
}

TEST(PllLoop, SearchLeavingItsGridsKeepsTheGains) {
  test::LogCapture log;
  PllLoopState state;
  state.kp = 2.0;
  state.ki = 0.25;
  designLoop(state, [](PllLoopState& s, double, double) {
    s.kp = 99.0;
    s.ki = 98.0;
    throw std::out_of_range("vector::_M_range_check");
  });
  EXPECT_EQ(state.kp, 2.0);
  EXPECT_EQ(state.ki, 0.25);
  EXPECT_NE(state.demodBw, 20000.0) << "the demodulator bandwidth and rate are still designed";
  EXPECT_GT(state.rate, 0.0);
  EXPECT_TRUE(log.contains("target bandwidth 10000 Hz at demodulator order 1"));
}

}  // namespace
}  // namespace qvn::control
