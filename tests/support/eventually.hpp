#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace qvn::test {

// Waits until the condition holds, at most the limit, looking again every
// `pollEvery` (0: at once, as a caller polling for a flag the moment it turns
// would); tests assert on the result, never on the time it took.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(20),
                       std::chrono::milliseconds pollEvery = std::chrono::milliseconds(2)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    if (pollEvery.count() == 0) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(pollEvery);
    }
  }
  return true;
}

inline bool busyUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return eventually(condition, limit, std::chrono::milliseconds(0));
}

}  // namespace qvn::test
