#include "binmsg/byte_source.hpp"

#include <sys/mman.h>

#include <iterator>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "foundation/exception.hpp"

namespace qvn::binmsg {
namespace {

// Enough for the buffers by which a pool breathes while a stream runs.
constexpr std::size_t kKeptMappings = 16;
// Kept with their pages: a streaming pool gives a buffer back and takes one
// again within moments, and advising the pages away costs a walk over them
// each time. Only the mappings kept beyond these are given up.
constexpr std::size_t kHotMappings = 4;

struct KeptMapping {
  void* memory;
  std::size_t bytes;
  bool hot;
};

struct KeptMappings {
  KeptMappings() { mappings.reserve(kKeptMappings); }

  std::mutex mutex;
  std::vector<KeptMapping> mappings;
  std::size_t hot = 0;
};

// Never destroyed: buffers may be released while the process ends.
KeptMappings& keptMappings() {
  static KeptMappings* kept = new KeptMappings;
  return *kept;
}

}  // namespace

void* takeMapping(std::size_t bytes) {
  {
    KeptMappings& kept = keptMappings();
    std::lock_guard<std::mutex> lock(kept.mutex);
    // The most recent of the size, a mapping with its pages first.
    auto found = kept.mappings.rend();
    for (auto it = kept.mappings.rbegin(); it != kept.mappings.rend(); ++it) {
      if (it->bytes == bytes && (found == kept.mappings.rend() || (it->hot && !found->hot))) {
        found = it;
      }
    }
    if (found != kept.mappings.rend()) {
      void* memory = found->memory;
      kept.hot -= found->hot ? 1 : 0;
      kept.mappings.erase(std::next(found).base());
      return memory;
    }
  }
  void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) {
    throw std::bad_alloc();
  }
  return memory;
}

// Beyond the hot few, the pages are given up before the mapping can be
// taken again.
void giveMapping(void* memory, std::size_t bytes) noexcept {
  {
    KeptMappings& kept = keptMappings();
    std::lock_guard<std::mutex> lock(kept.mutex);
    if (kept.hot < kHotMappings && kept.mappings.size() < kKeptMappings) {
      kept.mappings.push_back({memory, bytes, true});
      ++kept.hot;
      return;
    }
  }
  ::madvise(memory, bytes, MADV_FREE);
  {
    KeptMappings& kept = keptMappings();
    std::lock_guard<std::mutex> lock(kept.mutex);
    if (kept.mappings.size() < kKeptMappings) {
      kept.mappings.push_back({memory, bytes, false});
      return;
    }
  }
  ::munmap(memory, bytes);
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
