/*
 * Models a PID loop as five transfer functions and derives its bandwidth, phase margin, Bode
 * response and step response. setDeviceType must supply the device constants first; a PidLoopModel
 * then builds its blocks in the constructor, gathering time constants and the slowest pole on the
 * way, and cuts the ring into a forward and a feedback path. pidLoopFunctions closes the loop, and
 * computeResponses evaluates it into the results under runCalculation, which turns exceptions into
 * a logged false. Delays are kept beside the polynomials until absorbDelay is applied.
 */
#include "modules/pid_advisor/pid_loop_model.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <boost/algorithm/string/predicate.hpp>

#include "control/constants.hpp"
#include "control/stability_margins.hpp"
#include "control/state_space.hpp"
#include "foundation/exception.hpp"
#include "foundation/logging/log_record.hpp"

namespace qvn {
namespace {

using control::TransferFn;
using control::TransferFnProperties;

using control::kPi;
using control::kTwoPi;

// One column of the device-constant table.
struct DeviceColumn {
  // The columns below are initialised by position, so a number inserted or moved here shifts the
  // following ones without a compile error. Change this list and all four columns together.
  double inputFilterDelay, inputFilterBandwidth, outputFilterDelay, outputFilterBandwidth, inputDelay,
      demodulatorDelay, outputDelay, oscillatorOutputDelay, derivativeLimitBandwidth, pidBaseRate,
      maxModelFrequency;
  bool negativePhaseSlope;
  std::map<std::int64_t, std::int32_t> inputs;
  std::map<std::int64_t, std::int32_t> outputs;
};

const DeviceColumn& plxColumn() {
  static const DeviceColumn column{1e-6, 100000, 1.1e-6, 7000000, 2e-7, 1.2e-6, 2e-7, 1.6e-7, 14000000,
                                   14062500, 600000000, true,
                                   {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 1}, {5, 2}, {6, 8}, {7, 9}},
                                   {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {5, 3}, {7, 4}, {11, 0}}};
  return column;
}

const DeviceColumn& tvColumn() {
  // Calling plxColumn() here builds that table first if needed; function-local statics avoid
  // depending on the initialisation order of globals.
  static const DeviceColumn column{8e-7, 5000000, 4e-6, 120000, 2.5e-7, 8.5e-7, 5e-7, 3.1e-7, 4280000,
                                   15e6 / 7, 5000000, true, plxColumn().inputs,
                                   {{0, 0}, {2, 1}, {3, 2}, {5, 3}, {7, 4}}};
  return column;
}

const DeviceColumn& krtPllColumn() {
  // Only input index 3 and output index 0 exist for this type, so signalType rejects other
  // indices. It is also the one column with a positive phase slope, which flips the sign of DUT
  // sources 3 and 4.
  static const DeviceColumn column{4.89e-6, 100000, 1.1e-6, 200000, 1.01e-7, 1.533e-6, 2e-6, 2e-7,
                                   1000000, 35e6 / 19, 50000000, false, {{3, 0}}, {{0, 1}}};
  return column;
}

const DeviceColumn& krtColumn() {
  static const DeviceColumn column{
      1e-6, 100000, 1.1e-6, 200000, 2e-7, 4.8e-6, 2e-6, 3e-7, 1000000, 426000, 50000000, true,
      {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 1}, {5, 2}, {6, 3}, {7, 4}, {8, 5}, {9, 6}, {10, 7}},
      {{0, 0}, {1, 0}, {2, 1}, {3, 3}, {4, 5}}};
  return column;
}

void fill(PidAdvisorParams& p, const DeviceColumn& c) {
  p.inputFilterDelay = c.inputFilterDelay;
  p.inputFilterBandwidth = c.inputFilterBandwidth;
  p.outputFilterDelay = c.outputFilterDelay;
  p.outputFilterBandwidth = c.outputFilterBandwidth;
  p.inputDelay = c.inputDelay;
  p.demodulatorDelay = c.demodulatorDelay;
  p.outputDelay = c.outputDelay;
  p.oscillatorOutputDelay = c.oscillatorOutputDelay;
  p.derivativeLimitBandwidth = c.derivativeLimitBandwidth;
  p.pidBaseRate = c.pidBaseRate;
  p.maxModelFrequency = c.maxModelFrequency;
  p.negativePhaseSlope = c.negativePhaseSlope;
  p.inputSignalTypes = c.inputs;
  p.outputSignalTypes = c.outputs;
}

TransferFnProperties named(const std::string& name, double delay) { return {0.0, delay, "", "", name}; }

// omega^2 / (s^2 + 1.412 omega s + omega^2): the instruments' second-order filters.
TransferFn secondOrderFilter(double bandwidth, double delay, const std::string& name) {
  const double w = kTwoPi * bandwidth;
  return TransferFn({w * w}, {1.0, 2.0 * 0.706 * w, w * w}, named(name, delay));
}

std::int32_t signalType(const std::map<std::int64_t, std::int32_t>& types, std::int64_t index,
                        const char* direction, const std::string& deviceType) {
  const auto found = types.find(index);
  if (found == types.end()) {
    BOOST_THROW_EXCEPTION(Exception(std::string("Invalid or not yet supported pid ") + direction +
                                    " signal index " + std::to_string(index) + " for device type " +
                                    deviceType + "."));
  }
  return found->second;
}

}  // namespace

void setDeviceType(PidAdvisorParams& params, const std::string& deviceType) {
  params.deviceTypeName = deviceType;
  // Clearing first means that an unknown type leaves no valid signal index, so building a model
  // afterwards throws. The numeric constants keep their former values in that case.
  params.inputSignalTypes.clear();
  params.outputSignalTypes.clear();
  if (boost::starts_with(deviceType, "PLX")) {
    fill(params, plxColumn());
  } else if (boost::starts_with(deviceType, "TV")) {
    fill(params, tvColumn());
  } else if (boost::iequals(deviceType, "KRTPLL")) {
    // Tested before the KRT prefix, which this name matches too. The PLX and TV prefixes are
    // case-sensitive, the KRT names are not.
    fill(params, krtPllColumn());
  } else if (boost::istarts_with(deviceType, "KRT") || boost::iequals(deviceType, "DEFAULT")) {
    fill(params, krtColumn());
  } else {
    logging::LogRecord(logging::error) << "Device has unknown device type '" << deviceType << "'.";
    BOOST_THROW_EXCEPTION(QVAPIException("Unknown device type."));
  }
}

PidLoopModel::PidLoopModel(const PidAdvisorParams& params, const PidAdvisorSettings& settings)
    : params_(params), settings_(settings) {
  // Seeds the dominant pole with the fastest time constant the model covers (about 3.2 ns at 50
  // MHz), so only slower poles replace it. The build order matters: buildDemodulator relies on the
  // input index that buildInput has checked, and buildDut comes last because candidate() resets
  // the integrator count.
  dominantPole_.timeConstant = 1.0 / (kTwoPi * params_.maxModelFrequency);
  buildInput();
  buildDemodulator();
  buildPid();
  buildOutput();
  buildDut();
}

void PidLoopModel::candidate(std::uint64_t order, double timeConstant) {
  // On a tie the earlier block stays dominant. Replacing the pole also sets its integrator count
  // back to 0.
  if (timeConstant > dominantPole_.timeConstant) {
    dominantPole_ = {0, order, timeConstant};
  }
}

void PidLoopModel::buildInput() {
  const std::int32_t type =
      signalType(params_.inputSignalTypes, settings_.pidInputIndex, "input", params_.deviceTypeName);
  if (type == 1) {
    blocks_[0] = secondOrderFilter(params_.inputFilterBandwidth, params_.inputFilterDelay, "Input");
    // Counts towards the total (about 1.6 us at 100 kHz) but is not offered as the dominant pole.
    totalTimeConstant_ += 1.0 / (kTwoPi * params_.inputFilterBandwidth);
  } else {
    blocks_[0] = TransferFn({1.0}, {1.0}, named("Input", params_.inputDelay));
  }
}

void PidLoopModel::buildDemodulator() {
  // at() finds the index because signalType has already thrown for one the device type lacks.
  const std::int32_t inputType = params_.inputSignalTypes.at(settings_.pidInputIndex);
  if (inputType == 1) {
    // Signals of type 1 do not pass through the demodulator, so its place in the ring is taken by
    // a unity block without delay.
    blocks_[1] = TransferFn({1.0}, {1.0}, named("Demodulator", 0.0));
    return;
  }
  const auto n = static_cast<unsigned>(std::max<std::int64_t>(settings_.demodOrder, 0));
  const double tau = settings_.demodTimeConstant;
  // The factor applies per stage, so n stages multiply to 2^-0.5, about 0.707, whatever the order.
  // Input index 3 keeps unity gain.
  const double k = settings_.pidInputIndex != 3 ? std::pow(2.0, -0.5 / static_cast<double>(n)) : 1.0;
  TransferFn demodulator({k}, {tau, 1.0});
  demodulator.power(n);
  // Set on the finished cascade, so the demodulator delay counts once and not per stage.
  demodulator.properties = named("Demodulator", params_.demodulatorDelay);
  blocks_[1] = demodulator;
  // The total grows by one stage's time constant; the order is passed on separately through
  // candidate().
  totalTimeConstant_ += tau;
  candidate(n, tau);
}

void PidLoopModel::buildPid() {
  // The derivative filter is never faster than the device's own limit: at 1 MHz, tf is at least
  // about 159 ns even when the setting is 0.
  const double tf = std::max(1.0 / (kTwoPi * params_.derivativeLimitBandwidth), settings_.dLimitTimeConstant);
  const double p = settings_.p;
  const double i = settings_.i;
  const double d = settings_.d;
  // This is p + i/s + d*s/(tf*s + 1) over the common denominator s*(tf*s + 1), highest power
  // first. The delay is half a PID period, about 36 ns at 14.06 MHz, so the rate must not be 0.
  blocks_[2] = TransferFn({tf * p + d, tf * i + p, i}, {tf, 1.0, 0.0}, named("PID", 0.5 / settings_.rate));
}

void PidLoopModel::buildOutput() {
  const std::int32_t type =
      signalType(params_.outputSignalTypes, settings_.pidOutputIndex, "output", params_.deviceTypeName);
  const auto h = static_cast<double>(settings_.demodHarmonic);
  const double oscillatorDelay = params_.outputDelay + params_.oscillatorOutputDelay;
  switch (type) {
    case 0:
    case 4:
      blocks_[3] = TransferFn({1.0}, {1.0}, named("Output", params_.outputDelay));
      break;
    case 1:
      // Output types 1 and 2 scale with the demodulator harmonic: at harmonic 3 the loop gain
      // triples. They also add the oscillator delay to the output delay.
      blocks_[3] = TransferFn({h}, {1.0}, named("Output", oscillatorDelay));
      break;
    case 2: {
      // The loop sign flips only when type 2 drives the same channel that input index 3 reads.
      const double sign = settings_.pidInputIndex == 3 && settings_.sameChannel ? -1.0 : 1.0;
      blocks_[3] = TransferFn({sign * h}, {1.0}, named("Output", oscillatorDelay));
      break;
    }
    case 3:
      blocks_[3] = secondOrderFilter(params_.outputFilterBandwidth, params_.outputFilterDelay, "Output");
      break;
    default:
      // KRT output index 4 has type 5 and ends here, with unity gain and no delay.
      blocks_[3] = TransferFn({1.0}, {1.0}, named("Output", 0.0));
  }
}

void PidLoopModel::buildDut() {
  const double g = settings_.dutGain;
  const double sigma = params_.negativePhaseSlope ? -1.0 : 1.0;
  const TransferFnProperties properties = named("DUT", settings_.dutDelay);
  const double lowPassTau = 1.0 / (kTwoPi * settings_.dutBw);
  switch (settings_.dutSource) {
    case 0:
      blocks_[4] = TransferFn({g}, {1.0}, properties);
      break;
    case 1:
      blocks_[4] = TransferFn({g}, {lowPassTau, 1.0}, properties);
      totalTimeConstant_ += lowPassTau;
      candidate(1, lowPassTau);
      break;
    case 2: {
      const double w = kTwoPi * settings_.dutBw;
      // The DC gain is g, as the numerator and the constant term share w * w. The time constant
      // used for the totals is 1 / w, whatever the damping.
      blocks_[4] = TransferFn({g * w * w}, {1.0, 2.0 * settings_.dutDamping * w, w * w}, properties);
      totalTimeConstant_ += 1.0 / w;
      candidate(2, 1.0 / w);
      break;
    }
    case 3: {
      // A resonator's phase follows its frequency with this time constant: Q = 10 at 100 kHz gives
      // about 31.8 us. Near resonance the slope is 360 * tau degrees per Hz, here about 0.0115, so
      // dutGain plays no part.
      const double tau = settings_.dutQ / (kPi * settings_.dutFcenter);
      blocks_[4] = TransferFn({sigma * 360.0 * tau}, {tau, 1.0}, properties);
      totalTimeConstant_ += tau;
      candidate(1, tau);
      break;
    }
    case 4:
      // Phase is the integral of frequency, 360 degrees per cycle. An integrator has no time
      // constant to add, so it is only counted, and PidFitTarget raises its target order by that
      // count.
      blocks_[4] = TransferFn({sigma * 360.0}, {1.0, 0.0}, properties);
      ++dominantPole_.integratorCount;
      break;
    case 5:
      blocks_[4] = TransferFn({360.0 * g}, {lowPassTau, 1.0, 0.0}, properties);
      ++dominantPole_.integratorCount;
      break;
    case 6: {
      // Replacing a centre frequency of 0 or less keeps tau finite and of the same sign as Q.
      const double f0 = settings_.dutFcenter <= 0.0 ? 1e-6 : settings_.dutFcenter;
      const double tau = settings_.dutQ / (kPi * f0);
      blocks_[4] = TransferFn({g}, {tau, 1.0}, properties);
      totalTimeConstant_ += tau;
      candidate(1, tau);
      break;
    }
    default:
      // Unknown sources pass the signal unchanged except for the DUT delay; the gain setting is
      // ignored.
      blocks_[4] = TransferFn({1.0}, {1.0}, properties);
  }
}

const TransferFn& PidLoopModel::getSystemByIdx(std::int64_t index) const {
  if (index < 0 || index > 4) {
    BOOST_THROW_EXCEPTION(Exception("Unknown system index in PID model."));
  }
  return blocks_[index];
}

TransferFn PidLoopModel::product(std::int64_t from, std::int64_t to) const {
  TransferFn result({1.0}, {1.0});
  // k may run past 4 and wraps around the ring, so 2 to 6 means blocks 2, 3, 4, 0, 1. When from
  // exceeds to, the loop is skipped and the result is unity.
  for (std::int64_t k = from; k <= to; ++k) {
    result = control::mult(result, getSystemByIdx(k % 5));
  }
  return result;
}

TransferFn PidLoopModel::forwardPath(bool wholeLoop) const {
  const std::int64_t in = wholeLoop ? 1 : settings_.tfInput;
  const std::int64_t out = wholeLoop ? 1 : settings_.tfOutput;
  // A loop point is the output of the block with its number, so the path starts one block later.
  // From 1 to 3 it takes blocks 2 and 3; from 1 to 1 it goes once round, 2 to 6.
  return product(in + 1, out > in ? out : out + 5);
}

TransferFn PidLoopModel::feedbackPath(bool wholeLoop) const {
  const std::int64_t in = wholeLoop ? 1 : settings_.tfInput;
  const std::int64_t out = wholeLoop ? 1 : settings_.tfOutput;
  // Takes the blocks that forwardPath leaves out. From 1 to 3 these are 4, 0 and 1; for equal
  // points the range is empty (7 to 6 for point 1) and the feedback is unity.
  return product(in < out ? out + 1 : out + 6, in + 5);
}

void computeDisplayGrids(const PidAdvisorParams& params, const PidAdvisorSettings& settings,
                         double loopDelay, double totalTimeConstant, PidResponses& results) {
  double fLow = 0.0;
  double fHigh = 0.0;
  double tLow = 0.0;
  double tHigh = 0.0;
  // Accepts limits in either order. Equal limits are spread by 10 percent, so 100 and 100 become
  // 100 to 110.
  const auto ordered = [](double start, double stop, double& low, double& high) {
    low = std::min(start, stop);
    high = std::max(start, stop);
    if (low == high) {
      high *= 1.1;
    }
  };
  if (settings.advancedMode) {
    ordered(settings.displayFreqStart, settings.displayFreqStop, fLow, fHigh);
    ordered(settings.displayTimeStart, settings.displayTimeStop, tLow, tHigh);
  } else {
    // Must already be computed when the automatic grids are wanted; only advanced mode does
    // without it.
    const double b = results.closedLoopBandwidth;
    double tauB = 10.0;
    // Without a usable bandwidth the grid spans the whole model range, and 10 s stands in for the
    // time constant.
    if (std::isnan(b) || std::isinf(b) || b == 0.0) {
      fHigh = params.maxModelFrequency;
      fLow = 0.01;
    } else {
      // Ends two decades above the bandwidth, capped at the model's maximum, and starts five
      // decades below that end: 1 kHz gives 1 Hz to 100 kHz.
      fHigh = 100.0 * std::min(b, params.maxModelFrequency / 100.0);
      fLow = fHigh / 100000.0;
      tauB = 1.0 / (kTwoPi * b);
    }
    // Shows about 20 time constants after the delays: 1 kHz without delay and with a small total
    // gives about 3.2 ms. The time constant is capped at 60 s and the range is at least 30 us.
    tHigh = std::max(2.0 * loopDelay +
                         20.0 * (loopDelay + std::min(std::max(totalTimeConstant / 100.0, tauB), 60.0)),
                     3e-5);
  }
  const double x0 = std::log10(fLow);
  const double x1 = std::log10(fHigh);
  results.frequencyGrid.resize(500);
  for (std::size_t k = 0; k < 500; ++k) {
    // Logarithmic spacing, so both limits must be above 0. Dividing by 499 makes the last of the
    // 500 points land on fHigh.
    results.frequencyGrid[k] = std::pow(10.0, x0 + static_cast<double>(k) * (x1 - x0) / 499.0);
  }
  results.timeGrid.resize(250);
  for (std::size_t k = 0; k < 250; ++k) {
    results.timeGrid[k] = tLow + static_cast<double>(k) * (tHigh - tLow) / 249.0;
  }
}

PidLoopFunctions pidLoopFunctions(const PidAdvisorParams& params, const PidAdvisorSettings& settings) {
  const PidLoopModel model(params, settings);
  PidLoopFunctions loop;
  // The bandwidth and margins come from the whole ring, whichever section is displayed.
  loop.wholeOpenLoop = control::absorbDelay(model.forwardPath(true));
  loop.wholeClosedLoop = control::feedback(loop.wholeOpenLoop, control::absorbDelay(model.feedbackPath(true)));
  const TransferFn f = model.forwardPath(false);
  const TransferFn r = model.feedbackPath(false);
  const TransferFn fp = control::absorbDelay(f);
  loop.loopDelay = f.properties.delay + r.properties.delay;
  loop.totalTimeConstant = model.totalTimeConstant();
  const double u = 100.0 * loop.loopDelay;
  // The direct form is used if either condition for a short delay holds: with 10 us, u is 1 ms, so
  // a total time constant above 1 ms or a target below 1 kHz is enough. Testing u == 0 first keeps
  // 1 / u from dividing by zero.
  const TransferFn closed = u == 0.0 || u < model.totalTimeConstant() || 1.0 / u > settings.targetBw
                                ? control::feedback(f, r)
                                : control::feedback(fp, control::absorbDelay(r));
  loop.displayed = settings.tfClosedLoop != 0 ? closed : fp;
  return loop;
}

namespace {

void computeMargins(const PidAdvisorSettings& settings, const TransferFn& openLoop, PidResponses& results) {
  const control::StabilityMargins margins = control::smallestMargins(openLoop);
  if (margins.phaseMargins.empty()) {
    results.phaseMargin = 0.0;
    results.phaseMarginFrequency = 0.0;
    results.stable = false;
    logging::LogRecord(logging::status) << "No margins.";
    return;
  }
  // "Stable" asks for a reserve as well as a stable loop: a margin of 50 degrees passes for DUT
  // source 4 but not for the others.
  const double required = settings.dutSource == 4 ? 45.0 : 60.0;
  results.phaseMargin = margins.phaseMargins.back();
  results.phaseMarginFrequency = margins.phaseMarginFrequencies.back() / kTwoPi;
  results.stable = (results.phaseMargin == std::numeric_limits<double>::infinity() ||
                    results.phaseMargin >= required) &&
                   margins.stable;
}

void computeAll(const PidAdvisorParams& params, const PidAdvisorSettings& settings,
                const std::atomic<bool>* interruptFlag, PidResponses& results) {
  const PidLoopFunctions loop = pidLoopFunctions(params, settings);
  // Comes first because the target check and the automatic display grids read this bandwidth.
  results.closedLoopBandwidth = control::bandwidth(loop.wholeClosedLoop, true);
  computeMargins(settings, loop.wholeOpenLoop, results);
  // An infinite target counts as no target and cannot fail.
  results.targetFailed = !std::isinf(settings.targetBw) && settings.targetBw > results.closedLoopBandwidth;
  computeDisplayGrids(params, settings, loop.loopDelay, loop.totalTimeConstant, results);
  results.bodeResponse = control::frequencyResponse(loop.displayed, results.frequencyGrid, true);
  // Only this step takes the interrupt flag. If it ends early, the bandwidth, margins, grids and
  // Bode response written above remain in results.
  results.stepResponse = control::integrate(control::StateSpace(loop.displayed), results.timeGrid.front(),
                                            results.timeGrid.back(), results.timeGrid.size(), 0.0,
                                            interruptFlag);
}

}  // namespace

bool computeResponses(const PidAdvisorParams& params, const PidAdvisorSettings& settings,
                      const std::atomic<bool>* interruptFlag, PidResponses& results) {
  return runCalculation([&] { computeAll(params, settings, interruptFlag, results); });
}

bool runCalculation(const std::function<void()>& calculation) {
  try {
    calculation();
    // An interruption has its own handler ahead of the general ones, so a requested stop is logged
    // as debug and not as a warning.
    return true;
  } catch (const QVInterruptException&) {
    logging::LogRecord(logging::debug) << "PID Advisor: calculation interrupted";
  } catch (const std::exception& e) {
    logging::LogRecord(logging::warning)
        << "PID Advisor: calculation was incomplete - no result produced. " << e.what();
  } catch (...) {
    logging::LogRecord(logging::warning) << "PID Advisor: calculation was incomplete - no result produced";
  }
  return false;
}

}  // namespace qvn
