#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "modules/framework/module_param.hpp"
#include "modules/sweeper/demodulator_frequencies.hpp"
#include "modules/sweeper/demodulators_mastermind.hpp"
#include "modules/sweeper/wmb_sweeper_parameters.hpp"

// The WMB sweeper's module parameters: every change becomes an update of the
// shared sweep state and the planners, and ends in the owner's callback.
// Parameter callbacks run under the module's lock, subscription changes and
// the remaining-time estimate in the module thread; no lock of its own.

namespace qvn {

class ClientSession;
class DeviceSerial;

class WmbSweeperNodes {
 public:
  using ChangeCallback = std::function<void()>;
  // Monotonic nanoseconds.
  using Clock = std::function<std::int64_t()>;

  // Declares the parameters through the factory and builds the first grid,
  // which already calls the callback once (an empty one throws).
  WmbSweeperNodes(ModuleParamFactory factory, std::string moduleName, ClientSession& session,
                  ChangeCallback changeCallback, Clock clock = {});
  ~WmbSweeperNodes();
  WmbSweeperNodes(const WmbSweeperNodes&) = delete;
  WmbSweeperNodes& operator=(const WmbSweeperNodes&) = delete;

  // True when the device was not yet in the sweep. Throws QVAPIException for
  // a model other than WMBLI and DZNLI; the serial stays listed then.
  bool addDevice(const DeviceSerial& serial);
  void addSubscribedPath(const std::string& path);
  void removeSubscribedPath(const std::string& path);
  void clearSubscribedPaths();
  // Whether "clearhistory" was set; sets it back to 0.
  bool consumeClearHistory();

  std::uint64_t loopCount() const { return loopCount_; }
  bool isEndless() const { return endless_; }
  std::uint64_t historyLength() const { return historyLength_; }
  const ConstWmbSweeperParameters& constParameters() const { return constParameters_; }
  WmbSweeperParameters& parameters() { return parameters_; }
  // Milliseconds a sweep's poll waits for data.
  void setPollTimeout(std::uint64_t milliseconds) { constParameters_.pollTimeout = milliseconds; }

  // "/dev8.multiband/sigins0/oscs1" as "/dev8/multiband/sigins/0/oscs/1";
  // any other text unchanged.
  static std::string normalizeMultibandGridNode(const std::string& gridNode);

 private:
  void onParameterChanged();
  void onDeviceChanged();
  void onGridNodeChanged();
  void onGridChanged();
  std::vector<double> makeGridPoints() const;
  void onSettlingTc();
  void syncSettlingTc();
  // Runs the common end only when the planner reports a change.
  void onPlannerChange(bool changed);
  void updateRemainingTime(std::uint64_t index);

  WmbSweeperParameters parameters_;
  ConstWmbSweeperParameters constParameters_;
  ChangeCallback changeCallback_;
  std::string moduleName_;
  std::string gridNode_;
  std::int64_t sweepStart_ = 0;
  std::uint64_t loopCount_ = 0;
  std::uint64_t historyLength_ = 0;
  bool endless_ = false;
  DemodulatorsMastermind demodulators_;
  SettlingTimeMastermind settling_;
  Clock clock_;
  std::shared_ptr<ModuleParamString> device_;
  std::shared_ptr<ModuleParamDouble> start_;
  std::shared_ptr<ModuleParamDouble> stop_;
  std::shared_ptr<ModuleParamInt> sampleCount_;
  std::shared_ptr<ModuleParamDouble> settlingTime_;
  std::shared_ptr<ModuleParamDouble> settlingTc_;
  std::shared_ptr<ModuleParamDouble> settlingInaccuracy_;
  std::shared_ptr<ModuleParamInt> xMapping_;
  std::shared_ptr<ModuleParamInt> phaseUnwrap_;
  std::shared_ptr<ModuleParamInt> bandwidthControl_;
  std::shared_ptr<ModuleParamInt> order_;
  std::shared_ptr<ModuleParamDouble> bandwidth_;
  std::shared_ptr<ModuleParamDouble> maxBandwidth_;
  std::shared_ptr<ModuleParamInt> bandwidthOverlap_;
  std::shared_ptr<ModuleParamDouble> omegaSuppression_;
  std::shared_ptr<ModuleParamInt> clearHistory_;
  std::shared_ptr<ModuleParamDouble> remainingTime_;
  ScopedSubscription gridPointSubscription_;
};

}  // namespace qvn
