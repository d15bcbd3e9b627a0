#include "save/base/staging_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <new>

namespace qvn {
namespace {

constexpr std::size_t kHugePage = std::size_t{1} << 21;

}  // namespace

void prefaultBuffer(const void* data, std::size_t bytes) {
  constexpr std::size_t worthIt = 1 << 20;
  if (bytes < worthIt) {
    return;
  }
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(data) & ~(page - 1);
  const auto end = reinterpret_cast<std::uintptr_t>(data) + bytes;
  ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

char* StagingBuffer::reserve(std::size_t bytes) {
  if (bytes <= size_) {
    return data_.get();
  }
  const std::size_t size = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  data_.reset();
  size_ = 0;
  auto* data = static_cast<char*>(std::aligned_alloc(kHugePage, size));
  if (data == nullptr) {
    throw std::bad_alloc();
  }
  data_.reset(data);
  size_ = size;
  prefaultBuffer(data, size);
  return data;
}

void StagingBuffer::Release::operator()(char* data) const { std::free(data); }

}  // namespace qvn
