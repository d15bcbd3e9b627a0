#pragma once

#include <chrono>
#include <cstdint>

namespace qvn::threading::detail {

// now + ms on the steady clock, clamped to the largest time point; now for
// ms <= 0, which means "do not wait".
inline std::chrono::steady_clock::time_point deadlineAfter(std::int64_t ms) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  if (ms <= 0) {
    return now;
  }
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  if (ms >= room.count()) {
    return Clock::time_point::max();
  }
  return now + std::chrono::milliseconds(ms);
}

}  // namespace qvn::threading::detail
