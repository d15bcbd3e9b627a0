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
};

}  // namespace qvn
