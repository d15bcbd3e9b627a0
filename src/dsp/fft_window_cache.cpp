/*
 * Shares windows by kind and length, evicting the one inserted longest ago when full; hits do not
 * renew an entry.
 */
#include "dsp/fft_window_cache.hpp"

namespace qvn {

std::shared_ptr<FftWindow> FftWindowCache::getWindow(std::int32_t kind, std::uint64_t length) {
  const auto key = std::make_pair(kind, length);
  if (const auto found = windows_.find(key); found != windows_.end()) {
    return found->second;
  }
  if (insertionOrder_.size() >= kCapacity) {
    // Callers holding the evicted window keep it alive.
    windows_.erase(insertionOrder_.front());
    insertionOrder_.pop_front();
  }
  std::shared_ptr<FftWindow> window = makeFftWindow(kind, length);
  insertionOrder_.push_back(windows_.emplace(key, window).first);
  return window;
}

}  // namespace qvn
