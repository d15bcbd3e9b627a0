/*
 * Builds the phase-locked loop as a product of discrete transfer functions and measures the closed
 * loop's response, bandwidth and phase margin. makePllLoopModel multiplies delay, demodulator,
 * controller and oscillator into one open loop and closes it. Two routes lead on from there:
 * evalDiscreteTf evaluates the multiplied-out polynomials, while factorResponseAt works on the
 * separate factors and closedLoopFromOpen then closes the loop one frequency at a time.
 * calculateResponse runs both routes and stores the results in the caller's PllLoopState; nothing
 * is kept here between calls.
 */
#include "control/pll_loop.hpp"

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "control/constants.hpp"
#include "control/polynomial.hpp"
#include "dsp/demodulator_filter.hpp"
#include "foundation/logging/log_record.hpp"

namespace qvn::control {
namespace {

using Complex = std::complex<double>;

constexpr double kBaseRate = 14062500.0;

double rateOf(std::uint64_t exponent) { return kBaseRate / std::ldexp(1.0, static_cast<int>(exponent)); }

// Multiplies |n| times and inverts once at the end for a negative n; n == 0 gives 1.
Complex integerPower(Complex z, long n) {
  Complex result(1.0, 0.0);
  const bool invert = n < 0;
  for (long k = 0; k < std::labs(n); ++k) {
    result *= z;
  }
  return invert ? 1.0 / result : result;
}

// Horner's scheme over c[from] ... c[to] (either direction), the first element taking the
// highest power.
Complex horner(const std::vector<double>& c, long from, long to, Complex z) {
  const long direction = from <= to ? 1 : -1;
  Complex value = c[static_cast<std::size_t>(from)];
  // Both ends are included, so the loop stops one step past `to`; from == to returns that single
  // coefficient.
  for (long k = from + direction; k != to + direction; k += direction) {
    value = value * z + c[static_cast<std::size_t>(k)];
  }
  return value;
}

// First and last non-zero index; first > last when every coefficient is zero.
std::pair<long, long> nonZeroSpan(const std::vector<double>& c) {
  long first = 0;
  long last = static_cast<long>(c.size()) - 1;
  while (first <= last && c[static_cast<std::size_t>(first)] == 0.0) {
    ++first;
  }
  while (last >= first && c[static_cast<std::size_t>(last)] == 0.0) {
    --last;
  }
  return {first, last};
}

Complex pointAt(double frequency, double sampleTime) {
  return std::polar(1.0, kTwoPi * frequency * sampleTime);
}

// The passes of firstFrequencyBelow over any magnitude function.
template <typename Magnitude>
double scanBelow(Magnitude magnitude, double threshold) {
  // Starting above 0 Hz keeps the scan off z = 1, where the oscillator's denominator 1 - z^-1 is
  // zero.
  double start = 1e-4;
  double stop = 1e6;
  double step = 10.0;
  for (;;) {
    // Stays at stop when no point lies below the threshold; a NaN magnitude compares false and
    // counts as not below.
    double found = stop;
    for (long k = 0;; ++k) {
      // Computed from k instead of summed up, so rounding errors do not pile up over the roughly
      // 100000 points of the first pass.
      const double f = start + static_cast<double>(k) * step;
      if (f > stop) {
        break;
      }
      if (magnitude(f) < threshold) {
        found = f;
        break;
      }
    }
    if (std::fabs(found - start) < 1e-4) {
      return start;
    }
    const double next = step * 0.1;
    if (!(next > 1e-4)) {
      return found + next;
    }
    // The next pass covers the interval between the last point not below and the one found. With a
    // crossing at 1234.5 Hz, the 10 Hz pass finds 1240.0001, the 1 Hz pass runs from 1230.0001 to
    // 1241.0001 and finds 1235.0001. Going one new step past found keeps that point inside the
    // range despite rounding.
    start = std::max(found - step, 1e-4);
    stop = found + next;
    step = next;
  }
}

// Convolution suits ascending powers of z^-1 as well as descending powers of z, as long as both
// lists use the same order. The sample time comes from a, so both factors must belong to the same
// rate.
DiscreteTf product(const DiscreteTf& a, const DiscreteTf& b) {
  return {polyMult(a.num, b.num), polyMult(a.den, b.den), a.sampleTime};
}

// Puts kp + ki / (1 - z^-1) + kd (1 - z^-1) over one denominator. The sample interval grows as
// 2^t, so ki is multiplied and kd divided by it: kp = 1, ki = 0.5, kd = 0, t = 1 gives {2, -1} /
// {1, -1}. The cases with ki == 0 leave out the integrator's denominator, which would otherwise
// cancel against the numerator and give 0/0 at z = 1. In each case both lists have the same
// length.
DiscreteTf controllerOf(double kp, double ki, double kd, std::uint64_t t, double sampleTime) {
  const double scale = std::ldexp(1.0, static_cast<int>(t));
  const double kiScaled = ki * scale;
  const double kdScaled = kd / scale;
  if (ki == 0.0 && kd == 0.0) {
    return {{kp}, {1.0}, sampleTime};
  }
  if (ki == 0.0) {
    return {{kdScaled + kp, -kdScaled}, {1.0, 0.0}, sampleTime};
  }
  if (kd == 0.0) {
    return {{kp + kiScaled, -kp}, {1.0, -1.0}, sampleTime};
  }
  return {{kp + kiScaled + kdScaled, -kp - 2.0 * kdScaled, kdScaled}, {1.0, -1.0, 0.0}, sampleTime};
}

}  // namespace

PllLoopModel makePllLoopModel(double kp, double ki, double kd, std::int64_t order, double demodBw,
                              std::uint64_t rateExponent) {
  PllLoopModel m;
  m.rateExponent = rateExponent;
  m.sampleRate = rateOf(rateExponent);
  const double ts = 1.0 / m.sampleRate;
  // The delay in whole samples: exponent 0 gives 25 + 2 = 27, exponent 3 gives ceil(3.125) + 2 =
  // 6. A single 1 at index v of the numerator then stands for z^-v.
  const auto v = static_cast<std::size_t>(std::ceil(25.0 / std::ldexp(1.0, static_cast<int>(rateExponent)))) + 2;
  m.delay.num.assign(v + 1, 0.0);
  m.delay.num.back() = 1.0;
  m.delay.den.assign(v + 1, 0.0);
  m.delay.den.front() = 1.0;
  m.delay.sampleTime = ts;

  const DemodulatorFilter filter{static_cast<std::uint64_t>(order)};
  const double tau = filter.timeConstantToBandwidth3dB(demodBw);
  // The stage's pole: the decay over one sample interval for time constant tau. The numerator 1 -
  // alpha gives the stage a gain of exactly 1 at 0 Hz.
  const double alpha = std::exp(-1.0 / (tau * m.sampleRate));
  m.demodStage = {{1.0 - alpha, 0.0}, {1.0, -alpha}, ts};
  // Starting from 1/1 makes order 0 a filter that passes everything through.
  m.demodFilter = {{1.0}, {1.0}, ts};
  for (std::int64_t i = 0; i < order; ++i) {
    m.demodFilter = product(m.demodFilter, m.demodStage);
  }
  m.controller = controllerOf(kp, ki, kd, rateExponent, ts);
  // An accumulator that adds 2 / sampleRate times its input at each sample; its pole lies at z =
  // 1.
  m.nco = {{2.0 / m.sampleRate, 0.0}, {1.0, -1.0}, ts};
  m.openLoop = product(product(m.nco, m.delay), product(m.demodFilter, m.controller));
  // Each factor has numerator and denominator of equal length, so the products do too, and
  // trimming drops from both at once. closeLoop relies on this to add every numerator coefficient.
  trimCommonZeros(m.openLoop);
  m.closedLoop = m.openLoop;
  closeLoop(m.closedLoop);
  return m;
}

// Factors the outermost power out of each list and runs Horner over the non-zero span, in z inside
// or on the unit circle and in 1/z outside it, so that the powers do not grow. For a delay of
// three samples, {0, 0, 0, 1} / {1, 0, 0, 0}, the spans are 3..3 and 0..0 and the result is
// z^(0-3). An all-zero numerator gives 0 even over an all-zero denominator, because it is tested
// first.
Complex evalDiscreteTf(const std::vector<double>& num, const std::vector<double>& den, Complex z) {
  const auto [s, e] = nonZeroSpan(num);
  if (s > e) {
    return {0.0, 0.0};
  }
  const auto [sd, ed] = nonZeroSpan(den);
  if (sd > ed) {
    return {std::numeric_limits<double>::infinity(), 0.0};
  }
  if (std::abs(z) <= 1.0) {
    return integerPower(z, ed - e) * horner(num, s, e, z) / horner(den, sd, ed, z);
  }
  const Complex w = 1.0 / z;
  return integerPower(w, s - sd) * horner(num, e, s, w) / horner(den, ed, sd, w);
}

std::vector<Complex> tfResponse(const DiscreteTf& tf, const std::vector<double>& frequencies) {
  std::vector<Complex> values;
  values.reserve(frequencies.size());
  for (const double f : frequencies) {
    values.push_back(evalDiscreteTf(tf.num, tf.den, pointAt(f, tf.sampleTime)));
  }
  return values;
}

// Multiplies magnitudes and adds phases, so the sum can run beyond +-pi where a multiplied-out
// value would wrap. A factor with power 0 contributes magnitude 1 and phase 0.
void factorResponseAt(const std::vector<LoopFactor>& factors, double frequency, double& magnitude,
                      double& phase) {
  magnitude = 1.0;
  phase = 0.0;
  for (const LoopFactor& factor : factors) {
    const Complex h = evalDiscreteTf(factor.tf.num, factor.tf.den, pointAt(frequency, factor.tf.sampleTime));
    const auto power = static_cast<double>(factor.power);
    magnitude *= std::pow(std::abs(h), power);
    phase += power * std::atan2(h.imag(), h.real());
  }
}

FactorResponse factorResponse(const std::vector<LoopFactor>& factors, const std::vector<double>& frequencies) {
  FactorResponse response;
  response.magnitude.resize(frequencies.size());
  response.phase.resize(frequencies.size());
  for (std::size_t i = 0; i < frequencies.size(); ++i) {
    factorResponseAt(factors, frequencies[i], response.magnitude[i], response.phase[i]);
  }
  return response;
}

// Both arguments are read before either is written. Whole turns in the incoming phase do not
// matter, and the outgoing one is a principal value.
void closedLoopFromOpen(double& magnitude, double& phase) {
  const Complex open = std::polar(magnitude, phase);
  const Complex closed = open / (1.0 + open);
  magnitude = std::abs(closed);
  phase = std::atan2(closed.imag(), closed.real());
}

// Removing the same number of positions from both lists keeps their indices aligned and the ratio
// unchanged: {0, 0, 3, 0} / {0, 1, 2, 0} becomes {0, 3} / {1, 2}. Only exact zeros go, and only
// where both lists have one.
void trimCommonZeros(DiscreteTf& tf) {
  while (!tf.num.empty() && !tf.den.empty() && tf.num.back() == 0.0 && tf.den.back() == 0.0) {
    tf.num.pop_back();
    tf.den.pop_back();
  }
  std::size_t first = 0;
  while (first < tf.num.size() && first < tf.den.size() && tf.num[first] == 0.0 && tf.den[first] == 0.0) {
    ++first;
  }
  tf.num.erase(tf.num.begin(), tf.num.begin() + static_cast<std::ptrdiff_t>(first));
  tf.den.erase(tf.den.begin(), tf.den.begin() + static_cast<std::ptrdiff_t>(first));
}

// Adds index by index, so both lists must start at the same power: {0, 0.5} / {1, -1} becomes {0,
// 0.5} / {1, -0.5}.
void closeLoop(DiscreteTf& tf) {
  for (std::size_t k = 0; k < tf.den.size() && k < tf.num.size(); ++k) {
    tf.den[k] += tf.num[k];
  }
  trimCommonZeros(tf);
}

double firstFrequencyBelow(const std::vector<LoopFactor>& factors, double threshold) {
  return scanBelow(
      [&](double f) {
        double magnitude = 0.0;
        double phase = 0.0;
        factorResponseAt(factors, f, magnitude, phase);
        closedLoopFromOpen(magnitude, phase);
        return magnitude;
      },
      threshold);
}

// Evaluates the coefficient lists reversed. On the unit circle, with real coefficients, reversal
// conjugates each sum and turns its phase but leaves its magnitude alone, so only the magnitude
// may be used from this evaluation.
double firstFrequencyBelowTf(const DiscreteTf& tf, double threshold) {
  const std::vector<double> num(tf.num.rbegin(), tf.num.rend());
  const std::vector<double> den(tf.den.rbegin(), tf.den.rend());
  return scanBelow([&](double f) { return std::abs(evalDiscreteTf(num, den, pointAt(f, tf.sampleTime))); },
                   threshold);
}

PhaseMargin phaseMarginAt(const std::vector<LoopFactor>& factors) {
  const double fx = firstFrequencyBelow(factors, 1.0);
  double magnitude = 0.0;
  double phase = 0.0;
  factorResponseAt(factors, fx, magnitude, phase);
  // Wraps the phase into 0 ... 2 pi, so the margin lies from -180 up to 180 degrees: an open-loop
  // phase of -120 degrees becomes 240 and gives a margin of 60, while -200 becomes 160 and gives
  // -20.
  phase -= std::floor(phase / kTwoPi) * kTwoPi;
  return {{(phase - kPi) * 180.0 / kPi}, {fx}, true};
}

std::vector<double> magnitudeDb(const std::vector<Complex>& values) {
  std::vector<double> db;
  db.reserve(values.size());
  for (const Complex& v : values) {
    // A value of exactly 0 gives minus infinity.
    db.push_back(20.0 * std::log10(std::abs(v)));
  }
  return db;
}

std::vector<double> phaseDeg(const std::vector<Complex>& values) {
  std::vector<double> degrees;
  degrees.reserve(values.size());
  for (const Complex& v : values) {
    degrees.push_back(std::atan2(v.imag(), v.real()) / kPi * 180.0);
  }
  return degrees;
}

// Needs n >= 2, because the step divides by n - 1: 0 to 10 in 5 values has a step of 2.5.
std::vector<double> linspace(double a, double b, std::size_t n) {
  std::vector<double> values(n);
  const double step = (b - a) / static_cast<double>(n - 1);
  for (std::size_t k = 0; k < n; ++k) {
    values[k] = static_cast<double>(k) * step + a;
  }
  return values;
}

std::vector<double> logspace(double a, double b, std::size_t n) {
  std::vector<double> values = linspace(a, b, n);
  for (double& v : values) {
    v = std::pow(10.0, v);
  }
  return values;
}

// The model is built first, so an order it rejects throws before any field of state has changed.
// The logged bandwidth, real and imag come from the polynomial route; the magnitude, phase,
// bandwidth and margin in state come from the factors.
void calculateResponse(PllLoopState& state) {
  const PllLoopModel m = makePllLoopModel(state.kp, state.ki, state.kd, state.order, state.demodBw,
                                          state.rateExponent);
  char text[96];
  std::snprintf(text, sizeof text, "BW = %f -> calc_bw = %.17g", state.demodBw,
                firstFrequencyBelowTf(m.closedLoop, kMinus3dB));
  logging::LogRecord(logging::debug) << text;
  // Neighbouring points lie about 6 % apart: 6.3 decades over 249 steps.
  state.grid = logspace(std::log10(0.1), std::log10(200000.0), 250);
  const std::vector<Complex> closed = tfResponse(m.closedLoop, state.grid);
  state.real = realParts(closed);
  state.imag = imagParts(closed);
  // The demodulator enters as one stage raised to the order, so its phase is order times that of
  // one stage and does not wrap at pi.
  const std::vector<LoopFactor> factors = {
      {m.nco, 1}, {m.delay, 1}, {m.demodStage, static_cast<std::uint64_t>(state.order)}, {m.controller, 1}};
  FactorResponse open = factorResponse(factors, state.grid);
  for (std::size_t i = 0; i < open.magnitude.size(); ++i) {
    closedLoopFromOpen(open.magnitude[i], open.phase[i]);
  }
  state.closedMagnitude = std::move(open.magnitude);
  state.closedPhase = std::move(open.phase);
  state.pllBw = firstFrequencyBelow(factors, kMinus3dB);
  const PhaseMargin margin = phaseMarginAt(factors);
  state.pm = margin.margins.front();
  state.pmFreq = margin.frequencies.front();
  // A NaN margin fails the comparison and so counts as not stable.
  state.stable = state.pm >= state.pmThreshold && margin.valid;
}

}  // namespace qvn::control
