/*
 * Turns each enabled channel of an accepted segment into a windowed FFT spectrum in the record
 * wave. processSegment finds the channel's place in the record and sets up its averager,
 * transformChannel fills and runs the shared plan, and writeSpectrum scales and stores the bins.
 * The plan is reused from channel to channel, so a spectrum has to be written before the next
 * channel is loaded.
 */
#include "modules/scope/real_fft_scope_processor.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "dsp/demod_filter_response.hpp"
#include "nodedata/scope_channels.hpp"

namespace qvn::detail {

void writeSpectrum(SpectrumContext& context, float* output, std::size_t count, std::size_t bins,
                   double dt, const FftWindow& window) {
  // Since bins is half the transform length, this is 1 / (length * coherent gain): 512 bins with a
  // coherent gain of 1 give 1/1024.
  const double gain = 0.5 / (static_cast<double>(bins) * window.coherentGain());
  // Bin spacing times the window's noise bandwidth in bins: 512 bins at dt = 1 us are 976.5625 Hz
  // apart.
  const double bandwidth = window.equivalentNoiseBandwidth() * (0.5 / static_cast<double>(bins) / dt);
  const auto factor = static_cast<float>(gain);
  const bool power = context.settings.fftPower;
  const bool density = context.settings.fftSpectralDensity;
  const bool averaging = context.averager.active();
  const std::size_t n = std::min(count, bins);
  for (std::size_t k = 0; k < n; ++k) {
    float a = context.plan.amplitude(k) * factor;
    if (power) {
      a = a * a;
    }
    if (density) {
      a = static_cast<float>(power ? a / bandwidth : a / std::sqrt(bandwidth));
    }
    // Averaging comes last, so it works on the stored quantity. Equal weights on amplitudes 1 and
    // 3 give a mean power of 5, not the 4 of a squared mean amplitude.
    if (averaging) {
      a = context.averager.update(context.outputOffset + k, a);
    }
    output[k] = a;
  }
}

void RealFftScopeProcessor::reset(bool sameLayout, const CoreScopeWave* referenceHeader,
                                  bool sameTiming) {
  InPlaceScopeProcessor::reset(sameLayout, referenceHeader, sameTiming);
  restartPending_ = true;
}

template <class Sample>
void RealFftScopeProcessor::transformChannel(const ScopeChannelView<Sample>& samples, float scale,
                                             float offset, double dt, SpectrumContext& context,
                                             float* output, std::size_t count) {
  // A count of 1500 is cut to 1024 samples, giving 512 bins. Below 2 samples there is no bin, and
  // the output is left as it was.
  const std::uint64_t n = powerOfTwoFloor(samples.count);
  if (n < 2) {
    return;
  }
  plan_.resize(n);
  const std::shared_ptr<FftWindow> window = windowCache_.getWindow(settings().fftWindow, n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto w = static_cast<float>(window->coefficient(i));
    // The offset is added before the window is applied, so it is tapered like the signal.
    plan_.setInput(i, (scale * static_cast<float>(samples[i]) + offset) * w);
  }
  plan_.execute();
  // The context refers to this same plan_, so writeSpectrum reads the transform just executed.
  writeSpectrum(context, output, count, static_cast<std::size_t>(n / 2), dt, *window);
}

void RealFftScopeProcessor::processSegment(ScopeChunkPtr& record) {
  const CoreScopeWave& segment = record->samples.back();
  const std::uint64_t bins = halfPowerOfTwoFloor(segment.totalsamples);
  if (!acceptSegment(record, bins)) {
    return;
  }
  CoreScopeWave& target = lastRecordWave();
  const std::uint64_t perChannel = target.samplesPerChannel();
  // Taken once, so all channels of the segment restart together.
  const bool restart = settings().averagerRestart || restartPending_;
  forEachChannel(segment, [&](std::size_t c, auto view) {
    using Sample = std::remove_const_t<std::remove_pointer_t<decltype(view.data)>>;
    ChannelAverager& averager = averagers_[c];
    averager.configure(settings().averagerWeight, restart, segmentCount(segment) * bins);
    target.channelscaling[c] = 1.0f;
    target.channeloffset[c] = 0.0;
    target.channelmath[c] = averager.active() ? 3 : 2;
    const float scaling = segment.channelscaling[c];
    const float scale =
        std::isnan(scaling) ? static_cast<float>(scopeSampleScale<Sample>()) : scaling;
    const auto offset = static_cast<float>(segment.channeloffset[c]);
    const std::uint64_t first = std::uint64_t{segment.segmentnumber} * bins;
    const std::uint64_t start = std::uint64_t{target.enabledChannelsBefore(c)} * perChannel + first;
    // The first test also keeps perChannel - first below from wrapping and the bins from running
    // into the next channel's run.
    if (first >= perChannel || start >= target.floatSamples.size()) {
      return;
    }
    const std::uint64_t room =
        std::min(perChannel - first, target.floatSamples.size() - start);
    SpectrumContext context{plan_, settings(), averager, first};
    transformChannel(view, scale, offset, segment.dt, context, target.floatSamples.data() + start,
                     static_cast<std::size_t>(std::min(bins, room)));
  });
  restartPending_ = false;
  finishSegment(record);
}

}  // namespace qvn::detail
