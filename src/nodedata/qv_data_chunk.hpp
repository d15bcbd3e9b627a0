#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "nodedata/chunk_header.hpp"
#include "nodedata/chunk_status.hpp"

namespace qvn {

// One contiguous run of samples of one value type with its status and a
// shared header. Made with std::make_shared and held by one node's list.
// Copies are deep: samples and a header of their own (the vector records
// share their payload buffers by their own copy). Assignment is not offered,
// because a member-wise assignment would share the header.
template <class T>
class qvDataChunk : public ChunkStatus {
 public:
  // Status zero, no samples, a new all-zero header.
  qvDataChunk() : header(std::make_shared<ChunkHeader>()) {}
  // Status and samples copied; the header copied into one of its own, or a
  // new all-zero header when `other` has none.
  qvDataChunk(const qvDataChunk& other)
      : ChunkStatus(other),
        samples(other.samples),
        header(other.header ? std::make_shared<ChunkHeader>(*other.header)
                            : std::make_shared<ChunkHeader>()) {}
  // Status zero, the one sample, a new all-zero header.
  explicit qvDataChunk(const T& sample) : samples(1, sample), header(std::make_shared<ChunkHeader>()) {}
  qvDataChunk& operator=(const qvDataChunk&) = delete;

  std::uint64_t size() const { return samples.size(); }
  // Cuts or extends with default samples; the capacity is kept when cutting.
  void resize(std::uint64_t count) { samples.resize(count); }
  // No samples (storage kept), status zero, a new all-zero header.
  void clear() {
    samples.clear();
    static_cast<ChunkStatus&>(*this) = ChunkStatus{};
    header = std::make_shared<ChunkHeader>();
  }
  // When the storage holds room for more than twice `expected` samples and
  // more than 20 are expected, cuts it to max(size, expected) (debug log).
  void shrinkBuffer(std::uint64_t expected);

  std::vector<T> samples;
  // Declared last, so that it is released before the samples.
  std::shared_ptr<ChunkHeader> header;
};

}  // namespace qvn
