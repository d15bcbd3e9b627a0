// Cost of averaging one full event of demodulator samples (4 MiB, 65536
// samples) into a sweep point's statistics entry, next to a plain loop that
// adds the same x values to one running statistic.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "foundation/running_statistic.hpp"
#include "modules/sweeper/basic_event_statistics.hpp"
#include "nodedata/sample_records.hpp"
#include "run_with_reporter.hpp"

namespace {

constexpr std::uint32_t kSamples = QV_EVENT_DATA_SIZE / sizeof(QVDemodSample);

// Builds the event on first use and hands both benchmarks the same one. It lives on the heap
// because of its 4 MiB, and value points into its own data, so a plain copy of the event would
// still point at the original's samples.
const QVEvent& demodEvent() {
  static const auto event = [] {
    auto made = std::make_unique<QVEvent>();
    made->valueType = QV_VALUE_TYPE_DEMOD_SAMPLE;
    made->count = kSamples;
    made->value = made->data;
    for (std::uint32_t i = 0; i < kSamples; ++i) {
      QVDemodSample s{};
      s.timestamp = 1000 + i;
      s.x = std::cos(0.001 * i);
      s.y = std::sin(0.001 * i);
      s.frequency = 1e5;
      std::memcpy(made->data + i * sizeof s, &s, sizeof s);
    }
    return made;
  }();
  return *event;
}

void plainLoop(benchmark::State& state) {
  const QVEvent& event = demodEvent();
  for (auto _ : state) {
    qvn::RunningStatistic statistic;
    for (std::uint32_t i = 0; i < event.count; ++i) {
      double x = 0.0;
      std::memcpy(&x, event.data + i * sizeof(QVDemodSample) + offsetof(QVDemodSample, x),
                  sizeof x);
      statistic.add(x);
    }
    // The mean is the only result taken from the loop; without this use the compiler could drop
    // the additions.
    benchmark::DoNotOptimize(statistic.mean);
  }
  state.SetItemsProcessed(state.iterations() * kSamples);
}

void accumulate(benchmark::State& state) {
  const QVEvent& event = demodEvent();
  qvn::BasicEventStatistics<qvn::CoreDemodSample> entry(true, 0, 0, state.range(0) != 0);
  for (auto _ : state) {
    // Each pass replays the same timestamps, 1000 to 66535, so the entry is put back to its start,
    // with a last timestamp of 0 that lies below the first sample's.
    entry.reset();
    entry.setLastTimestamp(0);
    benchmark::DoNotOptimize(entry.accumulate(event, 0, kSamples + 1));
  }
  state.SetItemsProcessed(state.iterations() * kSamples);
}

BENCHMARK(plainLoop)->Unit(benchmark::kMicrosecond)->Repetitions(5);
// The argument becomes part of the name, giving accumulate/0 and accumulate/1 as main spells them;
// accumulate turns it into the entry's last constructor argument.
BENCHMARK(accumulate)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  // Arg 1: with the phase unwrapper.
  RatioToBaselineReporter reporter("plainLoop", {"accumulate/1", "accumulate/0"}, true);
  return runWithReporter(argc, argv, reporter);
}
