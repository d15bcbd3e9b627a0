// The precompensation advisor's forward and backward waves with every filter on (eight
// exponential stages, the high-pass, the bounce and the 40-coefficient FIR) over 10^6
// samples, next to a plain 72-tap convolution loop over the same samples in the same run.
// The last line prints the ratio of the medians (five repetitions, CPU time).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "modules/precomp_advisor/precomp_filters.hpp"
#include "run_with_reporter.hpp"

namespace {

constexpr std::size_t kSamples = 1000000;
constexpr double kFs = 2.4e9;

std::vector<double> stepWave() {
  std::vector<double> wave(kSamples, 1.0);
  for (std::size_t j = 0; j <= 96; ++j) wave[j] = 0.0;
  return wave;
}

qvn::precomp::PrecompSettings everyFilter() {
  qvn::precomp::PrecompSettings s;
  s.fs = kFs;
  for (std::size_t i = 0; i < s.exponentials.size(); ++i) {
    s.exponentials[i] = {true, 1e-8 * static_cast<double>(i + 1), 0.05 * static_cast<double>(i + 1)};
  }
  s.highpassEnable = true;
  s.highpassTimeConstant = qvn::precomp::snapHighpassTimeConstant(1e-3, kFs);
  s.bounceEnable = true;
  s.bounceDelay = qvn::precomp::snapBounceDelay(2e-8, kFs);
  s.bounceAmplitude = 0.1;
  s.firEnable = true;
  std::vector<double> fir(qvn::precomp::kFirTapCount, 0.0);
  fir[0] = 0.9;
  fir[1] = 0.08;
  fir[9] = 0.01;
  s.firCoefficients = qvn::precomp::snapFirCoefficients(fir);
  return s;
}

void computeWaves(benchmark::State& state) {
  const std::vector<double> wave = stepWave();
  const qvn::precomp::PrecompSettings s = everyFilter();
  for (auto _ : state) {
    benchmark::DoNotOptimize(qvn::precomp::forwardWave(s, wave));
    benchmark::DoNotOptimize(qvn::precomp::backwardWave(s, wave));
  }
}

// The least a 72-tap filter over the wave costs: one multiply-add per tap and sample.
void plainFir72(benchmark::State& state) {
  const std::vector<double> wave = stepWave();
  std::vector<double> taps(72);
  for (std::size_t k = 0; k < taps.size(); ++k) taps[k] = 1.0 / static_cast<double>(k + 1);
  for (auto _ : state) {
    std::vector<double> out(wave.size(), 0.0);
    for (std::size_t i = 0; i < wave.size(); ++i) {
      double sum = 0.0;
      for (std::size_t j = 0; j < taps.size() && j <= i; ++j) sum += taps[j] * wave[i - j];
      out[i] = sum;
    }
    benchmark::DoNotOptimize(out.data());
  }
}

class WavesReporter : public MedianReporter {
  void summarize() override {
    const double waves = cpuTime("computeWaves");
    const double plain = cpuTime("plainFir72");
    std::printf("computeWaves median %.1f ms, plain 72-tap loop median %.1f ms (%zu samples)\n", waves, plain,
                kSamples);
    printRatio("computeWaves with every filter to one plain 72-tap loop", waves / plain);
  }
};

BENCHMARK(computeWaves)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(plainFir72)->Unit(benchmark::kMillisecond)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  WavesReporter reporter;
  return runWithReporter(argc, argv, reporter);
}
