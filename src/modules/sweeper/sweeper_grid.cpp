/*
 * Computes grid values from a start, a stop and a point count, puts them into a scan order, and
 * expands them into node assignments. Each function takes its input by value or const reference
 * and returns a new vector, so the steps can be chained: grid, then order, then assignments. For
 * an ordinary grid node the assignments keep the order of the values given.
 */
#include "modules/sweeper/sweeper_grid.hpp"

#include <cmath>
#include <deque>
#include <utility>

#include <boost/regex.hpp>

#include "foundation/exception.hpp"

namespace qvn {

// Also keeps the n - 1 divisors of the grid functions from being zero or wrapping around.
void checkValidNumPoints(std::uint64_t n) {
  if (n < 2) {
    BOOST_THROW_EXCEPTION(QVAPIException("At least two samples must be recorded in a sweep."));
  }
}

std::vector<double> makeLinearGrid(double start, double stop, std::uint64_t n) {
  checkValidNumPoints(n);
  const double step = (stop - start) / static_cast<double>(n - 1);
  std::vector<double> grid(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    // Each value comes from its index, so rounding does not add up along the grid. From 0 to 10
    // with 5 points the step is 2.5: 0, 2.5, 5, 7.5, 10.
    grid[i] = static_cast<double>(i) * step + start;
  }
  return grid;
}

std::vector<double> makeLogarithmicGrid(double start, double stop, std::uint64_t n) {
  checkValidNumPoints(n);
  if (start < 0.0 || stop < 0.0) {
    BOOST_THROW_EXCEPTION(
        QVAPIException("For negative grid values only linear sweeps are supported."));
  }
  // The floors keep log10 away from zero. From 0 to 1 with 4 points, lo is -15, hi 0 and the step
  // 5: 1e-15, 1e-10, 1e-5, 1.
  const double lo = std::log10(start > 1e-15 ? start : 1e-15);
  const double hi = std::log10(stop > 1e-12 ? stop : 1e-12);
  const double step = (hi - lo) / static_cast<double>(n - 1);
  std::vector<double> grid(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    grid[i] = std::pow(10.0, static_cast<double>(i) * step + lo);
  }
  return grid;
}

std::vector<double> makeBinaryScanOrder(const std::vector<double>& grid) {
  const std::size_t n = grid.size();
  if (n < 3) {
    return grid;
  }
  std::vector<double> order{grid.front(), grid.back()};
  order.reserve(n);
  // Ranges (first index, length) still to split.
  std::deque<std::pair<std::size_t, std::size_t>> ranges{{1, n - 2}};
  // Values 0 to 6 come out as 0, 6, 3, 1, 4, 2, 5. Only ranges of length one or more are queued,
  // so length - 1 cannot wrap.
  while (!ranges.empty()) {
    const auto [first, length] = ranges.front();
    ranges.pop_front();
    const std::size_t middle = (length - 1) / 2;
    order.push_back(grid[first + middle]);
    if (middle > 0) {
      ranges.emplace_back(first, middle);
    }
    if (length - middle - 1 != 0) {
      ranges.emplace_back(first + middle + 1, length - middle - 1);
    }
  }
  return order;
}

std::vector<double> makeBidirectionalScanOrder(const std::vector<double>& grid) {
  std::vector<double> order = grid;
  // rbegin() + 1 needs a value to skip, the turning point: 1, 2, 3 becomes 1, 2, 3, 2, 1.
  if (grid.size() > 1) {
    order.insert(order.end(), grid.rbegin() + 1, grid.rend());
  }
  return order;
}

std::vector<double> makeReverseScanOrder(const std::vector<double>& grid) {
  return {grid.rbegin(), grid.rend()};
}

// The whole path must match, with one digit for each index.
bool isMultibandGridNode(const std::string& path) {
  static const boost::regex pattern("multiband/sigins/[0-9]/oscs/[0-9]");
  return boost::regex_match(path, pattern);
}

GridNodeAssignments makeGridNodeAssignments(const std::vector<double>& gridPoints,
                                            const std::string& gridNode,
                                            const std::vector<CenterFrequencyBand>& bands) {
  const std::string relative = toRelativeNodePath(gridNode);
  if (isMultibandGridNode(relative)) {
    return makeMultibandAssignments(splitCenterFrequencies(gridPoints, bands), relative);
  }
  GridNodeAssignments assignments;
  assignments.reserve(gridPoints.size());
  for (double value : gridPoints) {
    // One point becomes a list holding a single assignment.
    assignments.push_back({{relative, value}});
  }
  return assignments;
}

}  // namespace qvn
