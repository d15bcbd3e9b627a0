/*
 * Times a fixed-size message's trip to an echoing thread and back over loopback TCP. The benchmark
 * listens, starts the thread that accepts, connects, and then alternates a full send with a full
 * receive, so one message is in flight at a time. Closing the client ends the echo loop. Socket
 * failures that are checked end the whole program instead of skipping the benchmark.
 */
#pragma once

// The baseline of the round-trip benchmarks: a blocking ping-pong of one
// message of a request's size over a loopback TCP connection (no delay) to
// an echoing thread.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "process_usage.hpp"

namespace qvn::bench {

[[noreturn]] inline void failPingPong(const char* what) {
  std::perror(what);
  std::exit(1);
}

// A send may take only part of the message: if 60 of 100 bytes go out, the next pass sends the
// remaining 40 from offset 60.
inline void sendAll(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (sent <= 0) {
      failPingPong("send");
    }
    bytes += sent;
    size -= static_cast<std::size_t>(sent);
  }
}

// Blocks until the whole message is in. A close or an error gives false, even after part of it has
// arrived.
inline bool receiveAll(int fd, char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t got = ::recv(fd, bytes, size, 0);
    if (got <= 0) {
      return false;
    }
    bytes += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// Turns off Nagle's algorithm, which could hold back a small message while earlier data is
// unacknowledged. Both ends set it, as each direction is timed.
inline void noDelay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

// A listening socket on an ephemeral loopback port, whose address it fills.
inline int listenOnLoopback(sockaddr_in& address) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  address = sockaddr_in{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  // Binding to port 0 lets the kernel choose; getsockname then writes the chosen port into address
  // for the client to connect to.
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    failPingPong("listen");
  }
  return listener;
}

template <std::size_t kMessageSize>
void pingPong(benchmark::State& state) {
  sockaddr_in address;
  const int listener = listenOnLoopback(address);
  const socklen_t length = sizeof(address);
  std::thread echo([listener] {
    const int peer = ::accept(listener, nullptr, nullptr);
    noDelay(peer);
    std::array<char, kMessageSize> message{};
    while (receiveAll(peer, message.data(), message.size())) {
      sendAll(peer, message.data(), message.size());
    }
    ::close(peer);
  });
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(client, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    failPingPong("connect");
  }
  noDelay(client);
  std::array<char, kMessageSize> message{};
  // Created after the connection is set up and reported before teardown.
  const ProcessUsage usage;
  for (auto _ : state) {
    sendAll(client, message.data(), message.size());
    if (!receiveAll(client, message.data(), message.size())) {
      failPingPong("recv");
    }
  }
  usage.report(state);
  ::close(client);
  // The client must be closed first: that makes the echo thread's receive return false, and
  // without it this join would wait forever.
  echo.join();
  ::close(listener);
}

}  // namespace qvn::bench
