#pragma once

#include <cstdint>
#include <vector>

namespace qvn {

// How full one grid of QvNode::makeDataChunkResampled is: the caller keeps
// one per resampled path from call to call; the operation keeps no
// reference to it. Everything returns to empty when a new grid starts.
struct GridResampleState {
  // Values each cell has received, row after row like the grid's samples.
  std::vector<std::uint32_t> cellCounts;
  // One entry per row; only sized here.
  std::vector<std::uint64_t> rowValues;
  // The largest entry of cellCounts.
  std::uint32_t maxCellCount = 0;
};

}  // namespace qvn
