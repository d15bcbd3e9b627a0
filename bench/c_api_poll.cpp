// Streamed demodulator samples per second from the simulated data server on
// loopback through the C API's qvAPIPollDataEx (libqvn.so: handle, exception
// barrier, API session, client session), and through the bare
// BinmsgConnection poll beneath it, measured in the same run. The C API's
// rate is printed as a fraction of the connection's, from the medians of all
// repetitions.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "batch_run.hpp"
#include "connection_poll.hpp"
#include "qvn/qv_api.h"
#include "run_with_reporter.hpp"

namespace {

using namespace qvn::bench;

void cApiPoll(benchmark::State& state) {
  ManualServer server;
  QVConnectionProxy* conn = nullptr;
  QVEvent* event = qvAPIAllocateEventEx();
  const std::string path(kSamplePath);
  if (event == nullptr || qvAPIInit(&conn) != QV_SUCCESS) {
    state.SkipWithError("no handle or event");
  } else if (qvAPIConnectEx(conn, "127.0.0.1", server.server.port(), QV_API_LEVEL_6, nullptr) !=
                 QV_SUCCESS ||
             qvAPISubscribe(conn, path.c_str()) != QV_SUCCESS) {
    state.SkipWithError("connect or subscribe failed");
  } else {
    runBatches(state, *server.clock, [&]() -> std::uint64_t {
      if (qvAPIPollDataEx(conn, event, 100) != QV_SUCCESS) {
        return 0;
      }
      return event->valueType == QV_VALUE_TYPE_DEMOD_SAMPLE ? event->count : 0;
    });
  }
  qvAPIDestroy(conn);
  qvAPIDeallocateEventEx(event);
}

BENCHMARK(connectionOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(cApiPoll)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

class RatioReporter : public MedianReporter {
  void summarize() override {
    printRatio("C API poll to connection only", median("cApiPoll", "samples_per_s") /
                                                    median("connectionOnly", "samples_per_s"));
  }
};

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  return runWithReporter(argc, argv, reporter);
}
