#include "save/base/staging_buffer.hpp"

#include <sys/mman.h>

#include <cstdlib>
#include <mutex>
#include <new>
#include <utility>

namespace qvn {
namespace {

constexpr std::size_t kHugePage = std::size_t{1} << 21;

// The memory of the largest buffer released so far, kept for the next one.
// Never destroyed: buffers may be released during the process's exit.
struct Spare {
  std::mutex mutex;
  char* data = nullptr;
  std::size_t size = 0;
};
Spare& theSpare() {
  static Spare* spare = new Spare;
  return *spare;
}

// Hints only, ignored where the system does not offer them. The memory is
// aligned to huge pages.
void prefault(char* data, std::size_t bytes) {
  ::madvise(data, bytes, MADV_HUGEPAGE);
  ::madvise(data, bytes, MADV_POPULATE_WRITE);
}

}  // namespace

char* StagingBuffer::reserve(std::size_t bytes) {
  if (bytes <= size_) {
    return data_;
  }
  std::free(data_);
  data_ = nullptr;
  size_ = 0;
  Spare& spare = theSpare();
  {
    const std::lock_guard<std::mutex> lock(spare.mutex);
    if (spare.size >= bytes) {
      data_ = std::exchange(spare.data, nullptr);
      size_ = std::exchange(spare.size, 0);
      return data_;
    }
  }
  const bool large = bytes >= kHugePage / 2;
  const std::size_t alignment = large ? kHugePage : 64;
  const std::size_t size = (bytes + alignment - 1) / alignment * alignment;
  data_ = static_cast<char*>(std::aligned_alloc(alignment, size));
  if (data_ == nullptr) {
    throw std::bad_alloc();
  }
  size_ = size;
  if (large) {
    prefault(data_, size);
  }
  return data_;
}

StagingBuffer::~StagingBuffer() {
  if (size_ <= kSpareBytes) {
    Spare& spare = theSpare();
    const std::lock_guard<std::mutex> lock(spare.mutex);
    if (spare.size < size_) {
      std::swap(spare.data, data_);
      std::swap(spare.size, size_);
    }
  }
  std::free(data_);
}

}  // namespace qvn
