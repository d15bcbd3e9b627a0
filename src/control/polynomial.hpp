#pragma once

#include <complex>
#include <vector>

namespace qvn::control {

// Coefficient vectors hold the highest power first.

/// Product of two polynomials: m + n - 1 coefficients. Throws Exception when either has
/// no coefficients, so that an all-zero system is never read as a polynomial of negative
/// length.
std::vector<double> polyMult(const std::vector<double>& x, const std::vector<double>& y);
std::vector<std::complex<double>> polyMult(const std::vector<std::complex<double>>& x,
                                           const std::vector<std::complex<double>>& y);

/// Pads the shorter vector with trailing zeros until both have the same length.
void eqPolySize(std::vector<double>& x, std::vector<double>& y);
void eqPolySize(std::vector<std::complex<double>>& x, std::vector<std::complex<double>>& y);

/// a x + b y, element by element, after eqPolySize.
std::vector<double> polyCombine(double a, std::vector<double> x, double b, std::vector<double> y);
std::vector<std::complex<double>> polyCombine(double a, std::vector<std::complex<double>> x,
                                              double b, std::vector<std::complex<double>> y);

/// Removes the leading elements that are exactly 0.0; returns the length before, minus 1.
int stripLeadingZeros(std::vector<double>& v);

/// True when every element lies within 2^-52 of x (true for an empty vector).
bool allEqual(const std::vector<double>& v, double x);

std::vector<double> realParts(const std::vector<std::complex<double>>& v);
std::vector<double> imagParts(const std::vector<std::complex<double>>& v);

/// What a root search found. `complete` is false when the root finder stopped short
/// (degree above its limit, no convergence): `roots` then holds only the roots found so
/// far, and a caller must not read the missing ones as absent.
struct PolynomialRoots {
  std::vector<std::complex<double>> roots;
  bool complete = true;
};

/// Roots of the polynomial c, in the root finder's order; none for fewer than two
/// coefficients after the leading zeros.
PolynomialRoots roots(const std::vector<double>& c);

/// Sets rootsOut to the roots of c and returns the first non-zero coefficient (read as
/// c[length - roots - 1]); NaN for an empty c, which leaves rootsOut alone.
double leadingCoefficient(const std::vector<double>& c, std::vector<std::complex<double>>& rootsOut);

}  // namespace qvn::control
