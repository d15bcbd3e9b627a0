#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qvn {

// One cut point of the save engine's queue, as `QvNode::split` reads it.
struct SplitMarker {
  // The marker's time for each device (name, timestamp).
  std::vector<std::pair<std::string, std::uint64_t>> deviceTimestamps;
  // Set: the marker starts a segment; clear: it ends one.
  bool opensSegment = false;
  // Read on the last marker of nodes without timestamps only.
  bool suppressesUntimedCopy = false;

  // The time of the first entry named exactly `device`, else of the first
  // entry, else 0.
  std::uint64_t timestampFor(const std::string& device) const {
    for (const auto& [name, timestamp] : deviceTimestamps) {
      if (name == device) {
        return timestamp;
      }
    }
    return deviceTimestamps.empty() ? 0 : deviceTimestamps.front().second;
  }
};

}  // namespace qvn
