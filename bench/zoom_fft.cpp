// A stream of 2^20 demodulator samples through one zoom FFT engine at bit 16
// (append, transform decision, transform), next to as many plain FFTW
// executions of 2^16 complex points as the engine made full-length spectra.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "modules/zoom_fft/binary_fft.hpp"
#include "run_with_reporter.hpp"

namespace {

constexpr std::uint64_t kBit = 16;
constexpr std::uint64_t kLength = std::uint64_t{1} << kBit;
constexpr std::uint64_t kStream = std::uint64_t{1} << 20;
// Events of the size a device sends at a high rate.
constexpr std::uint64_t kEvent = 4096;
// Full-length spectra of the stream: it fills the ring once, then one per
// 2^16 new samples.
constexpr int kFullSpectra = static_cast<int>(kStream / kLength);

const std::vector<QVDemodSample>& stream() {
  static const std::vector<QVDemodSample> samples = [] {
    std::vector<QVDemodSample> made(kStream);
    for (std::uint64_t i = 0; i < kStream; ++i) {
      const double phase = 0.0123 * static_cast<double>(i);
      made[i] = QVDemodSample{(i + 1) * 100, std::cos(phase), std::sin(phase), 1e5, 0, 0, 0, 0, 0};
    }
    return made;
  }();
  return samples;
}

void engineStream(benchmark::State& state) {
  const std::vector<QVDemodSample>& samples = stream();
  int full = 0;
  // A long-lived engine, as in the module; each stream starts it over.
  qvn::detail::BinaryFFT engine(kBit, 0, false, 0.0, 1e-3, 4, 1e-8, 1);
  for (auto _ : state) {
    engine.reset();
    full = 0;
    for (std::uint64_t start = 0; start < kStream; start += kEvent) {
      engine.appendSamples(samples.data() + start, kEvent);
      if (engine.decideTransform()) {
        engine.doFFT();
        full += engine.isFullLength() ? 1 : 0;
      }
    }
  }
  state.counters["full"] = full;
}

void plainFftw(benchmark::State& state) {
  auto* in = fftw_alloc_complex(kLength);
  auto* out = fftw_alloc_complex(kLength);
  const fftw_plan plan =
      fftw_plan_dft_1d(static_cast<int>(kLength), in, out, FFTW_FORWARD, FFTW_ESTIMATE);
  const std::vector<QVDemodSample>& samples = stream();
  for (std::uint64_t i = 0; i < kLength; ++i) {
    in[i][0] = samples[i].x;
    in[i][1] = samples[i].y;
  }
  for (auto _ : state) {
    for (int k = 0; k < kFullSpectra; ++k) {
      fftw_execute(plan);
      benchmark::DoNotOptimize(out[0][0]);
    }
  }
  fftw_destroy_plan(plan);
  fftw_free(in);
  fftw_free(out);
}

BENCHMARK(plainFftw)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(engineStream)->Unit(benchmark::kMillisecond)->Repetitions(5);

class RatioReporter : public MedianReporter {
  void summarize() override {
    const double plain = cpuTime("plainFftw");
    const double engine = cpuTime("engineStream");
    std::printf("2^20 samples at bit 16: engine %.2f ms (%g full spectra), %d plain 2^16-point "
                "FFTW executions %.2f ms (CPU)\n",
                engine, median("engineStream", "full"), kFullSpectra, plain);
    printRatio("zoom FFT engine to plain FFTW", engine / plain);
  }
};

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  return runWithReporter(argc, argv, reporter);
}
