// A Hann-windowed real-to-complex transform of 2^20 doubles through the
// window cache and the plan holder, next to the same transform on a plan made
// with FFTW directly over FFTW-allocated arrays and a plain coefficient array.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include <fftw3.h>

#include "dsp/fft_window_cache.hpp"
#include "dsp/fftw_plan.hpp"
#include "run_with_reporter.hpp"

namespace {

constexpr std::size_t kLength = std::size_t{1} << 20;

const std::vector<double>& signal() {
  static const std::vector<double> samples = [] {
    std::vector<double> made(kLength);
    for (std::size_t i = 0; i < kLength; ++i) {
      made[i] = std::sin(0.001 * static_cast<double>(i)) + 0.25 * std::cos(0.37 * static_cast<double>(i));
    }
    return made;
  }();
  return samples;
}

void throughHolders(benchmark::State& state) {
  const std::vector<double>& samples = signal();
  qvn::FftWindowCache cache;
  qvn::RealToComplexDoubleFft fft;
  for (auto _ : state) {
    const auto window = cache.getWindow(static_cast<std::int32_t>(qvn::FftWindowType::hann), kLength);
    fft.resize(kLength);
    for (std::size_t i = 0; i < kLength; ++i) {
      fft.setInput(i, samples[i] * window->coefficient(i));
    }
    fft.execute();
    benchmark::DoNotOptimize(fft.output().data());
  }
}

void directFftw(benchmark::State& state) {
  const std::vector<double>& samples = signal();
  std::vector<double> hann(kLength);
  const double step = 1.0 / static_cast<double>(kLength - 1);
  for (std::size_t i = 0; i < kLength; ++i) {
    hann[i] = (1.0 - std::cos(static_cast<double>(i) * 6.283185307179586 * step)) * 0.5;
  }
  double* input = fftw_alloc_real(kLength);
  fftw_complex* output = fftw_alloc_complex(kLength / 2 + 1);
  fftw_plan plan = fftw_plan_dft_r2c_1d(static_cast<int>(kLength), input, output, FFTW_ESTIMATE);
  for (auto _ : state) {
    for (std::size_t i = 0; i < kLength; ++i) {
      input[i] = samples[i] * hann[i];
    }
    fftw_execute(plan);
    benchmark::DoNotOptimize(output);
  }
  fftw_destroy_plan(plan);
  fftw_free(output);
  fftw_free(input);
}

BENCHMARK(directFftw)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(throughHolders)->Unit(benchmark::kMillisecond)->Repetitions(5);

// Prints the holders' time as a multiple of the direct use.
class RatioReporter : public MedianReporter {
  void summarize() override {
    const double direct = cpuTime("directFftw");
    const double holders = cpuTime("throughHolders");
    std::printf("Hann window and 2^20-point r2c: holders %.2f ms, FFTW directly %.2f ms (CPU)\n",
                holders, direct);
    printRatio("holders to FFTW directly", holders / direct);
  }
};

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  return runWithReporter(argc, argv, reporter);
}
