/*
 * Keeps freed blocks in a list ordered from oldest to newest, with running totals of bytes and
 * warm blocks that change together with the list under one mutex. Taking searches from the newest
 * end; making room releases from the oldest.
 */
#include "foundation/utils/kept_blocks.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <new>

namespace qvn {
namespace {

// A list of a small bound never grows.
constexpr std::size_t kReservedBlocks = 64;

}  // namespace

KeptBlocks::KeptBlocks(Bounds bounds) : bounds_(bounds) {
  blocks_.reserve(std::min(bounds_.blocks, kReservedBlocks));
}

void* KeptBlocks::take(std::size_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = blocks_.rend();
  for (auto it = blocks_.rbegin(); it != blocks_.rend(); ++it) {
    // The first cold match is only remembered, as an older warm block still wins over it.
    if (it->bytes == bytes && (found == blocks_.rend() || (it->warm && !found->warm))) {
      found = it;
      if (found->warm) {
        break;
      }
    }
  }
  if (found == blocks_.rend()) {
    return nullptr;
  }
  void* memory = found->memory;
  bytes_ -= found->bytes;
  warm_ -= found->warm ? 1 : 0;
  // A reverse iterator's base is one element further on, so the iterator is advanced first to
  // erase the block found.
  blocks_.erase(std::next(found).base());
  return memory;
}

bool KeptBlocks::keep(void* memory, std::size_t bytes, bool warm, Release release) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  if (release != nullptr && bytes <= bounds_.bytes) {
    std::size_t oldest = 0;
    std::size_t freed = 0;
    // Release runs with the mutex held, so it must not call back into this object. A block above
    // the whole byte bound never gets here, as it would empty the list for nothing.
    for (; oldest < blocks_.size() && bytes > bounds_.bytes - (bytes_ - freed); ++oldest) {
      release(blocks_[oldest].memory, blocks_[oldest].bytes);
      freed += blocks_[oldest].bytes;
      warm_ -= blocks_[oldest].warm ? 1 : 0;
    }
    blocks_.erase(blocks_.begin(), blocks_.begin() + static_cast<std::ptrdiff_t>(oldest));
    bytes_ -= freed;
  }
  if (blocks_.size() >= bounds_.blocks || bytes > bounds_.bytes - bytes_ ||
      (warm && warm_ >= bounds_.warmBlocks)) {
    return false;
  }
  try {
    blocks_.push_back({memory, bytes, warm});
  } catch (const std::bad_alloc&) {
    return false;
  }
  bytes_ += bytes;
  warm_ += warm ? 1 : 0;
  return true;
}

}  // namespace qvn
