// Demodulator samples that the simulated server streams on loopback to a
// client that only reads, against the raw loopback bandwidth of a plain
// socket pair that moves bytes in the server's write size into the same read
// buffer. The client's own benchmarks are judged against both figures.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "binmsg/message_format.hpp"
#include "binmsg/tcp_handle.hpp"
#include "foundation/version.hpp"
#include "qvn/qv_types.h"
#include "run_with_reporter.hpp"
#include "simserver/sim_server.hpp"

namespace {

using namespace std::chrono_literals;
using qvn::binmsg::MessageType;
using qvn::binmsg::typeCode;

// Both sides are sized as the server's session sizes its socket: buffers of
// 1 MiB, gathered writes of up to 128 KiB; the reader takes up to 1 MiB per
// receive, as a session's receive buffer does.
constexpr int kSocketBufferSize = 1 << 20;
constexpr std::size_t kWriteSize = qvn::binmsg::WriteBufferTcpIp::kCapacity;
constexpr std::size_t kReadSize = qvn::binmsg::ReadBufferTcpIp::kCapacity;
// Samples made due per iteration: 16 MiB of records.
constexpr std::uint64_t kSamplesPerIteration = 1 << 18;
constexpr std::uint64_t kBytesPerIteration = kSamplesPerIteration * sizeof(QVDemodSample);
// Ticks between samples at the server's default rate of 1000 per second.
constexpr std::uint64_t kTicksPerSample = 60000;
const std::string kSamplePath = "/dev2345/demods/0/sample";
// No wait lasts longer: a stream that stalls ends the run with an error.
constexpr auto kLimit = 10s;

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {
    if (fd_ < 0) {
      fail("socket");
    }
  }
  ~Socket() { ::close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

void sizeBuffers(int fd) {
  for (const int option : {SO_SNDBUF, SO_RCVBUF}) {
    ::setsockopt(fd, SOL_SOCKET, option, &kSocketBufferSize, sizeof(kSocketBufferSize));
  }
}

std::unique_ptr<Socket> connectTo(std::uint16_t port) {
  auto socket = std::make_unique<Socket>(::socket(AF_INET, SOCK_STREAM, 0));
  sizeBuffers(socket->fd());
  const sockaddr_in address = loopback(port);
  if (::connect(socket->fd(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    fail("connect to port " + std::to_string(port));
  }
  return socket;
}

void sendAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) {
      fail("send");
    }
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
}

// Counts the bytes of a connection and, from the heads of its messages only,
// the messages of each type and the demodulator samples of data messages.
class StreamCounter {
 public:
  void consume(const std::uint8_t* data, std::size_t size) {
    bytes_ += size;
    while (size > 0) {
      if (rest_ > 0) {
        const std::size_t skipped = std::min<std::uint64_t>(rest_, size);
        rest_ -= skipped;
        data += skipped;
        size -= skipped;
        continue;
      }
      const std::size_t taken = std::min(want_ - filled_, size);
      std::memcpy(head_.data() + filled_, data, taken);
      filled_ += taken;
      data += taken;
      size -= taken;
      if (filled_ == want_) {
        headComplete();
      }
    }
  }

  std::uint64_t bytes() const { return bytes_; }
  std::uint64_t samples() const { return samples_; }
  std::uint64_t messages(MessageType type) const { return messages_[typeCode(type)]; }

 private:
  // Header, then data type and value count of a data message.
  static constexpr std::size_t kDataHeadSize = qvn::binmsg::kHeaderSize + 6;

  template <class T>
  T field(std::size_t offset) const {
    T value;
    std::memcpy(&value, head_.data() + offset, sizeof(T));
    return value;
  }

  void headComplete() {
    if (want_ == qvn::binmsg::kHeaderSize) {
      const auto type = field<std::uint16_t>(0);
      length_ = field<std::uint32_t>(4);
      if (length_ < qvn::binmsg::kHeaderSize) {
        throw std::runtime_error("message length '" + std::to_string(length_) + "'");
      }
      if (type < messages_.size()) {
        ++messages_[type];
      }
      if (type == typeCode(MessageType::data) && length_ >= kDataHeadSize) {
        want_ = kDataHeadSize;
        return;
      }
    } else if (field<std::uint16_t>(qvn::binmsg::kHeaderSize) == QV_VALUE_TYPE_DEMOD_SAMPLE) {
      samples_ += field<std::uint32_t>(qvn::binmsg::kHeaderSize + 2);
    }
    rest_ = length_ - want_;
    filled_ = 0;
    want_ = qvn::binmsg::kHeaderSize;
  }

  std::array<std::uint8_t, kDataHeadSize> head_{};
  std::size_t want_ = qvn::binmsg::kHeaderSize;
  std::size_t filled_ = 0;
  std::uint32_t length_ = 0;
  std::uint64_t rest_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint64_t samples_ = 0;
  std::array<std::uint64_t, 64> messages_{};
};

// The reading end: one receive buffer of the read size.
class Reader {
 public:
  explicit Reader(std::unique_ptr<Socket> socket) : socket_(std::move(socket)), buffer_(kReadSize) {}

  // One receive; throws when nothing arrives within the limit or the peer has
  // closed. The bytes stay valid until the next call.
  std::pair<const std::uint8_t*, std::size_t> receive(const std::string& awaited) {
    pollfd descriptor{socket_->fd(), POLLIN, 0};
    if (::poll(&descriptor, 1, static_cast<int>(kLimit / 1ms)) <= 0) {
      throw std::runtime_error("nothing received within 10 s while awaiting " + awaited);
    }
    const ssize_t received = ::recv(socket_->fd(), buffer_.data(), buffer_.size(), 0);
    if (received <= 0) {
      fail("receive while awaiting " + awaited);
    }
    return {buffer_.data(), static_cast<std::size_t>(received)};
  }

  int fd() const { return socket_->fd(); }

 private:
  std::unique_ptr<Socket> socket_;
  std::vector<std::uint8_t> buffer_;
};

// A client past the hello whose demodulator stream has started: every
// sample the clock makes due from now on reaches it.
class StreamClient {
 public:
  StreamClient(std::uint16_t port, qvn::simserver::ManualClock& clock)
      : reader_(connectTo(port)), clock_(clock) {
    hello();
    request(MessageType::subscribe, kSamplePath, MessageType::subscribeAck);
    // The reply to a sync leaves before the samples of its own pass; the
    // second one follows a whole pass after the subscription, whose first
    // look at the stream fixed where it starts.
    request(MessageType::sync, "", MessageType::synced);
    request(MessageType::sync, "", MessageType::synced);
    base_ = counter_.samples();
  }

  // Makes count more samples due without waiting for them.
  void advance(std::uint64_t count) { clock_.advance(count * kTicksPerSample); }
  // Reads until count samples have arrived since the stream started.
  void readSamples(std::uint64_t count) {
    receiveUntil([&] { return counter_.samples() - base_ >= count; }, "streamed samples");
  }
  const StreamCounter& counter() const { return counter_; }

 private:
  template <class Done>
  void receiveUntil(Done done, const std::string& awaited) {
    while (!done()) {
      const auto [data, size] = reader_.receive(awaited);
      counter_.consume(data, size);
    }
  }

  // The banner is a line, not a framed message: counting starts after it.
  void hello() {
    for (bool banner = false; !banner;) {
      const auto [data, size] = reader_.receive("the banner");
      const std::uint8_t* end = data + size;
      const std::uint8_t* feed = std::find(data, end, '\n');
      if (feed != end) {
        counter_.consume(feed + 1, static_cast<std::size_t>(end - feed - 1));
        banner = true;
      }
    }
    const std::string line =
        "proto bin v4 r" + std::to_string(qvn::Version::current().toPacked()) + "\n";
    sendAll(reader_.fd(), reinterpret_cast<const std::uint8_t*>(line.data()), line.size());
    receiveUntil([&] { return counter_.messages(MessageType::helloAccepted) > 0; },
                 "the hello message");
  }

  void request(MessageType type, const std::string& path, MessageType reply) {
    std::vector<std::uint8_t> payload;
    if (!path.empty()) {
      qvn::binmsg::buildPathRequest(payload, path);
    }
    std::vector<std::uint8_t> frame;
    qvn::binmsg::appendMessageHeader(
        frame, typeCode(type), static_cast<std::uint32_t>(qvn::binmsg::kHeaderSize + payload.size()),
        ++reference_);
    frame.insert(frame.end(), payload.begin(), payload.end());
    sendAll(reader_.fd(), frame.data(), frame.size());
    const std::uint64_t before = counter_.messages(reply);
    const std::string awaited = "the reply to message type " + std::to_string(typeCode(type));
    receiveUntil(
        [&] {
          if (counter_.messages(MessageType::error) > 0) {
            throw std::runtime_error("error reply instead of " + awaited);
          }
          return counter_.messages(reply) > before;
        },
        awaited);
  }

  Reader reader_;
  StreamCounter counter_;
  qvn::simserver::ManualClock& clock_;
  std::uint16_t reference_ = 0;
  std::uint64_t base_ = 0;
};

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
