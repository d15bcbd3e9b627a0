#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace qvn {

// One subscribed node's row of one trigger: a time stamp and one value per
// selected signal for every column. Columns nothing was written to keep a
// time stamp of 0 and NaN values.
struct NodeTrigMetaData {
  NodeTrigMetaData(std::size_t signalCount, std::uint64_t columns)
      : timestamps(columns, 0),
        values(signalCount,
               std::vector<double>(columns, std::numeric_limits<double>::quiet_NaN())) {}

  std::uint64_t columns() const { return timestamps.size(); }

  std::vector<std::uint64_t> timestamps;
  std::vector<std::vector<double>> values;
  // The samples lay on the columns and were copied unchanged.
  bool exact = true;
  // An intermediate row of a trigger still being recorded.
  bool preview = false;
  // Samples copied (exact) or columns written (resampled).
  std::uint64_t filledCount = 0;
};

}  // namespace qvn
