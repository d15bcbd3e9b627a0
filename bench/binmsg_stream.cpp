// Streamed demodulator samples per second from the simulated data server on
// loopback: through BinmsgConnection's connect-subscribe-poll, and to a plain
// socket reader that only reads the frames, which is what the server alone
// can deliver. The connection's run reports its rate as a fraction of the
// reader's. Each iteration moves the devices' clock on by one batch of
// samples and takes them all; a batch that does not arrive within the limit
// ends the run with an error instead of a hang.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "binmsg/binmsg_connection.hpp"
#include "binmsg/message_format.hpp"
#include "binmsg/tcp_handle.hpp"
#include "foundation/version.hpp"
#include "run_with_reporter.hpp"
#include "simserver/sim_server.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kBatch = 65536;
constexpr std::uint64_t kTicksPerSample = 60000;  // 1000 samples per second
constexpr auto kBatchLimit = 10s;
const std::string kSamplePath = "/dev2345/demods/0/sample";
// The server streams whole messages of this many samples, each with its
// header and the data head naming the path.
constexpr std::uint64_t kSamplesPerMessage = 1024;
const std::uint64_t kMessageBytes =
    qvn::binmsg::kHeaderSize + 8 + kSamplePath.size() + kSamplesPerMessage * sizeof(QVDemodSample);
// As a session sizes its socket and its receive buffer.
constexpr int kSocketBufferSize = 1 << 20;
constexpr std::size_t kReadSize = qvn::binmsg::ReadBufferTcpIp::kCapacity;

// Samples per second of the server to the plain reader, measured earlier in
// the same run; 0 until then.
double serverOnlyRate = 0;

struct Server {
  std::shared_ptr<qvn::simserver::ManualClock> clock =
      std::make_shared<qvn::simserver::ManualClock>();
  qvn::simserver::SimServer server{[this] {
    qvn::simserver::SimServerOptions options;
    options.clock = clock;
    return options;
  }()};
};

// A blocking socket whose reads give up after the batch limit. After the
// subscription it only reads, in receives of the size a session's receive
// buffer takes, and counts the samples by whole messages of the server's
// fixed size.
class PlainReader {
 public:
  explicit PlainReader(std::uint16_t port)
      : socket_(::socket(AF_INET, SOCK_STREAM, 0)), buffer_(kReadSize) {
    timeval limit{std::chrono::seconds(kBatchLimit).count(), 0};
    ::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    ::setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &kSocketBufferSize, sizeof(kSocketBufferSize));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      ::close(socket_);
      throw std::runtime_error("cannot connect to the simulated server");
    }
  }
  ~PlainReader() { ::close(socket_); }
  PlainReader(const PlainReader&) = delete;
  PlainReader& operator=(const PlainReader&) = delete;

  // The hello, then a subscription to the path; returns when it is
  // acknowledged.
  void subscribe(const std::string& path) {
    while (readBytes(1).front() != '\n') {
    }
    const std::string reply =
        "proto bin v4 r" + std::to_string(qvn::Version::current().toPacked()) + "\n";
    writeBytes(reply.data(), reply.size());
    readFrame();
    std::vector<std::uint8_t> payload;
    qvn::binmsg::buildPathRequest(payload, path);
    std::vector<std::uint8_t> frame;
    qvn::binmsg::appendMessageHeader(
        frame, qvn::binmsg::typeCode(qvn::binmsg::MessageType::subscribe),
        static_cast<std::uint32_t>(qvn::binmsg::kHeaderSize + payload.size()), 1);
    frame.insert(frame.end(), payload.begin(), payload.end());
    writeBytes(frame.data(), frame.size());
    readFrame();
  }

  // One receive; the samples of the messages it completed.
  std::uint64_t readSamples() {
    const ssize_t got = ::recv(socket_, buffer_.data(), buffer_.size(), 0);
    if (got <= 0) {
      throw std::runtime_error("the simulated server sent nothing in time");
    }
    streamed_ += static_cast<std::uint64_t>(got);
    const std::uint64_t messages = streamed_ / kMessageBytes;
    const std::uint64_t completed = messages - counted_;
    counted_ = messages;
    return completed * kSamplesPerMessage;
  }

 private:
  void readFrame() {
    const std::vector<std::uint8_t> header = readBytes(qvn::binmsg::kHeaderSize);
    std::uint32_t total;
    std::memcpy(&total, header.data() + 4, sizeof(total));
    if (total < qvn::binmsg::kHeaderSize) {
      throw std::runtime_error("malformed frame");
    }
    readBytes(total - qvn::binmsg::kHeaderSize);
  }

  std::vector<std::uint8_t> readBytes(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    for (std::size_t done = 0; done < count;) {
      const ssize_t got = ::recv(socket_, bytes.data() + done, count - done, 0);
      if (got <= 0) {
        throw std::runtime_error("the simulated server sent nothing in time");
      }
      done += static_cast<std::size_t>(got);
    }
    return bytes;
  }

  void writeBytes(const void* data, std::size_t size) {
    if (::send(socket_, data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) {
      throw std::runtime_error("cannot write to the simulated server");
    }
  }

  int socket_;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t streamed_ = 0;
  std::uint64_t counted_ = 0;
};

// Runs the loop, taking one batch per iteration with take(); returns the
// samples per second, or 0 after an error.
template <class Take>
double runBatches(benchmark::State& state, qvn::simserver::ManualClock& clock, Take&& take) {
  std::uint64_t samples = 0;
  const Clock::time_point start = Clock::now();
  for (auto _ : state) {
    clock.advance(kBatch * kTicksPerSample);
    const Clock::time_point deadline = Clock::now() + kBatchLimit;
    std::uint64_t batch = 0;
    while (batch < kBatch) {
      if (Clock::now() > deadline) {
        state.SkipWithError("a batch did not arrive in time");
        return 0;
      }
      batch += take();
    }
    samples += batch;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  state.counters["samples_per_s"] =
      benchmark::Counter(static_cast<double>(samples), benchmark::Counter::kIsRate);
  return seconds > 0 ? static_cast<double>(samples) / seconds : 0;
}

void serverOnly(benchmark::State& state) {
  Server server;
  try {
    PlainReader reader(server.server.port());
    reader.subscribe(kSamplePath);
    serverOnlyRate = runBatches(state, *server.clock, [&] { return reader.readSamples(); });
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

void connectSubscribePoll(benchmark::State& state) {
  Server server;
  qvn::binmsg::BinmsgConnection connection;
  const std::unique_ptr<QVEvent> event(new QVEvent());
  try {
    connection.connect("127.0.0.1", server.server.port(), QV_API_LEVEL_6);
    connection.subscribe(qvn::NodePath(kSamplePath));
    const double rate = runBatches(state, *server.clock, [&]() -> std::uint64_t {
      connection.poll(*event, std::chrono::milliseconds(100));
      return event->valueType == QV_VALUE_TYPE_DEMOD_SAMPLE ? event->count : 0;
    });
    if (rate > 0 && serverOnlyRate > 0) {
      state.counters["of_server_only"] = rate / serverOnlyRate;
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

BENCHMARK(serverOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(connectSubscribePoll)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::ConsoleReporter reporter;
  return runWithReporter(argc, argv, reporter);
}
