/*
 * Tabulates how strongly a chain of equal low-pass stages passes each FFT bin, rebuilding only on
 * changed parameters, and rounds counts down to powers of two.
 */
#include "dsp/demod_filter_response.hpp"

#include <cmath>
#include <complex>
#include <string>

#include "foundation/exception.hpp"

namespace qvn {

bool DemodFilterResponse::update(double timeConstant, std::uint64_t order, double binSpacing,
                                 std::uint64_t binCount) {
  if (timeConstant == timeConstant_ && order == order_ && binSpacing == binSpacing_ &&
      binCount == binCount_) {
    return false;
  }
  // Resizing comes first: if it throws, the stored parameters still describe the old table and a
  // repeated call tries again.
  values_.resize(binCount);
  timeConstant_ = timeConstant;
  order_ = order;
  binSpacing_ = binSpacing;
  binCount_ = binCount;
  const double a = timeConstant * 6.283185307179586;
  const std::complex<double> exponent(-static_cast<std::int32_t>(order), 0.0);
  for (std::uint64_t i = 0; i < binCount; ++i) {
    const double w = std::abs(static_cast<double>(i) * binSpacing) * a;
    // With order 2 and w = 1 this is |(1 + i)^-2| = 0.5.
    values_[i] = std::abs(std::pow(std::complex<double>(1.0, w), exponent));
  }
  return true;
}

double DemodFilterResponse::at(std::uint64_t i) const {
  if (i >= values_.size()) {
    BOOST_THROW_EXCEPTION(QVAPIException("Filter response has no bin '" + std::to_string(i) +
                                         "'; it holds " + std::to_string(values_.size()) + "."));
  }
  return values_[i];
}

std::uint64_t powerOfTwoFloor(std::uint64_t n) {
  std::uint64_t power = 16777216;
  // For n = 1000 this stops at 512; for n = 0 the last shift turns 1 into 0, which ends the loop.
  while (power > n) {
    power >>= 1;
  }
  return power;
}

std::uint64_t halfPowerOfTwoFloor(std::uint64_t n) { return powerOfTwoFloor(n) >> 1; }

}  // namespace qvn
