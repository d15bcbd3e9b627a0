// Cutting the samples of a time window out of a source node into a chunk of
// this node: a new chunk per window, or the continuation of the last chunk.

#include "nodedata/detail/same_type_node.hpp"
#include "nodedata/detail/sample_search.hpp"
#include "nodedata/qv_data.hpp"

namespace qvn {
namespace {

template <class T>
void appendRange(std::vector<T>& to, const std::vector<T>& from, detail::SampleRange range) {
  if (range.first < range.last) {
    const auto begin = from.begin();
    to.insert(to.end(), begin + static_cast<std::ptrdiff_t>(range.first),
              begin + static_cast<std::ptrdiff_t>(range.last));
  }
}

}  // namespace

// The windows of all source chunks are found first, so that the new chunk is
// sized once, exactly; and a node cut onto itself never reads the chunk it
// is filling.
template <class T>
bool qvData<T>::makeDataChunk(const QvNode* source, std::uint64_t start, std::uint64_t end,
                              std::uint64_t trigger, bool widen) {
  struct Piece {
    const std::vector<T>* samples;
    detail::SampleRange range;
  };
  const qvData<T>& from = detail::sameTypeNode<T>(source, BOOST_CURRENT_LOCATION);
  std::vector<Piece> pieces;
  pieces.reserve(from.chunks_.size());
  std::size_t total = 0;
  for (const auto& sourceChunk : from.chunks_) {
    const Piece& piece = pieces.emplace_back(
        Piece{&sourceChunk->samples, detail::windowRange(sourceChunk->samples, start, end, widen)});
    total += piece.range.last - piece.range.first;
  }
  chunks_.push_back(std::make_shared<Chunk>());
  Chunk& chunk = *chunks_.back();
  chunk.trigger = trigger;
  chunk.samples.reserve(total);
  for (const Piece& piece : pieces) {
    appendRange(chunk.samples, *piece.samples, piece.range);
  }
  return true;
}

template <class T>
bool qvData<T>::appendToDataChunk(const QvNode& source, std::uint64_t start, std::uint64_t end,
                                  std::uint64_t trigger, bool widen) {
  if (chunks_.empty()) {
    return makeDataChunk(&source, start, end, trigger, widen);
  }
  const qvData<T>& from = detail::sameTypeNode<T>(&source, BOOST_CURRENT_LOCATION);
  Chunk& last = *chunks_.back();
  if (last.samples.empty() || ValueTraits<T>::timestampOf(last.samples.back()) < start) {
    return makeDataChunk(&source, start, end, trigger, widen);
  }
  const std::uint64_t newest = ValueTraits<T>::timestampOf(last.samples.back());
  for (const auto& sourceChunk : from.chunks_) {
    if (sourceChunk.get() == &last) {
      continue;
    }
    const auto& samples = sourceChunk->samples;
    const std::size_t n = samples.size();
    detail::SampleRange range;
    range.first = detail::firstAfter(samples, 0, n, newest);
    range.last = detail::firstNotBefore(samples, range.first, n, end);
    if (widen && range.last != 0 && range.last != n) {
      ++range.last;
    }
    appendRange(last.samples, samples, range);
  }
  return false;
}

#define QVN_INSTANTIATE_WINDOWS(T)                                                        \
  template bool qvData<T>::makeDataChunk(const QvNode*, std::uint64_t, std::uint64_t,     \
                                         std::uint64_t, bool);                            \
  template bool qvData<T>::appendToDataChunk(const QvNode&, std::uint64_t, std::uint64_t, \
                                             std::uint64_t, bool);
QVN_NODE_VALUE_TYPES_BUT_BYTES(QVN_INSTANTIATE_WINDOWS)

}  // namespace qvn
