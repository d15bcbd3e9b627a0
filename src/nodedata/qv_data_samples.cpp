#include <optional>

#include "nodedata/detail/qv_data_impl.hpp"

namespace qvn {
namespace {

using DemodSamples = std::vector<CoreDemodSample>;

// The length of the run of non-descending time stamps that starts `samples`
// (not empty), going on from where `run` ended when the chunk only grew
// since.
std::size_t nonDescendingCount(const DemodSamples& samples, detail::AscendingRun& run) {
  const bool known = run.storage == samples.data() && run.count > 0 &&
                     run.count <= samples.size() && samples.front().timestamp == run.first &&
                     samples[run.count - 1].timestamp == run.last;
  std::size_t count = known ? run.count : 1;
  while (count < samples.size() && samples[count - 1].timestamp <= samples[count].timestamp) {
    ++count;
  }
  run = {samples.data(), count, samples.front().timestamp, samples[count - 1].timestamp};
  return count;
}

// Where the last chunk of a demodulator node is to start for `timestamp`
// (which lies after the first sample): on a gap-free grid the sample at or
// before it, otherwise the first sample at or after it. None when that lies
// beyond the samples.
std::optional<std::size_t> alignedPosition(const qvDataChunk<CoreDemodSample>& chunk,
                                           std::uint64_t timestamp, detail::AscendingRun& run) {
  const auto& samples = chunk.samples;
  if (chunk.fillMissingSamples && chunk.mindelta != 0 && !chunk.invalidtimestamp) {
    const std::uint64_t position = (timestamp - samples.front().timestamp) / chunk.mindelta;
    if (position >= samples.size()) {
      return std::nullopt;
    }
    return static_cast<std::size_t>(position);
  }
  const auto before = [](const CoreDemodSample& s, std::uint64_t t) { return s.timestamp < t; };
  const auto sortedEnd =
      samples.begin() + static_cast<std::ptrdiff_t>(nonDescendingCount(samples, run));
  auto found = std::lower_bound(samples.begin(), sortedEnd, timestamp, before);
  if (found == sortedEnd) {
    found = std::find_if(sortedEnd, samples.end(),
                         [&](const CoreDemodSample& s) { return !before(s, timestamp); });
  }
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
  const std::optional<std::size_t> position = alignedPosition(chunk, timestamp, ascending_);
  if (!position) {
    return false;
  }
  timestamp = samples[*position].timestamp;
  samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(*position));
  if (ascending_.storage == samples.data() && *position < ascending_.count) {
    ascending_.count -= *position;
    ascending_.first = samples.front().timestamp;
  } else {
    ascending_ = {};
  }
  return true;
}

QVN_SAMPLE_VALUE_TYPES(QVN_INSTANTIATE_NODE)

}  // namespace qvn
