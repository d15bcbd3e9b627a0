#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/threading/exception_carrier.hpp"
#include "modules/framework/basic_core_module.hpp"
#include "modules/trigger/qv_trigger.hpp"
#include "modules/trigger/trigger_settings.hpp"
#include "nodedata/grid_resample_state.hpp"
#include "nodedata/path_node_map.hpp"
#include "paths/device_family.hpp"
#include "paths/device_type.hpp"
#include "qvn/qv_types.h"
#include "modules/save/module_save.hpp"

namespace qvn {

// The recorder ("trigger"): records every streamed node subscribed to it,
// finds triggers on one trigger node and, once per buffer period, cuts a
// frame around each trigger whose data is complete, as a chunk of the path's
// result node (plain mode) or as a row of a grid chunk (grid mode). With
// trigger type 0 it records continuously. Handlers and the work step run on
// the module thread; reads hand the recorded nodes over at the end of a step.
class RecorderModule : public BasicCoreModule {
 public:
  // A buffer size below 1 s gives 1 s; `flags`: bit 0 fill missing samples,
  // bit 1 align, bit 3 detect sample loss.
  RecorderModule(threading::ExceptionCarrier& carrier, ClientSession& session, double bufferSize,
                 std::int64_t flags, const std::string& baseDirectory, const std::string& saveText);
  ~RecorderModule() override;

  // Tests shorten the wait of a read for the module thread.
  void setReadTimeout(std::chrono::milliseconds timeout) { readTimeout_ = timeout; }

  // "/$device$/$path$" for a path not beginning with "/", lower-cased.
  static std::string absoluteTriggerPath(const std::string& path, const std::string& device);

 protected:
  void onStart() override;
  void run() override;
  void onExecute() override;
  void onFinish() override;
  void readSpecifics(PathNodeMap& out) override;
  bool keepsResultsAfterEnd() const override { return true; }
  void saveHook(const std::string& fileName) override;
  void saveResultsHook(const PathNodeMap& results, const std::string& fileName,
                       const SaveSettings& settings, const DeviceType& deviceType) override;

 private:
  void doTrigger() override { forceTriggerRequest_ = true; }
  double doProgress() override;
  bool doChangedSince(std::uint64_t& lastTimestamp) override {
    return changedSince(lastTimestamp, dataTimestamp_);
  }

  void declareParameters();
  void declareTriggerParameters();
  void declareGridParameters();

  // Parameter change handlers.
  void updateBufferSize();
  void onChangeDevice();
  void onChangeForceTrigger();
  void onChangeGridCols();
  void onChangeGridRows();
  void onChangeGridRepetitions();
  void onChangeHysteresis();
  void onChangeTriggerType();
  void onChangeTriggerNode();
  // The tail of every trigger change: the source is derived again and the
  // queued triggers are dropped.
  void triggerChanged();
  void transferTriggerNodeSettings();
  // The devices whose samples are cut at one trigger time: those of the
  // recorded nodes and the trigger node's, unless the recording is
  // continuous and plain; sorted.
  std::vector<std::string> timingDevices() const;
  // Refuses a recording over devices whose clocks are not one time base.
  void requireOneTimeBase();
  std::uint64_t bufferNanoseconds() const;

  // The work step's parts (recorder_recording.cpp).
  void idleStep();
  void recordStep();
  // The path of the polled event is taken (true) or ignored.
  bool takeEvent(const std::string& path);
  void addNode(const std::string& path, std::uint32_t valueType, bool appendEvent);
  void applyTimeReference(QvNode& node, std::uint32_t valueType);
  bool alignNodes();
  std::pair<std::string, bool> lowpassNode() const;
  void evaluateTrigger(const std::string& path);
  void scheduleContinuousGrid();
  void processWindow();
  // Cuts the queued triggers whose frames were recorded and whose start,
  // less half the margin, is not after `settledTimestamp`.
  void cutTriggers(std::uint64_t settledTimestamp);
  bool countReached() const { return !endless_ && completedCount_ >= settings_.count; }
  void feedLowpassNode();
  void processEntry(const TriggerQueueEntry& entry, bool firstOfWindow, std::int64_t delayTicks,
                    std::uint64_t durationTicks);
  // One row of the entry's grid for one path; true when a chunk was made.
  // newGrid: the entry began a new grid; skipGrid: it begins none.
  bool recordGridRow(const std::string& path, QvNode& input, QvNode& result,
                     const TriggerQueueEntry& entry, std::uint64_t frameStart, bool& newGrid,
                     bool& skipGrid);
  // The part of the grid being filled that the progress counts.
  void updateGridProgress(bool gridBegun, bool taken);
  void recordContinuousChunk();
  void serveTransfer();
  void resetHistory(std::uint64_t chunkCount);
  std::shared_ptr<QvNode>& resultNodeFor(const std::string& path, const QvNode& input);
  // Seconds per tick for the window and grid conversions; throws naming
  // "device" when no device gives one.
  double conversionTimeBase();

  static constexpr double kMinimumBufferSize = 0.1;

  std::unique_ptr<QVEvent> pollEvent_ = std::make_unique<QVEvent>();
  // Guards the result nodes, which saves on API threads read.
  std::mutex resultMutex_;
  double bufferSize_ = 1.0;
  PathNodeMap inputNodes_;
  PathNodeMap resultNodes_;
  PathNodeMap transferTree_;
  std::map<std::string, std::unique_ptr<qvTrigger>> triggerSources_;
  std::uint32_t recordFlags_ = 1;
  DeviceFamily deviceFamily_ = family::krt;
  DeviceType deviceType_;
  double timeBase_ = 0.0;
  // Per resampled path, the fill state of the grid being filled.
  std::map<std::string, GridResampleState> gridStates_;
  // Steady-clock nanoseconds.
  std::uint64_t windowStart_;
  std::uint64_t windowEnd_;
  std::atomic<bool> forceTriggerRequest_{false};
  bool forceTrigger_ = false;
  bool aligned_ = false;
  std::uint64_t lastTimestamp_ = 1;
  std::uint64_t previousTimestamp_ = 1;
  std::atomic<std::uint64_t> dataTimestamp_{0};
  std::atomic<std::uint64_t> triggerCounter_{0};
  std::atomic<std::uint64_t> completedCount_{0};
  std::uint64_t currentRow_ = 0;
  // Frames taken into the grid being filled, for its part of the progress.
  std::uint64_t gridFrames_ = 0;
  std::atomic<double> gridProgress_{0.0};
  bool triggered_ = false;
  bool awgControl_ = false;
  bool endless_ = false;
  bool clearHistory_ = false;
  bool continuousStarted_ = false;
  std::uint64_t continuousNext_ = 0;
  std::uint64_t continuousSpacing_ = 0;
  std::string deviceSerial_;
  TriggerSettings settings_{0};
  // Copies of the count and endless for doProgress on API threads.
  std::atomic<std::uint64_t> progressCount_{1};
  std::atomic<bool> progressEndless_{false};
  std::uint64_t frameCount_ = 0;
  TriggerQueue triggerQueue_;
  std::chrono::milliseconds readTimeout_{8000};

  ModuleSave save_;
  std::shared_ptr<ModuleParamDouble> bufferSizeParam_;
  std::shared_ptr<ModuleParamInt> triggeredParam_;
  std::shared_ptr<ModuleParamInt> forceTriggerParam_;
  std::shared_ptr<ModuleParamInt> clearHistoryParam_;
  std::shared_ptr<ModuleParamString> triggerNodeParam_;
  std::shared_ptr<ModuleParamString> pathParam_;
  std::shared_ptr<ModuleParamInt> sourceParam_;
  std::shared_ptr<ModuleParamInt> hwTrigSourceParam_;
  std::shared_ptr<ModuleParamInt> findLevelParam_;
  std::shared_ptr<ModuleParamDouble> levelParam_;
  std::shared_ptr<ModuleParamDouble> hysteresisParam_;
  std::shared_ptr<ModuleParamDouble> delayParam_;
  std::shared_ptr<ModuleParamDouble> durationParam_;
  std::shared_ptr<ModuleParamInt> gridModeParam_;
  std::shared_ptr<ModuleParamInt> gridOperationParam_;
  std::shared_ptr<ModuleParamInt> gridColsParam_;
  std::shared_ptr<ModuleParamInt> gridRowsParam_;
  std::shared_ptr<ModuleParamInt> gridRepetitionsParam_;
  std::shared_ptr<ModuleParamInt> gridDirectionParam_;
};

}  // namespace qvn
