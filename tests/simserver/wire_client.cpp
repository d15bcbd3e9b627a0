/*
 * Talks to the server over a raw loopback socket, so that tests see single frames and not what the
 * client library makes of them. Received bytes collect in one buffer, from which lines and
 * messages are cut at the front; whatever lies beyond stays for the next read. Requests take their
 * payload from the library's builders and get a header with a reference, by which the matching
 * reply is later found. The text exchange of the hello has to come before any framed message.
 */
#include "wire_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "binmsg/message_format.hpp"
#include "binmsg/payload_reader.hpp"
#include "foundation/version.hpp"

namespace qvn::test {
namespace {

using Clock = std::chrono::steady_clock;

// Hands the builder an empty buffer to append to and returns it, so each payload function below is
// a single expression.
template <class F>
Bytes compose(F&& build) {
  Bytes payload;
  build(payload);
  return payload;
}

}  // namespace

// Each read moves the cursor on, so the order is the wire order: 16-bit type, 32-bit count, path,
// then the values up to the end of the payload.
DataMessage parseData(const Message& message) {
  binmsg::PayloadCursor cursor = message.payload.data();
  const binmsg::PayloadCursor end = cursor + message.payload.size();
  DataMessage data;
  data.dataType = binmsg::readUint16(cursor, end);
  data.count = binmsg::readUint32(cursor, end);
  data.path = binmsg::readString(cursor, end);
  data.values.assign(cursor, end);
  return data;
}

WireClient::WireClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    throw std::runtime_error(std::string("cannot connect: ") + std::strerror(errno));
  }
  // Without this, TCP may hold a small frame back until earlier data is acknowledged, which would
  // distort the timing of short requests.
  const int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

WireClient::~WireClient() { ::close(fd_); }

// Receives until count bytes are pending; false at the limit or the end of
// the stream.
bool WireClient::fill(std::size_t count, std::chrono::milliseconds limit) {
  // One deadline covers the whole wait, so a server that trickles bytes cannot extend it.
  const auto deadline = Clock::now() + limit;
  while (pending_.size() < count) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd descriptor{fd_, POLLIN, 0};
    if (left.count() < 0 || ::poll(&descriptor, 1, static_cast<int>(left.count())) <= 0) {
      return false;
    }
    // A receive may bring more than was asked for; the surplus stays pending for later calls.
    std::uint8_t chunk[1 << 16];
    const ssize_t received = ::recv(fd_, chunk, sizeof(chunk), 0);
    if (received <= 0) {
      return false;
    }
    ++receives_;
    pending_.insert(pending_.end(), chunk, chunk + received);
  }
  return true;
}

std::string WireClient::readLine() {
  // Bytes are examined in place and removed only once the line feed is found, so what follows the
  // line remains for the next read.
  for (std::size_t scanned = 0;; ++scanned) {
    if (!fill(scanned + 1, std::chrono::seconds(10))) {
      throw std::runtime_error("no complete line");
    }
    if (pending_[scanned] == '\n') {
      std::string line(pending_.begin(), pending_.begin() + static_cast<long>(scanned));
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(scanned) + 1);
      return line;
    }
  }
}

void WireClient::sendLine(const std::string& line) {
  ::send(fd_, line.data(), line.size(), MSG_NOSIGNAL);
}

void WireClient::hello() {
  readLine();
  sendLine("proto bin v4 r" + std::to_string(Version::current().toPacked()) + "\n");
  const std::optional<Message> answer = next();
  if (!answer || answer->type != 1) {
    throw std::runtime_error("no hello message");
  }
}

std::uint16_t WireClient::send(std::uint16_t type, const Bytes& payload,
                               std::optional<std::uint16_t> reference) {
  // The argument is evaluated in either case, so the counter advances even when a reference is
  // given.
  const std::uint16_t taken = reference.value_or(nextReference_++);
  Bytes frame;
  // The announced length includes the 12 header bytes: a payload of 5 bytes gives 17.
  binmsg::appendMessageHeader(frame, type, static_cast<std::uint32_t>(12 + payload.size()), taken);
  frame.insert(frame.end(), payload.begin(), payload.end());
  ::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL);
  return taken;
}

std::optional<Message> WireClient::next(std::chrono::milliseconds limit) {
  if (!fill(12, limit)) {
    return std::nullopt;
  }
  // Header layout as read here: type at offset 0, total length at 4, reference at 8.
  Message message{valueAt<std::uint16_t>(pending_, 0),
                  valueAt<std::uint16_t>(pending_, 8),
                  valueAt<std::uint32_t>(pending_, 4),
                  {}};
  // A header that lies about its length is kept as it came, with no payload.
  const std::size_t length =
      message.totalLength >= 12 && message.totalLength < (1u << 28) ? message.totalLength : 12;
  // Once a header is there, the rest gets ten seconds of its own, whatever limit the caller set
  // for the start of the message.
  if (!fill(length, std::chrono::seconds(10))) {
    throw std::runtime_error("message cut short");
  }
  message.payload.assign(pending_.begin() + 12, pending_.begin() + static_cast<long>(length));
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(length));
  return message;
}

Message WireClient::reply(std::uint16_t reference) {
  for (;;) {
    std::optional<Message> message = next();
    if (!message) {
      throw std::runtime_error("no reply with reference " + std::to_string(reference));
    }
    if (message->reference == reference) {
      return *message;
    }
  }
}

Message WireClient::request(std::uint16_t type, const Bytes& payload) {
  return reply(send(type, payload));
}

// Reads straight from the socket and throws the bytes away, so messages arriving meanwhile are
// lost to next(). Polling in steps of 50 ms keeps the overrun past the limit small.
Ending WireClient::ending(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    pollfd descriptor{fd_, POLLIN, 0};
    if (::poll(&descriptor, 1, 50) <= 0) {
      continue;
    }
    std::uint8_t chunk[4096];
    const ssize_t received = ::recv(fd_, chunk, sizeof(chunk), 0);
    if (received == 0) {
      return Ending::closed;
    }
    if (received < 0) {
      // Only a connection reset counts as reset; other receive errors are reported as closed, like
      // an orderly end.
      return errno == ECONNRESET ? Ending::reset : Ending::closed;
    }
  }
  return Ending::open;
}

Bytes pathPayload(const std::string& path) {
  return compose([&](Bytes& b) { binmsg::buildPathRequest(b, path); });
}
Bytes listPayload(const std::string& paths, std::uint32_t flags) {
  return compose([&](Bytes& b) { binmsg::buildPathListRequest(b, paths, flags); });
}
Bytes doublePayload(const std::string& path, double value) {
  return compose([&](Bytes& b) { binmsg::buildSetDoubleRequest(b, path, value); });
}
Bytes integerPayload(const std::string& path, std::int64_t value) {
  return compose([&](Bytes& b) { binmsg::buildSetIntegerRequest(b, path, value); });
}
Bytes bytesPayload(const std::string& path, const std::string& bytes) {
  return compose(
      [&](Bytes& b) { binmsg::buildSetBytesRequest(b, path, bytes.data(), bytes.size()); });
}
Bytes taggedPayload(const std::string& path, std::uint32_t tag) {
  return compose([&](Bytes& b) { binmsg::buildTaggedRequest(b, path, tag); });
}

}  // namespace qvn::test
