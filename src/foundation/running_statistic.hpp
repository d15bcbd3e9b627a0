#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace qvn {

// Count, mean and spread of a stream of values, updated one value at a time
// (Welford's method, which stays accurate where a sum of squares would cancel).
// No value is filtered: one NaN makes mean and m2 NaN for good. A plain value.
struct RunningStatistic {
  std::uint64_t count = 0;
  double mean = 0.0;
  // Sum of squared deviations from the mean.
  double m2 = 0.0;
  double sumOfSquares = 0.0;

  void add(double x) {
    const std::uint64_t n = count + 1;
    const double newMean = mean + (x - mean) / static_cast<double>(n);
    m2 += (x - newMean) * (x - mean);
    sumOfSquares += x * x;
    mean = newMean;
    count = n;
  }

  // The mean; NaN while empty.
  double sampleMean() const {
    return count == 0 ? std::numeric_limits<double>::quiet_NaN() : mean;
  }
  // The sample (n - 1) standard deviation; NaN below two values.
  double sampleStdDev() const {
    return count < 2 ? std::numeric_limits<double>::quiet_NaN()
                     : std::sqrt(m2 / static_cast<double>(count - 1));
  }
  // The mean of the squared values; NaN while empty.
  double meanOfSquares() const {
    return count == 0 ? std::numeric_limits<double>::quiet_NaN()
                      : sumOfSquares / static_cast<double>(count);
  }
};

}  // namespace qvn
