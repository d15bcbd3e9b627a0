/*
 * Connects to the server over TCP, gets past the banner and hello, subscribes to one stream and
 * then counts what arrives. Each received chunk goes from Reader into StreamCounter, which follows
 * the message framing across chunk borders, and receiveUntil repeats this until a condition on the
 * counters holds. The counters are the only record of the input, so the bytes after the banner
 * must pass through consume once and in order.
 */
#include "stream_client.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "foundation/version.hpp"
#include "qvn/qv_types.h"

namespace qvn::bench {

using binmsg::MessageType;
using binmsg::typeCode;

// errno is read here, so call this straight after the failing call, before anything else can
// change it.
void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Takes ownership of fd. When this throws, the destructor does not run, so a negative descriptor
// is not passed to close.
Socket::Socket(int fd) : fd_(fd) {
  if (fd_ < 0) {
    fail("socket");
  }
}

Socket::~Socket() { ::close(fd_); }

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

// send may take only part of the data, so the loop moves on by what was accepted. MSG_NOSIGNAL
// makes a closed peer an error return instead of a SIGPIPE.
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

// Alternates between skipping the remaining body of a message (rest_) and collecting a head
// (filled_ up to want_), so chunks may split messages anywhere. With rest_ at 100, a chunk of 40
// leaves 60; a following chunk of 70 skips those and offers its last 10 bytes to the next head.
void StreamCounter::consume(const std::uint8_t* data, std::size_t size) {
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

template <class T>
T StreamCounter::field(std::size_t offset) const {
  T value;
  std::memcpy(&value, head_.data() + offset, sizeof(T));
  return value;
}

// A data message long enough for the larger head passes here twice: the first call raises want_
// but keeps filled_, so consume appends type and count behind the header, and the second call
// reads them.
void StreamCounter::headComplete() {
  if (want_ == binmsg::kHeaderSize) {
    const auto type = field<std::uint16_t>(0);
    length_ = field<std::uint32_t>(4);
    // The length includes the header; a smaller value would make length_ - want_ wrap round to a
    // huge rest_.
    if (length_ < binmsg::kHeaderSize) {
      throw std::runtime_error("message length '" + std::to_string(length_) + "'");
    }
    if (type < messages_.size()) {
      ++messages_[type];
    }
    if (type == typeCode(MessageType::data) && length_ >= kDataHeadSize) {
      want_ = kDataHeadSize;
      return;
    }
  } else if (field<std::uint16_t>(binmsg::kHeaderSize) == QV_VALUE_TYPE_DEMOD_SAMPLE) {
    samples_ += field<std::uint32_t>(binmsg::kHeaderSize + 2);
  }
  rest_ = length_ - want_;
  filled_ = 0;
  want_ = binmsg::kHeaderSize;
}

Reader::Reader(std::unique_ptr<Socket> socket) : socket_(std::move(socket)), buffer_(kReadSize) {}

std::pair<const std::uint8_t*, std::size_t> Reader::receive(const std::string& awaited) {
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

StreamClient::StreamClient(std::uint16_t port, simserver::ManualClock& clock)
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

void StreamClient::advance(std::uint64_t count) { clock_.advance(count * kTicksPerSample); }

void StreamClient::readSamples(std::uint64_t count) {
  // The target is a running total since base_: after readSamples(100), the next 100 need
  // readSamples(200). Samples count once their message's head is in, so the body may still be on
  // its way.
  receiveUntil([&] { return counter_.samples() - base_ >= count; }, "streamed samples");
}

std::uint64_t StreamClient::receiveSamples() {
  const std::uint64_t before = counter_.samples();
  const auto [data, size] = reader_.receive("streamed samples");
  counter_.consume(data, size);
  return counter_.samples() - before;
}

template <class Done>
void StreamClient::receiveUntil(Done done, const std::string& awaited) {
  // Checked before receiving, as earlier chunks may already have met the condition. The 10 s limit
  // applies to each receive, not to the whole wait.
  while (!done()) {
    const auto [data, size] = reader_.receive(awaited);
    counter_.consume(data, size);
  }
}

// The banner is a line, not a framed message: counting starts after it.
void StreamClient::hello() {
  for (bool banner = false; !banner;) {
    const auto [data, size] = reader_.receive("the banner");
    const std::uint8_t* end = data + size;
    const std::uint8_t* feed = std::find(data, end, '\n');
    if (feed != end) {
      // Bytes behind the newline already belong to the first framed message; losing them would
      // shift the framing of what follows.
      counter_.consume(feed + 1, static_cast<std::size_t>(end - feed - 1));
      banner = true;
    }
  }
  const std::string line = "proto bin v4 r" + std::to_string(Version::current().toPacked()) + "\n";
  sendAll(reader_.fd(), reinterpret_cast<const std::uint8_t*>(line.data()), line.size());
  receiveUntil([&] { return counter_.messages(MessageType::helloAccepted) > 0; },
               "the hello message");
}

void StreamClient::request(MessageType type, const std::string& path, MessageType reply) {
  std::vector<std::uint8_t> payload;
  if (!path.empty()) {
    binmsg::buildPathRequest(payload, path);
  }
  std::vector<std::uint8_t> frame;
  binmsg::appendMessageHeader(frame, typeCode(type),
                              static_cast<std::uint32_t>(binmsg::kHeaderSize + payload.size()),
                              ++reference_);
  frame.insert(frame.end(), payload.begin(), payload.end());
  sendAll(reader_.fd(), frame.data(), frame.size());
  // Replies are matched by type and count, not by reference, so the second sync needs a second
  // synced message. Taking the count after the send misses nothing, since only consume changes it.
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

}  // namespace qvn::bench
