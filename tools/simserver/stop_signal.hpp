#pragma once

#include <atomic>
#include <chrono>

namespace qvn::simserver {

// Once set, wakes every thread of a server that waits through it, and stays
// set. Any thread.
class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  void set();
  bool isSet() const;
  // Waits until the descriptor can be read (or has failed), the signal is set
  // or the limit has passed. Returns whether the signal is set.
  bool waitReadable(int descriptor, std::chrono::milliseconds limit) const;
  // Waits until the signal is set or the time has passed; true when set.
  bool waitFor(std::chrono::milliseconds duration) const;

 private:
  int eventFd_;
  std::atomic<bool> set_{false};
};

}  // namespace qvn::simserver
