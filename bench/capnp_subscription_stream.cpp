// Subscribed values per second from a kernel through the client's streaming
// capability (SubscriptionServer) into a counting sink, next to the simulated
// data server's demodulator stream read by a plain socket reader (the
// server-only figure of the streaming benchmarks), in the same run. The
// kernel is an in-process Session server on the other end of a stream on the
// same loop: it subscribes through BasicAsyncCapnpConnection and pushes
// batches of 1,024 doubles with the protocol's streaming flow control, so its
// own encoding is part of the figure.

#include <benchmark/benchmark.h>

#include <capnp/rpc-twoparty.h>

#include <memory>

#include "capnp_session/basic_async_capnp_connection.hpp"
#include "capnp_session/rpc_client.hpp"
#include "foundation/kj_asio/thread_local_execution_context.hpp"
#include "batch_run.hpp"
#include "run_with_reporter.hpp"

namespace {

using namespace qvn::bench;

constexpr capnp::uint kValuesPerCall = 1024;
const std::string kPath = "/dev2345/demods/0/sample/x";

class CountingSink final : public qvn::Sink<qvn_capnp::AnnotatedValue::Reader> {
 public:
  void put(const qvn_capnp::AnnotatedValue::Reader&) override { ++count; }
  std::uint64_t count = 0;
};

// Keeps the streaming handle of the one subscription it is asked for.
class Kernel final : public qvn_capnp::Session::Server {
 public:
  explicit Kernel(kj::Maybe<qvn_capnp::StreamingHandle::Client>& handle) : handle_(handle) {}

 protected:
  kj::Promise<void> subscribe(SubscribeContext context) override {
    handle_ = context.getParams().getSubscription().getStreamingHandle();
    context.getResults().initResult().initOk();
    return kj::READY_NOW;
  }

 private:
  kj::Maybe<qvn_capnp::StreamingHandle::Client>& handle_;
};

struct KernelEnd {
  KernelEnd(kj::Own<kj::AsyncIoStream> stream,
            kj::Maybe<qvn_capnp::StreamingHandle::Client>& handle)
      : stream(kj::mv(stream)),
        network(*this->stream, capnp::rpc::twoparty::Side::SERVER),
        rpc(capnp::makeRpcServer(network, kj::heap<Kernel>(handle))) {}
  kj::Own<kj::AsyncIoStream> stream;
  capnp::TwoPartyVatNetwork network;
  capnp::RpcSystem<capnp::rpc::twoparty::VatId> rpc;
};

void serverOnly(benchmark::State& state) {
  ManualServer server;
  try {
    StreamClient client(server.server.port(), *server.clock);
    runBatches(state, *server.clock, [&] { return client.receiveSamples(); });
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

// The kernel pushes one call's worth of values; what reached the sink since.
std::uint64_t pushCall(qvn_capnp::StreamingHandle::Client& streaming, CountingSink& sink,
                       kj::WaitScope& waitScope) {
  const std::uint64_t before = sink.count;
  auto request = streaming.sendValuesRequest();
  auto values = request.initValues(kValuesPerCall);
  for (capnp::uint i = 0; i < kValuesPerCall; ++i) {
    values[i].initMetadata().setPath(kPath);
    values[i].getMetadata().setTimestamp(before + i);
    values[i].initValue().setDouble(0.5);
  }
  request.send().wait(waitScope);
  waitScope.poll();
  return sink.count - before;
}

void subscriptionServer(benchmark::State& state) {
  auto context = qvn::kj_asio::ThreadLocalExecutionContext::getOrCreate();
  kj::WaitScope& waitScope = context->getWaitScope();
  auto pipe = kj::newTwoWayPipe();
  kj::Maybe<qvn_capnp::StreamingHandle::Client> handle;
  KernelEnd kernel(kj::mv(pipe.ends[1]), handle);
  qvn::kj_asio::RpcClient rpc(kj::mv(pipe.ends[0]), capnp::ReaderOptions());
  qvn::capnp_session::BasicAsyncCapnpConnection connection(
      rpc.bootstrap().castAs<qvn_capnp::Session>(), qvn::Version(1, 4, 0));
  CountingSink sink;
  auto lifetime = connection.subscribe(kPath, sink).wait(waitScope).get();
  auto& streaming = KJ_ASSERT_NONNULL(handle);
  // The batch loop moves a clock on; this kernel pushes without one.
  qvn::simserver::ManualClock unused;
  runBatches(state, unused, [&] { return pushCall(streaming, sink, waitScope); });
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
