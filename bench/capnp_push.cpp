// Demodulator samples that a simulated Cap'n Proto kernel pushes through
// StreamingHandle.sendValues to a client that only counts them, against the
// raw loopback bandwidth of a plain socket pair.
#include <capnp/rpc-twoparty.h>
#include <kj/async-io.h>

#include <memory>

#include "loopback_baseline.hpp"
#include "qvn/session/session_protocol.capnp.h"
#include "simserver/capnp_server.hpp"
#include "simserver/sim_server.hpp"
#include "stream_client.hpp"

namespace {

using namespace qvn::bench;

// Bytes of a demodulator vector's extra header; each sample is one complex
// value of 16 bytes.
constexpr std::size_t kHeaderBytes = 48;
// Counts payload alone, 16 bytes to a sample, so the vector headers that also cross the socket are
// extra.
constexpr std::uint64_t kSamplesPerIteration = kLoopbackBytesPerIteration / 16;

// Plain integers are enough: sendValues runs inside the poll and wait calls of the benchmark's own
// thread, which also reads these totals.
struct Count {
  std::uint64_t samples = 0;
  std::uint64_t bytes = 0;
};

class Counter final : public qvn_capnp::StreamingHandle::Server {
 public:
  explicit Counter(Count& count) : count_(count) {}

 protected:
  kj::Promise<void> sendValues(SendValuesContext context) override {
    for (const auto value : context.getParams().getValues()) {
      const std::size_t bytes = value.getValue().getVectorData().getData().size();
      count_.bytes += bytes;
      // The subtraction is unsigned, so a vector must hold at least its header. With 1648 bytes,
      // (1648 - 48) / 16 gives 100 samples.
      count_.samples += (bytes - kHeaderBytes) / 16;
    }
    // Finishing at once adds no delay of the client's own to the sender's flow control.
    return kj::READY_NOW;
  }

 private:
  Count& count_;
};

// The clock stays one iteration ahead of the counter, so that the kernel
// always has samples due.
void capnpPush(benchmark::State& state) {
  try {
    auto clock = std::make_shared<qvn::simserver::ManualClock>();
    qvn::simserver::SimServerOptions options;
    options.clock = clock;
    options.capnp = true;
    qvn::simserver::SimServer server(options);
    auto io = kj::setupAsyncIo();
    auto address = io.provider->getNetwork()
                       .parseAddress("127.0.0.1", server.capnp().kernelFor("dev2345").port)
                       .wait(io.waitScope);
    auto stream = address->connect().wait(io.waitScope);
    kj::byte hello[256];
    // This read completes once all 256 bytes are in. They must be off the stream before
    // TwoPartyClient takes it, or they would be parsed as the start of an RPC message.
    stream->read(hello, sizeof(hello)).wait(io.waitScope);
    capnp::TwoPartyClient rpc(*stream);
    auto session = rpc.bootstrap().castAs<qvn_capnp::Session>();
    Count count;
    auto request = session.subscribeRequest();
    request.initSubscription().setPath(kSamplePath);
    request.getSubscription().setStreamingHandle(kj::heap<Counter>(count));
    if (!request.send().wait(io.waitScope).getResult().isOk()) {
      fail("subscribe");
    }
    // This advance comes on top of the one in the loop: in iteration k the clock has moved k + 1
    // shares while k are awaited.
    clock->advance(kSamplesPerIteration * kTicksPerSample);
    std::uint64_t awaited = 0;
    // Samples that arrived while subscribing are left out of the figures.
    const Count before = count;
    for (auto _ : state) {
      clock->advance(kSamplesPerIteration * kTicksPerSample);
      awaited += kSamplesPerIteration;
      // The target is cumulative, so a surplus carries over: if the first iteration took 1.2
      // shares, the second waits for 0.8.
      while (count.samples - before.samples < awaited) {
        io.waitScope.poll();
        if (count.samples - before.samples < awaited) {
          // The count grows only while the loop turns; waiting on the timer still serves the
          // socket but sleeps when nothing is due.
          io.provider->getTimer().afterDelay(100 * kj::MICROSECONDS).wait(io.waitScope);
        }
      }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(count.bytes - before.bytes));
    state.counters["samples/s"] = benchmark::Counter(
        static_cast<double>(count.samples - before.samples), benchmark::Counter::kIsRate);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  } catch (const kj::Exception& e) {
    state.SkipWithError(e.getDescription().cStr());
  }
}

// Real time, because CPU time would leave out the sleeps between arrivals.
BENCHMARK(rawLoopback)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(capnpPush)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter("capnpPush", "Cap'n Proto pushes");
  return runWithReporter(argc, argv, reporter);
}
