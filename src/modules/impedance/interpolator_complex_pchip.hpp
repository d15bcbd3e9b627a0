#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qvn {

// Interpolation of values y over a grid x that the owner keeps and passes to
// every call.
template <class X, class Y>
class InterpolatorComplexBase {
 public:
  // The value of interval i (1 to N - 1, [x(i-1), x(i)]) at u.
  virtual Y interpolate(const std::vector<X>& x, const std::vector<Y>& y, std::size_t i, X u) = 0;

 protected:
  InterpolatorComplexBase() = default;
  InterpolatorComplexBase(const InterpolatorComplexBase&) = default;
  InterpolatorComplexBase& operator=(const InterpolatorComplexBase&) = default;
  ~InterpolatorComplexBase() = default;
};

// Piecewise cubic Hermite interpolation of complex values with shape-
// preserving slopes (weighted harmonic mean inside, three-point formula at
// the ends) in complex arithmetic. Empty until built; copies copy the
// coefficients.
template <class X, class Y>
class InterpolatorComplexPchip : public InterpolatorComplexBase<X, Y> {
 public:
  // Fills the coefficients from an increasing grid; nothing for fewer than
  // two points.
  void computeCoefficients(const std::vector<X>& x, const std::vector<Y>& y);
  // Builds the coefficients when there are none. Evaluates the polynomial
  // of interval i at u, also outside the interval. Throws Exception naming
  // the index for an interval outside 1 to N - 1, and for grids of fewer
  // than two points, unequal lengths or coefficients of another grid.
  Y interpolate(const std::vector<X>& x, const std::vector<Y>& y, std::size_t i, X u) override;

  std::vector<Y> cubic;
  std::vector<Y> quadratic;
  std::vector<Y> slopes;
};

extern template class InterpolatorComplexPchip<double, std::complex<double>>;

// The last point before a smoothed magnitude curve drops below a value.
struct ComputeBandwidth {
  struct Result {
    // The curve crosses the value once.
    bool unambiguous;
    // -1: none.
    std::int32_t index;
  };
  static Result computeIndex(const std::vector<double>& avgVals,
                             const std::vector<double>& origVals, double compareValue,
                             bool handleMultiple);
  static Result computeIndex(const std::vector<double>& avgVals,
                             const std::vector<double>& origVals, double compareValue) {
    return computeIndex(avgVals, origVals, compareValue, true);
  }
};

}  // namespace qvn
