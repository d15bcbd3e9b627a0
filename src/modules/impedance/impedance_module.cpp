/*
 * Drives impedance compensations as a state machine that run() advances pass by pass. In Idle a
 * request parameter is taken, the next pass does the work, and advanceState publishes the outcome
 * and clears the request. A compensation step sets the ranges and the output drive, runs the
 * sweeper and stores each sweep in a trace of calibration_. status_ holds one bit per finished
 * step: it decides when calibration_ is started afresh and whether a transfer may begin, and
 * changes of device, mode, loads or sweep settings clear bits in it. Node paths depend on the
 * device name and on the demodulator and output numbers read at the start of a compensation.
 */
#include "modules/impedance/impedance_module.hpp"

#include <algorithm>
#include <cmath>
#include <chrono>
#include <complex>
#include <cstdio>
#include <functional>
#include <thread>
#include <limits>

#include "foundation/filesystem/user_folder.hpp"
#include "foundation/logging/log_record.hpp"
#include "foundation/path_substitutions.hpp"
#include "session/client_session.hpp"
#include "session/value_text.hpp"
#include "modules/impedance/compensation_validation.hpp"
#include "modules/sweeper/sweeper.hpp"
#include "nodedata/qv_data.hpp"
#include "nodedata/result_waves.hpp"

namespace qvn {
namespace {

constexpr double kDoubleMax = std::numeric_limits<double>::max();
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
constexpr ModuleParamLimits<double> kAnyDouble{-kDoubleMax, kDoubleMax};
constexpr ModuleParamLimits<std::int64_t> kAnyInt{kInt64Min, kInt64Max};
constexpr ModuleParamLimits<std::int64_t> kSwitch{0, 1};

// The default parallel capacitance of loads 1 to 3, also written back to them when the mode
// becomes internal.
constexpr double kFixtureCapacitance = 6.57e-15;
constexpr std::int64_t kMaxSampleCount = 1500;
constexpr double kOtherFamilyStart = 1000.0;
constexpr double kOtherFamilyStop = 100000000.0;
constexpr double kTvStop = 10000000.0;
constexpr double kTvStart = 80.0;
constexpr std::chrono::milliseconds kIdlePass{10};
constexpr const char* kPlxNotImplemented = "Impedance Analyzer not implemented for PLX device family";
constexpr const char* kIllegalDeviceType = "Illegal device type";

// The smallest of the amplitude and both bounds; the voltage bound only for
// a load that is not a short. Ties keep the earlier one.
double boundedAmplitude(double a0, double currentBound, double r, double voltageRange, double factor,
                        double series) {
  // The current bound is already a source voltage. The voltage bound is the source voltage at
  // which the load, in series with the source resistance, sees factor * voltageRange. With a0 0.3,
  // current bound 0.525, r 1000, range 0.3, factor 0.5 and series 50 it is 0.5 * 0.3 * 1050 / 1000
  // = 0.1575, which wins. For a short the division by r would fail, and there only the current
  // matters.
  double amplitude = std::min(a0, currentBound);
  if (r != 0) {
    amplitude = std::min(amplitude, factor * voltageRange * (r + series) / r);
  }
  return amplitude;
}

// The first wave of the last chunk of a sweep result, or an Exception naming the path.
const CoreSweeperWave& sweepWave(const PathNodeMap& results, const std::string& path) {
  // The returned reference points into the results map, so the map must outlive its use. A missing
  // path, a node of another type and an empty chunk each get their own message.
  const auto found = results.find(path);
  if (found == results.end()) {
    BOOST_THROW_EXCEPTION(Exception("The sweep gave no result for '" + path + "'."));
  }
  const auto node = std::dynamic_pointer_cast<qvData<CoreSweeperWave>>(found->second);
  if (!node) {
    BOOST_THROW_EXCEPTION(Exception("The sweep result of '" + path + "' is not a sweep wave."));
  }
  if (node->chunks().empty() || node->lastChunk().samples.empty()) {
    BOOST_THROW_EXCEPTION(Exception("The sweep result of '" + path + "' holds no data."));
  }
  return node->lastChunk().samples.front();
}

// A signal of at least n points, or an Exception naming path, signal and both lengths.
template <class V>
const V& signalOfLength(const V& signal, const std::string& path, const char* name, std::size_t n) {
  // A longer signal is accepted and returned uncut; callers read only its first n points.
  if (signal.size() < n) {
    BOOST_THROW_EXCEPTION(Exception("The sweep result of '" + path + "' holds " + std::to_string(signal.size()) +
                                    " points of '" + name + "' where the trace has " + std::to_string(n) + "."));
  }
  return signal;
}

// drive / I; NaN in both parts when a part of I is NaN.
std::complex<double> driveOver(double drive, std::complex<double> current) {
  // One missing part makes the whole point missing, so no half-valid impedance reaches a trace.
  if (std::isnan(current.real()) || std::isnan(current.imag())) {
    return {std::nan(""), std::nan("")};
  }
  return drive / current;
}

}  // namespace

// Each bit n of the result asks for step n. Mode 7 gives 7 (steps 0, 1, 2), and with a high
// impedance load 7 | 8 = 15, which adds step 3. Internal gives 13, that is steps 0, 2 and 3
// without the open step. Three loads is mode 8, which lacks the load bit 4, so the high impedance
// flag doesn't change its 7. Other modes expect nothing.
std::int64_t expectedStatusForMode(std::uint32_t mode, bool highImpedanceLoad) {
  std::int64_t expected = 0;
  switch (mode) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
      expected = mode;
      break;
    case impedance_mode::threeLoads:
      expected = 7;
      break;
    case impedance_mode::internal:
      expected = 13;
      break;
    default:
      break;
  }
  // The test is on the load bit of the mode, so short-only or open-only compensations never ask
  // for the fourth step.
  if (highImpedanceLoad && (mode & impedance_mode::loadStandard) != 0) {
    expected |= 8;
  }
  return expected;
}

ImpedanceModule::ImpedanceModule(threading::ExceptionCarrier& carrier, ClientSession& session,
                                 const std::string& baseDirectory, const std::string& saveText)
    : BasicCoreModule("impedanceModule", carrier, session, baseDirectory, saveText),
      sweeperSession_(session.clone()) {
  // The sweeper works on a session of its own, which has to be connected before the sweeper is
  // built on it.
  sweeperSession_->connect();
  sweeper_ = std::make_shared<Sweeper>(carrier, *sweeperSession_, baseDirectory, saveText);
  makeParameters();
}

ImpedanceModule::~ImpedanceModule() = default;

void ImpedanceModule::makeParameters() {
  ModuleParamFactory factory = paramFactory();
  // The framework writes bound members at creation; the members start as
  // the module's own values, which differ from the parameters' defaults.
  const auto members = std::make_tuple(loads_, startFrequency_, stopFrequency_, sampleCount_);
  directoryParam_ = factory.makeStringParam("directory", &baseDirectory_);
  calibrateParam_ = factory.makeBoolParam("calibrate", kSwitch, &calibrate_);
  // The callbacks turn a parameter change into cleared status bits or new defaults, so data
  // measured under old settings can't pass as complete.
  deviceParam_ = factory.makeStringParam("device", &device_, [this] { onDeviceChanged(); });
  stepParam_ = factory.makeIntParam("step", kAnyInt, 0, makeIntValueRef(&step_));
  modeParam_ = factory.makeVoidIntParam("mode", kAnyInt, 0, [this] { onModeChanged(); });
  statusParam_ = factory.makeVoidIntParam("status", kAnyInt, 0, {}, ReadOnly);
  const double rDefaults[4] = {10, 100000, 1000, 1000000};
  const double cDefaults[4] = {0, kFixtureCapacitance, kFixtureCapacitance, kFixtureCapacitance};
  for (int n = 0; n < 4; ++n) {
    // n is captured by value, so each callback clears the bit of its own load after the loop has
    // ended.
    loadRParams_[n] = factory.makeDoubleParam("loads/" + std::to_string(n) + "/r", kAnyDouble, rDefaults[n],
                                              makeValueRef(&loads_[n].first), [this, n] { onLoadChanged(n); });
  }
  for (int n = 0; n < 4; ++n) {
    loadCParams_[n] = factory.makeDoubleParam("loads/" + std::to_string(n) + "/c", kAnyDouble, cDefaults[n],
                                              makeValueRef(&loads_[n].second), [this, n] { onLoadChanged(n); });
  }
  const auto sweepChanged = [this] { onSweepSettingsChanged(); };
  startParam_ = factory.makeDoubleParam("freq/start", kAnyDouble, 0, makeValueRef(&startFrequency_), sweepChanged);
  stopParam_ = factory.makeDoubleParam("freq/stop", kAnyDouble, 0, makeValueRef(&stopFrequency_), sweepChanged);
  sampleCountParam_ =
      factory.makeIntParam("freq/samplecount", kAnyInt, 201, makeIntValueRef(&sampleCount_), sweepChanged);
  highImpedanceLoadParam_ = factory.makeVoidIntParam("highimpedanceload", kAnyInt, 0, [this] { onModeChanged(); });
  expectedStatusParam_ = factory.makeVoidIntParam("expectedstatus", kAnyInt, 0);
  messageParam_ = factory.makeVoidStringParam("message", "", {}, ReadOnly);
  commentParam_ = factory.makeVoidStringParam("comment", "");
  validationParam_ = factory.makeBoolParam("validation", kAnyInt, &validation_);
  precisionParam_ = factory.makeVoidIntParam("precision", kAnyInt, 0, [this] { onPrecisionChanged(); });
  todeviceParam_ = factory.makeBoolParam("todevice", kSwitch, &todevice_);
  progressParam_ = factory.makeVoidDoubleParam("progress", kAnyDouble, 0, {}, ReadOnly);
  saveParam_ = factory.makeVoidIntParam("save", kSwitch, 0);
  loadParam_ = factory.makeVoidIntParam("load", kSwitch, 0);
  filenameParam_ =
      factory.makeStringParam("filename", "", makeFileNameRef(nullptr, "The compensation file name"), {});
  pathParam_ = factory.makeStringParam("path", defaultSettingsDirectory(),
                                       makeFileNameRef(nullptr, "The compensation folder"), {});
  std::tie(loads_, startFrequency_, stopFrequency_, sampleCount_) = members;
}

void ImpedanceModule::onStart() {
  addChild(sweeper_);
  setPriorityOfCurrentThread(1);
}

// One pass handles the parameter changes first, then does at most one piece of work for the
// current state, then lets advanceState conclude it. A request taken in Idle is therefore worked
// on in the next pass, with the parameter changes that arrived in between already applied.
void ImpedanceModule::run() {
  processCommands();
  // Also while finished: the third load follows the device's terminal mode
  // before the next compensation is asked for.
  refreshInputSelection();
  // Without a device there are no valid paths, so requests stay pending until one is set.
  if (finished_ || device_.empty()) {
    pause(kIdlePass);
    return;
  }
  switch (state_) {
    case ImpedanceModuleState::InternalCompensation:
    case ImpedanceModuleState::UserCompensation:
      prepareCompensationStep(state_ == ImpedanceModuleState::InternalCompensation);
      break;
    case ImpedanceModuleState::Transfer:
      state_ = transferToDevice() ? ImpedanceModuleState::TransferDone : ImpedanceModuleState::Failed;
      break;
    case ImpedanceModuleState::SaveFile:
      saveUserCompensation();
      state_ = ImpedanceModuleState::SaveDone;
      break;
    case ImpedanceModuleState::LoadFile:
      loadUserCompensation();
      state_ = ImpedanceModuleState::LoadDone;
      break;
    case ImpedanceModuleState::Idle:
      pause(kIdlePass);
      break;
    // The done and failed states need no work here; advanceState turns them back into Idle in the
    // pass that set them.
    default:
      break;
  }
  advanceState();
}

// A request clears last: a caller that waits for it to clear then reads its
// outcome, and a get sees the outcome whole.
void ImpedanceModule::advanceState() {
  // The sweep is stopped before the publication lock is taken.
  if (state_ == ImpedanceModuleState::Failed && sweeperConfigured_) {
    // A sweeper without a device refuses every command.
    sweeper_->finish();
  }
  // Requests to clear are collected here and reset at the very end, after message and status are
  // written.
  std::vector<ModuleParamInt*> served;
  const auto publication = publicationLock();
  switch (state_) {
    case ImpedanceModuleState::Idle:
      takeRequest();
      break;
    case ImpedanceModuleState::InternalStepDone:
    case ImpedanceModuleState::UserStepDone:
      progressParam_->setDouble(progress_);
      messages_.progress = progress_;
      served = {calibrateParam_.get()};
      state_ = ImpedanceModuleState::Idle;
      // The shift count is masked to 0 to 63 because the step parameter accepts any integer and a
      // larger or negative shift is undefined. Finishing step 2 with status 1 gives 1 | 4 = 5.
      setStatus(status_ | (std::int64_t{1} << (step_ & 63)));
      // This has to follow the status update: nextStep looks for the first missing bit and would
      // otherwise offer the step just finished again.
      stepParam_->setInt(nextStep());
      break;
    case ImpedanceModuleState::TransferDone:
      served = {todeviceParam_.get()};
      state_ = ImpedanceModuleState::Idle;
      break;
    case ImpedanceModuleState::SaveDone:
      served = {saveParam_.get()};
      state_ = ImpedanceModuleState::Idle;
      break;
    case ImpedanceModuleState::LoadDone:
      served = {loadParam_.get()};
      state_ = ImpedanceModuleState::Idle;
      break;
    case ImpedanceModuleState::Failed:
      // Both a compensation and a transfer can end here, so both requests are cleared; a transfer
      // still waiting behind a failed compensation is dropped too.
      served = {calibrateParam_.get(), todeviceParam_.get()};
      state_ = ImpedanceModuleState::Idle;
      break;
    default:
      break;
  }
  publishMessage(false);
  statusParam_->setInt(status_);
  for (ModuleParamInt* request : served) {
    request->setInt(0);
  }
}

// Takes one request at a time in a fixed order: calibrate, todevice, save, load. The others keep
// their parameter at 1 and are seen in a later idle pass, so a compensation asked for together
// with a save is measured before it is saved.
void ImpedanceModule::takeRequest() {
  if (calibrateParam_->getInt() == 1) {
    messages_.clear();
    // Loads are checked before any device setting is touched; a refusal leaves its reason in
    // messages_ for advanceState to publish.
    if (checkCompensationLoads({mode_, highImpedanceLoad_, currentInputIsAux_, loads_}, messages_)) {
      progressParam_->setDouble(progress_);
      state_ = mode_ == impedance_mode::internal ? ImpedanceModuleState::InternalCompensation
                                                  : ImpedanceModuleState::UserCompensation;
    } else {
      state_ = ImpedanceModuleState::Failed;
    }
  } else if (todeviceParam_->getInt() == 1) {
    const std::int64_t expected = expectedStatusParam_->getInt();
    logging::LogRecord(logging::status) << "Status " << status_ << ", expected " << expected;
    // The status must equal the expected one exactly: with 7 expected, a status of 5 (open
    // missing) is refused, and so is 15.
    state_ = status_ == expected ? ImpedanceModuleState::Transfer : ImpedanceModuleState::Failed;
  } else if (saveParam_->getInt() == 1) {
    state_ = ImpedanceModuleState::SaveFile;
  } else if (loadParam_->getInt() == 1) {
    state_ = ImpedanceModuleState::LoadFile;
  }
}

// Carries out one step for internal and user compensation alike and leaves a done or failed state
// for advanceState. The output settings changed by the drive are put back afterwards.
void ImpedanceModule::prepareCompensationStep(bool internal) {
  // The step's own bit is dropped first, so a failed repeat doesn't count as done. If no other bit
  // remains, the calibration starts anew: repeating step 0 with status 1 discards the traces,
  // while repeating step 1 with status 3 keeps what step 0 stored.
  status_ &= ~(std::int64_t{1} << (step_ & 63));
  if (status_ == 0) {
    startCompensation(internal);
  }
  ClientSession& s = session();
  // From here on the paths need the output and demodulator numbers that startCompensation reads,
  // so this can't move above it.
  s.setInt(path("/$device$/sigouts/$sigout$/enables/$amplitude$"), 1);
  // The output settings are saved only at the first step of a compensation and serve the
  // restoration after every later one.
  if (status_ == 0) {
    savedOutputAmplitude_ = s.getDouble(path("/$device$/sigouts/$sigout$/amplitudes/$amplitude$"));
    savedOutputRange_ = s.getDouble(path("/$device$/sigouts/$sigout$/range"));
  }
  // Internal data must be measured without an internal correction. User data are measured on top
  // of the internal one, unless an auxiliary input carries current or voltage.
  if (internal) {
    s.setInt(path("/$device$/imps/0/calib/internal/enable"), 0);
  } else if (!currentInputIsAux_ && !voltageInputIsAux_) {
    s.setInt(path("/$device$/imps/0/calib/internal/enable"), 1);
  }
  // An active user correction would be measured into the new data.
  s.setInt(path("/$device$/imps/0/calib/user/enable"), 0);
  const bool done = runCompensationStep(step_);
  if (internal) {
    state_ = done ? ImpedanceModuleState::InternalStepDone : ImpedanceModuleState::Failed;
  } else {
    state_ = done ? ImpedanceModuleState::UserStepDone : ImpedanceModuleState::Failed;
  }
  // An amplitude of 0 counts as nothing saved, and then neither range nor amplitude is written
  // back.
  if (savedOutputAmplitude_ != 0.0) {
    s.setDouble(path("/$device$/sigouts/$sigout$/range"), savedOutputRange_);
    s.setDouble(path("/$device$/sigouts/$sigout$/amplitudes/$amplitude$"), savedOutputAmplitude_);
  }
}

// The first step of a new compensation: the device's demodulators and
// delays, the sweep and fresh calibration data with one trace per
// combination measured.
void ImpedanceModule::startCompensation(bool internal) {
  ClientSession& s = session();
  // These four numbers come first because path() puts them into later node paths.
  voltageDemod_ = s.getInt(path("/$device$/imps/0/voltage/demodselect"));
  currentDemod_ = s.getInt(path("/$device$/imps/0/current/demodselect"));
  outputDemod_ = s.getInt(path("/$device$/imps/0/output/demod"));
  outputSelect_ = s.getInt(path("/$device$/imps/0/output/select"));
  std::vector<double> delays;
  // The krt family gets an empty delay list; the others get two values.
  if (deviceFamily_ != family::krt) {
    delays.push_back(s.getDouble(path("/$device$/system/compdelay/delays/0")));
    delays.push_back(s.getDouble(path("/$device$/system/compdelay/delays/1")));
  }
  s.setInt(path("/$device$/imps/0/enable"), 1);
  if (s.getInt(path("/$device$/system/impedance/filter")) == 0) {
    s.setInt(path("/$device$/system/impedance/application"), 0);
  }
  // The limits are applied here because a stop frequency above the maximum is only reported when
  // it is set. The start stays at least 10 Hz below the maximum: for a maximum of 5 MHz a start of
  // 10 MHz becomes 4999990 Hz.
  stopFrequency_ = std::min(stopFrequency_, maxFrequency_);
  startFrequency_ = std::min(startFrequency_, maxFrequency_ - 10);
  // Both signs are kept for storeTraceResult, which applies them to the raw demodulator values.
  voltageInvert_ = s.getInt(path("/$device$/imps/0/voltage/invert")) != 0;
  currentInvert_ = s.getInt(path("/$device$/imps/0/current/invert")) != 0;
  calibration_ = ImpedanceCalibration{};
  calibration_.device = device_;
  calibration_.compDelay = delays;
  calibration_.writeDefaultFrequencyLimits();
  // Automatic input ranging is off for internal data, since each trace is measured in the fixed
  // ranges of its combination. User compensation turns it on.
  if (internal) {
    s.setInt(path("/$device$/imps/0/mode"), 0);
    s.setInt(path("/$device$/imps/0/auto/inputrange"), 0);
    s.setInt(path("/$device$/imps/0/auto/bw"), 0);
    calibration_.mode = impedance_mode::internal;
  } else {
    updateAuxInputFlags();
    s.setInt(path("/$device$/imps/0/auto/inputrange"), 1);
    s.setInt(path("/$device$/imps/0/auto/bw"), 0);
    calibration_.mode = mode_;
  }
  const std::size_t traces = internal ? internalCombinations_.size() : handledTraceCount();
  const ValuePair shortLoad = loadImpedance(0);
  const ValuePair open = openLoad();
  for (std::size_t t = 0; t < traces; ++t) {
    // The sample count fixes the slot length now, and storeTraceResult later refuses a sweep with
    // fewer points. A negative count becomes 0 instead of wrapping to a huge size.
    ImpedanceCalibTrace trace("", static_cast<std::size_t>(std::max<std::int64_t>(sampleCount_, 0)));
    // These are starting values; storing a measured step replaces the ones that belong to it.
    trace.shortRL = trace.short2TRL = shortLoad;
    trace.openRC = trace.open2TRC = open;
    trace.loadRC = trace.load2TRC = loads_[2];
    calibration_.traces.push_back(std::move(trace));
  }
}

// Placeholders are filled from the members at the time of the call, so a path built before a
// change of device or output selection must not be reused after it.
NodePath ImpedanceModule::path(const std::string& pathTemplate) const {
  PathSubstitutions substitutions("device", device_);
  substitutions.set("vDemod", std::to_string(voltageDemod_));
  substitutions.set("cDemod", std::to_string(currentDemod_));
  substitutions.set("sigout", std::to_string(outputSelect_));
  substitutions.set("amplitude", std::to_string(outputDemod_));
  return NodePath(substitutions.resolve(pathTemplate));
}

// Keeps the member and the parameter in step. Code that changes status_ directly relies on
// advanceState to publish it.
void ImpedanceModule::setStatus(std::int64_t status) {
  status_ = status;
  statusParam_->setInt(status);
}

void ImpedanceModule::publishMessage(bool withProgress) {
  messageParam_->setString(messages_.compose(withProgress));
}

// Only the step of the changed load becomes invalid: with status 7, a new load 1 leaves 5.
void ImpedanceModule::onLoadChanged(int load) { setStatus(status_ & ~(std::int64_t{1} << load)); }

void ImpedanceModule::onPrecisionChanged() {
  precision_ = static_cast<std::int32_t>(precisionParam_->getInt());
}

void ImpedanceModule::onModeChanged() {
  const auto mode = static_cast<std::uint32_t>(modeParam_->getInt());
  const bool highImpedanceLoad = highImpedanceLoadParam_->getInt() != 0;
  // Two parameters share this callback; setting either to its present value must not throw away
  // finished steps.
  if (mode == mode_ && highImpedanceLoad == highImpedanceLoad_) {
    return;
  }
  const std::uint32_t oldMode = mode_;
  mode_ = mode;
  highImpedanceLoad_ = highImpedanceLoad;
  messages_.clear();
  setStatus(0);
  // The order matters: nextStep compares the cleared status with the new expected one, so both
  // must be set before the step is chosen.
  expectedStatusParam_->setInt(expectedStatusForMode(mode_, highImpedanceLoad_));
  stepParam_->setInt(nextStep());
  const bool wasInternal = oldMode == impedance_mode::internal;
  const bool isInternal = mode == impedance_mode::internal;
  // The capacitances change only when internal mode is left or entered. Switching between two user
  // modes keeps the values that were set.
  if (wasInternal && !isInternal) {
    for (auto& param : loadCParams_) {
      param->setDouble(0.0);
    }
  } else if (isInternal && !wasInternal) {
    loadCParams_[0]->setDouble(0.0);
    for (int n = 1; n < 4; ++n) {
      loadCParams_[n]->setDouble(kFixtureCapacitance);
    }
  }
}

void ImpedanceModule::onSweepSettingsChanged() {
  // All traces share one frequency grid, so a new grid invalidates every step at once, unlike a
  // changed load.
  if (status_ != 0) {
    messages_.clear();
    report(messages_, 0, "Calibration data were invalidated due to change in calibration settings.");
    setStatus(0);
  }
  // Too high a stop frequency is only reported and stays in the parameter; startCompensation
  // lowers the member before measuring.
  if (stopFrequency_ > maxFrequency_) {
    const SiPrefix prefix = siPrefix(maxFrequency_, "&#8486;");
    char text[128];
    std::snprintf(text, sizeof text, "Please choose a stop frequency below %0.0f %sHz.",
                  maxFrequency_ * prefix.factor, prefix.prefix.c_str());
    report(messages_, 0, text);
  }
  // Unlike the stop frequency, too many points are corrected at once, in the parameter itself.
  if (sampleCount_ > kMaxSampleCount) {
    sampleCountParam_->setInt(kMaxSampleCount);
    report(messages_, 0, "Maximum 1500 points are allowed for the user compensation.");
  }
}

// The order is fixed: the range tables depend on the family, and for tv also on the board
// revision, so both are read before setupRangeTables. The frequency defaults come last and replace
// the start and stop frequency set there.
void ImpedanceModule::onDeviceChanged() {
  setStatus(0);
  if (!device_.empty()) {
    deviceFamily_ = getDeviceType(session(), device_).family();
    if (deviceFamily_ == family::tv) {
      const std::vector<std::uint8_t> revision = session().getByte(path("/$device$/system/boardrevisions/0"));
      hardwareRevision_.assign(revision.begin(), revision.end());
    }
  }
  setupRangeTables();
  setupFrequencyDefaults();
}

void ImpedanceModule::setupRangeTables() {
  // Cleared first, because only a tv device with a known revision sets them again; otherwise the
  // references of the previous device would stay.
  internalOpenReference_.clear();
  openReferenceSet_ = nullptr;
  RangeTables tables = rangeTablesFor(deviceFamily_);
  internalCombinations_ = std::move(tables.internal);
  userCombinations_ = std::move(tables.user);
  highImpedanceCombinations_ = std::move(tables.highImpedance);
  const FamilyDefaults* defaults = familyDefaultsFor(deviceFamily_);
  // A family without defaults keeps the members below at their earlier values; only the
  // combination tables have been replaced.
  if (defaults == nullptr) {
    if (deviceFamily_ == family::plx) {
      logging::LogRecord(logging::warning) << kPlxNotImplemented;
    } else {
      logging::LogRecord(logging::error) << kIllegalDeviceType;
    }
    return;
  }
  startFrequency_ = defaults->startFrequency;
  stopFrequency_ = defaults->stopFrequency;
  sampleCount_ = defaults->sampleCount;
  // For tv the open capacitance depends on the board revision. With an unknown revision the
  // earlier value stays and no reference is set.
  if (deviceFamily_ != family::tv) {
    openCapacitance_ = defaults->openCapacitance;
  } else {
    const TvRevisionChoice choice = tvRevisionChoice(hardwareRevision_);
    if (choice.known) {
      openCapacitance_ = choice.openCapacitance;
      openReferenceSet_ = choice.reference;
      internalOpenReference_ = choice.reference->points();
    } else {
      logging::LogRecord(logging::warning) << "Found hardware version 1.5. This should not happen. Please report.";
    }
  }
  fixtureCapacitance_ = defaults->fixtureCapacitance;
  openResistance_ = defaults->openResistance;
  voltageInput_ = defaults->voltageInput;
  currentInput_ = defaults->currentInput;
  outputChannel_ = defaults->outputChannel;
}

// Gives tv devices a range from 80 Hz to the smaller of 10 MHz and the device's maximum, so a
// maximum of 5 MHz stops at 5 MHz. The other families get 1 kHz to 100 MHz, also those that are
// logged as unsupported.
void ImpedanceModule::setupFrequencyDefaults() {
  maxFrequency_ = session().getDouble(path("/$device$/system/properties/maxfreq"));
  double start = kOtherFamilyStart;
  double stop = kOtherFamilyStop;
  if (deviceFamily_ == family::tv) {
    stop = std::min(maxFrequency_, kTvStop);
    start = kTvStart;
  } else if (deviceFamily_ == family::plx) {
    logging::LogRecord(logging::warning) << kPlxNotImplemented;
  } else if (deviceFamily_ != family::krt) {
    logging::LogRecord(logging::error) << kIllegalDeviceType;
  }
  // Both members first: the start's check must see the stop this device gets.
  startFrequency_ = start;
  stopFrequency_ = stop;
  setSweepParameter(*startParam_, start);
  setSweepParameter(*stopParam_, stop);
  expectedStatusParam_->setInt(expectedStatusForMode(mode_, highImpedanceLoad_));
}

void ImpedanceModule::setSweepParameter(ModuleParamDouble& param, double value) {
  // The comparison has to come before the write, as the old value is gone afterwards. Only a real
  // change invalidates the data through onSweepSettingsChanged.
  const bool changed = doubleValueChanged(param.getDouble(), value);
  param.set(value, true);
  // An unchanged parameter leaves its member alone: set it all the same.
  (&param == startParam_.get() ? startFrequency_ : stopFrequency_) = value;
  if (changed) {
    onSweepSettingsChanged();
  }
}

// The lowest step that is expected but not done: with 13 expected and status 1, step 1 isn't asked
// for, so the answer is 2. When nothing is missing or nothing is expected, the current step stays.
// The result is capped at 3, the last step.
std::int64_t ImpedanceModule::nextStep() const {
  const std::int64_t expected = expectedStatusParam_->getInt();
  std::int64_t next = step_;
  if (status_ != expected && expected != 0) {
    for (std::int64_t n = 0; n < 4; ++n) {
      const std::int64_t bit = std::int64_t{1} << n;
      if ((expected & bit) != 0 && (status_ & bit) == 0) {
        next = n;
        break;
      }
    }
  }
  return std::min<std::int64_t>(next, 3);
}

// Gives the nominal resistance and reactive part of the standard for a step. Loads 2 and 3 always
// come from the parameters, loads 0 and 1 only in the three-load mode. Otherwise type 0 is an
// ideal short {0, 0} and type 1 an open: 1e18 ohms without capacitance for user modes, and for
// internal mode the family's resistance with the open and fixture capacitances added.
ValuePair ImpedanceModule::loadImpedance(std::int64_t type) const {
  if (type == 2 || type == 3) {
    return loads_[static_cast<std::size_t>(type)];
  }
  if (mode_ == impedance_mode::threeLoads) {
    return type == 0 || type == 1 ? loads_[static_cast<std::size_t>(type)] : ValuePair{0, 0};
  }
  if (type == 1) {
    return mode_ == impedance_mode::internal
               ? ValuePair{openResistance_, openCapacitance_ + fixtureCapacitance_}
               : ValuePair{1e18, 0};
  }
  return {0, 0};
}

// Inputs 8 and 9 are the auxiliary ones. The flags are as recent as the input members, which
// refreshInputSelection reads from the device in every pass.
void ImpedanceModule::updateAuxInputFlags() {
  currentInputIsAux_ = currentInput_ >= 8;
  voltageInputIsAux_ = voltageInput_ >= 8;
}

// Reads the device settings into savedSettings_ and marks them as present. The auxiliary flags at
// the end follow the input members, not the selections saved here.
void ImpedanceModule::snapshotDeviceSettings() {
  savedSettings_.saved = true;
  ClientSession& s = session();
  savedSettings_.impedanceMode = s.getInt(path("/$device$/imps/0/mode"));
  savedSettings_.autoInputRange = s.getInt(path("/$device$/imps/0/auto/inputrange"));
  savedSettings_.cableLength = s.getDouble(path("/$device$/system/impedance/calib/cablelength"));
  savedSettings_.internalEnable = s.getInt(path("/$device$/imps/0/calib/internal/enable"));
  savedSettings_.userEnable = s.getInt(path("/$device$/imps/0/calib/user/enable"));
  savedSettings_.voltageInvert = s.getInt(path("/$device$/imps/0/voltage/invert")) != 0;
  savedSettings_.currentInvert = s.getInt(path("/$device$/imps/0/current/invert")) != 0;
  savedSettings_.currentInputSelect = static_cast<std::uint32_t>(s.getInt(path("/$device$/imps/0/current/inputselect")));
  savedSettings_.voltageInputSelect = static_cast<std::uint32_t>(s.getInt(path("/$device$/imps/0/voltage/inputselect")));
  updateAuxInputFlags();
}

void ImpedanceModule::refreshInputSelection() {
  if (device_.empty()) {
    return;
  }
  const std::int64_t mode = session().getInt(path("/$device$/imps/0/mode"));
  // The load is adjusted only when the mode differs from the last one seen, so a value set by hand
  // afterwards isn't overwritten in the next pass.
  if (mode != lastImpedanceMode_) {
    lastImpedanceMode_ = mode;
    // The third load's usual value differs between four- and two-terminal measurements.
    const double load = loadRParams_[2]->getDouble();
    // Only the usual value of the other mode is exchanged: going from mode 0 to 1 turns 1000 into
    // 100000, but a load of 470 stays.
    if (mode == 0 && !doubleValueChanged(load, 100000.0)) {
      loadRParams_[2]->setDouble(1000.0);
    } else if (mode == 1 && !doubleValueChanged(load, 1000.0)) {
      loadRParams_[2]->setDouble(100000.0);
    }
  }
  voltageInput_ = session().getInt(path("/$device$/imps/0/voltage/inputselect"));
  currentInput_ = session().getInt(path("/$device$/imps/0/current/inputselect"));
}

// Sets the input ranges and output amplitude for one trace and returns the amplitude used.
// storeTraceResult needs exactly that value to turn measured currents into two-terminal
// impedances.
double ImpedanceModule::prepareTraceDrive(const RangeCombination& combination, double loadResistance) {
  double a0 = session().getDouble(path("/$device$/sigouts/$sigout$/amplitudes/$amplitude$"));
  // Internal compensation starts from a fixed 0.3, independent of the amplitude set on the device;
  // the family's bounds may still lower it.
  if (mode_ == impedance_mode::internal) {
    a0 = 0.3;
  }
  switch (deviceFamily_) {
    case family::krt:
      return krtDrive(combination, loadResistance, a0);
    case family::tv:
      return tvDrive(combination, loadResistance, a0);
    case family::plx:
      logging::LogRecord(logging::warning) << kPlxNotImplemented << ".";
      return a0;
    default:
      logging::LogRecord(logging::error) << kIllegalDeviceType << ".";
      return a0;
  }
}

double ImpedanceModule::krtDrive(const RangeCombination& c, double r, double a0) {
  ClientSession& s = session();
  for (const auto& [node, gain] : {std::pair<const char*, std::int64_t>{"/$device$/keltas/0/tamp/0/currentgain", c.currentGain},
                                   {"/$device$/keltas/0/tamp/0/voltagegain", c.voltageGain}}) {
    // Gains are written only when they differ, because each write costs a settling pause.
    if (s.getInt(path(node)) != gain) {
      s.setInt(path(node), gain);
      pause(waits_.settle);
    }
  }
  const double offset = s.getDouble(path("/$device$/keltas/0/tamp/0/offset"));
  // The tolerance of 1e-7 keeps rounding in the value read back from causing a write and a pause
  // for every trace.
  if (std::fabs(offset - c.taOffset) > 1e-7) {
    s.setDouble(path("/$device$/keltas/0/tamp/0/offset"), c.taOffset);
    logging::LogRecord(logging::status) << "Changed TA offset from " << offset << " to " << c.taOffset;
    pause(waits_.settle);
  }
  s.setDouble(path("/$device$/sigins/0/range"), c.currentInputRange);
  s.setDouble(path("/$device$/sigins/1/range"), c.voltageRange);
  currentRange_ = c.currentInputRange;
  voltageRange_ = c.voltageRange;
  if (mode_ == impedance_mode::internal) {
    logging::LogRecord(logging::status) << "Current input range set to " << c.currentInputRange
                                        << ", voltage input range set to " << c.voltageRange << ".";
  }
  // Limits the source so that at most half of the current range flows through the load and 50 ohms
  // in series, and the load sees at most half of the voltage range. With r 1000 and a current
  // range of 0.001 the current bound is 0.5 * 0.001 * 1050 = 0.525.
  const double amplitude = boundedAmplitude(a0, 0.5 * c.currentRange * (r + 50), r, c.voltageRange, 0.5, 50);
  s.setDouble(path("/$device$/sigouts/$sigout$/amplitudes/$amplitude$"), amplitude);
  return amplitude;
}

double ImpedanceModule::tvDrive(const RangeCombination& c, double r, double a0) {
  ClientSession& s = session();
  s.setDouble(path("/$device$/currins/0/range"), c.currentRange);
  s.setDouble(path("/$device$/sigins/0/range"), c.voltageRange);
  currentRange_ = c.currentInputRange;
  voltageRange_ = c.voltageRange;
  if (mode_ == impedance_mode::internal) {
    logging::LogRecord(logging::status) << "Current input range set to " << c.currentRange
                                        << ", voltage input range set to " << c.voltageRange << ".";
  }
  // The same limits with 90 % of the ranges and 100 ohms in series. For a short and a current
  // range of 0.01 the bound is 0.9 * 0.01 * 100 = 0.9.
  const double amplitude = boundedAmplitude(a0, 0.9 * c.currentRange * (r + 100), r, c.voltageRange, 0.9, 100);
  s.setDouble(path("/$device$/sigouts/$sigout$/amplitudes/$amplitude$"), amplitude);
  // The output range follows the amplitude so that it fills 90 % of it: 0.27 gives a range of 0.3.
  s.setDouble(path("/$device$/sigouts/$sigout$/range"), amplitude / 0.9);
  return amplitude;
}

// Measures one trace from start to end: drive, settling, sweep, progress, storage. It returns true
// when it gets through; cancellation and unusable sweep results leave it as exceptions. The caller
// passes the same measuredCount for all traces of a step, since the overall progress is built on
// it.
bool ImpedanceModule::measureCalibrationTrace(std::int64_t step, std::uint64_t traceIndex,
                                              const RangeCombination& combination, bool twoTerminal,
                                              std::uint64_t& measuredCount, std::uint64_t totalCount,
                                              bool validate) {
  const ValuePair target = loadImpedance(step_);
  const double amplitude = prepareTraceDrive(combination, target.first);
  // The new ranges and amplitude need time to settle, or the first points of the sweep would still
  // show the change.
  std::this_thread::sleep_for(waits_.settle);
  sweeper_->execute();
  // At least 1, so that a total of 0 can't cause a division by zero.
  const double total = static_cast<double>(std::max<std::uint64_t>(totalCount, 1));
  // Each trace owns an equal share of the progress. With one of four traces measured and the sweep
  // half done, progress is 0.5 / 4 + 1 / 4 = 0.375. The count is raised already here, before the
  // sweep has ended.
  const double base = static_cast<double>(measuredCount++) / total;
  double published = 0;
  for (std::uint64_t n = 0; !sweeper_->finished(); ++n) {
    // Cancelling leaves before anything is stored, so the trace keeps its former content.
    if (cancelRequested_) {
      BOOST_THROW_EXCEPTION(QVInterruptException());
    }
    std::this_thread::sleep_for(waits_.poll);
    const double sweep = sweeper_->progress();
    const double progress = sweep / total + base;
    progress_ = progress;
    if (n % 128 == 0) {
      char text[96];
      std::snprintf(text, sizeof text, "Calibration progress %0.0f%% (%0.0f%%)", progress * 100, sweep * 100);
      logging::LogRecord(logging::debug) << text;
    }
    // Parameter and message are updated only after more than one percent of progress, not at every
    // poll.
    if (progress - published > 0.01) {
      progressParam_->setDouble(progress);
      messages_.progress = progress;
      publishMessage(true);
      published = progress;
    }
  }
  PathNodeMap results;
  sweeper_->read(results);
  storeTraceResult(results, step, traceIndex, combination, twoTerminal, amplitude, target, validate);
  return true;
}

// Sorts the sweep result into the slots of one trace. All lookups and length checks come before
// the first write, so an Exception leaves the trace as it was.
void ImpedanceModule::storeTraceResult(const PathNodeMap& results, std::int64_t step, std::uint64_t traceIndex,
                                       const RangeCombination& combination, bool twoTerminal, double amplitude,
                                       ValuePair target, bool validate) {
  const std::string impedancePath = path("/$device$/imps/0/sample").str();
  const std::string voltagePath = path("/$device$/demods/$vDemod$/sample").str();
  const std::string currentPath = path("/$device$/demods/$cDemod$/sample").str();
  CoreSweeperWave impedance = sweepWave(results, impedancePath);
  CoreSweeperWave voltage = sweepWave(results, voltagePath);
  CoreSweeperWave current = sweepWave(results, currentPath);
  if (traceIndex >= calibration_.traces.size()) {
    BOOST_THROW_EXCEPTION(Exception("Impedance trace '" + std::to_string(traceIndex) + "' does not exist; there are " +
                                    std::to_string(calibration_.traces.size()) + "."));
  }
  ImpedanceCalibTrace& trace = calibration_.traces[traceIndex];
  // Slot 0 stands for all slots, which were created with the same length.
  const std::size_t n = trace.zData[0].size();
  const auto& grid = signalOfLength(impedance.doubleSignal("grid"), impedancePath, "grid", n);
  const auto& realZ = signalOfLength(impedance.doubleSignal("realz"), impedancePath, "realz", n);
  const auto& imagZ = signalOfLength(impedance.doubleSignal("imagz"), impedancePath, "imagz", n);
  const auto& flags = signalOfLength(impedance.integerSignal("flags"), impedancePath, "flags", n);
  const auto& currentX = signalOfLength(current.doubleSignal("x"), currentPath, "x", n);
  const auto& currentY = signalOfLength(current.doubleSignal("y"), currentPath, "y", n);
  const auto& voltageX = signalOfLength(voltage.doubleSignal("x"), voltagePath, "x", n);
  const auto& voltageY = signalOfLength(voltage.doubleSignal("y"), voltagePath, "y", n);
  // The trace keeps its own length: its slots were sized for the sweep.
  trace.frequency.assign(grid.begin(), grid.begin() + static_cast<std::ptrdiff_t>(n));
  const auto z = [&](std::size_t i) { return std::complex<double>(realZ[i], imagZ[i]); };
  const auto fill = [&](std::size_t slot, const std::function<std::complex<double>(std::size_t)>& value) {
    for (std::size_t i = 0; i < n; ++i) {
      trace.zData[slot][i] = value(i);
    }
  };
  const bool internal = mode_ == impedance_mode::internal;
  const bool loadStep = step == 2 || step == 3;
  if (step < 0 || step > 3) {
    logging::LogRecord(logging::error) << "Illegal impedance calibration step.";
    messages_.add(2, "Illegal impedance calibration step.");
  } else if (twoTerminal && internal) {
    if (step == 0) {
      fill(4, z);
      trace.short2TRL = target;
    } else if (loadStep) {
      fill(5, z);
      trace.load2TRC = target;
    }
  } else {
    // The output amplitude scaled by both gains, as the voltage to divide by the measured current.
    // Gains of 10 and 1 with an amplitude of 0.1 give 1. An inverted current input changes the
    // sign of the current, and negating the drive cancels that in the quotient.
    double drive = static_cast<double>(combination.currentGain * combination.voltageGain) * amplitude;
    drive = currentInvert_ ? -drive : drive;
    const auto overCurrent = [&](std::size_t i) {
      return driveOver(drive, std::complex<double>(currentX[i], currentY[i]));
    };
    // One sweep of the short serves three slots: the impedance itself, the common mode from the
    // voltage demodulator, and the two-terminal value from drive over current.
    if (step == 0) {
      fill(0, z);
      const double sign = voltageInvert_ ? -1.0 : 1.0;
      fill(3, [&](std::size_t i) { return sign * std::complex<double>(voltageX[i], voltageY[i]); });
      trace.shortRL = trace.short2TRL = target;
      fill(4, overCurrent);
    } else if (step == 1) {
      // Only slot 1 is filled.
      fill(1, z);
      trace.openRC = target;
    } else {
      // Steps 2 and 3 share slots 2 and 5, so within one trace the later of them replaces the data
      // and nominal load of the earlier.
      fill(2, z);
      trace.loadRC = trace.load2TRC = target;
      fill(5, overCurrent);
    }
  }
  // The signals are cut to the trace's n points, so that all four lists given to the validation
  // have the same length. The ranges passed along are those the drive set for this trace.
  if (validate) {
    const std::vector<std::int64_t> pointFlags(flags.begin(), flags.begin() + static_cast<std::ptrdiff_t>(n));
    const std::vector<double> validatedGrid(trace.frequency);
    const std::vector<double> validatedReal(realZ.begin(), realZ.begin() + static_cast<std::ptrdiff_t>(n));
    const std::vector<double> validatedImag(imagZ.begin(), imagZ.begin() + static_cast<std::ptrdiff_t>(n));
    // The validation setting takes effect only while both inputs are the dedicated ones.
    validateTrace({mode_, step, currentRange_, voltageRange_},
                  {validatedGrid, validatedReal, validatedImag, pointFlags}, target, twoTerminal,
                  validation_ && !currentInputIsAux_ && !voltageInputIsAux_, messages_, calibration_.mode);
  }
}

}  // namespace qvn
