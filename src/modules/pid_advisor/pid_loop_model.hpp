#pragma once

#include <atomic>
#include <complex>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "control/transfer_fn.hpp"

namespace qvn {

// Device constants of the PID loop model (times in s, frequencies in Hz), filled by
// setDeviceType; every model works on a copy.
struct PidAdvisorParams {
  double inputFilterDelay = 1e-6;
  double inputFilterBandwidth = 100000.0;
  double outputFilterDelay = 1.1e-6;
  double outputFilterBandwidth = 200000.0;
  double inputDelay = 2e-7;
  double demodulatorDelay = 4.8e-6;
  double outputDelay = 2e-6;
  double oscillatorOutputDelay = 3e-7;
  double derivativeLimitBandwidth = 1000000.0;
  double pidBaseRate = 426000.0;
  double maxModelFrequency = 50000000.0;
  bool negativePhaseSlope = true;
  std::string deviceTypeName;
  std::map<std::int64_t, std::int32_t> inputSignalTypes;   // PID input index -> signal type
  std::map<std::int64_t, std::int32_t> outputSignalTypes;  // PID output index -> signal type
};

// Fills the constants of the device family the type text names ("PLX...", "TV...",
// "KRTPLL", "KRT..." or "DEFAULT"). An unknown type is logged and throws QVAPIException
// "Unknown device type." with the maps left empty.
void setDeviceType(PidAdvisorParams& params, const std::string& deviceType);

// The module settings a model is built from; the defaults are the module parameters'.
struct PidAdvisorSettings {
  std::int64_t tfInput = 1;
  std::int64_t tfOutput = 1;
  std::int64_t tfClosedLoop = 1;
  std::string pidType = "pid";
  double p = 1.0;
  double i = 100000.0;
  double d = 0.0;
  double dLimitTimeConstant = 0.0;
  double rate = 14060000.0;
  std::int64_t pidInputIndex = 0;
  std::int64_t pidOutputIndex = 0;
  bool sameChannel = false;
  std::uint64_t pidMode = 3;
  double targetBw = 10000.0;
  double effectiveTargetBandwidth = 10000.0;
  std::int64_t autoBw = 1;
  std::int64_t autoLimit = 1;
  bool needsInitialGuess = true;
  bool pllAutoTimeConstant = false;
  std::int64_t dutSource = 0;
  double dutDelay = 0.0;
  double dutGain = 1.0;
  double dutBw = 1000.0;
  double dutFcenter = 100000.0;
  double dutDamping = 0.707;
  double dutQ = 10.0;
  std::int64_t demodHarmonic = 1;
  double demodTimeConstant = 0.0001;
  std::int64_t demodOrder = 4;
  double minTimeConstant = 0.0;
  double displayTimeStart = 0.0;
  double displayTimeStop = 60.0;
  double displayFreqStart = 0.01;
  double displayFreqStop = 10000.0;
  bool advancedMode = false;
  std::uint64_t tunerMode = 3;
  double tunerAverageTime = 0.05;
};

// The loop as a ring of five continuous-time blocks: 0 "Input", 1 "Demodulator", 2 "PID",
// 3 "Output", 4 "DUT"; the signal flows 0 -> 1 -> 2 -> 3 -> 4 -> 0.
class PidLoopModel {
 public:
  struct DominantPole {
    std::uint64_t integratorCount = 0;
    std::uint64_t order = 1;
    double timeConstant = 0.0;
  };

  // Throws Exception naming an input or output signal index the device type lacks.
  PidLoopModel(const PidAdvisorParams& params, const PidAdvisorSettings& settings);

  // Throws Exception "Unknown system index in PID model." outside 0 ... 4.
  const control::TransferFn& getSystemByIdx(std::int64_t index) const;
  // Series products from the loop point "tf/input" to "tf/output" and back; wholeLoop
  // uses the point 1 for both (the forward path is the whole ring, the feedback 1).
  control::TransferFn forwardPath(bool wholeLoop) const;
  control::TransferFn feedbackPath(bool wholeLoop) const;

  double totalTimeConstant() const { return totalTimeConstant_; }
  const DominantPole& dominantPole() const { return dominantPole_; }

 private:
  void buildInput();
  void buildDemodulator();
  void buildPid();
  void buildOutput();
  void buildDut();
  void candidate(std::uint64_t order, double timeConstant);
  control::TransferFn product(std::int64_t from, std::int64_t to) const;

  PidAdvisorParams params_;
  PidAdvisorSettings settings_;
  double totalTimeConstant_ = 0.0;
  DominantPole dominantPole_;
  control::TransferFn blocks_[5];
};

// The functions computeResponses evaluates: the whole loop with its delays absorbed, open
// and closed (for the bandwidth and margins), and the displayed section.
struct PidLoopFunctions {
  control::TransferFn wholeOpenLoop;
  control::TransferFn wholeClosedLoop;
  control::TransferFn displayed;
  double loopDelay = 0.0;  // of the displayed section's forward and feedback paths
  double totalTimeConstant = 0.0;
};

// Throws Exception for a loop the model cannot build.
PidLoopFunctions pidLoopFunctions(const PidAdvisorParams& params, const PidAdvisorSettings& settings);

// What computeResponses publishes.
struct PidResponses {
  double closedLoopBandwidth = 0.0;  // Hz
  bool targetFailed = false;
  double phaseMargin = 0.0;  // degrees
  double phaseMarginFrequency = 0.0;  // Hz
  bool stable = false;
  std::vector<double> frequencyGrid;  // 500 points, Hz
  std::vector<double> timeGrid;       // 250 points, s
  std::vector<std::complex<double>> bodeResponse;
  std::vector<std::pair<double, double>> stepResponse;
};

// The bandwidth, margins and the Bode and step responses of the displayed section of
// the loop. False (logged; the results may be partly updated) when the model failed or
// the interrupt flag ended the step response.
bool computeResponses(const PidAdvisorParams& params, const PidAdvisorSettings& settings,
                      const std::atomic<bool>* interruptFlag, PidResponses& results);

// Runs a calculation of the advisor; an interruption or failure is logged, never thrown.
// Whether it completed.
bool runCalculation(const std::function<void()>& calculation);

// The automatic grids around the closed-loop bandwidth, or the manual ranges in advanced mode.
void computeDisplayGrids(const PidAdvisorParams& params, const PidAdvisorSettings& settings,
                         double loopDelay, double totalTimeConstant, PidResponses& results);

}  // namespace qvn
