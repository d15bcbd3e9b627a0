/*
 * Runs the life cycle of a synchronization group: it claims the group on the server, picks a
 * strategy for the device family, steps it until the devices are in sync and then checks them
 * periodically. Each run() call does one step according to state, and the parameters start, group,
 * devices, recover and phasesync steer it. Group status, device list, lock and keep-alive live in
 * server nodes, so another session can see that the group is in use, and a later one can take it
 * over. holdsGroup_ records whether this module has the lock and decides whether status changes on
 * failure or stop go to the server or stay local. The strategies call back into the device helpers
 * at the end, which address devices by their position in deviceSubstitutions.
 */
#include "modules/mds/multi_device_sync_module.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <thread>

#include "foundation/logging/log_record.hpp"
#include "modules/mds/mds_paths.hpp"
#include "modules/mds/mds_strategies.hpp"
#include "paths/device_family.hpp"
#include "paths/device_type.hpp"
#include "session/client_session.hpp"

namespace qvn {
namespace {

using namespace mds_paths;

// Tested in allDevicesInState() whatever mask the caller asks for.
constexpr std::int64_t kErrorBit = 8;

// Used for log text; the numbers are those passed to setStatus().
const char* statusName(std::int64_t value) {
  switch (value) {
    case -1:
      return "STATUS_ERROR";
    case 0:
      return "STATUS_NEW";
    case 1:
      return "STATUS_SYNC";
    case 2:
      return "STATUS_ALIVE";
    default:
      return "unknown status";
  }
}

// Returns null for a family without a strategy, which checkDevices() reports as an error. The
// strategy works through the module pointer, so it must not be used after the module is gone.
std::shared_ptr<MultiDeviceSyncStrategyBase> makeStrategy(std::int32_t family,
                                                          MultiDeviceSyncModule* module) {
  switch (family) {
    case family::krt:
      return std::make_shared<MultiDeviceSyncStrategyKRT>(module);
    case family::plx:
      return std::make_shared<MultiDeviceSyncStrategyPLX>(module);
    case family::tv:
      return std::make_shared<MultiDeviceSyncStrategyTV>(module);
    case family::norax:
      return std::make_shared<MultiDeviceSyncStrategyNORAX>(module);
    default:
      return nullptr;
  }
}

}  // namespace

MultiDeviceSyncModule::MultiDeviceSyncModule(threading::ExceptionCarrier& carrier,
                                             ClientSession& session, const MdsTimeLimits& limits)
    : BasicCoreModule("multiDeviceSyncModule", carrier, session, "", ""), limits_(limits) {
  ModuleParamFactory factory = paramFactory();
  // The default of -1 means that no group is chosen; idleStep() refuses to start until it is
  // changed.
  groupParam_ = factory.makeVoidIntParam("group", {-1, std::numeric_limits<std::int64_t>::max()},
                                         -1, [this] { onGroupChanged(); });
  devicesParam_ = factory.makeStringParam("devices", &devices, [this] { onDevicesChanged(); });
  startParam_ = factory.makeBoolParam("start", {0, 1}, &start_);
  statusParam_ = factory.makeVoidIntParam("status",
                                          {std::numeric_limits<std::int64_t>::min(),
                                           std::numeric_limits<std::int64_t>::max()},
                                          0, {}, Normal | ReadOnly);
  messageParam_ = factory.makeVoidStringParam("message", "", {}, Normal | ReadOnly);
  recoverParam_ = factory.makeVoidIntParam("recover", {0, 1}, 0);
  phaseSyncParam_ = factory.makeBoolParam("phasesync", {0, 1}, &phaseSync);
}

// Writes nothing: a held group stays locked until the server misses the
// keep-alives.
MultiDeviceSyncModule::~MultiDeviceSyncModule() = default;

void MultiDeviceSyncModule::onStart() { setPriorityOfCurrentThread(1); }

// Keeps groupSubstitution empty for a negative number. groupPath() dereferences it without a test,
// so code that builds group paths must run with a group set.
void MultiDeviceSyncModule::onGroupChanged() {
  const std::int64_t group = groupParam_->getInt();
  if (group < 0) {
    groupSubstitution.reset();
  } else {
    groupSubstitution.emplace("group", std::to_string(group));
  }
}

// Outside idle the change is merely noted, because a running strategy indexes the current list.
// run() rebuilds it once the module is idle again.
void MultiDeviceSyncModule::onDevicesChanged() {
  if (state != idle) {
    devicesPending_ = true;
    return;
  }
  rebuildDeviceList();
}

// Splits the comma-separated text into names. "a,,b" gives three entries in deviceNames but two
// devices, so positions in deviceNames need not match device indexes. deviceSubstitutions and
// triggerDelays grow together and keep the same length. An empty text gives no devices.
void MultiDeviceSyncModule::rebuildDeviceList() {
  devicesPending_ = false;
  deviceSubstitutions.clear();
  triggerDelays.clear();
  deviceNames.clear();
  std::string::size_type begin = 0;
  while (true) {
    const std::string::size_type comma = devices.find(',', begin);
    // Without a further comma, find() returns npos and substr() takes the rest of the text.
    deviceNames.push_back(devices.substr(begin, comma - begin));
    if (comma == std::string::npos) {
      break;
    }
    begin = comma + 1;
  }
  for (const std::string& name : deviceNames) {
    if (!name.empty()) {
      deviceSubstitutions.emplace_back("device", name);
      triggerDelays.emplace_back();
    }
  }
}

// Does one step: take in parameter changes, apply a postponed device list, act on the state, then
// handle stop, keep-alive and phase sync requests before pausing.
void MultiDeviceSyncModule::run() {
  processCommands();
  if (finished_) {
    pause(limits_.finishedStep);
    return;
  }
  if (devicesPending_) {
    // The running sequence keeps the list it started with until it stops.
    if (state == synchronising || state == monitoring) {
      // Start is cleared first; otherwise the idle step that follows would start the new list
      // right away.
      startParam_->setInt(0);
      stopSync();
    }
    if (state == idle) {
      rebuildDeviceList();
    }
  }
  // Keeps the state as it was before the step. A stop request thus also covers a sequence that
  // failed in this very step, which then goes to idle through stopSync() instead of failure().
  const std::int32_t s = state;
  switch (s) {
    case idle:
      if (idleStep()) {
        return;
      }
      break;
    case synchronising:
      state = strategy->sync();
      break;
    case failed:
      failure();
      break;
    case monitoring:
      monitorStep();
      break;
    default:
      break;
  }
  if (!start_ && (s == synchronising || s == monitoring)) {
    stopSync();
  }
  if (state == synchronising || state == monitoring) {
    // Counts steps, not time: with a limit of 10 the node is written on every 11th step. Both the
    // pause per step and any blocking inside sync() stretch the interval.
    if (++keepAliveCounter > limits_.keepAliveSteps) {
      session().setInt(groupPath(kKeepAlive), 1);
      keepAliveCounter = 0;
    }
  }
  if (phaseSync) {
    if (strategy) {
      strategy->syncOscillators();
    }
    // Resets the request so that it runs once. Without a strategy the request is dropped.
    phaseSyncParam_->setInt(0);
  }
  pause(limits_.step);
}

// Handles a step with nothing running: it mirrors a group held elsewhere, takes over an abandoned
// one or starts a new sequence. Returns true when it has already paused, so that run() skips its
// own pause.
bool MultiDeviceSyncModule::idleStep() {
  if (!groupSubstitution) {
    if (start_) {
      refuseStartWithoutGroup();
    }
    return false;
  }
  // In idle this module does not hold the lock, so a locked group belongs to another session. Its
  // status and device list are shown, and start and recover are not acted on.
  if (session().getInt(groupPath(kLocked)) != 0) {
    setMessage("Devices are synchronized by another session.");
    statusParam_->setInt(session().getInt(groupPath(kStatus)));
    devicesParam_->setString(session().getString(groupPath(kDevices)));
    pause(limits_.heldElsewhere);
    return true;
  }
  const std::int64_t groupStatus = session().getInt(groupPath(kStatus));
  // Status 1 or 2 on an unlocked group means its former holder went away without resetting it.
  if (recoverParam_->getInt() == 1 && (groupStatus == 1 || groupStatus == 2)) {
    regainGroup(groupStatus);
    return false;
  }
  // A failure this module kept to itself leaves the group status at 0: its
  // message stays until the next start all the same.
  if (!start_ && groupStatus == 0 && statusParam_->getInt() != -1 &&
      !messageParam_->getString().empty()) {
    messageParam_->setString("");
  }
  if (start_) {
    startSync(groupStatus);
  }
  return false;
}

// Checks the devices before claiming the group, so a bad list fails without taking the lock, and
// failure() then keeps the error local. After the claim it publishes status and device list and
// lets the strategy prepare. groupStatus is the value read before this call, not the one written
// here.
void MultiDeviceSyncModule::startSync(std::int64_t groupStatus) {
  if (recoverParam_->getInt() == 0 && (groupStatus == 1 || groupStatus == 2)) {
    setStatus(0);
  }
  if (!checkDevices()) {
    state = failed;
    return;
  }
  setMessage("Starting Multi-Device Sync.");
  // A group still marked as in use is claimed on the next step, once the
  // status 0 just written is read back.
  if (groupStatus != -1 && groupStatus != 0) {
    return;
  }
  if (!claimGroup()) {
    return;
  }
  setStatus(1);
  session().setString(groupPath(kDevices), devices);
  state = synchronising;
  strategy->prepare();
}

// Takes over a group left by another session. Status 1 means that a sequence was cut short, which
// cannot be resumed, so it goes to failed and failure() releases the lock. Status 2 goes straight
// to monitoring, without prepare() or sync(), so the devices run on undisturbed.
void MultiDeviceSyncModule::regainGroup(std::int64_t groupStatus) {
  if (!claimGroup()) {
    return;
  }
  logging::LogRecord(logging::debug) << "Regaining group control.";
  // Done while the state is still idle, where onDevicesChanged() rebuilds the list at once instead
  // of postponing it.
  devicesParam_->setString(session().getString(groupPath(kDevices)));
  if (groupStatus == 1) {
    setMessage("Error during synchronization.");
    state = failed;
    return;
  }
  if (!checkDevices()) {
    state = failed;
    return;
  }
  // run() stops a monitored group whose start is 0, so without this the regained group would be
  // released on the next step.
  startParam_->setInt(1);
  // The message before the status that says the group is synchronised.
  setMessage("Multi-Device Sync done. Monitoring...");
  setStatus(2);
  // Brings the first check forward: with monitorSteps at 1000 or less, it happens on the next
  // step.
  monitorCounter = 1000;
  state = monitoring;
}

// Writes the keep-alive and then polls until the server shows the group as locked, blocking for up
// to about lockWait. On timeout it resets start and state itself, so callers just return on false.
bool MultiDeviceSyncModule::claimGroup() {
  session().setInt(groupPath(kKeepAlive), 1);
  const auto deadline = std::chrono::steady_clock::now() + limits_.lockWait;
  while (session().getInt(groupPath(kLocked)) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      // A claim the server grants late would hold the group unseen.
      session().setInt(groupPath(kLocked), 0);
      setMessage("Error: Could not claim synchronization group '" + groupText() +
                 "': it was not locked within " + std::to_string(limits_.lockWait.count()) +
                 " ms.");
      // Kept local because the group is not held, and its status node may belong to someone else.
      setLocalStatus(-1);
      startParam_->setInt(0);
      state = idle;
      return false;
    }
    std::this_thread::sleep_for(limits_.lockPoll);
  }
  holdsGroup_ = true;
  // The keep-alive was written above, so the next one is due a full interval later.
  keepAliveCounter = 0;
  return true;
}

// Ends a failed run and leaves the message in place so that the user can read the cause. The
// strategy can be null here, because checkDevices() drops the old one before it can fail.
void MultiDeviceSyncModule::failure() {
  if (holdsGroup_) {
    setStatus(-1);
  } else {
    setLocalStatus(-1);
  }
  if (strategy) {
    strategy->stop();
  }
  startParam_->setInt(0);
  state = idle;
  // The lock goes last, so another session cannot claim the group while its devices are still
  // being stopped.
  if (holdsGroup_) {
    session().setInt(groupPath(kLocked), 0);
    holdsGroup_ = false;
  }
}

// Ends a run on request. Unlike failure() it clears the message and reports status 0. It leaves
// the start parameter alone, so a caller that stops for another reason has to reset it first.
void MultiDeviceSyncModule::stopSync() {
  setMessage("");
  if (holdsGroup_) {
    setStatus(0);
  } else {
    setLocalStatus(0);
  }
  if (strategy) {
    strategy->stop();
  }
  if (holdsGroup_) {
    session().setInt(groupPath(kLocked), 0);
    holdsGroup_ = false;
  }
  state = idle;
}

// Checks once every monitorSteps + 1 calls; a value of 3 means every fourth step. A failed check
// sets the state, and failure() does the clean-up on the next step.
void MultiDeviceSyncModule::monitorStep() {
  if (++monitorCounter <= limits_.monitorSteps) {
    return;
  }
  monitorCounter = 0;
  if (strategy->check()) {
    setStatus(2);
  } else if (state == monitoring) {
    state = failed;
  }
}

// Validates the list and builds a new strategy for it, so each start begins with a new step
// machine. It requires at least two devices, all of one family, and sets the message itself on
// failure.
bool MultiDeviceSyncModule::checkDevices() {
  // Dropped first, so that after a failed check failure() does not stop devices through a strategy
  // made for an earlier list.
  strategy.reset();
  if (deviceSubstitutions.size() < 2) {
    setMessage("Error: Too few devices detected!");
    return false;
  }
  deviceFamilies.clear();
  try {
    for (std::size_t i = 0; i < deviceCount(); ++i) {
      deviceFamilies.push_back(getDeviceType(session(), deviceName(i)).family());
    }
  } catch (const std::exception&) {
    setMessage("Error: Could not connect all devices.");
    return false;
  }
  // Zero means that no family has been seen yet; the first device sets it and the others are
  // compared with it.
  std::int32_t groupFamily = 0;
  for (const std::int32_t deviceFamily : deviceFamilies) {
    if (groupFamily == 0) {
      groupFamily = deviceFamily;
    } else if (deviceFamily != groupFamily) {
      setMessage("Error: Devices are of incompatible types!");
      return false;
    }
  }
  family = groupFamily;
  // Read from device 0 and applied to the whole group in checkTimestamps().
  timebase = session().getDouble(devicePath(0, kTimebase));
  strategy = makeStrategy(family, this);
  if (!strategy) {
    setMessage("Error: Unkown device family " +
               deviceFamilyName(static_cast<DeviceFamily>(family)));
    return false;
  }
  return true;
}

// Uses the local status, since there is no group path to write to. Resetting start keeps the
// refusal from repeating on every step.
void MultiDeviceSyncModule::refuseStartWithoutGroup() {
  setMessage("Error: Set 'group' to the number of a synchronization group before starting; it "
             "is '" +
             std::to_string(groupParam_->getInt()) + "'.");
  setLocalStatus(-1);
  startParam_->setInt(0);
}

void MultiDeviceSyncModule::setMessage(const std::string& text) {
  logging::LogRecord(logging::debug) << text;
  messageParam_->setString(text);
}

void MultiDeviceSyncModule::appendMessage(const std::string& text) {
  logging::LogRecord(logging::debug) << text;
  messageParam_->setString(messageParam_->getString() + text);
}

// Writes to both the parameter and the server. If both already show the value nothing is written,
// so the setStatus(2) after each good check costs reads only; -1 is written again while start is
// still set. Must not be called with commandMutex_ held, because it locks it.
void MultiDeviceSyncModule::setStatus(std::int64_t value) {
  if (statusParam_->getInt() == value && session().getInt(groupPath(kStatus)) == value &&
      !(value == -1 && start_)) {
    return;
  }
  std::lock_guard<std::mutex> lock(commandMutex_);
  logging::LogRecord(logging::debug) << "New Status " << statusName(value);
  statusParam_->setInt(value);
  session().setInt(groupPath(kStatus), value);
}

void MultiDeviceSyncModule::setLocalStatus(std::int64_t value) {
  std::lock_guard<std::mutex> lock(commandMutex_);
  statusParam_->setInt(value);
}

// Compares each device with the next one, after converting counts with the timebase. With a
// tolerance of 0.5, readings of 10.0 and 10.6 fail. The two reads follow one another, so the
// tolerance must also cover the time between them. A read that throws counts as a failure.
bool MultiDeviceSyncModule::checkTimestamps(double tolerance) {
  try {
    // Written as i + 1 < count because count - 1 would wrap around for an empty list.
    for (std::size_t i = 0; i + 1 < deviceCount(); ++i) {
      const double first = static_cast<double>(getDeviceInt(i, kTime)) * timebase;
      const double second = static_cast<double>(getDeviceInt(i + 1, kTime)) * timebase;
      const double difference = std::fabs(first - second);
      if (difference > tolerance) {
        char text[64];
        std::snprintf(text, sizeof(text), "%f", difference);
        setMessage(std::string("Timestamp mismatch detected (") + text + "). ");
        return false;
      }
    }
  } catch (const std::exception&) {
    setMessage("Unable to get timestamp from all devices.");
    return false;
  }
  return true;
}

// Reads the whole group without stopping early, so the log names each device that is not ready.
// With mask 4, a value of 4 passes, while 12 also carries the error bit 8 and gives false with
// failed set. includeFirst set to false leaves device 0 out.
bool MultiDeviceSyncModule::allDevicesInState(std::int64_t mask, bool includeFirst, bool& failed) {
  bool all = true;
  failed = false;
  for (std::size_t i = includeFirst ? 0 : 1; i < deviceCount(); ++i) {
    const std::int64_t ready = getDeviceInt(i, kReady);
    if ((ready & mask) == 0) {
      logging::LogRecord(logging::debug)
          << deviceName(i) << " does not have the state " << mask << " - has " << (ready & 0xFF)
          << " (" << ready << ")";
      all = false;
    }
    if ((ready & kErrorBit) != 0) {
      logging::LogRecord(logging::debug) << "Error received from " << deviceName(i);
      all = false;
      failed = true;
    }
  }
  return all;
}

void MultiDeviceSyncModule::setStartAll(std::int64_t value) {
  for (std::size_t i = 0; i < deviceCount(); ++i) {
    syncSetDeviceInt(i, kStart, value);
  }
}

// Device 0 has a role of its own here and in syncSlowerClocks(), so it gets a different start
// value from the rest.
void MultiDeviceSyncModule::armTrigger() {
  for (std::size_t i = 0; i < deviceCount(); ++i) {
    syncSetDeviceInt(i, kStart, i == 0 ? 11 : 12);
  }
}

void MultiDeviceSyncModule::syncSlowerClocks() {
  for (std::size_t i = 0; i < deviceCount(); ++i) {
    syncSetDeviceInt(i, kStart, i == 0 ? 5 : 6);
  }
}

void MultiDeviceSyncModule::startMonitoring() { setStartAll(9); }

// For norax the reference must have settled and the external source must be selected; the other
// families have one node for both. The family list is filled by checkDevices(), which has to run
// first.
bool MultiDeviceSyncModule::isLockedToExternalClock(std::size_t device) {
  if (device < deviceFamilies.size() && deviceFamilies[device] == family::norax) {
    return getDeviceInt(device, kReferenceStatus) == 0 &&
           getDeviceInt(device, kReferenceSource) == 1;
  }
  return getDeviceInt(device, kExtClk) == 1;
}

// Walks the devices from last to first, so device 0 is the last to get start value 10. For plx it
// also writes accumulated delays: with measured delays 4, 10 and 20, device 2 gets 4, device 1
// gets 4 + 20 = 24 and device 0 gets 0. The delays must have been measured before this step.
void MultiDeviceSyncModule::prepareTimestampSync() {
  const std::size_t n = deviceCount();
  std::int64_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t k = n - 1 - i;
    if (i < deviceFamilies.size() && deviceFamilies[i] == family::plx) {
      // The modulo maps the first round to device 0; after that the index runs down from n - 1.
      sum += triggerDelays.at((n - i) % n).delay;
      if (k != 0) {
        logging::LogRecord(logging::status) << "Setting delay for device " << k << " to " << sum;
        setDeviceInt(k, kTrigDelay, sum);
      } else {
        setDeviceInt(k, kTrigDelay, 0);
      }
    }
    syncSetDeviceInt(k, kStart, 10);
  }
}

// Throws if the index is outside the list, as the path helpers below do. The name follows the
// current order, which NORAX discovery may have changed.
std::string MultiDeviceSyncModule::deviceName(std::size_t device) const {
  return deviceSubstitutions.at(device).resolve("$device$");
}

NodePath MultiDeviceSyncModule::devicePath(std::size_t device, const char* pathTemplate) const {
  return NodePath(deviceSubstitutions.at(device).resolve(pathTemplate));
}

std::int64_t MultiDeviceSyncModule::getDeviceInt(std::size_t device, const char* pathTemplate) {
  return session().getInt(devicePath(device, pathTemplate));
}

void MultiDeviceSyncModule::setDeviceInt(std::size_t device, const char* pathTemplate,
                                         std::int64_t value) {
  session().setInt(devicePath(device, pathTemplate), value);
}

void MultiDeviceSyncModule::syncSetDeviceInt(std::size_t device, const char* pathTemplate,
                                             std::int64_t value) {
  session().syncSetInt(devicePath(device, pathTemplate), value);
}

void MultiDeviceSyncModule::pauseStep(std::chrono::milliseconds time) {
  std::this_thread::sleep_for(time);
}

NodePath MultiDeviceSyncModule::groupPath(const char* pathTemplate) const {
  return NodePath(groupSubstitution->resolve(pathTemplate));
}

// Tolerates a missing group, unlike groupPath(), and then returns an empty text.
std::string MultiDeviceSyncModule::groupText() const {
  return groupSubstitution ? groupSubstitution->resolve("$group$") : "";
}

}  // namespace qvn
