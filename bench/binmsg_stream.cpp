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

#include "batch_run.hpp"
#include "binmsg/binmsg_connection.hpp"
#include "run_with_reporter.hpp"
#include "simserver/sim_server.hpp"

namespace {

using namespace qvn::bench;

// Samples per second of the server to the plain reader, measured earlier in
// the same run; 0 until then.
double serverOnlyRate = 0;

void serverOnly(benchmark::State& state) {
  ManualServer server;
  try {
    StreamClient client(server.server.port(), *server.clock);
    serverOnlyRate = runBatches(state, *server.clock, [&] { return client.receiveSamples(); });
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

void connectSubscribePoll(benchmark::State& state) {
  ManualServer server;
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
