/*
 * Stores one clock reading at construction and replaces it on each update().
 */
#include "foundation/time/time_tracker.hpp"

#include <chrono>
#include <utility>

namespace qvn {

std::int64_t TimeTracker::steadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// clock_ is declared before time_, so it is ready when the first reading calls it.
TimeTracker::TimeTracker(Clock clock) : clock_(std::move(clock)), time_(clock_()) {}

std::int64_t TimeTracker::update() {
  time_ = clock_();
  return time_;
}

}  // namespace qvn
