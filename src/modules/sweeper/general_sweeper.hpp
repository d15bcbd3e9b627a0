#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "modules/framework/basic_core_module.hpp"
#include "modules/sweeper/device_record.hpp"
#include "modules/sweeper/event_statistics.hpp"
#include "modules/sweeper/point_timing.hpp"
#include "modules/sweeper/sweep_plan.hpp"
#include "modules/sweeper/sweep_result_tree.hpp"
#include "paths/device_type.hpp"
#include "paths/device_family.hpp"
#include "modules/save/module_save.hpp"

namespace qvn {

// The non-empty entries a listing of "/<serial>/<unit>/" gives, but for unit
// numbers of kUnitCountLimit or more, each skipped with an error record.
std::size_t countDeviceUnits(ClientSession& session, const std::string& serial,
                             const std::string& unit);

// The first demodulator of the device that is subscribed or measures a
// subscribed impedance channel.
std::optional<std::uint64_t> firstUsedDemod(const DeviceRecord& record);

// The statistics of one node the sweep averages.
struct SweepStatsEntry {
  std::shared_ptr<EventStatistics> statistics;
  std::uint32_t valueType = 0;
  // Values the statistics cannot average never hold a point back.
  bool averaged = true;
};

// The sweeper of the general device families: the module behind a "sweep"
// whose devices it sweeps. Parameter changes run on its worker thread; the
// device limits and the grid node's kind are learnt there from the server.
class GeneralSweeper : public BasicCoreModule {
 public:
  GeneralSweeper(const std::string& name, threading::ExceptionCarrier& carrier,
                 ClientSession& session, const std::string& baseDirectory,
                 const std::string& saveText);
  ~GeneralSweeper() override;

  // Tests shorten the read's wait for the worker's hand-over.
  void setReadTimeout(std::chrono::milliseconds timeout) { readTimeout_ = timeout; }

  // The limits common to the listed devices. Worker thread.
  double minFrequency() const { return minFrequency_; }
  double maxFrequency() const { return maxFrequency_; }
  bool negativeFrequencySupported() const { return negativeFrequencySupported_; }
  double minTimeConstant() const { return minTimeConstant_; }
  const std::vector<DeviceRecord>& devices() const { return devices_; }
  bool gridIsOscFreq() const { return gridIsOscFreq_; }
  bool gridIsAwgTrigger() const { return gridIsAwgTrigger_; }
  std::uint32_t awgTriggerMask() const { return awgTriggerMask_; }

  // What the last execution chose and planned. Worker thread.
  bool fastMode() const { return fastMode_; }
  std::uint64_t orderInUse() const { return orderInUse_; }
  std::uint64_t sweptOscillator() const { return sweptOscillator_; }
  const SweepPlan& plan() const { return plan_; }
  double bandwidthInUse() const { return bandwidth_; }

  // Worker-thread device helpers of the sweep.
  void setDoubleOnDevices(const std::string& relativePath, double value);
  void setIntOnDevices(const std::string& relativePath, std::int64_t value);
  // Returns once every device has taken the value.
  void syncSetDoubleOnDevices(const std::string& relativePath, double value);
  // Asks the device's enabled impedance channels to suppress again; the next
  // request falls due 10 s of device time after `now`.
  void refreshAutoSuppress(DeviceRecord& record, std::uint64_t now);
  // Failures end the set-up with a warning only.
  void restartAwgSweep();
  void asyncSetDoubleOnDevices(const std::string& relativePath, double value);
  void asyncSetIntOnDevices(const std::string& relativePath, std::int64_t value);
  void echoDevices();
  // The largest of the devices' smallest time constants of the demodulator,
  // found by asking for 1e-12; each device's setting is put back.
  double probeMinTimeConstant(std::uint64_t demod);
  // Device errors end that device's steps; the next device goes on.
  void prepareCurrentInputs();
  // Reads the device list and every device's properties.
  void onDeviceListChange();

 protected:
  void onStart() override;
  void onExecute() override;
  void run() override;
  void readSpecifics(PathNodeMap& out) override;
  bool keepsResultsAfterEnd() const override { return true; }
  std::optional<std::shared_ptr<ModuleSigInfo>> onSubscribe(const PathSignalPair& pair,
                                                            bool internal) override;
  void onUnsubscribe(const PathSignalPair& pair, std::shared_ptr<ModuleSigInfo>& handler,
                     bool internal) override;
  void saveHook(const std::string& fileName) override;
  void saveResultsHook(const PathNodeMap& results, const std::string& fileName,
                       const SaveSettings& settings, const DeviceType& deviceType) override;

  // Run state of the sweep itself.
  SweepPlan plan_;
  SweepProgress progress_;
  EventCursor cursor_;
  // By lower-case node path.
  std::map<std::string, SweepStatsEntry> stats_;
  // Written through setPointsDone.
  std::uint64_t pointsDone_ = 0;
  std::uint64_t loopsDone_ = 0;
  bool fastMode_ = false;
  std::uint64_t dataVersion_ = 0;
  double sweepTimeEstimate_ = std::numeric_limits<double>::quiet_NaN();
  double remainingTime_ = std::numeric_limits<double>::quiet_NaN();
  std::int64_t sweepStartTime_ = 0;
  std::int64_t remainingTimeUpdated_ = 0;
  double timeEstimateFactor_ = 1.0;
  std::uint64_t sweptOscillator_ = 0;
  std::uint64_t orderInUse_ = 1;
  double settlingFactor_ = 0;
  bool sincOn_ = false;
  bool twoTerminal_ = false;
  double valueToConfirm_ = 0;
  double lastWrittenGrid_ = 0;
  double lastAppliedTc_ = std::numeric_limits<double>::quiet_NaN();
  std::uint64_t lastDemodSampleTime_ = 0;
  // Guards what doChangedSince shares with the worker: dataVersion_, the
  // remaining time with its update time and factor, changedSinceCalls_ and
  // remainingTimeTracked_.
  std::mutex remainingTimeMutex_;
  // Guards the results between the worker and a read of a finished sweep.
  std::mutex resultMutex_;
  ChunkNameGenerator resultNames_;
  SweepResultTree results_{resultNames_};
  PathNodeMap transferTree_;

 private:
  double doProgress() override;
  bool doChangedSince(std::uint64_t& lastTimestamp) override;

  void onChangeDevice();
  void onChangeGridNode();
  void onChangeStart();
  void onChangeStop();
  void onChangeStartOrStop(bool isStart);
  void onChangeBandwidth();
  void onChangeOrder();
  void onChangeSettlingInaccuracy();
  void onChangeSettlingTc();
  void onChangeXMapping();
  void restartOnChange() { restartIfRunning(); }

  // Sweep execution, in its order.
  void resetState();
  void checkParameters();
  void resetChannelStates();
  void subscribeGridNode();
  void findControlledChannels();
  // Devices whose clocks date the points: those with nodes the caller
  // subscribed and, in fast mode, those that must confirm a new value.
  std::vector<const DeviceRecord*> timingDevices() const;
  // Refuses (and logs) a sweep whose timing devices' clocks differ: its points
  // would never settle or would take unsettled samples.
  void requireOneTimeBase();
  void readOscillatorSelections(DeviceRecord& record);
  void readImpedanceChannels(DeviceRecord& record);
  std::uint64_t chooseFilterOrder();
  void controlBandwidth(double suppression);
  void applyManualBandwidth();
  void writeFilters(double suppression);
  SweepPlanInputs readBackDemodulators();
  void prepareRunState();
  // A sweep (or loop) starts: the whole estimate remains.
  void restartRemainingTime();
  // Also publishes the progress that doProgress reports.
  void setPointsDone(std::uint64_t done);

  // The run loop.
  void routeEvent();
  bool updateStatsList(const std::string& path, SweepStatsEntry*& entry);
  void checkOscillator(const std::string& path);
  // State 0 and, unless the sweep is complete, state 1.
  void nextPoint(SweepStatsEntry& entry, DeviceRecord& device);
  void applyPoint(SweepStatsEntry& entry, DeviceRecord& device);
  void setSampleTargets(std::uint64_t grid);
  void stepRanges(double gridValue);
  void applyFilterChanges(std::uint64_t grid);
  void writeGridValue(double gridValue);
  bool awaitFirstSample(const DeviceRecord& device);
  void completeSweep();
  void collect(const std::string& path, SweepStatsEntry& entry, DeviceRecord& device);
  std::uint64_t sampleTarget(const SweepStatsEntry& entry) const;
  void updateRemainingTime(std::uint64_t pointsDone);
  void publishPoint(const std::string& path, std::uint64_t grid, const SweepStatsEntry& entry);
  // A refused list (ill-formed, or of a family swept elsewhere) changes
  // nothing; an accepted one first discards the records when asked.
  void readDeviceList(bool discardRecords);
  void forceMinimalBandwidth();
  void forceFixedBandwidth();
  void forceLinearMapping();
  void fixStartStopOrder(bool startChanged);
  // The device-limit clamp of "start" or "stop".
  void clampToDeviceLimits(bool isStart);
  void setStart(double value);
  void setStop(double value);
  void setBandwidth(double value);
  // Hands the results to a waiting read.
  void serveTransfer();
  std::vector<DeviceRecord>::iterator findDeviceRecord(const std::string& serial);
  // Sets on KRT devices are plain sets checked by an echo.
  void setDoubleAndWait(const DeviceRecord& record, const std::string& path, double value);

  std::string deviceList_;
  std::string gridNode_;
  double start_ = 0;
  double stop_ = 0;
  std::uint64_t loopCount_ = 0;
  bool endless_ = false;
  std::uint64_t sampleCount_ = 0;
  double settlingTime_ = 0;
  double settlingTc_ = 0;
  double settlingInaccuracy_ = 0;
  std::int64_t xMapping_ = 0;
  bool phaseUnwrap_ = false;
  std::int64_t scan_ = 0;
  std::int64_t order_ = 0;
  double bandwidth_ = 0;
  double maxBandwidth_ = 0;
  bool bandwidthOverlap_ = false;
  double omegaSuppression_ = 0;
  double averagingTc_ = 0;
  std::uint64_t averagingSamples_ = 0;
  double averagingTime_ = 0;
  std::int64_t bandwidthControl_ = 0;
  bool sincFilter_ = false;
  bool awgControl_ = false;
  std::int32_t filterMode_ = 0;
  bool clearHistory_ = false;

  std::vector<DeviceRecord> devices_;
  std::vector<DeviceType> deviceTypes_;
  double minFrequency_ = 0;
  double maxFrequency_ = 1e8;
  bool negativeFrequencySupported_ = false;
  double minTimeConstant_ = 0;
  bool gridIsOscFreq_ = true;
  bool gridIsAwgTrigger_ = false;
  std::uint32_t awgTriggerMask_ = 1024;
  std::uint64_t changedSinceCalls_ = 0;
  // "awgcontrol" off as the worker last (re)started the remaining time.
  bool remainingTimeTracked_ = true;
  // pointsDone_ over the grid size, for API threads.
  std::atomic<double> progressFraction_{0.0};
  std::chrono::milliseconds readTimeout_{8000};
  // A restart inside an execution (its own grid subscription) is that
  // execution.
  bool executing_ = false;

  std::shared_ptr<ModuleParamString> deviceParam_;
  std::shared_ptr<ModuleParamString> gridnodeParam_;
  std::shared_ptr<ModuleParamDouble> startParam_;
  std::shared_ptr<ModuleParamDouble> stopParam_;
  std::shared_ptr<ModuleParamDouble> settlingTcParam_;
  std::shared_ptr<ModuleParamDouble> settlingInaccuracyParam_;
  std::shared_ptr<ModuleParamInt> xmappingParam_;
  std::shared_ptr<ModuleParamInt> orderParam_;
  std::shared_ptr<ModuleParamDouble> bandwidthParam_;
  std::shared_ptr<ModuleParamInt> bandwidthControlParam_;
  std::shared_ptr<ModuleParamInt> clearHistoryParam_;
  std::shared_ptr<ModuleParamDouble> remainingTimeParam_;
  std::shared_ptr<ModuleParamInt> awgControlParam_;
  // Last: its destruction stops the save thread before the members above go.
  std::unique_ptr<ModuleSave> moduleSave_;
};

}  // namespace qvn
