#pragma once

#include <complex>
#include <vector>

#include "modules/impedance/impedance_calibration.hpp"

// The frequency limits below which the impedance analyzer may set a current
// range as its smallest: refined from the load traces of a compensation.

namespace qvn {

// A centred moving average over five points (fewer at both ends), real and
// imaginary parts apart.
class MovingAverageFilter {
 public:
  static constexpr std::size_t kOrder = 5;
  // y takes x's length; a vector shorter than the order is copied (logged).
  void apply(const std::vector<std::complex<double>>& x, std::vector<std::complex<double>>& y) const;
};

// The frequency at which the smoothed magnitude of a load trace starts to
// fall, looking only at points up to the standard limit (Hz); the standard
// limit itself for input it cannot use.
double computeFreqLimitsMinRange(const std::vector<std::complex<double>>& impedance,
                                 const std::vector<double>& frequency, double standardLimit);

// Refines the calibration's 2T or 4T table from its load traces; whether it
// changed. Never throws for missing or implausible data: it logs and keeps
// the table. stopFrequency is the sweep's (Hz).
bool findFreqLimitsMinRange(ImpedanceCalibration& calibration, bool twoTerminal, double stopFrequency);

}  // namespace qvn
