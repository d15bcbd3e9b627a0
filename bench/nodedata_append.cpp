// Equisampled append of one 4 MiB event of demodulator samples (65,536
// samples) to a node, without and with sample-loss detection, against a
// plain memcpy of the same bytes.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "nodedata/qv_data.hpp"
#include "run_with_reporter.hpp"

namespace {

constexpr std::size_t kSamples = QV_EVENT_DATA_SIZE / sizeof(QVDemodSample);

const QVEvent& demodulatorEvent() {
  static const std::unique_ptr<QVEvent> event = [] {
    auto e = std::make_unique<QVEvent>();
    e->valueType = QV_VALUE_TYPE_DEMOD_SAMPLE;
    e->count = static_cast<std::uint32_t>(kSamples);
    std::strcpy(e->path, "/dev1/demods/0/sample");
    e->value = e->data;
    for (std::size_t i = 0; i < kSamples; ++i) {
      const QVDemodSample sample{1000 + 100 * i, 0.5, -0.5, 1e5, 0.1, 0, 0, 0.0, 0.0};
      std::memcpy(e->data + i * sizeof(sample), &sample, sizeof(sample));
    }
    return e;
  }();
  return *event;
}

void memcpyEvent(benchmark::State& state) {
  const QVEvent& event = demodulatorEvent();
  std::vector<std::uint8_t> target(QV_EVENT_DATA_SIZE);
  for (auto _ : state) {
    std::memcpy(target.data(), event.data, QV_EVENT_DATA_SIZE);
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * QV_EVENT_DATA_SIZE));
}

// Arg 0: no detection; 1: detection and filling on.
void appendEquisampled(benchmark::State& state) {
  const QVEvent& event = demodulatorEvent();
  qvn::qvData<qvn::CoreDemodSample> node(true);
  node.ensureChunkCount(1);
  node.setDetectSampleLoss(state.range(0) != 0);
  node.setFillMissingSamples(state.range(0) != 0);
  auto& samples = node.lastChunk().samples;
  samples.reserve(kSamples);
  for (auto _ : state) {
    // The chunk keeps its storage, as a recycled chunk of a stream does.
    samples.clear();
    node.lossDetector() = {};
    node.appendData(event);
    benchmark::DoNotOptimize(samples.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * QV_EVENT_DATA_SIZE));
}

BENCHMARK(memcpyEvent)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(appendEquisampled)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Repetitions(5);

// Prints each append's speed as a fraction of the memcpy's.
class RatioReporter : public MedianReporter {
  void summarize() override {
    const double copy = realTime("memcpyEvent");
    for (const char* name : {"appendEquisampled/0", "appendEquisampled/1"}) {
      std::printf("%s %.1f us, memcpy %.1f us\n", name, realTime(name), copy);
      printRatio(std::string(name) + " speed to memcpy", copy / realTime(name));
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  return runWithReporter(argc, argv, reporter);
}
