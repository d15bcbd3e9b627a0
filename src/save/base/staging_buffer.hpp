#pragma once

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

#include <cstddef>
#include <cstring>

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

// Stores column[i] = value past the caches where the processor offers it (8-
// and 4-byte values), for staged values that are written out only after the
// whole stage is filled; stagingStoresDone() then orders them before the write.
template <class T>
void stagingStore(T* column, std::size_t i, T value) {
#if defined(__SSE2__) && defined(__x86_64__)
  if constexpr (sizeof(T) == 8) {
    long long bits;
    std::memcpy(&bits, &value, sizeof bits);
    _mm_stream_si64(reinterpret_cast<long long*>(column) + i, bits);
    return;
  } else if constexpr (sizeof(T) == 4) {
    int bits;
    std::memcpy(&bits, &value, sizeof bits);
    _mm_stream_si32(reinterpret_cast<int*>(column) + i, bits);
    return;
  }
#endif
  column[i] = value;
}
inline void stagingStoresDone() {
#if defined(__SSE2__) && defined(__x86_64__)
  _mm_sfence();
#endif
}

}  // namespace qvn
