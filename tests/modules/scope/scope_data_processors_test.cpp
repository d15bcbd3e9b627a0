/*
 * Runs the scope data processors on plain vectors and checks the finished waves. Values are cut
 * into segment views, processInto turns these into a ScopeDataResult, and makeWmbScopeWave joins
 * that with the vector's header. ScopeSettings chooses samples in time (mode 1) or spectra (mode
 * 3). Processors are handed a pointer to the settings, so the settings must outlive them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <thread>
#include <vector>

#include "modules/scope/scope_data_processors.hpp"

namespace qvn::test {
namespace {

using detail::ScopeDataResult;
using detail::SegmentViews;
using Complex = std::complex<double>;

constexpr double kTwoPi = 6.28318530717958647692;
constexpr double kVectorTimeBase = 1.0 / 1024;

// The views point into values and own nothing, so the vector must outlive them. The integer
// division leaves a remainder at the end out of the views, and segments must not be 0.
template <class Value>
SegmentViews<Value> splitEvenly(const std::vector<Value>& values, std::size_t segments) {
  SegmentViews<Value> views;
  const std::size_t each = values.size() / segments;
  for (std::size_t s = 0; s < segments; ++s) {
    views.emplace_back(values.data() + s * each, each);
  }
  return views;
}

WmbScopeProperties vectorHeader(std::uint32_t segments) {
  WmbScopeProperties header;
  header.sampletimestamp = 5000;
  header.dt = 4;
  header.triggertimestamp = 5100;
  header.centerfreq = 1e6;
  // Too large for the wave's one-byte channel input, where 0x103 shows up as 3.
  header.inputselect = 0x103;
  header.segments = segments;
  return header;
}

// The index c is the channel's number, not its place among the enabled ones: a spectrum in channel
// 2 alone is read with c = 2. The samples are copied, so they may outlive the wave.
std::vector<float> channelOf(const CoreScopeWave& wave, std::size_t c) {
  const auto [data, count] = wave.floatChannelSamples(c);
  return {data, data + count};
}

TEST(ScopeDataProcessors, ComplexSamplesInTimeBecomeRealAndImaginaryChannels) {
  ScopeSettings settings;
  settings.mode = 1;
  settings.averagerWeight = 1;
  std::vector<Complex> values;
  for (int i = 0; i < 4000; ++i) {
    values.emplace_back(i, -i);
  }
  auto processor = detail::makeComplexScopeDataProcessor(&settings);
  CoreScopeWave wave = detail::makeWmbScopeWave(
      detail::processInto(*processor, splitEvenly(values, 4), 4 * kVectorTimeBase),
      vectorHeader(4), kVectorTimeBase);
  EXPECT_EQ(wave.channelenable, (std::array<std::uint8_t, 4>{1, 1, 0, 0}));
  EXPECT_EQ(wave.channelinput, (std::array<std::uint8_t, 4>{3, 3, 0, 0}));
  EXPECT_EQ(wave.channelmath, (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(wave.channelscaling, (std::array<float, 4>{1, 1, 0, 0}));
  EXPECT_EQ(wave.enabledchannels, 2U);
  EXPECT_EQ(wave.totalsamples, 4000U);
  EXPECT_EQ(wave.totalsegments, 4U);
  // One spacing past the last sample: 5000 + 16000 = 21000, while the first sample keeps 5000.
  EXPECT_EQ(wave.timestamp, 5000U + 4 * 4000);
  EXPECT_EQ(wave.firstsampletimestamp, 5000U);
  EXPECT_EQ(wave.triggertimestamp, 5100U);
  EXPECT_DOUBLE_EQ(wave.dt, 4 * kVectorTimeBase);
  EXPECT_EQ(wave.flags, 8U);
  EXPECT_EQ(wave.sampleformat, 2U);
  EXPECT_EQ(wave.blockmarker, 1U);
  EXPECT_EQ(wave.centerfrequency, 1e6);
  const std::vector<float> re = channelOf(wave, 0);
  const std::vector<float> im = channelOf(wave, 1);
  ASSERT_EQ(re.size(), 4000U);
  ASSERT_EQ(im.size(), 4000U);
  EXPECT_EQ(re[3999], 3999.0f);
  // This is sample 234 of the second segment, since a channel holds its segments one after
  // another.
  EXPECT_EQ(im[1234], -1234.0f);
}

// Segments of 1000 samples give 512 bins, the largest power of two that fits. Zero frequency sits
// in bin 256, where the constant 1 + 2i shows its magnitude, the root of 5. The tone of +5 cycles
// lands in 256 + 5 = 261, and its mirror bin 251 stays empty because the signal is complex.
TEST(ScopeDataProcessors, ComplexSpectraAreTwoSidedWithZeroFrequencyInTheMiddle) {
  ScopeSettings settings;
  settings.mode = 3;
  settings.averagerWeight = 1;
  settings.fftWindow = 0;
  // 1 + 2i plus a tone 0.5 e^(i 2 pi 5 k / 512): bins 256 and 261.
  std::vector<Complex> values;
  for (int s = 0; s < 4; ++s) {
    for (int i = 0; i < 1000; ++i) {
      values.push_back(Complex(1, 2) + 0.5 * std::polar(1.0, kTwoPi * 5 * i / 512));
    }
  }
  auto processor = detail::makeComplexScopeDataProcessor(&settings);
  CoreScopeWave wave = detail::makeWmbScopeWave(
      detail::processInto(*processor, splitEvenly(values, 4), 4 * kVectorTimeBase),
      vectorHeader(4), kVectorTimeBase);
  EXPECT_EQ(wave.channelenable, (std::array<std::uint8_t, 4>{0, 0, 1, 0}));
  EXPECT_EQ(wave.channelmath[2], 6U);
  const std::vector<float> spectra = channelOf(wave, 2);
  ASSERT_EQ(spectra.size(), 4U * 512);
  for (std::size_t s = 0; s < 4; ++s) {
    EXPECT_NEAR(spectra[s * 512 + 256], std::sqrt(5.0), 1e-5);
    EXPECT_NEAR(spectra[s * 512 + 261], 0.5, 1e-5);
    EXPECT_NEAR(spectra[s * 512 + 251], 0.0, 1e-5);
  }
}

// A real signal gets a one-sided spectrum: 1024 samples give 512 bins, so three segments give
// 1536.
TEST(ScopeDataProcessors, RealSpectraAndSamples) {
  ScopeSettings settings;
  settings.mode = 3;
  settings.averagerWeight = 1;
  std::vector<double> values(3 * 1024, 0.25);
  auto fft = detail::makeWmbRealScopeDataProcessor(&settings);
  CoreScopeWave spectra = detail::makeWmbScopeWave(
      detail::processInto(*fft, splitEvenly(values, 3), 1e-3), vectorHeader(3), kVectorTimeBase);
  EXPECT_EQ(spectra.channelenable, (std::array<std::uint8_t, 4>{0, 0, 1, 0}));
  EXPECT_EQ(spectra.channelmath[2], 2U);
  const std::vector<float> bins = channelOf(spectra, 2);
  ASSERT_EQ(bins.size(), 1536U);
  // Index 512 is the zero-frequency bin of the second segment. A symmetric Hann window of 1024
  // points sums to 511.5 and not 512, which can shift a constant by about one part in 1024; the
  // tolerance allows three.
  EXPECT_NEAR(bins[512], 0.25, 0.25 * 3.0 / 1024) << "Hann window, symmetric";

  settings.mode = 1;
  const std::vector<double> ten{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  // Three segments of three leave the value 9 outside the views, so it must not appear among the
  // samples.
  SegmentViews<double> threeOfThree{{ten.data(), 3}, {ten.data() + 3, 3}, {ten.data() + 6, 3}};
  auto time = detail::makeWmbRealScopeDataProcessor(&settings);
  CoreScopeWave samples = detail::makeWmbScopeWave(detail::processInto(*time, threeOfThree, 1e-3),
                                                   vectorHeader(3), kVectorTimeBase);
  EXPECT_EQ(samples.channelenable, (std::array<std::uint8_t, 4>{1, 0, 0, 0}));
  EXPECT_EQ(channelOf(samples, 0), (std::vector<float>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(samples.totalsamples, 9U);
}

// With weight 3 the second shot moves the average halfway: 1 + (3 - 1) / 2 = 2. The first call's
// result is dropped, but the call leaves the state from which the second one starts.
TEST(ScopeDataProcessors, AveragesFromShotToShotWithTheWeight) {
  ScopeSettings settings;
  settings.mode = 1;
  settings.averagerWeight = 3;
  auto processor = detail::makeWmbRealScopeDataProcessor(&settings);
  const std::vector<double> first(4, 1.0);
  const std::vector<double> second(4, 3.0);
  detail::processInto(*processor, splitEvenly(first, 2), 1e-3);
  EXPECT_EQ(detail::processInto(*processor, splitEvenly(second, 2), 1e-3).values,
            ScopeSamples<float>(4, 2.0f));
  // The existing processor picks up the new weight through its settings pointer. Weight 1 takes
  // the new shot alone, so the 2.0 from before leaves no trace.
  settings.averagerWeight = 1;
  EXPECT_EQ(detail::processInto(*processor, splitEvenly(first, 2), 1e-3).values,
            ScopeSamples<float>(4, 1.0f));
}

// Each thread fills its own vector, so the two share just the source of the numbers. The vector b
// may be read once the other thread is joined.
TEST(ScopeDataProcessors, SequenceNumbersAreUniqueAcrossThreads) {
  constexpr int kPerThread = 2000;
  auto make = [](std::vector<std::uint32_t>& numbers) {
    for (int i = 0; i < kPerThread; ++i) {
      numbers.push_back(
          detail::makeWmbScopeWave(ScopeDataResult{}, vectorHeader(1), kVectorTimeBase)
              .sequencenumber);
    }
  };
  std::vector<std::uint32_t> a;
  std::vector<std::uint32_t> b;
  std::thread other(make, std::ref(b));
  make(a);
  other.join();
  std::vector<std::uint32_t> all = a;
  all.insert(all.end(), b.begin(), b.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  // 4000 different numbers whose ends lie 3999 apart leave no gap. This needs the counter not to
  // wrap and nothing else in the process to draw numbers meanwhile.
  EXPECT_EQ(all.back() - all.front(), 2U * kPerThread - 1) << "no number skipped";
  EXPECT_TRUE(std::is_sorted(a.begin(), a.end()));
}

}  // namespace
}  // namespace qvn::test
