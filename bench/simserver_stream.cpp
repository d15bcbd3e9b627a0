// Demodulator samples that the simulated server streams on loopback to a
// client that only reads, against the raw loopback bandwidth of a plain
// socket pair that moves bytes in the server's write size into the same read
// buffer. The client's own benchmarks are judged against both figures.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qvn/qv_types.h"
#include "run_with_reporter.hpp"
#include "stream_client.hpp"

namespace {

using namespace qvn::bench;

// Samples made due per iteration: 16 MiB of records.
constexpr std::uint64_t kSamplesPerIteration = 1 << 18;
constexpr std::uint64_t kBytesPerIteration = kSamplesPerIteration * sizeof(QVDemodSample);

// The clock stays one iteration ahead of the reader, so that the server
// always has samples due and never idles between iterations.
void serverStream(benchmark::State& state) {
  try {
    auto clock = std::make_shared<qvn::simserver::ManualClock>();
    qvn::simserver::SimServerOptions options;
    options.clock = clock;
    qvn::simserver::SimServer server(options);
    StreamClient client(server.port(), *clock);
    client.advance(kSamplesPerIteration);
    std::uint64_t awaited = 0;
    const StreamCounter before = client.counter();
    for (auto _ : state) {
      client.advance(kSamplesPerIteration);
      awaited += kSamplesPerIteration;
      client.readSamples(awaited);
    }
    const std::uint64_t samples = client.counter().samples() - before.samples();
    state.SetBytesProcessed(static_cast<std::int64_t>(client.counter().bytes() - before.bytes()));
    state.counters["samples/s"] =
        benchmark::Counter(static_cast<double>(samples), benchmark::Counter::kIsRate);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

// Writes until the reader goes away, which fails the next write.
void writeEndlessly(const Socket& socket) {
  const std::vector<std::uint8_t> chunk(kWriteSize, 0x5a);
  const timeval limit{std::chrono::seconds(kLimit).count(), 0};
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  for (;;) {
    const ssize_t sent = ::send(socket.fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (sent <= 0) {
      return;
    }
  }
}

// A listener on an ephemeral loopback port, a connected reader and the
// accepted writer.
struct LoopbackPair {
  LoopbackPair() {
    Socket listener(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof(address);
    if (::bind(listener.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener.fd(), 1) != 0 ||
        ::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      fail("listen on loopback");
    }
    reader = std::make_unique<Reader>(connectTo(ntohs(address.sin_port)));
    writer = std::make_unique<Socket>(::accept(listener.fd(), nullptr, nullptr));
    sizeBuffers(writer->fd());
  }

  std::unique_ptr<Reader> reader;
  std::unique_ptr<Socket> writer;
};

void rawLoopback(benchmark::State& state) {
  try {
    LoopbackPair pair;
    std::thread writer([&] { writeEndlessly(*pair.writer); });
    std::uint64_t bytes = 0;
    try {
      std::uint64_t awaited = 0;
      for (auto _ : state) {
        for (awaited += kBytesPerIteration; bytes < awaited;) {
          bytes += pair.reader->receive("raw bytes").second;
        }
      }
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
    }
    // Closing the reader fails the writer's next write.
    pair.reader.reset();
    writer.join();
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

BENCHMARK(rawLoopback)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(serverStream)->UseRealTime()->Unit(benchmark::kMillisecond);

// Adds to each run of the server stream its bytes per second as a multiple
// of the raw loopback bandwidth of the same run kind, and prints both.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> reported = runs;
    for (Run& run : reported) {
      if (run.error_occurred) {
        continue;
      }
      const std::string& name = run.run_name.function_name;
      const double bytesPerSecond = run.counters["bytes_per_second"];
      if (name == "rawLoopback") {
        raw_[run.aggregate_name] = bytesPerSecond;
      } else if (name == "serverStream" && raw_.count(run.aggregate_name) != 0) {
        const double ratio = bytesPerSecond / raw_[run.aggregate_name];
        run.counters["vs_raw"] = ratio;
        if (run.aggregate_name.empty()) {
          summary_.push_back({bytesPerSecond, run.counters["samples/s"], ratio});
        }
      }
    }
    ConsoleReporter::ReportRuns(reported);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const Summary& s : summary_) {
      std::printf(
          "server stream %.0f MB/s, %.2f M samples/s: %.2fx the raw loopback of %.0f MB/s\n",
          s.bytesPerSecond / 1e6, s.samplesPerSecond / 1e6, s.ratio,
          s.bytesPerSecond / s.ratio / 1e6);
    }
  }

 private:
  struct Summary {
    double bytesPerSecond;
    double samplesPerSecond;
    double ratio;
  };
  std::map<std::string, double> raw_;
  std::vector<Summary> summary_;
};

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  return runWithReporter(argc, argv, reporter);
}
