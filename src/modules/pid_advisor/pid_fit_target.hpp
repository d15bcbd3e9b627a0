#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "modules/pid_advisor/pid_loop_model.hpp"

namespace qvn {

// The coefficients a mode's bits enable, in the order P (bit 0), I (bit 1), D (bit 2) and
// derivative-limit time constant (bit 3).
std::vector<double*> enabledCoefficients(PidAdvisorSettings& settings, std::uint64_t mode);

// What advise fits: the modelled closed-loop step response against a target response of
// the requested bandwidth. The fit writes its trial coefficients (the bits of "pid/mode")
// into its own copy of the settings. Used on one thread; the interrupt flag may be set by
// any thread and ends a cost evaluation with QVInterruptException.
class PidFitTarget {
 public:
  // Builds the target response; throws Exception for a loop the model cannot build.
  PidFitTarget(const PidAdvisorParams& params, const PidAdvisorSettings& settings,
               const std::atomic<bool>* interruptFlag, bool wholeLoop);

  // Coefficients that put the open loop's gain near the target bandwidth.
  void initialGuess();
  // The enabled coefficients; a derivative-limit time constant of 0 starts at 0.0001.
  std::vector<double> startVector();
  // The mean absolute distance of the closed-loop step response from the target.
  double fitCost(const std::vector<double>& coefficients);

  const PidAdvisorSettings& settings() const { return settings_; }
  // fitCost calls so far.
  std::uint64_t evaluations() const { return evaluations_; }
  double startTime() const { return startTime_; }
  double stopTime() const { return stopTime_; }
  double loopDelay() const { return loopDelay_; }
  const std::vector<std::pair<double, double>>& targetResponse() const { return targetResponse_; }

 private:
  PidAdvisorParams params_;
  PidAdvisorSettings settings_;
  const std::atomic<bool>* interruptFlag_;
  bool wholeLoop_;
  double startTime_ = 0.0;
  double stopTime_ = 0.0;
  std::uint64_t pointCount_ = 250;
  double loopDelay_ = 0.0;
  std::vector<std::pair<double, double>> targetResponse_;
  std::uint64_t evaluations_ = 0;
};

// advise's fit: the simplex minimum of fitCost from startVector, to 10^8 times the double
// epsilon or 100000 iterations; progress (may be empty) gets the minimiser's reports.
std::vector<double> fitCoefficients(PidFitTarget& target, const std::function<void(double)>& progress);

}  // namespace qvn
