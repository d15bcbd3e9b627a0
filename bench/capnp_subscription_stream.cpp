// Subscribed demodulator samples per second from the simulated server's
// Cap'n Proto kernel through the client's streaming capability
// (SubscriptionServer) into a counting sink, next to the simulated data
// server's demodulator stream read by a plain socket reader (the server-only
// figure of the streaming benchmarks), in the same run. The client subscribes
// through BasicAsyncCapnpConnection on its own loop; the kernel pushes
// vectors of samples with the protocol's streaming flow control, so its own
// encoding is part of the figure.

#include <benchmark/benchmark.h>

#include <memory>

#include "capnp_session/basic_async_capnp_connection.hpp"
#include "capnp_session/rpc_client.hpp"
#include "connection/pre_capnp_handshake.hpp"
#include "foundation/kj_asio/connect.hpp"
#include "foundation/kj_asio/thread_local_execution_context.hpp"
#include "simserver/capnp_server.hpp"
#include "capnp_counting_sink.hpp"
#include "run_with_reporter.hpp"

namespace {

using namespace qvn::bench;

void subscriptionServer(benchmark::State& state) {
  try {
    ManualServer manual(true);
    auto& server = manual.server;
    auto context = qvn::kj_asio::ThreadLocalExecutionContext::getOrCreate();
    kj::WaitScope& waitScope = context->getWaitScope();
    auto stream = qvn::kj_asio::connect(context->getNetwork(), "127.0.0.1",
                                        server.capnp().kernelFor("dev2345").port)
                      .wait(waitScope)
                      .get();
    auto shaken = qvn::PreCapnpHandshake::doClientSideHandshake(
                      kj::mv(stream), qvn::PreCapnpHandshake::ServerType::mxr)
                      .wait(waitScope)
                      .get();
    qvn::kj_asio::RpcClient rpc(kj::mv(shaken.stream), capnp::ReaderOptions());
    qvn::capnp_session::BasicAsyncCapnpConnection connection(
        rpc.bootstrap().castAs<qvn_capnp::Session>(), qvn::Version(1, 4, 0));
    CountingSink sink;
    auto lifetime = connection.subscribe(kSamplePath, sink).wait(waitScope).get();
    runSinkBatches(state, *manual.clock, *context, sink);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  } catch (const kj::Exception& e) {
    state.SkipWithError(e.getDescription().cStr());
  }
}

BENCHMARK(serverOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
BENCHMARK(subscriptionServer)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);

class RatioReporter : public MedianReporter {
  void summarize() override {
    printRatio("subscription to server alone", median("subscriptionServer", "samples_per_s") /
                                                   median("serverOnly", "samples_per_s"));
  }
};

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  return runWithReporter(argc, argv, reporter);
}
