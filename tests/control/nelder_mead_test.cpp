/*
 * Checks a simplex minimiser on a two-variable quadratic with its minimum at (1, -2). Each case
 * passes a cost function, a start point, a tolerance, an optional start simplex, an iteration
 * limit and a progress callback, then judges the returned point. Captured log messages and a
 * counter inside the cost function show how the search ended, not only where.
 */
#include "control/nelder_mead.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <stdexcept>

#include "support/log_capture.hpp"

namespace qvn::control {
namespace {

using Point = std::vector<double>;
using Progress = std::function<void(double)>;
constexpr double kTolerance = 2.220446049250313e-08;
const char* const kLimit = "Iteration limit achieves, result may not be optimal.";

// Counts whole-message matches, so a repeated warning is noticed and a message that merely
// contains the text does not count.
int countOf(const test::LogCapture& log, const std::string& text) {
  int n = 0;
  for (const auto& m : log.messages()) {
    n += m == text ? 1 : 0;
  }
  return n;
}

double bowl(const Point& x) { return (x[0] - 1.0) * (x[0] - 1.0) + 3.0 * (x[1] + 2.0) * (x[1] + 2.0); }

TEST(NelderMead, FindsTheMinimumAndWarnsOnlyAtTheLimit) {
  test::LogCapture log;
  const Point found = nelderMeadMinimize(bowl, {0.5, 0.5}, kTolerance, {}, 100000, Progress());
  EXPECT_NEAR(found[0], 1.0, 1e-4);
  EXPECT_NEAR(found[1], -2.0, 1e-4);
  EXPECT_EQ(countOf(log, kLimit), 0);

  // The log is shared by the three searches, so the expected warning counts accumulate: 0 after
  // convergence, 1 here, 2 after the limit of 0.
  const Point stopped = nelderMeadMinimize(bowl, {0.5, 0.5}, kTolerance, {}, 5, Progress());
  EXPECT_EQ(countOf(log, kLimit), 1);
  EXPECT_GT(bowl(stopped), 1e-6);

  int evaluations = 0;
  const Point untouched = nelderMeadMinimize(
      [&](const Point& x) {
        ++evaluations;
        return bowl(x);
      },
      {0.5, 0.5}, kTolerance, {}, 0, Progress());
  EXPECT_EQ(evaluations, 0);
  EXPECT_EQ(untouched, (Point{0.525, 0.5})) << "vertex 0 of the built simplex";
  EXPECT_EQ(countOf(log, kLimit), 2);
}

TEST(NelderMead, DegenerateStartsAndGivenSimplices) {
  int evaluations = 0;
  const auto counted = [&](const Point& x) {
    ++evaluations;
    return bowl(x);
  };
  // The built simplex steps each coordinate by 5% of its value (0.5 gives 0.525), so a start of
  // (0, 0) yields three equal vertices.
  EXPECT_EQ(nelderMeadMinimize(counted, {0.0, 0.0}, kTolerance, {}, 100000, Progress()), (Point{0.0, 0.0}));
  EXPECT_EQ(evaluations, 3) << "equal vertices: converged at the first test";

  // No step along a zero element: that coordinate never moves.
  EXPECT_EQ(nelderMeadMinimize(bowl, {0.0, 0.5}, kTolerance, {}, 100000, Progress())[0], 0.0);

  // A given simplex is measured against a zero sum: this one sums to zero and stops at once.
  evaluations = 0;
  // The vertices cost 13, 12 and 28, so (-2, -1) wins. The start (9, 9) plays no part once a
  // simplex is given.
  const Point best = nelderMeadMinimize(counted, {9.0, 9.0}, kTolerance, {{2.0, 0.0}, {-2.0, -1.0}, {0.0, 1.0}},
                                        100000, Progress());
  EXPECT_EQ(best, (Point{-2.0, -1.0}));
  EXPECT_EQ(evaluations, 3);
}

TEST(NelderMead, ProgressRisesFromZero) {
  std::vector<double> reports;
  nelderMeadMinimize(bowl, {0.5, 0.5}, kTolerance, {}, 100000, Progress([&](double p) { reports.push_back(p); }));
  // Guards front() and keeps the loop below from passing on an empty list.
  ASSERT_GT(reports.size(), 2u);
  EXPECT_EQ(reports.front(), 0.0);
  for (std::size_t i = 1; i < reports.size(); ++i) {
    EXPECT_GE(reports[i], reports[i - 1]);
    EXPECT_LE(reports[i], 1.0);
  }
}

TEST(NelderMead, NanAndThrowingCosts) {
  // Every point but the start simplex costs NaN: the simplex stays, and the unchanged
  // vertex sum ends the search at the second test.
  const Point start{0.5, 0.5};
  int evaluations = 0;
  const Point found = nelderMeadMinimize(
      [&](const Point& x) {
        ++evaluations;
        // Compared exactly: a built vertex differing from 0.525 in its last bit would cost NaN as
        // well.
        const bool vertex = x == start || x == Point{0.525, 0.5} || x == Point{0.5, 0.525};
        return vertex ? bowl(x) : std::numeric_limits<double>::quiet_NaN();
      },
      start, kTolerance, {}, 100000, Progress());
  // The three finite costs are about 18.98, 19.38 and 19, so the vertex stepped along x[0] is the
  // best.
  EXPECT_EQ(found, (Point{0.525, 0.5}));
  EXPECT_EQ(evaluations, 3 + 1 + 3);

  // Exceptions from either callback must reach the caller with their type intact.
  EXPECT_THROW(nelderMeadMinimize([](const Point&) -> double { throw std::runtime_error("cost"); }, start,
                                  kTolerance, {}, 100000, Progress()),
               std::runtime_error);
  EXPECT_THROW(nelderMeadMinimize(bowl, start, kTolerance, {}, 100000,
                                  Progress([](double) { throw std::runtime_error("progress"); })),
               std::runtime_error);
}

}  // namespace
}  // namespace qvn::control
