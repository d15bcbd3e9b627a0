#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace qvn::test {

using Bytes = std::vector<std::uint8_t>;

// A listening socket on 127.0.0.1 with an ephemeral port (or the one given),
// and the plain blocking socket calls the tests use to play the peer.
class LoopbackListener {
 public:
  explicit LoopbackListener(std::uint16_t port = 0);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  std::uint16_t port() const { return port_; }
  boost::asio::ip::tcp::endpoint endpoint() const;
  // The next connection; fails the test after ten seconds.
  int accept();

 private:
  int fd_;
  std::uint16_t port_;
};

// A connected peer socket, closed when the object ends.
class PeerSocket {
 public:
  explicit PeerSocket(int fd) : fd_(fd) {}
  ~PeerSocket();
  PeerSocket(const PeerSocket&) = delete;
  PeerSocket& operator=(const PeerSocket&) = delete;

  int fd() const { return fd_; }
  void send(const Bytes& bytes);
  void send(const std::string& text);
  // Exactly count bytes; fewer when the stream ends or ten seconds pass.
  Bytes read(std::size_t count);
  // One line up to and including its line feed.
  std::string readLine();
  // The bytes queued right now, without waiting.
  Bytes readAvailable();
  // Everything until the peer closes.
  Bytes readToEnd();
  // Closes at once, resetting the connection when reset is set.
  void close(bool reset = false);

 private:
  int fd_;
};

Bytes bytesOf(const std::string& text);

// A plain client socket connected to 127.0.0.1 at the port.
int connectToLoopback(std::uint16_t port);

}  // namespace qvn::test
