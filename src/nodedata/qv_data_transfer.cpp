// Moving whole chunks, or the samples of the first chunk, to another node of
// the same type. Chunks move as objects; samples are never copied.

#include <algorithm>
#include <iterator>

#include "nodedata/detail/same_type_node.hpp"
#include "nodedata/qv_data.hpp"

namespace qvn {
namespace {

// Thrown as from `where`, the operation the caller called.
[[noreturn]] void refuseShortage(const boost::source_location& where) {
  boost::throw_exception(QVAPIException("Not enough chunks available to transfer."), where);
}

// Moves up to `count` chunks from the front of `from` to the back of `to`,
// emptied and reset when `recycle` is set; returns how many moved. Only the
// chunks `from` holds at the call can move, so that a node moving chunks to
// itself rotates them instead of going round for ever.
template <class T>
std::uint64_t moveChunks(qvData<T>& from, qvData<T>& to, std::uint64_t count, bool recycle) {
  auto& source = from.chunks();
  auto& destination = to.chunks();
  const std::uint64_t moving = std::min<std::uint64_t>(count, source.size());
  for (std::uint64_t moved = 0; moved < moving; ++moved) {
    typename qvData<T>::ChunkList taken;
    taken.splice(taken.end(), source, source.begin());
    if (recycle) {
      qvDataChunk<T>& chunk = *taken.front();
      chunk.clear();
      if (!destination.empty()) {
        copyChunkStatus(*destination.back(), chunk);
      }
    }
    destination.splice(destination.end(), taken);
  }
  return moving;
}

}  // namespace

template <class T>
void qvData<T>::transfer(std::shared_ptr<QvNode> destination, std::uint64_t count) {
  qvData<T>& to = detail::sameTypeNode<T>(destination.get(), BOOST_CURRENT_LOCATION);
  const std::uint64_t moved = moveChunks(*this, to, count, false);
  to.lastSample_ = lastSample_;
  if (moved != count) {
    refuseShortage(BOOST_CURRENT_LOCATION);
  }
}

template <class T>
void qvData<T>::transferRecycle(std::shared_ptr<QvNode> destination, std::uint64_t count) {
  qvData<T>& to = detail::sameTypeNode<T>(destination.get(), BOOST_CURRENT_LOCATION);
  to.growBy(count - moveChunks(*this, to, count, true));
}

template <class T>
void qvData<T>::transferAndClear(std::shared_ptr<QvNode> destination, std::uint64_t count) {
  qvData<T>& to = detail::sameTypeNode<T>(destination.get(), BOOST_CURRENT_LOCATION);
  if (moveChunks(*this, to, count, true) != count) {
    refuseShortage(BOOST_CURRENT_LOCATION);
  }
}

// The target's last chunk takes over this node's first chunk: its samples
// (after any the target chunk already holds, which are kept), its status and
// its header object, on which the target's colour and name stay where the
// target had marked them as set. A chunk moved onto itself stays as it is.
template <class T>
void qvData<T>::moveFirstChunkData(std::shared_ptr<QvNode> destination) {
  auto* target = dynamic_cast<qvData<T>*>(destination.get());
  if (target == nullptr || target->chunks_.empty() || chunks_.empty()) {
    return;
  }
  Chunk& source = *chunks_.front();
  Chunk& last = *target->chunks_.back();
  if (&source == &last) {
    return;
  }
  if (last.samples.empty()) {
    last.samples.swap(source.samples);
  } else {
    last.samples.insert(last.samples.end(), std::make_move_iterator(source.samples.begin()),
                        std::make_move_iterator(source.samples.end()));
  }
  static_cast<ChunkStatus&>(last) = source;
  const std::shared_ptr<ChunkHeader> kept = last.header;
  last.header = source.header;
  if (kept && last.header) {
    if ((kept->status & 2U) != 0) {
      last.header->color = kept->color;
      last.header->status |= 2U;
    }
    if ((kept->status & 4U) != 0) {
      last.header->name = kept->name;
      last.header->status |= 4U;
    }
  }
  chunks_.pop_front();
}

#define QVN_INSTANTIATE_TRANSFERS(T)                                                 \
  template void qvData<T>::transfer(std::shared_ptr<QvNode>, std::uint64_t);         \
  template void qvData<T>::transferRecycle(std::shared_ptr<QvNode>, std::uint64_t);  \
  template void qvData<T>::transferAndClear(std::shared_ptr<QvNode>, std::uint64_t); \
  template void qvData<T>::moveFirstChunkData(std::shared_ptr<QvNode>);
QVN_NODE_VALUE_TYPES(QVN_INSTANTIATE_TRANSFERS)

}  // namespace qvn
