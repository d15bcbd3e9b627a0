#include "loopback_baseline.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "stream_client.hpp"

namespace qvn::bench {
namespace {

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

}  // namespace

void rawLoopback(benchmark::State& state) {
  try {
    LoopbackPair pair;
    std::thread writer([&] { writeEndlessly(*pair.writer); });
    std::uint64_t bytes = 0;
    try {
      std::uint64_t awaited = 0;
      for (auto _ : state) {
        for (awaited += kLoopbackBytesPerIteration; bytes < awaited;) {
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

void RatioReporter::ReportRuns(const std::vector<Run>& runs) {
  std::vector<Run> reported = runs;
  for (Run& run : reported) {
    if (run.error_occurred) {
      continue;
    }
    const std::string& name = run.run_name.function_name;
    const double bytesPerSecond = run.counters["bytes_per_second"];
    if (name == "rawLoopback") {
      raw_[run.aggregate_name] = bytesPerSecond;
    } else if (name == measured_ && raw_.count(run.aggregate_name) != 0) {
      const double ratio = bytesPerSecond / raw_[run.aggregate_name];
      run.counters["vs_raw"] = ratio;
      if (run.aggregate_name.empty()) {
        summary_.push_back({bytesPerSecond, run.counters["samples/s"], ratio});
      }
    }
  }
  ConsoleReporter::ReportRuns(reported);
}

void RatioReporter::Finalize() {
  ConsoleReporter::Finalize();
  for (const Summary& s : summary_) {
    std::printf("%s %.0f MB/s, %.2f M samples/s: %.2fx the raw loopback of %.0f MB/s\n",
                label_.c_str(), s.bytesPerSecond / 1e6, s.samplesPerSecond / 1e6, s.ratio,
                s.bytesPerSecond / s.ratio / 1e6);
  }
}

}  // namespace qvn::bench
