#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace qvn::simserver {

// The time base of the simulated devices, in ticks since the server started.
// It never goes back. Any thread.
class DeviceClock {
 public:
  virtual ~DeviceClock() = default;
  virtual std::uint64_t now() const = 0;
};

// Follows the steady clock, speed times faster than real time.
class RealTimeClock : public DeviceClock {
 public:
  explicit RealTimeClock(double ticksPerSecond, double speed = 1.0);
  std::uint64_t now() const override;

 private:
  std::chrono::steady_clock::time_point start_;
  double ticksPerNanosecond_;
};

// Moves only when told to, for tests that step the devices' time themselves.
class ManualClock : public DeviceClock {
 public:
  std::uint64_t now() const override { return ticks_.load(); }
  void advance(std::uint64_t ticks) { ticks_ += ticks; }

 private:
  std::atomic<std::uint64_t> ticks_{0};
};

}  // namespace qvn::simserver
