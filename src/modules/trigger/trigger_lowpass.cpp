#include "modules/trigger/trigger_lowpass.hpp"

#include <algorithm>
#include <cmath>

#include "foundation/logging/log_record.hpp"
#include "foundation/time/time_utils.hpp"

namespace qvn {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kMaxNyquistFraction = 0.8;
constexpr std::uint64_t kMinSettleCount = 5;

}  // namespace

TriggerLowpass::TriggerLowpass(double timeBase, const double* bandwidth)
    : timeBase_(timeBase), bandwidth_(bandwidth) {}

void TriggerLowpass::passThrough(double value) {
  x2_ = x1_;
  x1_ = value;
  y2_ = y1_;
  y1_ = value;
  sampleCount_ = 0;
}

bool TriggerLowpass::filter(double value, std::uint64_t timestamp, StampSource source) {
  const double bandwidth = *bandwidth_;
  if (bandwidth > 0.0 && source == StampSource::sample && taken_ && timestamp == prevTime_) {
    // The instant was filtered, kept and compared already: a second value
    // there would shift every later kept sample and put its raw value before
    // the level.
    return false;
  }
  outputCounter_ = outputCounter_ + 1 < outputPeriod_ ? outputCounter_ + 1 : 0;
  if (!(bandwidth > 0.0)) {
    passThrough(value);
    output_ = value;
    return true;
  }
  if (timestamp == prevTime_) {
    passSharedStamp(value, bandwidth);
    return true;
  }
  if (bandwidth != lastBandwidth_) {
    sampleCount_ = 0;
    lastBandwidth_ = bandwidth;
  }
  const std::uint64_t delta = timestamp - prevTime_;
  prevTime_ = timestamp;
  taken_ = true;
  const std::uint64_t deviation = interval_ > delta ? interval_ - delta : delta - interval_;
  if (deviation >= intervalTolerance_) {
    interval_ = delta;
    sampleCount_ = 0;
    return false;
  }
  if (sampleCount_ == settleMin_) {
    design(bandwidth);
    sampleCount_ = 4;
    x2_ = x1_;
    x1_ = value;
    y2_ = y1_;
    y1_ = value;
    output_ = value;
    return false;
  }
  const bool valid = sampleCount_ > settleCount_;
  if (!valid) {
    ++sampleCount_;
  }
  const double y = b0_ * value + b1_ * x1_ + b2_ * x2_ - a1_ * y1_ - a2_ * y2_;
  x2_ = x1_;
  x1_ = value;
  y2_ = y1_;
  y1_ = y;
  output_ = y;
  return valid;
}

void TriggerLowpass::passSharedStamp(double value, double bandwidth) {
  // A zero interval designs no filter (one from it is NaN, and untimed values,
  // which share their event's stamp, would never trigger), so the value goes
  // by unfiltered and the filter carries on at the next positive interval.
  output_ = value;
  if (!warnedSharedStamp_) {
    warnedSharedStamp_ = true;
    logging::LogRecord(logging::warning)
        << "Trigger samples that share a time stamp pass the low-pass of bandwidth '" << bandwidth
        << "' Hz unfiltered.";
  }
}

void TriggerLowpass::design(double bandwidth) {
  double l = 2.0 * static_cast<double>(interval_) * bandwidth * timeBase_;
  if (l >= kMaxNyquistFraction) {
    logging::LogRecord(logging::warning)
        << "Bandwidth should be smaller than the 0.8 * Nyquist frequency to avoid "
           "instabilities.Will clamp the value.";
    l = kMaxNyquistFraction;
  }
  cutoffInverse_ = static_cast<std::uint64_t>(std::max<std::int64_t>(0, truncateToInt64(1.0 / l)));
  const double c = 1.0 / std::tan(kPi * l / 2.0);
  const double k = 1.0 + std::sqrt(2.0) * c + c * c;
  b0_ = 1.0 / k;
  b1_ = 2.0 / k;
  b2_ = 1.0 / k;
  a0_ = 1.0;
  a1_ = 2.0 * (1.0 - c * c) / k;
  a2_ = (1.0 - std::sqrt(2.0) * c + c * c) / k;
  settleCount_ = std::max(settleMin_, std::max(kMinSettleCount, cutoffInverse_));
  outputPeriod_ = std::max<std::uint64_t>(
      1, static_cast<std::uint64_t>(std::max<std::int64_t>(0, truncateToInt64(0.25 / l))));
}

}  // namespace qvn
