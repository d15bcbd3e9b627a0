#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/threading/exception_carrier.hpp"
#include "foundation/time/time_tracker.hpp"
#include "modules/framework/basic_core_module.hpp"
#include "modules/quantum_analyzer/quantum_analyzer_history.hpp"
#include "paths/device_type.hpp"
#include "modules/save/module_save.hpp"

namespace qvn {

// The quantum analyzer module ("quantumAnalyzerModule"): keeps per subscribed
// result path the newest vector and a history of records of its values
// shifted, rotated and scaled as the parameters say. Every hook runs on the
// module thread; a read reaches it through the "read" channel and takes the
// finished records out of the module.
class QuantumAnalyzerModule : public BasicCoreModule {
 public:
  QuantumAnalyzerModule(threading::ExceptionCarrier& carrier, ClientSession& session,
                        const std::string& baseDirectory, const std::string& saveText);
  ~QuantumAnalyzerModule() override;

 protected:
  void onStart() override { save_.start(); }
  void run() override;
  void onExecute() override;
  std::optional<std::shared_ptr<ModuleSigInfo>> onSubscribe(const PathSignalPair& pair,
                                                            bool internal) override;
  void readSpecifics(PathNodeMap& out) override;
  bool keepsResultsAfterEnd() const override { return true; }
  void saveHook(const std::string& fileName) override { requestSave(fileName); }
  // Saves with the module's own device type, whatever the caller names.
  void saveResultsHook(const PathNodeMap& results, const std::string& fileName,
                       const SaveSettings& settings, const DeviceType&) override {
    save_.saveResults(results, fileName, settings, deviceType_);
  }

 private:
  double doProgress() override { return 0.0; }
  bool doChangedSince(std::uint64_t& lastTimestamp) override;
  void declareParameters();
  void onClearHistoryChange();
  void fetchPending();

  std::uint64_t historyLength_ = 10;
  bool clearHistory_ = false;
  detail::QuantumAnalyzerTransform transform_;
  std::shared_ptr<ModuleParamInt> clearHistoryParam_;
  std::shared_ptr<TimeTracker> tracker_ = std::make_shared<TimeTracker>();
  std::shared_ptr<QVEvent> event_;
  detail::QuantumAnalyzerHistory history_;
  std::atomic<bool> changed_{false};
  ReadCommandChannel readChannel_{"read", {}};
  std::atomic<std::uint64_t> dataTimestamp_{0};
  std::vector<std::string> pendingPaths_;
  bool fetchPending_ = true;
  DeviceType deviceType_;
  ModuleSave save_;
};

}  // namespace qvn
