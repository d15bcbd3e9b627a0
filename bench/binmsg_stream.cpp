// Streamed demodulator samples per second from the simulated data server on
// loopback: through BinmsgConnection's connect-subscribe-poll, and to a plain
// socket reader that only reads the frames, which is what the server alone
// can deliver. The connection's run reports its rate as a fraction of the
// reader's. Each iteration moves the devices' clock on by one batch of
// samples and takes them all; a batch that does not arrive within the limit
// ends the run with an error instead of a hang.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "binmsg/binmsg_connection.hpp"
#include "run_with_reporter.hpp"
#include "simserver/sim_server.hpp"
#include "stream_client.hpp"

namespace {

using namespace qvn::bench;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kBatch = 65536;
// Samples per second of the server to the plain reader, measured earlier in
// the same run; 0 until then.
double serverOnlyRate = 0;

struct Server {
  std::shared_ptr<qvn::simserver::ManualClock> clock =
      std::make_shared<qvn::simserver::ManualClock>();
  qvn::simserver::SimServer server{[this] {
    qvn::simserver::SimServerOptions options;
    options.clock = clock;
    return options;
  }()};
};

// Runs the loop, taking one batch per iteration with take(); returns the
// samples per second, or 0 after an error.
template <class Take>
double runBatches(benchmark::State& state, qvn::simserver::ManualClock& clock, Take&& take) {
  std::uint64_t samples = 0;
  const Clock::time_point start = Clock::now();
  for (auto _ : state) {
    clock.advance(kBatch * kTicksPerSample);
    const Clock::time_point deadline = Clock::now() + kLimit;
    std::uint64_t batch = 0;
    while (batch < kBatch) {
      if (Clock::now() > deadline) {
        state.SkipWithError("a batch did not arrive in time");
        return 0;
      }
      batch += take();
    }
    samples += batch;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  state.counters["samples_per_s"] =
      benchmark::Counter(static_cast<double>(samples), benchmark::Counter::kIsRate);
  return seconds > 0 ? static_cast<double>(samples) / seconds : 0;
}

void serverOnly(benchmark::State& state) {
  Server server;
  try {
    StreamClient client(server.server.port(), *server.clock);
    serverOnlyRate = runBatches(state, *server.clock, [&] { return client.receiveSamples(); });
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

void connectSubscribePoll(benchmark::State& state) {
  Server server;
  qvn::binmsg::BinmsgConnection connection;
  const std::unique_ptr<QVEvent> event(new QVEvent());
  try {
    connection.connect("127.0.0.1", server.server.port(), QV_API_LEVEL_6);
    connection.subscribe(qvn::NodePath(kSamplePath));
    const double rate = runBatches(state, *server.clock, [&]() -> std::uint64_t {
      connection.poll(*event, std::chrono::milliseconds(100));
      return event->valueType == QV_VALUE_TYPE_DEMOD_SAMPLE ? event->count : 0;
    });
    if (rate > 0 && serverOnlyRate > 0) {
      state.counters["of_server_only"] = rate / serverOnlyRate;
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

BENCHMARK(serverOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(connectSubscribePoll)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::ConsoleReporter reporter;
  return runWithReporter(argc, argv, reporter);
}
