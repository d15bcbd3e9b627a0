/*
 * Rounds precompensation settings to the hardware's coefficient grid and simulates their effect on
 * a wave, using free functions that keep no state between calls. forwardWave runs block-wise
 * models in place on its own copy of the wave, while backwardWave builds z^-1 sections and runs
 * each through filterWave with the two polynomials swapped. Only the exponential paths quantise
 * coefficients during a computation. The high-pass and FIR take their settings as given, so those
 * must be snapped first if the result is to match the grid. resampleInput stands apart and
 * prepares an uploaded vector as a wave.
 */
#include "modules/precomp_advisor/precomp_filters.hpp"

#include <algorithm>
#include <cmath>

namespace qvn::precomp {
namespace {

// The range is asymmetric: in group 0 it runs from -1 to 131071/131072, so -1 is exact and +1 is
// not.
constexpr double kMantissaMax = 131071.0;  // 2^17 - 1
constexpr double kMantissaMin = -131072.0;
constexpr double kFirStep = 32768.0;  // 2^15
constexpr double kFirLimit = 4.0;
// Each of a stage's two states is updated once every 16 samples.
constexpr double kStateUpdate = 16.0;

}  // namespace

// Small values get a finer grid. For 0.05, e is 4 and the group 1, so d is 2^21 and the result is
// 104858 / 2^21, about 0.0500002. Magnitudes above 1 stay in group 0 and saturate. Zero skips the
// logarithm, which would be infinite.
double quantizeCoefficient(double x) {
  int group = 0;
  if (x != 0.0) {
    const double e = std::floor(-std::log2(std::fabs(x)));
    group = static_cast<int>(std::clamp(std::trunc(e * 0.25), 0.0, 3.0));
  }
  const double d = std::ldexp(1.0, 4 * group + 17);
  return std::clamp(std::round(d * x), kMantissaMin, kMantissaMax) / d;
}

std::pair<double, double> exponentialCoefficients(double timeConstant, double amplitude, double fs) {
  // Keeps amplitude + 1 above zero, because it is a divisor below.
  const double a = std::isnan(amplitude) ? 0.0 : std::max(-0.999999, amplitude);
  const double tau = std::max(1e-32, timeConstant);
  const double e = std::exp(-1.0 / (fs * tau * (a + 1.0)));
  double alpha0 = std::min(0.999999, 1.0 - e);
  // The update factor for 16 samples is carried as a negative number because the grid holds -1
  // exactly but not +1. Its limit of -1 caps alpha at exactly 1/16.
  double u = -kStateUpdate * alpha0;
  if (u < -1.0) {
    alpha0 = 1.0 / kStateUpdate;
    u = -1.0;
  }
  const double k = a > 0.0 ? a / ((a + 1.0) - alpha0) : a / ((1.0 - alpha0) * (a + 1.0));
  double alpha = quantizeCoefficient(u) / -kStateUpdate;
  // A factor below half the finest grid step rounds to 0. It is replaced by 1/16, since
  // snapExponential would otherwise divide by log(1) = 0.
  if (alpha == 0.0) {
    alpha = quantizeCoefficient(-1.0) / -kStateUpdate;
  }
  return {alpha, quantizeCoefficient(k)};
}

// Solves the formulas of exponentialCoefficients backwards, with one branch for each sign of k.
// With fs = 1, alpha = 1/16 and k = 0.5, the amplitude is 0.9375 and the time constant about 8.0.
// The divisor 1 - k cannot reach 0, as the grid ends just below 1.
std::pair<double, double> snapExponential(double timeConstant, double amplitude, double fs) {
  const auto [alpha, k] = exponentialCoefficients(timeConstant, amplitude, fs);
  const double a = k >= 0.0 ? (1.0 - alpha) * k / (1.0 - k) : (1.0 - alpha) * k / (alpha * k + 1.0 - k);
  return {-1.0 / (fs * std::log(1.0 - alpha) * (a + 1.0)), a};
}

double snapHighpassTimeConstant(double timeConstant, double fs) {
  // The upper limit keeps 1 / (2 fs T) at about 2^-29, the finest grid step, so q does not round
  // to 0 and the division below stays finite.
  const double clamped = std::min(2.6844e8 / fs, std::max(2.083e-10, timeConstant));
  const double q = quantizeCoefficient(1.0 / (2.0 * fs * clamped));
  return (1.0 / q) / (2.0 * fs);
}

// At 2 GHz, 3.3 ns is 6.6 samples, which becomes 7 samples or 3.5 ns.
double snapBounceDelay(double delay, double fs) { return std::min(kMaxBounceSamples, std::round(delay * fs)) / fs; }

std::vector<double> snapFirCoefficients(std::vector<double> coefficients) {
  coefficients.resize(kFirTapCount, 0.0);
  for (double& c : coefficients) {
    if (std::isnan(c)) {
      c = 0.0;
    } else if (c > kFirLimit || c < -kFirLimit) {
      c = std::copysign(kFirLimit, c);
    } else {
      c = std::round(c * kFirStep) / kFirStep;
    }
  }
  return coefficients;
}

// The section is (1 - k) times the input plus k times a one-pole low-pass with factor alpha, put
// over one denominator. Its gain at DC is 1.
FilterSection exponentialSection(double timeConstant, double amplitude, double fs) {
  const auto [alpha, k] = exponentialCoefficients(timeConstant, amplitude, fs);
  return {{1.0, -(1.0 - alpha)}, {k * alpha + 1.0 - k, -(1.0 - k) * (1.0 - alpha)}};
}

// This is the input plus its trapezoidal integral divided by the time constant, the per-sample
// counterpart of applyHighpass.
FilterSection highpassSection(double timeConstant, double fs) {
  const double x = 2.0 * timeConstant * fs;
  return {{1.0, -1.0}, {(x + 1.0) / x, -(x - 1.0) / x}};
}

FilterSection bounceSection(double delay, double amplitude, double fs) {
  const auto d = static_cast<std::size_t>(std::round(delay * fs));
  std::vector<double> numerator(d + 1, 0.0);
  numerator[0] = 1.0;
  // Adding instead of assigning keeps the direct path when d is 0: an amplitude of 0.2 then gives
  // the single tap 1.2.
  numerator[d] += amplitude;
  return {{1.0}, numerator};
}

FilterSection firSection(const std::vector<double>& coefficients) {
  std::vector<double> taps;
  for (std::size_t k = 0; k < coefficients.size() && k < kFirTapCount; ++k) {
    // From k = 8 on, coefficient k fills taps 2k - 8 and 2k - 7, so the last one, k = 39, fills
    // taps 70 and 71.
    taps.insert(taps.end(), k < kBlockSize ? 1 : 2, coefficients[k]);
  }
  return {{1.0}, taps};
}

// The output goes to a separate buffer because later samples still need the unfiltered input. The
// recursion starts at a[1], so a leading 0 acts like 1. With a = {1, -0.5} and b = {1}, an impulse
// becomes 1, 0.5, 0.25 and so on.
void filterWave(std::vector<double> a, std::vector<double> b, std::vector<double>& wave) {
  if (!a.empty() && a[0] != 1.0 && a[0] != 0.0) {
    const double scale = a[0];
    for (double& v : a) v /= scale;
    for (double& v : b) v /= scale;
  }
  std::vector<double> y(wave.size(), 0.0);
  for (std::size_t i = 0; i < wave.size(); ++i) {
    double sum = 0.0;
    for (std::size_t j = 0; j <= i && j < b.size(); ++j) {
      sum += b[j] * wave[i - j];
    }
    for (std::size_t j = 1; j <= i && j < a.size(); ++j) {
      sum -= a[j] * y[i - j];
    }
    y[i] = sum;
  }
  wave = std::move(y);
}

void applyHighpass(std::vector<double>& wave, double timeConstant, double fs) {
  const double g = 2.0 * timeConstant * fs;
  double sum = 0.0;
  for (std::size_t i = 0; i < wave.size(); ++i) {
    if (i % kBlockSize == 0) {
      // The hardware adds a whole block of input before it changes any of its samples.
      for (std::size_t k = i; k < std::min(i + kBlockSize, wave.size()); ++k) {
        sum += wave[k];
      }
    }
    // The sum is constant within a block, and the samples it covers were read before being
    // changed. For a unit step and g = 100, the first block becomes 1 + 15/100 = 1.15 and the
    // second 1 + 31/100 = 1.31.
    wave[i] += (2.0 * sum - wave[i]) / g;
  }
}

void applyBounce(std::vector<double>& wave, double delay, double amplitude, double fs) {
  const double samples = std::round(delay * fs);
  // The negated comparison also catches NaN. A delay as long as the wave or longer would put no
  // echo inside it.
  if (!(samples >= 0.0) || samples >= static_cast<double>(wave.size())) {
    return;
  }
  const auto d = static_cast<std::size_t>(samples);
  // The echo must come from the unmodified input; reading the wave itself would add echoes of
  // echoes.
  const std::vector<double> input = wave;
  for (std::size_t i = d; i < wave.size(); ++i) {
    wave[i] = amplitude * input[i - d] + input[i];
  }
}

// The limits of exponentialCoefficients are not applied here, so the amplitude must be above -1
// and the time constant positive, as snapExponential returns them.
void applyExponentialStage(std::vector<double>& wave, double timeConstant, double amplitude, double fs) {
  const double a = 1.0 - std::exp(-1.0 / (fs * timeConstant * (amplitude + 1.0)));
  const double k = amplitude >= 0.0 ? amplitude / ((amplitude + 1.0) - a) : amplitude / ((1.0 - a) * (amplitude + 1.0));
  const double h = quantizeCoefficient(kStateUpdate * a);
  const double g = quantizeCoefficient(k);
  // Block means are taken before the loop below overwrites the wave. A short last block is
  // averaged over its own length: 20 samples give blocks of 8, 8 and 4.
  std::vector<double> means((wave.size() + kBlockSize - 1) / kBlockSize, 0.0);
  for (std::size_t b = 0; b < means.size(); ++b) {
    const std::size_t end = std::min((b + 1) * kBlockSize, wave.size());
    double sum = 0.0;
    for (std::size_t k2 = b * kBlockSize; k2 < end; ++k2) {
      sum += wave[k2];
    }
    means[b] = sum / static_cast<double>(end - b * kBlockSize);
  }
  double states[2] = {0.0, 0.0};
  for (std::size_t n = 0; n < wave.size(); ++n) {
    const std::size_t b = n / kBlockSize;
    if (n % kBlockSize == 0) {
      // Even and odd blocks each drive their own state, using only the two preceding blocks. For a
      // unit step starting from rest, block 0 leaves its state at 0, block 1 moves the other to
      // h/2, and block 2 moves the first to h.
      const double m = (b >= 1 ? means[b - 1] : 0.0) + (b >= 2 ? means[b - 2] : 0.0);
      states[b % 2] += h * (m / 2.0 - states[b % 2]);
    }
    wave[n] += g * (states[b % 2] - wave[n]);
  }
}

// The base latency is added once, however many filters run: two exponential stages and the FIR
// give 176 + 136 + 72 = 384.
std::uint64_t latencySamples(std::uint64_t exponentialStages, bool highpass, bool bounce, bool fir) {
  const std::uint64_t latency = kExponentialLatency * exponentialStages + (highpass ? kHighpassLatency : 0) +
                                (bounce ? kBounceLatency : 0) + (fir ? kFirLatency : 0);
  return latency == 0 ? 0 : latency + kBaseLatency;
}

std::vector<double> forwardWave(const PrecompSettings& s, std::vector<double> wave) {
  if (s.highpassEnable) {
    applyHighpass(wave, s.highpassTimeConstant, s.fs);
  }
  if (s.bounceEnable) {
    applyBounce(wave, s.bounceDelay, s.bounceAmplitude, s.fs);
  }
  for (const ExponentialStage& stage : s.exponentials) {
    if (stage.enable) {
      applyExponentialStage(wave, stage.timeConstant, stage.amplitude, s.fs);
    }
  }
  if (s.firEnable) {
    const FilterSection fir = firSection(s.firCoefficients);
    filterWave(fir.denominator, fir.numerator, wave);
  }
  return wave;
}

std::vector<double> backwardWave(const PrecompSettings& s, std::vector<double> wave) {
  std::vector<FilterSection> sections;
  for (const ExponentialStage& stage : s.exponentials) {
    if (stage.enable) {
      sections.push_back(exponentialSection(stage.timeConstant, stage.amplitude, s.fs));
    }
  }
  if (s.highpassEnable) {
    sections.push_back(highpassSection(s.highpassTimeConstant, s.fs));
  }
  if (s.bounceEnable) {
    sections.push_back(bounceSection(s.bounceDelay, s.bounceAmplitude, s.fs));
  }
  if (s.firEnable) {
    sections.push_back(firSection(s.firCoefficients));
  }
  for (const FilterSection& section : sections) {
    // Passing the numerator as the recursive part inverts the section. A bounce of 0.5 after 2
    // samples turns an impulse into 1, 0, -0.5, 0, 0.25.
    filterWave(section.numerator, section.denominator, wave);
  }
  return wave;
}

ResampledInput resampleInput(const std::vector<double>& v, double gain, double offset, double inputRate,
                             double delay, double fs) {
  constexpr double kMaxSamples = 10000000.0;
  constexpr std::uint64_t kMinSamples = 200;
  ResampledInput result;
  const std::size_t n = v.size();
  if (n < 2) {
    result.status = "Source wave contains less than 2 samples, resampling impossible - ignoring";
    return result;
  }
  const double period = 1.0 / inputRate;
  const double span = static_cast<double>(n - 1) * period * fs;
  // A NaN span (a rate of NaN or 0 and an infinite one) is refused with the long ones.
  if (!(span <= kMaxSamples)) {
    result.status =
        "Resampling of the source wave to the target sample frequency will result in more than 10M samples - ignoring";
    return result;
  }
  // The span counts output intervals, hence the extra sample: 101 inputs at 1 Hz resampled to 2 Hz
  // give 201. A negative span becomes length 1 and is refused below.
  const std::uint64_t length = static_cast<std::uint64_t>(std::max(span, 0.0)) + 1;
  if (length < kMinSamples) {
    result.status = "Resampling of the source wave to the target sample frequency will result in less than " +
                    std::to_string(kMinSamples) + " samples - ignoring";
    return result;
  }
  std::size_t k = 0;
  double previous = delay;
  double next = delay + period;
  result.grid.resize(length);
  result.values.resize(length);
  for (std::uint64_t j = 0; j < length; ++j) {
    const double t = static_cast<double>(j) / fs + delay;
    result.grid[j] = t;
    // Several input samples may be passed per output sample when the rate goes down. Stopping at n
    // - 2 keeps v[k + 1] in range, and a time rounded slightly past the end extends the last
    // segment.
    while (t > next && k < n - 2) {
      ++k;
      previous = next;
      // Computed from k instead of adding the period each time, so rounding errors do not build up
      // over a long vector.
      next = static_cast<double>(k + 1) / inputRate + delay;
    }
    const double p = gain * v[k] + offset;
    const double q = gain * v[k + 1] + offset;
    result.values[j] = (t - previous) * ((q - p) / period) + p;
  }
  return result;
}

}  // namespace qvn::precomp
