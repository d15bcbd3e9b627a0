#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <complex>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/shared_maker.hpp"
#include "foundation/transfer_callbacks.hpp"
#include "modules/framework/basic_core_module.hpp"
#include "modules/impedance/impedance_calibration.hpp"
#include "modules/impedance/message_list.hpp"
#include "modules/impedance/range_tables.hpp"
#include "paths/device_family.hpp"
#include "paths/node_path.hpp"

namespace qvn {

class ClientSession;

enum class ImpedanceModuleState : std::int32_t {
  Idle = 0,
  InternalCompensation = 1,
  InternalStepDone = 2,
  UserCompensation = 3,
  UserStepDone = 4,
  Transfer = 5,
  TransferDone = 6,
  SaveFile = 7,
  SaveDone = 8,
  LoadFile = 9,
  LoadDone = 10,
  Failed = 11,
};

// The device's impedance settings as the first step of a compensation
// found them.
struct SavedDeviceSettings {
  std::int64_t impedanceMode = 0;
  std::int64_t autoInputRange = 0;
  std::int64_t internalEnable = 1;
  std::int64_t userEnable = 0;
  double cableLength = 0.0;
  bool voltageInvert = false;
  bool currentInvert = false;
  std::uint32_t voltageInputSelect = 0;
  std::uint32_t currentInputSelect = 0;
  bool saved = false;
};

// The waits of a trace measurement; tests shorten them.
struct ImpedanceWaits {
  // After an amplifier setting changed, and before a sweep starts.
  std::chrono::milliseconds settle{500};
  // Between two looks at a running sweep.
  std::chrono::milliseconds poll{100};
  // For each block of the device's user compensation that a save collects.
  std::chrono::milliseconds deviceData{500};
};

// Lets a compensation upload go on while the module's interrupt flag is
// clear; once it is set, throws Exception "File download interrupted.". The
// flag belongs to the module, which outlives the callback.
class FileDownloadCancelCallback final : public CancelCallback {
 public:
  explicit FileDownloadCancelCallback(const std::atomic<bool>& interruptFlag) : interruptFlag_(interruptFlag) {}
  bool isCancelled() override;

 private:
  const std::atomic<bool>& interruptFlag_;
};

// The status bits a compensation mode needs: S 1, O 2, SO 3, L 4, SL 5,
// OL 6, SOL 7, LLL 7, INTERNAL 13, others 0; the high impedance load adds
// bit 3 to modes with a load.
std::int64_t expectedStatusForMode(std::uint32_t mode, bool highImpedanceLoad);

// The "impedanceModule": compensates an impedance analyzer of the KRT or
// TV family against known loads, one step per load. Everything but queueing
// sets and commands runs on the module thread; a second session, a
// connected clone of the module's, serves the module's internal sweeper.
class ImpedanceModule : public BasicCoreModule, public SharedMaker<ImpedanceModule> {
 public:
  ImpedanceModule(threading::ExceptionCarrier& carrier, ClientSession& session,
                  const std::string& baseDirectory, const std::string& saveText);
  ~ImpedanceModule() override;

  // The step the caller should do next: the lowest expected one not done.
  std::int64_t nextStep() const;
  // The target (R ohm, C farad) of a step type (0 short, 1 open, 2 and 3
  // loads) in the current mode.
  ValuePair loadImpedance(std::int64_t type) const;
  ValuePair openLoad() const { return loadImpedance(1); }

  // Call before the module is used.
  void setWaits(const ImpedanceWaits& waits) { waits_ = waits; }
  // On the module thread (tests: between its passes). Sets the device's
  // input ranges and amplifier for the combination and bounds the drive
  // amplitude for a load of R ohm; returns the amplitude set (V).
  double prepareTraceDrive(const RangeCombination& combination, double loadResistance);
  // Reads the device's impedance settings at the first step.
  void snapshotDeviceSettings();
  const SavedDeviceSettings& savedSettings() const { return savedSettings_; }
  // Measures one trace of the step with the internal sweeper, polling the
  // interrupt flag (QVInterruptException), and stores it into trace
  // traceIndex; measuredCount counts the step's traces so far.
  bool measureCalibrationTrace(std::int64_t step, std::uint64_t traceIndex, const RangeCombination& combination,
                               bool twoTerminal, std::uint64_t& measuredCount, std::uint64_t totalCount,
                               bool validate);
  // Stores a finished sweep's results into the trace and validates it when
  // asked. Exception naming the path for a result that is missing, of
  // another type, empty or shorter than the trace; nothing is stored then.
  void storeTraceResult(const PathNodeMap& results, std::int64_t step, std::uint64_t traceIndex,
                        const RangeCombination& combination, bool twoTerminal, double amplitude, ValuePair target,
                        bool validate);
  // On the module thread (tests: between its passes). Each reports to the
  // message list and the log and returns whether it succeeded.
  // Completes a copy of the compensation data (the module keeps its
  // measured traces) and sends its binary image.
  bool transferToDevice();
  // Sends an image to the user or (own data INTERNAL) internal binary-data
  // node; false for an empty image. The upload stops at a set or a stop.
  bool writeBinaryCompensation(const std::vector<std::uint8_t>& image);
  // "filename" + ".cal" in the "path" folder, sent to the device.
  bool loadUserCompensation();
  // The device's user compensation written byte for byte to that file.
  bool saveUserCompensation();

  // One compensation step: the traces of the step measured with the
  // internal sweeper, settings restored or checked; reports its outcome,
  // never throws. A set from outside interrupts it.
  bool runCompensationStep(std::int64_t step);
  // With restore, writes back every setting changed since the first step
  // and returns false; without, invalidates the compensation and returns
  // true when any changed.
  bool checkSettingsUnchanged(bool restore);

  ImpedanceCalibration& calibration() { return calibration_; }
  // Test seam: a complete open reference, as a revision with every point
  // of its set would give.
  void setInternalOpenReference(ComplexList points) { internalOpenReference_ = std::move(points); }
  CoreModule& sweeper() { return *sweeper_; }
  // The current-channel and voltage ranges the last drive set.
  float currentRangeSet() const { return currentRange_; }
  float voltageRangeSet() const { return voltageRange_; }

  // Module-thread state; tests read it only while the module is idle, after
  // a get has flushed their sets.
  const RangeCombinations& internalCombinations() const { return internalCombinations_; }
  const RangeCombinations& userCombinations() const { return userCombinations_; }
  const RangeCombinations& highImpedanceCombinations() const { return highImpedanceCombinations_; }
  const std::vector<std::complex<double>>& internalOpenReference() const { return internalOpenReference_; }
  // The open reference set the TV revision asks for; none for other
  // families and for "1.5".
  const OpenReferenceSet* openReferenceSet() const { return openReferenceSet_; }
  DeviceFamily deviceFamily() const { return deviceFamily_; }
  double openCapacitance() const { return openCapacitance_; }
  double maxFrequency() const { return maxFrequency_; }
  double startFrequency() const { return startFrequency_; }
  double stopFrequency() const { return stopFrequency_; }
  std::int64_t sampleCount() const { return sampleCount_; }
  const MessageList& messages() const { return messages_; }
  ClientSession& sweeperSession() { return *sweeperSession_; }

 protected:
  void onStart() override;
  void run() override;
  // On the module thread (tests: between its passes): the compensated steps.
  void setStatus(std::int64_t status);
  // Every pass with a device, executing or not: follows the device's
  // terminal mode and input selectors. The read of a device without an
  // impedance unit throws, which ends the worker.
  void refreshInputSelection();
  void updateAuxInputFlags();

 private:
  double doProgress() override { return progress_; }

  void makeParameters();
  void onLoadChanged(int load);
  void onPrecisionChanged();
  void onModeChanged();
  void onSweepSettingsChanged();
  void onDeviceChanged();
  void setupRangeTables();
  void setupFrequencyDefaults();
  // Sets a frequency parameter; a changed value runs onSweepSettingsChanged,
  // as a set from outside would.
  void setSweepParameter(ModuleParamDouble& param, double value);
  double krtDrive(const RangeCombination& combination, double r, double a0);
  double tvDrive(const RangeCombination& combination, double r, double a0);
  void publishMessage(bool withProgress);
  // The device and the calibration data made ready for a step.
  void prepareCompensationStep(bool internal);
  void startCompensation(bool internal);
  void configureSweeper();
  void measureStepTraces(std::int64_t step);
  // The state decisions and publishing that end every pass.
  void advanceState();
  // From Idle: the request the parameters make.
  void takeRequest();
  NodePath path(const std::string& pathTemplate) const;
  // The combinations a compensation of the current mode measures, and how
  // many of them hold a trace of their own.
  const RangeCombinations& chosenCombinations() const;
  std::size_t handledTraceCount() const;
  void completeForTransfer(ImpedanceCalibration& data) const;
  std::vector<std::uint8_t> collectUserCompensation();

  ImpedanceModuleState state_ = ImpedanceModuleState::Idle;
  RangeCombinations internalCombinations_;
  RangeCombinations userCombinations_;
  RangeCombinations highImpedanceCombinations_;
  DeviceFamily deviceFamily_ = family::none;
  std::string hardwareRevision_;
  double maxFrequency_ = 1e12;
  MessageList messages_;
  std::string device_;
  std::vector<std::complex<double>> internalOpenReference_;
  const OpenReferenceSet* openReferenceSet_ = nullptr;
  bool calibrate_ = false;
  std::int64_t status_ = 0;
  std::uint32_t mode_ = impedance_mode::none;
  std::int64_t step_ = 0;
  std::array<ValuePair, 4> loads_{{{10, 0}, {100000, 0}, {1000, 0}, {1000000, 0}}};
  bool todevice_ = false;
  double startFrequency_ = 1000.0;
  double stopFrequency_ = 10000.0;
  std::int64_t sampleCount_ = 21;
  double openCapacitance_ = 6.3e-14;
  double fixtureCapacitance_ = 6.57e-15;
  double openResistance_ = 1e10;
  std::int64_t voltageInput_ = 0;
  std::int64_t currentInput_ = 0;
  bool currentInputIsAux_ = false;
  bool voltageInputIsAux_ = false;
  std::int64_t outputChannel_ = 0;
  bool voltageInvert_ = false;
  bool currentInvert_ = false;
  std::int64_t voltageDemod_ = 2;
  std::int64_t currentDemod_ = 0;
  std::int64_t outputDemod_ = 0;
  std::int64_t outputSelect_ = 0;
  bool validation_ = true;
  std::int64_t lastImpedanceMode_ = 0;
  std::int32_t precision_ = 0;
  bool highImpedanceLoad_ = false;
  SavedDeviceSettings savedSettings_;
  ImpedanceCalibration calibration_;
  // Written by the worker, read by doProgress on API threads.
  std::atomic<double> progress_{0.0};
  float currentRange_ = 0;
  float voltageRange_ = 0;
  double savedOutputAmplitude_ = 0;
  double savedOutputRange_ = 1.0;
  ImpedanceWaits waits_;
  // Set once a compensation step has given the sweeper its device.
  bool sweeperConfigured_ = false;
  // The sweeper's subscriptions, ended when a step needs others.
  std::vector<std::string> sweeperPaths_;
  // Stays installed on the session after an upload.
  std::shared_ptr<FileDownloadCancelCallback> downloadCancel_;

  std::shared_ptr<ModuleParamString> directoryParam_;
  std::shared_ptr<ModuleParamInt> calibrateParam_;
  std::shared_ptr<ModuleParamString> deviceParam_;
  std::shared_ptr<ModuleParamInt> stepParam_;
  std::shared_ptr<ModuleParamInt> modeParam_;
  std::shared_ptr<ModuleParamInt> statusParam_;
  std::array<std::shared_ptr<ModuleParamDouble>, 4> loadRParams_;
  std::array<std::shared_ptr<ModuleParamDouble>, 4> loadCParams_;
  std::shared_ptr<ModuleParamDouble> startParam_;
  std::shared_ptr<ModuleParamDouble> stopParam_;
  std::shared_ptr<ModuleParamInt> sampleCountParam_;
  std::shared_ptr<ModuleParamInt> highImpedanceLoadParam_;
  std::shared_ptr<ModuleParamInt> expectedStatusParam_;
  std::shared_ptr<ModuleParamString> messageParam_;
  std::shared_ptr<ModuleParamString> commentParam_;
  std::shared_ptr<ModuleParamInt> validationParam_;
  std::shared_ptr<ModuleParamInt> precisionParam_;
  std::shared_ptr<ModuleParamInt> todeviceParam_;
  std::shared_ptr<ModuleParamDouble> progressParam_;
  std::shared_ptr<ModuleParamInt> saveParam_;
  std::shared_ptr<ModuleParamInt> loadParam_;
  std::shared_ptr<ModuleParamString> filenameParam_;
  std::shared_ptr<ModuleParamString> pathParam_;

  std::unique_ptr<ClientSession> sweeperSession_;
  // Lives on sweeperSession_, a child of the module's thread.
  std::shared_ptr<CoreModule> sweeper_;
};

}  // namespace qvn
