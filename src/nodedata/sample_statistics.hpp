#pragma once

#include <cstdint>
#include <functional>

#include "foundation/running_statistic.hpp"

// Running statistics of the quantities of one kind of sample, for averaging
// the samples taken at one operating point. A set starts empty; its owner
// starts a new set (with a fresh phase unwrapper) for each series and feeds
// the samples in time order. Plain values, used by one thread at a time.

namespace qvn {

struct CoreAuxInSample;
struct CoreDemodSample;
struct CoreImpedanceSample;
struct WmbDemodulatorVectorData;

// r and theta are the magnitude and angle of (x, y); theta passes through
// phaseFunction, which unwraps it when the set was made to.
struct DemodSampleStatistics {
  explicit DemodSampleStatistics(bool unwrapPhase);
  // A sample whose x or y is NaN is skipped as a whole.
  void add(const CoreDemodSample& sample);
  std::uint64_t sampleCount() const { return x.count; }

  RunningStatistic x, y, frequency, phase, r, theta, auxin0, auxin1;
  std::function<double(double)> phaseFunction;
};

// absz and phasez are the magnitude and angle of z; flags collects the flags
// of every sample added.
struct ImpedanceSampleStatistics {
  explicit ImpedanceSampleStatistics(bool unwrapPhase);
  // A sample whose z has a NaN part is skipped as a whole.
  void add(const CoreImpedanceSample& sample);
  std::uint64_t sampleCount() const { return realz.count; }

  RunningStatistic realz, imagz, frequency, phase, absz, phasez, param0, param1, drive, bias;
  std::uint64_t flags = 0;
  std::function<double(double)> phaseFunction;
};

struct AuxInSampleStatistics {
  // NaN values are taken as they are.
  void add(const CoreAuxInSample& sample);
  std::uint64_t sampleCount() const { return ch0.count; }

  RunningStatistic ch0, ch1;
};

// The complex samples of WMB demodulator vectors: x and y are the scaled
// parts, r and theta their magnitude and angle.
struct ComplexSampleStatistics {
  explicit ComplexSampleStatistics(bool unwrapPhase);
  // Every sample of the record; NaN values are taken as they are.
  void add(const WmbDemodulatorVectorData& record);
  std::uint64_t sampleCount() const { return x.count; }

  RunningStatistic x, y, r, theta;
  std::function<double(double)> phaseFunction;
};

}  // namespace qvn
