// Subscribed demodulator samples per second from one simulated Cap'n Proto
// kernel: through an automatic connection that falls back to the broker
// (subscribe, then blocking polls that drain the broker's fair queue), next
// to a Cap'n Proto session connection to the same kernel that delivers into
// a counting sink on its own loop, in the same run. Each iteration moves the
// devices' clock on by one batch of samples and takes them all.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "capnp_counting_sink.hpp"
#include "broker/library_connection_makers.hpp"
#include "capnp_session/capn_proto_connection.hpp"
#include "connection_factory/main_client_connection_factory.hpp"
#include "foundation/kj_asio/thread_local_execution_context.hpp"
#include "paths/vector_element_type.hpp"
#include "run_with_reporter.hpp"
#include "simserver/capnp_server.hpp"

namespace {

using namespace qvn::bench;

// The broker hands each subscribed demodulator vector on as one vector event
// (its blocks 304 bytes apart, the first led by the extra header).
std::uint64_t demodSamplesOf(const QVEvent& event) {
  if (event.valueType != QV_VALUE_TYPE_WMB_DEMODULATOR_VECTOR) {
    return 0;
  }
  const auto* block = static_cast<const QVVectorData*>(event.value);
  std::uint64_t bytes = 0;
  for (std::uint32_t i = 0; i < event.count; ++i, ++block) {
    bytes += std::uint64_t{block->blockElements} * qvn::elementTypeSize(block->vectorElementType);
    if (block->blockNumber == 0) {
      bytes -= kDemodHeaderBytes;
    }
  }
  return bytes / 16;
}

// All devices on the main kernel: the broker has one kernel.
struct OneKernelServer {
  OneKernelServer()
      : server([this] {
          qvn::simserver::SimServerOptions options;
          options.clock = clock;
          options.capnp = true;
          options.capnpOptions.oneKernel = true;
          return options;
        }()) {}
  std::shared_ptr<qvn::simserver::ManualClock> clock =
      std::make_shared<qvn::simserver::ManualClock>();
  qvn::simserver::SimServer server;
};

void brokerSubscribePoll(benchmark::State& state) {
  OneKernelServer one;
  try {
    qvn::MainClientConnectionFactory factory(qvn::libraryConnectionMakers());
    auto connection = factory.makeClientConnection(qvn::ServerKind::automatic);
    connection->connect("127.0.0.1", one.server.capnp().orchestratorPort(), QV_API_LEVEL_6);
    connection->subscribe(qvn::NodePath(kSamplePath));
    const std::unique_ptr<QVEvent> event(new QVEvent());
    runBatches(state, *one.clock, [&]() -> std::uint64_t {
      connection->poll(*event, std::chrono::milliseconds(100));
      return demodSamplesOf(*event);
    });
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

void sessionIntoSink(benchmark::State& state) {
  OneKernelServer one;
  try {
    auto context = qvn::kj_asio::ThreadLocalExecutionContext::getOrCreate();
    kj::WaitScope& waitScope = context->getWaitScope();
    CountingSink sink;
    qvn::capnp_session::CapnProtoConnection connection(context->getNetwork(),
                                                       context->getTimer(), sink);
    connection.connect("127.0.0.1", one.server.capnp().kernelFor("qv").port, QV_API_LEVEL_6)
        .wait(waitScope)
        .get();
    connection.subscribe(qvn::NodePath(kSamplePath)).wait(waitScope).get();
    runSinkBatches(state, *one.clock, *context, sink);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  } catch (const kj::Exception& e) {
    state.SkipWithError(e.getDescription().cStr());
  }
}

BENCHMARK(sessionIntoSink)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
BENCHMARK(brokerSubscribePoll)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);

class RatioReporter : public MedianReporter {
  void summarize() override {
    const double broker = median("brokerSubscribePoll", "samples_per_s");
    const double session = median("sessionIntoSink", "samples_per_s");
    std::printf("broker poll %.2f M samples/s, session into a sink %.2f M samples/s\n",
                broker / 1e6, session / 1e6);
    printRatio("broker subscribe-and-poll to session into a sink", broker / session);
  }
};

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  return runWithReporter(argc, argv, reporter);
}
