// A Hann-windowed real-to-complex transform of 2^20 doubles through the
// window cache and the plan holder, next to the same transform on a plan made
// with FFTW directly over FFTW-allocated arrays and a plain coefficient array.
// Then the data acquisition spectrum of one 1024-point row (window and
// complex transform; window, unwrapping and detrending before a real one)
// next to the bare execution of a 1024-point complex plan.

#include <benchmark/benchmark.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <vector>

#include <fftw3.h>

#include "dsp/fft_window_cache.hpp"
#include "dsp/fftw_plan.hpp"
#include "modules/daq/daq_fft.hpp"
#include "run_with_reporter.hpp"

namespace {

// Times two pairs of equal work and prints their ratios. The long pair, throughHolders and
// directFftw, reads the one vector of signal() and multiplies by the window inside the timed loop,
// so they differ in who owns window, arrays and plan. The row group reads the two vectors of
// rowPart(), with barePlan as the floor under both rawFft variants. RatioReporter looks the
// results up by benchmark function name, so renaming a function means changing its string there
// too.
constexpr std::size_t kLength = std::size_t{1} << 20;

// Built on the first call and shared afterwards. Callers fetch it before their timed loop, so the
// sines are not part of a measurement.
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
    // The window lookup and the resize are repeated in each pass on purpose of measurement: their
    // cost at an unchanged length belongs to the holders' figure, while directFftw prepares both
    // beforehand.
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
  // Dividing by length - 1 makes the window symmetric: the coefficient is 0 at i = 0 and, up to
  // rounding, again at the last index, where the cosine has gone through one full turn.
  const double step = 1.0 / static_cast<double>(kLength - 1);
  for (std::size_t i = 0; i < kLength; ++i) {
    hann[i] = (1.0 - std::cos(static_cast<double>(i) * 6.283185307179586 * step)) * 0.5;
  }
  double* input = fftw_alloc_real(kLength);
  // A real input of n values has n / 2 + 1 independent bins, here 524,289; the others are their
  // conjugates.
  fftw_complex* output = fftw_alloc_complex(kLength / 2 + 1);
  // The plan is bound to these two arrays, so they must outlive it. FFTW_ESTIMATE plans without
  // running trial transforms over them.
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

constexpr std::size_t kRowLength = 1024;

const std::vector<double>& rowPart(bool imaginary) {
  static const auto make = [](bool im) {
    std::vector<double> made(kRowLength);
    for (std::size_t i = 0; i < kRowLength; ++i) {
      const double phase = 0.05 * static_cast<double>(i);
      // The real part is a phase wrapped to between -pi and pi, which gives the unwrapping real
      // jumps to remove: i = 62 yields 3.10, i = 63 yields 3.15 - 6.283 = -3.133.
      made[i] = im ? std::sin(phase) : std::remainder(phase, 6.283185307179586);
    }
    return made;
  };
  static const std::vector<double> re = make(false);
  static const std::vector<double> im = make(true);
  return imaginary ? im : re;
}

void barePlan(benchmark::State& state) {
  qvn::ComplexToComplexDoubleFft fft;
  fft.resize(kRowLength);
  // The input is loaded before the loop, so the timing holds the transform and nothing else.
  for (std::size_t i = 0; i < kRowLength; ++i) {
    fft.setInput(i, rowPart(false)[i], rowPart(true)[i]);
  }
  for (auto _ : state) {
    fft.execute();
    benchmark::DoNotOptimize(fft.output().data());
  }
}

void rawFft(benchmark::State& state, bool complex) {
  qvn::RawFFT fft;
  std::vector<std::complex<double>> bins;
  for (auto _ : state) {
    // The two flags are opposites, so a run takes either the complex path or the unwrapped real
    // one. The bins vector is reused between passes.
    fft.compute(kRowLength, rowPart(false), rowPart(true), complex, !complex, 1, bins);
    benchmark::DoNotOptimize(bins.data());
  }
}

void rawFftComplex(benchmark::State& state) { rawFft(state, true); }
void rawFftUnwrapped(benchmark::State& state) { rawFft(state, false); }

// summarize prints the row figures as us and the long ones as ms, in line with the units set here.
BENCHMARK(barePlan)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(rawFftComplex)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(rawFftUnwrapped)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(directFftw)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(throughHolders)->Unit(benchmark::kMillisecond)->Repetitions(5);

// Prints the holders' time as a multiple of the direct use.
class RatioReporter : public MedianReporter {
  void summarize() override {
    const double bare = cpuTime("barePlan");
    std::printf("1024-point row: complex spectrum %.2f us, unwrapped real %.2f us, bare plan %.2f "
                "us (CPU)\n",
                cpuTime("rawFftComplex"), cpuTime("rawFftUnwrapped"), bare);
    printRatio("acquisition spectrum (complex) to bare plan", cpuTime("rawFftComplex") / bare);
    printRatio("acquisition spectrum (unwrapped real) to bare plan",
               cpuTime("rawFftUnwrapped") / bare);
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
