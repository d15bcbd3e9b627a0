// Streamed demodulator samples per second from the simulated data server on
// loopback: through ClientSession::poll into node trees, and through the
// bare BinmsgConnection poll that the session stands on, measured in the
// same run. The session's rate is printed as a fraction of the
// connection's, from the medians of all repetitions. Each iteration moves the devices' clock on by one batch of
// samples and takes them all; a batch that does not arrive within the limit
// ends the run with an error instead of a hang.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "batch_run.hpp"
#include "connection_poll.hpp"
#include "nodedata/qv_data.hpp"
#include "run_with_reporter.hpp"
#include "session/client_session.hpp"
#include "simserver/sim_server.hpp"

namespace {

using namespace qvn::bench;

// One poll step per call (recording time 0), each into a new tree.
void sessionPoll(benchmark::State& state) {
  ManualServer server;
  qvn::ClientSession session("127.0.0.1", server.server.port(),
                             std::make_unique<qvn::binmsg::BinmsgConnection>(), QV_API_LEVEL_6);
  try {
    session.connect();
    session.subscribe(qvn::NodePath(kSamplePath));
    runBatches(state, *server.clock, [&]() -> std::uint64_t {
      const qvn::NodeTree tree = session.poll(0, 100, 0);
      const auto found = tree.find(kSamplePath);
      if (found == tree.end()) {
        return 0;
      }
      std::uint64_t count = 0;
      for (const auto& chunk :
           dynamic_cast<const qvn::qvData<qvn::CoreDemodSample>&>(*found->second).chunks()) {
        count += chunk->samples.size();
      }
      return count;
    });
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

BENCHMARK(connectionOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(sessionPoll)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

class RatioReporter : public MedianReporter {
  void summarize() override {
    printRatio("session poll to connection only", median("sessionPoll", "samples_per_s") /
                                                      median("connectionOnly", "samples_per_s"));
  }
};

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  return runWithReporter(argc, argv, reporter);
}
