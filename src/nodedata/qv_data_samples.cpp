#include <optional>

#include "nodedata/detail/qv_data_impl.hpp"

namespace qvn {
namespace {

// Where the last chunk of a demodulator node is to start for `timestamp`
// (which lies after the first sample): on a gap-free grid the sample at or
// before it, otherwise the first sample at or after it. None when that lies
// beyond the samples.
std::optional<std::size_t> alignedPosition(const qvDataChunk<CoreDemodSample>& chunk,
                                           std::uint64_t timestamp) {
  const auto& samples = chunk.samples;
  if (chunk.fillMissingSamples && chunk.mindelta != 0 && !chunk.invalidtimestamp) {
    const std::uint64_t position = (timestamp - samples.front().timestamp) / chunk.mindelta;
    if (position >= samples.size()) {
      return std::nullopt;
    }
    return static_cast<std::size_t>(position);
  }
  const auto found = std::find_if(samples.begin(), samples.end(), [&](const CoreDemodSample& s) {
    return s.timestamp >= timestamp;
  });
  if (found == samples.end()) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(found - samples.begin());
}

}  // namespace

template <>
bool qvData<CoreDemodSample>::dropSamplesBefore(std::uint64_t& timestamp) {
  Chunk& chunk = lastChunk();
  auto& samples = chunk.samples;
  if (samples.empty()) {
    return false;
  }
  const std::uint64_t first = samples.front().timestamp;
  if (timestamp < first) {
    timestamp = first;
    return false;
  }
  if (timestamp == first) {
    return true;
  }
  const std::optional<std::size_t> position = alignedPosition(chunk, timestamp);
  if (!position) {
    return false;
  }
  timestamp = samples[*position].timestamp;
  samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(*position));
  return true;
}

QVN_SAMPLE_VALUE_TYPES(QVN_INSTANTIATE_NODE)

}  // namespace qvn
