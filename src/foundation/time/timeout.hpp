#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "foundation/time/time_tracker.hpp"

namespace qvn {

// A deadline on a TimeTracker's clock, cheap enough to check on every pass of
// a polling loop. isExpired() never reads the clock; checkExpired() reads it
// on one call in (checkInterval + 1). Belongs to one thread at a time.
class Timeout {
 public:
  // Own tracker (one clock read), duration 0, deadline now, not started.
  Timeout();
  // Starts at once: the deadline is the tracker's time plus the duration.
  Timeout(std::shared_ptr<TimeTracker> tracker, std::chrono::nanoseconds duration,
          std::uint64_t checkInterval = 0);

  // Sets the deadline from the tracker's stored time; returns it.
  std::int64_t start();
  // Unfreezes, resets the check counter and starts again; returns the deadline.
  std::int64_t restart();
  // Whether the tracker's stored time lies beyond the deadline (equal is not
  // expired); while frozen, the result of the last evaluation.
  bool isExpired();
  // As isExpired, after refreshing the tracker on every (checkInterval + 1)-th call.
  bool checkExpired();
  // Keeps both checks at their last result until restart().
  void freeze() { frozen_ = true; }
  bool isFrozen() const { return frozen_; }
  // The tracker's stored time.
  std::int64_t lastTime() const { return tracker_->time(); }

 private:
  std::shared_ptr<TimeTracker> tracker_;
  std::int64_t duration_;
  std::int64_t deadline_;
  std::uint64_t checkInterval_;
  std::uint64_t checkCounter_ = 0;
  bool frozen_ = false;
  bool expired_ = false;
};

}  // namespace qvn
