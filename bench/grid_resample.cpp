// Cost of resampling a million samples onto one grid row of 1024 columns,
// next to a plain pass that reads every sample once. Dense data: about a
// thousand samples per grid point, so each point is a mean. The data
// acquisition module's resampler runs the same row (linear), and copies
// every sample onto a row of a million columns (exact).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "modules/daq/data_resampler.hpp"
#include "nodedata/grid_resample_state.hpp"
#include "nodedata/qv_data.hpp"
#include "run_with_reporter.hpp"

namespace {

// Measures how much dearer resampling is than reading the same samples once. For each sample type,
// source() builds one node with a single chunk, and plainPass, resample and rowResample all work
// on that shared node. resample calls the node's own resampling into a second node, while
// rowResample sends a DataResampler through accept to fill a row. RatioReporter then divides the
// median times by that of plainPass, finding them by benchmark name.
constexpr std::uint64_t kSamples = 1000000;
constexpr std::uint64_t kColumns = 1024;
constexpr std::uint64_t kTickStep = 1000;

template <class T>
const qvn::qvData<T>& source() {
  // One static per sample type, filled on the first call. Benchmarks call source() ahead of their
  // loops, so the filling is not timed.
  static const auto node = [] {
    auto made = std::make_unique<qvn::qvData<T>>(true);
    made->growBy(1);
    auto& samples = made->lastChunk().samples;
    samples.resize(kSamples);
    for (std::uint64_t i = 0; i < kSamples; ++i) {
      samples[i].timestamp = 1000000000 + i * kTickStep;
      // The choice has to be made at compile time: with a plain if, both branches would have to
      // compile for both types, whose fields differ.
      if constexpr (std::is_same_v<T, qvn::CoreDouble>) {
        samples[i].value = static_cast<double>(i % 977);
      } else {
        samples[i].x = static_cast<double>(i % 977);
        samples[i].y = static_cast<double>(i % 131);
      }
    }
    return made;
  }();
  return *node;
}

double valueOf(const qvn::CoreDouble& sample) { return sample.value; }
// Adding both components makes the plain pass read x as well as y.
double valueOf(const qvn::CoreDemodSample& sample) { return sample.x + sample.y; }

template <class T>
void plainPass(benchmark::State& state) {
  const auto& samples = source<T>().lastChunk().samples;
  for (auto _ : state) {
    double sum = 0.0;
    for (const T& sample : samples) {
      sum += valueOf(sample);
    }
    // Without this use of the sum the compiler could drop the whole loop.
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kSamples));
}

template <class T>
void resample(benchmark::State& state) {
  const auto& from = source<T>();
  // The target and the grid state live across iterations, unlike the row in rowResample, which is
  // new in each pass.
  qvn::qvData<T> target(true);
  qvn::GridResampleState grid;
  const std::uint64_t start = from.lastChunk().samples.front().timestamp;
  // Integer division: 1,000,000,000 / 1024 gives 976,562 ticks, or about 977 samples per column.
  // The 1024 columns span 999,999,488 ticks, so the grid ends just inside the data's span.
  const std::uint64_t step = kSamples * kTickStep / kColumns;
  for (auto _ : state) {
    target.makeDataChunkResampled(&from, grid, start, step, 0, kColumns, 2, 0, false, 0, 1, 0);
    benchmark::DoNotOptimize(target.lastChunk().samples.data());
  }
  // Counts source samples, not columns, so the item rates compare directly with plainPass.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kSamples));
}

template <class T>
void rowResample(benchmark::State& state, std::int32_t mode) {
  // The cast is legal because the node itself was not created const; source() merely returns a
  // const reference. What is written through it stays on the shared node for later benchmarks of
  // the same type.
  auto& from = const_cast<qvn::qvData<T>&>(source<T>());
  const bool exact = mode == 4;
  qvn::ResampleGrid grid;
  grid.gridStart = from.lastChunk().samples.front().timestamp;
  // In exact mode the column step equals the sample spacing, so sample i, at start + i * 1000,
  // falls on column i and a million columns are needed. Otherwise the grid is the same as in
  // resample.
  grid.columnStep = exact ? kTickStep : kSamples * kTickStep / kColumns;
  grid.columns = exact ? kSamples : kColumns;
  grid.gridMode = mode;
  if (exact) {
    // What a recorded buffer knows of its samples: their spacing and the newest time.
    from.lastChunk().mindelta = kTickStep;
    from.lastChunk().continuousTime = from.lastChunk().samples.back().timestamp;
  }
  const std::vector<std::uint64_t> indices{0};
  for (auto _ : state) {
    // The row is made inside the timed loop, so its allocation is part of the figure; in exact
    // mode that is a million cells.
    qvn::NodeTrigMetaData row(1, grid.columns);
    double frequency = 0.0;
    qvn::DataResampler resampler(row, indices, grid, frequency);
    from.accept(resampler);
    benchmark::DoNotOptimize(row.values[0].data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kSamples));
}

template <class T>
void rowLinear(benchmark::State& state) {
  // Mode 2 is the linear row and mode 4, below, the exact one. The wrappers give both a function
  // name to register.
  rowResample<T>(state, 2);
}
template <class T>
void rowExact(benchmark::State& state) {
  rowResample<T>(state, 4);
}

// The type is spelled with its namespace because the macro puts this text into the benchmark's
// name, and the reporter builds the same string to find it.
BENCHMARK_TEMPLATE(plainPass, qvn::CoreDouble)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK_TEMPLATE(resample, qvn::CoreDouble)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK_TEMPLATE(plainPass, qvn::CoreDemodSample)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK_TEMPLATE(resample, qvn::CoreDemodSample)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK_TEMPLATE(rowLinear, qvn::CoreDouble)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK_TEMPLATE(rowExact, qvn::CoreDouble)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK_TEMPLATE(rowLinear, qvn::CoreDemodSample)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK_TEMPLATE(rowExact, qvn::CoreDemodSample)->Unit(benchmark::kMillisecond)->Repetitions(5);

// Prints each resampling as a multiple of the plain pass over the same samples.
class RatioReporter : public MedianReporter {
  void summarize() override {
    for (const char* type : {"qvn::CoreDouble", "qvn::CoreDemodSample"}) {
      const double plain = realTime(std::string("plainPass<") + type + ">");
      const double grid = realTime(std::string("resample<") + type + ">");
      std::printf("%s 1e6 samples onto 1024 columns: %.2f ms, plain pass %.2f ms\n", type, grid,
                  plain);
      const double linear = realTime(std::string("rowLinear<") + type + ">");
      const double exact = realTime(std::string("rowExact<") + type + ">");
      std::printf("%s acquisition rows: linear %.2f ms, exact %.2f ms\n", type, linear, exact);
      std::printf("%s acquisition rows to plain pass: linear %.2f, exact %.2f\n", type,
                  linear / plain, exact / plain);
      // A ratio of 3 means that resampling took three times as long as reading the samples.
      printRatio(std::string(type) + " resampling to plain pass", grid / plain);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Initialize comes first, since it reads the benchmark flags from the command line that govern
  // the run.
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
