#pragma once

#include <complex>
#include <cstdint>
#include <vector>

namespace qvn::control {

/// A discrete-time transfer function: coefficients in ascending powers of z^-1 (element k
/// multiplies z^-k); its value at f is num(z)/den(z) with z = e^(i 2 pi f sampleTime).
struct DiscreteTf {
  std::vector<double> num;
  std::vector<double> den;
  double sampleTime = 0.0;
};

/// One factor of a loop written as a product of factors, each raised to its power.
struct LoopFactor {
  DiscreteTf tf;
  std::uint64_t power = 1;
};

/// The instrument's phase-locked loop at the sample rate 14062500 / 2^rateExponent Hz.
struct PllLoopModel {
  std::uint64_t rateExponent = 0;
  double sampleRate = 0.0;
  DiscreteTf delay;        // the processing delay z^-v
  DiscreteTf demodStage;   // one first-order stage of the demodulator filter
  DiscreteTf demodFilter;  // the whole filter: the stage to the power of the order
  DiscreteTf controller;   // the PID controller
  DiscreteTf nco;          // the oscillator: frequency integrated into phase
  DiscreteTf openLoop;
  DiscreteTf closedLoop;   // unity negative feedback around openLoop
};

struct PhaseMargin {
  std::vector<double> margins;      // degrees
  std::vector<double> frequencies;  // Hz
  bool valid = false;
};

/// Throws QVAPIException "Illegal order for demodulator." for an order outside 0 ... 8.
PllLoopModel makePllLoopModel(double kp, double ki, double kd, std::int64_t order, double demodBw,
                              std::uint64_t rateExponent);

std::complex<double> evalDiscreteTf(const std::vector<double>& num, const std::vector<double>& den,
                                    std::complex<double> z);
std::vector<std::complex<double>> tfResponse(const DiscreteTf& tf, const std::vector<double>& frequencies);

struct FactorResponse {
  std::vector<double> magnitude;  // linear
  std::vector<double> phase;      // radians: the sum of each factor's principal value
};
FactorResponse factorResponse(const std::vector<LoopFactor>& factors, const std::vector<double>& frequencies);
void factorResponseAt(const std::vector<LoopFactor>& factors, double frequency, double& magnitude,
                      double& phase);

/// Replaces an open-loop magnitude and phase by those of the closed loop L / (1 + L).
void closedLoopFromOpen(double& magnitude, double& phase);

/// Drops positions where both coefficient lists are exactly 0: first at the end, then at the start.
void trimCommonZeros(DiscreteTf& tf);
/// Unity negative feedback: num / (den + num).
void closeLoop(DiscreteTf& tf);

/// The lowest frequency (Hz) at which the closed loop's magnitude is below threshold, found
/// by scans of 10, 1, ... 0.0001 Hz steps between 1e-4 Hz and 1e6 Hz.
double firstFrequencyBelow(const std::vector<LoopFactor>& factors, double threshold);
double firstFrequencyBelowTf(const DiscreteTf& tf, double threshold);

/// The margin at the frequency where the closed loop's magnitude first falls below 1.
PhaseMargin phaseMarginAt(const std::vector<LoopFactor>& factors);

std::vector<double> magnitudeDb(const std::vector<std::complex<double>>& values);
std::vector<double> phaseDeg(const std::vector<std::complex<double>>& values);
std::vector<double> linspace(double a, double b, std::size_t n);
/// n values from 10^a to 10^b.
std::vector<double> logspace(double a, double b, std::size_t n);

/// What the PLL advisor designs and computes with: gains in loop units, rates in Hz.
struct PllLoopState {
  double targetBw = 10000.0;
  std::int64_t order = 1;
  double pmThreshold = 60.0;
  double demodBw = 20000.0;
  double kp = 1.0;
  double ki = 0.0;
  double kd = 0.0;
  double rate = 0.0;
  std::uint64_t rateExponent = 0;
  double pllBw = 0.0;
  double pm = 0.0;
  double pmFreq = 0.0;
  bool stable = false;
  std::vector<double> grid;
  std::vector<double> real;
  std::vector<double> imag;
  std::vector<double> closedMagnitude;
  std::vector<double> closedPhase;
};

/// The PI gain search for the demodulator bandwidth, order and rate exponent in state: kp
/// where the plant leaves a phase margin of pmForKp, ki for a loop margin above pmForKi.
/// Leaves kp and ki alone when the plant's phase does not cross within its band; throws
/// std::out_of_range when the search leaves its frequency grids.
void searchPllGains(PllLoopState& state, double pmForKp, double pmForKi);
using PllGainSearch = void (*)(PllLoopState&, double, double);

/// Whether designLoop can design for the order: only order 1 has fitted demodulator rows
/// (an order outside 1 ... 8 is designed as order 1).
bool pllDesignAvailable(std::int64_t order);

/// Chooses the demodulator bandwidth, the rate and the PI gains for state.targetBw at
/// state.order, through `search`. A search that leaves its grids is logged as a warning and
/// leaves kp and ki as they were; an order without fitted demodulator rows changes nothing.
void designLoop(PllLoopState& state, PllGainSearch search = searchPllGains);

/// The closed-loop response on 0.1 Hz ... 200 kHz, the -3 dB bandwidth, the phase margin
/// and the stability verdict of the current gains.
void calculateResponse(PllLoopState& state);

}  // namespace qvn::control
