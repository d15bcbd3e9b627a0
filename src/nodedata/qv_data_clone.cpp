// Clones: new nodes of the same value type that share no chunk and no header
// with their source.

#include <iterator>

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

// An incremental saver continues from the stamp of the last chunk it got, and
// creation stamps need not rise along the list. So the chunks handed out go
// on after the newest chunk stamped `since`, whatever their own stamps: no
// chunk is handed out twice, none is skipped. Without such a chunk (a first
// save, or the chunk has left the node) every chunk created after `since`
// qualifies, wherever it stands. Chunks without a header are never taken.
template <class T>
std::shared_ptr<QvNode> qvData<T>::cloneChunksSince(std::uint64_t since) const {
  auto first = chunks_.begin();
  bool resumed = false;
  for (auto it = chunks_.end(); it != chunks_.begin() && !resumed;) {
    --it;
    if ((*it)->header && (*it)->header->createdtimestamp == since) {
      first = std::next(it);
      resumed = true;
    }
  }
  std::shared_ptr<qvData<T>> clone;
  for (auto it = first; it != chunks_.end(); ++it) {
    const auto& chunk = *it;
    if (!chunk->header || (!resumed && chunk->header->createdtimestamp <= since)) {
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
