/*
 * Gives nodes without time stamps a plausible time, taken from the newest time known for their
 * device. Demodulator samples push a device's entry forward through setTimestamp; other nodes then
 * read it through currentTimestamp. Polled nodes also get a step of one when the device's time has
 * stood still, while read nodes take the entry as it is. Paths below /qv/ bypass the table and use
 * the local clock.
 */
#include "session/device_timestamp_table.hpp"

#include <boost/algorithm/string/predicate.hpp>

#include <algorithm>

#include "foundation/logging/log_record.hpp"
#include "foundation/time/time_tracker.hpp"
#include "nodedata/core_node_visitor.hpp"
#include "nodedata/qv_node.hpp"
#include "paths/path_helpers.hpp"

namespace qvn {
namespace {

// Letter case does not matter, but the closing slash does: /QV/x counts, /qvx does not.
bool isServerPath(const std::string& path) { return boost::algorithm::istarts_with(path, "/qv/"); }

// Finds out a node's sample type through the visitor: only the overload for demodulator samples
// sets the flag, so it stays false for other nodes.
class DemodSampleProbe final : public CoreNodeVisitor {
 public:
  void visit(qvData<CoreDemodSample>&) override { found = true; }
  bool found = false;
};

bool holdsDemodSamples(QvNode& node) {
  DemodSampleProbe probe;
  node.accept(probe);
  return probe.found;
}

}  // namespace

std::int64_t localMicroseconds() {
  // The base is taken once, on the first call, so the result starts near 0. The division drops the
  // rest: 2,500,999 ns give 2500.
  static const std::int64_t base = TimeTracker::steadyNanoseconds();
  return (TimeTracker::steadyNanoseconds() - base) / 1000;
}

DeviceTimestampTable::Entry& DeviceTimestampTable::entryFor(const std::string& device) {
  const auto found = std::find_if(entries_.begin(), entries_.end(),
                                  [&](const Entry& entry) { return entry.device == device; });
  if (found != entries_.end()) {
    return *found;
  }
  // Appending may move the entries, so a reference from an earlier call must not be used after a
  // new device was added.
  return entries_.emplace_back(Entry{device, 1});
}

std::uint64_t DeviceTimestampTable::currentTimestamp(const std::string& path) {
  if (isServerPath(path)) {
    return static_cast<std::uint64_t>(localMicroseconds());
  }
  const std::string device = extractDeviceFromPath(path);
  // Looking up an unknown device also adds it, with time stamp 1.
  return device.empty() ? 1 : entryFor(device).timestamp;
}

void DeviceTimestampTable::setTimestamp(const std::string& path, std::uint64_t timestamp) {
  const std::string device = extractDeviceFromPath(path);
  if (!device.empty()) {
    // Overwrites without comparing, so the entry can also move back.
    entryFor(device).timestamp = timestamp;
  }
}

void stampPolledNode(const std::string& path, QvNode& node, DeviceTimestampTable& table) {
  if (node.isTimestamped()) {
    if (holdsDemodSamples(node)) {
      table.setTimestamp(path, node.continuousTime());
    }
    return;
  }
  if (isServerPath(path)) {
    node.setLastTimestamp(static_cast<std::uint64_t>(localMicroseconds()));
    return;
  }
  const std::string device = extractDeviceFromPath(path);
  if (!device.empty()) {
    // The node still carries the time of its previous value. If node and device both stand at
    // 1000, the entry moves to 1001 and the node gets 1001. With the node at 900 it gets 1000.
    // With the node at 1005 the inversion is logged and the node still gets 1000.
    const std::uint64_t previous = node.continuousTime();
    DeviceTimestampTable::Entry& entry = table.entryFor(device);
    if (previous == entry.timestamp) {
      entry.timestamp = previous + 1;
    } else if (previous > entry.timestamp) {
      logging::LogRecord(logging::status) << "Timestamp inversion on path " << path;
    }
  }
  node.setLastTimestamp(table.currentTimestamp(path));
}

void stampReadNode(const std::string& path, QvNode& node, DeviceTimestampTable& table,
                   bool demodSamplesMoveTable) {
  // Nodes with time stamps of their own keep them; the flag only decides whether demodulator
  // samples among them update the table.
  if (!node.isTimestamped()) {
    node.setLastTimestamp(table.currentTimestamp(path));
  } else if (demodSamplesMoveTable && holdsDemodSamples(node)) {
    table.setTimestamp(path, node.continuousTime());
  }
}

}  // namespace qvn
