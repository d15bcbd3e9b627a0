/*
 * Checks a polynomial root finder that works on raw arrays, and the polynomial product used to
 * build its inputs. Coefficients run from the highest power down, and the degree argument goes in
 * as the polynomial's degree and comes back as the number of roots found or as a refusal. A small
 * wrapper turns that interface into a value, so the cases can compare order, count and accuracy.
 * Logging, non-finite input and heap use are covered as well.
 */
#include "control/polynomial_roots.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <vector>

#include "control/allocation_count.hpp"
#include "control/polynomial.hpp"
#include "foundation/exception.hpp"
#include "support/log_capture.hpp"


namespace qvn::control {
namespace {

using Roots = std::vector<std::complex<double>>;

struct Found {
  int degree;
  Roots roots;
};

// Runs the finder and collects as many roots as the returned degree announces; a degree of -1 or 0
// gives an empty list.
Found solve(const std::vector<double>& coefficients) {
  int degree = static_cast<int>(coefficients.size()) - 1;
  // Filled with NaN so that a root that is counted but not written fails the comparisons instead
  // of passing as 0.
  std::vector<double> re(coefficients.size() + 1, NAN);
  std::vector<double> im(coefficients.size() + 1, NAN);
  findPolynomialRoots(coefficients.data(), &degree, re.data(), im.data());
  Found found{degree, {}};
  for (int i = 0; i < std::max(degree, 0); ++i) {
    found.roots.emplace_back(re[i], im[i]);
  }
  return found;
}

// Multiplies the factors (x - r) into a monic polynomial: roots 1, 2, 3 give 1, -6, 11, -6. No
// roots give the constant 1.
std::vector<double> fromRoots(const std::vector<double>& roots) {
  std::vector<double> p{1.0};
  for (double r : roots) {
    p = polyMult(p, {1.0, -r});
  }
  return p;
}

TEST(PolynomialRoots, RootsComeInTheirOrder) {
  struct Case {
    const char* name;
    std::vector<double> coefficients;
    Roots expected;
  };
  // Expected order: zeros at the origin come first, and a complex pair has its positive imaginary
  // part first. For x^2 + 2x + 5 that is -1 + 2i, then -1 - 2i.
  const std::vector<Case> cases = {
      {"linear", {2.0, -3.0}, {{1.5, 0.0}}},
      {"complex pair from the quadratic step", {1.0, 2.0, 5.0}, {{-1.0, 2.0}, {-1.0, -2.0}}},
      {"zeros at the origin first", {1.0, -1.0, 0.0, 0.0}, {{0.0, 0.0}, {0.0, 0.0}, {1.0, 0.0}}},
      {"only zeros at the origin", {3.0, 0.0, 0.0}, {{0.0, 0.0}, {0.0, 0.0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Found found = solve(c.coefficients);
    // Fatal on a mismatch, because the loop indexes found.roots by the expected size.
    ASSERT_EQ(found.degree, static_cast<int>(c.expected.size()));
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_NEAR(found.roots[i].real(), c.expected[i].real(), 1e-12) << i;
      EXPECT_NEAR(found.roots[i].imag(), c.expected[i].imag(), 1e-12) << i;
    }
  }
}

TEST(PolynomialRoots, IteratedRootsFillTheIndicesFromTheFront) {
  // (x - 1)(x - 2)(x - 3)(x^2 + 1) x: one origin zero, then deflated factors in order.
  std::vector<double> p = polyMult(fromRoots({1.0, 2.0, 3.0}), {1.0, 0.0, 1.0});
  p.push_back(0.0);
  const Found found = solve(p);
  ASSERT_EQ(found.degree, 6);
  EXPECT_EQ(found.roots[0], std::complex<double>(0.0, 0.0));
  std::vector<double> real;
  // Counts roots off the real axis, not couples, so +i and -i make 2.
  int pairs = 0;
  for (std::size_t i = 1; i < found.roots.size(); ++i) {
    const auto r = found.roots[i];
    if (std::abs(r.imag()) > 1e-6) {
      ++pairs;
      EXPECT_NEAR(std::abs(r.imag()), 1.0, 1e-9);
      if (r.imag() > 0) {
        // A root with positive imaginary part must have its partner at the next index; this stops
        // an out-of-range read if it is last.
        ASSERT_LT(i + 1, found.roots.size());
        EXPECT_NEAR(found.roots[i + 1].imag(), -r.imag(), 1e-12) << "a pair is (re, +im), (re, -im)";
      }
    } else {
      real.push_back(r.real());
    }
  }
  EXPECT_EQ(pairs, 2);
  // Sorted because the test fixes no order among the real roots found by iteration.
  std::sort(real.begin(), real.end());
  ASSERT_EQ(real.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(real[i], i + 1.0, 1e-9);
  }
}

TEST(PolynomialRoots, RefusalsAreLoggedAndSaidThroughTheDegree) {
  test::LogCapture log;
  // 102 coefficients make degree 101, one above the limit; the refusal is reported as -1. A zero
  // leading coefficient is reported as 0 instead.
  std::vector<double> p101(102, 1.0);
  EXPECT_EQ(solve(p101).degree, -1);
  EXPECT_TRUE(log.contains("The entered Degree is greater than MAXDEGREE."));

  EXPECT_EQ(solve({0.0, 1.0, 2.0}).degree, 0);
  EXPECT_TRUE(log.contains("The leading coefficient is zero. No further action taken."));

  std::vector<double> roots(100);
  for (int i = 0; i < 100; ++i) {
    roots[i] = std::cos(3.14159 * (i + 0.5) / 100.0);  // distinct, inside [-1, 1]
  }
  // Only the count is checked here, not the accuracy of the hundred roots.
  EXPECT_EQ(solve(fromRoots(roots)).degree, 100) << "degree 100 is within the limit";
}

TEST(PolynomialRoots, NonFiniteCoefficientsEndWithoutHanging) {
  test::LogCapture log;
  for (double bad : {NAN, INFINITY, -INFINITY}) {
    const Found found = solve({1.0, bad, 2.0, 3.0, 4.0});
    // Any count from 0 to 4 is accepted, since the point is that the search ends. Stopping short
    // must come with the log message.
    ASSERT_GE(found.degree, 0);
    ASSERT_LE(found.degree, 4);
    if (found.degree < 4) {
      EXPECT_TRUE(log.contains("No convergence after 20 shifts."));
    }
  }
}

TEST(PolynomialRoots, SearchAllocatesNothing) {
  if (!test::allocationsCounted()) {
    GTEST_SKIP() << "The sanitizer's run-time owns operator new: allocations are not counted.";
  }
  const std::vector<double> p = fromRoots({0.5, -1.5, 2.5, 3.5, -4.5, 7.0, 0.25});
  int degree = static_cast<int>(p.size()) - 1;
  // Plain arrays, and p is built before the count is read, so an allocation between the two
  // readings can only come from the search.
  double re[8];
  double im[8];
  const long before = test::allocationCount();
  findPolynomialRoots(p.data(), &degree, re, im);
  EXPECT_EQ(test::allocationCount(), before);
  EXPECT_EQ(degree, 7);
  // Forces an allocation as a counter-check: a counter that stood still would satisfy the equality
  // above.
  const std::vector<double> counted(3);
  EXPECT_GT(test::allocationCount(), before) << "the counter sees allocations";
}

TEST(PolyMult, ProductsAndTheEmptyPolynomial) {
  // (x + 2)(x^2 - 3x + 4) = x^3 - x^2 - 2x + 8.
  EXPECT_EQ(polyMult(std::vector<double>{1.0, 2.0}, std::vector<double>{1.0, -3.0, 4.0}),
            (std::vector<double>{1.0, -1.0, -2.0, 8.0}));
  using C = std::complex<double>;
  // i (x + i) = ix - 1.
  EXPECT_EQ(polyMult(std::vector<C>{{0.0, 1.0}}, std::vector<C>{{1.0, 0.0}, {0.0, 1.0}}),
            (std::vector<C>{{0.0, 1.0}, {-1.0, 0.0}}));
  EXPECT_THROW(polyMult(std::vector<double>{}, std::vector<double>{}), Exception);
  EXPECT_THROW(polyMult(std::vector<double>{}, std::vector<double>{1.0}), Exception);
}

}  // namespace
}  // namespace qvn::control
