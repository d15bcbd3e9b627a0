#include "binmsg/byte_source.hpp"

#include <sys/mman.h>

#include <new>
#include <string>
#include <vector>

#include "foundation/exception.hpp"
#include "foundation/utils/kept_blocks.hpp"

namespace qvn::binmsg {
namespace {

// Enough for the buffers by which a pool breathes while a stream runs. The
// warm ones keep their pages: a streaming pool gives a buffer back and takes
// one again within moments, and advising the pages away costs a walk over
// them each time. Only the mappings kept beyond them are given up.
constexpr KeptBlocks::Bounds kKeptMappings{16, ~std::size_t{0}, 4};

// Never destroyed: buffers may be released while the process ends.
KeptBlocks& keptMappings() {
  static KeptBlocks* kept = new KeptBlocks(kKeptMappings);
  return *kept;
}

}  // namespace

void* takeMapping(std::size_t bytes) {
  if (void* memory = keptMappings().take(bytes)) {
    return memory;
  }
  void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) {
    throw std::bad_alloc();
  }
  return memory;
}

void giveMapping(void* memory, std::size_t bytes) noexcept {
  if (keptMappings().keep(memory, bytes, true)) {
    return;
  }
  ::madvise(memory, bytes, MADV_FREE);
  if (!keptMappings().keep(memory, bytes, false)) {
    ::munmap(memory, bytes);
  }
}

void ByteSource::takeRest(std::vector<std::uint8_t>& target) {
  target.assign(readPosition(), readPosition() + unread());
  position_ = validSize_;
}

void ByteSource::extend(std::size_t count) {
  if (count > data_.size() - validSize_) {
    BOOST_THROW_EXCEPTION(QVIOInternalException("Received " + std::to_string(count) +
                                                " bytes past the room of a receive buffer."));
  }
  validSize_ += count;
}

void ByteSource::setValid(std::size_t size) {
  if (data_.size() < size) {
    data_.resize(size);
  }
  validSize_ = size;
  position_ = 0;
}

}  // namespace qvn::binmsg
