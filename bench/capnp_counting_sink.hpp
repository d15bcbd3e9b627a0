#pragma once

// What the Cap'n Proto streaming benchmarks share: a sink that counts the
// demodulator samples of the vectors it is handed, and the batch loop that
// turns the client's loop until each batch has arrived.

#include <cstddef>
#include <cstdint>

#include "batch_run.hpp"
#include "capnp/sink.hpp"
#include "foundation/kj_asio/thread_local_execution_context.hpp"
#include "qvn/session/session_protocol.capnp.h"

namespace qvn::bench {

// Bytes of a demodulator vector's extra header; each sample is one complex
// value of 16 bytes.
constexpr std::size_t kDemodHeaderBytes = 48;

class CountingSink final : public Sink<qvn_capnp::AnnotatedValue::Reader> {
 public:
  void put(const qvn_capnp::AnnotatedValue::Reader& value) override {
    samples += (value.getValue().getVectorData().getData().size() - kDemodHeaderBytes) / 16;
  }
  std::uint64_t samples = 0;
};

// Batches of samples delivered into the sink by the context's loop; the loop
// sleeps 100 us when a turn brought nothing, so that it does not spin
// against the server.
inline void runSinkBatches(benchmark::State& state, simserver::ManualClock& clock,
                           kj_asio::ThreadLocalExecutionContext& context, CountingSink& sink) {
  kj::WaitScope& waitScope = context.getWaitScope();
  std::uint64_t taken = 0;
  runBatches(state, clock, [&] {
    waitScope.poll();
    if (sink.samples == taken) {
      context.getTimer().afterDelay(100 * kj::MICROSECONDS).wait(waitScope);
    }
    const std::uint64_t fresh = sink.samples - taken;
    taken = sink.samples;
    return fresh;
  });
}

}  // namespace qvn::bench
