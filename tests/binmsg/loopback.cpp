/*
 * Plays the remote end of a TCP connection with plain blocking sockets on the loopback interface.
 * A listener binds and hands out accepted descriptors, and a peer socket takes over one descriptor
 * to send, read and finally close it. Accepting and reading first wait in poll with a shared time
 * limit, so a silent connection ends a test instead of hanging it. Socket errors are mostly
 * recorded as test failures or shown as short results, not thrown.
 */
#include "loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace qvn::test {
namespace {

constexpr int kWaitMs = 10000;

// Timeout and poll error both give false. A closed or broken connection counts as readable, so the
// recv that follows must handle 0 and -1.
bool waitReadable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeoutMs) > 0;
}

}  // namespace

LoopbackListener::LoopbackListener(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  // With port 0 the kernel picks the port during bind, so getsockname has to come after it to
  // learn the number that port_ reports.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 8) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "cannot listen on the loopback interface";
  }
  port_ = ntohs(address.sin_port);
}

LoopbackListener::~LoopbackListener() { ::close(fd_); }

boost::asio::ip::tcp::endpoint LoopbackListener::endpoint() const {
  return {boost::asio::ip::address_v4::loopback(), port_};
}

// The caller owns the returned descriptor. The -1 of a timeout can go into a PeerSocket, whose
// close() ignores negative values.
int LoopbackListener::accept() {
  if (!waitReadable(fd_, kWaitMs)) {
    ADD_FAILURE() << "no connection arrived";
    return -1;
  }
  return ::accept(fd_, nullptr, nullptr);
}

PeerSocket::~PeerSocket() { close(); }

void PeerSocket::send(const Bytes& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // The kernel may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error return; otherwise SIGPIPE would end the test process.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      ADD_FAILURE() << "peer send failed";
      return;
    }
    sent += static_cast<std::size_t>(n);
  }
}

void PeerSocket::send(const std::string& text) { send(bytesOf(text)); }

Bytes PeerSocket::read(std::size_t count) {
  Bytes bytes(count);
  std::size_t got = 0;
  // The wait starts anew for each piece received, so the limit bounds silence, not the whole read.
  while (got < count && waitReadable(fd_, kWaitMs)) {
    const ssize_t n = ::recv(fd_, bytes.data() + got, count - got, 0);
    if (n <= 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

std::string PeerSocket::readLine() {
  std::string line;
  while (line.empty() || line.back() != '\n') {
    // Reading single bytes leaves whatever follows the line feed in the socket for the next read.
    const Bytes byte = read(1);
    if (byte.empty()) {
      break;
    }
    line.push_back(static_cast<char>(byte[0]));
  }
  return line;
}

Bytes PeerSocket::readAvailable() {
  Bytes bytes(1 << 16);
  // Nothing queued, end of stream and an error all come back as an empty result.
  const ssize_t n = ::recv(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT);
  bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return bytes;
}

Bytes PeerSocket::readToEnd() {
  Bytes all;
  for (Bytes chunk = read(1 << 16); !chunk.empty(); chunk = read(1 << 16)) {
    all.insert(all.end(), chunk.begin(), chunk.end());
  }
  return all;
}

void PeerSocket::close(bool reset) {
  if (fd_ < 0) {
    return;
  }
  if (reset) {
    // Lingering for zero seconds makes close drop unsent data and send a reset instead of the
    // normal shutdown.
    linger option{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof(option));
  }
  ::close(fd_);
  // Marks the descriptor as gone, so the destructor does not close a number the system may have
  // given out again.
  fd_ = -1;
}

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

int connectToLoopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ADD_FAILURE() << "cannot connect to port " << port;
  }
  return fd;
}

}  // namespace qvn::test
