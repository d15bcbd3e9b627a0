/*
 * Brings a group of devices onto one external clock and one timestamp through two step machines,
 * one for PLX and one for NORAX. The module calls sync() once per step and stores the returned
 * number as its own state, while the strategy's own state member picks the next action. An action
 * the devices must confirm ends in waitFor(), which parks the machine in waitState; timedWait()
 * then polls on later calls until it can go to nextState or an error state. Waits share the
 * module's waitCounter, so it has to be reset before polling begins. The NORAX machine also
 * discovers the trigger wiring and reorders the module's device list before it measures delays.
 */
#include <algorithm>
#include <limits>
#include <vector>

#include "foundation/logging/log_record.hpp"
#include "modules/mds/mds_paths.hpp"
#include "modules/mds/mds_strategies.hpp"
#include "session/client_session.hpp"

namespace qvn {
namespace {

using namespace mds_paths;

// Mask tested against a device's kReady value; timedWait() moves on once the whole group has this
// bit set.
constexpr std::int64_t kReadyBit = 4;
// Added to the largest timestamp read, which puts the new value 2^37 = 137438953472 counts past
// anything the devices showed at that moment.
constexpr std::uint64_t kTimestampOffset = std::uint64_t{1} << 37;
// Bounds the loop in waitForReferenceClock(), which gives up after the 102nd poll without success.
constexpr int kReferencePolls = 102;
// Counted once per position from a device to the end of the chain: with three devices, device 1
// gets it twice and device 2 once.
constexpr std::int64_t kNoraxLinkTicks = 3333;

const char* const kWaitForLock = "Wait until all devices are locked to external clock...";
const char* const kCalibrating = "Trigger line delay calibration...";
const char* const kCalibrationTimeout =
    "Timeout during trigger cable delay calibration. Please check the trigger cables.";
const char* const kMeasuring = "Measuring trigger line delay...";
const char* const kMeasureTimeout = "Timeout during delay measurement.";
const char* const kPreparing = "Preparing to synchronize timestamps...";
const char* const kPrepareTimeout = "Timeout during prepare timestamp sync.";
const char* const kArming = "Arming trigger...";
const char* const kArmTimeout = "Timeout during arming of timestamp synchronization.";
const char* const kSynchronizing = "Synchronizing timestamps...";
const char* const kStartingMonitoring = "Starting monitoring...";
const char* const kFinalizeTimeout = "Timeout during finalization.";
const char* const kDone = "Synchronization done. Monitoring...";
const char* const kNotConnected = "Error: Check if devices are correctly connected! (";

}  // namespace

// Computes total + (n - j) * 3333 - cum, where cum is the sum of the delays of devices 1 to j. For
// delays 5, 10 and 20, total is 35, so device 1 gets 35 + 6666 - 10 = 6691 and device 2 gets 35 +
// 3333 - 30 = 3338. A result outside the 32-bit range yields nullopt, so the caller can report it
// instead of writing a truncated value.
std::optional<std::int32_t> noraxTriggerDelay(std::int64_t total, std::int64_t n, std::int64_t j,
                                              std::int64_t cum) {
  // Inputs are sums of 32-bit delays and device counts: far inside 64 bits.
  const std::int64_t value = total + (n - j) * kNoraxLinkTicks - cum;
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

// Starts a wait without blocking: it records where to go, how long to wait and what to say on
// timeout, then switches to waitState so that the next sync() call lands in timedWait(). The
// returned 1 can be passed straight on as the result of sync().
std::int32_t MultiDeviceSyncStrategyTimed::waitFor(std::int32_t next, std::uint32_t milliseconds,
                                                   const char* message) {
  timeoutMessage = message;
  timeoutMs = milliseconds;
  nextState = next;
  state = waitState;
  // A count left from an earlier wait would shorten this one.
  module->waitCounter = 0;
  return 1;
}

// Does one poll per call. An error bit also makes allDevicesInState() return false, so a group
// with a failed device cannot pass the first test even if its ready bits are set.
std::int32_t MultiDeviceSyncStrategyTimed::timedWait(std::int32_t errorState) {
  bool failed = false;
  if (module->allDevicesInState(kReadyBit, true, failed)) {
    state = nextState;
    return 1;
  }
  if (failed) {
    state = errorState;
    return 2;
  }
  // The timeout is turned into a number of polls, so real time depends on how often sync() is
  // called. With 5000 the limit is 50: polls that see counts 0 to 50 go on waiting, and the 52nd
  // one fails.
  if (module->waitCounter > timeoutMs / 100) {
    module->setMessage(timeoutMessage);
    // This call still returns 1. The error state has no case in sync(), so the following call
    // reaches the default branch and returns 2.
    state = errorState;
  }
  ++module->waitCounter;
  return 1;
}

// Does one poll per call and returns the state to go to next. With a limit of 50 the devices are
// checked on 51 calls, for counts 0 to 50; the call after that names the devices still unlocked
// and returns errorState. The caller must have set waitCounter to 0 before the first poll.
std::int32_t MultiDeviceSyncStrategyTimed::waitForExternalLock(std::uint64_t limit,
                                                               std::int32_t lockedState,
                                                               std::int32_t errorState) {
  const std::size_t n = module->deviceCount();
  if (module->waitCounter <= limit) {
    ++module->waitCounter;
    for (std::size_t i = 0; i < n; ++i) {
      if (!module->isLockedToExternalClock(i)) {
        // One unlocked device is enough to stay in the current state and poll again on the next
        // call.
        return state;
      }
    }
    return lockedState;
  }
  module->setMessage(
      "Timeout during external lock wait. The following device(s) did not lock in time:");
  for (std::size_t i = 0; i < n; ++i) {
    if (!module->isLockedToExternalClock(i)) {
      module->appendMessage("\nDevice " + module->deviceName(i));
    }
  }
  return errorState;
}

// Fills the module's triggerDelays by device index, so the device order must be final before this
// runs. The delay calculations of both strategies read the values from there.
void MultiDeviceSyncStrategyTimed::readTriggerDelays() {
  for (std::size_t i = 0; i < module->deviceCount(); ++i) {
    const auto delay =
        static_cast<std::int32_t>(module->getDeviceInt(i, kMeasure));
    module->triggerDelays.at(i).delay = delay;
    const std::string text =
        "Got delay of " + std::to_string(delay) + " for device " + std::to_string(i);
    module->setMessage(text);
    logging::LogRecord(logging::status) << text;
  }
}

// Reads the devices one after another and returns the highest value, or 0 if there are no devices.
// A new timestamp based on it is ahead of the whole group, not just of device 0.
std::uint64_t MultiDeviceSyncStrategyTimed::largestTimestamp() {
  std::uint64_t largest = 0;
  for (std::size_t i = 0; i < module->deviceCount(); ++i) {
    const auto time = static_cast<std::uint64_t>(module->getDeviceInt(i, kTime));
    logging::LogRecord(logging::debug) << "Timestamp device " << module->deviceName(i) << ":" << time;
    largest = std::max(largest, time);
  }
  return largest;
}

MultiDeviceSyncStrategyPLX::MultiDeviceSyncStrategyPLX(MultiDeviceSyncModule* module)
    : MultiDeviceSyncStrategyTimed(module) {
  // Must equal the case in sync() that calls timedWait(), because waitFor() jumps to this number.
  waitState = 10;
}

// Runs 0, 1, 3, 4, 5, 6, 7, 8, 9, 11, 12 when nothing fails, with a detour through the wait state
// 10 after 3, 4, 6, 7, 8, 9 and 11. The result is 1 while the sequence goes on, 3 when it is
// complete and 2 on failure. Renumbering a case means changing the waitFor() targets and waitState
// along with it.
std::int32_t MultiDeviceSyncStrategyPLX::sync() {
  // Deliberately without a case below, so that it falls to default and returns 2.
  constexpr std::int32_t kFailed = 13;
  switch (state) {
    case 0:
      module->setMessage(kWaitForLock);
      enableExternalClock();
      state = 1;
      return 1;
    case 1: {
      state = waitForExternalLock(50, 3, kFailed);
      return 1;
    }
    case 2:
    case 3:
      module->setMessage(kCalibrating);
      module->setStartAll(2);
      return waitFor(4, 5000, kCalibrationTimeout);
    case 4:
      module->setMessage(kMeasuring);
      module->setStartAll(3);
      return waitFor(5, 5000, kMeasureTimeout);
    case 5:
      measureTriggerDelays();
      state = 6;
      return 1;
    case 6:
      module->setMessage("Synchronizing slower clocks...");
      module->syncSlowerClocks();
      return waitFor(7, 12000, "Timeout during phase synchronization.");
    case 7:
      module->setMessage(kPreparing);
      module->prepareTimestampSync();
      return waitFor(8, 5000, kPrepareTimeout);
    case 8:
      module->setMessage(kArming);
      module->armTrigger();
      return waitFor(9, 5000, kArmTimeout);
    case 9:
      module->setMessage(kSynchronizing);
      synchronizeTimestamps();
      return waitFor(11, 5000, "Timeout during timestamp synchronization.");
    case 10:
      return timedWait(kFailed);
    case 11:
      module->setMessage(kStartingMonitoring);
      module->startMonitoring();
      return waitFor(12, 5000, kFinalizeTimeout);
    case 12:
      module->setMessage(kDone);
      module->checkOnNextStep();
      return 3;
    default:
      return 2;
  }
}

void MultiDeviceSyncStrategyPLX::enableExternalClock() {
  for (std::size_t i = 0; i < module->deviceCount(); ++i) {
    module->syncSetDeviceInt(i, kExtClk, 1);
  }
  // State 1 polls for the lock next and counts from here.
  module->waitCounter = 0;
}

// Gives each device after the first the running sum of the delays up to and including its own.
// Delays of 10, 20 and 5 on devices 1 to 3 become 10, 30 and 35. The delay measured on device 0 is
// not part of the sum.
void MultiDeviceSyncStrategyPLX::measureTriggerDelays() {
  readTriggerDelays();
  std::int64_t sum = 0;
  for (std::size_t i = 1; i < module->deviceCount(); ++i) {
    sum += module->triggerDelays.at(i).delay;
    module->syncSetDeviceInt(i, kTrigDelay, sum);
  }
}

void MultiDeviceSyncStrategyPLX::synchronizeTimestamps() {
  const std::size_t n = module->deviceCount();
  const std::uint64_t m = largestTimestamp();
  for (std::size_t j = 0; j < n; ++j) {
    // The last term staggers the devices by 8 counts, with device 0 moved to the end. For three
    // devices the extra amounts are 16 for device 0, 0 for device 1 and 8 for device 2.
    const std::uint64_t value = m + kTimestampOffset + 8 * ((j + n - 1) % n);
    const NodePath path = module->devicePath(j, kTimestamp);
    module->session().syncSetInt(path, static_cast<std::int64_t>(value));
    logging::LogRecord(logging::debug) << path.str() << " = " << value;
    if (j >= 1) {
      module->syncSetDeviceInt(j, kStart, 8);
    }
  }
  // Device 0 comes last, when the other devices already have both their new timestamp and their
  // start value.
  module->syncSetDeviceInt(0, kStart, 7);
}

// Called by the module while monitoring; false makes the module fail the group. checkTimestamps()
// sets its own message, so none is added here.
bool MultiDeviceSyncStrategyPLX::check() {
  if (!module->checkTimestamps(0.5)) {
    return false;
  }
  for (std::size_t i = 0; i < module->deviceCount(); ++i) {
    if (module->getDeviceInt(i, kExtClk) != 1) {
      module->setMessage("Lost external clock with " + module->deviceName(i) + ".");
      return false;
    }
  }
  return true;
}

void MultiDeviceSyncStrategyPLX::stop() { module->setStartAll(0); }

// Clears ready bits from an earlier run, which timedWait() could otherwise take for an answer to
// the first command. Each device also gets its position in the list as its index.
void MultiDeviceSyncStrategyPLX::prepare() {
  for (std::size_t i = 0; i < module->deviceCount(); ++i) {
    module->syncSetDeviceInt(i, kReady, 0);
    module->syncSetDeviceInt(i, kStart, 0);
  }
  for (std::size_t i = 0; i < module->deviceCount(); ++i) {
    module->setDeviceInt(i, kIndex, static_cast<std::int64_t>(i));
  }
}

void MultiDeviceSyncStrategyPLX::syncOscillators() {
  module->setMessage("Osc sync not supported on PLX.");
}

MultiDeviceSyncStrategyNORAX::MultiDeviceSyncStrategyNORAX(MultiDeviceSyncModule* module)
    : MultiDeviceSyncStrategyTimed(module) {
  // Must equal the case in sync() that calls timedWait(); it differs from the PLX number because
  // the steps are numbered differently.
  waitState = 11;
}

// Runs 0, 1, 2, 4, 5, 6, 7, 8, 9, 10, 12, 13 when nothing fails, and waits in 11 after 4, 5, 8, 9
// and 12. The helper methods return the next state themselves and use the literal 14 for failure,
// which has to stay equal to kFailed.
std::int32_t MultiDeviceSyncStrategyNORAX::sync() {
  constexpr std::int32_t kFailed = 14;
  switch (state) {
    case 0:
      module->setMessage(kWaitForLock);
      state = waitForReferenceClock();
      return 1;
    case 1:
      state = waitForExternalLock(200, 2, kFailed);
      // Runs once, on the poll that finds the group locked; stop() sets the same node back to 0.
      if (state == 2) {
        for (std::size_t i = 0; i < module->deviceCount(); ++i) {
          module->syncSetDeviceInt(i, kMode, 1);
        }
      }
      return 1;
    case 2:
      state = discoverTriggerChain();
      return 1;
    case 4:
      module->setMessage(kCalibrating);
      module->setStartAll(2);
      return waitFor(5, 5000, kCalibrationTimeout);
    case 5:
      module->setMessage(kMeasuring);
      module->setStartAll(3);
      return waitFor(6, 5000, kMeasureTimeout);
    case 6:
      state = measureTriggerDelays();
      return 1;
    case 7:
      state = 8;
      return 1;
    case 8:
      module->setMessage(kPreparing);
      module->prepareTimestampSync();
      return waitFor(9, 5000, kPrepareTimeout);
    case 9:
      module->setMessage(kArming);
      module->armTrigger();
      return waitFor(10, 5000, kArmTimeout);
    case 10:
      module->setMessage(kSynchronizing);
      synchronizeTimestamps();
      // Goes on without a ready poll, since synchronizeTimestamps() has already paused after
      // starting device 0.
      state = 12;
      return 1;
    case 11:
      return timedWait(kFailed);
    case 12:
      module->setMessage(kStartingMonitoring);
      module->startMonitoring();
      return waitFor(13, 5000, kFinalizeTimeout);
    case 13:
      module->setMessage(kDone);
      module->checkOnNextStep();
      return 3;
    default:
      return 2;
  }
}

// Blocks inside a single sync() call until kReferenceStatus reads 0 on the whole group or the
// polls run out. The module's run() cannot count keep-alive steps during that time, so a longer
// limit here also lengthens the gap between keep-alives.
std::int32_t MultiDeviceSyncStrategyNORAX::waitForReferenceClock() {
  const std::size_t n = module->deviceCount();
  for (int poll = 1;; ++poll) {
    bool locked = true;
    for (std::size_t i = 0; i < n && locked; ++i) {
      if (module->getDeviceInt(i, kReferenceStatus) != 0) {
        logging::LogRecord(logging::debug) << "Waiting for reference clock to finish.";
        locked = false;
      }
    }
    MultiDeviceSyncModule::pauseStep(module->limits().referencePoll);
    if (locked) {
      for (std::size_t i = 0; i < n; ++i) {
        module->syncSetDeviceInt(i, kReferenceSource, 1);
      }
      // waitForExternalLock() counts from here in state 1.
      module->waitCounter = 0;
      return 1;
    }
    if (poll >= kReferencePolls) {
      module->setMessage("Timeout while waiting for extclock to be ready.");
      return 14;
    }
  }
}

// Finds the cabling order by raising the trigger of one device at a time and looking for the one
// device that sees it, which then becomes the next driver. If 0 feeds 2 and 2 feeds 1, the chain
// grows from {0} to {0, 2} to {0, 2, 1}. Each round adds a new device or returns 14, so the loop
// ends after at most n - 1 rounds. It needs at least two devices, which checkDevices() ensures.
std::int32_t MultiDeviceSyncStrategyNORAX::discoverTriggerChain() {
  const std::size_t n = module->deviceCount();
  const auto activeInputs = [&] {
    std::vector<std::size_t> active;
    for (std::size_t i = 0; i < n; ++i) {
      // Bit 0 marks an active input; syncOscillators() reads bit 1 of the same node.
      if ((module->getDeviceInt(i, kTrigger) & 1) != 0) {
        active.push_back(i);
      }
    }
    return active;
  };
  const auto releaseAll = [&] {
    for (std::size_t i = 0; i < n; ++i) {
      module->setDeviceInt(i, kTrigger, 0);
    }
  };
  std::vector<std::size_t> chain{0};
  std::size_t driver = 0;
  while (chain.size() < n) {
    for (std::size_t i = 0; i < n; ++i) {
      module->setDeviceInt(i, kStart, 17);
      module->setDeviceInt(i, kTrigger, 0);
    }
    releaseAll();
    module->setDeviceInt(driver, kTrigger, 1);
    MultiDeviceSyncModule::pauseStep(module->limits().chainLink);
    const std::vector<std::size_t> active = activeInputs();
    if (active.size() > 1) {
      module->setMessage(std::string(kNotConnected) + "activity found at more than 1 device)");
      return 14;
    }
    // Has to come before the uses of active.front(), which needs a non-empty list.
    if (active.empty()) {
      module->setMessage(std::string(kNotConnected) + "no activity found)");
      return 14;
    }
    // A chain that comes back early would leave devices unsynchronised.
    if (std::find(chain.begin(), chain.end(), active.front()) != chain.end()) {
      module->setMessage(std::string(kNotConnected) + "the trigger chain returns to device '" +
                         module->deviceName(active.front()) + "' before reaching every device)");
      return 14;
    }
    chain.push_back(active.front());
    driver = active.front();
  }
  releaseAll();
  releaseAll();
  module->syncSetDeviceInt(n - 1, kTrigger, 1);
  MultiDeviceSyncModule::pauseStep(module->limits().chainLink);
  const std::vector<std::size_t> closing = activeInputs();
  // Indexes are collected in ascending order, so device 0 can only appear at the front.
  const bool first = !closing.empty() && closing.front() == 0;
  // Leaves device 0 out of the count: {0} gives false, while {0, 2} and {2} both give true, and
  // the value of first tells those two apart.
  const bool others = closing.size() > (first ? 1u : 0u);
  if (first && others) {
    module->setMessage(std::string(kNotConnected) + "activity found at more than 1 device)");
    return 14;
  }
  if (others) {
    module->setMessage(std::string(kNotConnected) + "loop not closed)");
    return 14;
  }
  // The chain holds positions in the old list, so the index writes and copies must be finished
  // before that list is replaced.
  std::vector<PathSubstitutions> ordered;
  for (std::size_t k = 0; k < chain.size(); ++k) {
    module->setDeviceInt(chain[k], kIndex, static_cast<std::int64_t>(k));
    ordered.push_back(module->deviceSubstitutions[chain[k]]);
  }
  // From here on, device i is the i-th device along the cable, which the delay calculation relies
  // on. Device 0 keeps its place because the chain starts with it.
  module->deviceSubstitutions = std::move(ordered);
  MultiDeviceSyncModule::pauseStep(module->limits().chainSettle);
  return 4;
}

// Sums the delays of the whole loop first, since the value for each device depends on that total,
// then walks the chain with a running sum. Device 0 is the reference and gets 0. If a value is out
// of range the method stops with 14, and devices earlier in the chain keep what was already
// written.
std::int32_t MultiDeviceSyncStrategyNORAX::measureTriggerDelays() {
  readTriggerDelays();
  const std::size_t n = module->deviceCount();
  std::int64_t total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    total += module->triggerDelays.at(i).delay;
  }
  module->syncSetDeviceInt(0, kTrigDelay, 0);
  logging::LogRecord(logging::status) << "Set delay of " << 0 << " for device " << 0;
  std::int64_t cum = 0;
  for (std::size_t j = 1; j < n; ++j) {
    cum += module->triggerDelays.at(j).delay;
    const auto value = noraxTriggerDelay(total, static_cast<std::int64_t>(n),
                                         static_cast<std::int64_t>(j), cum);
    if (!value) {
      // Repeats the formula of noraxTriggerDelay() to show the rejected number, so the two must
      // change together.
      module->setMessage("Error: The trigger delay of device '" + module->deviceName(j) +
                         "' is out of range ('" +
                         std::to_string(total + static_cast<std::int64_t>(n - j) * kNoraxLinkTicks -
                                        cum) +
                         "').");
      return 14;
    }
    module->syncSetDeviceInt(j, kTrigDelay, *value);
    logging::LogRecord(logging::status) << "Set delay of " << *value << " for device " << j;
  }
  return 7;
}

// Gives the whole group the same timestamp, without the stagger used for PLX, and then starts
// device 0 alone. The pauses on both sides of that start stand in for a ready poll.
void MultiDeviceSyncStrategyNORAX::synchronizeTimestamps() {
  const std::uint64_t value = largestTimestamp() + kTimestampOffset;
  for (std::size_t i = 0; i < module->deviceCount(); ++i) {
    const NodePath path = module->devicePath(i, kNoraxTimestamp);
    module->session().syncSetInt(path, static_cast<std::int64_t>(value));
    logging::LogRecord(logging::debug) << path.str() << " = " << value;
  }
  MultiDeviceSyncModule::pauseStep(module->limits().noraxPause);
  module->syncSetDeviceInt(0, kStart, 7);
  MultiDeviceSyncModule::pauseStep(module->limits().noraxPause);
}

// Looks at the clock source only; timestamps are not compared here as they are for PLX.
bool MultiDeviceSyncStrategyNORAX::check() {
  for (std::size_t i = 0; i < module->deviceCount(); ++i) {
    if (module->getDeviceInt(i, kReferenceSource) != 1) {
      module->setMessage("Lost external clock with " + module->deviceName(i) + ".");
      return false;
    }
  }
  return true;
}

void MultiDeviceSyncStrategyNORAX::stop() {
  for (std::size_t i = 0; i < module->deviceCount(); ++i) {
    module->syncSetDeviceInt(i, kMode, 0);
  }
  module->setStartAll(0);
}

// Links the oscillators of a group that is already being monitored. Device 0 gets 13 and the
// others 14, then device 0 gets 15, and afterwards bit 1 of kTrigger shows whether a device
// received the pulse. It ends by restarting monitoring, whether or not the pulse arrived
// everywhere.
void MultiDeviceSyncStrategyNORAX::syncOscillators() {
  const std::size_t n = module->deviceCount();
  module->setMessage("");
  for (std::size_t i = 0; i < n; ++i) {
    // The value 9 is what startMonitoring() writes, so a group still in its start sequence is
    // turned away before anything is changed.
    if (module->getDeviceInt(i, kStart) != 9) {
      module->setMessage("Not all devices were ready for oscillator linking, stopped\n");
      return;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    module->syncSetDeviceInt(i, kStart, i == 0 ? 13 : 14);
  }
  MultiDeviceSyncModule::pauseStep(module->limits().noraxPause);
  module->syncSetDeviceInt(0, kStart, 15);
  MultiDeviceSyncModule::pauseStep(module->limits().noraxPause);
  bool received = true;
  for (std::size_t i = 0; i < n; ++i) {
    // The read stands before && received so that every device is still read after one has missed
    // the pulse.
    received = (module->getDeviceInt(i, kTrigger) & 2) != 0 && received;
  }
  if (received) {
    module->setMessage("Osc phase sync done.\n");
  } else {
    module->setMessage("Not all devices received sync. pulse, review cabling and retry!\n");
    module->setStartAll(18);
  }
  // Puts kStart back to 9, which the check at the top requires for the next request.
  module->startMonitoring();
  module->appendMessage("Monitoring...");
}

}  // namespace qvn
