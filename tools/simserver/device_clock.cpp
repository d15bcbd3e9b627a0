/*
 * Turns elapsed steady-clock time into device ticks with one factor fixed at construction: 60e6
 * ticks per second at speed 2 gives 0.12 ticks per nanosecond.
 */
#include "simserver/device_clock.hpp"

namespace qvn::simserver {

RealTimeClock::RealTimeClock(double ticksPerSecond, double speed)
    : start_(std::chrono::steady_clock::now()), ticksPerNanosecond_(ticksPerSecond * speed / 1e9) {}

std::uint64_t RealTimeClock::now() const {
  const auto elapsed = std::chrono::steady_clock::now() - start_;
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  return static_cast<std::uint64_t>(static_cast<double>(nanoseconds) * ticksPerNanosecond_);
}

}  // namespace qvn::simserver
