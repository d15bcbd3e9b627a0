// Stability margins of a five-block delayed loop (input stage, fourth-order
// demodulator filter, PID controller, output stage, second-order device, with
// a delay) next to a 500-point frequency response of the same loop, in the
// same run. The last line prints how many 500-point sweeps one margin search
// costs (the medians of five repetitions, CPU time).

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "control/stability_margins.hpp"
#include "control/transfer_fn.hpp"
#include "run_with_reporter.hpp"

namespace {

using qvn::control::TransferFn;

TransferFn loop() {
  const TransferFn input({1}, {1e-6, 1}, {0.0, 1e-6, "", "", ""});
  TransferFn filter({1}, {1e-4, 1});
  filter.power(4);
  const TransferFn pid({1e-4, 1.0, 10.0}, {1e-5, 1, 0});
  const TransferFn output({1}, {2e-7, 1}, {0.0, 5e-7, "", "", ""});
  const double w0 = 2.0 * M_PI * 1e3;
  const TransferFn device({w0 * w0}, {1, w0 / 10.0, w0 * w0}, {0.0, 2e-6, "", "", ""});
  return mult(mult(mult(mult(input, filter), pid), output), device);
}

void stabilityMargins(benchmark::State& state) {
  const TransferFn system = loop();
  for (auto _ : state) {
    benchmark::DoNotOptimize(qvn::control::stabilityMargins(system));
  }
}

void frequencyResponse(benchmark::State& state) {
  const TransferFn system = loop();
  std::vector<double> frequencies(500);
  for (std::size_t i = 0; i < frequencies.size(); ++i) {
    frequencies[i] = std::pow(10.0, -1.0 + 7.0 * static_cast<double>(i) / 499.0);
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(qvn::control::frequencyResponse(system, frequencies, true));
  }
}

class MarginsReporter : public MedianReporter {
  void summarize() override {
    const double margins = cpuTime("stabilityMargins");
    const double sweep = cpuTime("frequencyResponse");
    std::printf("stabilityMargins median %.1f us, 500-point frequencyResponse median %.1f us\n", margins,
                sweep);
    printRatio("stabilityMargins to a 500-point frequencyResponse", margins / sweep);
  }
};

BENCHMARK(stabilityMargins)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(frequencyResponse)->Unit(benchmark::kMicrosecond)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  MarginsReporter reporter;
  return runWithReporter(argc, argv, reporter);
}
