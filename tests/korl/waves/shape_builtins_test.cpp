/*
 * Compares the samples of the deterministic wave shapes with values worked out by hand, and checks
 * their lengths, warnings and errors. Most tests are tables of a function name, its arguments and
 * the expected outcome, run through the fixture's generator. The fixture's warnings list keeps
 * growing across calls, so tests clear it before they look at the messages of a single call. Many
 * shapes accept an optional amplitude as second argument, which moves the later arguments, and the
 * numbers in messages, up by one.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "korl/waves/waves_fixture.hpp"

namespace qvn::korl::testing {
namespace {

using ShapeBuiltinsTest = GeneratorTest;

// The size is asserted first because the loop indexes actual by the length of expected. The
// tolerance absorbs rounding, such as sin(M_PI) being about 1.2e-16 instead of 0.
void expectSamples(const std::vector<double>& actual, const std::vector<double>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(actual[i], expected[i], 1e-15) << "sample " << i;
  }
}

TEST_F(ShapeBuiltinsTest, SmallShapesHaveTheirTextbookSamples) {
  const double e2 = std::exp(-2.0);
  const double e05 = std::exp(-0.5);
  struct Case {
    const char* name;
    std::vector<Value> args;
    std::vector<double> expected;
  };
  // Some rows traced: ramp steps by (1 - 0) / (5 - 1) = 0.25, and with one sample, where that
  // divisor would be 0, gives its end value. Drag is the slope of a Gaussian scaled so that its
  // extremes, one sigma from the position, equal the amplitude. Sinc takes the sine of 2 pi * beta
  // * (i - position) / length, which for sample 0 is 2 pi * 1.5 * -1 / 3 = -pi. For rrc at its
  // position the value is 4 beta / pi + 1 - beta.
  const Case cases[] = {
      {"zeros", {u(3)}, {0, 0, 0}},
      {"rect", {u(2), d(-0.25)}, {-0.25, -0.25}},
      {"ramp", {u(5), d(0.0), d(1.0)}, {0, 0.25, 0.5, 0.75, 1}},
      {"ramp", {u(1), d(-1.0), d(0.5)}, {0.5}},
      {"sine", {u(4), d(0.0), d(1.0)}, {0, 1, 0, -1}},
      {"sine", {u(4), d(0.5), d(0.0), d(2.0)}, {0, 0, 0, 0}},
      {"cosine", {u(4), d(0.0), d(1.0)}, {1, 0, -1, 0}},
      {"triangle", {u(8), d(0.0), d(1.0)}, {0, 0.5, 1, 0.5, 0, -0.5, -1, -0.5}},
      {"sawtooth", {u(8), d(0.0), d(1.0)}, {0, 0.25, 0.5, 0.75, -1, -0.75, -0.5, -0.25}},
      {"triangle", {u(2), d(-M_PI), d(1.0)}, {-2, 0}},
      {"gauss", {u(5), d(2.0), d(1.0)}, {e2, e05, 1, e05, e2}},
      {"drag", {u(3), d(0.5), d(1.0), d(1.0)}, {0.5, 0, -0.5}},
      {"sinc", {u(3), d(0.5), u(1), d(1.5)}, {0.5 * std::sin(-M_PI) / -M_PI, 0.5, 0}},
      {"hamming", {u(3)}, {0.08, 1, 0.08}},
      {"hann", {u(3)}, {0, 1, 0}},
      {"hann", {u(3), d(0.5)}, {0, 0.5, 0}},
      {"blackman", {u(3), d(0.16)}, {0, 1, 0}},
      {"rrc", {u(1), d(0.0), d(0.5)}, {4 * 0.5 / M_PI + 0.5}},
      // Windows of one sample are their peak.
      {"hamming", {u(1), d(0.5)}, {0.5}},
      {"hann", {u(1)}, {1}},
      {"blackman", {u(1), d(-0.75), d(0.3)}, {-0.75}},
      // Without periods, sawtooth and triangle hold their value at the phase.
      {"sawtooth", {u(3), d(0.5), d(M_PI / 2), d(0.0)}, {0.25, 0.25, 0.25}},
      {"triangle", {u(2), d(M_PI / 2), d(0.0)}, {1, 1}},
      {"triangle", {u(2), d(-M_PI / 4), d(0.0)}, {-0.5, -0.5}},
      {"sine", {u(2), d(M_PI / 2), d(0.0)}, {1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectSamples(samples(c.name, c.args), c.expected);
  }
  // The rrc row reaches about 1.14 without a warning, so it is the amplitude argument that is
  // judged and not the samples.
  EXPECT_TRUE(warnings.empty());
}

TEST_F(ShapeBuiltinsTest, ShapesAreOneChannelWithoutMarkers) {
  const auto w = generator.evaluate("gauss", {u(7), d(3.0), d(2.0)});
  EXPECT_EQ(w->signal.channels, 1);
  EXPECT_EQ(w->signal.length, 7u);
  EXPECT_EQ(w->signal.markers, std::vector<std::uint8_t>(7, 0));
  EXPECT_EQ(w->signal.channelMarkerBits, std::vector<std::uint8_t>{0});
  EXPECT_FALSE(w->signal.isPlaceholder);
  // Length 0 is valid and gives an empty wave rather than an error.
  for (const char* name : {"sine", "cosine", "sawtooth", "triangle"}) {
    EXPECT_TRUE(samples(name, {u(0), d(0.0), d(1.0)}).empty()) << name;
  }
  // Zero is already a whole number of blocks, so chirp adds no padding here.
  EXPECT_TRUE(samples("chirp", {u(0), d(0.1), d(0.2)}).empty());
  EXPECT_TRUE(samples("zeros", {u(0)}).empty());
}

TEST_F(ShapeBuiltinsTest, ChirpPadsToWholeBlocksOfSixteen) {
  const auto ten = samples("chirp", {u(10), d(0.0), d(0.1)});
  ASSERT_EQ(ten.size(), 16u);
  // Sample 9 is the last one computed; the zeros must start right after it, at index 10.
  EXPECT_NE(ten[9], 0.0);
  EXPECT_EQ(std::vector<double>(ten.begin() + 10, ten.end()), std::vector<double>(6, 0.0));
  // With four arguments the last is the initial phase; with five, as below, the second is the
  // amplitude. A length of 32 needs no padding, while 17 grows to 2 * 16 = 32.
  EXPECT_EQ(samples("chirp", {u(32), d(0.0), d(0.1), d(1.0)}).size(), 32u);
  const auto w = generator.evaluate("chirp", {u(17), d(0.5), d(0.0), d(0.1), d(0.0)});
  EXPECT_EQ(w->signal.length, 32u);
}

TEST_F(ShapeBuiltinsTest, RootRaisedCosineTakesItsLimitWhereverItsQuotientVanishes) {
  const double beta = 0.25;
  // At t = 1 / (4 beta) the denominator factor 1 - (4 beta t)^2 is 0, so the closed-form limit
  // must replace the quotient. For beta 0.25 it is about -0.0642.
  const double limit = beta / std::sqrt(2.0) *
                       ((1 + 2 / M_PI) * std::sin(M_PI / (4 * beta)) +
                        (1 - 2 / M_PI) * std::cos(M_PI / (4 * beta)));
  // t = 1 / (4 beta) = 1 at samples 1 and 3 around position 2.
  const auto exact = samples("rrc", {u(5), d(2.0), d(beta)});
  EXPECT_NEAR(exact[1], limit, 1e-15);
  EXPECT_NEAR(exact[3], limit, 1e-15);
  // Here t misses 1 / (4 beta) by one unit in the last place, yet
  // (4 beta t)^2 rounds to 1 and the textbook quotient is 0 / 0 or x / 0.
  const double oddBeta = 0.025249049809961992;
  const double t = 9.901362700047537;
  // Guards the chosen constants: if t were exactly 1 / (4 beta), this would only repeat the case
  // above. Comparing t with that value would miss this point, so the implementation has to notice
  // the vanishing denominator itself.
  ASSERT_NE(t, 1 / (4 * oddBeta));
  // With position 0, sample 1 lies at 1 * width, so passing t as the width puts that sample
  // exactly on the critical point.
  const auto near = samples("rrc", {u(2), d(1.0), d(0.0), d(oddBeta), d(t)});
  ASSERT_TRUE(std::isfinite(near[1]));
  const double oddLimit = oddBeta / std::sqrt(2.0) *
                          ((1 + 2 / M_PI) * std::sin(M_PI / (4 * oddBeta)) +
                           (1 - 2 / M_PI) * std::cos(M_PI / (4 * oddBeta)));
  EXPECT_NEAR(near[1], oddLimit, 1e-12);
  // Without roll-off it is the plain sinc pulse.
  const auto plain = samples("rrc", {u(3), d(1.0), d(0.0), d(0.0), d(0.5)});
  EXPECT_NEAR(plain[1], std::sin(M_PI * 0.5) / (M_PI * 0.5), 1e-15);
}

TEST_F(ShapeBuiltinsTest, ArgumentErrorsNameTheArgumentOfTheFormUsed) {
  // Wrong counts are reported against the form without amplitude, so sine asks for 3 although 4
  // also work. Negative periods are refused, but 0 is accepted by the tests above. Ramp rejects
  // ends outside -1 to 1, and since -1.0 passes in its second row the bound itself is allowed.
  expectFailures({
      {"zeros", {}, "function 'zeros' expects 1 argument(s), 0 argument(s) given", -1},
      {"rect", {u(1)}, "function 'rect' expects 2 argument(s), 1 argument(s) given", -1},
      {"ramp", {u(1), d(0)}, "function 'ramp' expects 3 argument(s), 2 argument(s) given", -1},
      {"sine", {u(1), d(0)}, "function 'sine' expects 3 argument(s), 2 argument(s) given", -1},
      {"triangle",
       {u(1), d(1), d(0), d(1), d(1)},
       "function 'triangle' expects 3 argument(s), 5 argument(s) given",
       -1},
      {"gauss", {u(1)}, "function 'gauss' expects 3 argument(s), 1 argument(s) given", -1},
      {"sinc",
       {u(1), d(1), u(0), d(1), d(1)},
       "function 'sinc' expects 3 argument(s), 5 argument(s) given",
       -1},
      {"rrc",
       {u(1), d(1), d(0), d(1), d(1), d(1)},
       "function 'rrc' expects 3 argument(s), 6 argument(s) given",
       -1},
      {"blackman",
       {u(1), d(1), d(1), d(1)},
       "function 'blackman' expects 2 argument(s), 4 argument(s) given",
       -1},
      {"hann", {}, "function 'hann' expects 1 argument(s), 0 argument(s) given", -1},
      {"chirp", {u(1), d(0)}, "function 'chirp' expects 3 or 4 arguments, 2 argument(s) given",
       -1},
      {"chirp",
       {u(1), d(1), d(0), d(0), d(0), d(0)},
       "function 'chirp' expects 3 or 4 arguments, 6 argument(s) given",
       -1},
      {"sine", {Value("w"), d(0), d(1)}, "argument 1 (length) of sine must be a const", -1},
      {"sine", {u(4), Value("a"), d(0), d(1)}, "argument 2 (amplitude) of sine must be a const",
       -1},
      {"sine", {u(4), Value("p"), d(1)}, "argument 2 (phase offset) of sine must be a const", -1},
      {"cosine",
       {u(4), d(1), Value("p"), d(1)},
       "argument 3 (phase offset) of cosine must be a const",
       -1},
      {"gauss", {u(4), d(1), Value("p"), d(1)}, "argument 3 (position) of gauss must be a const",
       -1},
      {"gauss", {u(4), Value("p"), d(1)}, "argument 2 (position) of gauss must be a const", -1},
      {"rrc",
       {u(4), d(1), d(1), d(1), Value("w")},
       "argument 5 (width) of rrc must be a const",
       -1},
      {"blackman", {u(4), Value("a")}, "argument 2 (alpha) of blackman must be a const", -1},
      {"chirp",
       {u(4), d(1), d(0), Value("f"), d(0)},
       "argument 4 (stop frequency) of chirp must be a const",
       -1},
      {"chirp",
       {u(4), d(0), d(0), Value("f")},
       "argument 4 (initial phase) of chirp must be a const",
       -1},
      {"ramp", {u(4), d(1.5), d(2.0)},
       "argument 2 of ramp is out of the allowed range of -1.0 to 1.0", 2},
      {"ramp", {u(4), d(-1.0), d(-1.01)},
       "argument 3 of ramp is out of the allowed range of -1.0 to 1.0", 3},
      {"sine", {u(4), d(0), d(-1)}, "argument 3 (number of periods) of sine must be positive", 3},
      {"sawtooth",
       {u(4), d(1), d(0), d(-0.5)},
       "argument 4 (number of periods) of sawtooth must be positive",
       4},
      {"gauss", {u(4), d(2), d(0)}, "argument 3 (sigma) of gauss is not allowed to be 0", -1},
      {"drag", {u(4), d(1), d(2), d(0)}, "argument 4 (sigma) of drag is not allowed to be 0", -1},
      {"sinc", {u(4), u(2), d(0)}, "argument 3 (beta) of sinc is not allowed to be 0", 3},
      {"sinc", {u(4), d(1), u(2), d(0)}, "argument 4 (beta) of sinc is not allowed to be 0", 4},
  });
  EXPECT_TRUE(warnings.empty());
  // A refused call must leave no waveform behind in the table.
  EXPECT_TRUE(wavetable->waveforms().empty());
  // A negative length fails in the conversion itself.
  EXPECT_THROW(generator.evaluate("zeros", {Value(std::int32_t{-1})}), std::exception);
}

TEST_F(ShapeBuiltinsTest, PositionsPastTheEndWarnAndTheWaveIsStillMade) {
  struct Case {
    const char* name;
    std::vector<Value> args;
    const char* warning;  // empty: none
  };
  // The fraction is dropped before the comparison with the length: 5.9 counts as 5 and passes, 6.0
  // does not, and -0.5 counts as 0. A position of -1.0 gets the same warning as one past the end.
  const Case cases[] = {
      {"gauss", {u(5), d(6.0), d(1.0)}, "argument 2 (position) of gauss"},
      {"gauss", {u(5), d(5.0), d(1.0)}, ""},
      {"gauss", {u(5), d(5.9), d(1.0)}, ""},
      {"gauss", {u(5), d(-0.5), d(1.0)}, ""},
      {"gauss", {u(5), d(-1.0), d(1.0)}, "argument 2 (position) of gauss"},
      {"drag", {u(5), d(1.0), d(7.0), d(1.0)}, "argument 3 (position) of drag"},
      {"rrc", {u(5), d(1.0), d(1e10), d(0.5), d(1.0)}, "argument 3 (position) of rrc"},
      {"sinc", {u(5), u(6), d(1.0)}, "argument 2 (position) of sinc"},
      {"sinc", {u(5), u(5), d(1.0)}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    warnings.clear();
    const auto w = generator.evaluate(c.name, c.args);
    EXPECT_EQ(w->signal.length, 5u);
    if (*c.warning == '\0') {
      EXPECT_TRUE(warnings.empty());
    } else {
      EXPECT_EQ(warnings,
                std::vector<std::string>{std::string(c.warning) +
                                         " is larger than the waveform length"});
    }
  }
  // The warning comes before the refusal of sigma 0.
  warnings.clear();
  // Position 9 lies past the 5 samples, so this call leaves one warning and then fails on sigma.
  EXPECT_EQ(failure("gauss", {u(5), d(9.0), d(0.0)}).index, -1);
  EXPECT_EQ(warnings.size(), 1u);
}

TEST_F(ShapeBuiltinsTest, AmplitudesBeyondOneWarnAndAreKept) {
  const auto large = samples("sine", {u(4), d(1.5), d(0.0), d(1.0)});
  // Sample 1 is the peak of the sine and keeps the full 1.5, although the message speaks of
  // limiting.
  EXPECT_NEAR(large[1], 1.5, 1e-15);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "sine has a higher amplitude than 1.0, waveform amplitude will be limited to 1.0");
  warnings.clear();
  samples("rect", {u(2), d(-2.0)});
  samples("chirp", {u(2), d(1.01), d(0.0), d(0.1), d(0.0)});
  samples("hann", {u(2), d(1.0)});
  // The magnitude counts, so -2.0 warns as well as 1.01, while exactly 1.0 does not: three calls
  // give two warnings, in call order.
  EXPECT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find("rect "), std::string::npos);
  EXPECT_NE(warnings[1].find("chirp "), std::string::npos);
}

}  // namespace
}  // namespace qvn::korl::testing
