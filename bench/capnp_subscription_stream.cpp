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

#include <chrono>
#include <memory>

#include "capnp_session/basic_async_capnp_connection.hpp"
#include "capnp_session/rpc_client.hpp"
#include "foundation/kj_asio/thread_local_execution_context.hpp"
#include "run_with_reporter.hpp"
#include "stream_client.hpp"

namespace {

using namespace qvn::bench;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kBatch = 65536;
constexpr capnp::uint kValuesPerCall = 1024;
const std::string kPath = "/dev2345/demods/0/sample/x";
double serverOnlyRate = 0;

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
  auto clock = std::make_shared<qvn::simserver::ManualClock>();
  qvn::simserver::SimServerOptions options;
  options.clock = clock;
  qvn::simserver::SimServer server(options);
  try {
    StreamClient client(server.port(), *clock);
    std::uint64_t samples = 0;
    const Clock::time_point start = Clock::now();
    for (auto _ : state) {
      client.advance(kBatch);
      client.readSamples(samples + kBatch);
      samples += kBatch;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    serverOnlyRate = static_cast<double>(samples) / seconds;
    state.counters["values_per_s"] =
        benchmark::Counter(static_cast<double>(samples), benchmark::Counter::kIsRate);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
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
  const Clock::time_point start = Clock::now();
  for (auto _ : state) {
    const std::uint64_t target = sink.count + kBatch;
    for (std::uint64_t sent = 0; sent < kBatch; sent += kValuesPerCall) {
      auto request = streaming.sendValuesRequest();
      auto values = request.initValues(kValuesPerCall);
      for (capnp::uint i = 0; i < kValuesPerCall; ++i) {
        values[i].initMetadata().setPath(kPath);
        values[i].getMetadata().setTimestamp(sent + i);
        values[i].initValue().setDouble(0.5);
      }
      request.send().wait(waitScope);
    }
    const Clock::time_point deadline = Clock::now() + kLimit;
    while (sink.count < target) {
      if (Clock::now() > deadline) {
        state.SkipWithError("the values did not arrive in time");
        return;
      }
      waitScope.poll();
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double rate = static_cast<double>(sink.count) / seconds;
  state.counters["values_per_s"] =
      benchmark::Counter(static_cast<double>(sink.count), benchmark::Counter::kIsRate);
  if (serverOnlyRate > 0) {
    state.counters["of_server_only"] = rate / serverOnlyRate;
  }
}

BENCHMARK(serverOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(subscriptionServer)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::ConsoleReporter reporter;
  return runWithReporter(argc, argv, reporter);
}
