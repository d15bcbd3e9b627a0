// Streamed demodulator samples per second from the simulated data server on
// loopback: through BinmsgConnection's connect-subscribe-poll, and to a plain
// socket reader that only reads the frames, which is what the server alone
// can deliver, next to the raw loopback bandwidth. The connection's rate is
// printed as a fraction of both, from the medians of all repetitions. Each iteration moves the devices' clock on by one batch of
// samples and takes them all; a batch that does not arrive within the limit
// ends the run with an error instead of a hang.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "batch_run.hpp"
#include "connection_poll.hpp"
#include "loopback_baseline.hpp"
#include "run_with_reporter.hpp"
#include "simserver/sim_server.hpp"

namespace {

using namespace qvn::bench;

BENCHMARK(rawLoopback)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(serverOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(connectionOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

class StreamRatioReporter : public MedianReporter {
  void summarize() override {
    const double server = median("serverOnly", "samples_per_s");
    const double poll = median("connectionOnly", "samples_per_s");
    const double raw = median("rawLoopback", "bytes_per_second");
    std::printf("poll %.2f M samples/s, server alone %.2f M samples/s, raw loopback %.0f MB/s\n",
                poll / 1e6, server / 1e6, raw / 1e6);
    printRatio("poll to server alone", poll / server);
    printRatio("poll to raw loopback, in sample bytes", poll * sizeof(QVDemodSample) / raw);
  }
};

}  // namespace

int main(int argc, char** argv) {
  StreamRatioReporter reporter;
  return runWithReporter(argc, argv, reporter);
}
