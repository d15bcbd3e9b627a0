/*
 * Gives byte array nodes their own versions of the operations that elsewhere work by sample time,
 * then instantiates the node for the record value types. Splitting counts markers and ignores
 * their times. Building a chunk from another node, appending to one and resampling onto a grid
 * return false and leave the node and the arguments untouched.
 */
#include "nodedata/detail/qv_data_impl.hpp"
#include "nodedata/split_marker.hpp"

namespace qvn {

// Byte arrays carry no timestamps: a split hands out one full copy of the
// first chunk per pair of markers (a last single marker counts as a pair).
template <>
void qvData<std::string>::split(std::vector<std::shared_ptr<QvNode>>& out,
                                const std::vector<SplitMarker>& markers,
                                const std::string&) const {
  // Three markers give (3 + 1) / 2 = 2 copies. No markers give none, and the return below then
  // comes before the check for a missing chunk.
  const std::size_t pieces = (markers.size() + 1) / 2;
  if (pieces == 0) {
    return;
  }
  if (chunks_.empty()) {
    BOOST_THROW_EXCEPTION(QVAPIException("No chunk available to split."));
  }
  for (std::size_t i = 0; i < pieces; ++i) {
    auto piece = std::make_shared<qvData<std::string>>(isTimestamped(), *chunks_.front());
    piece->lastSample() = lastSample_;
    out.push_back(std::move(piece));
  }
}

template <>
bool qvData<std::string>::makeDataChunk(const QvNode*, std::uint64_t, std::uint64_t,
                                        std::uint64_t, bool) {
  return false;
}

template <>
bool qvData<std::string>::makeDataChunkResampled(const QvNode*, GridResampleState&,
                                                 std::uint64_t, std::uint64_t, std::uint64_t,
                                                 std::uint64_t, std::int32_t, std::int32_t, bool,
                                                 std::uint64_t, std::uint64_t, std::int32_t) {
  return false;
}

template <>
bool qvData<std::string>::appendToDataChunk(const QvNode&, std::uint64_t, std::uint64_t,
                                            std::uint64_t, bool) {
  return false;
}

QVN_RECORD_VALUE_TYPES(QVN_INSTANTIATE_NODE)

}  // namespace qvn
