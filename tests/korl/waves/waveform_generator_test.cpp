/*
 * Checks the generator that turns calls of named built-in functions into waveforms of a wavetable.
 * For functions whose results may be shared, a call first looks for an unmodified waveform made by
 * the same function with equal arguments and raises its use count; otherwise the function runs and
 * its signal is added as a new waveform. The tests follow that path from the argument checks to
 * the returned wave value, which carries the waveform's name. A failed call must leave the table
 * as it was.
 */
#include "korl/waves/waveform_generator.hpp"

#include <gtest/gtest.h>

#include "korl/waves/waves_fixture.hpp"

namespace qvn::korl::testing {
namespace {

using WaveformGeneratorTest = GeneratorTest;

TEST_F(WaveformGeneratorTest, EqualCallsShareOneWaveformUntilItIsModified) {
  const std::vector<Value> args{u(1024), d(0.0), d(1.0)};
  const auto first = generator.evaluate("sine", args);
  const auto second = generator.evaluate("sine", args);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->useCount, 2);
  EXPECT_EQ(wavetable->waveforms().size(), 1u);
  EXPECT_EQ(first->generator, "sine");
  EXPECT_EQ(first->kind, 2);

  EXPECT_NE(generator.evaluate("sine", {u(1024), d(0.0), d(2.0)}), first);
  EXPECT_NE(generator.evaluate("cosine", args), first);
  // A modified waveform no longer stands for its call, so an equal call must get a new one with a
  // use count of its own.
  first->modified = true;
  const auto third = generator.evaluate("sine", args);
  EXPECT_NE(third, first);
  EXPECT_EQ(third->useCount, 1);
  EXPECT_EQ(third->signal.samples, first->signal.samples);
}

TEST_F(WaveformGeneratorTest, NeverSharedBuiltinsRunOnEveryCall) {
  int runs = 0;
  const WaveformGenerator::Builtin counting = [&](const std::vector<Value>&) {
    ++runs;
    return Signal(std::vector<double>{0.0}, 1);
  };
  // The name decides about sharing while the builtin passed in does the work, so one counter can
  // serve both names: two runs for randomUniform and one for ones make 3.
  const auto a = generator.findOrGenerate("randomUniform", {u(1)}, counting);
  const auto b = generator.findOrGenerate("randomUniform", {u(1)}, counting);
  EXPECT_NE(a, b);
  EXPECT_EQ(runs, 2);
  generator.findOrGenerate("ones", {u(1)}, counting);
  generator.findOrGenerate("ones", {u(1)}, counting);
  EXPECT_EQ(runs, 3);
}

TEST_F(WaveformGeneratorTest, GenerateReturnsAWaveValueNamingTheWaveform) {
  wavetable->setCurrentLine(7);
  const auto results = generator.generate("hann", {u(16)});
  ASSERT_EQ(results->valueCount(), 1u);
  EXPECT_EQ(results->values[0].type, var_type::wave);
  EXPECT_EQ(results->values[0].kind, value_kind::none);
  EXPECT_EQ(results->values[0].reg, -1);
  EXPECT_EQ(results->values[0].value, Value("__hann_7_0"));
  ASSERT_TRUE(results->waveform);
  EXPECT_EQ(results->waveform->name, "__hann_7_0");
  EXPECT_TRUE(results->commands.empty());
}

TEST_F(WaveformGeneratorTest, PrepareZeroWaveLeavesOneMarkedZeroWave) {
  generator.prepareZeroWave(64);
  // The second call finds the zeros of the first and only raises their use count to 2.
  generator.prepareZeroWave(64);
  ASSERT_EQ(wavetable->waveforms().size(), 1u);
  const auto& zeros = wavetable->waveforms()[0];
  EXPECT_TRUE(zeros->markedForLoad);
  EXPECT_EQ(zeros->useCount, 2);
  EXPECT_EQ(zeros->signal.samples, std::vector<double>(64, 0.0));
  EXPECT_EQ(zeros->arguments, std::vector<Value>{u(64)});
}

TEST_F(WaveformGeneratorTest, NamesAreLookedUpAndUnknownOnesRefused) {
  EXPECT_TRUE(generator.hasFunction("sine"));
  EXPECT_TRUE(generator.hasFunction("rrc"));
  EXPECT_TRUE(generator.hasFunction("mask"));
  EXPECT_TRUE(generator.hasFunction("rand"));
  EXPECT_FALSE(generator.hasFunction("Sine"));
  EXPECT_FALSE(generator.hasFunction("playWave"));
  const auto f = failure("wobble", {u(4)});
  EXPECT_EQ(f.text, "calling unknown function 'wobble'");
  EXPECT_EQ(f.index, 0);
  EXPECT_TRUE(wavetable->waveforms().empty());
}

TEST_F(WaveformGeneratorTest, FailedBuiltinsAddNothing) {
  EXPECT_EQ(failure("gauss", {u(8), d(2.0), d(0.0)}).index, -1);
  EXPECT_THROW(generator.evaluate("sine", {d(-1.0), d(0.0), d(1.0)}), std::exception);
  EXPECT_TRUE(wavetable->waveforms().empty());
}

TEST_F(WaveformGeneratorTest, ArgumentReadersRefuseTextsAndWarnAboutLargeAmplitudes) {
  EXPECT_EQ(generator.argToDouble(u(3), "1 (x)", "f"), 3.0);
  // Fractions are cut off rather than rounded, and the range is that of 32 unsigned bits, so
  // 4294967296, which is 2^32, is refused below.
  EXPECT_EQ(generator.argToUint(d(2.9), "1 (x)", "f"), 2u);
  EXPECT_EQ(generator.argToUint(Value(true), "1 (x)", "f"), 1u);
  EXPECT_THROW(generator.argToUint(Value(std::int32_t{-1}), "1 (x)", "f"), std::exception);
  EXPECT_THROW(generator.argToUint(d(4294967296.0), "1 (x)", "f"), std::exception);
  EXPECT_EQ(failure([&] { generator.argToUint(Value("w"), "1 (length)", "sine"); }).text,
            "argument 1 (length) of sine must be a const");
  EXPECT_EQ(failure([&] { generator.argToAmplitude(Value("w"), "2 (amplitude)", "f"); }).text,
            "argument 2 (amplitude) of f must be a const");

  for (const double a : {1.0, -1.0, 0.0}) {
    EXPECT_EQ(generator.argToAmplitude(d(a), "2 (amplitude)", "sine"), a);
  }
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(generator.argToAmplitude(d(1.5), "2 (amplitude)", "sine"), 1.5);
  // Only the magnitude counts, and the value comes back unchanged: this reader warns but does not
  // limit.
  EXPECT_EQ(generator.argToAmplitude(d(-1.0000001), "2 (amplitude)", "sine"), -1.0000001);
  EXPECT_EQ(warnings, std::vector<std::string>(
                          2, "sine has a higher amplitude than 1.0, waveform amplitude will be "
                             "limited to 1.0"));
}

// Guards against a text that gave the compiler's bound on generated samples
// as the device's waveform memory, which holds about 2^31 samples.
TEST_F(WaveformGeneratorTest, OversizedWavesNameTheBoundTheyExceed) {
  // 268435457 is one above 2^28, the bound on generated samples. 4000000000 exceeds that bound
  // too, but also 2^31, and then the text about the memory takes precedence.
  expectFailures({
      {"zeros", {u(268435457)},
       "zeros waveform of '268435457' samples exceeds the compiler's bound of '268435456' "
       "generated samples per waveform",
       1},
      {"zeros", {u(4000000000)},
       "zeros waveform of '4000000000' samples does not fit the waveform memory of "
       "'2147483648' samples",
       1},
      {"placeholder", {u(4000000000)},
       "placeholder waveform of '4000000000' samples does not fit the waveform memory of "
       "'2147483648' samples",
       1},
  });
  // No sample of a placeholder is generated: only the memory bounds it.
  EXPECT_EQ(failure("placeholder", {u(268435457)}).text, "no exception");
}

TEST_F(WaveformGeneratorTest, AppendOrsMarkersIntoTheirChannel) {
  Signal one(3);
  one.append(0.1, 1);
  one.append(0.2, 2);
  one.append(0.3, 0);
  EXPECT_EQ(one.channelMarkerBits, (std::vector<std::uint8_t>{3}));
  EXPECT_EQ(one.length, 3u);
  Signal two(2, std::vector<std::uint8_t>{0, 0});
  two.append(0.1, 1);
  two.append(0.2, 0);
  two.append(0.3, 0);
  // With two marker entries the appends alternate between two channels: 0.1 and 0.3 go to the
  // first, 0.2 to the second. length counts complete samples per channel, so three values give 3 /
  // 2 = 1.
  EXPECT_EQ(two.channelMarkerBits, (std::vector<std::uint8_t>{1, 0}));
  EXPECT_EQ(two.length, 1u);
}

}  // namespace
}  // namespace qvn::korl::testing
