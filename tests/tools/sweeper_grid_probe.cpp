// Answers one line of numbers per command line read from standard input, for
// the Python tests that check the sweep grids with NumPy:
//   bands                    -> low high center of every band, one band a line
//   linear START STOP N      -> the linear grid
//   log START STOP N         -> the logarithmic grid
// Numbers are printed with 17 significant digits.

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "modules/sweeper/sweeper_grid.hpp"

namespace {

void print(const std::vector<double>& values) {
  const char* separator = "";
  for (double value : values) {
    std::printf("%s%.17g", separator, value);
    separator = " ";
  }
  std::printf("\n");
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "bands") {
      for (const auto& band : qvn::centerFrequencyBands()) {
        print({band.low, band.high, band.center});
      }
      continue;
    }
    double start = 0.0;
    double stop = 0.0;
    std::uint64_t n = 0;
    in >> start >> stop >> n;
    if (command == "linear") {
      print(qvn::makeLinearGrid(start, stop, n));
    } else if (command == "log") {
      print(qvn::makeLogarithmicGrid(start, stop, n));
    } else {
      std::fprintf(stderr, "unknown command '%s'\n", command.c_str());
      return 1;
    }
  }
  return 0;
}
