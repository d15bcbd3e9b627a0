/*
 * Pins down the arithmetic of the precompensation filters: how settings snap to values the
 * hardware can hold, how single samples change, and how a wave runs through a chain of filters.
 * Quantisation is tested first because later tests build their expected values from
 * quantizeCoefficient. Filters appear in two forms: exact sections, a numerator and denominator
 * run by filterWave, and forward models, some of which step in blocks of 8 samples. The final test
 * joins both, since forwardWave must equal the forward models bit for bit while backwardWave must
 * be undone by the exact sections.
 */
#include "modules/precomp_advisor/precomp_filters.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace qvn::precomp {
namespace {

constexpr double kFs = 2.4e9;

TEST(PrecompFilters, CoefficientsLandOnTheHardwareGrid) {
  struct Case {
    double x, expected;
  };
  // The mantissa runs from -131072 to 131071, so 1.0 saturates while -1.0 is exact. Smaller values
  // take a finer scale, 2^21 for 0.01 (20971.52 rounds to 20972), and 1e-6 lands on 2^29 as 537.
  for (const Case& c : {Case{1.0, 131071.0 / 131072.0}, Case{-1.0, -1.0}, Case{0.01, 20972.0 / 2097152.0},
                        Case{0.0, 0.0}, Case{1e-6, std::round(1e-6 * std::ldexp(1.0, 29)) / std::ldexp(1.0, 29)},
                        Case{-0.05, std::round(-0.05 * std::ldexp(1.0, 21)) / std::ldexp(1.0, 21)}}) {
    EXPECT_EQ(quantizeCoefficient(c.x), c.expected) << c.x;
  }
}

TEST(PrecompFilters, SettingsSnapToWhatTheHardwareRealises) {
  const auto [tau, amplitude] = snapExponential(1e-6, 0.1, kFs);
  EXPECT_NEAR(tau, 0.99996675e-6, 5e-15);
  EXPECT_NEAR(amplitude, 0.1000024, 5e-8);
  const auto [again, same] = snapExponential(tau, amplitude, kFs);
  EXPECT_NEAR(again, tau, 1e-12 * tau) << "a snapped stage stays where it is";
  EXPECT_NEAR(same, amplitude, 1e-12);
  // With tau = 1e9 s the exponent is about -2.8e-19, so alpha vanishes. The weight is still 0.5 /
  // 1.5, not 0.5 / (1.5 - 1/16).
  const auto [longest, weight] = exponentialCoefficients(1e9, 0.5, kFs);
  EXPECT_EQ(longest, quantizeCoefficient(-1.0) / -16.0) << "an alpha quantised to 0 becomes 1/16";
  EXPECT_EQ(weight, quantizeCoefficient(0.5 / 1.5)) << "the weight keeps the unquantised alpha";

  // Here alpha comes out as 1 and is capped at 1/16. The weight does use the capped value: 0.1 /
  // 1.0375 is about 0.096, where an uncapped alpha would give 0.1 / 0.1 = 1.
  const auto [shortest, shortWeight] = exponentialCoefficients(1e-12, 0.1, kFs);
  EXPECT_EQ(shortest, 1.0 / 16.0) << "a state cannot move by more than its input";
  EXPECT_EQ(shortWeight, quantizeCoefficient(0.1 / (1.1 - 1.0 / 16.0)));

  // Matches quantising 1 / (2 * tau * fs) = 1/4800: times 2^29 that is 111848.107, rounded to
  // 111848, which lengthens tau by about 9.54e-7 of itself.
  EXPECT_NEAR(snapHighpassTimeConstant(1e-6, kFs), 1.000000953675e-6, 5e-19);
  // 1 us is 2400 samples, so the delay is capped at 248; below the cap it becomes a whole number
  // of samples.
  EXPECT_EQ(snapBounceDelay(1e-6, kFs), 248.0 / kFs);
  EXPECT_EQ(snapBounceDelay(10.4 / kFs, kFs), 10.0 / kFs);
}

TEST(PrecompFilters, FirCoefficientsAreFortyStepsOfTwoToTheMinus15) {
  EXPECT_EQ(snapFirCoefficients({0.5, -0.25, 1.0}),
            (std::vector<double>{0.5, -0.25, 1.0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                 0,   0,     0,   0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // The result has 40 entries for short and long input alike: missing ones are zero, surplus ones
  // are dropped.
  EXPECT_EQ(snapFirCoefficients(std::vector<double>(50, 0.25)), std::vector<double>(40, 0.25));
  // Values are clamped to +-4 and NaN becomes 0. 0.12345 * 32768 = 4045.21 rounds to 4045, and
  // 4045 / 32768 is the expected 0.123443603515625; negative input mirrors this.
  const std::vector<double> snapped =
      snapFirCoefficients({7.0, -9.0, 0.12345, std::numeric_limits<double>::quiet_NaN(), -0.12345});
  EXPECT_EQ(snapped[0], 4.0);
  EXPECT_EQ(snapped[1], -4.0);
  EXPECT_EQ(snapped[2], 0.123443603515625);
  EXPECT_EQ(snapped[3], 0.0);
  EXPECT_EQ(snapped[4], -0.123443603515625);
  const FilterSection fir = firSection(snapped);
  // The first 8 coefficients cover one sample each and the other 32 cover two each: 8 + 2 * 32 =
  // 72. Index 8 and 9 therefore share coefficient 8, and index 71 belongs to coefficient 39.
  ASSERT_EQ(fir.numerator.size(), 72u);
  EXPECT_EQ(fir.numerator[7], snapped[7]);
  EXPECT_EQ(fir.numerator[8], snapped[8]);
  EXPECT_EQ(fir.numerator[9], snapped[8]);
  EXPECT_EQ(fir.numerator[71], snapped[39]);
}

TEST(PrecompFilters, LatencyAddsTheBaseOnlyWhenAFilterIsOn) {
  // One exponential gives 88; the last flag and the base together give 136 + 72, hence 296. With
  // everything off the base is dropped too, so the result is 0.
  EXPECT_EQ(latencySamples(1, false, false, true), 296u);
  EXPECT_EQ(latencySamples(0, false, false, false), 0u);
  EXPECT_EQ(latencySamples(8, true, true, true), 8 * 88u + 96 + 32 + 136 + 72);
}

TEST(PrecompFilters, DifferenceEquationsAndTheirInverses) {
  std::vector<double> impulse(6, 0.0);
  impulse[0] = 1.0;
  std::vector<double> wave = impulse;
  // The denominator comes first and the wave is changed in place. Here y[k] = (2 * x[k] + y[k-1])
  // / 2, so each output is half the one before.
  filterWave({2.0, -1.0}, {2.0}, wave);
  EXPECT_EQ(wave, (std::vector<double>{1.0, 0.5, 0.25, 0.125, 0.0625, 0.03125})) << "normalised by a[0]";

  std::vector<double> step(300, 1.0);
  for (std::size_t k = 0; k < 100; ++k) step[k] = 0.0;
  for (const FilterSection& section :
       {exponentialSection(1e-7, 0.2, kFs), exponentialSection(3e-8, -0.3, kFs), highpassSection(1e-6, kFs),
        bounceSection(5.0 / kFs, 0.1, kFs)}) {
    wave = step;
    filterWave(section.denominator, section.numerator, wave);
    // Swapping numerator and denominator inverts the section, so the second pass must restore the
    // step. This relies on both directions being stable and starting from zero state.
    filterWave(section.numerator, section.denominator, wave);
    for (std::size_t k = 0; k < step.size(); ++k) {
      ASSERT_NEAR(wave[k], step[k], 1e-12) << k;
    }
  }
  // With no delay the echo falls on the direct sample, leaving the single coefficient 1 + 0.1.
  EXPECT_EQ(bounceSection(0.0, 0.1, kFs).numerator, std::vector<double>{1.1});
}

TEST(PrecompFilters, ForwardModelsWorkBlockByBlock) {
  std::vector<double> ramp(20);
  for (std::size_t k = 0; k < ramp.size(); ++k) ramp[k] = static_cast<double>(k);

  std::vector<double> wave = ramp;
  applyBounce(wave, 3.0 / kFs, 0.5, kFs);
  EXPECT_EQ(wave[2], 2.0);
  EXPECT_EQ(wave[3], 3.0);
  // The echo is taken from the input, not from samples already changed: 10 + 0.5 * 7 = 13.5,
  // whereas feeding back the output would give 14.625.
  EXPECT_EQ(wave[10], 10.0 + 0.5 * 7.0);

  // The running sum steps by whole blocks: 0..7 sum to 28, 0..15 to 120, 0..19 to 190.
  const double tau = 1e-8;
  // g is 48 here. Sample 3 already sees the sum of its whole block, including samples 4 to 7: 3 +
  // (56 - 3) / 48, about 4.104.
  const double g = 2.0 * tau * kFs;
  wave = ramp;
  applyHighpass(wave, tau, kFs);
  EXPECT_DOUBLE_EQ(wave[3], 3.0 + (2.0 * 28.0 - 3.0) / g);
  EXPECT_DOUBLE_EQ(wave[8], 8.0 + (2.0 * 120.0 - 8.0) / g);
  EXPECT_DOUBLE_EQ(wave[19], 19.0 + (2.0 * 190.0 - 19.0) / g);

  // A stage without amplitude leaves the wave; one with amplitude pulls each sample
  // towards a low-pass of the two blocks before it (none for the first block).
  wave = ramp;
  applyExponentialStage(wave, 1e-8, 0.0, kFs);
  EXPECT_EQ(wave, ramp);
  wave = ramp;
  applyExponentialStage(wave, 1e-8, 0.5, kFs);
  const double a = 1.0 - std::exp(-1.0 / (kFs * 1e-8 * 1.5));
  // The state moves once per block by the mean of 16 samples, so its step is 16 times the
  // per-sample alpha. Here a is about 0.0274 and 16 * a about 0.438, below the cap of 1.
  const double h = quantizeCoefficient(16.0 * a);
  const double gain = quantizeCoefficient(0.5 / (1.5 - a));
  EXPECT_DOUBLE_EQ(wave[5], 5.0 - gain * 5.0);
  const double state1 = h * (3.5 / 2.0);  // block 1: the mean of block 0 (3.5)
  EXPECT_DOUBLE_EQ(wave[9], 9.0 + gain * (state1 - 9.0));
  // No term from state1 enters, so block 2 builds on the zero state of block 0 and not on the
  // state of block 1.
  const double state0 = h * ((3.5 + 11.5) / 2.0);  // block 2: blocks 1 (11.5) and 0
  EXPECT_DOUBLE_EQ(wave[17], 17.0 + gain * (state0 - 17.0));
}

}  // namespace
}  // namespace qvn::precomp

namespace qvn::precomp {
namespace {

TEST(PrecompFilters, InputWavesAreResampledOrRefused) {
  struct Refusal {
    std::vector<double> v;
    double inputRate;
    const char* status;
  };
  const std::vector<double> pair{0.0, 1.0};
  // The length check comes first. After that the duration decides: one interval at 100 Hz is 24
  // million output samples, a rate of 0 is treated as too long, and one interval at 1e8 Hz is only
  // 24 samples.
  for (const Refusal& r :
       {Refusal{{1.0}, 1e9, "Source wave contains less than 2 samples, resampling impossible - ignoring"},
        Refusal{pair, 1e2, "Resampling of the source wave to the target sample frequency will result in more than "
                           "10M samples - ignoring"},
        Refusal{pair, 0.0, "Resampling of the source wave to the target sample frequency will result in more than "
                           "10M samples - ignoring"},
        Refusal{pair, 1e8, "Resampling of the source wave to the target sample frequency will result in less than "
                           "200 samples - ignoring"}}) {
    const ResampledInput result = resampleInput(r.v, 1.0, 0.0, r.inputRate, 0.0, 2.4e9);
    EXPECT_EQ(result.status, r.status) << r.inputRate;
    EXPECT_TRUE(result.grid.empty());
  }
  // Three samples at 1e7 Hz, doubled and raised by 1, from 1 us on: 481 points at 2.4 GHz.
  const ResampledInput wave = resampleInput({0.0, 1.0, -1.0}, 2.0, 1.0, 1e7, 1e-6, 2.4e9);
  EXPECT_EQ(wave.status, "");
  ASSERT_EQ(wave.values.size(), 481u);
  EXPECT_EQ(wave.grid.front(), 1e-6);
  // Two intervals of 240 output samples plus the end point give 481. Values in between are linear:
  // index 120 lies halfway between 0 and 1, so 0.5 * 2 + 1 = 2.
  const std::pair<std::size_t, double> points[] = {{0, 1.0}, {120, 2.0}, {240, 3.0}, {360, 1.0}, {480, -1.0}};
  for (const auto& [j, value] : points) {
    EXPECT_NEAR(wave.values[j], value, 1e-12) << j;
  }
}

}  // namespace
}  // namespace qvn::precomp

namespace qvn::precomp {
namespace {

TEST(PrecompFilters, WavesPassTheEnabledFiltersInTheHardwaresOrder) {
  std::vector<double> step(400, 1.0);
  // The edge at 37 lies inside a block (32 to 39), so the block models differ visibly from the
  // exact sections.
  for (std::size_t k = 0; k < 37; ++k) step[k] = 0.0;
  PrecompSettings s;
  s.fs = 2.4e9;
  EXPECT_EQ(forwardWave(s, step), step) << "no filter on";
  EXPECT_EQ(backwardWave(s, step), step);

  s.exponentials[2] = {true, 2e-8, 0.2};
  s.exponentials[5] = {true, 5e-9, -0.1};
  s.highpassEnable = true;
  s.highpassTimeConstant = 1e-6;
  s.bounceEnable = true;
  s.bounceDelay = 4.0 / s.fs;
  s.bounceAmplitude = 0.05;
  s.firEnable = true;
  s.firCoefficients = snapFirCoefficients({1.0, 0.125, -0.0625});
  // The order is high-pass, bounce, exponentials by rising index, then FIR. The comparison is
  // exact, so even a reordering that changes only rounding would fail.
  std::vector<double> expected = step;
  applyHighpass(expected, 1e-6, s.fs);
  applyBounce(expected, 4.0 / s.fs, 0.05, s.fs);
  applyExponentialStage(expected, 2e-8, 0.2, s.fs);
  applyExponentialStage(expected, 5e-9, -0.1, s.fs);
  const FilterSection fir = firSection(s.firCoefficients);
  filterWave(fir.denominator, fir.numerator, expected);
  EXPECT_EQ(forwardWave(s, step), expected);

  // The backward wave undoes the exact sections: filtering it forward gives the step back.
  std::vector<double> restored = backwardWave(s, step);
  // This order differs from the forward one without harm: exact sections are linear and
  // time-invariant, so they commute up to rounding, which the 1e-9 tolerance absorbs.
  for (const FilterSection& section : {exponentialSection(2e-8, 0.2, s.fs), exponentialSection(5e-9, -0.1, s.fs),
                                       highpassSection(1e-6, s.fs), bounceSection(4.0 / s.fs, 0.05, s.fs), fir}) {
    filterWave(section.denominator, section.numerator, restored);
  }
  for (std::size_t k = 0; k < step.size(); ++k) {
    ASSERT_NEAR(restored[k], step[k], 1e-9) << k;
  }
}

}  // namespace
}  // namespace qvn::precomp
