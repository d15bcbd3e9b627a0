#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "binmsg/binmsg_connection.hpp"
#include "loopback.hpp"

namespace qvn::test {

// Little-endian payload building.
class Payload {
 public:
  Payload& u8(std::uint8_t v);
  Payload& u16(std::uint16_t v);
  Payload& u32(std::uint32_t v);
  Payload& u64(std::uint64_t v);
  Payload& i64(std::int64_t v) { return u64(static_cast<std::uint64_t>(v)); }
  Payload& f32(float v);
  Payload& f64(double v);
  // uint16 length, then the text.
  Payload& text(const std::string& v);
  Payload& bytes(const Bytes& v);
  const Bytes& get() const { return bytes_; }
  operator const Bytes&() const { return bytes_; }

 private:
  Bytes bytes_;
};

// One framed message as the peer received it: the bytes after the header.
struct Request {
  std::uint16_t type = 0;
  std::uint16_t reference = 0;
  Bytes payload;
};

// Reply payloads of the server.
Bytes dataMessage(std::uint16_t dataType, std::uint32_t count, const std::string& path,
                  const Bytes& values);
Bytes errorReply(std::uint16_t code, const std::string& text = {});
Bytes countReply(std::uint32_t count);
// One framed message, header included.
Bytes frame(std::uint16_t type, std::uint16_t reference, const Bytes& payload = {});

// "qvDataServer V<major>.<minor> revision <revision>" of the version.
std::string dataServerBanner(std::uint64_t major, std::uint64_t minor, std::uint64_t build);
std::string olderFamilyBanner(std::uint64_t major, std::uint64_t minor, std::uint64_t build);

// The server end of one binary-message connection, played by the test on
// 127.0.0.1: it answers the hello with a chosen banner, then sends and reads
// framed messages as the test tells it.
class ScriptedServer {
 public:
  // Listens on an ephemeral port, or on the one given.
  explicit ScriptedServer(std::uint16_t port = 0) : listener_(port) {}
  std::uint16_t port() const { return listener_.port(); }
  // Connects the client at the level while playing the server's hello.
  void connect(binmsg::BinmsgConnection& client, QVAPIVersion_enum level = QV_API_LEVEL_6,
               const std::string& banner = dataServerBanner(22, 4, 0));
  // The same, with the client dialling the host and port given.
  void connectDialling(binmsg::BinmsgConnection& client, const std::string& host,
                       std::uint16_t port, QVAPIVersion_enum level = QV_API_LEVEL_6,
                       const std::string& banner = dataServerBanner(22, 4, 0));
  // Accepts the client and sends the banner; the test answers the rest.
  void acceptWithBanner(const std::string& banner);
  void send(std::uint16_t type, std::uint16_t reference, const Bytes& payload = {});
  // Several messages in one write, so that the client receives them together.
  void sendAll(const std::vector<Bytes>& frames);
  // The next message from the client; fails the test when none arrives.
  Request read();
  // True when the client has sent nothing more.
  bool idle();
  PeerSocket& peer() { return *peer_; }

 private:
  LoopbackListener listener_;
  std::unique_ptr<PeerSocket> peer_;
};

}  // namespace qvn::test
