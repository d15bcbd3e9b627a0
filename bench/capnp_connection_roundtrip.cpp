// Blocking round trips of one double read and one plain double set through
// the Cap'n Proto connection behind its blocking adapter, next to the same
// calls over the binary-message connection, both on one simulated server.
// After the table, the ratio of the medians of real time per call.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "binmsg/binmsg_connection.hpp"
#include "capnp_client.hpp"
#include "run_with_reporter.hpp"

namespace {

const qvn::NodePath kFreq("/dev2345/oscs/0/freq");

qvn::simserver::SimServer& server() { return qvn::bench::capnpSimServer(); }

struct CapnpClient : qvn::bench::CapnpKernelClient {
  CapnpClient() : CapnpKernelClient(server().capnp().kernelFor("dev2345").port) {}
};

struct BinmsgClient {
  qvn::binmsg::BinmsgConnection connection;
  BinmsgClient() { connection.connect("127.0.0.1", server().port(), QV_API_LEVEL_6); }
};

template <class Client, class Call>
void roundTrips(benchmark::State& state, Call call) {
  try {
    Client client;
    double value = 1000;
    for (auto _ : state) {
      call(client, value);
      value = value < 2000 ? value + 1 : 1000;
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

qvn::ClientConnection& of(CapnpClient& client) { return *client.adapter; }
qvn::ClientConnection& of(BinmsgClient& client) { return client.connection; }

template <class Client>
void getDouble(benchmark::State& state) {
  roundTrips<Client>(state, [](Client& client, double) {
    benchmark::DoNotOptimize(of(client).getDoubleData(kFreq));
  });
}

template <class Client>
void setDouble(benchmark::State& state) {
  roundTrips<Client>(state, [](Client& client, double value) {
    benchmark::DoNotOptimize(of(client).setDoubleData(kFreq, value, qvn::SetValueMode::plain));
  });
}

// Prints Cap'n Proto against binary messages, from the medians of real time.
class RatioReporter final : public MedianReporter {
 protected:
  void summarize() override {
    for (const char* call : {"getDouble", "setDouble"}) {
      const double capnp = realTime(std::string(call) + "<CapnpClient>");
      const double binmsg = realTime(std::string(call) + "<BinmsgClient>");
      if (capnp > 0 && binmsg > 0) {
        std::printf("%s: Cap'n Proto %.1f us/call, binary messages %.1f us/call\n", call, capnp,
                    binmsg);
        printRatio(std::string(call) + " Cap'n Proto to binary messages", capnp / binmsg);
      }
    }
  }
};

BENCHMARK_TEMPLATE(getDouble, CapnpClient)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5);
BENCHMARK_TEMPLATE(getDouble, BinmsgClient)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5);
BENCHMARK_TEMPLATE(setDouble, CapnpClient)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5);
BENCHMARK_TEMPLATE(setDouble, BinmsgClient)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  return runWithReporter(argc, argv, reporter);
}
