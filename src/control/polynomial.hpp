#pragma once

#include <complex>
#include <vector>

namespace qvn::control {

/// Product of two polynomials (coefficients highest power first): m + n - 1 coefficients.
/// Throws Exception when either has no coefficients, so that an all-zero system is never
/// read as a polynomial of negative length.
std::vector<double> polyMult(const std::vector<double>& x, const std::vector<double>& y);
std::vector<std::complex<double>> polyMult(const std::vector<std::complex<double>>& x,
                                           const std::vector<std::complex<double>>& y);

}  // namespace qvn::control
