#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/shared_maker.hpp"
#include "modules/framework/basic_core_module.hpp"
#include "modules/pid_advisor/pid_loop_model.hpp"

namespace qvn {

class PathSubstitutions;
class PidTunerMeasurement;

// The "pidAdvisor" module. It models the loop of one PID (or PLL) unit of a device
// ("device", "index") with an external device under test, and publishes the modelled
// closed-loop bandwidth, phase margin, stability and the Bode and step responses
// ("bw", "pm", "pmfreq", "stable", "targetfail", "bode", "step"); on request it advises
// coefficients for a target bandwidth ("calculate"), tunes the device's PID on its
// measured error signal ("tune") and writes the settings into the device ("todevice").
// Everything but queueing sets and commands runs on the module thread, where the
// change handlers of the parameters run too.
class PidAdvisor : public BasicCoreModule, public SharedMaker<PidAdvisor> {
 public:
  PidAdvisor(threading::ExceptionCarrier& carrier, ClientSession& session,
             const std::string& baseDirectory, const std::string& saveText);
  ~PidAdvisor() override;

  // Module thread only. The constants of the device's family; the type is read from the
  // device once and again after "device" or "pid/type" changed or a read failed.
  const PidAdvisorParams& updateDeviceType();
  // Module thread only. Takes the PID's (or PLL's) signal indices from the device.
  void readDeviceSettings();
  // Module thread only. False (logged) when a device write failed.
  bool writeToDevice();
  bool advise();
  bool tune();
  bool computeResponses();

 protected:
  void onStart() override;
  void run() override;
  void onExecute() override { changeDetected_ = true; }

 private:
  enum ActionState : std::int64_t {
    idle = 0,
    tuning = 1,
    advising = 2,
    responseRequested = 3,
    responseAfterChange = 4,
    publishing = 5,
    writing = 6,
    failed = 7,
  };

  double doProgress() override { return progress_->getDouble(); }
  bool doChangedSince(std::uint64_t&) override { return true; }

  void declareParameters();
  bool isPll() const;
  bool isKrt() const;
  PathSubstitutions substitutions(const std::string& indexName) const;
  void act();
  // Starts the requested action; false when the step was idle.
  bool takeRequest();
  void publish();
  void clearRequests();

  // advise's demodulator time constant (with "pid/autobw") and PID rate for the target.
  void setAdviseRates(const PidAdvisorParams& params);
  bool anyEnabledCoefficientIsZero();
  void publishCoefficients(const std::vector<double>& result, const PidAdvisorParams& params);
  static void writeBestCoefficients(PidTunerMeasurement& measurement, const std::vector<double>& best);

  void onSettingChanged();
  void onCoefficientChanged(ModuleParamDouble& param, double (*quantize)(double));
  void onDLimitChanged();
  void onTypeChanged();
  void onDeviceChanged();

  std::int64_t actionState_ = idle;
  std::string deviceTypeText_;
  PidAdvisorParams params_;
  PidAdvisorSettings settings_;
  PidResponses results_;
  bool changeDetected_ = false;
  bool calculateRequested_ = false;
  bool responseRequested_ = false;

  std::shared_ptr<ModuleParamString> pidType_;
  std::shared_ptr<ModuleParamDouble> p_;
  std::shared_ptr<ModuleParamDouble> i_;
  std::shared_ptr<ModuleParamDouble> d_;
  std::shared_ptr<ModuleParamDouble> dLimit_;
  std::shared_ptr<ModuleParamDouble> rate_;
  std::shared_ptr<ModuleParamDouble> demodTimeConstant_;
  std::shared_ptr<ModuleParamDouble> freqStart_;
  std::shared_ptr<ModuleParamDouble> freqStop_;
  std::shared_ptr<ModuleParamDouble> timeStart_;
  std::shared_ptr<ModuleParamDouble> timeStop_;
  std::shared_ptr<ModuleParamDouble> bw_;
  std::shared_ptr<ModuleParamInt> targetFail_;
  std::shared_ptr<ModuleParamCoreAdvisorWave> bode_;
  std::shared_ptr<ModuleParamCoreAdvisorWave> step_;
  std::shared_ptr<ModuleParamDouble> pm_;
  std::shared_ptr<ModuleParamDouble> pmFreq_;
  std::shared_ptr<ModuleParamInt> stable_;
  std::shared_ptr<ModuleParamInt> auto_;
  std::shared_ptr<ModuleParamInt> calculate_;
  std::shared_ptr<ModuleParamInt> tune_;
  std::shared_ptr<ModuleParamString> device_;
  std::shared_ptr<ModuleParamInt> index_;
  std::shared_ptr<ModuleParamDouble> progress_;
  std::shared_ptr<ModuleParamInt> response_;
  std::shared_ptr<ModuleParamInt> toDevice_;
};

}  // namespace qvn
