/*
 * Fits a piecewise cubic through complex samples and, separately, finds where a curve drops below
 * a threshold. The coefficient pass turns grid spacings and secants into a slope per point, then
 * into quadratic and cubic terms per interval, all kept in the object. Evaluation fills them on
 * first use and afterwards only reads them, so new data of the same length needs
 * computeCoefficients called again first. The bandwidth search keeps no state and works on its
 * arguments alone.
 */
#include "modules/impedance/interpolator_complex_pchip.hpp"

#include <cmath>
#include <string>

#include "foundation/exception.hpp"
#include "foundation/logging/log_record.hpp"

namespace qvn {
namespace {

constexpr double kSignEpsilon = 2.220446049250313e-16;

template <class Y>
Y complexSign(const Y& z) {
  // Complex counterpart of a sign: the unit vector in z's direction, or zero when the magnitude is
  // within the epsilon, which also avoids dividing by zero.
  const auto magnitude = std::hypot(z.real(), z.imag());
  return magnitude > kSignEpsilon ? z / magnitude : Y(0);
}

// Exact comparison part by part; a NaN part counts as different.
template <class Y>
bool differs(const Y& a, const Y& b) {
  return !(a.real() == b.real()) || !(a.imag() == b.imag());
}

template <class X, class Y>
Y endSlope(X ha, X hb, const Y& sa, const Y& sb) {
  // Three-point estimate, with ha and sa belonging to the interval at the end. For ha = hb = 1, sa
  // = 1, sb = -5 it gives 4, which the cap below cuts to 3.
  Y d = ((X(2) * ha + hb) * sa - ha * sb) / (ha + hb);
  if (differs(complexSign(d), complexSign(sa))) {
    return Y(0);
  }
  if (differs(complexSign(sa), complexSign(sb)) && std::abs(d) > std::abs(X(3) * sa)) {
    return X(3) * sa;
  }
  return d;
}

[[noreturn]] void refuseInterval(std::size_t i, const std::string& why) {
  BOOST_THROW_EXCEPTION(
      Exception("Interval index '" + std::to_string(i) + "' cannot be interpolated: " + why));
}

}  // namespace

template <class X, class Y>
void InterpolatorComplexPchip<X, Y>::computeCoefficients(const std::vector<X>& x,
                                                         const std::vector<Y>& y) {
  const std::size_t n = x.size();
  // An early return leaves earlier coefficients untouched.
  if (n < 2 || y.size() < n) {
    return;
  }
  cubic.assign(n - 1, Y(0));
  quadratic.assign(n - 1, Y(0));
  slopes.assign(n, Y(0));
  std::vector<X> h(n - 1);
  std::vector<Y> s(n - 1);
  for (std::size_t k = 0; k + 1 < n; ++k) {
    h[k] = x[k + 1] - x[k];
    s[k] = (y[k + 1] - y[k]) / h[k];
  }
  if (n >= 3) {
    for (std::size_t k = 1; k + 1 < n; ++k) {
      // A flat neighbour keeps the slope at its assigned zero; the mean below would divide by that
      // secant.
      if (s[k - 1] == Y(0) || s[k] == Y(0)) {
        continue;
      }
      const X w1 = X(2) * h[k] + h[k - 1];
      const X w2 = h[k] + X(2) * h[k - 1];
      // Weighted harmonic mean, pulled towards the smaller secant: equal spacing with secants 1
      // and 3 gives 6 / (3 + 1) = 1.5.
      slopes[k] = (w1 + w2) / (w1 / s[k - 1] + w2 / s[k]);
    }
    slopes[0] = endSlope(h[0], h[1], s[0], s[1]);
    slopes[n - 1] = endSlope(h[n - 2], h[n - 3], s[n - 2], s[n - 3]);
  }
  for (std::size_t k = 0; k + 1 < n; ++k) {
    // These terms make the cubic reach y[k + 1] with slope slopes[k + 1] at the interval's far
    // end.
    quadratic[k] = (X(3) * s[k] - X(2) * slopes[k] - slopes[k + 1]) / h[k];
    cubic[k] = (slopes[k] - X(2) * s[k] + slopes[k + 1]) / (h[k] * h[k]);
  }
}

template <class X, class Y>
Y InterpolatorComplexPchip<X, Y>::interpolate(const std::vector<X>& x, const std::vector<Y>& y,
                                              std::size_t i, X u) {
  const std::size_t n = x.size();
  if (n < 2 || y.size() != n) {
    refuseInterval(i, "the grid has " + std::to_string(n) + " points and " +
                          std::to_string(y.size()) + " values");
  }
  // i names the interval's upper point, so 1 covers x[0] to x[1].
  if (i < 1 || i > n - 1) {
    refuseInterval(i, "the intervals are 1 to " + std::to_string(n - 1));
  }
  if (cubic.empty()) {
    computeCoefficients(x, y);
  }
  if (cubic.size() != n - 1 || slopes.size() != n) {
    refuseInterval(i, "the coefficients belong to a grid of " + std::to_string(slopes.size()) +
                          " points");
  }
  const std::size_t k = i - 1;
  const X t = u - x[k];
  return y[k] + t * (slopes[k] + t * (quadratic[k] + t * cubic[k]));
}

// The template bodies live here, so another type pair needs its own instantiation.
template class InterpolatorComplexPchip<double, std::complex<double>>;

ComputeBandwidth::Result ComputeBandwidth::computeIndex(const std::vector<double>& avgVals,
                                                        const std::vector<double>& origVals,
                                                        double compareValue, bool handleMultiple) {
  if (avgVals.size() != origVals.size()) {
    logging::LogRecord(logging::warning)
        << "ComputeBandwidth::computeIndex needs avgVals and origVals of same size.";
    return {false, -1};
  }
  const auto n = static_cast<std::int32_t>(avgVals.size());
  if (n == 0) {
    return {true, -1};
  }
  std::int32_t firstBelow = 0;
  while (firstBelow < n && !(avgVals[firstBelow] < compareValue)) {
    ++firstBelow;
  }
  if (firstBelow == n) {
    return {true, -1};
  }
  std::int32_t lastAbove = n - 1;
  while (lastAbove >= 0 && !(avgVals[lastAbove] >= compareValue)) {
    --lastAbove;
  }
  // Must precede the next test: with every value below, firstBelow is 0 and -1 would pass as a
  // single crossing.
  if (lastAbove < 0) {
    return {false, -1};
  }
  // One clean drop: 5, 4, 1 against 3 gives firstBelow 2 and lastAbove 1. With 5, 1, 4 they are 1
  // and 2, so the curve recovers.
  if (lastAbove == firstBelow - 1) {
    return {true, lastAbove};
  }
  if (!handleMultiple) {
    return {false, lastAbove};
  }
  logging::LogRecord(logging::debug) << "During bandwidth computation: found multiple points at "
                                        "which signal drops below compare Value.";
  // The lowest original value before lastAbove becomes the new threshold for a second search from
  // the end.
  double smallest = origVals[0];
  for (std::int32_t k = 1; k < lastAbove; ++k) {
    if (origVals[k] < smallest) {
      smallest = origVals[k];
    }
  }
  std::int32_t index = n - 1;
  while (index >= 0 && !(avgVals[index] >= smallest)) {
    --index;
  }
  return {false, index};
}

}  // namespace qvn
