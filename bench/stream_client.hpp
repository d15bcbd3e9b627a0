#pragma once

// A plain loopback client of the simulated data server for the streaming
// benchmarks: raw sockets sized as a session sizes its own, and a client that
// subscribes to a demodulator and only reads and counts what streams in.

#include <netinet/in.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "binmsg/message_format.hpp"
#include "binmsg/tcp_handle.hpp"
#include "simserver/sim_server.hpp"

namespace qvn::bench {

using namespace std::chrono_literals;

// Both sides are sized as the server's session sizes its socket: buffers of
// 1 MiB, gathered writes of up to 128 KiB; the reader takes up to 1 MiB per
// receive, as a session's receive buffer does.
constexpr int kSocketBufferSize = 1 << 20;
constexpr std::size_t kWriteSize = binmsg::WriteBufferTcpIp::kCapacity;
constexpr std::size_t kReadSize = binmsg::ReadBufferTcpIp::kCapacity;
// Ticks between samples at the server's default rate of 1000 per second.
constexpr std::uint64_t kTicksPerSample = 60000;
const std::string kSamplePath = "/dev2345/demods/0/sample";
// No wait lasts longer: a stream that stalls ends the run with an error.
constexpr auto kLimit = 10s;

[[noreturn]] void fail(const std::string& what);

class Socket {
 public:
  explicit Socket(int fd);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in loopback(std::uint16_t port);
void sizeBuffers(int fd);
std::unique_ptr<Socket> connectTo(std::uint16_t port);
void sendAll(int fd, const std::uint8_t* data, std::size_t size);

// Counts the bytes of a connection and, from the heads of its messages only,
// the messages of each type and the demodulator samples of data messages.
class StreamCounter {
 public:
  void consume(const std::uint8_t* data, std::size_t size);

  std::uint64_t bytes() const { return bytes_; }
  std::uint64_t samples() const { return samples_; }
  std::uint64_t messages(binmsg::MessageType type) const {
    return messages_[binmsg::typeCode(type)];
  }

 private:
  // Header, then data type and value count of a data message.
  static constexpr std::size_t kDataHeadSize = binmsg::kHeaderSize + 6;

  template <class T>
  T field(std::size_t offset) const;
  void headComplete();

  std::array<std::uint8_t, kDataHeadSize> head_{};
  std::size_t want_ = binmsg::kHeaderSize;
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
  explicit Reader(std::unique_ptr<Socket> socket);

  // One receive; throws when nothing arrives within the limit or the peer has
  // closed. The bytes stay valid until the next call.
  std::pair<const std::uint8_t*, std::size_t> receive(const std::string& awaited);
  int fd() const { return socket_->fd(); }

 private:
  std::unique_ptr<Socket> socket_;
  std::vector<std::uint8_t> buffer_;
};

// A client past the hello whose demodulator stream has started: every
// sample the clock makes due from now on reaches it.
class StreamClient {
 public:
  StreamClient(std::uint16_t port, simserver::ManualClock& clock);

  // Makes count more samples due without waiting for them.
  void advance(std::uint64_t count);
  // Reads until count samples have arrived since the stream started.
  void readSamples(std::uint64_t count);
  // One receive; the samples of the messages whose heads it completed.
  std::uint64_t receiveSamples();
  const StreamCounter& counter() const { return counter_; }

 private:
  template <class Done>
  void receiveUntil(Done done, const std::string& awaited);
  void hello();
  void request(binmsg::MessageType type, const std::string& path, binmsg::MessageType reply);

  Reader reader_;
  StreamCounter counter_;
  simserver::ManualClock& clock_;
  std::uint16_t reference_ = 0;
  std::uint64_t base_ = 0;
};

}  // namespace qvn::bench
