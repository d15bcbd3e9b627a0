// Answers one line per line read from standard input, for the Python test that compares
// the precompensation advisor's difference equations with SciPy. A line holds three
// comma-separated lists, "A;B;X"; the answer is X filtered by B/A, then ";" and that
// result filtered back by A/B. A line "resample GAIN OFFSET RATE DELAY FS;V" is answered
// with the resampled grid, ";", the values (or the refusal's status text). Numbers are
// printed with 17 significant digits.

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "modules/precomp_advisor/precomp_filters.hpp"

namespace {

std::vector<double> list(const std::string& text) {
  std::vector<double> values;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, ',');) {
    values.push_back(std::stod(part));
  }
  return values;
}

void print(const std::vector<double>& values) {
  for (std::size_t k = 0; k < values.size(); ++k) {
    std::printf("%s%.17g", k == 0 ? "" : ",", values[k]);
  }
}

}  // namespace

int main() {
  for (std::string line; std::getline(std::cin, line);) {
    if (line.rfind("resample ", 0) == 0) {
      std::istringstream head(line.substr(9, line.find(';') - 9));
      double gain = 0, offset = 0, rate = 0, delay = 0, fs = 0;
      head >> gain >> offset >> rate >> delay >> fs;
      const auto wave = qvn::precomp::resampleInput(list(line.substr(line.find(';') + 1)), gain, offset, rate, delay, fs);
      if (!wave.status.empty()) {
        std::printf("%s\n", wave.status.c_str());
        continue;
      }
      print(wave.grid);
      std::printf(";");
      print(wave.values);
      std::printf("\n");
      continue;
    }
    std::istringstream in(line);
    std::string a;
    std::string b;
    std::string x;
    std::getline(in, a, ';');
    std::getline(in, b, ';');
    std::getline(in, x, ';');
    std::vector<double> wave = list(x);
    qvn::precomp::filterWave(list(a), list(b), wave);
    print(wave);
    std::printf(";");
    qvn::precomp::filterWave(list(b), list(a), wave);
    print(wave);
    std::printf("\n");
  }
  return 0;
}
