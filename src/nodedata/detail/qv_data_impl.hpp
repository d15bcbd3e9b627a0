/*
 * Keeps a node's samples in a list of shared chunks and does the work on that list: growing,
 * trimming, removing and reading chunks. New chunks join at the back and ensureChunkCount trims at
 * the front, so the back chunk is the current one. Methods that need a current chunk get it
 * through lastChunk(), which refuses an empty list, while lastValueAsDouble and
 * removeUnfinishedChunks accept one. Settings live in the chunks and not in the node, so growBy
 * has to hand them on from the back chunk to new ones.
 */
#pragma once

// Bodies of qvData<T>, included only by the files that instantiate it.

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <string>

#include "foundation/exception.hpp"
#include "nodedata/core_node_visitor.hpp"
#include "nodedata/detail/qv_data_append.hpp"
#include "nodedata/node_errors.hpp"
#include "nodedata/qv_data.hpp"
#include "nodedata/value_traits.hpp"

// Instantiates the chunk and node templates for one value type.
#define QVN_INSTANTIATE_NODE(T)  \
  template class qvDataChunk<T>; \
  template class qvData<T>;

namespace qvn {

template <class T>
qvData<T>::qvData(bool timestamped) : QvNode(timestamped) {}

template <class T>
qvData<T>::qvData(bool timestamped, const Chunk& chunk) : QvNode(timestamped) {
  chunks_.push_back(std::make_shared<Chunk>(chunk));
}

template <class T>
qvData<T>::qvData(bool timestamped, const T& value) : QvNode(timestamped) {
  chunks_.push_back(std::make_shared<Chunk>(value));
}

template <class T>
qvData<T>::~qvData() = default;

template <class T>
void qvData<T>::accept(CoreNodeVisitor& visitor) {
  visitor.visit(*this);
}

template <class T>
bool qvData<T>::empty() const {
  return chunks_.empty();
}

// Also true for a node without chunks, since all_of holds on an empty range; empty() in contrast
// is false as soon as one chunk exists, even without samples.
template <class T>
bool qvData<T>::allChunksEmpty() const {
  return std::all_of(chunks_.begin(), chunks_.end(),
                     [](const std::shared_ptr<Chunk>& chunk) { return chunk->samples.empty(); });
}

template <class T>
double qvData<T>::lastValueAsDouble() const {
  if constexpr (ValueTraits<T>::hasScalarValue) {
    // Only the back chunk is consulted. If it has no samples, lastSample_ is used even when an
    // earlier chunk still holds some.
    const bool fromChunk = !chunks_.empty() && !chunks_.back()->samples.empty();
    return ValueTraits<T>::scalarValue(fromChunk ? chunks_.back()->samples.back() : lastSample_);
  } else {
    return QvNode::lastValueAsDouble();
  }
}

template <class T>
std::uint64_t qvData<T>::chunkCount() const {
  return chunks_.size();
}

// Makes the list exactly `count` long. With 5 chunks and a count of 2, three are popped from the
// front and the two newest stay; a count of 0 empties the list.
template <class T>
void qvData<T>::ensureChunkCount(std::uint64_t count) {
  if (count > chunks_.size()) {
    growBy(count - chunks_.size());
  }
  while (chunks_.size() > count) {
    chunks_.pop_front();
  }
}

template <class T>
void qvData<T>::growBy(std::uint64_t count) {
  // Subtracting from max_size() avoids the overflow that adding a huge count to size() could
  // cause.
  if (count > chunks_.max_size() - chunks_.size()) {
    throw std::length_error("list too long");
  }
  // Taken once before the loop, so every new chunk gets the same status. On an empty list the new
  // chunks get that of a default ChunkStatus.
  ChunkStatus settings;
  if (!chunks_.empty()) {
    copyChunkStatus(*chunks_.back(), settings);
  }
  for (std::uint64_t i = 0; i < count; ++i) {
    auto chunk = std::make_shared<Chunk>();
    copyChunkStatus(settings, *chunk);
    chunks_.push_back(std::move(chunk));
  }
}

template <class T>
bool qvData<T>::dropSamplesBefore(std::uint64_t& timestamp) {
  return QvNode::dropSamplesBefore(timestamp);
}

// Changes the chunks present now; on an empty list the value is stored nowhere. The two setters
// below work the same way.
template <class T>
void qvData<T>::setThrowOnSampleLoss(bool value) {
  for (auto& chunk : chunks_) {
    chunk->throwOnSampleLoss = value;
  }
}

template <class T>
void qvData<T>::setDetectSampleLoss(bool value) {
  for (auto& chunk : chunks_) {
    chunk->detectSampleLoss = value;
  }
}

template <class T>
void qvData<T>::setFillMissingSamples(bool value) {
  for (auto& chunk : chunks_) {
    chunk->fillMissingSamples = value;
  }
}

template <class T>
std::uint64_t qvData<T>::lastMinDelta() const {
  return lastChunk().mindelta;
}

// Walks the list from the front, so the cost grows with the index. The stored pointer is returned
// as it is and may be null.
template <class T>
std::shared_ptr<ChunkHeader> qvData<T>::chunkHeader(std::uint64_t index) const {
  if (index >= chunks_.size()) {
    BOOST_THROW_EXCEPTION(QVAPIException("Chunk index '" + std::to_string(index) +
                                         "' is out of range; the node holds " +
                                         std::to_string(chunks_.size()) + " chunks."));
  }
  return (*std::next(chunks_.begin(), static_cast<std::ptrdiff_t>(index)))->header;
}

template <class T>
std::shared_ptr<ChunkHeader> qvData<T>::lastChunkHeader() const {
  return lastChunk().header;
}

template <class T>
void qvData<T>::setLastChunkHeader(const std::shared_ptr<ChunkHeader>& header) {
  lastChunk().header = header;
}

template <class T>
void qvData<T>::removeEmptyChunks() {
  chunks_.remove_if([](const std::shared_ptr<Chunk>& chunk) { return chunk->samples.empty(); });
}

// Examines the back chunk alone and removes at most that one; a chunk without a header counts as
// unfinished.
template <class T>
void qvData<T>::removeUnfinishedChunks() {
  if (!chunks_.empty() && !(chunks_.back()->header && chunks_.back()->header->isFinished())) {
    chunks_.pop_back();
  }
}

// Removes the first chunk whose header carries this creation time, skipping chunks without a
// header. The result tells whether it was the back chunk, so false means either not found or found
// further ahead.
template <class T>
bool qvData<T>::removeChunk(std::uint64_t createdTimestamp) {
  const auto found =
      std::find_if(chunks_.begin(), chunks_.end(), [&](const std::shared_ptr<Chunk>& chunk) {
        return chunk->header && chunk->header->createdtimestamp == createdTimestamp;
      });
  if (found == chunks_.end()) {
    return false;
  }
  // Has to be worked out before the removal, which invalidates `found`.
  const bool wasLast = std::next(found) == chunks_.end();
  const std::shared_ptr<Chunk> removed = *found;
  chunks_.remove(removed);
  return wasLast;
}

// Moves the end of the back chunk to `timestamp`: its newest sample if there is one, the header
// where the value type asks for it, and in every case continuousTime, so that a chunk without
// samples still carries a time.
template <class T>
void qvData<T>::setLastTimestamp(std::uint64_t timestamp) {
  Chunk& chunk = lastChunk();
  if (!chunk.samples.empty()) {
    ValueTraits<T>::stamp(chunk.samples.back(), timestamp);
  }
  if (ValueTraits<T>::stampsHeader && chunk.header) {
    chunk.header->changedtimestamp = timestamp;
  }
  chunk.continuousTime = timestamp;
}

template <class T>
std::uint64_t qvData<T>::continuousTime() const {
  return lastChunk().continuousTime;
}

template <class T>
typename qvData<T>::Chunk& qvData<T>::lastChunk() {
  // Checked first because back() on an empty list is undefined behaviour.
  if (chunks_.empty()) {
    throwLastDataChunkNotFound();
  }
  return *chunks_.back();
}

template <class T>
const typename qvData<T>::Chunk& qvData<T>::lastChunk() const {
  if (chunks_.empty()) {
    throwLastDataChunkNotFound();
  }
  return *chunks_.back();
}

}  // namespace qvn
