#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace qvn::binmsg {

// Leaves new elements uninitialised: a receive buffer is written by the
// socket before it is read, so zeroing its megabyte first is wasted work.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  UninitialisedAllocator() = default;
  template <class U>
  UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using ReceiveStorage = std::vector<std::uint8_t, UninitialisedAllocator<std::uint8_t>>;

// The bytes of one receive: valid size bytes from the start of the data, of
// which those from the read position on are still unread.
class ByteSource {
 public:
  explicit ByteSource(std::size_t capacity = 0) : data_(capacity) {}

  bool hasData() const { return position_ < validSize_; }
  std::size_t unread() const { return validSize_ - position_; }
  const std::uint8_t* readPosition() const { return data_.data() + position_; }
  void advance(std::size_t count) { position_ += count; }
  std::uint8_t readByte() { return data_[position_++]; }
  // Replaces the target's content by all unread bytes (keeping its storage)
  // and leaves nothing unread.
  void takeRest(std::vector<std::uint8_t>& target);

  std::size_t validSize() const { return validSize_; }
  void reset() {
    validSize_ = 0;
    position_ = 0;
  }
  // Makes the first size bytes of the data the unread content.
  void setValid(std::size_t size);
  ReceiveStorage& data() { return data_; }

 private:
  ReceiveStorage data_;
  std::size_t position_ = 0;
  std::size_t validSize_ = 0;
};

}  // namespace qvn::binmsg
