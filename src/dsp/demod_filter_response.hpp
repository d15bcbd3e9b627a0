#pragma once

#include <cstdint>
#include <vector>

namespace qvn {

// The magnitude response of the demodulator's low-pass filter at each FFT bin,
// by which spectra of demodulated data are compensated. Owned and used by one
// processor thread.
class DemodFilterResponse {
 public:
  // Recomputes the table only when an argument differs from the stored one
  // (exact comparison; a NaN always differs); returns whether it did.
  // Bin i holds (1 + (2 pi * timeConstant * |i * binSpacing|)^2)^(-order / 2).
  bool update(double timeConstant, std::uint64_t order, double binSpacing, std::uint64_t binCount);
  // The response at bin i; throws QVAPIException naming i past the table.
  double at(std::uint64_t i) const;
  // The number of bins held: 1 (value 1.0) before the first effective update.
  std::uint64_t size() const { return values_.size(); }

 private:
  double timeConstant_ = 0.0;
  std::uint64_t order_ = 1;
  double binSpacing_ = 1.0;
  std::uint64_t binCount_ = 1;
  std::vector<double> values_{1.0};
};

// The largest power of two not above n, at most 2^24; 0 for n = 0.
std::uint64_t powerOfTwoFloor(std::uint64_t n);
// Half of powerOfTwoFloor(n): at most 2^23; 0 for n <= 1.
std::uint64_t halfPowerOfTwoFloor(std::uint64_t n);

}  // namespace qvn
