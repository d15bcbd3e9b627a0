#include "control/polynomial.hpp"

#include "foundation/exception.hpp"

namespace qvn::control {
namespace {

template <typename T>
std::vector<T> multiply(const std::vector<T>& x, const std::vector<T>& y) {
  if (x.empty() || y.empty()) {
    BOOST_THROW_EXCEPTION(Exception("polyMult needs two polynomials with coefficients; one has none."));
  }
  std::vector<T> product(x.size() + y.size() - 1, T{});
  for (std::size_t j = 0; j < x.size(); ++j) {
    for (std::size_t i = 0; i < y.size(); ++i) {
      product[i + j] += x[j] * y[i];
    }
  }
  return product;
}

}  // namespace

std::vector<double> polyMult(const std::vector<double>& x, const std::vector<double>& y) {
  return multiply(x, y);
}

std::vector<std::complex<double>> polyMult(const std::vector<std::complex<double>>& x,
                                           const std::vector<std::complex<double>>& y) {
  return multiply(x, y);
}

}  // namespace qvn::control
