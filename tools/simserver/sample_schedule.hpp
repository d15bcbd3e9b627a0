#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

namespace qvn::simserver {

// When the samples of one streamed node fall due: at every multiple of the
// sample interval from the first one after the stream starts. A gap leaves
// samples out in front of the next block that falls due.
class SampleSchedule {
 public:
  struct Block {
    std::uint64_t first;  // time stamp of the first sample
    std::uint64_t count;
    bool more;  // more samples are due than the block holds
  };

  // The stream starts with the first sample after this time rather than
  // after the first look at it.
  void startAfter(std::uint64_t time) { start_ = time; }
  // The samples due by now, at most limit of them.
  Block due(std::uint64_t now, std::uint64_t interval, std::uint64_t limit) {
    if (!next_) {
      next_ = (start_.value_or(now) / interval + 1) * interval;
    }
    if (now >= *next_ && gap_ != 0) {
      *next_ += gap_ * interval;
      gap_ = 0;
    }
    if (now < *next_) {
      return {*next_, 0, false};
    }
    const std::uint64_t due = (now - *next_) / interval + 1;
    const std::uint64_t count = std::min(due, limit);
    return {*next_, count, due > count};
  }
  // Whether due(now, ...) would find nothing and change nothing, whatever the
  // interval.
  bool idleAt(std::uint64_t now) const { return next_ && now < *next_; }
  void sent(std::uint64_t count, std::uint64_t interval) { *next_ += count * interval; }
  // The stream starts anew with the next sample after the stop.
  void stop() {
    next_.reset();
    start_.reset();
  }
  void leaveOut(std::uint64_t samples) { gap_ += samples; }
  // Told the device clock's load count before every look: a device whose
  // clock was loaded anew streams on from its new time, neither sending the
  // span the clock jumped over nor waiting for its old time to come back.
  void follow(std::uint64_t clockLoads) {
    if (clockLoads != clockLoads_) {
      clockLoads_ = clockLoads;
      next_.reset();
      start_.reset();
    }
  }

 private:
  std::optional<std::uint64_t> next_;
  std::optional<std::uint64_t> start_;
  std::uint64_t gap_ = 0;
  std::uint64_t clockLoads_ = 0;
};

}  // namespace qvn::simserver
