// Cutting a node's first chunk at split markers into one-chunk nodes.

#include <algorithm>

#include "foundation/exception.hpp"
#include "nodedata/detail/sample_search.hpp"
#include "nodedata/qv_data.hpp"
#include "nodedata/split_marker.hpp"

namespace qvn {

// The new node is already in `nodes` when its chunk is returned, still without samples; both share
// that chunk, so the caller fills the node through it. The chunk gets the source's status but
// keeps its own all-zero header.
template <class T>
std::shared_ptr<qvDataChunk<T>> qvData<T>::makeSplitNode(
    const Chunk& sourceChunk, std::vector<std::shared_ptr<QvNode>>& nodes) const {
  auto chunk = std::make_shared<Chunk>();
  static_cast<ChunkStatus&>(*chunk) = sourceChunk;
  auto piece = std::make_shared<qvData<T>>(isTimestamped());
  piece->chunks_.push_back(chunk);
  // This is the source node's last sample, even when the piece ends earlier.
  piece->lastSample_ = lastSample_;
  piece->setTimeBase(timeBase());
  nodes.push_back(std::move(piece));
  return chunk;
}

// Both iterators must come from the same vector, with `first` not after `last`. An empty range
// still adds a node, whose chunk has no samples.
template <class T>
void qvData<T>::makeSplitNodeFromRange(typename std::vector<T>::const_iterator first,
                                       typename std::vector<T>::const_iterator last,
                                       const Chunk& sourceChunk,
                                       std::vector<std::shared_ptr<QvNode>>& nodes) const {
  const std::shared_ptr<Chunk> chunk = makeSplitNode(sourceChunk, nodes);
  chunk->resize(static_cast<std::uint64_t>(last - first));
  std::copy(first, last, chunk->samples.begin());
}

// A segment runs from the last opening marker (or the first sample) to the
// next ending marker; the search only moves forward, so a marker earlier
// than its predecessor cuts where that one did.
template <class T>
void qvData<T>::split(std::vector<std::shared_ptr<QvNode>>& out,
                      const std::vector<SplitMarker>& markers, const std::string& device) const {
  if (chunks_.empty() || markers.empty()) {
    BOOST_THROW_EXCEPTION(QVAPIException("No chunk available to split."));
  }
  const Chunk& chunk = *chunks_.front();
  const auto& samples = chunk.samples;
  // Without timestamps there is nothing to cut by, so the whole chunk is handed out once, unless
  // the last marker suppresses it.
  if (!isTimestamped()) {
    if (!markers.back().suppressesUntimedCopy) {
      makeSplitNodeFromRange(samples.begin(), samples.end(), chunk, out);
    }
    return;
  }
  const auto at = [&](std::size_t index) {
    return samples.begin() + static_cast<std::ptrdiff_t>(index);
  };
  std::size_t segmentStart = 0;
  std::size_t position = 0;
  // With samples at 10, 20, 30 and 40, an opening marker at 20 sets segmentStart to 1 and an
  // ending marker at 40 gives position 3: the piece holds 20 and 30, as the sample at the ending
  // marker is left out. An ending marker does not move segmentStart, so a second one in a row
  // yields a longer piece from the same start.
  for (const SplitMarker& marker : markers) {
    position =
        detail::firstNotBefore(samples, position, samples.size(), marker.timestampFor(device));
    if (marker.opensSegment) {
      segmentStart = position;
    } else {
      makeSplitNodeFromRange(at(segmentStart), at(position), chunk, out);
    }
  }
  // A segment still open after the last marker runs to the end of the chunk.
  if (markers.back().opensSegment) {
    makeSplitNodeFromRange(at(segmentStart), samples.end(), chunk, out);
  }
}

// The two helpers are instantiated for byte arrays too, but split is not, because that type has
// its own specialization.
#define QVN_INSTANTIATE_SPLITS(T)                                                            \
  template std::shared_ptr<qvDataChunk<T>> qvData<T>::makeSplitNode(                         \
      const qvDataChunk<T>&, std::vector<std::shared_ptr<QvNode>>&) const;                   \
  template void qvData<T>::makeSplitNodeFromRange(                                           \
      std::vector<T>::const_iterator, std::vector<T>::const_iterator, const qvDataChunk<T>&, \
      std::vector<std::shared_ptr<QvNode>>&) const;
QVN_NODE_VALUE_TYPES(QVN_INSTANTIATE_SPLITS)

#define QVN_INSTANTIATE_SPLIT(T)                                        \
  template void qvData<T>::split(std::vector<std::shared_ptr<QvNode>>&, \
                                 const std::vector<SplitMarker>&, const std::string&) const;
QVN_NODE_VALUE_TYPES_BUT_BYTES(QVN_INSTANTIATE_SPLIT)

}  // namespace qvn
