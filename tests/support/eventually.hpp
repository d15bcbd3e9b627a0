#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace qvn::test {

// Waits until the condition holds, at most the limit; tests assert on the result, never
// on the time it took.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace qvn::test
