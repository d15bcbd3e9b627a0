/*
 * Checks conversions between UTF-8, UTF-16 and wide text, and the three ways of treating bad
 * input. The strict functions throw and name the first bad code unit with its position, the
 * lenient one puts U+FFFD in its place, and the skipping one leaves it out.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/exception.hpp"
#include "foundation/unicode.hpp"

namespace qvn {
namespace {

TEST(UnicodeTest, ConvertsEveryEncodingLengthBothWays) {
  // One, two, three and four UTF-8 bytes; the last needs a UTF-16 pair.
  const std::string utf8 = "a\xCE\xBC\xE2\x84\xA6\xF0\x9F\x98\x80";
  const std::wstring wide = L"a\u03BC\u2126\U0001F600";
  const std::u16string utf16 = u"a\u03BC\u2126\U0001F600";
  // Three characters take one unit each and the last takes a surrogate pair, so 3 + 2 = 5.
  ASSERT_EQ(utf16.size(), 5u);
  EXPECT_EQ(utf8ToWide(utf8), wide);
  EXPECT_EQ(wideToUtf8(wide), utf8);
  EXPECT_EQ(utf8ToUtf16(utf8), utf16);
  EXPECT_EQ(utf16ToUtf8(utf16), utf8);
  // The length is given explicitly because a plain literal would end at the zero; the zero must
  // survive the conversion.
  EXPECT_EQ(utf8ToWide(std::string("\0z", 2)), std::wstring(L"\0z", 2));
  EXPECT_EQ(utf8ToWide(""), L"");

  std::string appended = "x";
  appendUtf8(appended, U'\U0010FFFF');
  EXPECT_EQ(appended, "x\xF4\x8F\xBF\xBF");
}

// Returns the message so that callers can compare it whole, and checks the error code on the way.
// An exception of another type passes through and fails the test.
template <class F>
std::string errorOf(F&& convert) {
  try {
    convert();
  } catch (const Exception& e) {
    EXPECT_EQ(e.errorCode(), result::invalidArgument);
    return e.what();
  }
  return "nothing thrown";
}

TEST(UnicodeTest, RefusesInvalidInputNamingTheCodeUnit) {
  struct Case {
    std::string utf8;
    std::string message;
  };
  // In order: a lone continuation byte, a sequence cut short, an overlong form, an encoded
  // surrogate and a value above U+10FFFF. The position counts bytes from 0 and points at the start
  // of the bad sequence.
  const Case cases[] = {
      {"ab\x80", "Invalid UTF-8 text: code unit '0x80' at 2 starts no valid character"},
      {"a\xC3", "Invalid UTF-8 text: code unit '0xc3' at 1 starts no valid character"},
      {"\xC0\xAF", "Invalid UTF-8 text: code unit '0xc0' at 0 starts no valid character"},
      {"\xED\xA0\x80", "Invalid UTF-8 text: code unit '0xed' at 0 starts no valid character"},
      {"\xF4\x90\x80\x80", "Invalid UTF-8 text: code unit '0xf4' at 0 starts no valid character"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errorOf([&] { utf8ToWide(c.utf8); }), c.message);
    EXPECT_EQ(errorOf([&] { utf8ToUtf16(c.utf8); }), c.message);
  }
  EXPECT_EQ(errorOf([] { utf16ToUtf8(u"x\xD800"); }),
            "Invalid UTF-16 text: code unit '0xd800' at 1 starts no valid character");
  EXPECT_EQ(errorOf([] { utf16ToUtf8(std::u16string{0xDC00, 0xD800}); }),
            "Invalid UTF-16 text: code unit '0xdc00' at 0 starts no valid character");
  // The value fits only a 32-bit wchar_t, which is why wide text is reported as UTF-32.
  EXPECT_EQ(errorOf([] { wideToUtf8(std::wstring(1, static_cast<wchar_t>(0x110000))); }),
            "Invalid UTF-32 text: code unit '0x110000' at 0 starts no valid character");
  EXPECT_EQ(errorOf([] { wideToUtf8(std::wstring(1, static_cast<wchar_t>(0xDFFF))); }),
            "Invalid UTF-32 text: code unit '0xdfff' at 0 starts no valid character");
}

TEST(UnicodeTest, LenientFormReplacesEachBadByteAndKeepsTheRest) {
  EXPECT_EQ(utf8ToUtf16Lenient("a\xCE\xBC\xF0\x9F\x98\x80"), u"a\u03BC\U0001F600");
  EXPECT_EQ(utf8ToUtf16Lenient("ab\x80z"), u"ab\uFFFDz");
  EXPECT_EQ(utf8ToUtf16Lenient("\xC0\xAFx"), u"\uFFFD\uFFFDx");
  // Both bytes of the cut-off sequence are replaced separately, giving two marks instead of one.
  EXPECT_EQ(utf8ToUtf16Lenient("a\xE2\x82"), u"a\uFFFD\uFFFD");
  EXPECT_EQ(utf8ToUtf16Lenient(std::string("\0\xFF", 2)), std::u16string(u"\0\uFFFD", 2));
}

TEST(UnicodeTest, SkippingFormLeavesOutUnpairedSurrogatesOnly) {
  // 0xD800 is followed by a letter, 0xDC00 has no high half before it and 0xDBFF ends the text, so
  // all three go. 0xD83D 0xDE00 is a proper pair and stays.
  const std::u16string units{'a', 0xD800, 'b', 0xDC00, 0xD83D, 0xDE00, 0xDBFF};
  EXPECT_EQ(utf16ToUtf8SkippingUnpaired(units), "ab\xF0\x9F\x98\x80");
  EXPECT_EQ(utf16ToUtf8SkippingUnpaired(u"\u00e9\u20ac"), "\xC3\xA9\xE2\x82\xAC");
}

}  // namespace
}  // namespace qvn
