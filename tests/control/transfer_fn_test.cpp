/*
 * Checks transfer functions held as coefficient lists, highest power first, together with sample
 * time, delay and labels. Construction brings both lists to a common form, and the cases for
 * series connection, feedback, powers and delay absorption rely on it when they compare exact
 * coefficients. Evaluation is tested in continuous and discrete time, including poles and the
 * all-zero system. The end covers root lists and small polynomial helpers.
 */
#include "control/transfer_fn.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "control/polynomial.hpp"
#include "foundation/exception.hpp"

namespace qvn::control {
namespace {

using Coefficients = std::vector<double>;
using Complex = std::complex<double>;

// Sample time 0 marks a continuous system; the positive values passed to discrete() mark a sampled
// one.
TransferFnProperties continuousWith(double delay) { return {0.0, delay, "in", "out", "block"}; }
TransferFnProperties discrete(double sampleTime, double delay = 0.0) {
  return {sampleTime, delay, "in", "out", "block"};
}

// Passes only if an Exception is thrown whose text contains the given part. Other exception types
// are not caught here and so fail the running test.
void expectThrowsSaying(const std::function<void()>& call, const std::string& text) {
  try {
    call();
    ADD_FAILURE() << "no exception, expected '" << text << "'";
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
  }
}

TEST(TransferFn, ConstructionNormalises) {
  struct Case {
    Coefficients num, den, wantNum, wantDen;
  };
  // Leading zeros common to both lists are removed, then a shorter numerator is padded at the
  // front: {1} over {1, 2} becomes {0, 1} over {1, 2}. An all-zero system ends with two empty
  // lists.
  const Case cases[] = {
      {{1}, {1, 2}, {0, 1}, {1, 2}},
      {{0, 0, 1}, {0, 2, 3}, {0, 1}, {2, 3}},
      {{0, 0}, {0, 0}, {}, {}},
      {{1, 0}, {1, 0}, {1, 0}, {1, 0}},   // no cancellation
      {{3, 1}, {0, 1}, {3, 1}, {0, 1}},   // a zero leading denominator stays
  };
  for (const Case& c : cases) {
    const TransferFn tf(c.num, c.den);
    EXPECT_EQ(tf.numerator, c.wantNum);
    EXPECT_EQ(tf.denominator, c.wantDen);
    EXPECT_EQ(TransferFn(tf).numerator, c.wantNum) << "a copy is normalised again";
  }
}

TEST(TransferFn, SeriesConnectionAddsDelaysAndKeepsTheLabelsOfTheNonPadeSide) {
  const TransferFn a({1}, {1, 1}, {0.0, 0.25, "aIn", "aOut", "a"});
  const TransferFn b({2}, {1, 0}, {0.0, 0.5, "bIn", "bOut", "b"});
  // The signal passes b first and then a, so the input label comes from b and the output label
  // from a. The product has no name of its own.
  const TransferFn ab = mult(a, b);
  EXPECT_EQ(ab.numerator, (Coefficients{0, 0, 2}));
  EXPECT_EQ(ab.denominator, (Coefficients{1, 1, 0}));
  EXPECT_DOUBLE_EQ(ab.properties.delay, 0.75);
  EXPECT_EQ(ab.properties.inputName, "bIn");
  EXPECT_EQ(ab.properties.outputName, "aOut");
  EXPECT_EQ(ab.properties.name, "");
  EXPECT_FALSE(ab.isPade());

  // Absorbing a delay multiplies by a Padé block, whose "pade" labels never show.
  const TransferFn absorbed(a, 2);
  EXPECT_EQ(absorbed.properties.inputName, "aIn");
  EXPECT_EQ(absorbed.properties.outputName, "aOut");
  EXPECT_EQ(absorbed.properties.name, "a");
  EXPECT_EQ(absorbed.properties.delay, 0.0);
  // Order 2 adds two poles to the single one of a: degree 3, four coefficients.
  EXPECT_EQ(absorbed.denominator.size(), 4u);

  // A continuous system cannot be combined with a sampled one.
  expectThrowsSaying([&] { mult(a, TransferFn({1}, {1}, discrete(1.0))); }, "Sampling times must agree.");
}

TEST(TransferFn, FeedbackAndItsSingularLoops) {
  // Feedback is negative by default: (1/s) / (1 + 1/s) = 1/(s + 1). With +1.0 the denominator
  // becomes s - 1, and the delays of both paths add up.
  const TransferFn closed = feedback(TransferFn({1}, {1, 0}), TransferFn({1}, {1}));
  EXPECT_EQ(closed.numerator, (Coefficients{0, 1}));
  EXPECT_EQ(closed.denominator, (Coefficients{1, 1}));
  const TransferFn positive = feedback(TransferFn({1}, {1, 0}, continuousWith(0.1)),
                                       TransferFn({1}, {1}, continuousWith(0.2)), +1.0);
  EXPECT_EQ(positive.denominator, (Coefficients{1, -1}));
  EXPECT_DOUBLE_EQ(positive.properties.delay, 0.3);
  EXPECT_EQ(positive.properties.inputName, "in");
  EXPECT_EQ(positive.properties.name, "");

  const char* singular =
      "Feedback interconnection has infinite gain at all frequencies due to singular algebraic loops.";
  // The loop equation 1 + 1 * (-1) is zero at every frequency, as is 1 - 1 * 1 with positive
  // feedback in the next line.
  expectThrowsSaying([] { feedback(TransferFn({1}, {1}), TransferFn({-1}, {1})); }, singular);
  expectThrowsSaying([] { feedback(TransferFn({1}, {1}), TransferFn({1}, {1}), +1.0); }, singular);
}

TEST(TransferFn, Powers) {
  TransferFn cube({1}, {1, 1}, continuousWith(0.25));
  // Works in place and multiplies the delay by the exponent: 3 * 0.25 = 0.75.
  cube.power(3);
  EXPECT_EQ(cube.numerator, (Coefficients{0, 0, 0, 1}));
  EXPECT_EQ(cube.denominator, (Coefficients{1, 3, 3, 1}));
  EXPECT_DOUBLE_EQ(cube.properties.delay, 0.75);
  EXPECT_EQ(cube.properties.name, "");

  TransferFn one({1}, {1, 1}, continuousWith(0.25));
  // Coefficients and delay stay, but the name is cleared even for exponent 1.
  one.power(1);
  EXPECT_EQ(one.denominator, (Coefficients{1, 1}));
  EXPECT_EQ(one.properties.delay, 0.25);
  EXPECT_EQ(one.properties.name, "");

  TransferFn unit({1}, {1, 1}, discrete(0.5, 2.0));
  // Exponent 0 gives the constant 1 without delay; sample time and input label survive, so the
  // result can still be combined with systems of the same rate.
  unit.power(0);
  EXPECT_EQ(unit.numerator, (Coefficients{1}));
  EXPECT_EQ(unit.denominator, (Coefficients{1}));
  EXPECT_EQ(unit.properties.delay, 0.0);
  EXPECT_EQ(unit.properties.sampleTime, 0.5);
  EXPECT_EQ(unit.properties.inputName, "in");
  EXPECT_EQ(unit.properties.name, "");
}

TEST(TransferFn, AllZeroSystemFailsNamingTheOperation) {
  // Normalising leaves both coefficient lists empty, so each operation has to detect this case and
  // name itself in the message.
  const TransferFn zero({0}, {0});
  const TransferFn plant({1}, {1, 1});
  expectThrowsSaying([&] { mult(zero, plant); }, "'mult'");
  expectThrowsSaying([&] { mult(plant, zero); }, "'mult'");
  expectThrowsSaying([&] { feedback(zero, plant); }, "'feedback'");
  expectThrowsSaying([&] { feedback(plant, zero); }, "'feedback'");
  expectThrowsSaying([&] { TransferFn(zero).power(2); }, "'power'");
  // Both delay paths are covered: the rational approximation in continuous time and the shift by
  // samples in discrete time.
  expectThrowsSaying([&] { absorbDelay(TransferFn({0}, {0}, continuousWith(0.5))); }, "'absorbDelay'");
  expectThrowsSaying([&] { absorbDelay(TransferFn({0}, {0}, discrete(1.0, 2.0))); }, "'absorbDelay'");
  // Evaluations keep their values for it.
  EXPECT_EQ(dcGain(zero), 0.0);
  EXPECT_EQ(evaluateAt(zero, {0.0, 1.0}), Complex(0.0, 0.0));
  EXPECT_TRUE(std::isnan(zerosPolesGain(zero).gain));
}

TEST(TransferFn, PadeCoefficientsAndDefaultOrders) {
  // Order 1 is (2/T - s) / (2/T + s); with T = 2 this is (1 - s) / (1 + s).
  const PadeCoefficients first = padeCoefficients(2.0, 1);
  EXPECT_EQ(first.numerator, (Coefficients{-1, 1}));
  EXPECT_EQ(first.denominator, (Coefficients{1, 1}));
  // Order 2 has the coefficients 1, 6/T and 12/T^2, with alternating signs in the numerator: T =
  // 0.5 gives 12 and 48.
  const PadeCoefficients second = padeCoefficients(0.5, 2);
  EXPECT_EQ(second.numerator, (Coefficients{1, -12, 48}));
  EXPECT_EQ(second.denominator, (Coefficients{1, 12, 48}));
  // Without a delay, or with order 0, the approximation is the constant 1.
  EXPECT_EQ(padeCoefficients(0.0, 5).numerator, (Coefficients{1}));
  EXPECT_EQ(padeCoefficients(0.0, 5).denominator, (Coefficients{1}));
  EXPECT_EQ(padeCoefficients(0.3, 0).denominator, (Coefficients{1}));

  // The order is 4 for small delays, grows with the delay and stays at 10 from 7 to 8. Zero and
  // negative delays need no approximation and give 0.
  const std::pair<double, unsigned> orders[] = {{1e-9, 4}, {0.5, 4}, {1.0, 4}, {1.5, 5},
                                                {7.0, 10}, {8.0, 10}, {0.0, 0}, {-1.0, 0}};
  for (const auto& [delay, order] : orders) {
    EXPECT_EQ(defaultPadeOrder(delay), order) << delay;
  }
}

TEST(TransferFn, DiscreteDelayIsAbsorbedInWholeSamples) {
  // 2.7 samples count as 2: the denominator gains two factors of z, seen as two trailing zeros,
  // and the delay is then set to 0.
  const TransferFn absorbed = absorbDelay(TransferFn({1}, {1, -0.5}, discrete(1.0, 2.7)));
  EXPECT_EQ(absorbed.numerator, (Coefficients{0, 0, 0, 1}));
  EXPECT_EQ(absorbed.denominator, (Coefficients{1, -0.5, 0, 0}));
  EXPECT_EQ(absorbed.properties.delay, 0.0);
  // A negative delay is not absorbed and stays in the properties.
  EXPECT_EQ(absorbDelay(TransferFn({1}, {1, -0.5}, discrete(1.0, -1.0))).properties.delay, -1.0);
  // A continuous system without delay comes back unchanged.
  const TransferFn plain = absorbDelay(TransferFn({1}, {1, 1}));
  EXPECT_EQ(plain.denominator, (Coefficients{1, 1}));
}

TEST(TransferFn, Evaluation) {
  const double inf = std::numeric_limits<double>::infinity();
  // s / (s^2 + s) is 0/0 at s = 0, and construction cancels nothing, so dcGain has to find the
  // limit 1 itself.
  EXPECT_EQ(dcGain(TransferFn({1, 0}, {1, 1, 0})), 1.0);
  EXPECT_EQ(dcGain(TransferFn({1}, {1, 0})), inf);
  // The steady state of a sampled system lies at z = 1: 0.5 / (1 - 0.5) = 1, whatever the delay.
  EXPECT_DOUBLE_EQ(dcGain(TransferFn({0.5}, {1, -0.5}, discrete(1.0, 3.0))), 1.0);
  for (double delay : {0.0, 1.5}) {
    EXPECT_EQ(evaluateAt(TransferFn({1}, {1, -0.5}, discrete(1.0, delay)), 0.0), Complex(inf, 0.0));
  }
  // A delay multiplies by e^(-delay s) in continuous time and z^(-delay) in discrete time.
  const Complex s(0.0, 2.0);
  EXPECT_NEAR(std::abs(evaluateAt(TransferFn({1}, {1, 1}, continuousWith(0.3)), s) -
                       std::exp(-0.3 * s) / (s + 1.0)),
              0.0, 1e-15);
  // Evaluation keeps the fractional delay of 2.5 samples, unlike absorbDelay, which works in whole
  // samples.
  const Complex z = std::polar(1.0, 0.7);
  EXPECT_NEAR(std::abs(evaluateAt(TransferFn({1}, {1, -0.5}, discrete(1.0, 2.5)), z) -
                       std::pow(z, -2.5) / (z - 0.5)),
              0.0, 1e-15);
  EXPECT_TRUE(std::isinf(std::abs(evaluateAt(TransferFn({1}, {1, 1}), {-1.0, 0.0})))) << "a pole";

  // The flag says the frequency is in Hz: 1/(2 pi) Hz is 1 rad/s, where 1/(1 + j) has magnitude
  // 1/sqrt(2). The phase is in radians.
  const MagnitudePhase mp = magnitudePhase(TransferFn({1}, {1, 1}), {1.0 / (2.0 * M_PI)}, true);
  EXPECT_NEAR(mp.magnitude[0], 1.0 / std::sqrt(2.0), 1e-15);
  EXPECT_NEAR(mp.phase[0], -M_PI / 4.0, 1e-15);
  // Here the frequency is in rad/s: 3 * 0.1 s puts z at an angle of 0.3 on the unit circle.
  const auto discreteResponse = frequencyResponse(TransferFn({1}, {1, -0.5}, discrete(0.1)), {3.0}, false);
  EXPECT_NEAR(std::abs(discreteResponse[0] - 1.0 / (std::polar(1.0, 0.3) - 0.5)), 0.0, 1e-15);
}

TEST(TransferFn, ZerosPolesGain) {
  // 2(s + 1) / ((s + 1)(s + 2)): the shared root at -1 stays in both lists. The poles are compared
  // through min and max because their order is not part of the check.
  const ZerosPolesGain zpk = zerosPolesGain(TransferFn({2, 2}, {1, 3, 2}));
  ASSERT_EQ(zpk.zeros.size(), 1u);
  EXPECT_NEAR(zpk.zeros[0].real(), -1.0, 1e-12);
  ASSERT_EQ(zpk.poles.size(), 2u);
  EXPECT_NEAR(std::min(zpk.poles[0].real(), zpk.poles[1].real()), -2.0, 1e-12);
  EXPECT_NEAR(std::max(zpk.poles[0].real(), zpk.poles[1].real()), -1.0, 1e-12);
  EXPECT_EQ(zpk.gain, 2.0);

  // A zero numerator gives gain 0, whereas a system with empty lists gives NaN.
  const ZerosPolesGain zero = zerosPolesGain(TransferFn({0}, {1}));
  EXPECT_TRUE(zero.zeros.empty());
  EXPECT_TRUE(zero.poles.empty());
  EXPECT_EQ(zero.gain, 0.0);
  EXPECT_TRUE(std::isnan(zerosPolesGain(TransferFn()).gain));
}

TEST(Roots, ShortSearchIsToldApartFromNoRoots) {
  EXPECT_TRUE(roots({5.0}).complete);
  EXPECT_TRUE(roots({5.0}).roots.empty());
  // Leading zeros are skipped, which leaves 2x - 4 with the root 2.
  EXPECT_TRUE(roots({0.0, 0.0, 2.0, -4.0}).complete);
  EXPECT_EQ(roots({0.0, 0.0, 2.0, -4.0}).roots, (std::vector<Complex>{{2.0, 0.0}}));
  // 102 coefficients mean degree 101, too high for the root finder. Only the complete flag tells
  // this empty list from that of a constant.
  const PolynomialRoots tooHigh = roots(Coefficients(102, 1.0));
  EXPECT_FALSE(tooHigh.complete);
  EXPECT_TRUE(tooHigh.roots.empty());
  const PolynomialRoots nan = roots({1.0, NAN, 2.0, 3.0, 4.0});
  // Either outcome is accepted for NaN input, as long as a list that is called complete holds all
  // four roots.
  EXPECT_TRUE(!nan.complete || nan.roots.size() == 4u);
}

TEST(PolynomialHelpers, CombineStripAndCompare) {
  // The lists are aligned at their first elements and the shorter one is extended at the end: {2,
  // 4, 0} - {1, 1, 1} = {1, 3, -1}.
  EXPECT_EQ(polyCombine(2.0, Coefficients{1, 2}, -1.0, Coefficients{1, 1, 1}), (Coefficients{1, 3, -1}));
  Coefficients v{0, 0, 3, 0};
  // Changes its argument in place; the trailing zero belongs to the polynomial and stays.
  EXPECT_EQ(stripLeadingZeros(v), 3);
  EXPECT_EQ(v, (Coefficients{3, 0}));
  // An empty list counts as equal to anything, and a NaN as equal to nothing.
  EXPECT_TRUE(allEqual({}, 0.0));
  EXPECT_TRUE(allEqual({1e-17, -1e-17}, 0.0));
  EXPECT_FALSE(allEqual({2.220446049250313e-16}, 0.0)) << "the bound is strict";
  EXPECT_FALSE(allEqual({NAN}, 0.0));
}

}  // namespace
}  // namespace qvn::control
