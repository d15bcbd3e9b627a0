/*
 * Spreads each sample over one running statistic per quantity. Demodulator and impedance samples
 * pass a NaN test first, while aux and WMB samples go straight in. Magnitude and angle are worked
 * out per sample in addPolar, whose phase function may depend on the angles before, so the order
 * of the add calls matters.
 */
#include "nodedata/sample_statistics.hpp"

#include <cmath>

#include "nodedata/detail/wmb_demod_pairs.hpp"
#include "nodedata/phase_unwrapper.hpp"
#include "nodedata/sample_records.hpp"

namespace qvn {
namespace {

// Takes the magnitude of each sample, not of the mean: (1, 0) and (-1, 0) add 1 twice, although x
// averages 0. Call it once per sample, since an unwrapper follows the sequence of angles.
void addPolar(double x, double y, RunningStatistic& magnitude, RunningStatistic& angle,
              const std::function<double(double)>& phaseFunction) {
  magnitude.add(std::sqrt(x * x + y * y));
  angle.add(phaseFunction(std::atan2(y, x)));
}

}  // namespace

DemodSampleStatistics::DemodSampleStatistics(bool unwrapPhase)
    : phaseFunction(makePhaseUnwrapper(unwrapPhase)) {}

void DemodSampleStatistics::add(const CoreDemodSample& sample) {
  // Tested before the first add, so a skipped sample leaves all counts and the phase function
  // untouched.
  if (std::isnan(sample.x) || std::isnan(sample.y)) {
    return;
  }
  x.add(sample.x);
  y.add(sample.y);
  frequency.add(sample.frequency);
  phase.add(sample.phase);
  addPolar(sample.x, sample.y, r, theta, phaseFunction);
  auxin0.add(sample.auxin0);
  auxin1.add(sample.auxin1);
}

ImpedanceSampleStatistics::ImpedanceSampleStatistics(bool unwrapPhase)
    : phaseFunction(makePhaseUnwrapper(unwrapPhase)) {}

void ImpedanceSampleStatistics::add(const CoreImpedanceSample& sample) {
  const double re = sample.z.real();
  const double im = sample.z.imag();
  if (std::isnan(re) || std::isnan(im)) {
    return;
  }
  realz.add(re);
  imagz.add(im);
  frequency.add(sample.frequency);
  phase.add(sample.phase);
  addPolar(re, im, absz, phasez, phaseFunction);
  param0.add(sample.param0);
  param1.add(sample.param1);
  drive.add(sample.drive);
  bias.add(sample.bias);
  // Bits only accumulate: flags 1 and then 4 give 5.
  flags |= sample.flags;
}

void AuxInSampleStatistics::add(const CoreAuxInSample& sample) {
  ch0.add(sample.ch0);
  ch1.add(sample.ch1);
}

ComplexSampleStatistics::ComplexSampleStatistics(bool unwrapPhase)
    : phaseFunction(makePhaseUnwrapper(unwrapPhase)) {}

void ComplexSampleStatistics::add(const WmbDemodulatorVectorData& record) {
  detail::forEachScaledPair(record, [this](std::size_t, double re, double im) {
    x.add(re);
    y.add(im);
    addPolar(re, im, r, theta, phaseFunction);
  });
}

}  // namespace qvn
