/*
 * Reassembles vectors that arrive in parts and hands them out as sample events of limited size.
 * feed collects the parts per path, acceptVector checks a finished vector and sets its rate, and
 * emitNext converts one portion per call until the vector is used up. In every entry the last
 * vector is the one being filled, so a vector is ready only once another stands behind it. Both
 * feed and emitNext rely on this order, and an entry's vectors must not become empty.
 */
#include "modules/daq/vector_splitter.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>

#include "foundation/logging/log_record.hpp"
#include "nodedata/event_path.hpp"
#include "nodedata/session_queries.hpp"
#include "nodedata/vector_block.hpp"

namespace qvn {
namespace {

// A sample is a real and an imaginary part, signed 64-bit each.
constexpr std::size_t kSampleBytes = 16;

}  // namespace

void VectorSplitter::feed(const QVEvent& event) {
  const std::string path = eventPath(event);
  Entry& entry = entries_[path];
  if (event.valueType != QV_VALUE_TYPE_WMB_DEMODULATOR_VECTOR) {
    return;
  }
  // An event carries one part of a vector: its first block.
  WmbDemodulatorVectorData& filling = entry.vectors.back();
  if (!filling.addTransferBlock(readVectorBlock(event, 0))) {
    return;
  }
  if (acceptVector(filling, path)) {
    entry.vectors.emplace_back();
  } else {
    // A refused vector is replaced in place, so that the next part starts a fresh one.
    filling = WmbDemodulatorVectorData();
  }
}

bool VectorSplitter::acceptVector(WmbDemodulatorVectorData& vector, const std::string& path) {
  if (vector.transferFailed()) {
    logging::LogRecord(logging::error)
        << "The demodulator vector of '" << path << "' failed in transfer and is dropped.";
    return false;
  }
  // A vector without data counts as 0 bytes and is accepted; emitNext turns it into one event with
  // no samples.
  const std::size_t bytes = vector.data ? vector.data->size() : 0;
  if (bytes % kSampleBytes != 0) {
    logging::LogRecord(logging::error)
        << "The demodulator vector of '" << path << "' holds '" << bytes
        << "' bytes, not whole samples of " << kSampleBytes << " bytes; it is dropped.";
    return false;
  }
  const std::string lower = boost::algorithm::to_lower_copy(path);
  setRateFromTimeBase(vector, session_.getTimeBase(lower), session_.getMaxDemodRate(lower));
  return true;
}

bool VectorSplitter::emitNext(QVEvent& event) {
  const auto ready = std::find_if(entries_.begin(), entries_.end(),
                                  [](const auto& item) { return item.second.vectors.size() > 1; });
  if (ready == entries_.end()) {
    return false;
  }
  Entry& entry = ready->second;
  const WmbDemodulatorVectorData& vector = entry.vectors.front();
  const WmbDemodulatorProperties& header = vector.properties();
  const std::uint64_t total = vector.data ? vector.data->size() / kSampleBytes : 0;
  const std::uint64_t first = entry.readPosition;
  // A vector of 150000 samples leaves in portions of 65536, 65536 and 18928.
  const std::uint64_t count = std::min<std::uint64_t>(total - first, kMaxPortion);
  auto* samples = static_cast<QVDemodSample*>(static_cast<void*>(event.data));
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  for (std::uint64_t k = 0; k < count; ++k) {
    std::int64_t pair[2];
    std::memcpy(pair, vector.data->data() + (first + k) * kSampleBytes, sizeof(pair));
    // Counting from the vector's start keeps time running on across portions: with a timestamp of
    // 1000 and a dt of 4, sample 65536 gets 263144.
    samples[k] = QVDemodSample{header.timestamp + (first + k) * header.dt,
                               static_cast<double>(pair[0]) * header.scaling,
                               static_cast<double>(pair[1]) * header.scaling,
                               kNaN,
                               kNaN,
                               0,
                               0,
                               kNaN,
                               kNaN};
  }
  event.value = event.data;
  event.valueType = QV_VALUE_TYPE_DEMOD_SAMPLE;
  event.count = static_cast<std::uint32_t>(count);
  setEventPath(event, ready->first);
  entry.readPosition = first + count;
  // This also holds for an empty vector, which would otherwise stay in front and be emitted again
  // and again.
  if (entry.readPosition >= total) {
    entry.vectors.pop_front();
    entry.readPosition = 0;
  }
  return true;
}

std::size_t VectorSplitter::remove(const std::string& path) {
  std::size_t dropped = 0;
  for (auto entry = entries_.begin(); entry != entries_.end();) {
    // The keys keep the spelling the events came with, so one call can drop several entries that
    // differ only in case.
    if (boost::algorithm::iequals(entry->first, path)) {
      entry = entries_.erase(entry);
      ++dropped;
    } else {
      ++entry;
    }
  }
  return dropped;
}

}  // namespace qvn
