#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "binmsg/session_raw_sequence.hpp"
#include "foundation/result_code.hpp"

// Bounds-checked reading of received payloads. Every reader checks that its
// field lies wholly before the end and otherwise ends in reportCorruptedData.

namespace qvn::binmsg {

using PayloadCursor = const std::uint8_t*;

// One little-endian number; advances the cursor.
template <class T>
T readValue(PayloadCursor& cursor, PayloadCursor end) {
  static_assert(std::is_arithmetic_v<T>, "only numbers have a wire form");
  if (cursor > end || static_cast<std::size_t>(end - cursor) < sizeof(T)) {
    reportCorruptedData();
  }
  T value;
  std::memcpy(&value, cursor, sizeof(T));
  cursor += sizeof(T);
  return value;
}

inline std::uint16_t readUint16(PayloadCursor& cursor, PayloadCursor end) {
  return readValue<std::uint16_t>(cursor, end);
}

inline std::uint32_t readUint32(PayloadCursor& cursor, PayloadCursor end) {
  return readValue<std::uint32_t>(cursor, end);
}

// A uint16 length, then that many bytes.
std::string readString(PayloadCursor& cursor, PayloadCursor end);
// The same, viewed in the payload: valid while the payload is.
std::string_view readStringView(PayloadCursor& cursor, PayloadCursor end);

// The first uint16 of the payload.
std::uint16_t payloadWord(const SessionRawSequence& sequence);

struct ErrorReply {
  std::optional<std::string> text;
  std::uint32_t code;
};

// The server's result code and, when present and not empty, its text.
ErrorReply parseErrorReply(const SessionRawSequence& sequence);

// The result code for the error value a device puts into a failed vector read.
QVResult_enum vectorErrorCode(std::uint16_t errorValue);

}  // namespace qvn::binmsg
