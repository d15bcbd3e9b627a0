#pragma once

// The bare binary-message connection polling the demodulator stream of the
// simulated server: the baseline of the layers that stand on it, and the
// subject of the streaming benchmark of the connection itself.

#include <benchmark/benchmark.h>

#include <chrono>
#include <exception>
#include <memory>

#include "batch_run.hpp"
#include "binmsg/binmsg_connection.hpp"

namespace qvn::bench {

inline void connectionOnly(benchmark::State& state) {
  ManualServer server;
  binmsg::BinmsgConnection connection;
  const std::unique_ptr<QVEvent> event(new QVEvent());
  try {
    connection.connect("127.0.0.1", server.server.port(), QV_API_LEVEL_6);
    connection.subscribe(NodePath(kSamplePath));
    runBatches(state, *server.clock, [&]() -> std::uint64_t {
      connection.poll(*event, std::chrono::milliseconds(100));
      return event->valueType == QV_VALUE_TYPE_DEMOD_SAMPLE ? event->count : 0;
    });
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

}  // namespace qvn::bench
