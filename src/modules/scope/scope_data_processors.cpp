/*
 * Turns the segments of one shot into a flat float vector, as samples or as windowed and scaled
 * spectra, and wraps that vector in a wave. Each process call sizes the averager for the whole
 * output first, then walks the segments in order, so a value is averaged at the position it takes
 * in the output. The kind set beside the values later selects the channel layout in
 * makeWmbScopeWave. The factories read the mode once, so a later mode change needs a new
 * processor.
 */
#include "modules/scope/scope_data_processors.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>

#include "dsp/demod_filter_response.hpp"
#include "modules/scope/real_fft_scope_processor.hpp"

namespace qvn::detail {
namespace {

std::atomic<std::uint32_t> wmbWaveSequence{0};

// The first segment's length stands for all, as the views of a shot are equal. Without segments it
// is 0, and so are the sizes derived from it.
template <class Views>
std::size_t firstCount(const Views& segments) {
  return segments.empty() ? 0 : segments.front().second;
}

// The value at p of an active averager, else v.
float averaged(ChannelAverager& averager, std::uint64_t p, float v) {
  return averager.active() ? averager.update(p, v) : v;
}

// Density and power scaling shared by both transforms.
float scaleBin(float a, const ScopeSettings& settings, double bandwidth) {
  // Squaring must come before the density division: power is divided by the bandwidth, amplitude
  // by its square root. With a = 6 and a bandwidth of 4, power density is 36 / 4 = 9 and amplitude
  // density 6 / 2 = 3.
  if (settings.fftPower) {
    a = a * a;
  }
  if (settings.fftSpectralDensity) {
    a = static_cast<float>(settings.fftPower ? a / bandwidth : a / std::sqrt(bandwidth));
  }
  return a;
}

struct KindLayout {
  std::array<bool, 4> channels;
  std::uint8_t math;
};

// Indexed by ScopeDataResult::kind, so the rows must stay in the order of the kind numbers. Kind 2
// enables two channels for its real and imaginary halves; both spectrum kinds use the channel at
// index 2 alone.
constexpr std::array<KindLayout, 4> kKindLayouts{{
    {{true, false, false, false}, 0},
    {{false, false, true, false}, 2},
    {{true, true, false, false}, 0},
    {{false, false, true, false}, 6},
}};

}  // namespace

template <>
ScopeDataResult& TimeProcessor<double>::process(ScopeDataResult& out,
                                                const SegmentViews<double>& segments, double) {
  averager_.configure(settings_->averagerWeight, settings_->averagerRestart,
                      segments.size() * firstCount(segments));
  out.kind = 0;
  out.values.clear();
  out.values.reserve(segments.size() * firstCount(segments));
  // Runs on across segments: with two segments of 100 samples the second starts at 100, so
  // segments never share an average.
  std::uint64_t p = 0;
  for (const auto& [data, count] : segments) {
    for (std::size_t i = 0; i < count; ++i, ++p) {
      out.values.push_back(averaged(averager_, p, static_cast<float>(data[i])));
    }
  }
  return out;
}

template <>
ScopeDataResult& TimeProcessor<std::complex<double>>::process(
    ScopeDataResult& out, const SegmentViews<std::complex<double>>& segments, double) {
  const std::uint64_t length = 2 * segments.size() * firstCount(segments);
  averager_.configure(settings_->averagerWeight, settings_->averagerRestart, length);
  out.kind = 2;
  out.values.clear();
  out.values.reserve(length);
  std::uint64_t p = 0;
  // Two passes over all segments put every real part before the first imaginary one, and p is not
  // reset between them. Two segments of 100 samples give 400 values, with the first imaginary part
  // at 200; makeWmbScopeWave relies on that even split.
  for (const bool imaginary : {false, true}) {
    for (const auto& [data, count] : segments) {
      for (std::size_t i = 0; i < count; ++i, ++p) {
        const double v = imaginary ? data[i].imag() : data[i].real();
        out.values.push_back(averaged(averager_, p, static_cast<float>(v)));
      }
    }
  }
  return out;
}

template <>
ScopeDataResult& FftProcessor<double>::process(ScopeDataResult& out,
                                               const SegmentViews<double>& segments, double dt) {
  const std::uint64_t bins = halfPowerOfTwoFloor(firstCount(segments));
  out.kind = 1;
  // Filled with zeros first, so a segment skipped below as too short leaves a zero row and the
  // later rows keep their places.
  out.values.assign(segments.size() * bins, 0.0f);
  averager_.configure(settings_->averagerWeight, settings_->averagerRestart,
                      segments.size() * bins);
  for (std::size_t j = 0; j < segments.size(); ++j) {
    const auto& [data, count] = segments[j];
    // Samples beyond the largest power of two are left out: 1000 samples give a transform of 512.
    const std::uint64_t n = powerOfTwoFloor(count);
    if (n < 2) {
      continue;
    }
    plan_.resize(n);
    const std::shared_ptr<FftWindow> window = windowCache_.getWindow(settings_->fftWindow, n);
    for (std::size_t i = 0; i < n; ++i) {
      plan_.setInput(i, static_cast<float>(data[i]) * static_cast<float>(window->coefficient(i)));
    }
    plan_.execute();
    // The offset j * bins gives each segment its own range of averager positions, matching its row
    // in the output.
    SpectrumContext context{plan_, *settings_, averager_, j * bins};
    writeSpectrum(context, out.values.data() + j * bins, static_cast<std::size_t>(bins),
                  static_cast<std::size_t>(n / 2), dt, *window);
  }
  return out;
}

template <>
ScopeDataResult& FftProcessor<std::complex<double>>::process(
    ScopeDataResult& out, const SegmentViews<std::complex<double>>& segments, double dt) {
  const std::uint64_t n = powerOfTwoFloor(firstCount(segments));
  averager_.configure(settings_->averagerWeight, settings_->averagerRestart,
                      segments.size() * n);
  out.kind = 3;
  out.values.clear();
  // Leaves before the plan, the window and the divisions by n would meet a length of 0.
  if (n == 0) {
    return out;
  }
  out.values.reserve(segments.size() * n);
  plan_.resize(n);
  const std::shared_ptr<FftWindow> window = windowCache_.getWindow(settings_->fftWindow, n);
  // Divides out the transform length and the window's mean coefficient, so magnitudes do not
  // depend on either.
  const auto gain = static_cast<float>(1.0 / (static_cast<double>(n) * window->coherentGain()));
  // The width of one bin, widened by the window's noise bandwidth. With n = 1024, dt = 1
  // microsecond and a factor of 1.5 it is 1.5 / 0.001024 s, about 1465 Hz.
  const double bandwidth = window->equivalentNoiseBandwidth() / (static_cast<double>(n) * dt);
  std::uint64_t p = 0;
  for (const auto& [data, count] : segments) {
    // A segment shorter than the first is padded with zeros up to n instead of being read past its
    // end.
    const std::size_t used = std::min<std::size_t>(count, n);
    for (std::size_t i = 0; i < n; ++i) {
      const auto w = static_cast<float>(window->coefficient(i));
      const std::complex<double> v = i < used ? data[i] : std::complex<double>{};
      plan_.setInput(i, static_cast<float>(v.real()) * w, static_cast<float>(v.imag()) * w);
    }
    plan_.execute();
    for (std::uint64_t k = 0; k < n; ++k, ++p) {
      // Rotates the output by half its length: with n = 8, k = 0 reads bin 4, the most negative
      // frequency, and k = 4 reads bin 0.
      const float a = plan_.magnitude(static_cast<std::size_t>((k + n / 2) % n)) * gain;
      // Scaling precedes averaging, so with fftPower the powers are averaged, not the magnitudes.
      out.values.push_back(averaged(averager_, p, scaleBin(a, *settings_, bandwidth)));
    }
  }
  return out;
}

template class TimeProcessor<double>;
template class TimeProcessor<std::complex<double>>;
template class FftProcessor<double>;
template class FftProcessor<std::complex<double>>;

std::unique_ptr<ComplexScopeDataProcessor> makeComplexScopeDataProcessor(
    const ScopeSettings* settings) {
  if (settings->mode == 3) {
    return std::make_unique<FftProcessor<std::complex<double>>>(settings);
  }
  return std::make_unique<TimeProcessor<std::complex<double>>>(settings);
}

std::unique_ptr<WmbRealScopeDataProcessor> makeWmbRealScopeDataProcessor(
    const ScopeSettings* settings) {
  if (settings->mode == 3) {
    return std::make_unique<FftProcessor<double>>(settings);
  }
  return std::make_unique<TimeProcessor<double>>(settings);
}

CoreScopeWave makeWmbScopeWave(ScopeDataResult&& result, const WmbScopeProperties& header,
                               double timeBase) {
  const std::uint64_t channels = result.kind == 2 ? 2 : 1;
  const std::uint64_t perChannel = result.values.size() / channels;
  CoreScopeWave wave(timeBase);
  // The end stamp counts samples per channel: 400 values of kind 2 are 200 per channel, so a dt of
  // 10 ends 2000 ticks after the start. Widening dt first keeps the product in 64 bits.
  wave.timestamp = header.sampletimestamp + std::uint64_t{header.dt} * perChannel;
  wave.firstsampletimestamp = header.sampletimestamp;
  wave.triggertimestamp = header.triggertimestamp;
  wave.dt = header.dt * timeBase;
  wave.enabledchannels = static_cast<std::uint32_t>(channels);
  wave.triggerenable = 0;
  wave.triggerinput = 0;
  // Relaxed order is enough: the atomic increment alone keeps the numbers distinct until the 32
  // bits wrap, and no other data is handed over through the counter.
  wave.sequencenumber = wmbWaveSequence.fetch_add(1, std::memory_order_relaxed);
  wave.segmentnumber = 0;
  wave.totalsegments = header.segments;
  wave.blocknumber = 0;
  wave.totalsamples = perChannel;
  wave.datatransfermode = 0;
  wave.blockmarker = 1;
  wave.flags = 8;
  wave.sampleformat = 2;
  wave.samplecount = 0;
  wave.centerfrequency = header.centerfreq;
  // at() throws for a kind outside 0 to 3; a negative kind turns into a huge index and throws too.
  const KindLayout& layout = kKindLayouts.at(static_cast<std::size_t>(result.kind));
  for (std::size_t c = 0; c < 4; ++c) {
    const bool on = layout.channels[c];
    wave.channelenable[c] = on ? 1 : 0;
    wave.channelinput[c] = on ? static_cast<std::uint8_t>(header.inputselect & 0xFFU) : 0;
    wave.channelbwlimit[c] = 0;
    wave.channelmath[c] = on ? layout.math : 0;
    wave.channelscaling[c] = on ? 1.0f : 0.0f;
    wave.channeloffset[c] = 0.0;
  }
  // Moved last, because perChannel needs the size of the vector while it is still filled.
  wave.floatSamples = std::move(result.values);
  return wave;
}

}  // namespace qvn::detail
