// Demodulator samples that the simulated server streams on loopback to a
// client that only reads, against the raw loopback bandwidth of a plain
// socket pair that moves bytes in the server's write size into the same read
// buffer. The client's own benchmarks are judged against both figures.
#include <memory>

#include "loopback_baseline.hpp"
#include "qvn/qv_types.h"
#include "stream_client.hpp"

namespace {

using namespace qvn::bench;

// Samples made due per iteration: 16 MiB of records.
constexpr std::uint64_t kSamplesPerIteration = kLoopbackBytesPerIteration / sizeof(QVDemodSample);

// The clock stays one iteration ahead of the reader, so that the server
// always has samples due and never idles between iterations.
void serverStream(benchmark::State& state) {
  try {
    auto clock = std::make_shared<qvn::simserver::ManualClock>();
    qvn::simserver::SimServerOptions options;
    options.clock = clock;
    qvn::simserver::SimServer server(options);
    StreamClient client(server.port(), *clock);
    client.advance(kSamplesPerIteration);
    std::uint64_t awaited = 0;
    const StreamCounter before = client.counter();
    for (auto _ : state) {
      client.advance(kSamplesPerIteration);
      awaited += kSamplesPerIteration;
      client.readSamples(awaited);
    }
    const std::uint64_t samples = client.counter().samples() - before.samples();
    state.SetBytesProcessed(static_cast<std::int64_t>(client.counter().bytes() - before.bytes()));
    state.counters["samples/s"] =
        benchmark::Counter(static_cast<double>(samples), benchmark::Counter::kIsRate);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

BENCHMARK(rawLoopback)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(serverStream)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter("serverStream", "server stream");
  return runWithReporter(argc, argv, reporter);
}
