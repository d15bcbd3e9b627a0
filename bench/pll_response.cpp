// The PLL advisor's response calculation (closed-loop response on its grid and three
// scans for the bandwidth and the phase margin) next to one evaluation of the closed
// loop's transfer function on 100000 frequencies, in the same run. The last line prints
// how many such evaluations one calculation costs (medians of five repetitions, CPU time).

#include <benchmark/benchmark.h>

#include <vector>

#include "control/pll_loop.hpp"
#include "run_with_reporter.hpp"

namespace {

qvn::control::PllLoopState designedLoop() {
  qvn::control::PllLoopState state;
  state.targetBw = 1000.0;
  qvn::control::designLoop(state);
  return state;
}

void calculateResponse(benchmark::State& state) {
  qvn::control::PllLoopState loop = designedLoop();
  for (auto _ : state) {
    qvn::control::calculateResponse(loop);
    benchmark::DoNotOptimize(loop.pllBw);
  }
}

void closedLoopResponse(benchmark::State& state) {
  const qvn::control::PllLoopState loop = designedLoop();
  const auto model = qvn::control::makePllLoopModel(loop.kp, loop.ki, loop.kd, loop.order, loop.demodBw,
                                                    loop.rateExponent);
  const std::vector<double> frequencies = qvn::control::linspace(1e-4, 1e6, 100000);
  for (auto _ : state) {
    benchmark::DoNotOptimize(qvn::control::tfResponse(model.closedLoop, frequencies));
  }
}

class ResponseReporter : public MedianReporter {
  void summarize() override {
    const double calculation = cpuTime("calculateResponse");
    const double sweep = cpuTime("closedLoopResponse");
    std::printf("calculateResponse median %.2f ms, closed loop on 100000 frequencies median %.2f ms\n",
                calculation, sweep);
    printRatio("calculateResponse to one 100000-point closed-loop response", calculation / sweep);
  }
};

BENCHMARK(calculateResponse)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(closedLoopResponse)->Unit(benchmark::kMillisecond)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  ResponseReporter reporter;
  return runWithReporter(argc, argv, reporter);
}
