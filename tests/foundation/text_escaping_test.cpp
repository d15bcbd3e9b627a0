/*
 * Checks the functions that escape text for XML, decode numeric character references and turn unit
 * references into plain text. escapeXml and decodeNumericCharacterReferences change a string in
 * place, so small wrappers run them on a copy. Tables fix single cases; a random test then decodes
 * and escapes in that order and judges the result with a small XML checker written here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cwchar>
#include <cwctype>
#include <random>
#include <string>

#include "foundation/text_escaping.hpp"
#include "foundation/unicode.hpp"

namespace qvn {
namespace {

struct TextCase {
  std::string input;
  std::string expected;
};

std::string escaped(std::string text) {
  escapeXml(text);
  return text;
}

std::string decoded(std::string text) {
  decodeNumericCharacterReferences(text);
  return text;
}

TEST(EscapeXmlTest, EscapesMarkupButKeepsWrittenEntities) {
  // An ampersand stays as it is only if it opens one of the four named entities or a well-formed
  // numeric reference. &#XA9; fails because the x must be lower case, &apos; because it is not
  // among the four.
  const TextCase cases[] = {
      {"a & b < c", "a &amp; b &lt; c"},
      {"x > y", "x &gt; y"},
      {"&amp; &lt; &gt; &quot;", "&amp; &lt; &gt; &quot;"},
      {"&#169; &#xA9; &#xa9;", "&#169; &#xA9; &#xa9;"},
      {"&#XA9;", "&amp;#XA9;"},
      {"&apos;", "&amp;apos;"},
      {"&#;", "&amp;#;"},
      {"&amp", "&amp;amp"},
      {"say \"hi\" it's", "say \"hi\" it's"},
      {"", ""},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(escaped(c.input), c.expected) << c.input;
  }
}

TEST(DecodeNumericCharacterReferencesTest, DecodesToUtf8) {
  // 55357 and 56832 are the surrogates D83D and DE00, which together make U+1F600. Decoded text is
  // not decoded again: the & from &#38; does not join with the #956; after it.
  const TextCase cases[] = {
      {"&#956;s", "\xCE\xBCs"},
      {"&#x3bc;", "\xCE\xBC"},
      {"&#x3BC;", "\xCE\xBC"},
      {"&#65;&#66;", "AB"},
      {"a&#32;b", "a b"},
      {"&#9;&#10;&#13;", "\t\n\r"},
      {"&#127;", "\x7F"},
      {"&#65533;", "\xEF\xBF\xBD"},
      {"&#55357;&#56832;", "\xF0\x9F\x98\x80"},
      {"&#x1F600;", "\xF0\x9F\x98\x80"},
      {"&#70000;", "\xF0\x91\x85\xB0"},
      {"&#1114111;", "\xF4\x8F\xBF\xBF"},
      {"&#38;#956;", "&#956;"},
      {"&#X41; &#; &#x;", "&#X41; &#; &#x;"},
      {"no references", "no references"},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(decoded(c.input), c.expected) << c.input;
  }
}

TEST(DecodeNumericCharacterReferencesTest, SurrogatesPairOnlyWhenAdjacent) {
  // A lone surrogate has no UTF-8 form, so its & is escaped and the reference stays readable. Two
  // adjacent surrogates that are not a high-low pair give an empty result.
  const TextCase cases[] = {
      {"&#55357;", "&amp;#55357;"},
      {"&#55357;x&#56832;", "&amp;#55357;x&amp;#56832;"},
      {"&#56832;&#55357;", ""},
      {"&#55357;&#55357;", ""},
      {"&#55357;&#65;", "&amp;#55357;A"},
      {"&#55357;x&#65;", "&amp;#55357;xA"},
      {"&#55357;&#1;", "&amp;#55357;&amp;#1;"},
      {"&#55357;x&#56832;&#56832;", "&amp;#55357;x&amp;#56832;&amp;#56832;"},
      {"&#55357;&#56832;&#55357;", "\xF0\x9F\x98\x80&amp;#55357;"},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(decoded(c.input), c.expected) << c.input;
  }
}

// References to characters that XML forbids stay visible as text instead of
// becoming raw control characters, NUL or non-characters.
TEST(DecodeNumericCharacterReferencesTest, ForbiddenCharactersStayText) {
  // The last four rows cover an indirect way in: the & decoded from &#38; would form a new
  // reference with the text after it, so it is written as &amp;.
  const TextCase cases[] = {
      {"&#0;", "&amp;#0;"},
      {"a&#1;b", "a&amp;#1;b"},
      {"&#x1f;", "&amp;#x1f;"},
      {"&#31;", "&amp;#31;"},
      {"&#65534;", "&amp;#65534;"},
      {"&#xFFFF;", "&amp;#xFFFF;"},
      {"&#1114112;", "&amp;#1114112;"},
      {"&#99999999999999999999;", "&amp;#99999999999999999999;"},
      {"&#38;#1;", "&amp;#1;"},
      {"&#38;#9;", "&amp;#9;"},
      {"&#38;#65535;", "&amp;#65535;"},
      {"&#38;#55357;", "&amp;#55357;"},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(decoded(c.input), c.expected) << c.input;
  }
}

// The XML "Char" production.
bool isXmlCharacter(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// Whether a '&' at position i of a wide text starts an entity that XML accepts.
bool startsAcceptedEntity(const std::wstring& text, std::size_t i) {
  for (const wchar_t* name : {L"&amp;", L"&lt;", L"&gt;", L"&quot;"}) {
    if (text.compare(i, std::wcslen(name), name) == 0) {
      return true;
    }
  }
  if (text.compare(i, 2, L"&#") != 0) {
    return false;
  }
  const bool hex = i + 2 < text.size() && text[i + 2] == L'x';
  std::uint32_t value = 0;
  std::size_t j = i + (hex ? 3 : 2);
  const std::size_t digitsBegin = j;
  for (; j < text.size() && (hex ? std::iswxdigit(text[j]) : std::iswdigit(text[j])); ++j) {
    const std::uint32_t digit = std::iswdigit(text[j]) ? text[j] - L'0' : (text[j] | 0x20) - L'a' + 10;
    // Clamping at 0x110000, one above the last code point, keeps long digit strings from wrapping:
    // the next step is at most 0x1100000F, which fits 32 bits, and the clamped value is refused
    // below.
    value = std::min<std::uint32_t>(value * (hex ? 16 : 10) + digit, 0x110000);
  }
  return j > digitsBegin && j < text.size() && text[j] == L';' && isXmlCharacter(value);
}

::testing::AssertionResult isWellFormedXmlContent(const std::string& text) {
  std::wstring wide;
  try {
    wide = utf8ToWide(text);
  } catch (const std::exception& e) {
    return ::testing::AssertionFailure() << e.what();
  }
  for (std::size_t i = 0; i < wide.size(); ++i) {
    const wchar_t c = wide[i];
    // Each wchar_t is taken as a whole code point, which holds where wchar_t has 32 bits, as on
    // Linux.
    if (!isXmlCharacter(static_cast<char32_t>(c)) || c == L'<' || c == L'>' ||
        (c == L'&' && !startsAcceptedEntity(wide, i))) {
      return ::testing::AssertionFailure() << "character " << i << " in '" << text << "'";
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(DecodeNumericCharacterReferencesTest, DecodedAndEscapedTextIsWellFormedXml) {
  // These are pieces rather than whole references, so that joins such as &# and 55357; arise by
  // chance, complete or broken.
  const char* const fragments[] = {"&#", "&#x", "&", "#", ";", "0", "1", "9", "31", "38;",
                                   "55357;", "56832;", "65535;", "1114112;", "fffe;", "D800;",
                                   "1F600;", "a", "<", ">", "&amp;", "&#38;", "\xCE\xBC"};
  std::mt19937 random(20240611);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(fragments) - 1);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (int n = 0; n < 12; ++n) {
      text += fragments[pick(random)];
    }
    std::string result = text;
    decodeNumericCharacterReferences(result);
    escapeXml(result);
    ASSERT_TRUE(isWellFormedXmlContent(result)) << "from '" << text << "'";
  }
}

TEST(HtmlEntitiesToPlainTextTest, ReplacesUnitReferencesInTableOrder) {
  // Entries are applied one after the other to the whole text, so their order counts: &#38;
  // becomes & before the 8486 entry runs, which gives Ohm, but after the 956 entry, which leaves
  // &#956;.
  const TextCase cases[] = {
      {"100k&#8486;", "100kOhm"},
      {"V&#178;/Hz", "V^2/Hz"},
      {"m&#179;", "m^3"},
      {"1&#8201;&#956;s", "1 us"},
      {"&#60;x&#62;", "<x>"},
      {"&#43;1 &#8722;1 2&#215;3", "+1 -1 2x3"},
      {"&#38;#8486;", "Ohm"},
      {"&#38;#956;", "&#956;"},
      {"&#937; &#xB2;", "&#937; &#xB2;"},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(htmlEntitiesToPlainText(c.input), c.expected) << c.input;
  }
}

}  // namespace
}  // namespace qvn
