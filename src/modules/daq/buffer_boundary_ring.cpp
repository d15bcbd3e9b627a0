#include "modules/daq/buffer_boundary_ring.hpp"

namespace qvn {

void BufferBoundaryRing::push(std::uint64_t timestamp) {
  if (size_ == 0) {
    return;
  }
  if (writeIndex_ >= values_.size()) {
    values_.resize(writeIndex_ + 1, kUnwritten);
  }
  values_[writeIndex_] = timestamp;
  writeIndex_ = (writeIndex_ + 1) % size_;
}

void BufferBoundaryRing::resize(std::size_t size) {
  if (size >= size_) {
    // The new slots stand for buffers older than any recorded: unwritten,
    // they hold back every trigger until the longer window has its data.
    // Past the written slots every slot reads unwritten anyway.
    if (writeIndex_ < values_.size()) {
      values_.insert(values_.begin() + static_cast<std::ptrdiff_t>(writeIndex_), size - size_,
                     kUnwritten);
    }
    size_ = size;
    return;
  }
  // Oldest first: the slot at the write index is the oldest.
  std::vector<std::uint64_t> kept;
  kept.reserve(size);
  for (std::size_t i = size_ - size; i < size_; ++i) {
    kept.push_back(at((writeIndex_ + i) % size_));
  }
  values_ = std::move(kept);
  size_ = size;
  writeIndex_ = 0;
}

}  // namespace qvn
