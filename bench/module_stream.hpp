#pragma once

// What the benchmarks of modules fed by the simulated server's streams share:
// a binary-message session, the plain ClientSession::pollEvent loop they
// are measured against, and the measured windows of a started module.

#include <benchmark/benchmark.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <thread>

#include <boost/filesystem/operations.hpp>

#include "binmsg/binmsg_connection.hpp"
#include "modules/framework/core_module.hpp"
#include "session/client_session.hpp"
#include "simserver/sim_server.hpp"

constexpr auto kStreamWindow = std::chrono::seconds(1);

inline std::unique_ptr<qvn::ClientSession> connectBinmsg(const qvn::simserver::SimServer& server) {
  auto session = std::make_unique<qvn::ClientSession>(
      "127.0.0.1", server.port(), std::make_unique<qvn::binmsg::BinmsgConnection>(),
      QV_API_LEVEL_6);
  session->connect();
  return session;
}

// Polls the subscribed session through the measured windows and counts
// `samplesOf` each polled event per second.
inline void plainPollWindows(benchmark::State& state, qvn::ClientSession& session,
                             const std::function<double(const QVEvent&)>& samplesOf) {
  auto event = std::make_unique<QVEvent>();
  event->value = event->data;
  double samples = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < kStreamWindow) {
      if (session.pollEvent(*event, 10)) {
        samples += samplesOf(*event);
      }
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["samples_per_s"] = samples / seconds;
}

// Runs a started module (`begin` sets it up and executes it) and counts the
// samples that `reads` hands out per second of the measured windows.
inline void measureModule(benchmark::State& state, qvn::CoreModule& module,
                          const boost::filesystem::path& folder,
                          const std::function<void()>& begin,
                          const std::function<double()>& reads) {
  try {
    begin();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    reads();
    double samples = 0;
    double seconds = 0;
    for (auto _ : state) {
      const auto start = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(kStreamWindow);
      samples += reads();
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["samples_per_s"] = samples / seconds;
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
  module.requestStop();
  module.join();
  boost::filesystem::remove_all(folder);
}
