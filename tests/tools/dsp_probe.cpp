// Answers one line of numbers per command line read from standard input, for
// the Python tests that compare the signal helpers with SciPy and NumPy:
//   window KIND N                    -> gain enbw w[0] .. w[N-1]
//   fft c2c|r2c double|float N X...  -> re im of every output bin
//                                       (X: N reals, or N re im pairs for c2c)
//   response TC ORDER DF COUNT       -> the filter response of every bin
//   factor 3db|nep ORDER             -> the factor
//   settling ORDER RESIDUAL          -> the settling time in time constants
// Numbers are printed with 17 significant digits.

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "dsp/demod_filter_response.hpp"
#include "dsp/demodulator_filter.hpp"
#include "dsp/fft_window.hpp"
#include "dsp/fftw_plan.hpp"

namespace {

void print(const std::vector<double>& values) {
  const char* separator = "";
  for (double value : values) {
    std::printf("%s%.17g", separator, value);
    separator = " ";
  }
  std::printf("\n");
}

std::vector<double> window(std::istream& in) {
  std::int32_t kind = 0;
  std::uint64_t n = 0;
  in >> kind >> n;
  const auto made = qvn::makeFftWindow(kind, n);
  std::vector<double> values{made->coherentGain(), made->equivalentNoiseBandwidth()};
  for (std::uint64_t i = 0; i < n; ++i) {
    values.push_back(made->coefficient(i));
  }
  return values;
}

template <class Holder, class Real>
std::vector<double> transform(std::istream& in, std::size_t n) {
  Holder holder;
  holder.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    double re = 0.0;
    double im = 0.0;
    in >> re;
    if constexpr (std::is_same_v<Holder, qvn::ComplexToComplexDoubleFft> ||
                  std::is_same_v<Holder, qvn::ComplexToComplexFloatFft>) {
      in >> im;
      holder.setInput(i, static_cast<Real>(re), static_cast<Real>(im));
    } else {
      holder.setInput(i, static_cast<Real>(re));
    }
  }
  holder.execute();
  std::vector<double> values;
  for (const auto& bin : holder.output()) {
    values.push_back(bin.real());
    values.push_back(bin.imag());
  }
  return values;
}

std::vector<double> fft(std::istream& in) {
  std::string kind;
  std::string precision;
  std::size_t n = 0;
  in >> kind >> precision >> n;
  if (precision == "double") {
    return kind == "c2c" ? transform<qvn::ComplexToComplexDoubleFft, double>(in, n)
                         : transform<qvn::RealToComplexDoubleFft, double>(in, n);
  }
  return kind == "c2c" ? transform<qvn::ComplexToComplexFloatFft, float>(in, n)
                       : transform<qvn::RealToComplexFloatFft, float>(in, n);
}

std::vector<double> response(std::istream& in) {
  double timeConstant = 0.0;
  std::uint64_t order = 0;
  double binSpacing = 0.0;
  std::uint64_t count = 0;
  in >> timeConstant >> order >> binSpacing >> count;
  qvn::DemodFilterResponse table;
  table.update(timeConstant, order, binSpacing, count);
  std::vector<double> values;
  for (std::uint64_t i = 0; i < count; ++i) {
    values.push_back(table.at(i));
  }
  return values;
}

std::vector<double> factor(std::istream& in) {
  std::string which;
  std::uint64_t order = 0;
  in >> which >> order;
  return {qvn::getFactor(which == "3db" ? qvn::FilterFactor::bandwidth3dB : qvn::FilterFactor::nep,
                         order)};
}

std::vector<double> settling(std::istream& in) {
  std::uint64_t order = 0;
  double residual = 0.0;
  in >> order >> residual;
  return {qvn::DemodulatorFilter{order}.settlingTimeFactor(residual)};
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "window") {
      print(window(in));
    } else if (command == "fft") {
      print(fft(in));
    } else if (command == "response") {
      print(response(in));
    } else if (command == "factor") {
      print(factor(in));
    } else if (command == "settling") {
      print(settling(in));
    } else {
      std::fprintf(stderr, "unknown command '%s'\n", command.c_str());
      return 1;
    }
  }
  return 0;
}
