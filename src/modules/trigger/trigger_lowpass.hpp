#pragma once

#include <cstdint>

namespace qvn {

// Where a trigger value's time stamp comes from: its own sample, or the event
// it arrived in (values that carry no stamp share their event's).
enum class StampSource { sample, event };

// A second-order Butterworth low-pass of the trigger signal that follows the
// sample interval of its stream. It reads the bandwidth (Hz) at every sample,
// so a change takes effect at once: a new bandwidth or a change of the
// interval by 16 ticks or more restarts its settling. It is designed from the
// interval only when the settling count reaches three, never per sample.
class TriggerLowpass {
 public:
  // `bandwidth` is read at every sample and must outlive the filter.
  TriggerLowpass(double timeBase, const double* bandwidth);

  // Feeds one value at `timestamp`; true when output() is valid. A bandwidth
  // of 0 or less (or NaN) passes the values through. A sample stamped like
  // the one before it adds nothing at that instant: it returns false, moves
  // no counter and output() stays the filter's last. A value stamped with its
  // event's time that shares it passes through unfiltered (logged once per
  // filter); both leave the filter as it was.
  bool filter(double value, std::uint64_t timestamp, StampSource source = StampSource::sample);

  // The value the last call gave: the filter's y1, or a value passed through.
  double output() const { return output_; }
  // 0 on the samples to keep as the low-pass output.
  std::uint64_t outputCounter() const { return outputCounter_; }

  // For tests that check the design against an independent one.
  struct Coefficients {
    double b0, b1, b2, a0, a1, a2;
  };
  Coefficients coefficients() const { return {b0_, b1_, b2_, a0_, a1_, a2_}; }
  std::uint64_t settleCount() const { return settleCount_; }
  std::uint64_t outputPeriod() const { return outputPeriod_; }
  std::uint64_t interval() const { return interval_; }
  double y1() const { return y1_; }
  double x1() const { return x1_; }
  double x2() const { return x2_; }
  double y2() const { return y2_; }

 private:
  void passThrough(double value);
  void passSharedStamp(double value, double bandwidth);
  void design(double bandwidth);

  double timeBase_;
  const double* bandwidth_;
  std::uint64_t settleMin_ = 3;
  std::uint64_t settleCount_ = 3;
  std::uint64_t sampleCount_ = 0;
  std::uint64_t prevTime_ = 0;
  std::uint64_t interval_ = 1;
  std::uint64_t intervalTolerance_ = 16;
  double lastBandwidth_ = 0.0;
  std::uint64_t outputPeriod_ = 1;
  std::uint64_t outputCounter_ = 0;
  std::uint64_t cutoffInverse_ = 0;
  // Until the first design the filter passes its input through, so that the
  // history it is designed from is the signal's own.
  double b0_ = 1.0, b1_ = 0.0, b2_ = 0.0, a0_ = 1.0, a1_ = 0.0, a2_ = 0.0;
  double x1_ = 0.0, x2_ = 0.0, y1_ = 0.0, y2_ = 0.0;
  double output_ = 0.0;
  // Whether prevTime_ is a sample's: a first sample stamped 0 repeats nothing.
  bool taken_ = false;
  bool warnedSharedStamp_ = false;
};

}  // namespace qvn
