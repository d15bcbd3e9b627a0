#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "dsp/fft_window_cache.hpp"
#include "dsp/fftw_plan.hpp"
#include "modules/scope/channel_averager.hpp"
#include "modules/scope/scope_settings.hpp"
#include "nodedata/core_scope_wave.hpp"
#include "nodedata/wmb_vector_data.hpp"

namespace qvn::detail {

// What a vector-data processor made of one shot.
struct ScopeDataResult {
  // 0 real samples, 1 real spectra, 2 complex samples (real parts, then
  // imaginary parts), 3 two-sided spectra of complex samples.
  std::int32_t kind = 0;
  ScopeSamples<float> values;
};

// The segments of one shot: equal views into the received vector.
template <class Value>
using SegmentViews = std::vector<std::pair<const Value*, std::size_t>>;

// The processors of the WMB family's scope vectors, one kind per sample
// type. A processor keeps its averages, plan and windows from shot to shot;
// it is used on the scope module's thread only.
class ComplexScopeDataProcessor {
 public:
  virtual ~ComplexScopeDataProcessor() = default;
  virtual ScopeDataResult& process(ScopeDataResult& out,
                                   const SegmentViews<std::complex<double>>& segments,
                                   double dt) = 0;
};

class WmbRealScopeDataProcessor {
 public:
  virtual ~WmbRealScopeDataProcessor() = default;
  virtual ScopeDataResult& process(ScopeDataResult& out, const SegmentViews<double>& segments,
                                   double dt) = 0;
};

template <class Value>
using ScopeDataProcessorFor =
    std::conditional_t<std::is_same_v<Value, double>, WmbRealScopeDataProcessor,
                       ComplexScopeDataProcessor>;

// The samples of every segment one after the other, averaged position by
// position with earlier shots; complex samples as all real parts, then all
// imaginary parts.
template <class Value>
class TimeProcessor : public ScopeDataProcessorFor<Value> {
 public:
  explicit TimeProcessor(const ScopeSettings* settings) : settings_(settings) {}
  ScopeDataResult& process(ScopeDataResult& out, const SegmentViews<Value>& segments,
                           double dt) override;

 private:
  const ScopeSettings* settings_;
  ChannelAverager averager_;
};

// One averaged spectrum per segment: single-sided with half as many bins as
// the transform for real samples, two-sided with zero frequency in the
// middle for complex ones.
template <class Value>
class FftProcessor : public ScopeDataProcessorFor<Value> {
 public:
  explicit FftProcessor(const ScopeSettings* settings) : settings_(settings) {}
  ScopeDataResult& process(ScopeDataResult& out, const SegmentViews<Value>& segments,
                           double dt) override;

 private:
  using Plan = std::conditional_t<std::is_same_v<Value, double>, RealToComplexFloatFft,
                                  ComplexToComplexFloatFft>;
  const ScopeSettings* settings_;
  ChannelAverager averager_;
  Plan plan_;
  FftWindowCache windowCache_;
};

template <>
ScopeDataResult& TimeProcessor<double>::process(ScopeDataResult&, const SegmentViews<double>&,
                                                double);
template <>
ScopeDataResult& TimeProcessor<std::complex<double>>::process(
    ScopeDataResult&, const SegmentViews<std::complex<double>>&, double);
template <>
ScopeDataResult& FftProcessor<double>::process(ScopeDataResult&, const SegmentViews<double>&,
                                               double);
template <>
ScopeDataResult& FftProcessor<std::complex<double>>::process(
    ScopeDataResult&, const SegmentViews<std::complex<double>>&, double);

extern template class TimeProcessor<double>;
extern template class TimeProcessor<std::complex<double>>;
extern template class FftProcessor<double>;
extern template class FftProcessor<std::complex<double>>;

// An FftProcessor when "mode" is 3 now, else a TimeProcessor.
std::unique_ptr<ComplexScopeDataProcessor> makeComplexScopeDataProcessor(
    const ScopeSettings* settings);
std::unique_ptr<WmbRealScopeDataProcessor> makeWmbRealScopeDataProcessor(
    const ScopeSettings* settings);

template <class Processor, class Value>
ScopeDataResult processInto(Processor& processor, const SegmentViews<Value>& segments, double dt) {
  ScopeDataResult result;
  processor.process(result, segments, dt);
  return result;
}

// The record wave of a processed shot, taking over the result's values as
// its float samples. Its sequencenumber comes from one counter shared by
// every module of the process, safe to use from several threads at once.
CoreScopeWave makeWmbScopeWave(ScopeDataResult&& result, const WmbScopeProperties& header,
                               double timeBase);

}  // namespace qvn::detail
