/*
 * Composes the frames and payloads of the binary protocol by appending them to a byte buffer that
 * the caller owns. Builders with several fields run inside composeWhole, which cuts the buffer
 * back to its former length when a step throws; a builder made of one append needs no such guard.
 * Numbers go through appendLittleEndian, so the type of the argument fixes the width on the wire.
 * Apart from ReferenceCounter, nothing here keeps state between calls.
 */
#include "binmsg/message_format.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string>

#include "foundation/exception.hpp"

namespace qvn::binmsg {
namespace {

// The size is written out: too many entries do not compile, while too few would leave zeros that
// make type 0 count as pathless. The search is linear, so the order is free.
constexpr std::array<std::uint16_t, 19> kPathlessTypes = {1,  3,  6,  10, 12, 14, 15, 16, 22, 23,
                                                          24, 25, 32, 36, 38, 50, 51, 52, 53};

constexpr std::uint64_t kEndTransactionWord = 60;

// A request or reply that cannot be composed whole leaves the message as it
// found it: the next one goes out in the same buffer, behind whatever stayed.
template <class Compose>
void composeWhole(std::vector<std::uint8_t>& message, Compose&& compose) {
  // Calls nest, for example for a framed text inside a larger payload: the inner call restores its
  // own start, then the outer one restores the earlier one. Shrinking a byte vector does not
  // reallocate, so the restore itself cannot throw.
  const std::size_t before = message.size();
  try {
    compose();
  } catch (...) {
    message.resize(before);
    throw;
  }
}

void appendBytes(std::vector<std::uint8_t>& message, const void* bytes, std::size_t size) {
  // A null pointer is fine with size 0. The bytes must not lie inside message itself, because
  // insert may not take its range from the vector it grows.
  const auto* first = static_cast<const std::uint8_t*>(bytes);
  message.insert(message.end(), first, first + size);
}

// The common shape of most requests: a framed text, then one number.
template <class T>
void appendTextAndNumber(std::vector<std::uint8_t>& message, std::string_view text, T value) {
  // T is deduced from the argument: a std::uint32_t takes 4 bytes behind the text, a std::int64_t
  // or a double 8. Changing a builder's parameter type therefore changes the wire format.
  composeWhole(message, [&] {
    appendStringToMessage(message, text);
    appendLittleEndian(message, value);
  });
}

}  // namespace

bool isPathlessType(std::uint16_t type) {
  return std::find(kPathlessTypes.begin(), kPathlessTypes.end(), type) != kPathlessTypes.end();
}

std::uint16_t ReferenceCounter::take() {
  // A stored 0 means that 1 comes next, both at the start and after the wrap: taking 65535 stores
  // 65536 cut to 16 bits, which is 0.
  const std::uint16_t taken = next_ == 0 ? 1 : next_;
  next_ = static_cast<std::uint16_t>(taken + 1);
  return taken;
}

void checkFramedPayloadSize(std::size_t payloadSize) {
  // The limit is 4294967295 - 12 = 4294967283 bytes. Subtracting from the constant avoids the
  // overflow that adding to payloadSize could cause.
  if (payloadSize > std::numeric_limits<std::uint32_t>::max() - kHeaderSize) {
    BOOST_THROW_EXCEPTION(ApiLengthException("Message of " + std::to_string(payloadSize) +
                                             " bytes exceeds the limit of one frame."));
  }
}

void appendMessageHeader(std::vector<std::uint8_t>& message, std::uint16_t type,
                         std::uint32_t totalLength, std::uint16_t reference) {
  // The fields take 2 + 2 + 4 + 2 + 2 = 12 bytes, which must stay equal to kHeaderSize.
  composeWhole(message, [&] {
    appendLittleEndian(message, type);
    appendLittleEndian(message, std::uint16_t{0});
    appendLittleEndian(message, totalLength);
    appendLittleEndian(message, reference);
    appendLittleEndian(message, std::uint16_t{0});
  });
}

void appendStringToMessage(std::vector<std::uint8_t>& message, std::string_view text) {
  if (text.size() > std::numeric_limits<std::uint16_t>::max()) {
    BOOST_THROW_EXCEPTION(ApiLengthException("Text of " + std::to_string(text.size()) +
                                             " bytes exceeds the limit of 65535 bytes."));
  }
  // "abc" becomes 03 00 61 62 63, and an empty text just two zero bytes.
  composeWhole(message, [&] {
    appendLittleEndian(message, static_cast<std::uint16_t>(text.size()));
    appendBytes(message, text.data(), text.size());
  });
}

void buildPathListRequest(std::vector<std::uint8_t>& message, std::string_view pathList,
                          std::uint32_t flags) {
  appendTextAndNumber(message, pathList, flags);
}

void buildPathRequest(std::vector<std::uint8_t>& message, std::string_view path) {
  appendStringToMessage(message, path);
}

void buildSetIntegerRequest(std::vector<std::uint8_t>& message, std::string_view path,
                            std::int64_t value) {
  appendTextAndNumber(message, path, value);
}

void buildSetDoubleRequest(std::vector<std::uint8_t>& message, std::string_view path,
                           double value) {
  appendTextAndNumber(message, path, value);
}

void buildSetComplexRequest(std::vector<std::uint8_t>& message, std::string_view path, double real,
                            double imag) {
  composeWhole(message, [&] {
    appendStringToMessage(message, path);
    appendLittleEndian(message, real);
    appendLittleEndian(message, imag);
  });
}

void buildSetBytesRequest(std::vector<std::uint8_t>& message, std::string_view path,
                          const void* bytes, std::size_t size) {
  // Must precede the cast below, which would turn 4294967296 into length 0.
  if (size > std::numeric_limits<std::uint32_t>::max()) {
    BOOST_THROW_EXCEPTION(ApiLengthException("Byte array of " + std::to_string(size) +
                                             " bytes exceeds the limit of 4294967295 bytes."));
  }
  composeWhole(message, [&] {
    appendStringToMessage(message, path);
    appendLittleEndian(message, static_cast<std::uint32_t>(size));
    appendBytes(message, bytes, size);
  });
}

void buildConnectDeviceRequest(std::vector<std::uint8_t>& message, std::string_view serial,
                               std::string_view interfaces, std::string_view parameters) {
  composeWhole(message, [&] {
    appendStringToMessage(message, serial);
    appendStringToMessage(message, interfaces);
    appendStringToMessage(message, parameters);
  });
}

void buildDisconnectDeviceRequest(std::vector<std::uint8_t>& message, std::string_view serial) {
  appendStringToMessage(message, serial);
}

void buildTaggedRequest(std::vector<std::uint8_t>& message, std::string_view path,
                        std::uint32_t tag) {
  appendTextAndNumber(message, path, tag);
}

void buildVectorBlockRequest(std::vector<std::uint8_t>& message, std::string_view path,
                             const VectorBlock& block) {
  // The fields are appended one by one because the struct has padding that must not reach the
  // wire: 8 + 8 + 4 + 1 = 21 bytes stand between path and elements. elementBytes alone sets how
  // much is copied, so the caller must keep it in step with blockElements and elementType.
  composeWhole(message, [&] {
    appendStringToMessage(message, path);
    appendLittleEndian(message, block.totalElements);
    appendLittleEndian(message, block.firstElement);
    appendLittleEndian(message, block.blockElements);
    appendLittleEndian(message, block.elementType);
    appendBytes(message, block.elements, block.elementBytes);
  });
}

void buildCancelRequest(std::vector<std::uint8_t>& message, std::uint16_t cancelledReference) {
  composeWhole(message, [&] {
    appendLittleEndian(message, std::uint32_t{1});
    appendLittleEndian(message, cancelledReference);
  });
}

void buildTransactionRequest(std::vector<std::uint8_t>& message, bool end) {
  appendLittleEndian(message, static_cast<std::uint8_t>(end ? 1 : 0));
}

void buildEndTransactionRequest(std::vector<std::uint8_t>& message) {
  appendLittleEndian(message, kEndTransactionWord);
}

void buildDataHead(std::vector<std::uint8_t>& message, std::uint16_t dataType, std::uint32_t count,
                   std::string_view path) {
  composeWhole(message, [&] {
    appendLittleEndian(message, dataType);
    appendLittleEndian(message, count);
    appendStringToMessage(message, path);
  });
}

void buildErrorReply(std::vector<std::uint8_t>& message, std::uint16_t code,
                     std::optional<std::string_view> text) {
  composeWhole(message, [&] {
    appendLittleEndian(message, code);
    // Without a text the payload ends after the 2-byte code, while an empty text still adds a zero
    // length; parseErrorReply reads both as a reply without text.
    if (text) {
      checkFramedPayloadSize(text->size());
      appendLittleEndian(message, static_cast<std::uint32_t>(text->size()));
      appendBytes(message, text->data(), text->size());
    }
  });
}

void buildNodeErrorReply(std::vector<std::uint8_t>& message, std::uint16_t code,
                         std::string_view path) {
  composeWhole(message, [&] {
    appendLittleEndian(message, code);
    appendStringToMessage(message, path);
  });
}

void appendVectorFrame(std::vector<std::uint8_t>& message, std::uint64_t timestamp,
                       const VectorFrameHeader& header, const void* bytes, std::size_t size) {
  if (size > kMaxVectorFrameBytes) {
    BOOST_THROW_EXCEPTION(ApiLengthException("Vector block of " + std::to_string(size) +
                                             " bytes exceeds the limit of one frame."));
  }
  composeWhole(message, [&] {
    appendLittleEndian(message, timestamp);
    // The length counts header and bytes but neither the time stamp nor itself. At the limit it is
    // 32 + 65488 = 65520, which still fits 16 bits.
    appendLittleEndian(message, static_cast<std::uint16_t>(sizeof(header) + size));
    appendBytes(message, &header, sizeof(header));
    appendBytes(message, bytes, size);
  });
}

}  // namespace qvn::binmsg
