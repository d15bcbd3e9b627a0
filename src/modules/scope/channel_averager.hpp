#pragma once

#include <cstdint>

#include "nodedata/core_scope_wave.hpp"

namespace qvn::detail {

// The exponential average of every position of one channel's record, from
// shot to shot: new = (1 - alpha) old + alpha value with alpha = 2 / (w + 1)
// for the weight w. Single precision throughout. Used on one thread.
class ChannelAverager {
 public:
  // A changed weight (below 1 counts as 1, which turns averaging off), a
  // restart or another capacity discards the averages; the capacity is then
  // reserved once, exactly. A capacity beyond what a vector can hold throws
  // std::length_error.
  void configure(std::int64_t weight, bool restart, std::uint64_t capacity);
  // The average at position p after taking in v. Positions are filled in
  // order; skipped ones are filled with NaN after a warning. A NaN v leaves
  // an average alone, and a NaN average takes the next value as it is.
  float update(std::uint64_t p, float v);

  bool active() const { return active_; }
  std::int64_t weight() const { return weight_; }
  float alpha() const { return alpha_; }
  const ScopeSamples<float>& values() const { return values_; }

 private:
  std::int64_t weight_ = 0;
  bool active_ = false;
  float alpha_ = 1.0f;
  std::uint64_t capacity_ = 0;
  ScopeSamples<float> values_;
};

}  // namespace qvn::detail
