/*
 * Moves texts and bytes between C callers' buffers and C++ strings. Outgoing copies first pass on
 * an earlier failure, then check the room, and copy only what fits as a whole. Incoming texts are
 * measured against kMaxCallerText and refused by exception when too long. The UTF-8 and UTF-16
 * converters work code point by code point and drop what is ill-formed instead of failing.
 */
#include "api/c/c_text.hpp"

#include <algorithm>
#include <cstring>

#include "foundation/exception.hpp"
#include "foundation/unicode.hpp"

namespace qvn::capi {
namespace {

// Sizes count code units including the terminator: "abc" needs 4, so a bufferSize of 3 stores 4 in
// length and fails, and 4 succeeds. length may be null; with a null buffer it is not written.
template <class Char>
QVResult_enum copyWithSize(QVResult_enum result, const std::basic_string<Char>& text, Char* buffer,
                           std::uint32_t bufferSize, std::uint32_t* length) {
  if (result != result::success) {
    return result;
  }
  if (buffer == nullptr) {
    return result::invalidArgument;
  }
  const std::size_t needed = text.size() + 1;
  if (length != nullptr) {
    *length = static_cast<std::uint32_t>(needed);
  }
  if (bufferSize < needed) {
    return result::bufferTooSmall;
  }
  // Copies by count, so a 0 inside the text does not cut it short, and the last unit copied is the
  // terminator.
  std::copy_n(text.c_str(), needed, buffer);
  return result::success;
}

// A high surrogate carries the upper ten bits of a code point above 0xFFFF, the low one after it
// the lower ten.
bool isHighSurrogate(std::uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(std::uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The code point of the well-formed UTF-8 sequence at text[i] and its
// length; length 0 for an ill-formed one.
std::pair<char32_t, std::size_t> decodeUtf8(const std::string& text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  if (lead < 0x80) {
    return {lead, 1};
  }
  std::size_t count = 0;
  char32_t point = 0;
  // The smallest code point that needs this many bytes; anything below it is an overlong form.
  char32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0) {
    count = 2, point = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    count = 3, point = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    count = 4, point = lead & 0x07, minimum = 0x10000;
  } else {
    return {0, 0};
  }
  // Rejects a sequence cut off by the end of the text before its missing bytes are read.
  if (i + count > text.size()) {
    return {0, 0};
  }
  for (std::size_t k = 1; k < count; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) {
      return {0, 0};
    }
    // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82 and ends as
    // 0x20AC.
    point = (point << 6) | (next & 0x3F);
  }
  // C0 80 decodes to 0, below the minimum of 0x80, and is refused, as are encoded surrogates.
  if (point < minimum || point > 0x10FFFF || isHighSurrogate(point) || isLowSurrogate(point)) {
    return {0, 0};
  }
  return {point, count};
}

}  // namespace

QVResult_enum copyStringResult(QVResult_enum result, const std::string& text, char* buffer,
                               std::uint32_t bufferSize, std::uint32_t* length) {
  return copyWithSize(result, text, buffer, bufferSize, length);
}

QVResult_enum copyWideStringResult(QVResult_enum result, const std::u16string& text,
                                   std::uint16_t* buffer, std::uint32_t bufferSize,
                                   std::uint32_t* length) {
  return copyWithSize(result, text, reinterpret_cast<char16_t*>(buffer), bufferSize, length);
}

QVResult_enum copyStringToBuffer(QVResult_enum result, const std::string& text, char* buffer,
                                 std::uint32_t bufferSize) {
  if (result != result::success) {
    return result;
  }
  if (buffer == nullptr) {
    return result::invalidArgument;
  }
  // Also catches a bufferSize of 0, for which copyTerminated would compute a wrapped size.
  if (text.size() >= bufferSize) {
    return result::bufferTooSmall;
  }
  copyTerminated(text, buffer, bufferSize);
  return result::success;
}

// strncpy does the filling, and it stops at a 0 inside the text. bufferSize must be at least 1.
void copyTerminated(const std::string& text, char* buffer, std::uint32_t bufferSize) {
  std::strncpy(buffer, text.c_str(), bufferSize - 1);
  buffer[bufferSize - 1] = '\0';
}

// length must point to a value; it is written before the size check, so a caller can retry with
// enough room.
QVResult_enum copyByteResult(QVResult_enum result, const std::vector<std::uint8_t>& bytes,
                             std::uint8_t* buffer, std::uint32_t* length,
                             std::uint32_t bufferSize) {
  if (result != result::success) {
    return result;
  }
  *length = static_cast<std::uint32_t>(bytes.size());
  if (bytes.size() > bufferSize) {
    return result::bufferTooSmall;
  }
  std::copy(bytes.begin(), bytes.end(), buffer);
  return result::success;
}

namespace {

[[noreturn]] void refuseLongText(const std::string& path, const char* problem) {
  BOOST_THROW_EXCEPTION(ApiLengthException("The text for '" + path + "' " + problem +
                                           " the limit of " + std::to_string(kMaxCallerText) +
                                           " bytes; nothing was set."));
}

// Accepts exactly kMaxCallerText bytes, whereas callerText needs the terminator within that many
// and so takes one byte less.
std::string checkedCallerText(std::string text, const std::string& path) {
  if (text.size() > kMaxCallerText) {
    refuseLongText(path, "is longer than");
  }
  return text;
}

}  // namespace

std::size_t boundedStringLength(const char* value) { return strnlen(value, kMaxCallerText); }

std::string callerText(const char* value, const std::string& path) {
  // Whether a text of exactly the limit ends there cannot be told without
  // reading past the limit, which may lie at the end of readable memory.
  const std::size_t length = boundedStringLength(value);
  if (length == kMaxCallerText) {
    refuseLongText(path, "has no terminating 0 within");
  }
  return std::string(value, length);
}

std::string callerWideText(const std::uint16_t* value, const std::string& path) {
  // wideToUtf8 stops only after passing the limit, so a text it cut short is always refused here.
  return checkedCallerText(wideToUtf8(value), path);
}

std::string wideToUtf8(const std::uint16_t* text) {
  std::string out;
  for (std::size_t i = 0; text[i] != 0; ++i) {
    char32_t point = text[i];
    // Looking one unit ahead reads the terminator at worst, because text[i] is not 0.
    if (isHighSurrogate(point) && isLowSurrogate(text[i + 1])) {
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600; the extra step of i skips the low
      // half.
      point = 0x10000 + ((point - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (isHighSurrogate(point) || isLowSurrogate(point)) {
      continue;
    }
    appendUtf8(out, point);
    if (out.size() > kMaxCallerText) {
      break;
    }
  }
  return out;
}

std::u16string utf8ToWide(const std::string& text) {
  std::u16string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto [point, length] = decodeUtf8(text, i);
    if (length == 0) {
      // Skips a single byte, so valid characters after a broken lead byte survive: E2 41 yields
      // "A".
      ++i;
      continue;
    }
    i += length;
    if (point >= 0x10000) {
      // The reverse of wideToUtf8: 0x1F600 less 0x10000 is 0xF600, which splits into D83D and
      // DE00.
      out.push_back(static_cast<char16_t>(0xD800 + ((point - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((point - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(point));
    }
  }
  return out;
}

}  // namespace qvn::capi
