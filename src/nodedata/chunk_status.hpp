#pragma once

#include <cstdint>

namespace qvn {

// The status fields that open every chunk: three sample-loss settings, the
// findings of sample-loss detection, the trigger word and the timestamp of
// the newest sample. Copied as one record between chunks.
struct ChunkStatus {
  bool detectSampleLoss = false;
  bool fillMissingSamples = false;
  bool throwOnSampleLoss = false;
  std::uint64_t mindelta = 0;
  bool deviationPending = false;
  bool dataloss = false;
  bool blockloss = false;
  bool ratechange = false;
  bool invalidtimestamp = false;
  std::uint64_t trigger = 0;
  std::uint64_t continuousTime = 0;
};

// Copies what a following chunk inherits (the three settings and
// continuousTime) and leaves the destination's findings and trigger alone.
inline void copyChunkStatus(const ChunkStatus& source, ChunkStatus& destination) {
  destination.detectSampleLoss = source.detectSampleLoss;
  destination.fillMissingSamples = source.fillMissingSamples;
  destination.throwOnSampleLoss = source.throwOnSampleLoss;
  destination.continuousTime = source.continuousTime;
}

}  // namespace qvn
