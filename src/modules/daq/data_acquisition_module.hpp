#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/threading/exception_carrier.hpp"
#include "modules/daq/buffer_boundary_ring.hpp"
#include "modules/daq/daq_fft.hpp"
#include "modules/daq/daq_result_grids.hpp"
#include "modules/daq/daq_signal_info.hpp"
#include "modules/daq/vector_splitter.hpp"
#include "modules/daq/waiting_triggers.hpp"
#include "modules/framework/basic_core_module.hpp"
#include "modules/trigger/qv_trigger.hpp"
#include "modules/trigger/trigger_settings.hpp"
#include "paths/device_family.hpp"
#include "paths/device_type.hpp"
#include "qvn/qv_types.h"
#include "modules/save/module_save.hpp"

namespace qvn {

// What the module keeps of one demodulator of a subscribed device.
struct DemodSettings {
  // The module subscribed itself to the demodulator's order, time constant and rate.
  bool settingsSubscribed = false;
  std::uint64_t order = 1;
  // Seconds.
  double timeConstant = std::numeric_limits<double>::quiet_NaN();
};

// The data acquisition module ("dataAcquisitionModule"): records the
// subscribed signals of streamed nodes, cuts them into trigger frames and
// publishes them as grids. Every hook and change handler runs on the module
// thread; the parameters are its only interface to callers.
class DataAcquisitionModule : public BasicCoreModule {
 public:
  DataAcquisitionModule(threading::ExceptionCarrier& carrier, ClientSession& session,
                        const std::string& baseDirectory, const std::string& saveText);
  ~DataAcquisitionModule() override;

  // Runs f on the module thread between two work steps and returns its
  // result; for tests and tools that look at the module's state.
  template <class F>
  auto onWorker(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    {
      std::lock_guard<std::mutex> lock(workMutex_);
      work_.emplace_back([&task] { task(); });
    }
    return result.get();
  }

  // The module thread's state, read through onWorker.
  const TriggerSettings& triggerSettings() const { return triggerSettings_; }
  double bufferSize() const { return bufferSize_; }
  std::int64_t bufferCount() const { return bufferCount_; }
  const BufferBoundaryRing& bufferBoundaries() const { return bufferBoundaries_; }
  const PathNodeMap& signalBuffers() const { return signalBuffers_; }
  std::int32_t recordFlags() const { return recordFlags_; }
  DeviceFamily deviceFamily() const { return deviceFamily_; }
  const DeviceType& deviceType() const { return deviceType_; }
  double timeBase() const { return timeBase_; }
  bool fftAbsolute() const { return fftAbsolute_; }
  std::int32_t fftWindow() const { return fftWindow_; }
  bool sampleIntervalKnown() const { return sampleIntervalKnown_; }
  bool continuousScheduleValid() const { return continuousScheduleValid_; }
  bool forceTriggerRequested() const { return forceTriggerRequest_; }
  const std::map<std::string, std::vector<DemodSettings>>& demodSettings() const {
    return demodSettings_;
  }
  // Set once the sample interval of the fastest signal is measured.
  void setSampleInterval(std::uint64_t ticks);
  // How long a read waits for the module thread (8 s); tests shorten it.
  void setReadTimeout(std::chrono::milliseconds timeout) { readTimeout_ = timeout; }
  // The frames between the module thread and the FFT thread.
  MetaDataQueues& metaDataQueues() { return *queues_; }
  const DaqResultGrids& resultGrids() const { return grids_; }
  std::uint64_t lastTimestamp() const { return lastTimestamp_; }
  double loadFactor() const { return loadFactor_; }

  // Spectrum rules over the subscribed demodulators.
  void forceTimeConstants();
  void forceDemodRates();
  void adjustColumnsForFft();

 protected:
  void onStart() override;
  void run() override;
  void onExecute() override;
  void readSpecifics(PathNodeMap& out) override;
  void saveHook(const std::string& fileName) override { requestSave(fileName); }
  void saveResultsHook(const PathNodeMap& results, const std::string& fileName,
                       const SaveSettings& settings, const DeviceType& deviceType) override {
    save_.saveResults(results, fileName, settings, deviceType);
  }
  void onFinish() override;
  bool endedByError() const override { return threw() || fftThread_->threw(); }
  bool keepsResultsAfterEnd() const override { return true; }
  std::optional<std::shared_ptr<ModuleSigInfo>> onSubscribe(const PathSignalPair& pair,
                                                            bool internal) override;
  void onUnsubscribe(const PathSignalPair& pair, std::shared_ptr<ModuleSigInfo>& handler,
                     bool internal) override;

 private:
  void doTrigger() override { forceTriggerRequest_ = true; }
  double doProgress() override { return grids_.progress().fraction(); }
  bool doChangedSince(std::uint64_t& lastTimestamp) override {
    return changedSince(lastTimestamp, dataTimestamp_);
  }

  void declareParameters();
  void declareTriggerParameters();
  void declareGridParameters();

  void onChangeEnable();
  void onChangeRefreshRate() { updateBufferSize(); }
  // Refuses a recording window that needs more buffers than a signal keeps.
  void updateBufferSize();
  // The same, giving the refusal's text (empty when the window fits), which
  // keptWindowText() completes.
  std::string fitBuffersToWindow();
  // Restores the window the buffers were made for; gives the refusal's text.
  std::string refuseWindow(double window, double bufferSize, double needed);
  std::string keptWindowText() const;
  // Exact grid mode, the window made from "grid/cols" at the measured sample
  // interval refused: the columns become those of the window kept, whole
  // sample intervals, and the refusal goes to the caller.
  void fitColumnsToWindow(const std::string& refusal);
  void checkMinimumDuration();
  void onChangeDelay();
  void resizeSignalBuffers();
  void onChangeFlags();
  void onChangeDevice();
  void onChangeForceTrigger();
  void onChangeFftAbsolute();
  void onChangeFrequencySpan();
  void onChangeAutoBandwidth();
  void onChangeGridMode();
  void onChangeGridCols();
  void onChangeGridRowRepetition();

  // The demodulator's settings nodes, with the module's own interest.
  void subscribeDemodSettings(const std::string& device, std::uint64_t demod, bool subscribe);
  // Runs a device write per subscribed demodulator; the first failure ends it.
  void forEachSubscribedDemod(
      const std::function<void(const std::string&, std::uint64_t, const DemodSettings&)>& write);
  void serveWork();

  // The recording (data_acquisition_recording.cpp).
  // 0: the poll event holds data, 1: a vector part was taken, 2: nothing.
  int pollModuleEvent(std::uint64_t timeoutMs);
  void recordData();
  void recordSettingsUpdate(const std::string& path);
  // checkClocks: refuse devices whose clocks are not one time base.
  void startAcquisition(bool checkClocks);
  void restartForUpdate();
  // The devices whose samples are cut at one trigger time: those of the
  // subscribed signals and, unless the acquisition is continuous, the
  // trigger node's; sorted.
  std::vector<std::string> timingDevices() const;
  void evaluateTrigger(const std::string& path);
  void addSignalBuffer(const std::string& path, std::uint32_t valueType, bool appendEvent);
  void updateLastTimestamp(QvNode& buffer);
  void processTriggers();
  void scheduleContinuous();
  void measureSampleInterval();
  void advanceSignalBuffers();
  TriggerFrame cutFrame(const WaitingTrigger& trigger, bool preview);
  void handOverFrames(std::uint64_t maxFrames);
  // The frames between the module thread and the FFT thread, and those held.
  void clearFrames();
  void assembleResults();
  void resetResults();
  void serveTransfer();
  void transferTriggerSettings();
  // Tracking triggers deliver their low-pass output as a result node.
  void addLowpassResult();
  // Whether the trigger type tracks the signal's baseline, whose low-pass is
  // then a result.
  bool tracksBaseline() const;
  void takeLowpassSamples();
  DaqGridSettings gridSettings() const;
  ModuleParam& parameter(const std::string& name);
  // Frames and triggers kept at once: max(5, rows x repetitions x history x load).
  std::uint64_t frameCap() const;

  // Seconds; the recording buffers and their count follow the recording window.
  static constexpr double kMinimumBufferSize = 0.1;
  std::unique_ptr<QVEvent> pollEvent_ = std::make_unique<QVEvent>();
  VectorSplitter splitter_{session()};
  double bufferSize_ = 1.0;
  double refreshRate_ = 5.0;
  std::int64_t bufferCount_ = 2;
  // The duration and refresh rate the buffers were last sized for.
  struct ServedWindow {
    double duration;
    double refreshRate;
  } servedWindow_{};
  // The columns the acquisition uses, for a refused change of "grid/cols".
  std::int64_t acceptedGridCols_ = 0;
  bool sampleIntervalKnown_ = false;
  std::uint64_t sampleInterval_ = 0;
  std::int32_t recordFlags_ = 8;
  DeviceFamily deviceFamily_ = family::krt;
  DeviceType deviceType_;
  double timeBase_ = 0.0;
  // Steady-clock nanoseconds.
  std::int64_t lastRefreshNs_;
  std::int64_t nextRefreshNs_;
  std::atomic<bool> forceTriggerRequest_{false};
  bool forceTrigger_ = false;
  BufferBoundaryRing bufferBoundaries_{1};
  std::atomic<std::uint64_t> dataTimestamp_{0};
  bool awgControl_ = false;
  bool preview_ = false;
  bool fftAbsolute_ = false;
  std::int32_t fftWindow_ = 1;
  bool spectrumEnable_ = false;
  double frequencySpan_ = 13000.0;
  bool autoBandwidth_ = false;
  bool overlapped_ = true;
  bool waterfall_ = false;
  bool overwrite_ = false;
  bool enabled_ = false;
  bool endless_ = false;
  bool clearHistory_ = false;
  double hysteresis_ = 0.0;
  bool continuousScheduleValid_ = false;
  std::string deviceSerial_;
  TriggerSettings triggerSettings_{0};
  std::map<std::string, std::vector<DemodSettings>> demodSettings_;

  std::shared_ptr<MetaDataQueues> queues_ = std::make_shared<MetaDataQueues>();
  std::shared_ptr<FFTCalc> fftThread_;
  DaqResultGrids grids_{chunkNameGenerator_};
  PathNodeMap signalBuffers_;
  PathNodeMap transferTree_;
  std::map<std::string, std::unique_ptr<qvTrigger>> triggerSources_;
  WaitingTriggers triggers_;
  // Cut frames that wait for an older trigger's.
  std::vector<TriggerFrame> heldFrames_;
  std::uint64_t lastTimestamp_ = 1;
  std::uint64_t continuousNext_ = 0;
  std::uint64_t continuousSpacing_ = 1;
  bool triggered_ = false;
  double loadFactor_ = 1.0;
  bool settingsTransferring_ = false;
  std::chrono::milliseconds readTimeout_{8000};

  std::mutex workMutex_;
  std::vector<std::function<void()>> work_;

  ModuleSave save_;
  std::shared_ptr<ModuleParamInt> enableParam_;
  std::shared_ptr<ModuleParamString> deviceParam_;
  std::shared_ptr<ModuleParamInt> clearHistoryParam_;
  std::shared_ptr<ModuleParamDouble> frequencySpanParam_;
  std::shared_ptr<ModuleParamDouble> bufferSizeParam_;
  std::shared_ptr<ModuleParamInt> bufferCountParam_;
  std::shared_ptr<ModuleParamDouble> refreshRateParam_;
  std::shared_ptr<ModuleParamInt> flagsParam_;
  std::shared_ptr<ModuleParamInt> triggeredParam_;
  std::shared_ptr<ModuleParamInt> forceTriggerParam_;
  std::shared_ptr<ModuleParamInt> fftWindowParam_;
  std::shared_ptr<ModuleParamInt> autoBandwidthParam_;
  std::shared_ptr<ModuleParamDouble> delayParam_;
  std::shared_ptr<ModuleParamDouble> durationParam_;
  std::shared_ptr<ModuleParamInt> gridModeParam_;
  std::shared_ptr<ModuleParamInt> gridColsParam_;
  std::shared_ptr<ModuleParamInt> gridRowsParam_;
  std::shared_ptr<ModuleParamInt> gridRepetitionsParam_;
  std::shared_ptr<ModuleParamInt> gridRowRepetitionParam_;
  std::shared_ptr<ModuleParamInt> gridDirectionParam_;
};

}  // namespace qvn
