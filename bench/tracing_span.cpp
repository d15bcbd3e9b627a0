// Cost of starting and ending one span with tracing disabled (the shared
// no-op tracer and span) and enabled (a recorded span handed to a batch
// processor whose exporter discards), next to an empty function call.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "run_with_reporter.hpp"
#include "tracing/tracing_state.hpp"

namespace {

using namespace qvn::tracing;

__attribute__((noinline)) void emptyFunction(int* value) { benchmark::DoNotOptimize(value); }

void emptyCall(benchmark::State& state) {
  int value = 0;
  for (auto _ : state) {
    emptyFunction(&value);
  }
}

void startAndEnd(benchmark::State& state) {
  auto tracer = python::TracingState::instance().getTracer("bench", "1");
  for (auto _ : state) {
    auto span = tracer->start_span("call", nullptr, nullptr);
    span->end();
    benchmark::DoNotOptimize(span.get());
  }
}

void spanDisabled(benchmark::State& state) {
  python::TracingState::instance().disableTracing();
  startAndEnd(state);
}

class DiscardingExporter : public SpanExporter {
 public:
  ExportResult exportSpans(SpanBatch& batch) override {
    batch.clear();
    return ExportResult::success;
  }
  void shutdown() override {}
};

class DiscardingProcessor : public python::SpanProcessor {
 public:
  std::unique_ptr<qvn::tracing::SpanProcessor> makeProcessor() override {
    return std::make_unique<BatchSpanProcessor>(std::make_unique<DiscardingExporter>(),
                                                BatchSpanProcessorOptions{});
  }
};

void spanEnabled(benchmark::State& state) {
  auto& tracing = python::TracingState::instance();
  if (!tracing.provider()) {
    tracing.configure({}, std::make_shared<DiscardingProcessor>(), false, false, {});
  }
  tracing.enableTracing();
  startAndEnd(state);
  tracing.disableTracing();
}

BENCHMARK(emptyCall)->Repetitions(5);
BENCHMARK(spanDisabled)->Repetitions(5);
BENCHMARK(spanEnabled)->Repetitions(5);

// Prints both span paths as a multiple of the empty call.
class RatioReporter : public MedianReporter {
  void summarize() override {
    const double empty = cpuTime("emptyCall");
    for (const char* name : {"spanDisabled", "spanEnabled"}) {
      std::printf("%s %.1f ns per start and end (CPU), empty call %.2f ns\n", name, cpuTime(name),
                  empty);
      printRatio(std::string(name) + " to an empty call", cpuTime(name) / empty);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  return runWithReporter(argc, argv, reporter);
}
