/*
 * Checks the functions that turn a sweep's bounds and point count into grid values, reorder those
 * values for scanning, and translate each value into the node writes that apply it. The tests call
 * plain functions with literal inputs, so they need no server and share no state. Grids and scan
 * orders are both vectors of values, which lets one function's output serve as the next one's
 * input.
 */
#include "modules/sweeper/sweeper_grid.hpp"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/exception.hpp"

namespace qvn {
namespace {

using ::testing::DoubleNear;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

using Grid = std::vector<double>;

TEST(SweeperGrid, LinearGridsStepEvenlyInEitherDirection) {
  // Exact equality works here because every expected value, such as the 0.25 steps, has an exact
  // binary representation.
  EXPECT_EQ(makeLinearGrid(1, 2, 2), (Grid{1, 2}));
  EXPECT_EQ(makeLinearGrid(0, 1, 5), (Grid{0, 0.25, 0.5, 0.75, 1}));
  EXPECT_EQ(makeLinearGrid(1, 0, 5), (Grid{1, 0.75, 0.5, 0.25, 0}));
  EXPECT_EQ(makeLinearGrid(-1, 1, 3), (Grid{-1, 0, 1}));
}

TEST(SweeperGrid, LogarithmicGridsStepEvenlyInTheExponent) {
  // Each tolerance is about 1e-12 of its value, since a fixed one would be too loose for the small
  // points.
  EXPECT_THAT(makeLogarithmicGrid(1, 1000, 4),
              ElementsAre(DoubleNear(1, 1e-12), DoubleNear(10, 1e-11), DoubleNear(100, 1e-10),
                          DoubleNear(1000, 1e-9)));
  // A start of 0 has no logarithm, so it becomes 1e-15. The middle point is then the geometric
  // mean, sqrt(1e-15 * 1000) = 1e-6.
  const Grid fromZero = makeLogarithmicGrid(0, 1000, 3);
  EXPECT_THAT(fromZero, ElementsAre(DoubleNear(1e-15, 1e-27), DoubleNear(1e-6, 1e-18),
                                    DoubleNear(1000, 1e-9)));
  EXPECT_THAT(makeLogarithmicGrid(1000, 1, 4),
              ElementsAre(DoubleNear(1000, 1e-9), DoubleNear(100, 1e-10), DoubleNear(10, 1e-11),
                          DoubleNear(1, 1e-12)));
  // A stop of 0 is raised to its own floor.
  EXPECT_THAT(makeLogarithmicGrid(1, 0, 2), ElementsAre(DoubleNear(1, 1e-15), DoubleNear(1e-12, 1e-24)));
}

TEST(SweeperGrid, RefusesTooFewPointsAndNegativeLogarithmicBounds) {
  const auto tooFew = ThrowsMessage<QVAPIException>(
      StrEq("At least two samples must be recorded in a sweep."));
  EXPECT_THAT([] { makeLinearGrid(0, 1, 1); }, tooFew);
  EXPECT_THAT([] { makeLinearGrid(0, 1, 0); }, tooFew);
  EXPECT_THAT([] { makeLogarithmicGrid(1, 10, 1); }, tooFew);
  // A negative value at either bound throws, whereas zero is raised to a floor.
  const auto negative = ThrowsMessage<QVAPIException>(
      StrEq("For negative grid values only linear sweeps are supported."));
  EXPECT_THAT([] { makeLogarithmicGrid(-1, 10, 3); }, negative);
  EXPECT_THAT([] { makeLogarithmicGrid(1, -10, 3); }, negative);
}

TEST(SweeperGrid, BinaryOrderTakesTheEndsThenMidpointsBreadthFirst) {
  // With seven points the ends 0 and 6 come first, then 3, the middle of 1 to 5. The halves 1 to 2
  // and 4 to 5 give 1 and 4, rounding down, and 2 and 5 remain.
  const std::pair<Grid, Grid> cases[] = {
      {{0, 1}, {0, 1}},
      {{0, 1, 2}, {0, 2, 1}},
      {{0, 1, 2, 3, 4}, {0, 4, 2, 1, 3}},
      {{0, 1, 2, 3, 4, 5, 6}, {0, 6, 3, 1, 4, 2, 5}},
      {{0, 1, 2, 3}, {0, 3, 1, 2}},
      {{}, {}},
  };
  for (const auto& [grid, order] : cases) {
    EXPECT_EQ(makeBinaryScanOrder(grid), order) << grid.size();
  }
  // Every value exactly once, for sizes where the ranges split unevenly.
  for (std::size_t n = 3; n < 40; ++n) {
    Grid grid(n);
    for (std::size_t i = 0; i < n; ++i) {
      grid[i] = static_cast<double>(i);
    }
    Grid order = makeBinaryScanOrder(grid);
    // The grid ascends, so the sorted order equals it only if no value is lost or repeated.
    std::sort(order.begin(), order.end());
    EXPECT_EQ(order, grid) << n;
  }
}

TEST(SweeperGrid, BidirectionalAndReverseOrders) {
  // The turning point appears once, so three values give five.
  EXPECT_EQ(makeBidirectionalScanOrder({0, 1, 2}), (Grid{0, 1, 2, 1, 0}));
  EXPECT_EQ(makeBidirectionalScanOrder({5}), (Grid{5}));
  EXPECT_EQ(makeBidirectionalScanOrder({}), Grid{});
  EXPECT_EQ(makeReverseScanOrder({0, 1, 2}), (Grid{2, 1, 0}));
}

TEST(SweeperGrid, GridNodeAssignmentsSetTheRelativeNodeOrTheMultibandNodes) {
  EXPECT_TRUE(isMultibandGridNode("multiband/sigins/1/oscs/0"));
  EXPECT_FALSE(isMultibandGridNode("MULTIBAND/sigins/1/oscs/0"));
  EXPECT_FALSE(isMultibandGridNode("/dev1234/multiband/sigins/1/oscs/0"));
  // The match is case-sensitive, takes no device prefix and rejects this two-digit input number.
  EXPECT_FALSE(isMultibandGridNode("multiband/sigins/12/oscs/0"));

  const auto plain = makeGridNodeAssignments({1, 2}, "/dev1234/oscs/0/freq", centerFrequencyBands());
  EXPECT_EQ(plain, (GridNodeAssignments{{{"oscs/0/freq", 1.0}}, {{"oscs/0/freq", 2.0}}}));

  const auto multiband = makeGridNodeAssignments({1e6, 1e9}, "/dev1234/multiband/sigins/1/oscs/0",
                                                 centerFrequencyBands());
  ASSERT_EQ(multiband.size(), 2u);
  EXPECT_EQ(multiband[0].front(), (NodeAssignment{"sigouts/1/rfpath", std::int64_t{0}}));
  // At 1e9 the oscillator holds the signed offset from the centre: 1.1e9 - 1e8 = 1e9. The matcher
  // also fixes the order of the writes.
  EXPECT_THAT(multiband[1], ElementsAreArray(std::vector<NodeAssignment>{
                                {"sigouts/1/rfpath", std::int64_t{1}},
                                {"sigins/1/rfpath", std::int64_t{1}},
                                {"synthesizers/1/centerfreq", 1.1e9},
                                {"oscs/0/freq", 1e9 - 1.1e9}}));
}

}  // namespace
}  // namespace qvn
