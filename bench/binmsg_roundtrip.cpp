// One request and its reply through BinmsgConnection against the in-process
// simulated data server (getDoubleData and a synchronous setDoubleData),
// next to a blocking ping-pong of a message of the same size on loopback in
// the same run, and a get while 1000 demodulator streams are subscribed
// against one while a single stream is (the devices' clock stands still, so
// the server only looks at the streams). The time of a connect is printed,
// then the ratios from the medians of all repetitions.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "binmsg/binmsg_connection.hpp"
#include "ping_pong.hpp"
#include "run_with_reporter.hpp"
#include "simserver/sim_server.hpp"

namespace {

const qvn::NodePath kRate("/dev2345/demods/0/rate");
// A get request of the rate path and its data reply are about this long.
constexpr std::size_t kMessageSize = 48;

void pingPong(benchmark::State& state) { qvn::bench::pingPong<kMessageSize>(state); }

template <class Call>
void roundTrip(benchmark::State& state, Call&& call) {
  qvn::simserver::SimServer server{qvn::simserver::SimServerOptions()};
  qvn::binmsg::BinmsgConnection connection;
  try {
    connection.connect("127.0.0.1", server.port(), QV_API_LEVEL_6);
    for (auto _ : state) {
      call(connection);
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

void getDouble(benchmark::State& state) {
  roundTrip(state, [](qvn::binmsg::BinmsgConnection& connection) {
    benchmark::DoNotOptimize(connection.getDoubleData(kRate));
  });
}

void synchronousSetDouble(benchmark::State& state) {
  roundTrip(state, [](qvn::binmsg::BinmsgConnection& connection) {
    benchmark::DoNotOptimize(
        connection.setDoubleData(kRate, 1000.0, qvn::SetValueMode::synchronous));
  });
}

// 125 devices of 8 demodulators on a clock that stands still.
constexpr int kStreamDevices = 125;
constexpr int kDemodsPerDevice = 8;

std::string streamDevice(int index) { return "dev" + std::to_string(2000 + index); }

// A get while the first Arg demodulator sample streams are subscribed.
void getWithStreams(benchmark::State& state) {
  qvn::simserver::SimServerOptions options;
  options.devices.clear();
  for (int device = 0; device < kStreamDevices; ++device) {
    options.devices.push_back(streamDevice(device) + ":TVLI");
  }
  options.clock = std::make_shared<qvn::simserver::ManualClock>();
  qvn::simserver::SimServer server(options);
  qvn::binmsg::BinmsgConnection connection;
  try {
    connection.connect("127.0.0.1", server.port(), QV_API_LEVEL_6);
    for (std::int64_t stream = 0; stream < state.range(0); ++stream) {
      connection.subscribe(qvn::NodePath(
          "/" + streamDevice(static_cast<int>(stream / kDemodsPerDevice)) + "/demods/" +
          std::to_string(stream % kDemodsPerDevice) + "/sample"));
    }
    const qvn::NodePath rate("/" + streamDevice(0) + "/demods/0/rate");
    for (auto _ : state) {
      benchmark::DoNotOptimize(connection.getDoubleData(rate));
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

// A whole connect (socket, hello, receive buffers) and disconnect.
void connectAndDisconnect(benchmark::State& state) {
  qvn::simserver::SimServer server{qvn::simserver::SimServerOptions()};
  qvn::binmsg::BinmsgConnection connection;
  try {
    for (auto _ : state) {
      connection.connect("127.0.0.1", server.port(), QV_API_LEVEL_6);
      connection.disconnect();
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

// Prints the round trips as multiples of the ping-pong.
class RatioReporter : public MedianReporter {
  void summarize() override {
    const double base = realTime("pingPong");
    std::printf("ping-pong median %.2f us\n", base);
    std::printf("connect and disconnect median %.2f us\n", realTime("connectAndDisconnect"));
    for (const char* name : {"getDouble", "synchronousSetDouble", "getWithStreams/1",
                             "getWithStreams/1000"}) {
      std::printf("%s median %.2f us\n", name, realTime(name));
    }
    for (const char* name : {"getDouble", "synchronousSetDouble"}) {
      printRatio(std::string(name) + " round trip to ping-pong", realTime(name) / base);
    }
    printRatio("get with 1000 streams subscribed to get with one",
               realTime("getWithStreams/1000") / realTime("getWithStreams/1"));
  }
};

BENCHMARK(pingPong)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5);
BENCHMARK(getDouble)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5);
BENCHMARK(synchronousSetDouble)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5);
BENCHMARK(connectAndDisconnect)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5);
BENCHMARK(getWithStreams)->Arg(1)->Arg(1000)->Unit(benchmark::kMicrosecond)->UseRealTime()
    ->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  return runWithReporter(argc, argv, reporter);
}
