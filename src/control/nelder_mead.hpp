#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qvn::control {

/// Writes the minimiser's warning that it stopped at its iteration limit.
void logIterationLimit();

/// The Nelder-Mead downhill simplex minimum of cost, from start (or from the given
/// simplex of n + 1 vertices of n elements). Every vertex is evaluated again in every
/// iteration; the search stops when the mean change of the vertex sum falls below
/// tolerance, or after maxIterations iterations with a warning. progress (may be empty)
/// receives non-decreasing reports in [0, 1]. A NaN reflection leaves the simplex as it is.
/// Exceptions of cost or progress reach the caller. Runs on the caller's thread.
template <typename Cost, typename Progress>
std::vector<double> nelderMeadMinimize(Cost cost, std::vector<double> start, double tolerance,
                                       std::vector<std::vector<double>> simplex,
                                       std::uint64_t maxIterations, Progress progress) {
  using Vertex = std::vector<double>;
  const std::size_t n = start.size();
  Vertex previousSum(n, 0.0);
  if (simplex.empty()) {
    for (std::size_t k = 0; k < n; ++k) {
      Vertex vertex = start;
      vertex[k] += start[k] / 20.0;
      simplex.push_back(vertex);
    }
    simplex.push_back(start);
    for (std::size_t i = 0; i < n; ++i) {
      previousSum[i] = static_cast<double>(n + 1) * start[i];
    }
  }
  const auto along = [n](const Vertex& from, const Vertex& to, double factor) {
    Vertex point(n);
    for (std::size_t i = 0; i < n; ++i) {
      point[i] = from[i] + factor * (to[i] - from[i]);
    }
    return point;
  };
  std::vector<double> values(n + 1);
  std::size_t best = 0;
  std::uint64_t iterations = 0;
  double firstDistance = 0.0;
  double smallestDistance = 0.0;
  const double logTarget = std::log(static_cast<double>(n) * tolerance);
  while (iterations < maxIterations) {
    for (std::size_t k = 0; k <= n; ++k) {
      values[k] = cost(simplex[k]);
    }
    best = 0;
    std::size_t worst = 0;
    for (std::size_t k = 1; k <= n; ++k) {
      best = values[k] < values[best] ? k : best;
      worst = values[k] > values[worst] ? k : worst;
    }
    std::size_t second = best;
    for (std::size_t k = 0; k <= n; ++k) {
      if (values[k] < values[worst] && values[k] > values[second]) {
        second = k;
      }
    }
    Vertex centroid(n, 0.0);
    for (std::size_t k = 0; k <= n; ++k) {
      if (k != worst) {
        for (std::size_t i = 0; i < n; ++i) {
          centroid[i] += simplex[k][i];
        }
      }
    }
    double distance = 0.0;
    Vertex sum(n);
    for (std::size_t i = 0; i < n; ++i) {
      sum[i] = centroid[i] + simplex[worst][i];
      centroid[i] /= static_cast<double>(n);
      distance += std::fabs(previousSum[i] - sum[i]);
    }
    if (progress) {
      if (firstDistance == 0.0) {
        firstDistance = smallestDistance = distance;
      }
      if (distance <= smallestDistance) {
        const double done = 1.0 - (std::log(distance) - logTarget) / (std::log(firstDistance) - logTarget);
        progress(done < 1.0 ? done : 1.0);
        smallestDistance = distance;
      }
    }
    if (tolerance > distance / static_cast<double>(n)) {
      break;
    }
    previousSum = sum;
    const Vertex reflected = along(simplex[worst], centroid, 2.0);
    const double fr = cost(reflected);
    if (values[best] <= fr && fr <= values[second]) {
      simplex[worst] = reflected;
    } else if (fr < values[best]) {
      const Vertex expanded = along(centroid, reflected, 2.0);
      simplex[worst] = fr > cost(expanded) ? expanded : reflected;
    } else if (fr > values[second]) {
      const Vertex contracted = along(centroid, simplex[worst], 0.5);
      if (cost(contracted) < values[worst]) {
        simplex[worst] = contracted;
      } else {
        for (std::size_t k = 0; k <= n; ++k) {
          if (k != best) {
            simplex[k] = along(simplex[best], simplex[k], 0.5);
          }
        }
      }
    }
    ++iterations;
  }
  if (iterations == maxIterations) {
    logIterationLimit();
  }
  return simplex[best];
}

}  // namespace qvn::control
