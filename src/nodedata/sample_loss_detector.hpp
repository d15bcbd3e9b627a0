#pragma once

#include <cstdint>

namespace qvn {

// What sample-loss detection keeps of a node from one append to the next:
// the newest timestamp seen, valid only while hasLastTimestamp is set.
struct SampleLossDetector {
  std::uint64_t lastTimestamp = 0;
  bool hasLastTimestamp = false;
};

}  // namespace qvn
