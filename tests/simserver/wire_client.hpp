#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "qvn/qv_types.h"

namespace qvn::test {

// Message types of the protocol.
enum : std::uint16_t {
  kList = 2,
  kNodeList = 3,
  kGet = 4,
  kGetAsPollData = 5,
  kGetAck = 6,
  kSetInteger = 7,
  kSetDouble = 8,
  kSetBytes = 9,
  kSetAck = 10,
  kSubscribe = 11,
  kSubscribeAck = 12,
  kSubscribed = 12,
  kUnsubscribe = 13,
  kData = 15,
  kError = 16,
  kRescan = 17,
  kRescanAck = 18,
  kSyncSetInteger = 19,
  kSyncSetDouble = 20,
  kConnectDevice = 22,
  kDeviceConnected = 23,
  kDisconnectDevice = 24,
  kDeviceDisconnected = 25,
  kSync = 26,
  kSynced = 27,
  kTaggedSubscribe = 28,
  kTaggedGet = 30,
  kVectorBlock = 31,
  kVectorAck = 32,
  kListJson = 35,
  kJson = 36,
  kGetNodes = 37,
  kNodeCount = 38,
  kNodesEnd = 39,
  kCancel = 40,
  kSetComplex = 48,
  kTransaction = 50,
  kTransactionEnded = 51,
  kBeginTransaction = 52,
  kEndTransaction = 53,
};

// Long enough to show that nothing arrives, when nothing is meant to.
inline constexpr std::chrono::milliseconds kQuiet{200};

using Bytes = std::vector<std::uint8_t>;

struct Message {
  std::uint16_t type;
  std::uint16_t reference;
  std::uint32_t totalLength;  // as the header announced it
  Bytes payload;              // every byte after the header
};

// A data message's head and the bytes of its values.
struct DataMessage {
  std::uint16_t dataType;
  std::uint32_t count;
  std::string path;
  Bytes values;
};

DataMessage parseData(const Message& message);

// The value of type T at the offset; std::out_of_range past the end.
template <class T>
T valueAt(const Bytes& bytes, std::size_t offset = 0) {
  if (offset + sizeof(T) > bytes.size()) {
    throw std::out_of_range("value beyond the payload");
  }
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

// How a connection ended, seen from the client.
enum class Ending { open, closed, reset };

// A plain blocking client socket on the server's port, reading frames by
// the header alone. Waits for at most ten seconds unless told otherwise.
class WireClient {
 public:
  explicit WireClient(std::uint16_t port);
  ~WireClient();
  WireClient(const WireClient&) = delete;
  WireClient& operator=(const WireClient&) = delete;

  // The line without its line feed.
  std::string readLine();
  void sendLine(const std::string& line);
  // Banner, reply line with the library's version and the extensions, hello
  // message.
  void hello();

  // Sends the message with the next reference (or the given one) and
  // returns the reference.
  std::uint16_t send(std::uint16_t type, const Bytes& payload = {},
                     std::optional<std::uint16_t> reference = std::nullopt);
  // The next message, or nothing when none arrives within the limit.
  std::optional<Message> next(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The next message with the reference; others are skipped.
  Message reply(std::uint16_t reference);
  // Sends and returns the first reply.
  Message request(std::uint16_t type, const Bytes& payload = {});
  // Reads until the server ends the connection or the limit passes.
  Ending ending(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Receive calls that returned bytes, since the connection was made.
  std::size_t receives() const { return receives_; }

 private:
  bool fill(std::size_t count, std::chrono::milliseconds limit);

  int fd_;
  Bytes pending_;
  std::uint16_t nextReference_ = 1;
  std::size_t receives_ = 0;
};

// Request payloads composed with the library's builders.
Bytes pathPayload(const std::string& path);
Bytes listPayload(const std::string& paths, std::uint32_t flags);
Bytes doublePayload(const std::string& path, double value);
Bytes integerPayload(const std::string& path, std::int64_t value);
Bytes bytesPayload(const std::string& path, const std::string& bytes);
Bytes taggedPayload(const std::string& path, std::uint32_t tag);

}  // namespace qvn::test
