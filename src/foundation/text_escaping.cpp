/*
 * Rewrites text between XML entities, numeric references and plain characters, and guards file
 * names. Numeric references are decoded in two scans: the first lists positions and values, from
 * which a new string is built, and the second searches that string for references XML would
 * refuse. Both scans share one pattern, which also guarantees the digits the value parser relies
 * on.
 */
#include "foundation/text_escaping.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include <boost/algorithm/string/erase.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <boost/regex.hpp>

#include "foundation/exception.hpp"
#include "foundation/unicode.hpp"

namespace qvn {
namespace {

const boost::regex& referencePattern() {
  static const boost::regex pattern("&#x[0-9a-fA-F]+;|&#[0-9]+;");
  return pattern;
}

// Anything above U+10FFFF reads as this value, however many digits follow.
constexpr std::uint32_t kBeyondUnicode = 0x110000;

struct Reference {
  std::size_t begin;
  std::size_t end;
  std::uint32_t value;
};

// Relies on the pattern having matched: for "&#x41;" the loop starts at begin + 3 and stops before
// the ';', giving 4 * 16 + 1 = 65.
std::uint32_t referenceValue(const std::string& text, std::size_t begin, std::size_t end) {
  const bool hex = text[begin + 2] == 'x';
  const std::uint32_t base = hex ? 16 : 10;
  std::uint32_t value = 0;
  for (std::size_t i = begin + (hex ? 3 : 2); i + 1 < end; ++i) {
    const char c = text[i];
    // Setting bit 0x20 lowers a letter, so 'B' and 'b' both give 11.
    const std::uint32_t digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    // Clamping at each step keeps the product within 32 bits: at most 0x110000 * 16 + 15.
    value = std::min(value * base + digit, kBeyondUnicode);
  }
  return value;
}

std::vector<Reference> findReferences(const std::string& text) {
  std::vector<Reference> found;
  for (boost::sregex_iterator it(text.begin(), text.end(), referencePattern()), end; it != end;
       ++it) {
    const auto begin = static_cast<std::size_t>(it->position());
    const std::size_t stop = begin + static_cast<std::size_t>(it->length());
    found.push_back({begin, stop, referenceValue(text, begin, stop)});
  }
  return found;
}

bool isSurrogate(std::uint32_t v) { return v >= 0xD800 && v <= 0xDFFF; }
bool isHighSurrogate(std::uint32_t v) { return v >= 0xD800 && v <= 0xDBFF; }
bool isLowSurrogate(std::uint32_t v) { return v >= 0xDC00 && v <= 0xDFFF; }

// The characters of the XML "Char" production.
bool isXmlCharacter(std::uint32_t v) {
  return v == 0x9 || v == 0xA || v == 0xD || (v >= 0x20 && v <= 0xD7FF) ||
         (v >= 0xE000 && v <= 0xFFFD) || (v >= 0x10000 && v <= 0x10FFFF);
}

// Appends the character of a non-surrogate reference, or the reference as
// written when XML does not allow that character.
void appendDecoded(std::string& out, const std::string& text, const Reference& ref) {
  if (isXmlCharacter(ref.value)) {
    appendUtf8(out, static_cast<char32_t>(ref.value));
  } else {
    out.append(text, ref.begin, ref.end - ref.begin);
  }
}

void appendPair(std::string& out, std::uint32_t high, std::uint32_t low) {
  if (isHighSurrogate(high) && isLowSurrogate(low)) {
    // 0xD83D and 0xDE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    appendUtf8(out, static_cast<char32_t>(0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00)));
  }
}

// Copies the text between references unchanged; refs must be in ascending order without overlap,
// as findReferences delivers them, or the copied offset would run backwards.
std::string decodeReferences(const std::string& text, const std::vector<Reference>& refs) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t i = 0; i < refs.size(); ++i) {
    const Reference& ref = refs[i];
    out.append(text, copied, ref.begin - copied);
    copied = ref.end;
    // A surrogate in last place has no partner; appendDecoded keeps it as written because
    // isXmlCharacter refuses it.
    if (!isSurrogate(ref.value) || i + 1 == refs.size()) {
      appendDecoded(out, text, ref);
      continue;
    }
    const Reference& next = refs[i + 1];
    if (!isSurrogate(next.value)) {
      // Only this reference is used up; the next one is decoded on its own turn.
      out.append(text, ref.begin, ref.end - ref.begin);
    } else if (next.begin == ref.end) {
      appendPair(out, ref.value, next.value);
      copied = next.end;
      ++i;
    } else {
      out.append(text, ref.begin, next.end - ref.begin);
      copied = next.end;
      ++i;
    }
  }
  out.append(text, copied, std::string::npos);
  return out;
}

// Writes the '&' of every reference that XML would refuse (or that would
// bring back a control character) as "&amp;".
void neutraliseForbiddenReferences(std::string& text) {
  // Decoding can form new references: "&#38;#10;" has become "&#10;", which is found here and
  // turned into "&amp;#10;".
  const std::vector<Reference> refs = findReferences(text);
  // Back to front, since each insertion moves only the offsets behind it.
  for (auto it = refs.rbegin(); it != refs.rend(); ++it) {
    if (it->value <= 31 || !isXmlCharacter(it->value)) {
      text.insert(it->begin + 1, "amp;");
    }
  }
}

}  // namespace

// Escaping twice changes nothing more: "a<b & c" becomes "a&lt;b &amp; c", whose entities the
// pattern leaves alone. "&apos;" is not among them and becomes "&amp;apos;".
void escapeXml(std::string& text) {
  static const boost::regex unescapedAmpersand(
      "&(?![gl]t;|amp;|quot;|#[0-9]+;|#x[0-9a-fA-F]+;)");
  text = boost::regex_replace(text, unescapedAmpersand, "&amp;", boost::regex_constants::format_literal);
  boost::replace_all(text, "<", "&lt;");
  boost::replace_all(text, ">", "&gt;");
}

void decodeNumericCharacterReferences(std::string& text) {
  std::string decoded = decodeReferences(text, findReferences(text));
  neutraliseForbiddenReferences(decoded);
  text = std::move(decoded);
}

std::string htmlEntitiesToPlainText(const std::string& text) {
  // The order is part of the result: a '&' that "&#38;" yields can start a
  // reference of a later row (ohm, plus, minus, times), never of an earlier one.
  static const std::array<std::pair<const char*, const char*>, 11> kPlainTexts{{
      {"&#8201;", " "},
      {"&#178;", "^2"},
      {"&#179;", "^3"},
      {"&#956;", "u"},
      {"&#60;", "<"},
      {"&#62;", ">"},
      {"&#38;", "&"},
      {"&#8486;", "Ohm"},
      {"&#43;", "+"},
      {"&#8722;", "-"},
      {"&#215;", "x"},
  }};
  std::string plain = text;
  // "&#38;#43;" becomes "&#43;" and then "+", while "&#38;#60;" stops at "&#60;" because that row
  // has passed.
  for (const auto& [reference, replacement] : kPlainTexts) {
    boost::replace_all(plain, reference, replacement);
  }
  return plain;
}

void sanitizeFileName(std::string& name) {
  // The longer parts go first: with "/" removed earlier, "../a" would leave "..a" instead of "a".
  for (const char* part : {"../", "/", "..\\", "\\", ":"}) {
    boost::algorithm::erase_all(name, part);
  }
}

void refuseNulInName(const std::string& name, const std::string& what) {
  const std::size_t nul = name.find('\0');
  if (nul != std::string::npos) {
    BOOST_THROW_EXCEPTION(Exception(what + " holds a NUL character after '" + name.substr(0, nul) +
                                        "'; it is refused, not cut.",
                                    result::invalidArgument));
  }
}

}  // namespace qvn
