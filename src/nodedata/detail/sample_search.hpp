#pragma once

// Searches of a chunk's samples by time. Timestamps compare by the sign of
// their wrapping difference, so that a counter wrap between two samples less
// than 2^63 ticks apart keeps them in order; samples are expected in that
// order within a chunk.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/time/time_utils.hpp"
#include "nodedata/value_traits.hpp"

namespace qvn::detail {

// The first index in [first, last) whose sample fails `before`.
template <class T, class Before>
std::size_t firstPast(const std::vector<T>& samples, std::size_t first, std::size_t last,
                      Before before) {
  const auto begin = samples.begin();
  return static_cast<std::size_t>(std::partition_point(begin + static_cast<std::ptrdiff_t>(first),
                                                       begin + static_cast<std::ptrdiff_t>(last),
                                                       before) -
                                  begin);
}

// The first index in [first, last) whose sample does not lie before `bound`.
template <class T>
std::size_t firstNotBefore(const std::vector<T>& samples, std::size_t first, std::size_t last,
                           std::uint64_t bound) {
  return firstPast(samples, first, last, [bound](const T& sample) {
    return timestampDelta(ValueTraits<T>::timestampOf(sample), bound) > 0;
  });
}

// The first index in [first, last) whose sample lies after `bound`.
template <class T>
std::size_t firstAfter(const std::vector<T>& samples, std::size_t first, std::size_t last,
                       std::uint64_t bound) {
  return firstPast(samples, first, last, [bound](const T& sample) {
    return timestampDelta(bound, ValueTraits<T>::timestampOf(sample)) <= 0;
  });
}

// The samples of one chunk in the window [start, end): `first` is the first
// index inside, `last` the first index after it.
struct SampleRange {
  std::size_t first = 0;
  std::size_t last = 0;
};

// The window's range; `widen` adds the sample just before the window and the
// one just after it, where the chunk holds such samples next to samples
// inside or around the window.
template <class T>
SampleRange windowRange(const std::vector<T>& samples, std::uint64_t start, std::uint64_t end,
                        bool widen) {
  const std::size_t n = samples.size();
  SampleRange range;
  range.first = firstNotBefore(samples, 0, n, start);
  range.last = firstNotBefore(samples, range.first, n, end);
  if (widen) {
    if (range.first != 0 && range.first != n) {
      --range.first;
    }
    if (range.last != 0 && range.last != n) {
      ++range.last;
    }
  }
  return range;
}

}  // namespace qvn::detail
