#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qvn::test {

// A point where one thread stops until the test lets it go: the test waits
// until the thread has arrived, does what must happen while it is held, and
// releases it.
class HoldPoint {
 public:
  // On the held thread: marks the point reached and waits for the release.
  void hold() {
    std::unique_lock<std::mutex> lock(mutex_);
    reached_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
  }
  // False when no thread arrived within the limit.
  bool awaitReached(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return reached_; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reached_ = false;
  bool released_ = false;
};

}  // namespace qvn::test
