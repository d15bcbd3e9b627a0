// Answers one line per command line read from standard input, for the Python
// tests that compare the control-system mathematics with NumPy and SciPy:
//   roots C0 C1 ... CN   -> the degree returned, then re im of every root
// Numbers are printed with 17 significant digits.

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "control/polynomial_roots.hpp"

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "roots") {
      std::vector<double> coefficients;
      for (double c = 0.0; in >> c;) {
        coefficients.push_back(c);
      }
      int degree = static_cast<int>(coefficients.size()) - 1;
      std::vector<double> re(coefficients.size());
      std::vector<double> im(coefficients.size());
      qvn::control::findPolynomialRoots(coefficients.data(), &degree, re.data(), im.data());
      std::printf("%d", degree);
      for (int i = 0; i < degree; ++i) {
        std::printf(" %.17g %.17g", re[i], im[i]);
      }
      std::printf("\n");
    } else {
      std::printf("unknown command '%s'\n", command.c_str());
    }
    std::fflush(stdout);
  }
  return 0;
}
