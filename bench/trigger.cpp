// The analog edge evaluator with its low-pass on, over 4 MiB events of
// demodulator samples, next to a plain loop that reads each sample's x from
// the same events.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "modules/trigger/trigger_choice.hpp"
#include "nodedata/event_path.hpp"
#include "run_with_reporter.hpp"

namespace {

constexpr const char* kPath = "/dev1/demods/0/sample";
constexpr double kTimeBase = 1 / 60e6;
// 3750 ticks of 1/60e6 s are 62.5 us, so the stream runs at 16000 samples per second.
constexpr std::uint64_t kTicksPerSample = 3750;
constexpr std::size_t kSamples = QV_EVENT_DATA_SIZE / sizeof(QVDemodSample);

// Events of consecutive samples; `first` is the first sample's index.
void fillEvent(QVEvent& event, std::uint64_t first) {
  event.valueType = QV_VALUE_TYPE_DEMOD_SAMPLE;
  event.count = static_cast<std::uint32_t>(kSamples);
  event.value = event.data;
  qvn::setEventPath(event, kPath);
  for (std::size_t k = 0; k < kSamples; ++k) {
    QVDemodSample s{};
    const double n = static_cast<double>(first + k);
    // Index and time run on across events: the first event ends at 65536 * 3750 and the second
    // starts at 65537 * 3750, one step later. The + 1 keeps the very first timestamp above 0.
    s.timestamp = (first + k + 1) * kTicksPerSample;
    s.x = std::sin(0.01 * n) + 0.2 * std::sin(1.7 * n);
    s.y = 0.5;
    std::memcpy(event.data + k * sizeof(s), &s, sizeof(s));
  }
}

void analogEdgeWithLowpass(benchmark::State& state) {
  qvn::TriggerSettings settings(0);
  settings.nodePath = kPath;
  settings.signalIndex = 0;
  settings.bandwidth = 100;
  settings.holdoffTime = 0.001;
  settings.endless = true;
  // One evaluator takes all events of a run as a stream without gaps, which is why first grows by
  // kSamples per iteration.
  const auto trigger = qvn::makeTriggerEvaluator(qvn::TriggerModule::dataAcquisition, kPath,
                                                 QV_VALUE_TYPE_DEMOD_SAMPLE, kTimeBase, &settings);
  auto event = std::make_unique<QVEvent>();
  std::uint64_t first = 0;
  qvn::TriggerQueue queue;
  qvn::qvDataChunk<qvn::CoreDouble> lowpass;
  std::uint64_t triggers = 0;
  for (auto _ : state) {
    // Filling an event costs two sines per sample and is no part of the measured work, so it
    // happens off the clock. The queue is emptied here so that its size after evaluate counts this
    // event's triggers alone.
    state.PauseTiming();
    fillEvent(*event, first);
    first += kSamples;
    queue.clear();
    lowpass.samples.clear();
    state.ResumeTiming();
    trigger->evaluate(*event, queue, 1, 0);
    trigger->takeLowpassSamples(lowpass);
    triggers += queue.size();
  }
  // A plain total over the run's iterations, not a rate.
  state.counters["triggers"] = static_cast<double>(triggers);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kSamples));
}

// Walks the same series of events as the evaluator, with the same pauses around filling them, so
// that the two times can be compared.
void readEachX(benchmark::State& state) {
  auto event = std::make_unique<QVEvent>();
  std::uint64_t first = 0;
  double sum = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    fillEvent(*event, first);
    first += kSamples;
    state.ResumeTiming();
    for (std::size_t k = 0; k < event->count; ++k) {
      double x = 0.0;
      std::memcpy(&x, event->data + k * sizeof(QVDemodSample) + offsetof(QVDemodSample, x),
                  sizeof(x));
      sum += x;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kSamples));
}

// The fixed count makes both benchmarks cover the same 50 events, 50 * 65536 = 3276800 samples per
// repetition; summarize relies on times in microseconds.
BENCHMARK(readEachX)->Unit(benchmark::kMicrosecond)->Iterations(50)->Repetitions(5);
BENCHMARK(analogEdgeWithLowpass)->Unit(benchmark::kMicrosecond)->Iterations(50)->Repetitions(5);

class RatioReporter : public MedianReporter {
  void summarize() override {
    const double plain = cpuTime("readEachX");
    const double evaluator = cpuTime("analogEdgeWithLowpass");
    // evaluator is in microseconds per event: 1000 us, for example, would give 65536 / 0.001 =
    // 6.55e7 samples per second.
    const double perSecond = static_cast<double>(kSamples) / (evaluator * 1e-6);
    std::printf("Analog edge trigger with low-pass: %.3g samples/s (%.1f us per 4 MiB event); "
                "reading x alone: %.1f us\n",
                perSecond, evaluator, plain);
    printRatio("analog edge trigger with low-pass to reading x", evaluator / plain);
  }
};

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  return runWithReporter(argc, argv, reporter);
}
