/*
 * Plays the server end of a binary-message connection for tests. Payload appends values to a byte
 * vector, the reply helpers build payloads with it, and frame() puts the 12-byte header in front.
 * ScriptedServer writes such frames to the accepted peer socket and parses the client's frames
 * back into Requests. Sending, reading and idle() use that socket, so a connect call or
 * acceptWithBanner() must come first.
 */
#include "scripted_server.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <cstring>
#include <future>

namespace qvn::test {
namespace {

std::string twoDigits(std::uint64_t n) { return (n < 10 ? "0" : "") + std::to_string(n); }

std::string banner(const char* name, std::uint64_t major, std::uint64_t minor,
                   std::uint64_t build) {
  // Packs the version into one number: 22, 4, 0 gives 220400000, and the banner reads "V22.04
  // revision 220400000".
  const std::uint64_t revision = major * 10000000 + minor * 100000 + build;
  return std::string(name) + " V" + twoDigits(major) + "." + twoDigits(minor) + " revision " +
         std::to_string(revision) + ", scripted test server\r\n";
}

template <class T>
void appendRaw(Bytes& bytes, T value) {
  std::uint8_t raw[sizeof(T)];
  // Copies the value in the host's byte order, so the little-endian payloads rely on a
  // little-endian host.
  std::memcpy(raw, &value, sizeof(T));
  bytes.insert(bytes.end(), raw, raw + sizeof(T));
}

}  // namespace

Payload& Payload::u8(std::uint8_t v) {
  appendRaw(bytes_, v);
  return *this;
}
Payload& Payload::u16(std::uint16_t v) {
  appendRaw(bytes_, v);
  return *this;
}
Payload& Payload::u32(std::uint32_t v) {
  appendRaw(bytes_, v);
  return *this;
}
Payload& Payload::u64(std::uint64_t v) {
  appendRaw(bytes_, v);
  return *this;
}
Payload& Payload::f32(float v) {
  appendRaw(bytes_, v);
  return *this;
}
Payload& Payload::f64(double v) {
  appendRaw(bytes_, v);
  return *this;
}
Payload& Payload::text(const std::string& v) {
  u16(static_cast<std::uint16_t>(v.size()));
  bytes_.insert(bytes_.end(), v.begin(), v.end());
  return *this;
}
Payload& Payload::bytes(const Bytes& v) {
  bytes_.insert(bytes_.end(), v.begin(), v.end());
  return *this;
}

Bytes dataMessage(std::uint16_t dataType, std::uint32_t count, const std::string& path,
                  const Bytes& values) {
  return Payload().u16(dataType).u32(count).text(path).bytes(values);
}

Bytes errorReply(std::uint16_t code, const std::string& text) {
  Payload p;
  p.u16(code);
  if (!text.empty()) {
    // The length is 32 bits wide here, unlike the 16 bits of text(). An empty text adds no length
    // either, which leaves a two-byte payload.
    p.u32(static_cast<std::uint32_t>(text.size())).bytes(Bytes(text.begin(), text.end()));
  }
  return p;
}

Bytes countReply(std::uint32_t count) { return Payload().u32(count); }

Bytes frame(std::uint16_t type, std::uint16_t reference, const Bytes& payload) {
  // The length field counts the header too: an empty payload gives 12, a five-byte one 17.
  return Payload()
      .u16(type)
      .u16(0)
      .u32(static_cast<std::uint32_t>(12 + payload.size()))
      .u16(reference)
      .u16(0)
      .bytes(payload);
}

std::string dataServerBanner(std::uint64_t major, std::uint64_t minor, std::uint64_t build) {
  return banner("qvDataServer", major, minor, build);
}

std::string olderFamilyBanner(std::uint64_t major, std::uint64_t minor, std::uint64_t build) {
  return banner("qvServer", major, minor, build);
}

void ScriptedServer::connect(binmsg::BinmsgConnection& client, QVAPIVersion_enum level,
                             const std::string& banner) {
  connectDialling(client, "127.0.0.1", port(), level, banner);
}

void ScriptedServer::connectDialling(binmsg::BinmsgConnection& client, const std::string& host,
                                     std::uint16_t port, QVAPIVersion_enum level,
                                     const std::string& banner) {
  // The client connects on its own thread because this one has to play the server's side of the
  // hello meanwhile. The get() at the end waits for it, so the captured references stay valid, and
  // rethrows what it threw.
  auto connected =
      std::async(std::launch::async, [&] { client.connect(host, port, level); });
  acceptWithBanner(banner);
  peer_->readLine();
  send(1, 0, Payload().u16(22).u16(4).u16(0));
  connected.get();
}

void ScriptedServer::acceptWithBanner(const std::string& banner) {
  peer_ = std::make_unique<PeerSocket>(listener_.accept());
  peer_->send(banner);
}

void ScriptedServer::send(std::uint16_t type, std::uint16_t reference, const Bytes& payload) {
  peer_->send(frame(type, reference, payload));
}

void ScriptedServer::sendAll(const std::vector<Bytes>& frames) {
  Bytes all;
  for (const Bytes& f : frames) {
    all.insert(all.end(), f.begin(), f.end());
  }
  peer_->send(all);
}

Request ScriptedServer::read() {
  const Bytes header = peer_->read(12);
  if (header.size() != 12) {
    ADD_FAILURE() << "no request from the client";
    return {};
  }
  Request request;
  std::uint32_t length;
  std::memcpy(&request.type, header.data(), 2);
  std::memcpy(&length, header.data() + 4, 4);
  std::memcpy(&request.reference, header.data() + 8, 2);
  // The length includes the 12 header bytes already read, so a length of 20 leaves 8.
  request.payload = peer_->read(length - 12);
  return request;
}

bool ScriptedServer::idle() {
  pollfd p{peer_->fd(), POLLIN, 0};
  // poll returns 0 only on a timeout, so a true answer takes the full 50 ms; waiting data or a
  // closed connection gives false.
  return ::poll(&p, 1, 50) == 0;
}

}  // namespace qvn::test
