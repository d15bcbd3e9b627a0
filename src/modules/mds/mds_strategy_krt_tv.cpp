/*
 * Brings a group of KRT or TV devices to a common time, with device 0 leading, and then hands over
 * to monitoring. KRT does everything in one call of sync(), while TV moves through its states over
 * many calls, so that each call does one step and returns 1 until the last returns 3. The TV state
 * number lives in the strategy, but the largest time stamp and the wait counter live in the
 * module.
 */
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include "modules/mds/mds_paths.hpp"
#include "modules/mds/mds_strategies.hpp"
#include "session/client_command.hpp"
#include "session/client_session.hpp"

namespace qvn {
namespace {

using namespace mds_paths;

constexpr std::uint64_t kTvSettleSteps = 50;

// The decimal integer at the start of the text (blanks and a sign allowed).
std::optional<std::int32_t> leadingInt(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtoll sets errno only on failure, so a stale ERANGE from an earlier call would reject a good
  // number.
  errno = 0;
  const long long value = std::strtoll(begin, &end, 10);
  if (end == begin || errno == ERANGE || value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

}  // namespace

std::pair<std::int32_t, std::int32_t> parseBoardRevision(const std::string& text) {
  const std::string::size_type dot = text.find('.');
  if (dot == std::string::npos) {
    return {-1, -1};
  }
  const std::string::size_type next = text.find('.', dot + 1);
  const auto major = leadingInt(text.substr(0, dot));
  // For "1.4.2", dot is 1 and next is 3, so one character, "4", is taken and the result is (1, 4).
  // Without a second dot the rest of the text is used.
  const auto minor = leadingInt(text.substr(dot + 1, next == std::string::npos ? next : next - dot - 1));
  if (!major || !minor) {
    return {-1, -1};
  }
  return {*major, *minor};
}

std::int32_t MultiDeviceSyncStrategyKRT::sync() {
  ClientSession& session = module->session();
  module->setDeviceInt(0, kExtClk, 0);
  module->setDeviceInt(0, kSyncEnable, 0);
  session.sync();
  double t = 0.0;
  for (std::size_t i = 0; i < module->deviceCount(); ++i) {
    t = std::max(t, static_cast<double>(module->getDeviceInt(i, kTime)) * module->timebase);
  }
  // The target lies one second past the latest device clock, so no device is set back.
  t += 1.0;
  // The followers get clock, enable and target time first, because the reset of device 0 below is
  // what they follow.
  for (std::size_t i = 1; i < module->deviceCount(); ++i) {
    module->setDeviceInt(i, kExtClk, 1);
    module->setDeviceInt(i, kSyncEnable, 1);
    session.setDouble(module->devicePath(i, kSyncTime), t);
  }
  session.sync();
  session.setDouble(module->devicePath(0, kSyncTime), t);
  module->setDeviceInt(0, kSyncReset, 1);
  session.sync();
  module->setDeviceInt(0, kSyncReset, 0);
  session.sync();
  module->setMessage("Sync Done. Monitoring...");
  module->checkOnNextStep();
  return 3;
}

bool MultiDeviceSyncStrategyKRT::check() { return module->checkTimestamps(0.1); }

void MultiDeviceSyncStrategyKRT::syncOscillators() {
  module->setMessage("Osc sync not supported on KRT.");
}

std::int32_t MultiDeviceSyncStrategyTV::sync() {
  switch (state) {
    case 0:
      startSyncPulse();
      break;
    case 1:
      waitForSyncValid();
      break;
    case 2:
      waitForPulse();
      break;
    case 3:
      return settle();
    default:
      break;
  }
  return 1;
}

void MultiDeviceSyncStrategyTV::startSyncPulse() {
  const std::size_t n = module->deviceCount();
  // Each device is disabled before its source changes and enabled again only once device 0 drives
  // the pulse.
  for (std::size_t i = 0; i < n; ++i) {
    module->setDeviceInt(i, kEnable, 0);
    module->setDeviceInt(i, kSource, 1);
  }
  for (std::size_t i = 1; i < n; ++i) {
    module->setDeviceInt(i, kExtClk, 1);
  }
  module->setDeviceInt(0, kDrive, 1);
  for (std::size_t i = 0; i < n; ++i) {
    module->setDeviceInt(i, kEnable, 1);
    module->setDeviceInt(i, kEpsilonLow, 15);
    module->setDeviceInt(i, kEpsilonHigh, 15);
  }
  module->setMessage("Waiting for sync pulse on all devices.");
  state = 1;
}

void MultiDeviceSyncStrategyTV::waitForSyncValid() {
  const std::size_t n = module->deviceCount();
  bool valid = true;
  for (std::size_t i = 0; i < n; ++i) {
    // The read stands left of && so that every device is read, even after one was found not valid.
    valid = module->getDeviceInt(i, kSyncValid) == 1 && valid;
  }
  if (!valid) {
    return;
  }
  // The module keeps this value between calls, so a maximum from an earlier run must be cleared.
  module->maxTimestamp = 0;
  for (std::size_t i = 0; i < n; ++i) {
    module->maxTimestamp = std::max(module->maxTimestamp, module->getDeviceInt(i, kTimestamp));
  }
  module->session().subscribe(module->devicePath(0, kTimestamp));
  module->setMessage("Waiting for pulse to start sync.");
  state = 2;
}

void MultiDeviceSyncStrategyTV::waitForPulse() {
  ClientSession& session = module->session();
  NodeTree tree;
  session.pollAndAppend(0.02, static_cast<std::uint64_t>(module->limits().pulsePoll.count()), tree,
                        0);
  // No data means no new pulse yet: the state stays 2 and the next step polls again.
  if (tree.empty()) {
    return;
  }
  session.unsubscribe(module->devicePath(0, kTimestamp));
  // Converts seconds to ticks: a timebase of 1e-6 gives 2000000.
  const auto twoSeconds = static_cast<std::int64_t>(2.0 / module->timebase);
  for (std::size_t i = 0; i < module->deviceCount(); ++i) {
    module->setDeviceInt(i, kTimestamp, module->maxTimestamp + twoSeconds);
  }
  // A separate loop, so that every device holds its new stamp before the first one is reset.
  for (std::size_t i = 0; i < module->deviceCount(); ++i) {
    module->setDeviceInt(i, kDspReset, 1);
  }
  module->setMessage("Waiting for synchronization to complete.");
  module->waitCounter = 0;
  state = 3;
}

std::int32_t MultiDeviceSyncStrategyTV::settle() {
  // Tested before counting, so the counter values 0 to 50 give 51 waiting steps and the following
  // call finishes.
  if (module->waitCounter > kTvSettleSteps) {
    // Set before the revision check, whose warning is appended to this message.
    module->setMessage("Sync Done. Monitoring...");
    module->checkOnNextStep();
    warnOldHardwareRevisions();
    return 3;
  }
  ++module->waitCounter;
  return 1;
}

void MultiDeviceSyncStrategyTV::warnOldHardwareRevisions() {
  std::vector<std::string> revisions;
  for (std::size_t i = 0; i < module->deviceCount(); ++i) {
    revisions.push_back(module->session().getString(
        module->devicePath(i, kBoardRevision)));
  }
  std::size_t old = 0;
  for (const std::string& revision : revisions) {
    const auto [major, minor] = parseBoardRevision(revision);
    // "1.3" counts as old, "1.4" and "2.0" do not. A text that cannot be parsed yields (-1, -1)
    // and counts as old too.
    old += major < 1 || (major == 1 && minor < 4) ? 1 : 0;
  }
  const bool allSame = std::all_of(revisions.begin(), revisions.end(),
                                   [&](const std::string& r) { return r == revisions.front(); });
  // Only a mixed group is warned about: three devices at "1.3" give no warning, while "1.3",
  // "1.4", "1.4" reports 1 out of 3.
  if (old > 0 && !allSame) {
    module->appendMessage("\nWarning: found " + std::to_string(old) + " out of " +
                          std::to_string(revisions.size()) +
                          " devices with hardware revision < 1.4. Degraded precision is expected.");
  }
}

bool MultiDeviceSyncStrategyTV::check() {
  if (!module->checkTimestamps(0.5)) {
    return false;
  }
  // A failed read of the armed state becomes a message and false; exceptions from checkTimestamps
  // above are not caught here.
  try {
    for (std::size_t i = 0; i < module->deviceCount(); ++i) {
      if (module->getDeviceInt(i, kArmed) != 1) {
        module->setMessage("Device " + module->deviceName(i) + " not able to synchronize.");
        return false;
      }
    }
  } catch (const std::exception&) {
    module->setMessage("Unable to get armed state from all devices.");
    return false;
  }
  return true;
}

void MultiDeviceSyncStrategyTV::stop() {
  for (std::size_t i = 0; i < module->deviceCount(); ++i) {
    module->setDeviceInt(i, kEnable, 0);
    module->setDeviceInt(i, kSource, 0);
    module->setDeviceInt(i, kDrive, 0);
  }
}

void MultiDeviceSyncStrategyTV::syncOscillators() {
  for (std::size_t i = 0; i < module->deviceCount(); ++i) {
    // 2^32 - 1 sets all 32 mask bits; the mask is written before the reset that uses it.
    module->setDeviceInt(i, kOscResetMask, 4294967295LL);
    module->setDeviceInt(i, kOscReset, 1);
  }
  // One pause after all devices were commanded, so its length does not grow with their number.
  MultiDeviceSyncModule::pauseStep(module->limits().oscillatorReset);
}

}  // namespace qvn
