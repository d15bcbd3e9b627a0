#pragma once

#include <cstddef>

namespace qvn {

// Memory where a writer gathers values before handing them to the file, kept
// for reuse: a long save takes its pages once instead of once per piece, and
// the process keeps the memory of one released buffer (up to kSpareBytes) for
// the next writer, so that a series of saves takes no fresh pages. Large
// buffers are aligned for huge pages and made present in one call when first
// taken, instead of one fault per page (costly in virtual machines).
//
// One object is not thread-safe (owned by one writer); objects of several
// threads may be used at once.
class StagingBuffer {
 public:
  static constexpr std::size_t kSpareBytes = std::size_t{1} << 25;

  StagingBuffer() = default;
  StagingBuffer(const StagingBuffer&) = delete;
  StagingBuffer& operator=(const StagingBuffer&) = delete;
  ~StagingBuffer();

  // At least `bytes` bytes of unspecified content; a growth invalidates the
  // pointers returned before.
  char* reserve(std::size_t bytes);

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace qvn
