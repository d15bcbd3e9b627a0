#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qvn::precomp {

// The AWG precompensation hardware works on blocks of 8 samples, keeps two states per
// exponential stage and has 40 FIR coefficients.
inline constexpr std::size_t kBlockSize = 8;
inline constexpr std::size_t kFirTapCount = 40;

// Latency of each filter kind, in samples.
inline constexpr std::uint64_t kBaseLatency = 72;
inline constexpr std::uint64_t kExponentialLatency = 88;
inline constexpr std::uint64_t kHighpassLatency = 96;
inline constexpr std::uint64_t kBounceLatency = 32;
inline constexpr std::uint64_t kFirLatency = 136;
inline constexpr double kMaxBounceSamples = 248.0;

// The value on the hardware's coefficient grid: an 18-bit signed mantissa times
// 2^-(17 + 4c) with the exponent group c in 0 .. 3 chosen by the magnitude.
double quantizeCoefficient(double x);

// One exponential stage's smoothing factor alpha and weight k, both on the grid, for a
// time constant (s) and amplitude at the sampling frequency fs (Hz).
std::pair<double, double> exponentialCoefficients(double timeConstant, double amplitude, double fs);

// The time constant and amplitude that the quantised stage realises.
std::pair<double, double> snapExponential(double timeConstant, double amplitude, double fs);
// The high-pass time constant the hardware realises.
double snapHighpassTimeConstant(double timeConstant, double fs);
// The bounce delay on whole samples, at most 248 of them.
double snapBounceDelay(double delay, double fs);
// 40 coefficients, each a multiple of 2^-15 within -4 .. 4 (NaN becomes 0).
std::vector<double> snapFirCoefficients(std::vector<double> coefficients);

// Transfer function numerator / denominator in z^-1, highest power last.
struct FilterSection {
  std::vector<double> denominator;
  std::vector<double> numerator;
};

FilterSection exponentialSection(double timeConstant, double amplitude, double fs);
FilterSection highpassSection(double timeConstant, double fs);
FilterSection bounceSection(double delay, double amplitude, double fs);
// 72 taps: the first 8 coefficients once, the other 32 twice each.
FilterSection firSection(const std::vector<double>& coefficients);

// wave := b/a applied as a difference equation from zero initial conditions; a is
// normalised by a[0] unless that is 0 or 1.
void filterWave(std::vector<double> a, std::vector<double> b, std::vector<double>& wave);

// The hardware's block-wise forward models.
void applyHighpass(std::vector<double>& wave, double timeConstant, double fs);
void applyBounce(std::vector<double>& wave, double delay, double amplitude, double fs);
void applyExponentialStage(std::vector<double>& wave, double timeConstant, double amplitude, double fs);

// The latency (samples) of the enabled filters; 0 when none is.
std::uint64_t latencySamples(std::uint64_t exponentialStages, bool highpass, bool bounce, bool fir);

// The filter settings a computation reads (times in s, fs in Hz).
struct ExponentialStage {
  bool enable = false;
  double timeConstant = 0.0;
  double amplitude = 0.0;
};
struct PrecompSettings {
  double fs = 0.0;
  std::array<ExponentialStage, 8> exponentials;
  bool highpassEnable = false;
  double highpassTimeConstant = 0.0;
  bool bounceEnable = false;
  double bounceDelay = 0.0;
  double bounceAmplitude = 0.0;
  bool firEnable = false;
  std::vector<double> firCoefficients;
};

// What the hardware makes of the wave: high-pass, bounce, the exponential stages in
// order, then the FIR, each only when enabled.
std::vector<double> forwardWave(const PrecompSettings& settings, std::vector<double> wave);
// The exact inverse sections applied to the wave: the exponential stages in order, then
// the high-pass, the bounce and the FIR, each only when enabled.
std::vector<double> backwardWave(const PrecompSettings& settings, std::vector<double> wave);

// An uploaded vector resampled to the simulation rate; on refusal the status says why
// and the wave is empty.
struct ResampledInput {
  std::vector<double> grid;    // s
  std::vector<double> values;
  std::string status;          // empty on success
};

// The samples v, taken as equidistant at inputRate (Hz) from delay (s) on and scaled by
// gain and offset, linearly interpolated at the rate fs. Refuses fewer than 2 samples and
// results of more than 10000000 or fewer than 200 samples.
ResampledInput resampleInput(const std::vector<double>& v, double gain, double offset, double inputRate,
                             double delay, double fs);

}  // namespace qvn::precomp
