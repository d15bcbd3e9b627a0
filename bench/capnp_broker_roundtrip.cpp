// Blocking round trips of a double read and a synchronous double set on the
// Cap'n Proto road of the simulated server: straight to the kernel through
// the session connection's blocking adapter, through the broker of a client
// session (orchestrator, then kernel), and through the C API of libqvn.so
// on the same broker, each next to a loopback ping-pong of a message of a
// request's size in the same run. The ratios of the medians come last.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "broker/library_connection_makers.hpp"
#include "capnp_client.hpp"
#include "connection_factory/main_client_connection_factory.hpp"
#include "ping_pong.hpp"
#include "process_usage.hpp"
#include "qvn/qv_api.h"
#include "run_with_reporter.hpp"
#include "session/client_session.hpp"

namespace {

constexpr const char* kFreq = "/dev2345/oscs/0/freq";
// A get request of the path and its reply are about this long.
constexpr std::size_t kMessageSize = 128;

qvn::simserver::SimServer& server() { return qvn::bench::capnpSimServer(); }

void pingPong(benchmark::State& state) { qvn::bench::pingPong<kMessageSize>(state); }

struct Kernel {
  qvn::bench::CapnpKernelClient client{server().capnp().kernelFor("dev2345").port};
  const qvn::NodePath path{kFreq};
  double get() { return client.adapter->getDoubleData(path); }
  void set(double value) {
    benchmark::DoNotOptimize(
        client.adapter->setDoubleData(path, value, qvn::SetValueMode::synchronous));
  }
};

struct Broker {
  qvn::MainClientConnectionFactory factory{qvn::libraryConnectionMakers()};
  qvn::ClientSession session{"127.0.0.1", server().capnp().orchestratorPort(),
                             factory.makeClientConnection(qvn::ServerKind::broker),
                             QV_API_LEVEL_6};
  const qvn::NodePath path{kFreq};
  Broker() { session.connect(); }
  double get() { return session.getDouble(path); }
  void set(double value) { benchmark::DoNotOptimize(session.syncSetDouble(path, value)); }
};

struct CApi {
  QVConnectionProxy* conn = nullptr;
  CApi() {
    if (qvAPIInit(&conn) != QV_SUCCESS ||
        qvAPIConnectEx(conn, "127.0.0.1", server().capnp().orchestratorPort(), QV_API_LEVEL_6,
                       nullptr) != QV_SUCCESS) {
      throw std::runtime_error("C API connect to the orchestrator failed");
    }
  }
  ~CApi() {
    qvAPIDisconnect(conn);
    qvAPIDestroy(conn);
  }
  double get() {
    double value = 0;
    check(qvAPIGetValueD(conn, kFreq, &value));
    return value;
  }
  void set(double value) { check(qvAPISyncSetValueD(conn, kFreq, &value)); }
  static void check(QVResult_enum result) {
    if (result != QV_SUCCESS) {
      throw std::runtime_error("C API call failed with " + std::to_string(result));
    }
  }
};

template <class Road>
void get(benchmark::State& state) {
  try {
    Road road;
    const qvn::bench::ProcessUsage usage;
    for (auto _ : state) {
      benchmark::DoNotOptimize(road.get());
    }
    usage.report(state);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

template <class Road>
void set(benchmark::State& state) {
  try {
    Road road;
    double value = 1000;
    const qvn::bench::ProcessUsage usage;
    for (auto _ : state) {
      road.set(value);
      value = value < 2000 ? value + 1 : 1000;
    }
    usage.report(state);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

class RatioReporter final : public MedianReporter {
  // Per call, all threads of the process: switches and CPU time.
  void line(const std::string& name) {
    std::printf("%s median %.2f us, %.2f thread switches, %.1f us CPU\n", name.c_str(),
                realTime(name), median(name, "switches"), median(name, "cpu_us"));
  }

  void summarize() override {
    const double base = realTime("pingPong");
    line("pingPong");
    for (const char* call : {"get", "set"}) {
      for (const char* road : {"Kernel", "Broker", "CApi"}) {
        line(std::string(call) + "<" + road + ">");
      }
    }
    for (const char* call : {"get", "set"}) {
      for (const char* road : {"Kernel", "Broker", "CApi"}) {
        const std::string name = std::string(call) + "<" + road + ">";
        printRatio(name + " round trip to ping-pong", realTime(name) / base);
      }
    }
  }
};

BENCHMARK(pingPong)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5);
BENCHMARK_TEMPLATE(get, Kernel)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5);
BENCHMARK_TEMPLATE(get, Broker)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5);
BENCHMARK_TEMPLATE(get, CApi)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5);
BENCHMARK_TEMPLATE(set, Kernel)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5);
BENCHMARK_TEMPLATE(set, Broker)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5);
BENCHMARK_TEMPLATE(set, CApi)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  return runWithReporter(argc, argv, reporter);
}
