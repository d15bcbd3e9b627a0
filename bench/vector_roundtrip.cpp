// A vector of 32 MiB set on an AWG node of the in-process simulated server
// and got back through a session (blocks of the upload, frames of the reply,
// their reassembly into one record), next to the same bytes sent to an
// echoing thread on loopback and read back, in the same run. The last line
// prints how many times longer the vector's round trip takes (medians of
// five repetitions, real time).

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include "binmsg/binmsg_connection.hpp"
#include "nodedata/core_vector_data.hpp"
#include "nodedata/qv_data.hpp"
#include "ping_pong.hpp"
#include "run_with_reporter.hpp"
#include "session/client_session.hpp"
#include "simserver/sim_server.hpp"

namespace {

constexpr std::size_t kBytes = 32u << 20;
const qvn::NodePath kNode("/dev9/awgs/0/elf/data");

void loopbackRoundTrip(benchmark::State& state) {
  sockaddr_in address;
  const int listener = qvn::bench::listenOnLoopback(address);
  // Reads the whole vector before it answers, as the server takes a whole
  // upload before the node holds it.
  std::thread echo([listener] {
    const int peer = ::accept(listener, nullptr, nullptr);
    std::vector<char> held(kBytes);
    while (qvn::bench::receiveAll(peer, held.data(), held.size())) {
      qvn::bench::sendAll(peer, held.data(), held.size());
    }
    ::close(peer);
  });
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    qvn::bench::failPingPong("connect");
  }
  std::vector<char> sent(kBytes, 7);
  for (auto _ : state) {
    qvn::bench::sendAll(client, sent.data(), sent.size());
    // A fresh buffer each time, as each get hands out a new vector.
    std::vector<char> received(kBytes);
    if (!qvn::bench::receiveAll(client, received.data(), received.size())) {
      qvn::bench::failPingPong("recv");
    }
    benchmark::DoNotOptimize(received.data());
  }
  ::close(client);
  echo.join();
  ::close(listener);
}

void vectorRoundTrip(benchmark::State& state) {
  qvn::simserver::SimServerOptions options;
  options.devices = {"dev9:PLXLI:AWG"};
  qvn::simserver::SimServer server(options);
  qvn::ClientSession session("127.0.0.1", server.port(),
                             std::make_unique<qvn::binmsg::BinmsgConnection>(), 6);
  std::vector<std::uint32_t> words(kBytes / 4);
  std::iota(words.begin(), words.end(), 0u);
  try {
    session.connect();
    for (auto _ : state) {
      session.setVector(kNode, words.data(), QV_VECTOR_ELEMENT_TYPE_UINT32, words.size());
      const auto nodes = session.get(qvn::NodePaths(kNode), 0);
      const auto* data = nodes.empty() ? nullptr
                                       : dynamic_cast<const qvn::qvData<qvn::CoreVectorData>*>(
                                             nodes.front().get());
      if (data == nullptr || data->chunks().empty() || data->chunks().back()->samples.empty() ||
          data->chunks().back()->samples.back().data->size() != kBytes) {
        state.SkipWithError("the vector did not come back whole");
        break;
      }
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

BENCHMARK(loopbackRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)
    ->Iterations(2);
BENCHMARK(vectorRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  RatioToBaselineReporter reporter("loopbackRoundTrip", {"vectorRoundTrip"}, false);
  return runWithReporter(argc, argv, reporter);
}
