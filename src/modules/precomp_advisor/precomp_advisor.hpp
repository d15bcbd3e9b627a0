#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/shared_maker.hpp"
#include "modules/framework/basic_core_module.hpp"
#include "modules/precomp_advisor/precomp_filters.hpp"
#include "session/client_command.hpp"

namespace qvn {

// The "precompensationAdvisor" module. It takes a test wave (a step, an impulse, a wave
// of the device's AWG or an uploaded vector), runs it through the precompensation
// filters the user configures and publishes the initial wave, the forward wave (what
// the output makes of it) and the backward wave (the signal path these settings would
// compensate), with the filters' latency. Every filter setting is snapped to what the
// hardware can represent and written back. All work happens in the change handlers of
// the parameters, on the module thread; the work step only follows the device's sample
// clock and, with the AWG as the source, its wave descriptors.
class PrecompAdvisor : public BasicCoreModule, public SharedMaker<PrecompAdvisor> {
 public:
  PrecompAdvisor(threading::ExceptionCarrier& carrier, ClientSession& session,
                 const std::string& baseDirectory, const std::string& saveText);
  ~PrecompAdvisor() override;

  // Module thread only. Looks for the sample clock and the AWG descriptors in polled
  // data; run does this with what it polled.
  void processPolled(const NodeTree& polled);
  // Module thread only. Makes the AWG wave read from the device (null when nothing came
  // back) the initial wave; a node without a value gives no samples.
  void takeAwgWave(const QvNode* node, std::uint32_t channels, bool hasMarker);

 protected:
  void onStart() override;
  void run() override;

 private:
  // A double parameter that takes no NaN, no infinity and, when positive is set, no
  // value <= 0: such a value is put back to the last accepted one.
  struct GuardedDouble {
    std::shared_ptr<ModuleParamDouble> param;
    double accepted = 0.0;
    bool positive = false;
  };
  struct ExponentialParams {
    std::shared_ptr<ModuleParamInt> enable;
    GuardedDouble timeConstant;
    GuardedDouble amplitude;
  };

  double doProgress() override { return 0.5; }
  bool doChangedSince(std::uint64_t&) override { return true; }

  void declareParameters();
  GuardedDouble guarded(const std::string& name, ModuleParamLimits<double> limits, double defaultValue,
                        void (PrecompAdvisor::*onChange)(), bool positive = false,
                        std::int32_t flags = Normal);
  // False (with a warning) when the value was put back.
  static bool accept(GuardedDouble& guard);
  double fs() const;
  precomp::PrecompSettings settings() const;

  void onInputChanged();
  void onFilterEnableChanged();
  void onLatencyEnableChanged();
  void onSamplingFreqChanged();
  void onExponentialChanged();
  void onHighpassTimeConstantChanged();
  void onBounceChanged();
  void onFirCoefficientsChanged();
  void onDeviceChanged();
  void onAwgIndexChanged();
  void onWaveIndexChanged();

  // The snapping of each filter kind, without recomputing; false when a value was
  // refused and put back.
  bool snapExponentials();
  bool snapHighpass();
  bool snapBounce();

  void clampWaveLength();
  void makeStepWave();
  void makeImpulseWave();
  void makeAwgInputWave();
  bool resampleInputVector();
  void publishInitialWave(std::vector<double> grid, std::vector<double> values);
  void updateLatency();
  void computeWaves();
  void applyLatencyShift();
  // Publishes the forward wave on the initial wave's time axis, shifted by the latency
  // when that is on.
  void publishForwardWave(std::vector<double> values);

  // Device node paths; empty while "device" is.
  std::string devicePath(const std::string& below) const;
  std::string descriptorPath() const;
  void requestWaveDescriptors();
  void processWaveDescriptors(const NodeTree& polled);
  void fetchAwgWave(std::uint32_t channels, bool hasMarker);

  std::array<ExponentialParams, 8> exponentials_;
  std::shared_ptr<ModuleParamInt> highpassEnable_;
  GuardedDouble highpassTimeConstant_;
  std::shared_ptr<ModuleParamInt> bounceEnable_;
  GuardedDouble bounceDelay_;
  GuardedDouble bounceAmplitude_;
  std::shared_ptr<ModuleParamInt> firEnable_;
  std::shared_ptr<ModuleParamVector<double>> firCoefficients_;
  std::shared_ptr<ModuleParamVector<double>> inputVector_;
  GuardedDouble inputSamplingFreq_;
  GuardedDouble inputDelay_;
  std::shared_ptr<ModuleParamDouble> inputGain_;
  std::shared_ptr<ModuleParamDouble> inputOffset_;
  std::shared_ptr<ModuleParamString> status_;
  std::shared_ptr<ModuleParamInt> length_;
  std::shared_ptr<ModuleParamInt> source_;
  std::shared_ptr<ModuleParamInt> awgIndex_;
  std::shared_ptr<ModuleParamInt> waveIndex_;
  std::shared_ptr<ModuleParamCoreAdvisorWave> initialWave_;
  std::shared_ptr<ModuleParamCoreAdvisorWave> forwardWave_;
  std::shared_ptr<ModuleParamCoreAdvisorWave> backwardWave_;
  std::shared_ptr<ModuleParamInt> latencyEnable_;
  std::shared_ptr<ModuleParamDouble> latencyValue_;
  GuardedDouble samplingFreq_;
  std::shared_ptr<ModuleParamString> device_;

  // The AWG wave fetched last, scaled to -1 .. 1.
  std::vector<double> awgWave_;
};

}  // namespace qvn
