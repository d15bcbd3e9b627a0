/*
 * Reads strings, error replies and device error values out of received payloads. A cursor moves
 * forward past each field, and a field that would cross the end goes to reportCorruptedData, which
 * the code relies on not to return. The views from readStringView point into the payload, while
 * readString and parseErrorReply copy the text.
 */
#include "binmsg/payload_reader.hpp"

namespace qvn::binmsg {
namespace {

constexpr std::uint16_t kLastDeviceError = 21;
constexpr QVResult_enum kFirstDeviceCode = 0x9000;
// The device's values -1 and -2 as they arrive in 16 bits.
constexpr std::uint16_t kMinusOne = 0xFFFF;
constexpr std::uint16_t kMinusTwo = 0xFFFE;
constexpr QVResult_enum kMinusOneCode = 0x9101;
constexpr QVResult_enum kMinusTwoCode = 0x9102;

}  // namespace

std::string readString(PayloadCursor& cursor, PayloadCursor end) {
  return std::string(readStringView(cursor, end));
}

std::string_view readStringView(PayloadCursor& cursor, PayloadCursor end) {
  const std::uint16_t length = readUint16(cursor, end);
  // Compares lengths instead of forming cursor + length, which could point beyond the buffer.
  if (static_cast<std::size_t>(end - cursor) < length) {
    reportCorruptedData();
  }
  const std::string_view text(reinterpret_cast<const char*>(cursor), length);
  cursor += length;
  return text;
}

std::uint16_t payloadWord(const SessionRawSequence& sequence) {
  PayloadCursor cursor = sequence.payload();
  return readUint16(cursor, sequence.payloadEnd());
}

ErrorReply parseErrorReply(const SessionRawSequence& sequence) {
  PayloadCursor cursor = sequence.payload();
  const PayloadCursor end = sequence.payloadEnd();
  ErrorReply reply{std::nullopt, readUint16(cursor, end)};
  // A payload that ends after the code is a complete reply without text.
  if (cursor == end) {
    return reply;
  }
  const std::uint32_t length = readUint32(cursor, end);
  if (static_cast<std::size_t>(end - cursor) < length) {
    reportCorruptedData();
  }
  if (length > 0) {
    reply.text.emplace(reinterpret_cast<const char*>(cursor), length);
  }
  return reply;
}

QVResult_enum vectorErrorCode(std::uint16_t errorValue) {
  // For example, 21 gives 0x9000 + 21 = 0x9015, and 22 falls through to serverFailed.
  if (errorValue <= kLastDeviceError) {
    return kFirstDeviceCode + errorValue;
  }
  if (errorValue == kMinusOne) {
    return kMinusOneCode;
  }
  if (errorValue == kMinusTwo) {
    return kMinusTwoCode;
  }
  return result::serverFailed;
}

}  // namespace qvn::binmsg
