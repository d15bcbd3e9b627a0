/*
 * Runs one step of an impedance compensation: sets up the sweeper, measures the traces the step
 * needs and reports the outcome. runCompensationStep takes a snapshot of the device settings when
 * status_ is 0 and otherwise puts changed settings back. Then measureStepTraces sweeps the range
 * combinations, and a last check rejects the step if a setting moved meanwhile. Guard objects
 * change settings around the sweeps and write them back at scope end, which has to come before
 * that last check, since it reads some of the same nodes.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/exception.hpp"
#include "foundation/logging/log_record.hpp"
#include "foundation/path_substitutions.hpp"
#include "modules/impedance/impedance_module.hpp"
#include "modules/impedance/open_freq_limits.hpp"
#include "session/client_session.hpp"

namespace qvn {
namespace {

// A device setting that a compensation changes for a while. The restore at
// scope end is logged when it fails, never passed on; a failing change at
// construction is.
class StepSettingGuard {
 public:
  StepSettingGuard(ClientSession& session, const std::string& device, const char* restoreFailure)
      : session_(session), substitutions_("device", device), restoreFailure_(restoreFailure) {}
  // A copy would write the setting back a second time, at the end of its own scope.
  StepSettingGuard(const StepSettingGuard&) = delete;
  StepSettingGuard& operator=(const StepSettingGuard&) = delete;

 protected:
  void set(const char* node, std::int64_t value) {
    session_.setInt(NodePath(substitutions_.resolve(node)), value);
  }
  // Called from destructors, which may run while another exception unwinds the stack; an exception
  // leaving here would end the program. The derived destructors make the call, while session_ and
  // substitutions_ of the base still exist.
  void restore(const char* node, std::int64_t value) noexcept {
    try {
      set(node, value);
    } catch (...) {
      logging::LogRecord(logging::warning) << restoreFailure_;
    }
  }

 private:
  ClientSession& session_;
  PathSubstitutions substitutions_;
  // The text is not copied and must outlive the guard; the derived classes pass string literals.
  const char* restoreFailure_;
};

// TV only: the voltage input is off while two-terminal traces are measured.
class VoltageInputOffGuard : public StepSettingGuard {
 public:
  VoltageInputOffGuard(ClientSession& session, const std::string& device, DeviceFamily family)
      : StepSettingGuard(session, device, "Could not turn voltage on after 2T compensation.") {
    if (family == family::tv) {
      set("/$device$/sigins/0/on", 0);
      switchedOff_ = true;
    }
  }
  ~VoltageInputOffGuard() {
    if (switchedOff_) {
      restore("/$device$/sigins/0/on", 1);
    }
  }

 private:
  // Stays false for the other families, so that scope end does not switch on an input this guard
  // did not touch.
  bool switchedOff_ = false;
};

// Holds imps/0/mode at 1 for its lifetime and then writes 0, the value measureStepTraces sets
// before the four-terminal pass of an internal calibration.
class TwoTerminalModeGuard : public StepSettingGuard {
 public:
  TwoTerminalModeGuard(ClientSession& session, const std::string& device)
      : StepSettingGuard(session, device, "Could not change impedance mode after compensation.") {
    set("/$device$/imps/0/mode", 1);
  }
  ~TwoTerminalModeGuard() { restore("/$device$/imps/0/mode", 0); }
};

// Holds imps/0/auto/inputrange at 0 while a load trace is measured. Scope end writes 1, a fixed
// value and not one read beforehand.
class FixedInputRangeGuard : public StepSettingGuard {
 public:
  FixedInputRangeGuard(ClientSession& session, const std::string& device)
      : StepSettingGuard(session, device, "Could not change back to auto mode after compensation.") {
    set("/$device$/imps/0/auto/inputrange", 0);
    set("/$device$/sigins/0/autorange", 1);
  }
  ~FixedInputRangeGuard() { restore("/$device$/imps/0/auto/inputrange", 1); }
};

// Selects how a setting is read and compared: real with a small tolerance, flag by zero or
// nonzero, integer exactly.
enum class SettingKind { integer, real, flag };

// A setting a compensation needs unchanged from its first step on.
struct CheckedSetting {
  const char* node;
  // Begins with a line break, because the lines are appended directly to a message.
  const char* line;
  SettingKind kind;
  // Each row of the table sets one of these four member pointers and leaves the others null. A row
  // of kind real must set this one, which checkSettingsUnchanged uses without a test; savedInteger
  // picks among the other three.
  double SavedDeviceSettings::*real;
  std::int64_t SavedDeviceSettings::*integer;
  bool SavedDeviceSettings::*flag;
  std::uint32_t SavedDeviceSettings::*selector;
};

const CheckedSetting kCheckedSettings[] = {
    {"/$device$/imps/0/mode", "\nPlease do not change 2T/4T mode during compensation.", SettingKind::integer,
     nullptr, &SavedDeviceSettings::impedanceMode, nullptr, nullptr},
    {"/$device$/imps/0/auto/inputrange", "\nPlease do not enable or disable autoranging during compensation.",
     SettingKind::integer, nullptr, &SavedDeviceSettings::autoInputRange, nullptr, nullptr},
    {"/$device$/system/impedance/calib/cablelength", "\nPlease do not change the cable length during compensation.",
     SettingKind::real, &SavedDeviceSettings::cableLength, nullptr, nullptr, nullptr},
    {"/$device$/imps/0/calib/internal/enable",
     "\nPlease do not enable or disable internal calibration during compensation.", SettingKind::integer, nullptr,
     &SavedDeviceSettings::internalEnable, nullptr, nullptr},
    {"/$device$/imps/0/calib/user/enable", "\nPlease do not enable or disable user compensation during compensation.",
     SettingKind::integer, nullptr, &SavedDeviceSettings::userEnable, nullptr, nullptr},
    {"/$device$/imps/0/voltage/invert", "\nPlease do not enable or disable voltage invert during compensation.",
     SettingKind::flag, nullptr, nullptr, &SavedDeviceSettings::voltageInvert, nullptr},
    {"/$device$/imps/0/current/invert", "\nPlease do not enable or disable current invert during compensation.",
     SettingKind::flag, nullptr, nullptr, &SavedDeviceSettings::currentInvert, nullptr},
    {"/$device$/imps/0/voltage/inputselect", "\nPlease do not change the voltage input during compensation.",
     SettingKind::integer, nullptr, nullptr, nullptr, &SavedDeviceSettings::voltageInputSelect},
    {"/$device$/imps/0/current/inputselect", "\nPlease do not change the current input during compensation.",
     SettingKind::integer, nullptr, nullptr, nullptr, &SavedDeviceSettings::currentInputSelect},
};

// Not for rows of kind real: with flag and selector null, integer is used without a test.
std::int64_t savedInteger(const SavedDeviceSettings& saved, const CheckedSetting& setting) {
  if (setting.flag != nullptr) {
    return saved.*setting.flag ? 1 : 0;
  }
  return setting.selector != nullptr ? static_cast<std::int64_t>(saved.*setting.selector) : saved.*setting.integer;
}

}  // namespace

// Compares the device with savedSettings_. With restore set, differing values are written back and
// listed in a message, and the result is false. Without it a difference gives true, which tells
// the caller that the data of the step are void.
bool ImpedanceModule::checkSettingsUnchanged(bool restore) {
  ClientSession& s = session();
  std::string lines;
  for (const CheckedSetting& setting : kCheckedSettings) {
    const NodePath node = path(setting.node);
    bool changed = false;
    if (setting.kind == SettingKind::real) {
      const double saved = savedSettings_.*setting.real;
      // The tolerance is relative to the saved value: for a saved 1 a difference of 2e-12 counts
      // as a change, and for a saved 0 even the smallest difference does.
      changed = std::fabs(saved - s.getDouble(node)) > saved * 1e-12;
      if (changed && restore) {
        s.setDouble(node, saved);
      }
    } else {
      const std::int64_t saved = savedInteger(savedSettings_, setting);
      const std::int64_t current = s.getInt(node);
      // A device value of 2 agrees with a saved flag of 1, but would count as a change for an
      // integer setting.
      changed = setting.kind == SettingKind::flag ? (current != 0) != (saved != 0) : current != saved;
      if (changed && restore) {
        s.setInt(node, saved);
      }
    }
    if (changed) {
      lines += setting.line;
    }
  }
  if (lines.empty()) {
    return false;
  }
  if (restore) {
    report(messages_, 0, "Reseted following parameters as they were changed between compensation steps:" + lines);
    return false;
  }
  messages_.clear();
  report(messages_, 0, "Calibration data were invalidated as some settings changed during compensation." + lines);
  // A status of 0 makes runCompensationStep take a new snapshot, so the next attempt starts from
  // the settings as they are then.
  setStatus(0);
  return true;
}

void ImpedanceModule::configureSweeper() {
  // High precision averages longer and in a narrower bandwidth: sweep/averaging/time goes from 0.1
  // to 0.5 and sweep/maxbandwidth from 10 to 2.
  const bool high = precision_ == 1;
  sweeperConfigured_ = true;
  CoreModule& sweeper = *sweeper_;
  const std::vector<std::string> paths = {path("/$device$/imps/0/sample").str(),
                                          path("/$device$/demods/$vDemod$/sample").str(),
                                          path("/$device$/demods/$cDemod$/sample").str()};
  // Samples of an earlier device or demodulator would hold up every later
  // sweep; they end while the sweeper still knows their device.
  for (const std::string& earlier : sweeperPaths_) {
    if (std::find(paths.begin(), paths.end(), earlier) == paths.end()) {
      sweeper.unsubscribe(earlier);
    }
  }
  sweeper.setString("sweep/device", device_);
  sweeper.setString("sweep/gridnode", "oscs/0/freq");
  sweeper.setDouble("sweep/start", startFrequency_);
  sweeper.setDouble("sweep/stop", stopFrequency_);
  sweeper.setInt("sweep/samplecount", sampleCount_);
  sweeper.setInt("sweep/loopcount", 1);
  sweeper.setInt("sweep/xmapping", 1);
  sweeper.setInt("sweep/scan", 0);
  sweeper.setDouble("sweep/bandwidth", 0);
  sweeper.setDouble("sweep/maxbandwidth", high ? 2 : 10);
  sweeper.setInt("sweep/bandwidthoverlap", 1);
  sweeper.setDouble("sweep/omegasuppression", high ? 200 : 160);
  sweeper.setDouble("sweep/settling/time", 0.001);
  sweeper.setDouble("sweep/settling/inaccuracy", high ? 4.5e-6 : 4.5e-5);
  sweeper.setDouble("sweep/averaging/tc", high ? 50 : 20);
  sweeper.setInt("sweep/averaging/sample", 20);
  sweeper.setDouble("sweep/averaging/time", high ? 0.5 : 0.1);
  for (const std::string& p : paths) {
    sweeper.subscribe(p);
  }
  // Remembered for the next call, which unsubscribes those that are no longer wanted.
  sweeperPaths_ = paths;
}

bool ImpedanceModule::runCompensationStep(std::int64_t step) {
  try {
    if (status_ != 0) {
      checkSettingsUnchanged(true);
    } else {
      snapshotDeviceSettings();
    }
    progressParam_->setDouble(0);
    const std::string name = impedanceStep2String(mode_, static_cast<std::uint32_t>(step));
    report(messages_, 0, "Started calibration step " + name + ".");
    messages_.progress = progressParam_->getDouble();
    publishMessage(true);
    measureStepTraces(step);
    // A change found now is not put back, because the traces have already been measured under it.
    if (checkSettingsUnchanged(false)) {
      return false;
    }
    report(messages_, 0, "Calibration step " + name + " successfully finished.");
    return true;
  } catch (const QVInterruptException&) {
    // An interruption is reported with 0 where the failures below use 2, but the step still
    // returns false.
    logging::LogRecord(logging::debug) << "Impedance module: Calibration interrupted.";
    messages_.add(0, "Calibration interrupted.");
  } catch (const Exception& e) {
    report(messages_, 2, "Calibration failed. " + std::string(e.what()), logging::error);
  } catch (const std::exception&) {
    logging::LogRecord(logging::warning) << "Impedance module: Calibration failed.";
    messages_.add(2, "Calibration failed.");
  }
  return false;
}

void ImpedanceModule::measureStepTraces(std::int64_t step) {
  const RangeCombinations& list = chosenCombinations();
  // Must be read before the mode is set to 0 further down; after that it would be false for an
  // internal calibration whatever the mode was.
  const bool twoTerminal = session().getInt(path("/$device$/imps/0/mode")) == 1;
  if (sweeper_->isStopped()) {
    sweeper_->start();
  }
  configureSweeper();
  // Steps from 2 on share the third rule: step 1 looks at rules4T[1], steps 2 and 3 both look at
  // rules4T[2].
  const std::size_t rule = static_cast<std::size_t>(std::min<std::int64_t>(step, 2));
  const auto uStep = static_cast<std::uint64_t>(step);
  // A combination that has a rule for this step is not swept. From step 2 on it must also belong
  // to the step: with loadStep4T at 3, step 2 passes it over.
  const auto measured4T = [&](const RangeCombination& c) {
    return (step < 2 || uStep == c.loadStep4T) && c.rules4T[rule].empty();
  };
  const auto measured2T = [&](const RangeCombination& c) {
    return (step < 2 || uStep == c.loadStep2T) && c.rules2T[rule].empty();
  };
  const bool internal = mode_ == impedance_mode::internal;
  const bool tv = deviceFamily_ == family::tv;
  const bool single = mode_ == impedance_mode::threeLoads || currentInputIsAux_;
  // Apart from the single case, this counts with the same tests the loops below apply, so both
  // must change together or the total no longer matches the sweeps.
  std::uint64_t total = single ? 1 : static_cast<std::uint64_t>(std::count_if(list.begin(), list.end(), measured4T));
  if (internal && tv) {
    total += static_cast<std::uint64_t>(std::count_if(list.begin(), list.end(), measured2T));
  }
  if (internal) {
    session().setInt(path("/$device$/imps/0/mode"), 0);
  }
  // Declared outside both passes, since the total covers them together.
  std::uint64_t measured = 0;
  for (std::size_t j = 0; j < list.size(); ++j) {
    // The index j refers to the whole list, passed-over combinations included; it is not a running
    // number of sweeps.
    const RangeCombination& c = list[j];
    if (!measured4T(c)) {
      continue;
    }
    if (step == 1 && (mode_ & impedance_mode::openStandard) != 0) {
      SetOpenFreqLimits openLimits(session(), device_);
      measureCalibrationTrace(step, j, c, twoTerminal, measured, total, true);
    } else if (tv && (step == 2 || step == 3) && (mode_ & impedance_mode::loadStandard) != 0 && !currentInputIsAux_) {
      // Built anew for each trace, so the automatic input range is switched on again between
      // sweeps and also when a sweep throws.
      FixedInputRangeGuard fixedRange(session(), device_);
      measureCalibrationTrace(step, j, c, twoTerminal, measured, total, true);
    } else {
      measureCalibrationTrace(step, j, c, twoTerminal, measured, total, true);
      if (single && step == 2) {
        break;
      }
    }
  }
  if (tv && internal) {
    // Scope end destroys the two guards in reverse order: imps/0/mode returns to 0 first, then the
    // voltage input is switched on. An exception from a sweep takes the same way out.
    VoltageInputOffGuard voltageOff(session(), device_, deviceFamily_);
    TwoTerminalModeGuard twoTerminalMode(session(), device_);
    for (std::size_t k = 0; k < list.size(); ++k) {
      if (measured2T(list[k])) {
        measureCalibrationTrace(step, k, list[k], true, measured, total, true);
      }
    }
  }
}

}  // namespace qvn
