#pragma once

// The batch loop of the streaming benchmarks: each iteration moves the
// simulated devices' clock on by one batch of demodulator samples and takes
// one batch; a batch that does not arrive within the limit ends the run with
// an error instead of a hang.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>

#include "simserver/sim_server.hpp"
#include "stream_client.hpp"

namespace qvn::bench {

constexpr std::uint64_t kBatch = 65536;
// Batches taken before the timing starts: 32 MiB of samples, more than all
// receive buffers of a session hold.
constexpr std::uint64_t kWarmUpBatches = 8;

// A simulated server on a manual clock, with its Cap'n Proto side when asked.
struct ManualServer {
  explicit ManualServer(bool capnp = false)
      : server([this, capnp] {
          simserver::SimServerOptions options;
          options.clock = clock;
          options.capnp = capnp;
          return options;
        }()) {}
  std::shared_ptr<simserver::ManualClock> clock = std::make_shared<simserver::ManualClock>();
  simserver::SimServer server;
};

// Runs the loop, taking samples with take() until each batch is complete;
// returns the samples per second, or 0 after an error.
template <class Take>
double runBatches(benchmark::State& state, simserver::ManualClock& clock, Take&& take) {
  using Clock = std::chrono::steady_clock;
  // Moves the clock on by one batch and takes one; false after an error.
  auto batchOnce = [&](std::uint64_t& samples) {
    clock.advance(kBatch * kTicksPerSample);
    const Clock::time_point deadline = Clock::now() + kLimit;
    std::uint64_t batch = 0;
    while (batch < kBatch) {
      if (Clock::now() > deadline) {
        state.SkipWithError("a batch did not arrive in time");
        return false;
      }
      batch += take();
    }
    samples += batch;
    return true;
  };
  // The clock stays one batch ahead of what was taken, so that the server
  // always has samples due: the figure is the stream's rate, not the time a
  // server takes to notice a clock that jumped while it slept.
  clock.advance(kBatch * kTicksPerSample);
  // The first batches touch the buffers of both ends for the first time,
  // which on some machines costs more than the stream itself: untimed.
  std::uint64_t samples = 0;
  for (std::uint64_t i = 0; i < kWarmUpBatches; ++i) {
    if (!batchOnce(samples)) {
      return 0;
    }
  }
  samples = 0;
  const Clock::time_point start = Clock::now();
  for (auto _ : state) {
    if (!batchOnce(samples)) {
      return 0;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  state.counters["samples_per_s"] =
      benchmark::Counter(static_cast<double>(samples), benchmark::Counter::kIsRate);
  return seconds > 0 ? static_cast<double>(samples) / seconds : 0;
}

// The simulated server's stream read by a bare client: the baseline of the
// streaming benchmarks.
inline void serverOnly(benchmark::State& state) {
  ManualServer server;
  try {
    StreamClient client(server.server.port(), *server.clock);
    runBatches(state, *server.clock, [&] { return client.receiveSamples(); });
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

}  // namespace qvn::bench
