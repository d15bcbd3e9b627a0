// Resamples one chunk of timed values onto a grid with the data acquisition
// module's resampler, for tests/python/test_daq_resample.py. Standard input:
// "gridStart columnStep columns gridMode", then one "timestamp value" line
// per sample in time order. Standard output: "timestamp value" per column.

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <vector>

#include "modules/daq/data_resampler.hpp"
#include "nodedata/qv_data.hpp"

int main() {
  qvn::ResampleGrid grid;
  if (!(std::cin >> grid.gridStart >> grid.columnStep >> grid.columns >> grid.gridMode)) {
    std::cerr << "expected: gridStart columnStep columns gridMode\n";
    return 2;
  }
  auto chunk = std::make_shared<qvn::qvDataChunk<qvn::CoreDouble>>();
  std::uint64_t timestamp = 0;
  double value = 0;
  while (std::cin >> timestamp >> value) {
    chunk->samples.emplace_back(timestamp, value);
  }
  qvn::qvData<qvn::CoreDouble> node(true);
  node.chunks().push_back(chunk);
  qvn::NodeTrigMetaData row(1, grid.columns);
  double frequency = 0;
  const std::vector<std::uint64_t> indices{0};
  qvn::DataResampler resampler(row, indices, grid, frequency);
  node.accept(resampler);
  for (std::uint64_t k = 0; k < grid.columns; ++k) {
    std::printf("%llu %.17g\n", static_cast<unsigned long long>(row.timestamps[k]),
                row.values[0][k]);
  }
  return 0;
}
