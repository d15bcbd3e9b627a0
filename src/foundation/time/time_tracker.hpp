#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "foundation/shared_maker.hpp"

namespace qvn {

// A reading of a monotonic clock that is refreshed only by update(), so that
// the timeouts sharing it can be checked without touching the clock. No lock:
// the tracker and its timeouts belong to one thread at a time.
class TimeTracker : public std::enable_shared_from_this<TimeTracker>,
                    public SharedMaker<TimeTracker> {
 public:
  // Nanoseconds of a monotonic clock.
  using Clock = std::function<std::int64_t()>;

  // The steady clock in nanoseconds.
  static std::int64_t steadyNanoseconds();

  // Reads the clock once.
  explicit TimeTracker(Clock clock = &steadyNanoseconds);

  // Reads the clock, stores the reading and returns it.
  std::int64_t update();
  // The reading stored last; never reads the clock.
  std::int64_t time() const { return time_; }

 private:
  Clock clock_;
  std::int64_t time_;
};

}  // namespace qvn
