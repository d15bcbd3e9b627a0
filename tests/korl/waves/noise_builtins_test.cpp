/*
 * Evaluates the wave functions that make random samples, marker bits and sample-free placeholders,
 * then inspects the returned signals and the collected warnings. Gaussian and uniform noise draw
 * from an engine kept per thread, so the tests reseed it, start new threads or check ranges only.
 * A counting cancel callback shows at which sample a long run is cut short. A table of failing
 * calls at the end pins down error texts and argument indices.
 */
#include <gtest/gtest.h>

#include <thread>

#include "korl/common/random_engine.hpp"
#include "korl/waves/waves_fixture.hpp"

namespace qvn::korl::testing {
namespace {

using NoiseBuiltinsTest = GeneratorTest;

// Asks to stop from its nth question on.
class StopAt : public CancelCallback {
 public:
  explicit StopAt(int nth) : nth_(nth) {}
  // The count goes up before it is compared, so nth 1 already stops on the first question, and
  // asked() includes the questions answered with no.
  bool isCancelled() override { return ++asked_ >= nth_; }
  int asked() const { return asked_; }

 private:
  int nth_;
  int asked_ = 0;
};

TEST_F(NoiseBuiltinsTest, GaussianNoiseContinuesTheThreadsSequenceButRandRepeats) {
  randomEngine().seed(5489);
  const auto first = generator.evaluate("randomGauss", {u(100), d(0.0), d(1.0)});
  const auto second = generator.evaluate("randomGauss", {u(100), d(0.0), d(1.0)});
  // Equal arguments must not hand back the earlier waveform: both the returned object and its
  // samples are new.
  EXPECT_NE(first, second);
  EXPECT_NE(first->signal.samples, second->signal.samples);
  randomEngine().seed(5489);
  EXPECT_EQ(generator.evaluate("randomGauss", {u(100), d(0.0), d(1.0)})->signal.samples,
            first->signal.samples);

  // No reseeding happens between these two calls, yet their samples agree, so rand does not
  // continue from where the previous call ended.
  const auto a = generator.evaluate("rand", {u(100), d(0.5), d(2.0)});
  const auto b = generator.evaluate("rand", {u(100), d(0.5), d(2.0)});
  EXPECT_NE(a, b);
  EXPECT_EQ(a->signal.samples, b->signal.samples);
  EXPECT_EQ(warnings, std::vector<std::string>(
                          2, "function 'rand' is deprecated, please use 'randomGauss'"));
  // Not the engine's sequence.
  randomEngine().seed(5489);
  EXPECT_NE(a->signal.samples,
            generator.evaluate("randomGauss", {u(100), d(0.5), d(2.0)})->signal.samples);
}

TEST_F(NoiseBuiltinsTest, UniformNoiseStaysWithinItsAmplitude) {
  const auto w = generator.evaluate("randomUniform", {u(1000), d(2.0)});
  EXPECT_EQ(warnings, std::vector<std::string>{"randomUniform has a higher amplitude than 1.0, "
                                               "waveform amplitude will be limited to 1.0"});
  const auto& s = w->signal.samples;
  ASSERT_EQ(s.size(), 1000u);
  EXPECT_LE(*std::max_element(s.begin(), s.end()), 2.0);
  EXPECT_GE(*std::min_element(s.begin(), s.end()), -2.0);
  // A value beyond 1 on each side shows that the samples are not clipped here, despite the
  // warning. With an even spread over -2 to 2 about a quarter lies above 1, so 1000 draws all but
  // surely contain one.
  EXPECT_GT(*std::max_element(s.begin(), s.end()), 1.0);
  EXPECT_LT(*std::min_element(s.begin(), s.end()), -1.0);
  EXPECT_NE(generator.evaluate("randomUniform", {u(1000), d(2.0)}), w);
}

TEST_F(NoiseBuiltinsTest, FreshThreadsStartFromTheSameSeed) {
  const auto firstSamples = [] {
    std::vector<double> samples;
    // Each run needs a new thread because the test's own thread may already have drawn numbers.
    // Joining before the return completes the vector and keeps the captured reference valid.
    std::thread([&] {
      const DeviceConstants norax = getDeviceConstants(AwgDeviceType::norax);
      auto table = std::make_shared<Wavetable>(norax, 0, 0, L"");
      WaveformGenerator fresh(table, nullptr);
      samples = fresh.evaluate("randomUniform", {u(4)})->signal.samples;
    }).join();
    return samples;
  };
  EXPECT_EQ(firstSamples(), firstSamples());
}

TEST_F(NoiseBuiltinsTest, AStopRequestEndsNoiseAtAPollingPoint) {
  struct Case {
    const char* name;
    std::vector<Value> args;
    int stopAt;
    std::size_t samples;
  };
  // The counts fit one question before each block of 65536 samples: stopping at the 3rd question
  // leaves 2 * 65536 = 131072 samples, at the 4th 3 * 65536 = 196608, and at the 1st none. The
  // last case fits in one block, so its second question is not reached and all 1000 samples are
  // made.
  const Case cases[] = {
      {"randomGauss", {u(200000), d(0.0), d(1.0)}, 3, 131072},
      {"randomGauss", {u(200000), d(0.0), d(1.0)}, 1, 0},
      {"randomUniform", {u(200000)}, 4, 196608},
      {"randomGauss", {u(1000), d(0.0), d(1.0)}, 2, 1000},
  };
  for (const Case& c : cases) {
    auto stop = std::make_shared<StopAt>(c.stopAt);
    generator.cancelCallback = stop;
    // A stopped run returns a shorter waveform instead of throwing, and its length must agree with
    // the samples actually made.
    const auto w = generator.evaluate(c.name, c.args);
    EXPECT_EQ(w->signal.samples.size(), c.samples) << c.name;
    EXPECT_EQ(w->signal.length, c.samples) << c.name;
  }
  // rand is never stopped; a callback that is gone asks nothing.
  auto stop = std::make_shared<StopAt>(1);
  generator.cancelCallback = stop;
  EXPECT_EQ(generator.evaluate("rand", {u(70000), d(0.0), d(1.0)})->signal.length, 70000u);
  EXPECT_EQ(stop->asked(), 0);
  stop.reset();
  // A callback still in use would have been asked here and, with nth 1, would have left no
  // samples.
  EXPECT_EQ(generator.evaluate("randomUniform", {u(70000)})->signal.length, 70000u);
}

TEST_F(NoiseBuiltinsTest, MarkerWaveforms) {
  // Traced as a right-shifting Galois register that xors in 184 after a 1 is shifted out, the
  // states are 1, 184, 92, 46, 23, 179, 225 and 200; their lowest bits are the expected markers.
  const auto lfsr = generator.evaluate("lfsrGaloisMarker", {u(8), u(1), u(184), u(1)})->signal;
  EXPECT_EQ(lfsr.markers, (std::vector<std::uint8_t>{1, 0, 0, 0, 1, 1, 1, 0}));
  EXPECT_EQ(lfsr.samples, std::vector<double>(8, 0.0));
  EXPECT_EQ(lfsr.channelMarkerBits, std::vector<std::uint8_t>{1});
  EXPECT_EQ(generator.evaluate("lfsrGaloisMarker", {u(8), u(2), u(184), u(1)})->signal.markers,
            (std::vector<std::uint8_t>{2, 0, 0, 0, 2, 2, 2, 0}));

  // Capping keeps the low two bits rather than clamping to 3: 5 & 3 is 1, and -1 & 3 is 3.
  const auto capped = generator.evaluate("marker", {u(4), Value(std::int32_t{5})})->signal;
  EXPECT_EQ(capped.markers, std::vector<std::uint8_t>(4, 1));
  const auto all = generator.evaluate("marker", {u(4), Value(std::int32_t{-1})})->signal;
  EXPECT_EQ(all.markers, std::vector<std::uint8_t>(4, 3));
  EXPECT_EQ(all.channelMarkerBits, std::vector<std::uint8_t>{3});
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                "marker value 5 is larger than the maximum possible value 3, will be capped to 1",
                "marker value -1 is larger than the maximum possible value 3, will be capped to 3"}));

  warnings.clear();
  const auto masked = generator.evaluate("mask", {u(4), u(2)});
  EXPECT_EQ(masked->generator, "mask");
  EXPECT_EQ(masked->signal.markers, std::vector<std::uint8_t>(4, 2));
  EXPECT_EQ(masked->signal.samples, std::vector<double>(4, 0.0));
  EXPECT_EQ(warnings,
            std::vector<std::string>{"function 'mask' is deprecated, please use 'marker'"});
  // The channel's marker bits follow the argument, so they are 2 even without a sample to carry
  // them.
  const auto none = generator.evaluate("marker", {u(0), u(2)})->signal;
  EXPECT_EQ(none.channelMarkerBits, std::vector<std::uint8_t>{2});
  EXPECT_EQ(none.length, 0u);

  const auto ones = generator.evaluate("ones", {u(3)})->signal;
  EXPECT_EQ(ones.samples, std::vector<double>(3, 1.0));
  EXPECT_EQ(generator.evaluate("ones", {u(0)})->signal.length, 0u);
}

TEST_F(NoiseBuiltinsTest, PlaceholdersCarryOnlyLengthAndMarkerBits) {
  struct Case {
    std::vector<Value> args;
    std::uint8_t bits;
  };
  // The second argument adds 1 and the third adds 2: 0 and 1 give 2, 5 alone still counts as 1,
  // and -3 with 7 gives 1 + 2 = 3.
  const Case cases[] = {{{u(100)}, 0},
                        {{u(100), u(0), u(1)}, 2},
                        {{u(100), u(5)}, 1},
                        {{u(100), Value(std::int32_t{-3}), u(7)}, 3}};
  for (const Case& c : cases) {
    const auto w = generator.evaluate("placeholder", c.args);
    EXPECT_TRUE(w->signal.isPlaceholder);
    EXPECT_EQ(w->signal.length, 100u);
    EXPECT_TRUE(w->signal.samples.empty());
    EXPECT_EQ(w->signal.channelMarkerBits, std::vector<std::uint8_t>{c.bits});
  }
  EXPECT_NE(generator.evaluate("placeholder", {u(100)}), generator.evaluate("placeholder", {u(100)}));
}

TEST_F(NoiseBuiltinsTest, ArgumentErrors) {
  // The last column is the argument index: the 1-based position in the two overflow rows, whose
  // values do not fit 32 bits, and -1 in the others, even where the message names an argument.
  expectFailures({
      {"randomGauss", {u(10)}, "function 'randomGauss' expects 3 argument(s), 1 argument(s) given",
       -1},
      {"randomGauss",
       {u(10), d(1), d(2), d(3), d(4)},
       "function 'randomGauss' expects 3 argument(s), 5 argument(s) given",
       -1},
      {"rand", {u(10)}, "function 'rand' expects 3 argument(s), 1 argument(s) given", -1},
      {"randomGauss",
       {u(10), d(1), Value("m"), d(1)},
       "argument 3 (mean) of randomGauss must be a const",
       -1},
      {"randomGauss",
       {u(10), d(0), Value("s")},
       "argument 3 (standard deviation) of randomGauss must be a const",
       -1},
      {"randomUniform", {}, "function 'randomUniform' expects 1 argument(s), 0 argument(s) given",
       -1},
      {"lfsrGaloisMarker",
       {u(8), u(3), u(184), u(1)},
       "2 (markerBit) value 3 must be 1 or 2",
       -1},
      {"lfsrGaloisMarker",
       {u(8), u(1), u(184), u(0)},
       "argument 4 (initial), LFSR initial value, can't be 0",
       -1},
      {"lfsrGaloisMarker",
       {u(8), u(1)},
       "function 'lfsrGaloisMarker' expects 4 argument(s), 2 argument(s) given",
       -1},
      {"marker", {u(4)}, "function 'marker' expects 2 argument(s), 1 argument(s) given", -1},
      {"marker", {u(4), Value("m")}, "argument 2 (markerValue) of marker must be a const", -1},
      {"mask", {u(4), d(-5e9)}, "argument 2 (mask) of mask out of range, negative overflow", 2},
      {"ones", {u(4), u(4)}, "function 'ones' expects 1 argument(s), 2 argument(s) given", -1},
      {"placeholder", {}, "function 'placeholder' expects 1 to 3 argument(s), 0 argument(s) given",
       -1},
      {"placeholder",
       {u(1), u(1), u(1), u(1)},
       "function 'placeholder' expects 1 to 3 argument(s), 4 argument(s) given",
       -1},
      {"placeholder",
       {u(1), u(1), d(5e9)},
       "argument 3 (marker1) of placeholder out of range, positive overflow",
       3},
  });
}

}  // namespace
}  // namespace qvn::korl::testing
