#pragma once

#include <cstdint>

namespace qvn {

enum class FilterFactor {
  // sqrt(2^(1/n) - 1): 3 dB bandwidth times 2 pi times the time constant.
  bandwidth3dB,
  // The noise-equivalent bandwidth times 2 pi times the time constant.
  nep,
};

// The tabled factor for a cascade of `order` first-order stages (1 to 8;
// order 0 gives 1.0). Throws QVAPIException "Illegal order for demodulator."
// above 8.
double getFactor(FilterFactor factor, std::uint64_t order);

// A demodulator's low-pass filter: `order` identical first-order stages. The
// tables behind it are the instruments' own and are reproduced exactly.
struct DemodulatorFilter {
  std::uint64_t order = 1;

  // Time constants (or bandwidths) of 0 or below count as 1e-15; NaN passes
  // through. The relations are symmetric: the same call turns a bandwidth
  // back into a time constant.
  double timeConstantToBandwidth3dB(double x) const;
  double timeConstantToBandwidthNep(double x) const;
  // The noise-equivalent bandwidth of a filter with the given 3 dB bandwidth.
  double bandwidth3dBToNep(double bandwidth) const;
  // The time, in time constants, after which the step response lies within
  // `residual` of its final value: the settling table interpolated linearly
  // in -ln(residual), clamped to the table's ends. Residuals of 0 or below
  // count as 1e-15. Throws "Illegal order for demodulator." above order 8.
  double settlingTimeFactor(double residual) const;
};

// Whether a duration spans too many time constants to wait for them one by
// one: true for time constants below 2e-7 and for 1000 or more whole time
// constants. Defined for every input (negative or NaN counts give false,
// huge ones true).
bool tooManyTimeConstants(double timeConstant, double duration);

}  // namespace qvn
