#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

// The frame and the request payloads of the binary message protocol. Every
// integer travels little-endian, every double as IEEE 754 binary64, fields
// follow each other without padding.

namespace qvn::binmsg {

constexpr std::size_t kHeaderSize = 12;

// Message types, named from the side that sends them.
enum class MessageType : std::uint16_t {
  helloAccepted = 1,
  listNodes = 2,
  nodeList = 3,
  getValue = 4,
  getAsPollData = 5,
  getAck = 6,
  setInteger = 7,
  setDouble = 8,
  setBytes = 9,
  setAck = 10,
  subscribe = 11,
  subscribeAck = 12,
  unsubscribe = 13,
  unsubscribeAck = 14,
  data = 15,
  error = 16,
  rescanDevices = 17,
  rescanAck = 18,
  syncSetInteger = 19,
  syncSetDouble = 20,
  syncSetBytes = 21,
  connectDevice = 22,
  deviceConnected = 23,
  disconnectDevice = 24,
  deviceDisconnected = 25,
  sync = 26,
  synced = 27,
  taggedSubscribe = 28,
  taggedUnsubscribe = 29,
  taggedGetAsPollData = 30,
  vectorBlock = 31,
  vectorBlockAck = 32,
  listNodesJson = 35,
  jsonText = 36,
  getNodes = 37,
  nodeCount = 38,
  nodesEnd = 39,
  cancel = 40,
  setComplex = 48,
  syncSetComplex = 49,
  transaction = 50,
  transactionEnded = 51,
  beginTransaction = 52,
  endTransaction = 53,
};

constexpr std::uint16_t typeCode(MessageType type) { return static_cast<std::uint16_t>(type); }

// Types whose bytes after the header carry no leading node path.
bool isPathlessType(std::uint16_t type);

// Hands out the reference numbers that pair replies with requests: 1, 2, ...,
// 65535, 1, ...; 0 is reserved for the hello and for unsolicited data.
class ReferenceCounter {
 public:
  std::uint16_t take();
  std::uint16_t peek() const { return next_; }

 private:
  std::uint16_t next_ = 0;
};

template <class T>
void appendLittleEndian(std::vector<std::uint8_t>& message, T value) {
  static_assert(std::is_arithmetic_v<T>, "only numbers have a wire form");
  std::uint8_t bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  message.insert(message.end(), bytes, bytes + sizeof(T));
}

// Refuses with ApiLengthException a payload whose frame length would not fit
// the header's 32-bit total length.
void checkFramedPayloadSize(std::size_t payloadSize);

// The 12-byte header; totalLength counts the header and every byte after it.
void appendMessageHeader(std::vector<std::uint8_t>& message, std::uint16_t type,
                         std::uint32_t totalLength, std::uint16_t reference);

// uint16 byte count, then the bytes. Texts above 65535 bytes throw
// ApiLengthException before anything is appended.
void appendStringToMessage(std::vector<std::uint8_t>& message, std::string_view text);

// Request payloads as the client composes them in the session's message
// buffer; the session puts the header in front. Each builder here appends
// its whole payload or, when it throws, nothing.
void buildPathListRequest(std::vector<std::uint8_t>& message, std::string_view pathList,
                          std::uint32_t flags);
void buildPathRequest(std::vector<std::uint8_t>& message, std::string_view path);
void buildSetIntegerRequest(std::vector<std::uint8_t>& message, std::string_view path,
                            std::int64_t value);
void buildSetDoubleRequest(std::vector<std::uint8_t>& message, std::string_view path, double value);
void buildSetComplexRequest(std::vector<std::uint8_t>& message, std::string_view path, double real,
                            double imag);
// Refuses more than 4294967295 bytes with ApiLengthException.
void buildSetBytesRequest(std::vector<std::uint8_t>& message, std::string_view path,
                          const void* bytes, std::size_t size);
void buildConnectDeviceRequest(std::vector<std::uint8_t>& message, std::string_view serial,
                               std::string_view interfaces, std::string_view parameters);
void buildDisconnectDeviceRequest(std::vector<std::uint8_t>& message, std::string_view serial);
void buildTaggedRequest(std::vector<std::uint8_t>& message, std::string_view path,
                        std::uint32_t tag);

struct VectorBlock {
  std::uint64_t totalElements;
  std::uint64_t firstElement;
  std::uint32_t blockElements;
  std::uint8_t elementType;
  const void* elements;
  std::size_t elementBytes;
};
void buildVectorBlockRequest(std::vector<std::uint8_t>& message, std::string_view path,
                             const VectorBlock& block);

void buildCancelRequest(std::vector<std::uint8_t>& message, std::uint16_t cancelledReference);
// First transaction form: one byte, 0 to begin, 1 to end.
void buildTransactionRequest(std::vector<std::uint8_t>& message, bool end);
// Second transaction form, end message.
void buildEndTransactionRequest(std::vector<std::uint8_t>& message);

// Reply payloads as a server composes them.

// Head of a data message; count values of the data type follow it.
void buildDataHead(std::vector<std::uint8_t>& message, std::uint16_t dataType, std::uint32_t count,
                   std::string_view path);
// The result code, then, when there is a text, its uint32 length and bytes.
void buildErrorReply(std::vector<std::uint8_t>& message, std::uint16_t code,
                     std::optional<std::string_view> text);
// The failure of one node among the values of a multi-node get.
void buildNodeErrorReply(std::vector<std::uint8_t>& message, std::uint16_t code,
                         std::string_view path);

// The eight words in front of the bytes of one vector transfer frame.
struct VectorFrameHeader {
  std::uint32_t blockCount;
  std::uint32_t blockNumber;
  std::uint32_t elementType;
  std::uint32_t totalBytes;
  std::uint32_t errorWord;
  std::uint32_t offsetWords;
  std::uint32_t unused;
  std::uint32_t extraHeaderInfo;
};
static_assert(sizeof(VectorFrameHeader) == 32, "the frame header is eight words");

// Largest number of vector bytes one frame carries: its uint16 length also
// counts the header, and every block of any element size starts on a word.
constexpr std::size_t kMaxVectorFrameBytes = 65488;

// The data of one vector value: time stamp, uint16 frame length, header and
// bytes. Refuses with ApiLengthException more bytes than one frame holds.
void appendVectorFrame(std::vector<std::uint8_t>& message, std::uint64_t timestamp,
                       const VectorFrameHeader& header, const void* bytes, std::size_t size);

}  // namespace qvn::binmsg
