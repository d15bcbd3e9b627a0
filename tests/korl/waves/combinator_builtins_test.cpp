/*
 * Runs waveform-combining builtins on small hand-made signals and compares exact samples, markers,
 * lengths and messages. Inputs go into the wavetable under a name through put or putSignal,
 * evaluate looks them up by that name, and the waveform it returns can be passed on by its own
 * name. Signals can also be placeholders, which carry a length and marker bits but start without
 * samples. Warnings collect in one vector for the length of a test, so a test that checks them
 * twice clears them in between. Rejected calls are compared by message text and argument index.
 */
#include <gtest/gtest.h>

#include "korl/waves/waves_fixture.hpp"

namespace qvn::korl::testing {
namespace {

using CombinatorTest = GeneratorTest;

// Starts with a space because the builtin's name goes in front, as in "add has a higher
// amplitude...". Despite the wording, the returned samples are not clamped: the scale test expects
// 1.5 to stay in the signal.
const char* const kAmplitudeWarning =
    " has a higher amplitude than 1.0, waveform amplitude will be limited to 1.0";
// Used without a builtin name in front. Interleaving and grow give this warning, while add and
// multiply zero-fill shorter inputs silently.
const char* const kLengthWarning =
    "the given waveforms are not of same length, shorter waveforms will be filled with zeros to "
    "match the length of the longest waveform";

// The inputs have 3 and 5 frames, so positions 3 and 4 test the fill. For add a missing sample
// counts as 0, which leaves the longer input's value unchanged and allows an exact comparison
// there.
TEST_F(CombinatorTest, AddSumsAndMultiplyMultipliesPositionByPosition) {
  const Value three = put("three", {0.1, 0.2, 0.3}, 1, {1, 0, 2});
  const Value five = put("five", {0.5, 0.5, 0.5, 0.4, 0.3}, 1, {0, 0, 2, 1, 0});
  const auto sum = generator.evaluate("add", {three, five})->signal;
  EXPECT_EQ(sum.length, 5u);
  EXPECT_NEAR(sum.samples[0], 0.6, 1e-15);
  EXPECT_EQ(sum.samples[3], 0.4);
  EXPECT_EQ(sum.samples[4], 0.3);
  // Markers are combined bit by bit, not added: at position 2 both inputs hold 2 and the result is
  // 2, not 4.
  EXPECT_EQ(sum.markers, (std::vector<std::uint8_t>{1, 0, 2, 1, 0}));
  // One entry per channel, holding the union of the marker bits: 1 | 2 = 3.
  EXPECT_EQ(sum.channelMarkerBits, std::vector<std::uint8_t>{3});

  const auto product = generator.evaluate("multiply", {three, five})->signal;
  EXPECT_EQ(product.length, 5u);
  EXPECT_NEAR(product.samples[2], 0.15, 1e-15);
  // Beyond the shorter input the product and its marker are 0.
  EXPECT_EQ(product.samples[3], 0.0);
  EXPECT_EQ(product.markers[3], 0);
  EXPECT_TRUE(warnings.empty());
}

TEST_F(CombinatorTest, MultiplyMultipliesMarkersAsBytes) {
  const Value a = put("a", {1, 1, 1, 1, 1}, 1, {2, 2, 1, 3, 255});
  const Value b = put("b", {1, 1, 1, 1, 1}, 1, {3, 2, 0, 3, 2});
  // The 8-bit product, not the common bits: 255 x 2 wraps to 254.
  const auto product = generator.evaluate("multiply", {a, b})->signal;
  EXPECT_EQ(product.markers, (std::vector<std::uint8_t>{6, 4, 0, 9, 254}));
  // The bits must cover the multiplied markers, not just those of the inputs: 6 | 4 | 9 | 254 is
  // 255.
  EXPECT_EQ(product.channelMarkerBits, std::vector<std::uint8_t>{6 | 4 | 9 | 254});
}

TEST_F(CombinatorTest, RunningSumsAndProductsBeyondOneWarnOnce) {
  const Value p = put("p", {0.8, 0.1}, 1);
  const Value q = put("q", {0.8, 0.1}, 1);
  const Value r = put("r", {-0.8, 0.1}, 1);
  // The first position runs 0.8, 1.6, 0.8. The final value is within range, so the warning can
  // only come from checking the running sum after each input, and it must appear once.
  const auto sum = generator.evaluate("add", {p, q, r})->signal;
  EXPECT_NEAR(sum.samples[0], 0.8, 1e-15);
  EXPECT_EQ(warnings, std::vector<std::string>{std::string("add") + kAmplitudeWarning});
  warnings.clear();
  const Value big = put("big", {3.0}, 1);
  const Value small = put("small", {0.1}, 1);
  // The product starts at 3.0 and ends at 0.3, so here too the intermediate value causes the
  // warning.
  EXPECT_NEAR(generator.evaluate("multiply", {big, small})->signal.samples[0], 0.3, 1e-15);
  EXPECT_EQ(warnings, std::vector<std::string>{std::string("multiply") + kAmplitudeWarning});
}

TEST_F(CombinatorTest, JoinConcatenatesWithTransitionsEndingOnTheNextFrame) {
  const Value a = put("a", {0.1, 0.2, 0.3}, 1, {1, 0, 0});
  const Value b = put("b", {0.7, 0.8}, 1, {0, 2});
  const Value c = put("c", {-0.5}, 1);
  EXPECT_EQ(generator.evaluate("join", {a, b})->signal.samples,
            (std::vector<double>{0.1, 0.2, 0.3, 0.7, 0.8}));
  // The trailing number is the count of transition frames at a joint. From 0.3 to 0.7 in 4 steps
  // gives 0.4, 0.5, 0.6, 0.7. The last step already equals b's first frame, so 0.7 occurs twice,
  // at 6 and 7. Length is 3 + 4 + 2 = 9, and transition frames carry marker 0.
  const auto joined = generator.evaluate("join", {a, b, u(4)})->signal;
  ASSERT_EQ(joined.length, 9u);
  EXPECT_NEAR(joined.samples[3], 0.4, 1e-15);
  EXPECT_NEAR(joined.samples[5], 0.6, 1e-15);
  EXPECT_EQ(joined.samples[6], 0.7);
  EXPECT_EQ(joined.samples[7], 0.7);
  EXPECT_EQ(joined.markers, (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 2}));
  // Transitions are placed only between waves: three waves have two joints, so 2 * 2 frames are
  // added, not 3 * 2.
  EXPECT_EQ(generator.evaluate("join", {a, b, c, u(2)})->signal.length, 3u + 2 + 1 + 2 * 2);

  // Placeholders get the length the same join of samples gets.
  const Value pa = putSignal("pa", Signal::placeholder(3, {1}));
  const Value pb = putSignal("pb", Signal::placeholder(2, {2}));
  const Value pc = putSignal("pc", Signal::placeholder(1, {0}));
  const auto placeholders = generator.evaluate("join", {pa, pb, pc, u(2)})->signal;
  EXPECT_TRUE(placeholders.isPlaceholder);
  EXPECT_EQ(placeholders.length, 3u + 2 + 1 + 2 * 2);
  EXPECT_TRUE(placeholders.samples.empty());
  EXPECT_EQ(placeholders.channelMarkerBits, std::vector<std::uint8_t>{3});
}

TEST_F(CombinatorTest, JoinReadsAMissingFrameAtAJointAsZeros) {
  // Cutting with equal bounds gives a wave without frames, which has no first or last value for a
  // transition to use.
  const Value a = put("a", {0.4, 0.8}, 1);
  const Value empty = Value(generator.evaluate("cut", {a, u(1), u(1)})->name);
  const Value b = put("b", {0.5, 0.5}, 1);
  // The ramp starts from 0 and rises to 0.5 in two steps, 0.25 and 0.5, before b's own frames.
  const auto joined = generator.evaluate("join", {empty, b, u(2)})->signal;
  EXPECT_EQ(joined.samples, (std::vector<double>{0.25, 0.5, 0.5, 0.5}));
  // An empty wave in the middle still has a joint on each side: 0.5 falls through 0.25 to 0.0,
  // then 0 rises through 0.2 to 0.4, where a begins.
  const auto tail = generator.evaluate("join", {b, empty, a, u(2)})->signal;
  EXPECT_EQ(tail.samples, (std::vector<double>{0.5, 0.5, 0.25, 0.0, 0.2, 0.4, 0.4, 0.8}));
}

TEST_F(CombinatorTest, InterleaveTakesOneFrameOfEveryWavePerStep) {
  const Value mono = put("mono", {1, 2, 3, 4}, 1);
  const Value stereo = put("stereo", {5, 6, 7, 8}, 2, {1, 2, 0, 0});
  // Each step takes 1 sample from mono and 2 from stereo. The 4 frames of mono set the number of
  // steps, giving 4 * 3 = 12 samples in a single channel. Stereo has only 2 frames, so its last
  // two steps are zeros.
  const auto one = generator.evaluate("interleave", {mono, stereo})->signal;
  EXPECT_EQ(one.samples, (std::vector<double>{1, 5, 6, 2, 7, 8, 3, 0, 0, 4, 0, 0}));
  EXPECT_EQ(one.channels, 1);
  EXPECT_EQ(one.length, 12u);
  EXPECT_EQ(one.channelMarkerBits, std::vector<std::uint8_t>{0});
  EXPECT_EQ(warnings, std::vector<std::string>{kLengthWarning});

  warnings.clear();
  // Unlike evaluate("interleave"), this keeps one output channel per input channel. The trailing 6
  // sets the length, so the 4-frame inputs are padded with zeros and the length warning appears
  // even though they match each other.
  const auto channels = generator.interleaveChannels({mono, mono, u(6)});
  EXPECT_EQ(channels.channels, 2);
  EXPECT_EQ(channels.length, 6u);
  EXPECT_EQ(channels.samples.back(), 0.0);
  EXPECT_EQ(warnings, std::vector<std::string>{kLengthWarning});
  warnings.clear();
  const auto bits = generator.interleaveChannels({stereo, mono, stereo});
  // Marker bits are listed in input order, channel by channel: 1, 2 for stereo, 0 for mono, then
  // 1, 2 again.
  EXPECT_EQ(bits.channelMarkerBits, (std::vector<std::uint8_t>{1, 2, 0, 1, 2}));

  const Value pa = putSignal("pa", Signal::placeholder(3, {1}));
  const auto placeholders = generator.evaluate("interleave", {pa, pa})->signal;
  EXPECT_TRUE(placeholders.isPlaceholder);
  EXPECT_EQ(placeholders.length, 6u);
}

TEST_F(CombinatorTest, CircshiftCutAndFlipMoveFrames) {
  const Value w = put("w", {0, 1, 2, 3, 4}, 1, {1, 0, 0, 0, 2});
  const Value st = put("st", {10, 11, 20, 21, 30, 31}, 2);
  const auto shifted = [&](std::uint32_t n) {
    return generator.evaluate("circshift", {w, u(n)})->signal.samples;
  };
  // The shift wraps at the length, so 5 on five frames changes nothing and 6 acts like 1. Rotation
  // is to the left: frame n becomes the first.
  EXPECT_EQ(shifted(5), (std::vector<double>{0, 1, 2, 3, 4}));
  EXPECT_EQ(shifted(6), shifted(1));
  EXPECT_EQ(shifted(1), (std::vector<double>{1, 2, 3, 4, 0}));
  EXPECT_EQ(generator.evaluate("circshift", {w, u(1)})->signal.markers,
            (std::vector<std::uint8_t>{0, 0, 0, 2, 1}));
  EXPECT_EQ(generator.evaluate("circshift", {st, u(1)})->signal.samples,
            (std::vector<double>{20, 21, 30, 31, 10, 11}));

  // Both bounds are inclusive, and from greater than to returns the frames in reverse. Equal
  // bounds are the exception: they give an empty wave, not a single frame.
  EXPECT_EQ(generator.evaluate("cut", {w, u(2), u(0)})->signal.samples,
            (std::vector<double>{2, 1, 0}));
  EXPECT_EQ(generator.evaluate("cut", {w, u(1), u(3)})->signal.samples,
            (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(generator.evaluate("cut", {st, u(2), u(1)})->signal.samples,
            (std::vector<double>{30, 31, 20, 21}));

  // An empty cut keeps its channels; a rotation or reversal of it is a copy.
  const auto empty = generator.evaluate("cut", {st, u(1), u(1)});
  EXPECT_EQ(empty->signal.length, 0u);
  EXPECT_EQ(empty->signal.channels, 2);
  EXPECT_FALSE(empty->signal.isPlaceholder);
  EXPECT_TRUE(generator.evaluate("circshift", {Value(empty->name), u(3)})->signal.samples.empty());
  EXPECT_EQ(generator.evaluate("flip", {Value(empty->name)})->signal.channels, 2);

  // Frames change order but the channels inside a frame do not: 30, 31 stays 30, 31.
  const auto flipped = generator.evaluate("flip", {st})->signal;
  EXPECT_EQ(flipped.samples, (std::vector<double>{30, 31, 20, 21, 10, 11}));
  EXPECT_EQ(generator.evaluate("flip", {w})->signal.markers,
            (std::vector<std::uint8_t>{2, 0, 0, 0, 1}));

  const Value pw = putSignal("pw", Signal::placeholder(10, {2}));
  const auto part = generator.evaluate("cut", {pw, u(7), u(2)})->signal;
  EXPECT_TRUE(part.isPlaceholder);
  // Frames 7 down to 2 inclusive, 7 - 2 + 1 = 6, the same count a cut of real samples has.
  EXPECT_EQ(part.length, 6u);
  EXPECT_TRUE(generator.evaluate("circshift", {pw, u(3)})->signal.isPlaceholder);
}

TEST_F(CombinatorTest, FilterRunsTheDifferenceEquation) {
  const Value b = put("b", {1.0});
  const Value a = put("a", {2.0});
  const Value x = put("x", {0.5, -0.25, 1.0}, 1, {1, 1, 1});
  // Coefficients are divided by a's first element, so b = 1 and a = 2 halve the input. This is why
  // a zero there is rejected. Markers of x are not carried over.
  const auto halved = generator.evaluate("filter", {b, a, x})->signal;
  EXPECT_EQ(halved.samples, (std::vector<double>{0.25, -0.125, 0.5}));
  EXPECT_EQ(halved.markers, std::vector<std::uint8_t>(3, 0));
  // y[i] = x[i] + 0.5 x[i-1] + 0.5 y[i-1]
  const Value b2 = put("b2", {1.0, 0.5});
  // Feedback terms are subtracted, so -0.5 here adds half of the previous output. For a step
  // input: 1, then 1 + 0.5 + 0.5 = 2, then 1 + 0.5 + 1 = 2.5.
  const Value a2 = put("a2", {1.0, -0.5});
  const Value step = put("step", {1.0, 1.0, 1.0});
  EXPECT_EQ(generator.evaluate("filter", {b2, a2, step})->signal.samples,
            (std::vector<double>{1.0, 2.0, 2.5}));
}

TEST_F(CombinatorTest, PlaceholderInputsAreExpandedInPlace) {
  const Value p = putSignal("p", Signal::placeholder(3, {1}));
  const Value q = putSignal("q", Signal::placeholder(2, {2}));
  const Value w = put("w", {0.5, 0.5}, 1);
  // With only placeholders as input, the result takes the longest length and the union of the
  // marker bits, and no samples are filled in.
  const auto both = generator.evaluate("add", {p, q})->signal;
  EXPECT_TRUE(both.isPlaceholder);
  EXPECT_EQ(both.length, 3u);
  EXPECT_EQ(both.channelMarkerBits, std::vector<std::uint8_t>{3});
  EXPECT_TRUE(wavetable->getWaveform("p")->signal.samples.empty());

  const auto mixed = generator.evaluate("add", {p, w})->signal;
  EXPECT_FALSE(mixed.isPlaceholder);
  EXPECT_EQ(mixed.samples, (std::vector<double>{0.5, 0.5, 0.0}));
  // A real wave among the inputs forces p to get zero samples in the wavetable itself. It keeps
  // its placeholder flag, so code must not take that flag to mean that samples is empty.
  const Signal& expanded = wavetable->getWaveform("p")->signal;
  EXPECT_TRUE(expanded.isPlaceholder);
  EXPECT_EQ(expanded.samples, std::vector<double>(3, 0.0));

  const auto scaled = generator.evaluate("scale", {q, d(4.0)})->signal;
  EXPECT_TRUE(scaled.isPlaceholder);
  EXPECT_EQ(scaled.length, 2u);
  EXPECT_TRUE(warnings.empty());
}

TEST_F(CombinatorTest, ScaleVectAndGrow) {
  const Value w = put("w", {0.5, -0.25}, 1, {0, 2});
  const auto scaled = generator.evaluate("scale", {w, d(3.0)})->signal;
  EXPECT_EQ(scaled.samples, (std::vector<double>{1.5, -0.75}));
  EXPECT_EQ(scaled.markers, (std::vector<std::uint8_t>{0, 2}));
  EXPECT_EQ(warnings, std::vector<std::string>{std::string("scale") + kAmplitudeWarning});

  warnings.clear();
  // 101 is the smallest count that triggers the warning about too many arguments. The 1.5 adds the
  // amplitude warning, which must come second.
  std::vector<Value> values(101, d(0.5));
  values[7] = d(1.5);
  const auto many = generator.evaluate("vect", values)->signal;
  EXPECT_EQ(many.length, 101u);
  EXPECT_EQ(many.samples[7], 1.5);
  EXPECT_EQ(warnings,
            (std::vector<std::string>{"using vect with more that 100 arguments is discouraged, use "
                                      "CSV files to define your waveforms instead",
                                      std::string("vect") + kAmplitudeWarning}));
  EXPECT_EQ(generator.evaluate("vect", {})->signal.length, 0u);

  warnings.clear();
  const Value ten = put("ten", std::vector<double>(10, 0.5));
  // grow also shortens: 4 keeps the first four of ten samples, 12 appends two zeros. Either change
  // gives the length warning, hence two of them below.
  const auto grown = generator.grow({ten, u(4)});
  EXPECT_EQ(grown.samples, std::vector<double>(4, 0.5));
  EXPECT_EQ(generator.grow({ten, u(12)}).samples.back(), 0.0);
  EXPECT_EQ(warnings, std::vector<std::string>(2, kLengthWarning));
  EXPECT_EQ(generator.channelCount(*wavetable->getWaveform("ten")), 1);
}

TEST_F(CombinatorTest, ErrorsNameTheBuiltinAndTheArgument) {
  const Value w = put("w", {0.1, 0.2, 0.3}, 1);
  const Value st = put("st", {0.1, 0.2}, 2);
  const Value zeroA = put("zeroA", {0.0, 1.0});
  const Value emptyA = Value(generator.evaluate("cut", {w, u(0), u(0)})->name);
  // The number closing each row is the expected index. Unknown names, channel mismatches and cut
  // bounds give the argument's position counted from 1, wrong argument counts or types give -1,
  // and filter's checks on the content of its waves give 0. A trailing integer raises interleave's
  // minimum from 2 to 3 arguments, whereas add rejects such a number outright.
  expectFailures({
      {"add", {w}, "function 'add' expects at least 2 argument(s), 1 arguments given", -1},
      {"add", {w, u(3)}, "function 'add' expects just waveforms (string or wave) as arguments",
       -1},
      {"add", {w, Value("nope")}, "tried to 'add' the unknown waveform 'nope'", 2},
      {"add", {w, st},
       "inconsistent number of channels in waveform add command (waveform st has 2, expected 1)",
       2},
      {"multiply", {st, w},
       "inconsistent number of channels in waveform multiply command (waveform w has 1, expected "
       "2)",
       2},
      {"join", {w, st},
       "inconsistent number of channels in waveform join command (waveform st has 2, expected 1)",
       2},
      {"join", {w, u(5)}, "join expects at least 2 waveforms", -1},
      {"join", {w}, "function 'join' expects at least 2 argument(s), 1 arguments given", -1},
      {"interleave", {w, u(5)},
       "function 'interleave' expects at least 3 argument(s), 2 arguments given", -1},
      {"interleave", {w, d(5)},
       "function 'interleave' expects just waveforms (string or wave) as arguments", -1},
      {"circshift", {w}, "function 'circshift' expects 2 argument(s), 1 argument(s) given", -1},
      {"circshift", {u(1), u(1)}, "argument 1 (wave) of circshift must be a string", -1},
      {"cut", {w, u(0), u(3)}, "argument 3 (to) of cut is greater than the waveform length", 3},
      {"cut", {w, u(3), u(0)}, "argument 2 (from) of cut is greater than the waveform length", 2},
      {"cut", {Value("nope"), u(0), u(1)}, "tried to 'cut' the unknown waveform 'nope'", 1},
      {"flip", {w, w}, "function 'flip' expects 1 argument(s), 2 argument(s) given", -1},
      {"filter", {w, w}, "function 'filter' expects 3 argument(s), 2 argument(s) given", -1},
      {"filter", {Value("nope"), Value("nix"), w}, "tried to 'filter' the unknown waveform 'nope'",
       1},
      {"filter", {w, emptyA, w}, "wave a needs at least one sample", 0},
      {"filter", {w, zeroA, w}, "first element of wave a can't be zero", 0},
      {"filter", {emptyA, w, w}, "wave b needs at least one sample", 0},
      {"filter", {w, w, st}, "the filter function just supports one channel waveforms", 0},
      {"scale", {w, Value("x")}, "argument 2 (factor) of scale must be a const", -1},
      {"vect", {d(0.5), Value("x")}, "argument 2 (amplitude) of vect must be a const", -1},
  });
  EXPECT_EQ(failure([&] { generator.grow({w}); }).text,
            "function 'grow' expects at least 2 argument(s), 1 arguments given");
  EXPECT_EQ(failure([&] { generator.grow({u(1), u(1)}); }).text,
            "function 'grow' expects a string or wave as first argument");
  // The length has to be an integer value; the floating-point 1 is refused although it is a whole
  // number.
  EXPECT_EQ(failure([&] { generator.grow({w, d(1)}); }).text,
            "function 'grow' expects a const as second argument");
  EXPECT_EQ(failure([&] { generator.grow({Value("nope"), u(1)}); }).index, 1);
  // 5e9 lies above 4294967295 and -3e9 below -2147483648, so neither fits in 32 bits, signed or
  // unsigned. The position passed in as the third argument comes back as the failure's index.
  EXPECT_EQ(failure([&] { generator.argToInt(d(5e9), "2 (mask)", 2, "mask"); }).text,
            "argument 2 (mask) of mask out of range, positive overflow");
  EXPECT_EQ(failure([&] { generator.argToInt(d(-3e9), "2 (mask)", 2, "mask"); }).index, 2);
  EXPECT_EQ(failure([&] { generator.argToInt(Value(), "2 (mask)", 2, "mask"); }).text,
            "argument 2 (mask) of mask must be a const");
}

}  // namespace
}  // namespace qvn::korl::testing
