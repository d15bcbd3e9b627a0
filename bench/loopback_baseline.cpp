/*
 * Measures how fast bytes cross a loopback TCP connection and prints another benchmark's rate
 * beside it. A thread floods one end of a connected pair while the timed loop drains the other,
 * and closing the reader is what ends the thread. The reporter looks its baseline up as
 * "rawLoopback", so that benchmark has to run in the same program.
 */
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
  // Bounds a blocked send, so the thread also ends if the reader stays open but stops reading.
  const timeval limit{std::chrono::seconds(kLimit).count(), 0};
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  for (;;) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would kill
    // the process. Partial sends need no care, since only the byte count matters.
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
    // Connecting before accepting works on one thread because the listen backlog completes the
    // handshake.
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
    // Keeps a failed receive from skipping the join below, as destroying a joinable thread
    // terminates the program.
    try {
      std::uint64_t awaited = 0;
      for (auto _ : state) {
        // The target accumulates, so surplus carries over: if the first 16777216 bytes are
        // overshot by 1000, the second iteration waits for 16776216 more.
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

void RatioReporter::summarize() {
  const double raw = median("rawLoopback", "bytes_per_second");
  const double measured = median(measured_, "bytes_per_second");
  std::printf("%s %.0f MB/s, %.2f M samples/s; raw loopback %.0f MB/s\n", label_.c_str(),
              measured / 1e6, median(measured_, "samples/s") / 1e6, raw / 1e6);
  if (raw > 0) {
    printRatio(label_ + " to raw loopback", measured / raw);
  }
}

}  // namespace qvn::bench
