// Answers one line per command line read from standard input, for the Python
// tests that compare the control-system mathematics with NumPy and SciPy.
// A system SYS is written NUM;DEN;T;DELAY with comma-separated coefficients
// (highest power first) and T = 0 for continuous time; a LIST is comma-separated.
//   roots C0 C1 ... CN     -> the degree returned, then re im of every root
//   polymult LIST LIST     -> the product's coefficients
//   freqresp SYS LIST      -> re im of the response at every frequency (rad/s)
//   zpk SYS                -> count re im... of the zeros, the same of the poles, the gain
//   pade TAU N             -> N + 1, the numerator, the denominator
//   margins SYS            -> stable, count and (margin, rad/s) pairs of the gain margins,
//                             the same of the phase margins, the bandwidth in rad/s
//   ss SYS                 -> n, then A (row by row), B, C, D
//   step SYS T0 T1 N       -> t y of the unit-step response at N times
//   pllmodel KP KI KD ORDER DEMODBW T LIST
//                          -> the sample rate, then count num... den... of delay, demodStage,
//                             demodFilter, controller, nco, openLoop and closedLoop, then
//                             re im of the open and of the closed loop at the LIST (Hz)
//   pllresponse KP KI KD ORDER DEMODBW T -> pllBw pm pmFreq stable
//   plldesign TARGET ORDER -> kp ki kd demodBw rateExponent rate pllBw pm pmFreq stable
//                             (the gains in loop units; the design starts from kp 1, ki 0)
//   minimize NAME LIST     -> the minimum nelderMeadMinimize finds for the function NAME
//                             (rosenbrock, quadratic4, booth, matyas) from LIST, then its value
// Numbers are printed with 17 significant digits.

#include <cmath>
#include <cstdio>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "control/polynomial.hpp"
#include "control/nelder_mead.hpp"
#include "control/pll_loop.hpp"
#include "control/polynomial_roots.hpp"
#include "control/stability_margins.hpp"
#include "control/state_space.hpp"
#include "control/transfer_fn.hpp"

namespace {

using qvn::control::TransferFn;

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, separator);) {
    parts.push_back(part);
  }
  return parts;
}

std::vector<double> list(const std::string& text) {
  std::vector<double> values;
  for (const std::string& part : split(text, ',')) {
    values.push_back(std::stod(part));
  }
  return values;
}

TransferFn system(const std::string& text) {
  const std::vector<std::string> parts = split(text, ';');
  return TransferFn(list(parts.at(0)), list(parts.at(1)),
                    {std::stod(parts.at(2)), std::stod(parts.at(3)), "", "", ""});
}

void print(double value) { std::printf(" %.17g", value); }

void print(const std::vector<double>& values) {
  for (const double v : values) {
    print(v);
  }
}

void print(const std::vector<std::complex<double>>& values, bool withCount) {
  if (withCount) {
    std::printf(" %zu", values.size());
  }
  for (const auto& v : values) {
    print(v.real());
    print(v.imag());
  }
}

void print(const std::vector<double>& margins, const std::vector<double>& frequencies) {
  std::printf(" %zu", margins.size());
  for (std::size_t i = 0; i < margins.size(); ++i) {
    print(margins[i]);
    print(frequencies[i]);
  }
}

void print(const qvn::control::Matrix& m) {
  for (std::size_t i = 0; i < m.size1(); ++i) {
    for (std::size_t j = 0; j < m.size2(); ++j) {
      print(m(i, j));
    }
  }
}

void margins(const TransferFn& loop) {
  const auto m = qvn::control::stabilityMargins(loop);
  std::printf("%d", m.stable ? 1 : 0);
  print(m.gainMargins, m.gainMarginFrequencies);
  print(m.phaseMargins, m.phaseMarginFrequencies);
  print(qvn::control::bandwidth(loop, false));
}

void stateSpace(const TransferFn& system) {
  const qvn::control::StateSpace model(system);
  std::printf("%zu", model.A.size1());
  print(model.A);
  print(model.B);
  print(model.C);
  print(model.D);
}

void print(const qvn::control::DiscreteTf& tf) {
  std::printf(" %zu", tf.num.size());
  print(tf.num);
  print(tf.den);
}

void pllModel(std::istream& in) {
  double kp = 0.0, ki = 0.0, kd = 0.0, demodBw = 0.0;
  std::int64_t order = 0;
  std::uint64_t t = 0;
  std::string frequencies;
  in >> kp >> ki >> kd >> order >> demodBw >> t >> frequencies;
  const auto m = qvn::control::makePllLoopModel(kp, ki, kd, order, demodBw, t);
  print(m.sampleRate);
  for (const auto* tf : {&m.delay, &m.demodStage, &m.demodFilter, &m.controller, &m.nco, &m.openLoop,
                         &m.closedLoop}) {
    print(*tf);
  }
  print(qvn::control::tfResponse(m.openLoop, list(frequencies)), false);
  print(qvn::control::tfResponse(m.closedLoop, list(frequencies)), false);
}

void printResults(const qvn::control::PllLoopState& state) {
  for (const double v : {state.pllBw, state.pm, state.pmFreq, state.stable ? 1.0 : 0.0}) {
    print(v);
  }
}

void pllResponse(std::istream& in) {
  qvn::control::PllLoopState state;
  in >> state.kp >> state.ki >> state.kd >> state.order >> state.demodBw >> state.rateExponent;
  qvn::control::calculateResponse(state);
  printResults(state);
}

void pllDesign(std::istream& in) {
  qvn::control::PllLoopState state;
  in >> state.targetBw >> state.order;
  qvn::control::designLoop(state);
  for (const double v : {state.kp, state.ki, state.kd, state.demodBw,
                         static_cast<double>(state.rateExponent), state.rate}) {
    print(v);
  }
  qvn::control::calculateResponse(state);
  printResults(state);
}

// Test functions with one minimum each.
double testFunction(const std::string& name, const std::vector<double>& x) {
  if (name == "rosenbrock") {
    return 100.0 * std::pow(x[1] - x[0] * x[0], 2) + std::pow(1.0 - x[0], 2);
  }
  if (name == "booth") {
    return std::pow(x[0] + 2.0 * x[1] - 7.0, 2) + std::pow(2.0 * x[0] + x[1] - 5.0, 2);
  }
  if (name == "matyas") {
    return 0.26 * (x[0] * x[0] + x[1] * x[1]) - 0.48 * x[0] * x[1];
  }
  // A scaled, shifted 4-D quadratic with cross terms; minimum 0.5 at (1, -2, 3, 0.5).
  const double a = x[0] - 1.0;
  const double b = x[1] + 2.0;
  const double c = x[2] - 3.0;
  const double d = x[3] - 0.5;
  return 0.5 + a * a + 4.0 * b * b + 9.0 * c * c + d * d + a * b + 0.5 * c * d;
}

void minimize(const std::string& name, const std::vector<double>& start) {
  const auto cost = [&](const std::vector<double>& x) { return testFunction(name, x); };
  const std::vector<double> found = qvn::control::nelderMeadMinimize(
      cost, start, 2.220446049250313e-08, {}, 100000, std::function<void(double)>());
  print(found);
  print(cost(found));
}

void roots(std::istream& in) {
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
    print(re[i]);
    print(im[i]);
  }
}

void answer(const std::string& command, std::istream& in) {
  std::string a;
  std::string b;
  if (command == "roots") {
    roots(in);
  } else if (command == "polymult" && in >> a >> b) {
    print(qvn::control::polyMult(list(a), list(b)));
  } else if (command == "freqresp" && in >> a >> b) {
    print(qvn::control::frequencyResponse(system(a), list(b), false), false);
  } else if (command == "zpk" && in >> a) {
    const auto zpk = qvn::control::zerosPolesGain(system(a));
    print(zpk.zeros, true);
    print(zpk.poles, true);
    print(zpk.gain);
  } else if (command == "pade" && in >> a >> b) {
    const auto pade = qvn::control::padeCoefficients(std::stod(a), std::stoul(b));
    std::printf("%zu", pade.numerator.size());
    print(pade.numerator);
    print(pade.denominator);
  } else if (command == "margins" && in >> a) {
    margins(system(a));
  } else if (command == "ss" && in >> a) {
    stateSpace(system(a));
  } else if (command == "step" && in >> a) {
    double t0 = 0.0;
    double t1 = 0.0;
    std::size_t n = 0;
    in >> t0 >> t1 >> n;
    for (const auto& [t, y] : qvn::control::integrate(qvn::control::StateSpace(system(a)), t0, t1, n, 0.0, nullptr)) {
      print(t);
      print(y);
    }
  } else if (command == "minimize" && in >> a >> b) {
    minimize(a, list(b));
  } else if (command == "pllmodel") {
    pllModel(in);
  } else if (command == "pllresponse") {
    pllResponse(in);
  } else if (command == "plldesign") {
    pllDesign(in);
  } else {
    std::printf("unknown command '%s'", command.c_str());
  }
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    answer(command, in);
    std::printf("\n");
    std::fflush(stdout);
  }
  return 0;
}
