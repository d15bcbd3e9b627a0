/*
 * Simulates how instruments react to their sync nodes, by family. Node writes enter through
 * written, which updates the per-device State in states_ and writes the visible results back to
 * the nodes. Reactions that take time are queued by after in timed_ and carried out by advance,
 * which also fires the periodic pulses and so has to be called regularly. Two settings alter the
 * outcome: load, startCode, pulse and selectReference consult faults_, while chainFrom and
 * updateTriggerInputs follow wiring_.
 */
#include "simserver/mds_logic.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace qvn::simserver {
namespace {

// Device ticks between two devices of a PLX ring passing on the time-stamp
// pulse; the stamps written for the ring make up for them.
constexpr double kPlxHopTicks = 8;
// Ready bits: the commanded step is done, or failed.
constexpr std::int64_t kReadyDone = 4;
constexpr std::int64_t kReadyError = 8;
// Start codes the logic acts on.
constexpr std::int64_t kStartTimestamps = 7;
constexpr std::int64_t kLinkFirst = 13;
constexpr std::int64_t kLinkOthers = 14;
constexpr std::int64_t kSendPulse = 15;
constexpr std::int64_t kDiscoverChain = 17;

std::string nodeOf(const std::string& serial, const char* path) {
  return "/" + serial + "/" + path;
}

// Doubles are rounded, so 0.4 written to a reset node counts as 0 and does nothing. A value of
// another type gives nothing, and written then ignores the write.
std::optional<std::int64_t> integerOf(const NodeValue& value) {
  if (const auto* integer = std::get_if<std::int64_t>(&value)) {
    return *integer;
  }
  if (const auto* real = std::get_if<double>(&value)) {
    return std::llround(*real);
  }
  return std::nullopt;
}

bool hasSyncNodes(DeviceFamily family) {
  return family == family::plx || family == family::norax;
}

}  // namespace

std::uint64_t MdsDeviceLogic::ticks(double seconds) const {
  return static_cast<std::uint64_t>(std::llround(seconds * clockbase_));
}

void MdsDeviceLogic::setTiming(const MdsTiming& timing) {
  const double values[] = {timing.readyDelay, timing.referenceLockTime, timing.pulsePeriod};
  for (double value : values) {
    if (!(value >= 0) || !std::isfinite(value)) {
      throw std::invalid_argument("A sync timing is 0 or more seconds, not '" +
                                  std::to_string(value) + "'.");
    }
  }
  timing_ = timing;
  // Zero makes advance place the next pulse afresh on the grid of the new period.
  nextPulse_ = 0;
}

void MdsDeviceLogic::setFaults(MdsNodes& nodes, const std::string& serial,
                               const MdsFaults& faults) {
  const auto& devices = nodes.devices();
  const auto device = std::find_if(devices.begin(), devices.end(),
                                   [&](const SyncDevice& d) { return d.serial == serial; });
  if (device == devices.end()) {
    throw std::invalid_argument("Device '" + serial + "' is not simulated.");
  }
  faults_[serial] = faults;
  nodes.setDrift(serial, faults.drift);
  if (device->family == family::tv && faults.armedLost) {
    // pulse merely withholds the 1 under this fault, so a device already armed has to be cleared
    // here.
    nodes.set(nodeOf(serial, "raw/mds/armed"), std::int64_t{0});
  }
  if (device->family == family::norax && faults.referenceNeverLocks) {
    nodes.set(nodeOf(serial, "system/clocks/referenceclock/status"), std::int64_t{2});
  }
}

void MdsDeviceLogic::setWiring(const std::vector<std::pair<std::string, std::string>>& links) {
  // From here on the default rings are off, even with no links at all: an engaged but empty map
  // means that nothing is wired.
  wiring_.emplace();
  for (const auto& [from, to] : links) {
    (*wiring_)[from] = to;
  }
}

const MdsFaults& MdsDeviceLogic::faultsOf(const std::string& serial) const {
  static const MdsFaults kNone;
  const auto found = faults_.find(serial);
  return found == faults_.end() ? kNone : found->second;
}

void MdsDeviceLogic::after(MdsNodes& nodes, double seconds,
                           std::function<void(MdsNodes&)> action) {
  if (seconds <= 0) {
    action(nodes);
  } else {
    timed_.push_back({nodes.now() + ticks(seconds), std::move(action)});
  }
}

void MdsDeviceLogic::load(MdsNodes& nodes, const std::string& serial, std::int64_t stamp,
                          std::uint64_t at) {
  nodes.loadClock(serial, static_cast<std::uint64_t>(stamp + faultsOf(serial).clockOffset), at);
}

void MdsDeviceLogic::written(MdsNodes& nodes, const SyncDevice& device, const std::string& path,
                             const NodeValue& value) {
  const std::optional<std::int64_t> number = integerOf(value);
  if (!number) {
    return;
  }
  State& state = states_[device.serial];
  if (device.family == family::krt) {
    if (path == "system/syncreset" && *number != 0) {
      syncReset(nodes, device);
    }
  } else if (device.family == family::tv) {
    if (path == "raw/mds/enable" || path == "raw/mds/source" || path == "raw/mds/drive") {
      // Reads the nodes back rather than the value at hand, so the new value must be stored in its
      // node before written is called.
      updateSyncValid(nodes);
    } else if (path == "raw/mds/timestamp") {
      state.writtenStamp = *number;
    } else if (path == "raw/mds/dspreset" && *number != 0) {
      state.dspreset = true;
    }
  } else if (hasSyncNodes(device.family)) {
    if (path == "raw/mds/start") {
      startCode(nodes, device, *number);
    } else if (path == "raw/mds/trigger") {
      // The node has two faces: bit 0 of a write switches the trigger output, while reads show the
      // inputs, which updateTriggerInputs puts back over the written value.
      state.driving = (*number & 1) != 0;
      updateTriggerInputs(nodes);
    } else if (path == "system/clocks/referenceclock/source") {
      selectReference(nodes, device);
    }
  }
}

void MdsDeviceLogic::syncReset(MdsNodes& nodes, const SyncDevice& firing) {
  const std::uint64_t now = nodes.now();
  for (const SyncDevice& device : nodes.devices()) {
    if (device.family != family::krt) {
      continue;
    }
    const bool takesPart = nodes.integer(nodeOf(device.serial, "system/syncenable")) == 1 &&
                           nodes.integer(nodeOf(device.serial, "system/extclk")) == 1;
    // The device that fired loads its clock whatever its own enable and clock settings are.
    if (device.serial == firing.serial || takesPart) {
      const double seconds = nodes.number(nodeOf(device.serial, "system/synctime"));
      // Each clock counts in its own ticks: a synctime of 2.5 s is 2500 at a clock base of 1000.
      // The shared now makes all of them load at one instant.
      load(nodes, device.serial, std::llround(seconds * device.clockbase), now);
    }
  }
}

void MdsDeviceLogic::updateSyncValid(MdsNodes& nodes) {
  const auto on = [&](const SyncDevice& device, const char* path) {
    return nodes.integer(nodeOf(device.serial, path)) == 1;
  };
  const auto& devices = nodes.devices();
  const bool driven = std::any_of(devices.begin(), devices.end(), [&](const SyncDevice& d) {
    return d.family == family::tv && on(d, "raw/mds/enable") && on(d, "raw/mds/source") &&
           on(d, "raw/mds/drive");
  });
  for (const SyncDevice& device : devices) {
    if (device.family == family::tv) {
      const std::int64_t valid =
          driven && on(device, "raw/mds/enable") && on(device, "raw/mds/source") ? 1 : 0;
      const std::string path = nodeOf(device.serial, "raw/mds/syncvalid");
      if (nodes.integer(path) != valid) {
        nodes.set(path, valid);
      }
      // A device out of the chain no longer holds the synchronisation, and
      // latches its clock again once back in it.
      const std::string armed = nodeOf(device.serial, "raw/mds/armed");
      if (valid == 0 && nodes.integer(armed) != 0) {
        nodes.set(armed, std::int64_t{0});
        states_[device.serial].dspreset = false;
      }
    }
  }
}

// Every valid device latches its clock at the pulse, or loads the stamp
// written for it once dspreset has asked for it.
void MdsDeviceLogic::pulse(MdsNodes& nodes, std::uint64_t at) {
  for (const SyncDevice& device : nodes.devices()) {
    if (device.family != family::tv ||
        nodes.integer(nodeOf(device.serial, "raw/mds/syncvalid")) != 1) {
      continue;
    }
    State& state = states_[device.serial];
    const std::string armed = nodeOf(device.serial, "raw/mds/armed");
    // The request is used up by one pulse. A device armed by it skips the branch below at later
    // pulses, which would overwrite its timestamp node with the latched clock.
    if (state.dspreset) {
      state.dspreset = false;
      load(nodes, device.serial, state.writtenStamp, at);
      if (!faultsOf(device.serial).armedLost) {
        nodes.set(armed, std::int64_t{1});
      }
    } else if (nodes.integer(armed) == 0) {
      nodes.set(nodeOf(device.serial, "raw/mds/timestamp"),
                static_cast<std::int64_t>(nodes.deviceTicksAt(device.serial, at)));
    }
  }
}

void MdsDeviceLogic::startCode(MdsNodes& nodes, const SyncDevice& device, std::int64_t code) {
  const std::string ready = nodeOf(device.serial, "raw/mds/ready");
  // Cleared before the acknowledgement is arranged: with a ready delay of 0, after sets the bit at
  // once, and a later clear would wipe it out.
  nodes.set(ready, std::int64_t{0});
  const MdsFaults& faults = faultsOf(device.serial);
  if (!faults.readyNever) {
    const std::int64_t done = faults.errorCode == code ? kReadyError : kReadyDone;
    after(nodes, timing_.readyDelay, [ready, done](MdsNodes& n) { n.set(ready, done); });
  }
  // This reference is still used after the loop for kSendPulse may have added entries to states_;
  // that works because a std::map does not move its elements.
  State& state = states_[device.serial];
  const auto [chain, closed] = chainFrom(nodes, device.serial);
  const std::uint64_t now = nodes.now();
  if (code == kStartTimestamps && device.family == family::plx) {
    // The pulse passes the ring device by device, and returns to its sender.
    std::uint64_t hops = 0;
    // Ring A, B, C started at A: B loads at 0 ticks, C 8 device ticks later and A, last, at 16.
    // The quotient of the clock bases turns device ticks into server ticks, in which now is
    // counted.
    const auto loadAtHop = [&](const std::string& serial) {
      const auto delay = static_cast<std::uint64_t>(
          std::llround(kPlxHopTicks * static_cast<double>(hops++) * clockbase_ / device.clockbase));
      load(nodes, serial, nodes.integer(nodeOf(serial, "raw/mds/timestamp")), now + delay);
    };
    std::for_each(chain.begin(), chain.end(), loadAtHop);
    if (closed) {
      loadAtHop(device.serial);
    }
  } else if (code == kStartTimestamps) {
    // NORAX devices delay the pulse by their trigger delays, so that all
    // load at once.
    std::vector<std::string> loading = chain;
    // The sender loads even when the chain does not lead back to it, unlike in the PLX branch. The
    // stamps here come from raw/system/mds/timestamp, not raw/mds/timestamp.
    loading.push_back(device.serial);
    for (const std::string& serial : loading) {
      load(nodes, serial, nodes.integer(nodeOf(serial, "raw/system/mds/timestamp")), now);
    }
  } else if (code == kSendPulse) {
    for (const std::string& serial : chain) {
      states_[serial].pulseReceived = true;
    }
    state.pulseReceived = state.pulseReceived || closed;
    updateTriggerInputs(nodes);
  } else if (code == kLinkFirst || code == kLinkOthers || code == kDiscoverChain) {
    state.pulseReceived = false;
    updateTriggerInputs(nodes);
  }
}

void MdsDeviceLogic::selectReference(MdsNodes& nodes, const SyncDevice& device) {
  const std::string status = nodeOf(device.serial, "system/clocks/referenceclock/status");
  nodes.set(status, std::int64_t{2});
  const std::string serial = device.serial;
  // The fault is looked up when the time is over, so one set in the meantime still counts. The
  // path and serial are captured by copy because the action can outlive this call.
  after(nodes, timing_.referenceLockTime, [this, status, serial](MdsNodes& n) {
    if (!faultsOf(serial).referenceNeverLocks) {
      n.set(status, std::int64_t{0});
    }
  });
}

std::optional<std::string> MdsDeviceLogic::wiredAfter(MdsNodes& nodes,
                                                      const std::string& serial) const {
  if (wiring_) {
    const auto found = wiring_->find(serial);
    return found == wiring_->end() ? std::nullopt : std::optional<std::string>(found->second);
  }
  // By default the devices of a family form a ring in the server's order.
  const auto& devices = nodes.devices();
  const auto self = std::find_if(devices.begin(), devices.end(),
                                 [&](const SyncDevice& d) { return d.serial == serial; });
  if (self == devices.end()) {
    return std::nullopt;
  }
  const auto sameFamily = [&](const SyncDevice& d) { return d.family == self->family; };
  // Searches behind the device, then from the front: the last of a family leads to the first, and
  // a lone device leads to itself, which chainFrom reports as a closed, empty chain.
  const auto next = std::find_if(self + 1, devices.end(), sameFamily);
  return next != devices.end() ? next->serial
                               : std::find_if(devices.begin(), devices.end(), sameFamily)->serial;
}

std::pair<std::vector<std::string>, bool> MdsDeviceLogic::chainFrom(
    MdsNodes& nodes, const std::string& serial) const {
  std::vector<std::string> chain;
  std::string at = serial;
  while (const std::optional<std::string> next = wiredAfter(nodes, at)) {
    if (*next == serial) {
      return {chain, true};
    }
    // Wiring may run into a loop that misses the start, which would go on for ever: for A to B, B
    // to C, C to B the result is B, C and not closed.
    if (std::find(chain.begin(), chain.end(), *next) != chain.end()) {
      break;
    }
    chain.push_back(*next);
    at = *next;
  }
  return {chain, false};
}

// Bit 0: a device wired to the input drives it; bit 1: the sync pulse came.
void MdsDeviceLogic::updateTriggerInputs(MdsNodes& nodes) {
  std::map<std::string, std::int64_t> inputs;
  for (const SyncDevice& device : nodes.devices()) {
    if (!hasSyncNodes(device.family)) {
      continue;
    }
    // Creates the entry even when the bits are 0, so that an input no longer driven is written
    // back to 0. The |= keeps a bit 0 set by a device earlier in the order.
    inputs[device.serial] |= states_[device.serial].pulseReceived ? 2 : 0;
    if (states_[device.serial].driving) {
      if (const std::optional<std::string> to = wiredAfter(nodes, device.serial)) {
        inputs[*to] |= 1;
      }
    }
  }
  for (const auto& [serial, input] : inputs) {
    const std::string path = nodeOf(serial, "raw/mds/trigger");
    if (nodes.integer(path) != input) {
      nodes.set(path, input);
    }
  }
}

void MdsDeviceLogic::advance(MdsNodes& nodes) {
  const std::uint64_t now = nodes.now();
  while (true) {
    const auto due = std::min_element(timed_.begin(), timed_.end(),
                                      [](const Timed& a, const Timed& b) { return a.at < b.at; });
    if (due == timed_.end() || due->at > now) {
      break;
    }
    // Moved out and erased before the call, as the action may queue another one and a growing
    // vector would invalidate due. Taking the earliest each time runs actions in order of time,
    // and those due together in the order they were queued.
    const std::function<void(MdsNodes&)> action = std::move(due->action);
    timed_.erase(due);
    action(nodes);
  }
  if (timing_.pulsePeriod <= 0) {
    return;
  }
  // At least 1 tick, since the divisions below would fail on a period that rounds to 0.
  const std::uint64_t period = std::max<std::uint64_t>(1, ticks(timing_.pulsePeriod));
  if (nextPulse_ == 0) {
    // Pulses fall on multiples of the period: with 500 ticks and now at 1234 the first is due at
    // 1500. If advance next runs at 2700, it pulses at 1500 and 2500, and 3000 comes next.
    nextPulse_ = (now / period + 1) * period;
  }
  if (nextPulse_ <= now) {
    // Pulses in between change nothing the last one does not.
    const std::uint64_t last = now / period * period;
    pulse(nodes, nextPulse_);
    if (last != nextPulse_) {
      pulse(nodes, last);
    }
    nextPulse_ = last + period;
  }
}

}  // namespace qvn::simserver
