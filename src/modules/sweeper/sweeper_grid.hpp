#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "modules/sweeper/device_paths.hpp"

// The grid of a sweep: the values the swept node takes, in the order they are
// measured, and the node assignments written at each of them. Pure functions.

namespace qvn {

// Throws QVAPIException "At least two samples must be recorded in a sweep."
// below two points.
void checkValidNumPoints(std::uint64_t n);

// n values from start to stop (descending when start > stop).
std::vector<double> makeLinearGrid(double start, double stop, std::uint64_t n);
// n values evenly spaced in log10 from start to stop; starts at or below
// 1e-15 and stops at or below 1e-12 are raised to those floors. Throws
// QVAPIException for a negative start or stop.
std::vector<double> makeLogarithmicGrid(double start, double stop, std::uint64_t n);

// First, last, then the midpoints of the ranges between them breadth first.
std::vector<double> makeBinaryScanOrder(const std::vector<double>& grid);
// Forward, then back to the first value: 2n - 1 values.
std::vector<double> makeBidirectionalScanOrder(const std::vector<double>& grid);
std::vector<double> makeReverseScanOrder(const std::vector<double>& grid);

// Whether the relative path is the pseudo node multiband/sigins/N/oscs/M.
bool isMultibandGridNode(const std::string& path);

// The assignments of every grid point: on a multiband grid node the RF paths,
// centre and oscillator frequencies from `bands`, otherwise the grid node
// (relative) set to the grid value.
GridNodeAssignments makeGridNodeAssignments(const std::vector<double>& gridPoints,
                                            const std::string& gridNode,
                                            const std::vector<CenterFrequencyBand>& bands);

}  // namespace qvn
