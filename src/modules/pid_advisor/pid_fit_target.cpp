/*
 * Builds a target step response for the requested bandwidth and measures how far the modelled
 * closed loop is from it, so that a simplex search can find the coefficients. The constructor
 * fixes the time window and the target once; initialGuess can then preset the coefficients,
 * startVector hands out the enabled ones, and fitCost writes each trial into the same private
 * settings copy, rebuilds the loop and compares. enabledCoefficients sets the element order for
 * both vectors.
 */
#include "modules/pid_advisor/pid_fit_target.hpp"

#include <algorithm>
#include <cmath>
#include <complex>

#include "control/nelder_mead.hpp"
#include "control/state_space.hpp"
#include "dsp/demodulator_filter.hpp"
#include "foundation/logging/log_record.hpp"

namespace qvn {
namespace {

// Serves both directions: for a cascade of equal low-passes, bandwidth and time constant are
// inversely proportional, with a factor set by the order alone.
double bandwidthOrTimeConstant(std::uint64_t order, double value) {
  return DemodulatorFilter{order}.timeConstantToBandwidth3dB(value);
}

}  // namespace

std::vector<double*> enabledCoefficients(PidAdvisorSettings& settings, std::uint64_t mode) {
  double* const all[] = {&settings.p, &settings.i, &settings.d, &settings.dLimitTimeConstant};
  std::vector<double*> enabled;
  // The pointers refer into the caller's settings and must not outlive them. Mode 5 yields P, then
  // D; bits above 3 are ignored.
  for (unsigned bit = 0; bit < 4; ++bit) {
    if ((mode >> bit) & 1U) {
      enabled.push_back(all[bit]);
    }
  }
  return enabled;
}

PidFitTarget::PidFitTarget(const PidAdvisorParams& params, const PidAdvisorSettings& settings,
                           const std::atomic<bool>* interruptFlag, bool wholeLoop)
    : params_(params), settings_(settings), interruptFlag_(interruptFlag), wholeLoop_(wholeLoop) {
  const PidLoopModel model(params_, settings_);
  loopDelay_ = model.forwardPath(wholeLoop_).properties.delay + model.feedbackPath(wholeLoop_).properties.delay;
  const PidLoopModel::DominantPole& dominant = model.dominantPole();
  const double targetBw = settings_.targetBw;
  double targetTimeConstant = model.totalTimeConstant();
  std::uint64_t order = 1;
  if (!std::isinf(targetBw) && targetBw != 0.0) {
    const double dominantBw = bandwidthOrTimeConstant(dominant.order, dominant.timeConstant);
    logging::LogRecord(logging::status) << "Target BW: " << targetBw << ", dominant: " << dominantBw
                                        << ", order: " << dominant.order;
    settings_.effectiveTargetBandwidth = targetBw;
    // A target near the dominant pole gets a first-order shape, one well above it the pole's own
    // order. With a dominant bandwidth of 1 kHz and order 4, a 2 kHz target gives 1 and a 3 kHz
    // target gives 4, plus 1 if the device integrates.
    order = dominant.integratorCount + (targetBw < 2.1 * dominantBw ? 1 : dominant.order);
    if (targetBw > 100.0 * dominantBw) {
      logging::LogRecord(logging::warning) << "Reducing target BW to " << 100.0 * dominantBw
                                           << " Hz because it is too far above dominant BW in the system.";
      settings_.effectiveTargetBandwidth = 100.0 * dominantBw;
    }
    logging::LogRecord(logging::status) << "Using PID fit with dominant order " << order << ".";
    targetTimeConstant =
        bandwidthOrTimeConstant(std::min<std::uint64_t>(order, 8), 1.05 * settings_.effectiveTargetBandwidth);
  }
  const double total = model.totalTimeConstant();
  const std::int64_t source = settings_.dutSource;
  const double window = source == 1 || source == 3 || source == 6 ? std::max(targetTimeConstant, total / 100.0)
                                                                  : std::max(total, targetTimeConstant);
  startTime_ = 2.0 * loopDelay_;
  stopTime_ = std::max(20.0 * (loopDelay_ + window) + 2.0 * loopDelay_, 3e-5);
  if (targetTimeConstant > 0.0 && loopDelay_ >= 0.0) {
    control::TransferFn ideal({1.0}, {targetTimeConstant, 1.0});
    ideal.power(static_cast<unsigned>(order));
    // The target is sampled one loop delay earlier than the loop in fitCost, so equal indices
    // compare the same moment after the dead time. With a 1 us delay and a 10 us window, the loop
    // is sampled from 2 us to 222 us.
    targetResponse_ = control::integrate(control::StateSpace(ideal), startTime_ - loopDelay_,
                                         stopTime_ - loopDelay_, pointCount_, 0.0, interruptFlag_);
    if (dominant.integratorCount == 1) {
      // A slight overshoot at first lets an integrating loop settle from above.
      const auto n = static_cast<double>(targetResponse_.size());
      for (std::size_t k = 0; k < targetResponse_.size(); ++k) {
        targetResponse_[k].second *= 1.0 + 0.01 * (n - static_cast<double>(k)) / n;
      }
    }
  } else {
    for (std::size_t k = 0; k < pointCount_; ++k) {
      targetResponse_.emplace_back(startTime_ + static_cast<double>(k) * (stopTime_ - startTime_) / 251.0, 1.0);
    }
  }
}

void PidFitTarget::initialGuess() {
  PidAdvisorSettings unit = settings_;
  unit.p = 1.0;
  unit.i = 0.0;
  unit.d = 0.0;
  unit.dLimitTimeConstant = 0.0;
  const control::TransferFn open = PidLoopModel(params_, unit).forwardPath(wholeLoop_);
  const double targetBw = settings_.effectiveTargetBandwidth;
  const double gain = std::abs(control::frequencyResponse(open, {targetBw}, true).front());
  const double sign = control::zerosPolesGain(open).gain < 0.0 ? -1.0 : 1.0;
  if (gain == 0.0 || targetBw == 0.0) {
    return;
  }
  // Scales P so that the proportional path alone has an open-loop gain of 0.6 at the target. A
  // unit gain of 3 at 1 kHz gives P = 0.2, I = 400 and D = 6.25e-6.
  settings_.p = sign * 0.6 / gain;
  if ((settings_.pidMode & 2U) != 0) {
    settings_.i = 2.0 * settings_.p * targetBw;
  }
  if ((settings_.pidMode & 4U) != 0) {
    settings_.d = 0.03125 * settings_.p / targetBw;
  }
}

std::vector<double> PidFitTarget::startVector() {
  // Also when the limit is not fitted: the loop model then filters the
  // derivative with at least this time constant.
  if (settings_.dLimitTimeConstant == 0.0) {
    settings_.dLimitTimeConstant = 0.0001;
  }
  std::vector<double> start;
  for (const double* coefficient : enabledCoefficients(settings_, settings_.pidMode)) {
    start.push_back(*coefficient);
  }
  return start;
}

// Trials overwrite the settings, so after a fit settings() holds the last one tried, which need
// not be the returned minimum.
double PidFitTarget::fitCost(const std::vector<double>& coefficients) {
  ++evaluations_;
  const std::vector<double*> enabled = enabledCoefficients(settings_, settings_.pidMode);
  for (std::size_t k = 0; k < enabled.size() && k < coefficients.size(); ++k) {
    *enabled[k] = coefficients[k];
  }
  const PidLoopModel model(params_, settings_);
  const control::TransferFn forward = model.forwardPath(wholeLoop_);
  const control::TransferFn back = model.feedbackPath(wholeLoop_);
  const double x = std::max(100.0 * loopDelay_, 1e-8);
  // Delays are absorbed into the transfer functions unless they are short against the loop's
  // dynamics. A 10 us delay makes x 1 ms, so the direct form needs a total time constant above 1
  // ms and a target below 1 kHz.
  const control::TransferFn closed =
      x < model.totalTimeConstant() && settings_.effectiveTargetBandwidth < 1.0 / x
          ? control::feedback(forward, back)
          : control::feedback(control::absorbDelay(forward), control::absorbDelay(back));
  const std::vector<control::TimedValue> response = control::integrate(
      control::StateSpace(closed), startTime_, stopTime_, pointCount_, 0.0, interruptFlag_);
  double sum = 0.0;
  const std::size_t n = std::min(response.size(), targetResponse_.size());
  for (std::size_t k = 0; k < n; ++k) {
    sum += std::fabs(targetResponse_[k].second - response[k].second);
  }
  return sum / static_cast<double>(n);
}

std::vector<double> fitCoefficients(PidFitTarget& target, const std::function<void(double)>& progress) {
  constexpr double kTolerance = 2.220446049250313e-8;
  constexpr std::uint64_t kMaxIterations = 100000;
  // startVector runs before the first cost call, so its 0.0001 default is already in the settings
  // when the trials begin.
  return control::nelderMeadMinimize([&target](const std::vector<double>& x) { return target.fitCost(x); },
                                     target.startVector(), kTolerance, {}, kMaxIterations, progress);
}

}  // namespace qvn
