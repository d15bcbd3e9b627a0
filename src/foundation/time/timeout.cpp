/*
 * Keeps a deadline that is compared with the tracker's stored time. start() computes it from that
 * stored time, and checkExpired() decides when to refresh the tracker before it calls isExpired().
 * A refresh moves the time for every timeout that shares the tracker.
 */
#include "foundation/time/timeout.hpp"

#include <limits>
#include <utility>

namespace qvn {
namespace {

// A very long duration must not wrap the deadline into the past.
std::int64_t saturatingAdd(std::int64_t time, std::int64_t duration) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(time, duration, &sum)) {
    // Only operands of the same sign can overflow, so the duration's sign tells which end was
    // passed.
    return duration > 0 ? std::numeric_limits<std::int64_t>::max()
                        : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

}  // namespace

Timeout::Timeout()
    : tracker_(TimeTracker::create()),
      duration_(0),
      deadline_(tracker_->time()),
      checkInterval_(0) {}

Timeout::Timeout(std::shared_ptr<TimeTracker> tracker, std::chrono::nanoseconds duration,
                 std::uint64_t checkInterval)
    : tracker_(std::move(tracker)),
      duration_(duration.count()),
      deadline_(0),
      checkInterval_(checkInterval) {
  start();
}

std::int64_t Timeout::start() {
  deadline_ = saturatingAdd(tracker_->time(), duration_);
  return deadline_;
}

std::int64_t Timeout::restart() {
  frozen_ = false;
  checkCounter_ = 0;
  return start();
}

bool Timeout::isExpired() {
  if (!frozen_) {
    // Kept in a member so that freeze() can hold the last result.
    expired_ = tracker_->time() > deadline_;
  }
  return expired_;
}

bool Timeout::checkExpired() {
  if (frozen_) {
    return expired_;
  }
  // With an interval of 2, two calls only count and the third reads the clock; with 0, every
  // unfrozen call does.
  if (checkCounter_ == checkInterval_) {
    checkCounter_ = 0;
    tracker_->update();
  } else {
    ++checkCounter_;
  }
  return isExpired();
}

}  // namespace qvn
