#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace qvn::binmsg {

// Mappings of receive buffers. A released one is kept for the next buffer
// of its size, its pages left for the kernel to take back when memory runs
// short: a first touch of a fresh page costs a fault, and a pool shrinks and
// grows by whole buffers while a stream runs.
void* takeMapping(std::size_t bytes);
void giveMapping(void* memory, std::size_t bytes) noexcept;

// Takes receive buffers straight from the kernel, uninitialised: the pages
// of a megabyte buffer are backed only once a receive writes them, so a
// connect does not pay for memory that short replies never reach, and
// freeing gives it back without the heap's trimming.
template <class T>
struct MappedAllocator {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = MappedAllocator<U>;
  };
  MappedAllocator() = default;
  template <class U>
  MappedAllocator(const MappedAllocator<U>&) noexcept {}

  T* allocate(std::size_t count) {
    if (count == 0) {
      return nullptr;
    }
    return static_cast<T*>(takeMapping(count * sizeof(T)));
  }
  void deallocate(T* memory, std::size_t count) noexcept {
    if (memory != nullptr) {
      giveMapping(memory, count * sizeof(T));
    }
  }
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  bool operator==(const MappedAllocator<U>&) const noexcept {
    return true;
  }
  template <class U>
  bool operator!=(const MappedAllocator<U>&) const noexcept {
    return false;
  }
};

using ReceiveStorage = std::vector<std::uint8_t, MappedAllocator<std::uint8_t>>;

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
