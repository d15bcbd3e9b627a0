// Reads demodulator samples as lines "x y frequency phase auxin0 auxin1" from
// standard input, takes them as the statistics of one sweep point with phase
// unwrapping, and prints each signal of that point's sweeper row as
// "<name> <value>". tests/python/test_statistics.py compares with NumPy.
// Kept apart from the test binary (.cc, not globbed) because it has a main.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "nodedata/result_waves.hpp"
#include "nodedata/sample_records.hpp"

namespace {

// strtod, unlike a stream, reads "nan".
bool read(double& value) {
  std::string token;
  if (!(std::cin >> token)) {
    return false;
  }
  value = std::strtod(token.c_str(), nullptr);
  return true;
}

}  // namespace

int main() {
  qvn::DemodSampleStatistics statistics(true);
  qvn::CoreDemodSample s;
  while (read(s.x) && read(s.y) && read(s.frequency) && read(s.phase) && read(s.auxin0) &&
         read(s.auxin1)) {
    statistics.add(s);
  }
  const qvn::SweepPointStatistics point = statistics;
  qvn::CoreSweeperWave wave = qvn::makeSweeperWave(point, 1, 0, 0, 0, false);
  wave.setRow(0, 0.0, point, qvn::SweepPointSettling{}, 0);
  for (const auto& [name, values] : wave.signalMap) {
    std::printf("%s %.17g\n", name.c_str(), values[0]);
  }
  for (const auto& [name, values] : wave.integerSignalMap) {
    std::printf("%s %llu\n", name.c_str(), static_cast<unsigned long long>(values[0]));
  }
  return 0;
}
