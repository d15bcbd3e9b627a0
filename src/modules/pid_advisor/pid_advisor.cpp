/*
 * Runs the PID advisor on a module thread: it models a control loop from the parameter settings
 * and the device's own nodes, fits coefficients to a target, computes the loop's responses and can
 * tune on the live device. Parameters write straight into settings_, and their callbacks mark the
 * initial guess as stale or ask for a restart. Each run() step polls the device, executes the
 * current action state, takes the next request when idle, and then publishes results or clears
 * requests after a failure. A fit leads on to a response calculation, so new coefficients are
 * followed by matching curves. Device-dependent constants are cached in params_ and count as valid
 * only while deviceTypeText_ is not empty.
 */
#include "modules/pid_advisor/pid_advisor.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>

#include "foundation/exception.hpp"
#include "foundation/logging/log_record.hpp"
#include "foundation/path_substitutions.hpp"
#include "control/nelder_mead.hpp"
#include "dsp/demodulator_filter.hpp"
#include "modules/pid_advisor/pid_coefficient_rules.hpp"
#include "modules/pid_advisor/pid_fit_target.hpp"
#include "modules/pid_advisor/pid_tuner_measurement.hpp"
#include "nodedata/result_waves.hpp"
#include "paths/node_path.hpp"
#include "session/client_session.hpp"

namespace qvn {
namespace {

constexpr double kMax = std::numeric_limits<double>::max();
constexpr std::int64_t kIntMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kIntMin = std::numeric_limits<std::int64_t>::min();
// The lower end is the negated maximum because numeric_limits<double>::min() is the smallest
// positive normal value, not the most negative one.
constexpr ModuleParamLimits<double> kAnyDouble{-kMax, kMax};
constexpr ModuleParamLimits<std::int64_t> kAnyInt{kIntMin, kIntMax};

// 10^8 times the double epsilon, as the fit's.
constexpr double kTuneTolerance = 2.220446049250313e-8;
constexpr std::uint64_t kMaxTuneIterations = 100000;

// run() ends a step with the idle wait when there was nothing to do and with the busy wait while
// an action is pending, so the states of one request follow each other quickly.
constexpr std::chrono::milliseconds kIdleWait{100};
constexpr std::chrono::milliseconds kBusyWait{5};
constexpr std::chrono::milliseconds kFinishedWait{15};

ModuleParamLimits<std::int64_t> ints(std::int64_t low, std::int64_t high) { return {low, high}; }
ModuleParamLimits<double> doubles(double low, double high) { return {low, high}; }

// Fills the placeholders of a template: with device "dev1" and index 2, "/$device$/pids/$index$/p"
// becomes "/dev1/pids/2/p".
NodePath nodePath(const PathSubstitutions& substitutions, const char* pathTemplate) {
  return NodePath(substitutions.resolve(pathTemplate));
}

}  // namespace

PidAdvisor::PidAdvisor(threading::ExceptionCarrier& carrier, ClientSession& session,
                       const std::string& baseDirectory, const std::string& saveText)
    : BasicCoreModule("pidAdvisor", carrier, session, baseDirectory, saveText) {
  declareParameters();
}

PidAdvisor::~PidAdvisor() = default;

// Ties each setting to its field in settings_ by reference, so the calculations read plain fields
// while clients set parameters. Only parameters that this class reads or writes by handle later
// are kept as members.
void PidAdvisor::declareParameters() {
  ModuleParamFactory f = paramFactory();
  PidAdvisorSettings& s = settings_;
  // Shared by the settings that change the model or the fit: the old coefficients are then no
  // longer a good starting point, so the next fit guesses anew.
  const auto setting = [this] { onSettingChanged(); };
  f.makeIntParam("tf/input", ints(0, 4), s.tfInput, makeIntValueRef(&s.tfInput), setting);
  f.makeIntParam("tf/output", ints(0, 4), s.tfOutput, makeIntValueRef(&s.tfOutput), setting);
  f.makeIntParam("tf/closedloop", ints(0, 1), s.tfClosedLoop, makeIntValueRef(&s.tfClosedLoop), setting);
  pidType_ = f.makeStringParam("pid/type", s.pidType, makeStringValueRef(&s.pidType), [this] { onTypeChanged(); });
  // The lambda looks up p_ when it is called, not when it is made. p_ stays empty until
  // makeDoubleParam returns, so the callback must not run during creation. The same holds for i_,
  // d_ and dLimit_.
  p_ = f.makeDoubleParam("pid/p", kAnyDouble, s.p, makeValueRef(&s.p),
                         [this] { onCoefficientChanged(*p_, quantizePllP); });
  i_ = f.makeDoubleParam("pid/i", kAnyDouble, s.i, makeValueRef(&s.i),
                         [this] { onCoefficientChanged(*i_, quantizePllI); });
  d_ = f.makeDoubleParam("pid/d", kAnyDouble, s.d, makeValueRef(&s.d),
                         [this] { onCoefficientChanged(*d_, quantizePllD); });
  dLimit_ = f.makeDoubleParam("pid/dlimittimeconstant", doubles(0, kMax), s.dLimitTimeConstant,
                              makeValueRef(&s.dLimitTimeConstant), [this] { onDLimitChanged(); });
  rate_ = f.makeDoubleParam("pid/rate", doubles(0, 1e9), s.rate, makeValueRef(&s.rate), setting);
  // A bit mask of the enabled coefficients: bit 0 is P, bit 1 is I, bit 2 is D and bit 3 is the D
  // limit time constant. The lower limit of 1 keeps at least one bit set.
  f.makeIntParam("pid/mode", ints(1, 15), static_cast<std::int64_t>(s.pidMode), makeIntValueRef(&s.pidMode),
                 setting);
  f.makeDoubleParam("pid/targetbw", doubles(0, 1e9), s.targetBw, makeValueRef(&s.targetBw), setting);
  f.makeIntParam("pid/autobw", ints(0, 1), s.autoBw, makeIntValueRef(&s.autoBw), setting);
  f.makeIntParam("pid/autolimit", ints(0, 1), s.autoLimit, makeIntValueRef(&s.autoLimit), setting);
  demodTimeConstant_ = f.makeDoubleParam("demod/timeconstant", doubles(0, 1e6), s.demodTimeConstant,
                                         makeValueRef(&s.demodTimeConstant), setting);
  f.makeIntParam("demod/order", ints(0, 8), s.demodOrder, makeIntValueRef(&s.demodOrder), setting);
  f.makeIntParam("demod/harmonic", ints(1, 1023), s.demodHarmonic, makeIntValueRef(&s.demodHarmonic), setting);
  f.makeIntParam("dut/source", ints(0, 6), s.dutSource, makeIntValueRef(&s.dutSource), setting);
  f.makeDoubleParam("dut/delay", doubles(0, 1e6), s.dutDelay, makeValueRef(&s.dutDelay), setting);
  f.makeDoubleParam("dut/gain", kAnyDouble, s.dutGain, makeValueRef(&s.dutGain), setting);
  f.makeDoubleParam("dut/bw", kAnyDouble, s.dutBw, makeValueRef(&s.dutBw), setting);
  f.makeDoubleParam("dut/fcenter", kAnyDouble, s.dutFcenter, makeValueRef(&s.dutFcenter), setting);
  f.makeDoubleParam("dut/damping", kAnyDouble, s.dutDamping, makeValueRef(&s.dutDamping), setting);
  f.makeDoubleParam("dut/q", kAnyDouble, s.dutQ, makeValueRef(&s.dutQ), setting);
  // The four display ranges have no callback, so setting them asks for no new calculation.
  // publish() overwrites them with the ends of the grids it shows.
  freqStart_ = f.makeDoubleParam("display/freqstart", doubles(1e-15, 1e15), s.displayFreqStart,
                                 makeValueRef(&s.displayFreqStart));
  freqStop_ = f.makeDoubleParam("display/freqstop", doubles(1e-15, 1e15), s.displayFreqStop,
                                makeValueRef(&s.displayFreqStop));
  timeStart_ = f.makeDoubleParam("display/timestart", doubles(0, 1e15), s.displayTimeStart,
                                 makeValueRef(&s.displayTimeStart));
  timeStop_ = f.makeDoubleParam("display/timestop", doubles(0, 1e15), s.displayTimeStop,
                                makeValueRef(&s.displayTimeStop));
  bw_ = f.makeVoidDoubleParam("bw", kAnyDouble, 0.0, {}, ReadOnly);
  targetFail_ = f.makeVoidIntParam("targetfail", kAnyInt, 0, {}, ReadOnly);
  bode_ = f.makeWaveParam("bode", ReadOnly);
  f.makeWaveParam("impulse", ReadOnly);
  step_ = f.makeWaveParam("step", ReadOnly);
  pm_ = f.makeVoidDoubleParam("pm", kAnyDouble, 0.0, {}, ReadOnly);
  pmFreq_ = f.makeVoidDoubleParam("pmfreq", kAnyDouble, 0.0, {}, ReadOnly);
  stable_ = f.makeVoidIntParam("stable", kAnyInt, 0, {}, ReadOnly);
  // On by default: a detected change then leads to a new response without an explicit request, but
  // never to a new fit.
  auto_ = f.makeVoidIntParam("auto", ints(0, 1), 1);
  calculate_ = f.makeVoidIntParam("calculate", ints(0, 1), 0);
  tune_ = f.makeVoidIntParam("tune", ints(0, 1), 0);
  device_ = f.makeVoidStringParam("device", "", [this] { onDeviceChanged(); });
  // Another index stays on the same device, so only the settings are read again and the cached
  // device type is kept.
  index_ = f.makeVoidIntParam("index", ints(0, 4), 0, [this] { readDeviceSettings(); });
  progress_ = f.makeVoidDoubleParam("progress", kAnyDouble, 0.0, {}, ReadOnly);
  f.makeBoolParam("advancedmode", ints(0, 1), &s.advancedMode);
  response_ = f.makeVoidIntParam("response", ints(0, 1), 0);
  toDevice_ = f.makeVoidIntParam("todevice", ints(0, 1), 0);
  f.makeIntParam("tuner/mode", ints(0, 15), static_cast<std::int64_t>(s.tunerMode),
                 makeIntValueRef(&s.tunerMode));
  f.makeDoubleParam("tuner/averagetime", doubles(0, 3600), s.tunerAverageTime,
                    makeValueRef(&s.tunerAverageTime));
}

void PidAdvisor::onStart() { setPriorityOfCurrentThread(1); }

bool PidAdvisor::isPll() const { return boost::algorithm::iequals(pidType_->getString(), "pll"); }

// Ignores case and also matches the "KRTPLL" text that updateDeviceType() makes up. An empty text
// gives false, so the answer means something only once the device type has been read.
bool PidAdvisor::isKrt() const { return boost::algorithm::istarts_with(deviceTypeText_, "krt"); }

// The caller names the index placeholder because the templates differ: some use $index$, others
// $pid$ or $pll$. The name must match the template that is resolved with it.
PathSubstitutions PidAdvisor::substitutions(const std::string& indexName) const {
  PathSubstitutions result("device", device_->getString());
  result.set(indexName, std::to_string(index_->getInt()));
  return result;
}

// Reads the device type once and returns the cached constants afterwards. Whoever needs a fresh
// read clears deviceTypeText_, as the device and type callbacks do. Throws when the node cannot be
// read or the type cannot be applied.
const PidAdvisorParams& PidAdvisor::updateDeviceType() {
  if (!deviceTypeText_.empty()) {
    return params_;
  }
  try {
    const std::vector<std::uint8_t> bytes =
        session().getByte(nodePath(substitutions("index"), "/$device$/features/devtype"));
    deviceTypeText_.assign(bytes.begin(), bytes.end());
    // A KRT used as PLL gets a type name of its own, since its model constants differ. This
    // depends on pid/type, which is why onTypeChanged() must drop the cached text.
    if (boost::algorithm::istarts_with(deviceTypeText_, "KRT") && isPll()) {
      deviceTypeText_ = "KRTPLL";
    }
    setDeviceType(params_, deviceTypeText_);
  } catch (...) {
    // A wrong or unreachable device must not disable every later model: read again next time.
    deviceTypeText_.clear();
    throw;
  }
  return params_;
}

// Polled in every step and called by the device, index and type callbacks, so changes made on the
// device by others are noticed too. Without a device name it does nothing. A session error is only
// logged, and the next step tries again.
void PidAdvisor::readDeviceSettings() {
  if (device_->getString().empty()) {
    return;
  }
  bool changed = false;
  try {
    if (isPll()) {
      const PathSubstitutions pll = substitutions("pll");
      // A PLL has a fixed input and output selection, so these are compared with constants instead
      // of being read from nodes.
      changed = settings_.pidInputIndex != 3 || settings_.pidOutputIndex != 0;
      const bool autoTimeConstant = session().getInt(nodePath(pll, "/$device$/plls/$pll$/autotimeconstant")) != 0;
      changed = changed || autoTimeConstant != settings_.pllAutoTimeConstant;
      settings_.pidInputIndex = 3;
      settings_.pidOutputIndex = 0;
      settings_.pllAutoTimeConstant = autoTimeConstant;
    } else {
      // The values go into locals and reach settings_ only after the last read has succeeded. A
      // read that throws halfway therefore leaves the stored settings as they were, without a mix
      // of old and new.
      const PathSubstitutions pid = substitutions("pid");
      const double minTimeConstant =
          session().getDouble(nodePath(pid, "/$device$/system/properties/mintimeconstant"));
      changed = minTimeConstant != settings_.minTimeConstant;
      const std::int64_t input = session().getInt(nodePath(pid, "/$device$/pids/$pid$/input"));
      changed = changed || input != settings_.pidInputIndex;
      const std::int64_t output = session().getInt(nodePath(pid, "/$device$/pids/$pid$/output"));
      changed = changed || output != settings_.pidOutputIndex;
      bool sameChannel = settings_.sameChannel;
      const auto outputType = params_.outputSignalTypes.find(settings_.pidOutputIndex);
      if (outputType != params_.outputSignalTypes.end() && outputType->second == 2 &&
          settings_.pidInputIndex == 3) {
        const std::int64_t outputChannel = session().getInt(nodePath(pid, "/$device$/pids/$pid$/outputchannel"));
        const std::int64_t inputChannel = session().getInt(nodePath(pid, "/$device$/pids/$pid$/inputchannel"));
        sameChannel = outputChannel == inputChannel;
        changed = changed || sameChannel != settings_.sameChannel;
      }
      changed = changed || settings_.pllAutoTimeConstant;
      settings_.minTimeConstant = minTimeConstant;
      settings_.pidInputIndex = input;
      settings_.pidOutputIndex = output;
      settings_.sameChannel = sameChannel;
    }
  } catch (const Exception&) {
    logging::LogRecord(logging::warning) << "Could not access device in PID advisor.";
  }
  // Acting only on a difference matters because this runs in every step: without the test each
  // poll would discard the guess and restart the calculation.
  if (changed) {
    settings_.needsInitialGuess = true;
    restartIfRunning();
  }
}

// Writes node by node, so an error halfway leaves the earlier values on the device. False makes
// act() enter the failed state, which clears the pending requests.
bool PidAdvisor::writeToDevice() {
  try {
    const PathSubstitutions at = substitutions("index");
    ClientSession& s = session();
    if (isPll()) {
      s.setInt(nodePath(at, "/$device$/plls/$index$/autotimeconstant"), 0);
      s.setInt(nodePath(at, "/$device$/plls/$index$/autopid"), 0);
      s.setDouble(nodePath(at, "/$device$/plls/$index$/p"), p_->getDouble());
      s.setDouble(nodePath(at, "/$device$/plls/$index$/i"), i_->getDouble());
      s.setDouble(nodePath(at, "/$device$/plls/$index$/d"), d_->getDouble());
      s.setDouble(nodePath(at, "/$device$/plls/$index$/timeconstant"), demodTimeConstant_->getDouble());
      s.setInt(nodePath(at, "/$device$/plls/$index$/order"), settings_.demodOrder);
      s.setInt(nodePath(at, "/$device$/plls/$index$/harmonic"), settings_.demodHarmonic);
      return true;
    }
    s.setDouble(nodePath(at, "/$device$/pids/$index$/p"), p_->getDouble());
    s.setDouble(nodePath(at, "/$device$/pids/$index$/i"), i_->getDouble());
    s.setDouble(nodePath(at, "/$device$/pids/$index$/d"), d_->getDouble());
    if (!isKrt()) {
      s.setDouble(nodePath(at, "/$device$/pids/$index$/rate"), rate_->getDouble());
      s.setDouble(nodePath(at, "/$device$/pids/$index$/dlimittimeconstant"), dLimit_->getDouble());
    }
    s.setInt(nodePath(at, "/$device$/pids/$index$/demod/order"), settings_.demodOrder);
    s.setDouble(nodePath(at, "/$device$/pids/$index$/demod/timeconstant"), demodTimeConstant_->getDouble());
    s.setInt(nodePath(at, "/$device$/pids/$index$/demod/harmonic"), settings_.demodHarmonic);
    if (settings_.dutSource == 4) {
      s.setDouble(nodePath(at, "/$device$/pids/$index$/center"), settings_.dutFcenter);
      if (settings_.autoLimit != 0) {
        // The output may move twice the closed-loop bandwidth to either side of the centre. With a
        // bandwidth of 500 the limits become -1000 and 1000, while a KRT takes the single value
        // 1000 as its range. The bandwidth is the one publish() stored last.
        const double range = 2.0 * bw_->getDouble();
        if (isKrt()) {
          s.setDouble(nodePath(at, "/$device$/pids/$index$/range"), range);
        } else {
          s.setDouble(nodePath(at, "/$device$/pids/$index$/limitlower"), -range);
          s.setDouble(nodePath(at, "/$device$/pids/$index$/limitupper"), range);
        }
      }
    }
    return true;
  } catch (const Exception&) {
    logging::LogRecord(logging::warning) << "Could not access device in PID advisor during 'To Device' command.";
    return false;
  }
}

bool PidAdvisor::computeResponses() {
  // The model is computed only if the device type could be read, because params_ must be filled
  // first. The qvn:: prefix is needed: without it the name would find this member function instead
  // of the free one.
  return runCalculation([this] { updateDeviceType(); }) &&
         qvn::computeResponses(params_, settings_, &cancelRequested_, results_);
}

// Sets the rates, fits the enabled coefficients and publishes them. On success act() goes on to
// the response calculation, which then shows the loop with the new values.
bool PidAdvisor::advise() {
  return runCalculation([this] {
    logging::LogRecord(logging::status) << "PID Advisor advise ...";
    const PidAdvisorParams& params = updateDeviceType();
    // Must come before the fit target is built, as the target is constructed from the settings and
    // the rates are part of them.
    setAdviseRates(params);
    PidFitTarget target(params, settings_, &cancelRequested_, true);
    // Without a changed setting the fit continues from the present coefficients, which may have
    // been entered by hand. A zero in an enabled one forces a guess all the same. The flag is
    // cleared only after the guess has worked, so an exception leaves it set for the next run.
    if (settings_.needsInitialGuess || anyEnabledCoefficientIsZero()) {
      target.initialGuess();
      settings_.needsInitialGuess = false;
    }
    // The fit's own progress is mapped to the range from 0.05 to 0.95, so a finished fit shows
    // 0.95 and 1 appears only after the coefficients are published.
    const std::vector<double> result =
        fitCoefficients(target, [this](double p) { progress_->setDouble(0.05 + 0.9 * p); });
    publishCoefficients(result, params);
    progress_->setDouble(1.0);
  });
}

// Chooses the demodulator time constant and the PID rate for the target bandwidth. The first is
// touched only with autobw on and an input index of 3 or less, the second in every case.
void PidAdvisor::setAdviseRates(const PidAdvisorParams& params) {
  const double targetBw = settings_.targetBw;
  if (settings_.autoBw != 0 && settings_.pidInputIndex <= 3) {
    // The order is raised to at least 0 before the cast, since a negative value would turn into a
    // huge unsigned one.
    const DemodulatorFilter filter{static_cast<std::uint64_t>(std::max<std::int64_t>(settings_.demodOrder, 0))};
    const double fastest = filter.timeConstantToBandwidth3dB(settings_.minTimeConstant);
    // The filter should be five times as wide as the target, but no wider than the device's
    // smallest time constant allows. A target of 1000 asks for 5000; if the fastest filter reaches
    // only 3000, 3000 is used.
    const double bandwidth = std::isinf(targetBw) ? fastest : std::min(5.0 * targetBw, fastest);
    // The same function converts in both directions, because for a given order time constant and
    // bandwidth are inversely proportional.
    demodTimeConstant_->setDouble(filter.timeConstantToBandwidth3dB(bandwidth));
  }
  if (boost::algorithm::iequals(params.deviceTypeName, "KRTPLL")) {
    rate_->setDouble(params.pidBaseRate);
    return;
  }
  // The PID runs at the base rate divided by a power of two, about 10000 times the target.
  const double exponent = std::floor(std::log2(params.pidBaseRate / (10000.0 * targetBw)));
  // The exponent is held between 0 and 7, so the divider is at most 128. A base rate of 1e8 and a
  // target of 1000 give 1e8 / 1e7 = 10, log2 is about 3.3, k is 3 and the rate 1.25e7. A target of
  // 0 makes the quotient infinite and ends at 7. NaN, as from 0 / 0, must be caught here because
  // converting it to int is undefined.
  const double k = std::isnan(exponent) ? 0.0 : std::min(std::max(exponent, 0.0), 7.0);
  rate_->setDouble(params.pidBaseRate / std::ldexp(1.0, static_cast<int>(k)));
}

bool PidAdvisor::anyEnabledCoefficientIsZero() {
  // The mask of 7 leaves out bit 3, so a D limit time constant of 0 does not force a new guess.
  for (const double* coefficient : enabledCoefficients(settings_, settings_.pidMode & 7U)) {
    if (*coefficient == 0.0) {
      return true;
    }
  }
  return false;
}

void PidAdvisor::publishCoefficients(const std::vector<double>& result, const PidAdvisorParams& params) {
  const bool pll = isPll();
  const auto publication = publicationLock();
  ModuleParamDouble* const targets[] = {p_.get(), i_.get(), d_.get(), dLimit_.get()};
  double (*const quantizers[])(double) = {quantizePllP, quantizePllI, quantizePllD};
  std::size_t k = 0;
  for (std::size_t bit = 0; bit < 4 && k < result.size(); ++bit) {
    if (((settings_.pidMode >> bit) & 1U) == 0) {
      continue;
    }
    double value = result[k++];
    // This branch must come first: quantizers has three entries, and bit 3 would index past its
    // end.
    if (bit == 3) {
      value = clampDLimitTimeConstant(value, params.pidBaseRate);
    } else if (pll) {
      value = quantizers[bit](value);
    }
    targets[bit]->setDouble(value);
  }
}

// Minimises the measured noise on the running device with a Nelder-Mead search that starts from
// the device's present coefficients. Interruption and failure both return false, which clears the
// requests; they differ only in the log level.
bool PidAdvisor::tune() {
  try {
    logging::LogRecord(logging::status) << "PID tuning ...";
    const PidAdvisorParams& params = updateDeviceType();
    PidTunerMeasurement measurement(session(), device_->getString(), static_cast<std::uint64_t>(index_->getInt()),
                                    params, settings_, &cancelRequested_);
    const std::vector<double> start = measurement.readDeviceCoefficients();
    // The device is left with the best coefficients measured, also when the run ends early.
    std::vector<double> best = start;
    // Starting at infinity lets the first finite cost become the best. A NaN cost compares false
    // and is never taken. If no measurement succeeds, best still holds the start values, and those
    // are written back.
    double bestCost = std::numeric_limits<double>::infinity();
    const auto cost = [&](const std::vector<double>& x) {
      const double value = measurement.noiseCost(x);
      if (value < bestCost) {
        bestCost = value;
        best = x;
      }
      return value;
    };
    try {
      // The result of the search is not used, because the cost function has already recorded the
      // best point, and that record also survives an exception.
      control::nelderMeadMinimize(cost, start, kTuneTolerance, {}, kMaxTuneIterations, std::function<void(double)>());
    } catch (...) {
      writeBestCoefficients(measurement, best);
      throw;
    }
    writeBestCoefficients(measurement, best);
    return true;
  } catch (const QVInterruptException&) {
    logging::LogRecord(logging::debug) << "PID Advisor: tuning interrupted";
  } catch (...) {
    logging::LogRecord(logging::warning) << "PID Advisor: calculation was incomplete - tuning aborted";
  }
  return false;
}

// Swallows and logs its errors because it is also called inside a catch block of tune(): an
// exception escaping from here would replace the one being handled and hide why the tuning ended.
void PidAdvisor::writeBestCoefficients(PidTunerMeasurement& measurement, const std::vector<double>& best) {
  try {
    measurement.writeCoefficients(best);
  } catch (const std::exception& e) {
    logging::LogRecord(logging::warning) << "PID tuning could not write the best coefficients back: " << e.what();
  }
}

void PidAdvisor::onSettingChanged() {
  settings_.needsInitialGuess = true;
  restartIfRunning();
}

// Rounds to the PLL's representable values only when the type is PLL. Unlike onSettingChanged() it
// leaves needsInitialGuess alone, so coefficients entered by hand can serve as the start of the
// next fit.
void PidAdvisor::onCoefficientChanged(ModuleParamDouble& param, double (*quantize)(double)) {
  if (isPll()) {
    param.setDouble(quantize(param.getDouble()));
  }
  restartIfRunning();
}

// Clamping needs the base rate and hence a readable device. If that fails, the entered value stays
// and the change still takes effect. A value of 0 is passed through without clamping.
void PidAdvisor::onDLimitChanged() {
  const double value = dLimit_->getDouble();
  if (value != 0.0) {
    try {
      dLimit_->setDouble(clampDLimitTimeConstant(value, updateDeviceType().pidBaseRate));
    } catch (const std::exception& e) {
      logging::LogRecord(logging::warning)
          << "PID Advisor: Parameter could not be clamped and might be invalid." << e.what();
    } catch (...) {
      logging::LogRecord(logging::warning) << "PID Advisor: Parameter could not be clamped and might be invalid.";
    }
  }
  onSettingChanged();
}

// The order matters: the cached type goes first so that the later steps see the constants of the
// new one, and the device settings are read along the new branch. Then the coefficients are
// quantised again, as values valid for a PID need not be valid for a PLL. onDLimitChanged() comes
// last and also marks the guess as stale.
void PidAdvisor::onTypeChanged() {
  // A KRT device models its PLL with other constants than its PID.
  deviceTypeText_.clear();
  readDeviceSettings();
  onCoefficientChanged(*p_, quantizePllP);
  onCoefficientChanged(*i_, quantizePllI);
  onCoefficientChanged(*d_, quantizePllD);
  onDLimitChanged();
}

void PidAdvisor::onDeviceChanged() {
  deviceTypeText_.clear();
  readDeviceSettings();
}

// One step. A "calculate" request takes three: the first takes it and sets advising, the second
// fits and sets responseRequested, the third computes the response and publishes it in the same
// step. Commands are processed first, so that a step works with the newest parameter values.
void PidAdvisor::run() {
  processCommands();
  readDeviceSettings();
  if (finished_) {
    pause(kFinishedWait);
    return;
  }
  act();
  const bool idleStep = !takeRequest();
  if (actionState_ == publishing) {
    publish();
  } else if (actionState_ == failed) {
    clearRequests();
  }
  pause(idleStep ? kIdleWait : kBusyWait);
}

// Carries out the state chosen in an earlier step and sets its successor. The publishing and
// failed states need no case, since run() settles both before the step ends.
void PidAdvisor::act() {
  switch (actionState_) {
    case idle:
      pause(std::chrono::milliseconds(10));
      break;
    case tuning:
      actionState_ = tune() ? idle : failed;
      break;
    case advising:
      actionState_ = advise() ? responseRequested : failed;
      break;
    case responseRequested:
      actionState_ = computeResponses() ? publishing : failed;
      break;
    case responseAfterChange:
      // A failed automatic response returns to idle rather than to failed, because failed would
      // also clear requests that a user has set in the meantime.
      actionState_ = computeResponses() ? publishing : idle;
      break;
    case writing:
      actionState_ = writeToDevice() ? idle : failed;
      break;
    default:
      break;
  }
}

// Takes at most one request, in the order tune, calculate, response, todevice, automatic. Returns
// false only when there is nothing to do. While an action is under way it takes nothing, so a
// parameter still at 1 is not started twice.
bool PidAdvisor::takeRequest() {
  if (actionState_ != idle) {
    return true;
  }
  if (tune_->getInt() == 1) {
    actionState_ = tuning;
  } else if (calculate_->getInt() == 1) {
    actionState_ = advising;
    // Remembers which parameter started the run, so that publish() resets only that one. A
    // "response" set while a "calculate" runs stays at 1 and is taken afterwards.
    calculateRequested_ = true;
  } else if (response_->getInt() == 1) {
    actionState_ = responseRequested;
    responseRequested_ = true;
  } else if (toDevice_->getInt() == 1) {
    // Reset on acceptance, unlike calculate and response, because writing does not pass through
    // publish().
    toDevice_->setInt(0);
    actionState_ = writing;
  } else if (auto_->getInt() != 0) {
    if (!changeDetected_) {
      return false;
    }
    logging::LogRecord(logging::debug) << "Detected advisor parameter change. Will calculate frequency response.";
    actionState_ = responseAfterChange;
    // Cleared before the calculation starts, so that a change noted while it runs is kept for
    // another round.
    changeDetected_ = false;
  } else {
    // With "auto" off a change waits, remembered, for "auto" or a request.
    return false;
  }
  return true;
}

// Copies the results into waves before it takes the publication lock, which keeps the locked part
// short. Ends in idle, so the next step can take a new request.
void PidAdvisor::publish() {
  std::vector<double> real;
  std::vector<double> imag;
  for (const std::complex<double>& value : results_.bodeResponse) {
    real.push_back(value.real());
    imag.push_back(value.imag());
  }
  CoreAdvisorWave bode(0, 0, results_.frequencyGrid, real, imag);
  std::vector<double> times;
  std::vector<double> values;
  for (const auto& [time, value] : results_.stepResponse) {
    times.push_back(time);
    values.push_back(value);
  }
  // The step response has no imaginary part, so zeros of the same length fill that place.
  CoreAdvisorWave step(1, 0, times, values, std::vector<double>(times.size(), 0.0));
  const auto publication = publicationLock();
  bw_->setDouble(results_.closedLoopBandwidth);
  // front() and back() need grids that are not empty. This relies on publish() being reached only
  // after computeResponses() has returned true.
  freqStart_->setDouble(results_.frequencyGrid.front());
  freqStop_->setDouble(results_.frequencyGrid.back());
  timeStart_->setDouble(results_.timeGrid.front());
  timeStop_->setDouble(results_.timeGrid.back());
  bode_->setWave(std::move(bode));
  step_->setWave(std::move(step));
  targetFail_->setInt(results_.targetFailed ? 1 : 0);
  pm_->setDouble(results_.phaseMargin);
  pmFreq_->setDouble(results_.phaseMarginFrequency);
  stable_->setInt(results_.stable ? 1 : 0);
  if (responseRequested_) {
    response_->setInt(0);
    responseRequested_ = false;
  }
  if (calculateRequested_) {
    calculate_->setInt(0);
    calculateRequested_ = false;
  }
  actionState_ = idle;
}

// Drops the requests after a failure, as a parameter left at 1 would start the same failing action
// again in the next step. changeDetected_ is left alone, so a noted change can still lead to an
// automatic response.
void PidAdvisor::clearRequests() {
  response_->setInt(0);
  calculate_->setInt(0);
  tune_->setInt(0);
  responseRequested_ = false;
  calculateRequested_ = false;
  actionState_ = idle;
}

}  // namespace qvn
