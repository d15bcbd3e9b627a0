#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvn {

class QvNode;

// Microseconds of the steady clock since the process first called this.
std::int64_t localMicroseconds();

// The newest time stamp a session has seen per device, so that values
// without time stamps line up with streamed data. Searched linearly; new
// devices are appended starting at 1. Server paths (below /qv/) take the
// local clock instead. No lock: the session's calling thread drives it.
class DeviceTimestampTable {
 public:
  struct Entry {
    // Lower case, as extractDeviceFromPath gives it.
    std::string device;
    std::uint64_t timestamp = 1;
  };

  void clear() { entries_.clear(); }
  // The device's entry, appended with time stamp 1 when missing. The device
  // must not be empty.
  Entry& entryFor(const std::string& device);
  // localMicroseconds below /qv/, 1 without a device, else the device's entry.
  std::uint64_t currentTimestamp(const std::string& path);
  // Moves the device's entry to the time stamp; nothing without a device.
  void setTimestamp(const std::string& path, std::uint64_t timestamp);

  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

// The rule of the poll for the tree entry that has just received data:
// demodulator samples move their device's time stamp; values without time
// stamps get one, a later one than their node's previous value when the
// device's time has not moved since.
void stampPolledNode(const std::string& path, QvNode& node, DeviceTimestampTable& table);

// The rule of the session's reads: a node without time stamps gets its
// device's current time stamp; with demodSamplesMoveTable, demodulator
// samples move their device's time stamp.
void stampReadNode(const std::string& path, QvNode& node, DeviceTimestampTable& table,
                   bool demodSamplesMoveTable);

}  // namespace qvn
