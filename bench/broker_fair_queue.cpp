// Putting 4 MiB of demodulator samples (as the demodulator vectors a kernel
// streams, 256 or 4096 samples each) into the broker's fair queue and
// polling them all out again into events, against a memcpy of the same
// sample bytes. The messages are built once; every iteration copies them into
// a new queue, as the subscription server's puts do, and drains it.

#include <benchmark/benchmark.h>

#include <capnp/message.h>
#include <kj/async.h>
#include <kj/timer.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "broker/fair_queue.hpp"
#include "run_with_reporter.hpp"
#include "simserver/capnp_values.hpp"

namespace {

constexpr std::size_t kSampleBytes = 4 << 20;

std::vector<std::unique_ptr<capnp::MallocMessageBuilder>> demodValues(std::size_t perValue) {
  std::vector<QVDemodSample> samples(perValue);
  for (std::size_t i = 0; i < perValue; ++i) {
    samples[i].timestamp = i;
    samples[i].x = 0.5 * static_cast<double>(i);
    samples[i].y = -samples[i].x;
  }
  std::vector<std::unique_ptr<capnp::MallocMessageBuilder>> messages;
  for (std::size_t bytes = 0; bytes < kSampleBytes; bytes += perValue * 2 * sizeof(double)) {
    messages.push_back(std::make_unique<capnp::MallocMessageBuilder>());
    auto root = messages.back()->initRoot<qvn_capnp::AnnotatedValue>();
    root.initMetadata().setPath("/dev1/demods/0/sample");
    root.getMetadata().setTimestamp(bytes);
    qvn::simserver::toDemodVector(samples.data(), perValue, 8, root.initValue());
  }
  return messages;
}

void memcpySamples(benchmark::State& state) {
  std::vector<std::uint8_t> source(kSampleBytes, 1);
  std::vector<std::uint8_t> target(kSampleBytes);
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), kSampleBytes);
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
}

// Arg: samples per value.
void putAndPopulate(benchmark::State& state) {
  const auto messages = demodValues(static_cast<std::size_t>(state.range(0)));
  kj::EventLoop loop;
  kj::WaitScope waitScope(loop);
  kj::TimerImpl timer(kj::origin<kj::TimePoint>());
  auto event = std::make_unique<QVEvent>();
  std::size_t polls = 0;
  for (auto _ : state) {
    qvn::broker::FairQueue queue(timer, std::make_unique<QVAPIVersion_enum>(QV_API_LEVEL_6),
                                 320000000);
    for (const auto& message : messages) {
      queue.put(message->getRoot<qvn_capnp::AnnotatedValue>().asReader());
    }
    for (;;) {
      event->count = 0;
      auto done = queue.populate(*event, std::chrono::milliseconds(1));
      if (!done.poll(waitScope)) {
        break;
      }
      done.wait(waitScope).get();
      benchmark::DoNotOptimize(event->data);
      ++polls;
    }
  }
  state.counters["polls"] = static_cast<double>(polls) / static_cast<double>(state.iterations());
}

BENCHMARK(memcpySamples)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(putAndPopulate)->Arg(256)->Arg(4096)->Unit(benchmark::kMicrosecond)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  RatioToBaselineReporter reporter(
      "memcpySamples", {"putAndPopulate/256", "putAndPopulate/4096"}, true);
  return runWithReporter(argc, argv, reporter);
}
