#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qvn {

// End time stamps of the completed recording buffers, one slot per buffer
// but the one being filled. Slots never written read 1; only written slots
// take memory, so a very long recording window costs nothing up front.
class BufferBoundaryRing {
 public:
  static constexpr std::uint64_t kUnwritten = 1;

  explicit BufferBoundaryRing(std::size_t size) : size_(size) {}

  std::size_t size() const { return size_; }
  std::size_t writeIndex() const { return writeIndex_; }
  std::uint64_t at(std::size_t index) const {
    return index < values_.size() ? values_[index] : kUnwritten;
  }
  // Writes the slot at the write index and moves it on (wrapping).
  void push(std::uint64_t timestamp);
  // Shrinking keeps the newest slots, oldest first from slot 0, and the
  // write index returns to 0; growing adds unwritten slots as the oldest,
  // where the write index stays.
  void resize(std::size_t size);

 private:
  std::size_t size_;
  std::size_t writeIndex_ = 0;
  std::vector<std::uint64_t> values_;
};

}  // namespace qvn
