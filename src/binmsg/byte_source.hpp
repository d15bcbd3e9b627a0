#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace qvn::binmsg {

// Mappings of receive buffers. A released one is kept for the next buffer
// of its size: a first touch of a fresh page costs a fault, and a pool
// shrinks and grows by whole buffers while a stream runs. The pages of the
// few kept last stay; those of the others are left for the kernel to take
// back when memory runs short.
void* takeMapping(std::size_t bytes);
void giveMapping(void* memory, std::size_t bytes) noexcept;

// Where the memory of an allocator below comes from.
struct MappedMemory {
  static void* take(std::size_t bytes) { return takeMapping(bytes); }
  static void give(void* memory, std::size_t bytes) noexcept { giveMapping(memory, bytes); }
};
struct HeapMemory {
  static void* take(std::size_t bytes) { return ::operator new(bytes); }
  static void give(void* memory, std::size_t) noexcept { ::operator delete(memory); }
};

// Leaves the elements that a resize adds uninitialised: the storage is
// filled by a receive or a copy, never read before.
template <class T, class Memory>
struct UninitialisingAllocator {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = UninitialisingAllocator<U, Memory>;
  };
  UninitialisingAllocator() = default;
  template <class U>
  UninitialisingAllocator(const UninitialisingAllocator<U, Memory>&) noexcept {}

  T* allocate(std::size_t count) {
    if (count == 0) {
      return nullptr;
    }
    return static_cast<T*>(Memory::take(count * sizeof(T)));
  }
  void deallocate(T* memory, std::size_t count) noexcept {
    if (memory != nullptr) {
      Memory::give(memory, count * sizeof(T));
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
  bool operator==(const UninitialisingAllocator<U, Memory>&) const noexcept {
    return true;
  }
  template <class U>
  bool operator!=(const UninitialisingAllocator<U, Memory>&) const noexcept {
    return false;
  }
};

// Receive buffers come straight from the kernel: the pages of a megabyte
// buffer are backed only once a receive writes them, so a connect does not
// pay for memory that short replies never reach, and freeing gives it back
// without the heap's trimming.
template <class T>
using MappedAllocator = UninitialisingAllocator<T, MappedMemory>;

using ReceiveStorage = std::vector<std::uint8_t, MappedAllocator<std::uint8_t>>;
// A payload assembled from several receives.
using PayloadStorage = std::vector<std::uint8_t, UninitialisingAllocator<std::uint8_t, HeapMemory>>;

// Free room that a receive may fill ahead of its buffer.
struct ReceiveTarget {
  std::uint8_t* data = nullptr;
  std::size_t size = 0;
};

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
  std::size_t capacity() const { return data_.size(); }
  // The storage past the valid bytes, and the count of bytes received there.
  ReceiveTarget room() { return {data_.data() + validSize_, data_.size() - validSize_}; }
  void extend(std::size_t count);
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
