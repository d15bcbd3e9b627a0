#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "foundation/threading/exception_carrier.hpp"
#include "modules/framework/basic_core_module.hpp"
#include "modules/scope/node_data_processor.hpp"
#include "paths/device_type.hpp"
#include "modules/save/module_save.hpp"

namespace qvn {

// The scope module ("scopeModule"): keeps, per subscribed scope path, a
// history of records made from the streamed shots: passed through,
// averaged or transformed as "mode" says. Every hook runs on the module
// thread; a read reaches it through the "read" channel and takes the
// finished records out of the module.
class ScopeModule : public BasicCoreModule {
 public:
  ScopeModule(threading::ExceptionCarrier& carrier, ClientSession& session,
              const std::string& baseDirectory, const std::string& saveText);
  ~ScopeModule() override;

 protected:
  void onStart() override;
  void run() override;
  void onExecute() override;
  void onFinish() override;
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
  double doProgress() override { return progress_; }
  bool doChangedSince(std::uint64_t& lastTimestamp) override {
    return changedSince(lastTimestamp, dataTimestamp_);
  }

  void declareParameters();
  // A change of an option parameter is undone above `limit` or where
  // `accepted` refuses it; an effective change restarts.
  void onChangeOption(const std::shared_ptr<ModuleParamInt>& param, std::int32_t& setting,
                      std::int64_t limit, bool (*accepted)(std::int64_t));
  void onChangeMode();
  void onChangeClearHistory();
  void publishSettings();
  void processNodeData(NodeData& data);
  std::shared_ptr<detail::ScopeNode> resultNode(const std::string& path);
  detail::NodeDataProcessor& pathProcessor(const std::string& path,
                                           const std::shared_ptr<detail::ScopeNode>& node);
  void updateProgressAndRecords();
  void readBody(PathNodeMap& out);

  ScopeSettings settings_;
  std::shared_ptr<TimeTracker> tracker_ = std::make_shared<TimeTracker>();
  // Written by the worker, read by doProgress on API threads.
  std::atomic<double> progress_{0.0};
  PathNodeMap results_;
  std::unordered_map<std::string, std::unique_ptr<detail::NodeDataProcessor>> processors_;
  detail::DeviceTimes deviceTimes_;
  std::atomic<std::uint64_t> dataTimestamp_{0};
  ReadCommandChannel readChannel_{"read", {}};
  ModuleSave save_;
  DeviceType deviceType_;

  std::shared_ptr<ModuleParamInt> clearHistoryParam_;
  std::shared_ptr<ModuleParamInt> recordsParam_;
  std::shared_ptr<ModuleParamInt> errorParam_;
  std::shared_ptr<ModuleParamInt> modeParam_;
  std::shared_ptr<ModuleParamInt> averagerRestartParam_;
  std::shared_ptr<ModuleParamInt> resamplingModeParam_;
  std::shared_ptr<ModuleParamInt> fftWindowParam_;
};

}  // namespace qvn
