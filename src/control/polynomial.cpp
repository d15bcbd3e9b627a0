/*
 * Arithmetic on coefficient vectors, and the vector-based front end of the root finder. The
 * templates in the unnamed namespace hold the shared code, and the public overloads pass real or
 * complex vectors on to them. roots strips leading zeros, lends its buffers to findPolynomialRoots
 * and reports whether the search was complete; leadingCoefficient builds on its result.
 */
#include "control/polynomial.hpp"

#include <cmath>
#include <limits>

#include "control/polynomial_roots.hpp"
#include "control/constants.hpp"
#include "foundation/exception.hpp"

namespace qvn::control {
namespace {


template <typename T>
std::vector<T> multiply(const std::vector<T>& x, const std::vector<T>& y) {
  if (x.empty() || y.empty()) {
    BOOST_THROW_EXCEPTION(Exception("polyMult needs two polynomials with coefficients; one has none."));
  }
  // Element k collects the products x[j] * y[i] with i + j == k: {1, 2} times {1, 3} gives {1, 5,
  // 6}. The empty check has to come first, since the size of two empty inputs would wrap below
  // zero.
  std::vector<T> product(x.size() + y.size() - 1, T{});
  for (std::size_t j = 0; j < x.size(); ++j) {
    for (std::size_t i = 0; i < y.size(); ++i) {
      product[i + j] += x[j] * y[i];
    }
  }
  return product;
}

template <typename T>
void equalizeSizes(std::vector<T>& x, std::vector<T>& y) {
  // The vectors stay lined up at element 0: {1, 2} beside three elements becomes {1, 2, 0}, which
  // with the highest power first multiplies it by x.
  const std::size_t size = std::max(x.size(), y.size());
  x.resize(size, T{});
  y.resize(size, T{});
  if (x.size() != y.size()) {
    BOOST_THROW_EXCEPTION(Exception("After equalization, vectors are not same size."));
  }
}

template <typename T>
std::vector<T> combine(double a, std::vector<T> x, double b, std::vector<T> y) {
  // x and y are copies owned by this call, so padding does not touch the caller's vectors, and x
  // can hold the result.
  equalizeSizes(x, y);
  for (std::size_t i = 0; i < x.size(); ++i) {
    x[i] = a * x[i] + b * y[i];
  }
  return x;
}

template <typename Part>
std::vector<double> parts(const std::vector<std::complex<double>>& v, Part part) {
  std::vector<double> result;
  result.reserve(v.size());
  for (const auto& e : v) {
    result.push_back(part(e));
  }
  return result;
}

}  // namespace

std::vector<double> polyMult(const std::vector<double>& x, const std::vector<double>& y) {
  return multiply(x, y);
}

std::vector<std::complex<double>> polyMult(const std::vector<std::complex<double>>& x,
                                           const std::vector<std::complex<double>>& y) {
  return multiply(x, y);
}

void eqPolySize(std::vector<double>& x, std::vector<double>& y) { equalizeSizes(x, y); }

void eqPolySize(std::vector<std::complex<double>>& x, std::vector<std::complex<double>>& y) {
  equalizeSizes(x, y);
}

std::vector<double> polyCombine(double a, std::vector<double> x, double b, std::vector<double> y) {
  return combine(a, std::move(x), b, std::move(y));
}

std::vector<std::complex<double>> polyCombine(double a, std::vector<std::complex<double>> x,
                                              double b, std::vector<std::complex<double>> y) {
  return combine(a, std::move(x), b, std::move(y));
}

// The return value counts the removed zeros too: {0, 0, 3, 1} returns 3 while two elements remain.
// An empty vector returns -1, and an all-zero one ends up empty.
int stripLeadingZeros(std::vector<double>& v) {
  const int before = static_cast<int>(v.size()) - 1;
  std::size_t first = 0;
  while (first < v.size() && v[first] == 0.0) {
    ++first;
  }
  v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(first));
  return before;
}

bool allEqual(const std::vector<double>& v, double x) {
  for (const double e : v) {
    // Written as a negated "less than" so that a NaN element yields false.
    if (!(std::fabs(e - x) < kMachineEpsilon)) {
      return false;
    }
  }
  return true;
}

std::vector<double> realParts(const std::vector<std::complex<double>>& v) {
  return parts(v, [](const std::complex<double>& e) { return e.real(); });
}

std::vector<double> imagParts(const std::vector<std::complex<double>>& v) {
  return parts(v, [](const std::complex<double>& e) { return e.imag(); });
}

PolynomialRoots roots(const std::vector<double>& c) {
  std::vector<double> stripped = c;
  // The root finder gives up on a zero leading coefficient, so the copy is stripped before its
  // length sets the degree.
  stripLeadingZeros(stripped);
  PolynomialRoots found;
  if (stripped.size() < 2) {
    return found;
  }
  const int wanted = static_cast<int>(stripped.size()) - 1;
  int degree = wanted;
  std::vector<double> re(stripped.size(), 0.0);
  std::vector<double> im(stripped.size(), 0.0);
  // degree goes in as the number of roots wanted and comes back as the number found, or -1 when it
  // is above the limit; the loop below then adds nothing.
  findPolynomialRoots(stripped.data(), &degree, re.data(), im.data());
  found.complete = degree == wanted;
  for (int i = 0; i < degree; ++i) {
    found.roots.emplace_back(re[i], im[i]);
  }
  return found;
}

double leadingCoefficient(const std::vector<double>& c, std::vector<std::complex<double>>& rootsOut) {
  if (c.empty()) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  rootsOut = roots(c).roots;
  // Counting back from the end skips the leading zeros: for {0, 2, -6, 4} two roots give index 4 -
  // 2 - 1 = 1, hence 2. This needs every root to have been found, as each missing one moves the
  // index one place on.
  return c[c.size() - rootsOut.size() - 1];
}

}  // namespace qvn::control
