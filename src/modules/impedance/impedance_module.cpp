#include "modules/impedance/impedance_module.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <limits>

#include "foundation/filesystem/user_folder.hpp"
#include "foundation/logging/log_record.hpp"
#include "foundation/path_substitutions.hpp"
#include "session/client_session.hpp"
#include "session/value_text.hpp"

namespace qvn {
namespace {

constexpr double kDoubleMax = std::numeric_limits<double>::max();
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
constexpr ModuleParamLimits<double> kAnyDouble{-kDoubleMax, kDoubleMax};
constexpr ModuleParamLimits<std::int64_t> kAnyInt{kInt64Min, kInt64Max};
constexpr ModuleParamLimits<std::int64_t> kSwitch{0, 1};

constexpr double kFixtureCapacitance = 6.57e-15;
constexpr std::int64_t kMaxSampleCount = 1500;
constexpr double kOtherFamilyStart = 1000.0;
constexpr double kOtherFamilyStop = 100000000.0;
constexpr double kTvStop = 10000000.0;
constexpr double kTvStart = 80.0;
constexpr std::chrono::milliseconds kIdlePass{10};
constexpr const char* kPlxNotImplemented = "Impedance Analyzer not implemented for PLX device family";
constexpr const char* kIllegalDeviceType = "Illegal device type";

}  // namespace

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
  if (highImpedanceLoad && (mode & impedance_mode::loadStandard) != 0) {
    expected |= 8;
  }
  return expected;
}

ImpedanceModule::ImpedanceModule(threading::ExceptionCarrier& carrier, ClientSession& session,
                                 const std::string& baseDirectory, const std::string& saveText)
    : BasicCoreModule("impedanceModule", carrier, session, baseDirectory, saveText),
      sweeperSession_(session.clone()) {
  sweeperSession_->connect();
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
  deviceParam_ = factory.makeStringParam("device", &device_, [this] { onDeviceChanged(); });
  stepParam_ = factory.makeIntParam("step", kAnyInt, 0, makeIntValueRef(&step_));
  modeParam_ = factory.makeVoidIntParam("mode", kAnyInt, 0, [this] { onModeChanged(); });
  statusParam_ = factory.makeVoidIntParam("status", kAnyInt, 0, {}, ReadOnly);
  const double rDefaults[4] = {10, 100000, 1000, 1000000};
  const double cDefaults[4] = {0, kFixtureCapacitance, kFixtureCapacitance, kFixtureCapacitance};
  for (int n = 0; n < 4; ++n) {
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
  filenameParam_ = factory.makeVoidStringParam("filename", "");
  pathParam_ = factory.makeVoidStringParam("path", defaultSettingsDirectory());
  std::tie(loads_, startFrequency_, stopFrequency_, sampleCount_) = members;
}

void ImpedanceModule::onStart() { setPriorityOfCurrentThread(1); }

void ImpedanceModule::run() {
  processCommands();
  if (!finished_ && !device_.empty()) {
    publishMessage(false);
    statusParam_->setInt(status_);
  }
  // A set or command ends the pause at once.
  const auto until = std::chrono::steady_clock::now() + kIdlePass;
  while (!wakeRequested() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

NodePath ImpedanceModule::path(const std::string& pathTemplate) const {
  return NodePath(PathSubstitutions("device", device_).resolve(pathTemplate));
}

void ImpedanceModule::setStatus(std::int64_t status) {
  status_ = status;
  statusParam_->setInt(status);
}

void ImpedanceModule::publishMessage(bool withProgress) {
  messageParam_->setString(messages_.compose(withProgress));
}

void ImpedanceModule::onLoadChanged(int load) { setStatus(status_ & ~(std::int64_t{1} << load)); }

void ImpedanceModule::onPrecisionChanged() {
  precision_ = static_cast<std::int32_t>(precisionParam_->getInt());
}

void ImpedanceModule::onModeChanged() {
  const auto mode = static_cast<std::uint32_t>(modeParam_->getInt());
  const bool highImpedanceLoad = highImpedanceLoadParam_->getInt() != 0;
  if (mode == mode_ && highImpedanceLoad == highImpedanceLoad_) {
    return;
  }
  const std::uint32_t oldMode = mode_;
  mode_ = mode;
  highImpedanceLoad_ = highImpedanceLoad;
  messages_.clear();
  setStatus(0);
  expectedStatusParam_->setInt(expectedStatusForMode(mode_, highImpedanceLoad_));
  stepParam_->setInt(nextStep());
  const bool wasInternal = oldMode == impedance_mode::internal;
  const bool isInternal = mode == impedance_mode::internal;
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
  if (status_ != 0) {
    messages_.clear();
    report(messages_, 0, "Calibration data were invalidated due to change in calibration settings.");
    setStatus(0);
  }
  if (stopFrequency_ > maxFrequency_) {
    const SiPrefix prefix = siPrefix(maxFrequency_, "&#8486;");
    char text[128];
    std::snprintf(text, sizeof text, "Please choose a stop frequency below %0.0f %sHz.",
                  maxFrequency_ * prefix.factor, prefix.prefix.c_str());
    report(messages_, 0, text);
  }
  if (sampleCount_ > kMaxSampleCount) {
    sampleCountParam_->setInt(kMaxSampleCount);
    report(messages_, 0, "Maximum 1500 points are allowed for the user compensation.");
  }
}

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
  internalOpenReference_.clear();
  openReferenceSet_ = nullptr;
  RangeTables tables = rangeTablesFor(deviceFamily_);
  internalCombinations_ = std::move(tables.internal);
  userCombinations_ = std::move(tables.user);
  highImpedanceCombinations_ = std::move(tables.highImpedance);
  const FamilyDefaults* defaults = familyDefaultsFor(deviceFamily_);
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
  const bool changed = doubleValueChanged(param.getDouble(), value);
  param.set(value, true);
  // An unchanged parameter leaves its member alone: set it all the same.
  (&param == startParam_.get() ? startFrequency_ : stopFrequency_) = value;
  if (changed) {
    onSweepSettingsChanged();
  }
}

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

}  // namespace qvn
