#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/result_code.hpp"

// How texts cross the C boundary. The three copy functions take the result
// of the barrier first and hand a non-zero result through untouched.

namespace qvn::capi {

// The longest text value (in UTF-8 bytes) taken from C callers.
constexpr std::size_t kMaxCallerText = 65536;

// The text with its 0 when bufferSize is larger than the text, else
// 0x8010; the needed size (with the 0) goes to length first.
QVResult_enum copyStringResult(QVResult_enum result, const std::string& text, char* buffer,
                               std::uint32_t bufferSize, std::uint32_t* length);
// The same in 16-bit code units.
QVResult_enum copyWideStringResult(QVResult_enum result, const std::u16string& text,
                                   std::uint16_t* buffer, std::uint32_t bufferSize,
                                   std::uint32_t* length);
// The text, 0-filled up to the last byte, which is 0; 0x8010 without a size
// when it does not fit.
QVResult_enum copyStringToBuffer(QVResult_enum result, const std::string& text, char* buffer,
                                 std::uint32_t bufferSize);
// Copies the text, fills the rest with 0 and ends the buffer with a 0; the
// caller has checked that the text is shorter than the buffer.
void copyTerminated(const std::string& text, char* buffer, std::uint32_t bufferSize);

// The bytes: length receives their count; 0x8010 leaves the buffer alone
// when they do not fit. No terminator is added.
QVResult_enum copyByteResult(QVResult_enum result, const std::vector<std::uint8_t>& bytes,
                             std::uint8_t* buffer, std::uint32_t* length,
                             std::uint32_t bufferSize);

// The index of the first 0 among the first kMaxCallerText bytes of value,
// or kMaxCallerText when there is none; never reads beyond them.
std::size_t boundedStringLength(const char* value);

// A caller's 0-terminated text for the node at path. A text whose 0 is not
// among its first kMaxCallerText bytes is refused (ApiLengthException naming
// the limit and the path) rather than cut, so that no part of a value is set
// as the whole; the bytes beyond the limit are never read.
std::string callerText(const char* value, const std::string& path);
// The same for a UTF-16 text, converted to UTF-8 with unpaired surrogates
// dropped; the limit applies to the UTF-8 bytes.
std::string callerWideText(const std::uint16_t* value, const std::string& path);

// A caller's 0-terminated UTF-16 text as UTF-8, unpaired surrogates dropped;
// the conversion stops once the text has grown beyond kMaxCallerText bytes.
std::string wideToUtf8(const std::uint16_t* text);
// UTF-8 as UTF-16; invalid sequences are dropped.
std::u16string utf8ToWide(const std::string& text);

}  // namespace qvn::capi
