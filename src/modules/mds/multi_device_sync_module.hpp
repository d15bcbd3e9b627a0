#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/path_substitutions.hpp"
#include "foundation/shared_maker.hpp"
#include "modules/framework/basic_core_module.hpp"
#include "paths/node_path.hpp"

namespace qvn {

// The step pauses and counter limits of the sync module and its sequences.
// Every one is a default: tests shorten them. Waits inside a sequence are
// counted in steps, so a shorter step shortens them too.
struct MdsTimeLimits {
  std::chrono::milliseconds step{100};
  std::chrono::milliseconds finishedStep{10};
  // While another session holds the group.
  std::chrono::milliseconds heldElsewhere{2000};
  std::chrono::milliseconds lockPoll{10};
  // From a keep-alive write until LOCKED must read non-zero.
  std::chrono::milliseconds lockWait{5000};
  // A monitoring check runs once its counter exceeds this many steps; a
  // keep-alive goes out once its counter exceeds the other.
  std::uint16_t monitorSteps = 20;
  std::uint16_t keepAliveSteps = 10;
  // Pauses that block the module thread inside a sequence step.
  std::chrono::milliseconds chainLink{500};
  std::chrono::milliseconds chainSettle{100};
  std::chrono::milliseconds referencePoll{100};
  // NORAX time stamps and oscillator linking.
  std::chrono::milliseconds noraxPause{500};
  // TV oscillator reset.
  std::chrono::milliseconds oscillatorReset{1000};
  // TV: one poll for the pushed time stamp.
  std::chrono::milliseconds pulsePoll{20};
};

// The measured trigger-line delay of one device.
struct TriggerDelay {
  std::int32_t delay = 0;
};

// The "multiDeviceSyncModule": brings two or more devices of one family into
// step under a group lock on the data server, then watches them. The group
// (/qv/mds/groups/<n>) is claimed by keep-alive writes; a module that finds it
// locked by another session only mirrors its status and device list.
//
// Everything runs on the module thread; API threads reach it only through
// the framework's queued sets and commands. The module writes the group's
// STATUS and LOCKED only while it holds the group, and does nothing at all
// until "group" names a group (0 or more). A device list changed while a
// synchronisation runs or is monitored stops it and applies at the next start.
class MultiDeviceSyncModule : public BasicCoreModule, public SharedMaker<MultiDeviceSyncModule> {
 public:
  // What depends on the device family. Runs on the module thread only; the
  // module outlives it.
  class MultiDeviceSyncStrategyBase {
   public:
    explicit MultiDeviceSyncStrategyBase(MultiDeviceSyncModule* module) : module(module) {}
    virtual ~MultiDeviceSyncStrategyBase() = default;
    // 1 still running, 2 failed, 3 done.
    virtual std::int32_t sync() = 0;
    // Whether the group is still synchronised.
    virtual bool check() = 0;
    virtual void stop() = 0;
    // Once, right after the group is claimed.
    virtual void prepare() = 0;
    virtual void syncOscillators() = 0;

   protected:
    MultiDeviceSyncModule* module;
  };

  enum State : std::int32_t { idle = 0, synchronising = 1, failed = 2, monitoring = 3 };

  MultiDeviceSyncModule(threading::ExceptionCarrier& carrier, ClientSession& session,
                        const MdsTimeLimits& limits = {});
  ~MultiDeviceSyncModule() override;

  // What the strategies use, on the module thread.
  void setMessage(const std::string& text);
  void appendMessage(const std::string& text);
  // Writes a group status: -1 error, 0 new, 1 sync, 2 alive.
  void setStatus(std::int64_t value);
  // Whether neighbouring devices' time stamps lie within the tolerance (s).
  bool checkTimestamps(double tolerance);
  // Whether every device's ready value has a bit of the mask and none the
  // error bit 3; failed tells whether some device had the error bit.
  bool allDevicesInState(std::int64_t mask, bool includeFirst, bool& failed);
  void setStartAll(std::int64_t value);
  void armTrigger();
  void syncSlowerClocks();
  void startMonitoring();
  bool isLockedToExternalClock(std::size_t device);
  // Trigger delays along the ring, then start 10, last device first.
  void prepareTimestampSync();

  std::size_t deviceCount() const { return deviceSubstitutions.size(); }
  std::string deviceName(std::size_t device) const;
  NodePath devicePath(std::size_t device, const char* pathTemplate) const;
  std::int64_t getDeviceInt(std::size_t device, const char* pathTemplate);
  // Plain and synchronous sets.
  void setDeviceInt(std::size_t device, const char* pathTemplate, std::int64_t value);
  void syncSetDeviceInt(std::size_t device, const char* pathTemplate, std::int64_t value);
  // A pause inside a sequence step; it blocks the module thread.
  static void pauseStep(std::chrono::milliseconds time);
  const MdsTimeLimits& limits() const { return limits_; }
  // Sets monitorCounter so that the first check runs on the next step.
  void checkOnNextStep() { monitorCounter = static_cast<std::uint16_t>(limits_.monitorSteps + 1); }

  // Module state the strategies read and advance.
  std::int32_t state = idle;
  std::vector<PathSubstitutions> deviceSubstitutions;
  std::vector<std::int32_t> deviceFamilies;
  std::vector<TriggerDelay> triggerDelays;
  std::uint64_t waitCounter = 0;
  std::uint16_t monitorCounter = 0;
  std::int64_t maxTimestamp = 0;
  double timebase = 1.0;

 protected:
  void onStart() override;
  void run() override;

 private:
  double doProgress() override { return 0.0; }

  void onGroupChanged();
  void onDevicesChanged();
  void rebuildDeviceList();
  // Returns whether the step ends at once (the group is held elsewhere).
  bool idleStep();
  void startSync(std::int64_t groupStatus);
  void regainGroup(std::int64_t groupStatus);
  // Writes a keep-alive and waits for LOCKED; false (after withdrawing the
  // claim and failing the start) when the lock did not come in time.
  bool claimGroup();
  void failure();
  void stopSync();
  void monitorStep();
  bool checkDevices();
  void refuseStartWithoutGroup();
  // The status parameter alone, for a group this module does not hold.
  void setLocalStatus(std::int64_t value);
  NodePath groupPath(const char* pathTemplate) const;
  std::string groupText() const;

  MdsTimeLimits limits_;
  std::shared_ptr<MultiDeviceSyncStrategyBase> strategy;
  std::vector<std::string> deviceNames;
  // The "start" parameter; the name start is the thread start of the base.
  bool start_ = false;
  std::optional<PathSubstitutions> groupSubstitution;
  std::string devices;
  std::int32_t family = 0;
  std::uint16_t keepAliveCounter = 0;
  bool phaseSync = false;
  // Whether this module holds the group (claimed or regained).
  bool holdsGroup_ = false;
  // A device list set while a strategy runs waits for the stop.
  bool devicesPending_ = false;

  std::shared_ptr<ModuleParamInt> groupParam_;
  std::shared_ptr<ModuleParamString> devicesParam_;
  std::shared_ptr<ModuleParamInt> startParam_;
  std::shared_ptr<ModuleParamInt> statusParam_;
  std::shared_ptr<ModuleParamString> messageParam_;
  std::shared_ptr<ModuleParamInt> recoverParam_;
  std::shared_ptr<ModuleParamInt> phaseSyncParam_;
};

using MultiDeviceSyncStrategyBase = MultiDeviceSyncModule::MultiDeviceSyncStrategyBase;

}  // namespace qvn
