// Deep copies of a node's chunks appended to another node of the same type.

#include "nodedata/detail/same_type_node.hpp"
#include "nodedata/qv_data.hpp"

namespace qvn {
namespace {

bool isSelected(const ChunkHeader* header) {
  return header != nullptr && (header->status & 1U) != 0;
}

// Appends copies of the chunks of `source` that `take` accepts; refusals are
// thrown as from `where`, the caller's operation. Only the chunks held at the
// call are walked, so that a node copied onto itself gets each chunk once
// instead of meeting its own copies for ever.
template <class T, class Take>
void copyChunks(const qvData<T>& source, QvNode* destination, std::uint64_t count, Take take,
                const boost::source_location& where) {
  const auto& chunks = source.chunks();
  if (count != chunks.size()) {
    boost::throw_exception(QVAPIException("Not enough or too many chunks available to copy."),
                           where);
  }
  qvData<T>& target = detail::sameTypeNode<T>(destination, where);
  target.setMultiChunk(source.isMultiChunk());
  target.setEquisampled(source.isEquisampled());
  auto chunk = chunks.begin();
  for (std::uint64_t i = 0; i < count; ++i, ++chunk) {
    if (take(**chunk)) {
      target.chunks().push_back(std::make_shared<qvDataChunk<T>>(**chunk));
    }
  }
}

}  // namespace

template <class T>
void qvData<T>::copyTo(std::shared_ptr<QvNode> destination, std::uint64_t count) const {
  copyChunks(
      *this, destination.get(), count, [](const Chunk&) { return true; }, BOOST_CURRENT_LOCATION);
}

// A chunk without a header is not selected.
template <class T>
void qvData<T>::copySelectedTo(std::shared_ptr<QvNode> destination, std::uint64_t count) const {
  copyChunks(
      *this, destination.get(), count,
      [](const Chunk& chunk) { return isSelected(chunk.header.get()); }, BOOST_CURRENT_LOCATION);
}

#define QVN_INSTANTIATE_COPIES(T)                                                \
  template void qvData<T>::copyTo(std::shared_ptr<QvNode>, std::uint64_t) const; \
  template void qvData<T>::copySelectedTo(std::shared_ptr<QvNode>, std::uint64_t) const;
QVN_NODE_VALUE_TYPES(QVN_INSTANTIATE_COPIES)

}  // namespace qvn
