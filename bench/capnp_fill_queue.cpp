// Filling events from a path's queue of 4 MiB of streamed doubles (524,288
// values, each its own owned stream value as the broker's queue keeps them),
// at API level 1 (one event of plain values) and 6 (two events of stamped
// records), against a memcpy of the same 4 MiB. The queue is rebuilt for
// every iteration; only the fills and the removal of the finished values are
// timed.

#include <benchmark/benchmark.h>

#include <capnp/message.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "capnp_session/event_writers.hpp"
#include "run_with_reporter.hpp"

namespace {

constexpr std::size_t kValues = QV_EVENT_DATA_SIZE / sizeof(double);
const std::string kPath = "/dev1/demods/0/sample/x";

std::deque<qvn::OwnedStreamValue> queueOfDoubles() {
  std::deque<qvn::OwnedStreamValue> queue;
  capnp::MallocMessageBuilder message;
  auto value = message.initRoot<qvn_capnp::AnnotatedValue>();
  value.initMetadata().setPath(kPath);
  for (std::size_t i = 0; i < kValues; ++i) {
    value.getMetadata().setTimestamp(1000 + i);
    value.initValue().setDouble(0.5 * static_cast<double>(i));
    queue.emplace_back(value.asReader());
  }
  return queue;
}

void memcpyQueue(benchmark::State& state) {
  std::vector<std::uint8_t> source(QV_EVENT_DATA_SIZE, 1);
  std::vector<std::uint8_t> target(QV_EVENT_DATA_SIZE);
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), QV_EVENT_DATA_SIZE);
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * QV_EVENT_DATA_SIZE));
}

// Arg: the API level.
void fillEventFromQueue(benchmark::State& state) {
  const auto apiLevel = static_cast<std::uint32_t>(state.range(0));
  auto event = std::make_unique<QVEvent>();
  for (auto _ : state) {
    auto queue = queueOfDoubles();
    const auto start = std::chrono::steady_clock::now();
    while (!queue.empty()) {
      const std::size_t finished = qvn::capnp_session::fillEventFromQueue(
          apiLevel, kPath, queue.begin(), queue.end(), *event);
      queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(finished));
      benchmark::DoNotOptimize(event->data);
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * QV_EVENT_DATA_SIZE));
}

BENCHMARK(memcpyQueue)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(fillEventFromQueue)->Arg(1)->Arg(6)->Unit(benchmark::kMicrosecond)->Iterations(10)
    ->Repetitions(5)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  RatioToBaselineReporter reporter(
      "memcpyQueue", {"fillEventFromQueue/1", "fillEventFromQueue/6"}, false);
  return runWithReporter(argc, argv, reporter);
}
