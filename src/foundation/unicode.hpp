#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qvn {

// Conversions between UTF-8 and the wide forms: std::wstring holds UTF-32
// (wchar_t is 32 bits here) and std::u16string UTF-16. Each throws Exception
// with result::invalidArgument, naming the position, when its input is not
// valid in its encoding (a stray byte, a cut sequence, an overlong form, a
// lone surrogate or a value above U+10FFFF); nothing is dropped or replaced.
std::wstring utf8ToWide(const std::string& text);
std::string wideToUtf8(const std::wstring& text);
std::u16string utf8ToUtf16(const std::string& text);
std::string utf16ToUtf8(const std::u16string& text);
// For text that must never fail a write (saved files): every byte that starts
// no valid UTF-8 character becomes U+FFFD, the rest converts as above.
std::u16string utf8ToUtf16Lenient(const std::string& text);
// For caller texts of UTF-16 code units: a surrogate without its partner is
// left out, the rest converts as above.
std::string utf16ToUtf8SkippingUnpaired(const std::u16string& text);

// The byte length of the valid UTF-8 character the text starts with; 0 when
// it starts with none (a stray byte, a cut sequence, an overlong form, ...).
std::size_t utf8CharacterLength(std::string_view text);

// Appends the UTF-8 form of a code point; the caller passes a Unicode scalar
// value (at most U+10FFFF, no surrogate).
void appendUtf8(std::string& out, char32_t codePoint);

}  // namespace qvn
