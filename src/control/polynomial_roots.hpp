#pragma once

namespace qvn::control {

/// Largest degree findPolynomialRoots accepts; its work arrays are sized for it.
inline constexpr int kMaxPolynomialDegree = 100;

/// All roots of the real polynomial coefficients[0] x^degree + ... + coefficients[degree]
/// (three-stage Jenkins-Traub iteration), into realParts/imagParts (room for degree roots).
/// Zeros at the origin come first, then the roots in the order they were found; a complex
/// pair as (re, +im), (re, -im). On return *degree is unchanged on success, -1 for a
/// degree above the limit, 0 for a zero leading coefficient, or the number of valid roots
/// when the iteration stopped short; each failure is logged. Allocates nothing.
void findPolynomialRoots(const double* coefficients, int* degree, double* realParts,
                         double* imagParts);

}  // namespace qvn::control
