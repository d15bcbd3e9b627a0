#include "dsp/demodulator_filter.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "foundation/exception.hpp"

namespace qvn {
namespace {

constexpr std::uint64_t kMaxOrder = 8;
constexpr double kPi = 3.141592653589793;

// Indexed by order; order 0 gives 1.0.
constexpr double kBandwidth3dBFactors[kMaxOrder + 1] = {
    1.0,
    1.0,
    0.643594252905583,
    0.509824528533959,
    0.434979442046082,
    0.385614256734674,
    0.349945779099238,
    0.322629065141088,
    0.300845030979835,
};
constexpr double kNepFactors[kMaxOrder + 1] = {
    1.0,
    1.570796326794897,
    0.785398163397448,
    0.589048622548086,
    0.490873852123405,
    0.429512264413489,
    0.386562922927733,
    0.354349660176354,
    0.329039104803442,
};

// Row 0 is the grid of u = -ln(residual); row n holds the settling times of
// order n, in time constants, at the grid points.
constexpr std::size_t kGridPoints = 8;
constexpr double kSettling[kMaxOrder + 1][kGridPoints] = {
    {0.5, 1.0, 2.0, 4.0, 8.0, 16.0, 20.0, 30.0},
    {0.5, 1.0, 2.0, 4.0, 8.0, 16.0, 20.0, 30.0},
    {1.358, 2.147, 3.505, 5.937, 10.44, 19.0, 23.19, 33.5},
    {2.261, 3.259, 4.878, 7.631, 12.52, 21.54, 25.89, 36.58},
    {3.182, 4.352, 6.187, 9.208, 14.43, 23.85, 28.35, 39.31},
    {4.114, 5.434, 7.457, 10.71, 16.23, 26.02, 30.65, 41.7},
    {5.054, 6.509, 8.698, 12.17, 17.95, 28.08, 32.83, 44.34},
    {5.999, 7.576, 9.919, 13.58, 19.62, 30.05, 34.92, 46.77},
    {6.948, 8.639, 11.12, 14.97, 21.24, 31.97, 36.95, 48.85},
};

void checkOrder(std::uint64_t order) {
  if (order > kMaxOrder) {
    BOOST_THROW_EXCEPTION(QVAPIException("Illegal order for demodulator."));
  }
}

// max(floor, x) as the processor computes it: a NaN x passes through.
double atLeast(double floor, double x) { return x < floor ? floor : x; }

}  // namespace

double getFactor(FilterFactor factor, std::uint64_t order) {
  checkOrder(order);
  return factor == FilterFactor::bandwidth3dB ? kBandwidth3dBFactors[order] : kNepFactors[order];
}

double DemodulatorFilter::timeConstantToBandwidth3dB(double x) const {
  return getFactor(FilterFactor::bandwidth3dB, order) / ((atLeast(1e-15, x) * 2) * kPi);
}

double DemodulatorFilter::timeConstantToBandwidthNep(double x) const {
  return getFactor(FilterFactor::nep, order) / ((atLeast(1e-15, x) * 2) * kPi);
}

double DemodulatorFilter::bandwidth3dBToNep(double bandwidth) const {
  return (getFactor(FilterFactor::nep, order) * bandwidth) /
         getFactor(FilterFactor::bandwidth3dB, order);
}

double DemodulatorFilter::settlingTimeFactor(double residual) const {
  checkOrder(order);
  const double u = -std::log(atLeast(1e-15, residual));
  const double* grid = kSettling[0];
  const double* row = kSettling[order];
  const double* above = std::upper_bound(grid, grid + kGridPoints, u);
  if (above == grid + kGridPoints) {
    return row[kGridPoints - 1];
  }
  if (above == grid) {
    return row[0];
  }
  const std::size_t hi = static_cast<std::size_t>(above - grid);
  const std::size_t lo = hi - 1;
  const double c = (u - grid[hi]) / (grid[lo] - grid[hi]);
  return (row[lo] - row[hi]) * c + row[hi];
}

bool tooManyTimeConstants(double timeConstant, double duration) {
  // Comparing before any integer conversion: for every count the conversion
  // can hold, "at least 1000 whole time constants" is the same test.
  return timeConstant < 2e-7 || (1.0 / timeConstant) * duration >= 1000.0;
}

}  // namespace qvn
