#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "dsp/fft_window_cache.hpp"
#include "dsp/fftw_plan.hpp"
#include "modules/scope/channel_averager.hpp"
#include "modules/scope/scope_processor.hpp"
#include "nodedata/scope_channels.hpp"

namespace qvn::detail {

// What writeSpectrum needs of the transform that ran: its scaling settings
// and the averager of the output with the record position of its first bin.
struct SpectrumContext {
  const RealToComplexFloatFft& plan;
  const ScopeSettings& settings;
  ChannelAverager& averager;
  std::uint64_t outputOffset = 0;
};

// Stores min(count, bins) bins of the plan's output as a single-sided
// amplitude spectrum corrected for the window's coherent gain: a sine of
// peak amplitude A on a bin gives A. "fft/power" squares it; "fft/
// spectraldensity" divides by the window's noise bandwidth in Hz (or its
// root for amplitudes); an active averager then averages each bin.
void writeSpectrum(SpectrumContext& context, float* output, std::size_t count, std::size_t bins,
                   double dt, const FftWindow& window);

// "mode" 3: per enabled channel and segment, the windowed single-precision
// FFT of the first 2^k samples (at most 2^24) as B = 2^(k-1) bins,
// averaged with earlier shots as the moving average does.
class RealFftScopeProcessor : public InPlaceScopeProcessor {
 public:
  using InPlaceScopeProcessor::InPlaceScopeProcessor;

  void reset(bool sameLayout, const CoreScopeWave* referenceHeader, bool sameTiming) override;
  void processSegment(ScopeChunkPtr& record) override;

 private:
  template <class Sample>
  void transformChannel(const ScopeChannelView<Sample>& samples, float scale, float offset,
                        double dt, SpectrumContext& context, float* output, std::size_t count);

  bool restartPending_ = true;
  RealToComplexFloatFft plan_;
  FftWindowCache windowCache_;
  std::array<ChannelAverager, 4> averagers_;
};

}  // namespace qvn::detail
