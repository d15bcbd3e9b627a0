#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "modules/mds/multi_device_sync_module.hpp"

namespace qvn {

// KRT: the whole sequence in one step; the first device fires the time-stamp
// reset that the others, on the external clock, follow.
class MultiDeviceSyncStrategyKRT : public MultiDeviceSyncStrategyBase {
 public:
  using MultiDeviceSyncStrategyBase::MultiDeviceSyncStrategyBase;
  std::int32_t sync() override;
  bool check() override;
  void stop() override {}
  void prepare() override {}
  void syncOscillators() override;
};

// TV: a sync pulse driven by the first device, a time stamp loaded into every
// device at the pulse after the one seen, then a settling wait. No state
// fails: the waits last until the devices answer or start is cleared.
class MultiDeviceSyncStrategyTV : public MultiDeviceSyncStrategyBase {
 public:
  using MultiDeviceSyncStrategyBase::MultiDeviceSyncStrategyBase;
  std::int32_t sync() override;
  bool check() override;
  void stop() override;
  void prepare() override {}
  void syncOscillators() override;

 private:
  void startSyncPulse();
  void waitForSyncValid();
  void waitForPulse();
  std::int32_t settle();
  void warnOldHardwareRevisions();

  std::int32_t state = 0;
};

// What the PLX and NORAX sequences share: steps that command the devices and
// then wait, step by step, for ready bit 2 on every device.
class MultiDeviceSyncStrategyTimed : public MultiDeviceSyncStrategyBase {
 public:
  using MultiDeviceSyncStrategyBase::MultiDeviceSyncStrategyBase;

 protected:
  // Enters the wait state; answers 1.
  std::int32_t waitFor(std::int32_t next, std::uint32_t milliseconds, const char* message);
  // One step of the wait; the error state on a time-out, 2 on an error bit.
  std::int32_t timedWait(std::int32_t errorState);
  // Tests the devices' lock, at most limit + 1 times; the state after it.
  std::int32_t waitForExternalLock(std::uint64_t limit, std::int32_t lockedState,
                                   std::int32_t errorState);
  void readTriggerDelays();
  // Every device's time stamp, logged; the largest as unsigned.
  std::uint64_t largestTimestamp();

  std::int32_t state = 0;
  std::string timeoutMessage;
  std::uint32_t timeoutMs = 0;
  std::int32_t nextState = 0;
  std::int32_t waitState = 0;
};

class MultiDeviceSyncStrategyPLX : public MultiDeviceSyncStrategyTimed {
 public:
  explicit MultiDeviceSyncStrategyPLX(MultiDeviceSyncModule* module);
  std::int32_t sync() override;
  bool check() override;
  void stop() override;
  void prepare() override;
  void syncOscillators() override;

 private:
  void enableExternalClock();
  void measureTriggerDelays();
  void synchronizeTimestamps();
};

class MultiDeviceSyncStrategyNORAX : public MultiDeviceSyncStrategyTimed {
 public:
  explicit MultiDeviceSyncStrategyNORAX(MultiDeviceSyncModule* module);
  std::int32_t sync() override;
  bool check() override;
  void stop() override;
  void prepare() override {}
  void syncOscillators() override;

 private:
  std::int32_t waitForReferenceClock();
  std::int32_t discoverTriggerChain();
  // Activity on the trigger inputs, in list order; an error message when
  // the reading is not the expected one.
  std::int32_t measureTriggerDelays();
  void synchronizeTimestamps();
};

// (major, minor) of a board revision text such as "1.4"; (-1, -1) when it
// does not hold two numbers.
std::pair<std::int32_t, std::int32_t> parseBoardRevision(const std::string& text);

// The trigger delay of NORAX device j of n: total + (n - j) x 3333 - cum;
// none when it leaves the 32-bit range.
std::optional<std::int32_t> noraxTriggerDelay(std::int64_t total, std::int64_t n, std::int64_t j,
                                              std::int64_t cum);

}  // namespace qvn
