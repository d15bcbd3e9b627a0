#pragma once

#include <complex>
#include <vector>

#include "control/transfer_fn.hpp"

namespace qvn::control {

/// Margins of a loop; element k of a frequency vector (rad/s) belongs to element k of its
/// margin vector.
struct StabilityMargins {
  bool stable = true;                       // false when any phase margin is negative
  std::vector<double> gainMargins;          // linear: 1 / |H| at a phase crossover
  std::vector<double> phaseMargins;         // degrees in (-180, 180]
  std::vector<double> gainMarginFrequencies;
  std::vector<double> phaseMarginFrequencies;
};

/// How far a candidate may lie from the real axis (or a root from the unit circle): 2^-26.
inline constexpr double crossoverTolerance = 1.4901161193847656e-08;

/// Every gain and phase margin of the loop, found as the real positive roots of two
/// polynomials, without a frequency sweep. A delay is judged through its default-order Padé
/// approximation (whole samples in discrete time). Throws Exception for the all-zero system
/// and when a root search stopped short, so that missing crossovers are never reported as none.
StabilityMargins stabilityMargins(const TransferFn& system);

/// One margin of each kind: the gain margin closest to 0 dB and the smallest phase margin
/// (+inf with frequency NaN when there is none).
StabilityMargins smallestMargins(const TransferFn& system);

/// The lowest frequency at which the magnitude falls to -3 dB of the DC gain: rad/s, or Hz
/// when inHz. NaN without a finite DC gain, +inf for a zero DC gain or no crossing.
double bandwidth(const TransferFn& system, bool inHz);

/// The system whose value at z is the given one's at 1/z.
TransferFn reciprocal(const TransferFn& system);

/// Appends the margins at the candidate frequencies that lie on the positive real axis.
void gainMarginsAt(const std::vector<std::complex<double>>& candidates, const TransferFn& model,
                   std::vector<double>& margins, std::vector<double>& frequencies);
void phaseMarginsAt(const std::vector<std::complex<double>>& candidates, const TransferFn& model,
                    std::vector<double>& margins, std::vector<double>& frequencies);

}  // namespace qvn::control
