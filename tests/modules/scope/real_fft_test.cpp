/*
 * Feeds constant and sine segments to the real FFT scope processor and compares the published bins
 * with amplitudes known in advance. The settings on the ScopeRig choose window, power, density and
 * averaging weight, and the spectrum is read back from the rig's node. The tests cover the cut to
 * a power-of-two length, the scaling of the bins, the averaging over shots, and input that is too
 * short or of an unknown format.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "foundation/exception.hpp"
#include "modules/scope/real_fft_scope_processor.hpp"
#include "modules/scope/scope_shots.hpp"

namespace qvn::test {
namespace {

using detail::RealFftScopeProcessor;

constexpr double kPi = 3.14159265358979323846;

// n float samples of value + amplitude sin(2 pi bin i / period).
std::vector<float> tone(std::size_t n, float value, float amplitude, double bin,
                        std::size_t period) {
  std::vector<float> samples(n);
  for (std::size_t i = 0; i < n; ++i) {
    samples[i] = value + amplitude * static_cast<float>(std::sin(2 * kPi * bin * i / period));
  }
  return samples;
}

TEST(RealFftScopeProcessor, ThousandSamplesGiveTwoHundredFiftySixBinsOfTheFirst512) {
  ScopeRig rig;
  rig.settings.fftWindow = 0;
  rig.settings.averagerWeight = 1;
  auto processor = rig.make<RealFftScopeProcessor>();
  std::vector<float> samples(1000, 0.75f);
  // Everything after the first 512 samples is set far off, so a transform that took in even one of
  // them would move bin 0 away from 0.75.
  std::fill(samples.begin() + 512, samples.end(), 1000.0f);
  rig.feed(*processor, makeSegment<float>({samples, samples}, 0, 2));
  const ChunkHeader& header = *rig.node->lastChunk().header;
  EXPECT_EQ(header.gridcols, 256U);
  EXPECT_EQ(header.gridrows, 2U);
  const std::vector<float> spectrum = rig.channel(1);
  // Two rows of 256 bins, one for each segment of the shot; index 256 is therefore bin 0 of the
  // second segment.
  ASSERT_EQ(spectrum.size(), 512U);
  EXPECT_FLOAT_EQ(spectrum[0], 0.75f);
  for (std::size_t k = 1; k < 256; ++k) {
    ASSERT_NEAR(spectrum[k], 0.0f, 1e-6f) << "bin " << k;
  }
  EXPECT_EQ(spectrum[256], 0.0f) << "the second segment has not arrived";
  EXPECT_EQ(rig.lastWave().channelmath[1], 2U);
  EXPECT_EQ(rig.lastWave().dt, kScopeDt);
}

TEST(RealFftScopeProcessor, ScalesBinsToAmplitudePowerAndDensity) {
  const std::size_t n = 512;
  const double binWidth = 1.0 / (n * kScopeDt);
  struct Case {
    std::int32_t window;
    bool power;
    bool density;
    double dc;
    double peak;
  };
  // A Hann window has an equivalent noise bandwidth of 1.5 bins, which is the width a density is
  // divided by.
  const double hann = 1.5 * binWidth;
  // Bin 0 shows the constant 0.5 and bin 37 the sine's amplitude 0.25. Power squares them to 0.25
  // and 0.0625. Density divides power by the noise bandwidth, and amplitude by its square root.
  const std::vector<Case> cases{
      {0, false, false, 0.5, 0.25},
      {1, false, false, 0.5, 0.25},
      {3, false, false, 0.5, 0.25},
      {1, true, false, 0.25, 0.0625},
      {1, false, true, 0.5 / std::sqrt(hann), 0.25 / std::sqrt(hann)},
      {1, true, true, 0.25 / hann, 0.0625 / hann},
  };
  for (const Case& c : cases) {
    ScopeRig rig;
    rig.settings.averagerWeight = 1;
    rig.settings.fftWindow = c.window;
    rig.settings.fftPower = c.power;
    rig.settings.fftSpectralDensity = c.density;
    auto processor = rig.make<RealFftScopeProcessor>();
    // The tone makes exactly 37 cycles in the 512 samples, so it peaks in bin 37 and leaves the
    // distant bin 100 near zero for each window.
    rig.feed(*processor, makeSegment<float>({tone(n, 0.5f, 0.25f, 37, n)}));
    const std::vector<float> spectrum = rig.channel(0);
    ASSERT_EQ(spectrum.size(), n / 2);
    const std::string label = "window " + std::to_string(c.window) + " power " +
                              std::to_string(c.power) + " density " + std::to_string(c.density);
    // The windows are symmetric: their mean falls short of the coherent
    // gain by about 1/n.
    const double tolerance = c.window == 0 ? 1e-6 : 3.0 / n;
    EXPECT_NEAR(spectrum[0], c.dc, tolerance * c.dc) << label;
    EXPECT_NEAR(spectrum[37], c.peak, tolerance * c.peak) << label;
    EXPECT_NEAR(spectrum[100], 0.0, 1e-5 * c.dc) << label;
  }
}

TEST(RealFftScopeProcessor, AveragesSpectraAcrossShots) {
  ScopeRig rig;
  rig.settings.averagerWeight = 10;
  auto processor = rig.make<RealFftScopeProcessor>();
  rig.feed(*processor, makeSegment<std::int16_t>({std::vector<std::int16_t>(64, 16384)}));
  EXPECT_FLOAT_EQ(rig.channel(0)[0], 0.5f);
  // A shot of zeros leaves only the old share: with weight 10, alpha is 2 / 11, so 0.5 falls to
  // 0.5 * 9 / 11, about 0.409.
  rig.feed(*processor, makeSegment<std::int16_t>({std::vector<std::int16_t>(64, 0)}));
  EXPECT_FLOAT_EQ(rig.channel(0)[0], 0.5f * 9 / 11);
  // The flag combines 2 for the spectrum with 1 for averaging; with weight 1, as in the first
  // test, it is just 2.
  EXPECT_EQ(rig.lastWave().channelmath[0], 3U);
  EXPECT_EQ(rig.lastWave().channelscaling[0], 1.0f);
}

TEST(RealFftScopeProcessor, DegenerateSegmentsAndFormats) {
  ScopeRig rig;
  auto processor = rig.make<RealFftScopeProcessor>();
  // One sample gives no bins at all: the chunk is still published, with zero columns and an empty
  // channel.
  rig.feed(*processor, makeSegment<float>({{3.0f}}));
  EXPECT_EQ(rig.node->lastChunk().header->gridcols, 0U);
  EXPECT_TRUE(rig.channel(0).empty());
  CoreScopeWave unknown = makeSegment<std::int16_t>({{1, 2, 3, 4}});
  // Only the format number is changed, the int16 samples stay valid, so the error can come from
  // nothing but the format.
  unknown.sampleformat = 7;
  try {
    rig.feed(*processor, unknown);
    FAIL() << "sample format 7 was taken";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Unknown scope sample format.");
  }
}

}  // namespace
}  // namespace qvn::test
