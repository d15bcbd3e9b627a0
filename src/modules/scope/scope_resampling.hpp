#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "nodedata/scope_channels.hpp"

namespace qvn::detail {

// "averager/resamplingmode".
enum class ScopeResampling : std::int32_t { linear = 0, pchip = 1 };

// Slope at an end sample of a PCHIP curve from the difference of its own
// interval and of the next one in: the three-point estimate, zero when it
// points against its own interval, and at most three times that interval's
// difference when the curve turns, so the first and last intervals neither
// overshoot nor undershoot.
float pchipEndSlope(float adjacent, float next);
// Slope at an inner sample: the harmonic mean of the two differences around
// it, zero at an extremum or a flat side.
float pchipInnerSlope(float before, float after);

// Values of a channel taken at positions j + shift, j = 0 .. count - 1, from
// its samples s: s[j] itself for a zero shift or fewer than two samples,
// else interpolated (linearly, or by PCHIP from three samples on) and
// extrapolated with the first or last interval's curve beyond the ends.
// Calls sink(value) for every value; reads no sample past the view.
template <class Sample, class Sink>
void resampleChannel(const ScopeChannelView<Sample>& s, float shift, ScopeResampling mode,
                     std::size_t count, Sink&& sink) {
  const std::size_t n = s.count;
  count = count < n ? count : n;
  if (shift == 0.0f || n < 2) {
    for (std::size_t j = 0; j < count; ++j) {
      sink(static_cast<float>(s[j]));
    }
    return;
  }
  const bool pchip = mode == ScopeResampling::pchip && n > 2;
  const std::size_t kmax = n - 2;
  auto delta = [&s](std::size_t m) {
    return static_cast<float>(s[m + 1]) - static_cast<float>(s[m]);
  };
  auto slope = [&](std::size_t m) {
    if (m == 0) {
      return pchipEndSlope(delta(0), delta(1));
    }
    if (m == n - 1) {
      return pchipEndSlope(delta(n - 2), delta(n - 3));
    }
    return pchipInnerSlope(delta(m - 1), delta(m));
  };
  std::size_t k = 0;
  float x = shift;
  bool started = shift > 0.0f;
  std::size_t slopesAt = n;
  float left = 0.0f;
  float right = 0.0f;
  for (std::size_t j = 0; j < count; ++j) {
    const float first = static_cast<float>(s[k]);
    const float d = delta(k);
    if (!pchip) {
      sink(first + d * x);
    } else {
      if (slopesAt != k) {
        left = slopesAt + 1 == k ? right : slope(k);
        right = slope(k + 1);
        slopesAt = k;
      }
      sink((((left - 2.0f * d + right) * x + (3.0f * d - 2.0f * left - right)) * x + left) * x +
           first);
    }
    if (!started) {
      x += 1.0f;
      started = x > 0.0f;
    } else if (k + 1 <= kmax) {
      ++k;
    } else {
      x += 1.0f;
    }
  }
}

}  // namespace qvn::detail
