#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <utility>

#include "dsp/fft_window.hpp"

namespace qvn {

// The windows one spectrum processor uses, at most 10, evicted first in first
// out: a processor that alternates between up to 10 kinds and lengths never
// recomputes a window. Windows handed out stay valid after eviction. One
// cache belongs to one processor thread; it takes no lock.
class FftWindowCache {
 public:
  static constexpr std::size_t kCapacity = 10;

  // A hit does not refresh the window's place in the eviction order. On a
  // miss of a full cache the oldest window is dropped before the new one is
  // made, also when making it throws (an unknown kind).
  std::shared_ptr<FftWindow> getWindow(std::int32_t kind, std::uint64_t length);

 private:
  using Map = std::map<std::pair<std::int32_t, std::uint64_t>, std::shared_ptr<FftWindow>>;
  Map windows_;
  std::deque<Map::iterator> insertionOrder_;
};

}  // namespace qvn
