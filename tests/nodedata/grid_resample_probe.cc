// Resamples CoreDouble samples read from standard input onto one grid row and
// prints every cell, for the independent check in
// tests/python/test_grid_resample.py.
//
// Input: "start step columns mode", then one "timestamp value" per line; a
// line "chunk" starts a new source chunk. Output: one "count timestamp value"
// line per cell, the value with 17 significant digits.

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "nodedata/grid_resample_state.hpp"
#include "nodedata/qv_data.hpp"

int main() {
  std::uint64_t start = 0;
  std::uint64_t step = 0;
  std::uint64_t columns = 0;
  std::int32_t mode = 0;
  if (!(std::cin >> start >> step >> columns >> mode)) {
    std::cerr << "expected 'start step columns mode'\n";
    return 2;
  }
  qvn::qvData<qvn::CoreDouble> source(true);
  source.growBy(1);
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "chunk") {
      source.growBy(1);
      continue;
    }
    std::istringstream fields(line);
    qvn::CoreDouble sample;
    if (fields >> sample.timestamp >> sample.value) {
      source.lastChunk().samples.push_back(sample);
    }
  }
  qvn::qvData<qvn::CoreDouble> target(true);
  qvn::GridResampleState state;
  target.makeDataChunkResampled(&source, state, start, step, 0, columns, mode, 0, false, 0, 1, 0);
  const auto& cells = target.lastChunk().samples;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    std::printf("%u %llu %.17g\n", state.cellCounts[i],
                static_cast<unsigned long long>(cells[i].timestamp), cells[i].value);
  }
  return 0;
}
