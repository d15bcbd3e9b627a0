// Clones: new nodes of the same value type that share no chunk and no header
// with their source.

#include "nodedata/qv_data.hpp"
#include "nodedata/qv_node_none.hpp"

namespace qvn {
namespace {

template <class T>
std::shared_ptr<qvData<T>> withSettingsOf(std::shared_ptr<qvData<T>> clone, const QvNode& source) {
  clone->setTimeBase(source.timeBase());
  clone->setMultiChunk(source.isMultiChunk());
  clone->setEquisampled(source.isEquisampled());
  return clone;
}

}  // namespace

template <class T>
std::shared_ptr<QvNode> qvData<T>::cloneEmpty() const {
  return withSettingsOf(std::make_shared<qvData<T>>(isTimestamped()), *this);
}

template <class T>
std::shared_ptr<QvNode> qvData<T>::cloneLastChunk() const {
  if (chunks_.empty()) {
    return cloneEmpty();
  }
  return withSettingsOf(std::make_shared<qvData<T>>(isTimestamped(), *chunks_.back()), *this);
}

// Every chunk created after `since` qualifies, wherever it stands in the list:
// an older chunk made later than a newer one (or a last chunk still without
// a creation time) must not hide it from an incremental save.
template <class T>
std::shared_ptr<QvNode> qvData<T>::cloneChunksSince(std::uint64_t since) const {
  std::shared_ptr<qvData<T>> clone;
  for (const auto& chunk : chunks_) {
    if (!chunk->header || chunk->header->createdtimestamp <= since) {
      continue;
    }
    if (clone) {
      clone->chunks_.push_back(std::make_shared<Chunk>(*chunk));
    } else {
      clone = withSettingsOf(std::make_shared<qvData<T>>(isTimestamped(), *chunk), *this);
    }
  }
  if (!clone) {
    return std::make_shared<QvNodeNone>();
  }
  return clone;
}

#define QVN_INSTANTIATE_CLONES(T)                                     \
  template std::shared_ptr<QvNode> qvData<T>::cloneEmpty() const;     \
  template std::shared_ptr<QvNode> qvData<T>::cloneLastChunk() const; \
  template std::shared_ptr<QvNode> qvData<T>::cloneChunksSince(std::uint64_t) const;
QVN_NODE_VALUE_TYPES(QVN_INSTANTIATE_CLONES)

}  // namespace qvn
