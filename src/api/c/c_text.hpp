#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/result_code.hpp"

// How texts cross the C boundary. The three copy functions take the result
// of the barrier first and hand a non-zero result through untouched.

namespace qvn::capi {

// Values taken from C callers are read up to their first 0 within this many
// bytes.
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

// The length of a caller's text, at most kMaxCallerText.
std::size_t boundedStringLength(const char* value);

// A caller's 0-terminated UTF-16 text as UTF-8: unpaired surrogates are
// dropped and the result is cut to kMaxCallerText bytes before the first
// character that would not fit whole.
std::string wideToUtf8(const std::uint16_t* text);
// UTF-8 as UTF-16; invalid sequences are dropped.
std::u16string utf8ToWide(const std::string& text);

}  // namespace qvn::capi
