/*
 * Converts text between UTF-8, UTF-16 and UTF-32 by decoding one code point at a time from the
 * source and encoding it into the target. One template serves all six conversion functions, which
 * differ in their string types and in whether bad input raises an exception, is replaced or is
 * skipped. The length and append functions use the same codec on a single character.
 */
#include "foundation/unicode.hpp"

#include <cstdint>
#include <sstream>
#include <type_traits>

#include <boost/locale/utf.hpp>

#include "foundation/exception.hpp"

namespace qvn {
namespace {

namespace utf = boost::locale::utf;

const char* encodingName(std::size_t unitSize) {
  switch (unitSize) {
    case 1:
      return "UTF-8";
    case 2:
      return "UTF-16";
    default:
      return "UTF-32";
  }
}

constexpr utf::code_point replacementCharacter = 0xFFFD;

// What becomes of a code unit that starts no valid character.
enum class Invalid { raise, replace, skip };

template <class Out, class In>
Out convert(const In& text, Invalid invalid = Invalid::raise) {
  using InChar = typename In::value_type;
  using OutChar = typename Out::value_type;
  Out result;
  result.reserve(text.size());
  auto out = std::back_inserter(result);
  for (auto it = text.begin(); it != text.end();) {
    const auto start = it;
    utf::code_point c = utf::utf_traits<InChar>::decode(it, text.end());
    if ((c == utf::illegal || c == utf::incomplete) && invalid != Invalid::raise) {
      // A failed decode may have moved past several units, so reading resumes one unit after the
      // start and no valid character behind it is lost. With replace, the bytes E2 82 41 give
      // U+FFFD twice and then 'A'.
      it = start + 1;
      if (invalid == Invalid::skip) {
        continue;
      }
      c = replacementCharacter;
    } else if (c == utf::illegal || c == utf::incomplete) {
      // The unit is made unsigned before it is widened: a negative char such as 0xFF would
      // otherwise print as 0xffffffff. The position counts code units, not characters.
      std::ostringstream message;
      message << "Invalid " << encodingName(sizeof(InChar)) << " text: code unit '0x" << std::hex
              << static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<InChar>>(*start))
              << std::dec << "' at " << (start - text.begin()) << " starts no valid character";
      BOOST_THROW_EXCEPTION(Exception(message.str(), result::invalidArgument));
    }
    out = utf::utf_traits<OutChar>::encode(c, out);
  }
  return result;
}

}  // namespace

std::wstring utf8ToWide(const std::string& text) { return convert<std::wstring>(text); }
std::string wideToUtf8(const std::wstring& text) { return convert<std::string>(text); }
std::u16string utf8ToUtf16(const std::string& text) { return convert<std::u16string>(text); }
std::string utf16ToUtf8(const std::u16string& text) { return convert<std::string>(text); }
std::u16string utf8ToUtf16Lenient(const std::string& text) {
  return convert<std::u16string>(text, Invalid::replace);
}
std::string utf16ToUtf8SkippingUnpaired(const std::u16string& text) {
  return convert<std::string>(text, Invalid::skip);
}

std::size_t utf8CharacterLength(std::string_view text) {
  auto it = text.begin();
  const utf::code_point c = utf::utf_traits<char>::decode(it, text.end());
  // The decoder has moved the iterator past the character, so the distance is its length: 3 for E2
  // 82 AC. An empty text decodes as incomplete and gives 0.
  return c == utf::illegal || c == utf::incomplete ? 0 : static_cast<std::size_t>(it - text.begin());
}

void appendUtf8(std::string& out, char32_t codePoint) {
  utf::utf_traits<char>::encode(codePoint, std::back_inserter(out));
}

}  // namespace qvn
