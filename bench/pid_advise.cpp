// One advise fit on the PID advisor's default PLX loop (target 10 kHz, the rate and
// demodulator time constant advise picks for it) next to one evaluation of its cost, in
// the same run. The last line prints how many cost evaluations one fit costs in time
// (medians of five repetitions, CPU time); the fit's own evaluation count is printed too.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "dsp/demodulator_filter.hpp"
#include "modules/pid_advisor/pid_fit_target.hpp"
#include "run_with_reporter.hpp"

namespace {

std::uint64_t fitEvaluations = 0;

qvn::PidFitTarget defaultTarget() {
  qvn::PidAdvisorParams params;
  qvn::setDeviceType(params, "PLXLI");
  qvn::PidAdvisorSettings settings;
  settings.rate = params.pidBaseRate;
  settings.demodTimeConstant = qvn::DemodulatorFilter{4}.timeConstantToBandwidth3dB(5.0 * settings.targetBw);
  qvn::PidFitTarget target(params, settings, nullptr, true);
  target.initialGuess();
  return target;
}

void advise(benchmark::State& state) {
  for (auto _ : state) {
    qvn::PidFitTarget target = defaultTarget();
    benchmark::DoNotOptimize(qvn::fitCoefficients(target, {}));
    fitEvaluations = target.evaluations();
  }
}

void fitCost(benchmark::State& state) {
  qvn::PidFitTarget target = defaultTarget();
  const std::vector<double> start = target.startVector();
  for (auto _ : state) {
    benchmark::DoNotOptimize(target.fitCost(start));
  }
}

class AdviseReporter : public MedianReporter {
  void summarize() override {
    const double fit = cpuTime("advise");
    const double cost = cpuTime("fitCost");
    std::printf("advise median %.2f ms (%llu cost evaluations), fitCost median %.4f ms\n", fit,
                static_cast<unsigned long long>(fitEvaluations), cost);
    printRatio("one advise fit to one fitCost", fit / cost);
  }
};

BENCHMARK(advise)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(fitCost)->Unit(benchmark::kMillisecond)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  AdviseReporter reporter;
  return runWithReporter(argc, argv, reporter);
}
