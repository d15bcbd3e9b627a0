/*
 * Converts device node values between memory and the texts of a settings file, in both directions.
 * On the way out, vectorToSettingsText walks a byte block and appendElement prints one element; on
 * the way back, settingsTextToVector cuts the text at commas and storePiece converts one piece and
 * appends its bytes. Both check the element type code and deal with asciiz before they reach those
 * helpers, whose switches rely on that. Scalars go through a stream-based parser with a fallback
 * for words such as "inf". The last two functions judge whether a text would survive being stored
 * as XML and read back.
 */
#include "modules/device_settings/settings_format.hpp"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <charconv>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <type_traits>

#include <boost/lexical_cast.hpp>

#include "foundation/exception.hpp"
#include "foundation/unicode.hpp"
#include "paths/vector_element_type.hpp"

namespace qvn {
namespace {

// The source is a plain byte buffer with no promised alignment, so the value is copied out instead
// of read through a cast pointer.
template <class T>
T loadElement(const std::uint8_t* at) {
  T value;
  std::memcpy(&value, at, sizeof(T));
  return value;
}

// Appends the value's bytes in the machine's own byte order, which is also the order loadElement
// expects.
template <class T>
void storeElement(std::vector<std::uint8_t>& out, T value) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&value);
  out.insert(out.end(), bytes, bytes + sizeof(T));
}

// The shortest text that reads back to the same value.
template <class T>
void appendShortest(std::string& out, T value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
  out.append(buffer, result.ptr);
}

void appendElement(std::string& out, std::uint32_t elementType, const std::uint8_t* at) {
  switch (elementType) {
    case QV_VECTOR_ELEMENT_TYPE_UINT8:
      // The byte is promoted to int here, so 65 is written as "65" and not as a letter.
      out += std::to_string(*at);
      break;
    case QV_VECTOR_ELEMENT_TYPE_UINT16:
      out += std::to_string(loadElement<std::uint16_t>(at));
      break;
    case QV_VECTOR_ELEMENT_TYPE_UINT32:
      out += std::to_string(loadElement<std::uint32_t>(at));
      break;
    case QV_VECTOR_ELEMENT_TYPE_UINT64:
      out += std::to_string(loadElement<std::uint64_t>(at));
      break;
    case QV_VECTOR_ELEMENT_TYPE_FLOAT:
      appendShortest(out, loadElement<float>(at));
      break;
    case QV_VECTOR_ELEMENT_TYPE_DOUBLE:
      appendShortest(out, loadElement<double>(at));
      break;
    case QV_VECTOR_ELEMENT_TYPE_COMPLEX_FLOAT:
      appendShortest(out, loadElement<float>(at));
      out += '|';
      appendShortest(out, loadElement<float>(at + sizeof(float)));
      break;
    // Unknown codes and asciiz must not get this far; vectorToSettingsText refuses the former and
    // handles the latter itself.
    default:  // complex double
      appendShortest(out, loadElement<double>(at));
      out += '|';
      appendShortest(out, loadElement<double>(at + sizeof(double)));
      break;
  }
}

// The piece as an unsigned 32-bit number: white space skipped, an optional
// sign (a "-" negates modulo 2^32), the longest run of digits. The range is
// checked here because unsigned long has 64 bits on this platform.
std::uint32_t toUnsigned32(const std::string& piece) {
  std::size_t at = 0;
  while (at < piece.size() && std::isspace(static_cast<unsigned char>(piece[at])) != 0) {
    ++at;
  }
  bool negative = false;
  if (at < piece.size() && (piece[at] == '-' || piece[at] == '+')) {
    negative = piece[at] == '-';
    ++at;
  }
  // This test also refuses a second sign, which strtoull would accept: without it "+-5" would be
  // read as a negative number.
  if (at >= piece.size() || std::isdigit(static_cast<unsigned char>(piece[at])) == 0) {
    throw std::invalid_argument("invalid stoul argument");
  }
  errno = 0;
  const unsigned long long magnitude = std::strtoull(piece.c_str() + at, nullptr, 10);
  if (errno == ERANGE || magnitude > std::numeric_limits<std::uint32_t>::max()) {
    throw std::out_of_range("stoul argument out of range");
  }
  const auto value = static_cast<std::uint32_t>(magnitude);
  // "-1" gives 4294967295 here, which storePiece then cuts down to 255 for an 8-bit element.
  return negative ? static_cast<std::uint32_t>(0u - value) : value;
}

// std::stoull, failing with the texts the other element types give.
std::uint64_t toUnsigned64(const std::string& piece) {
  try {
    return std::stoull(piece);
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument("invalid stoull argument");
  } catch (const std::out_of_range&) {
    throw std::out_of_range("stoull argument out of range");
  }
}

// As std::stof and std::stod, except that a result too small for a normal
// number is kept: every value the writer gives, subnormals too, reads back.
template <class T>
T toFloating(const std::string& piece, const char* name) {
  const char* begin = piece.c_str();
  char* end = nullptr;
  errno = 0;
  T value;
  if constexpr (std::is_same_v<T, float>) {
    value = std::strtof(begin, &end);
  } else {
    value = std::strtod(begin, &end);
  }
  if (end == begin) {
    throw std::invalid_argument(std::string("invalid ") + name + " argument");
  }
  // ERANGE is reported for results that are too small as well, so the infinity test picks out
  // overflow. A piece that spells "inf" does not set errno and is accepted.
  if (errno == ERANGE && std::isinf(value)) {
    throw std::out_of_range(std::string(name) + " argument out of range");
  }
  return value;
}

// "1.5|-2" stores 1.5 and then -2. The cast takes a whole part or throws, so "1.5x|2" or an empty
// part is refused, whereas an integer piece ignores what follows its digits.
template <class T>
void storeComplex(std::vector<std::uint8_t>& out, const std::string& piece) {
  const std::size_t bar = piece.find('|');
  if (bar == std::string::npos) {
    BOOST_THROW_EXCEPTION(Exception("Complex vector element '" + piece + "' has no '|'"));
  }
  storeElement(out, boost::lexical_cast<T>(piece.substr(0, bar)));
  storeElement(out, boost::lexical_cast<T>(piece.substr(bar + 1)));
}

// The 8-bit and 16-bit types keep the low bits of the number: "300" for an 8-bit element is stored
// as 44 (300 - 256).
void storePiece(std::vector<std::uint8_t>& out, std::uint32_t elementType,
                const std::string& piece) {
  switch (elementType) {
    case QV_VECTOR_ELEMENT_TYPE_UINT8:
      storeElement(out, static_cast<std::uint8_t>(toUnsigned32(piece)));
      break;
    case QV_VECTOR_ELEMENT_TYPE_UINT16:
      storeElement(out, static_cast<std::uint16_t>(toUnsigned32(piece)));
      break;
    case QV_VECTOR_ELEMENT_TYPE_UINT32:
      storeElement(out, toUnsigned32(piece));
      break;
    case QV_VECTOR_ELEMENT_TYPE_UINT64:
      storeElement(out, toUnsigned64(piece));
      break;
    case QV_VECTOR_ELEMENT_TYPE_FLOAT:
      storeElement(out, toFloating<float>(piece, "stof"));
      break;
    case QV_VECTOR_ELEMENT_TYPE_DOUBLE:
      storeElement(out, toFloating<double>(piece, "stod"));
      break;
    case QV_VECTOR_ELEMENT_TYPE_COMPLEX_FLOAT:
      storeComplex<float>(out, piece);
      break;
    default:  // complex double
      storeComplex<double>(out, piece);
      break;
  }
}

bool isCSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// "%.17g" writes infinities and NaN as words that a text stream does not
// read back.
std::optional<double> nonFiniteWord(const std::string& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && isCSpace(text[begin])) {
    ++begin;
  }
  while (end > begin && isCSpace(text[end - 1])) {
    --end;
  }
  bool negative = false;
  if (begin < end && (text[begin] == '-' || text[begin] == '+')) {
    negative = text[begin] == '-';
    ++begin;
  }
  std::string word = text.substr(begin, end - begin);
  for (char& c : word) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  double value = 0;
  if (word == "inf" || word == "infinity") {
    value = std::numeric_limits<double>::infinity();
  } else if (word == "nan") {
    value = std::numeric_limits<double>::quiet_NaN();
  } else {
    return std::nullopt;
  }
  // copysign sets the sign bit of a NaN too, so "-nan" keeps its sign.
  return std::copysign(value, negative ? -1.0 : 1.0);
}

bool isXmlChar(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

bool isXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string formatSettingsScalar(double value) {
  // The longest result has 24 characters, as in "-1.7976931348623157e+308", so it fits with its
  // terminator.
  char buffer[40];
  std::snprintf(buffer, sizeof(buffer), "%.17g", value);
  return buffer;
}

// NaN stands both for a stored "nan" and for text that is no number; loadScalarNode skips the node
// in either case. The word "inf" comes back as infinity.
double readSettingsScalar(const std::string& text) {
  return parseSettingsDouble(text).value_or(std::numeric_limits<double>::quiet_NaN());
}

std::optional<double> parseSettingsDouble(const std::string& text) {
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  double value = 0;
  if (in >> value) {
    in >> std::ws;
    // The number may already have used up the text, in which case skipping white space can fail;
    // the end-of-text flag is therefore what counts. "1.5 " gives 1.5 and "1.5x" gives nothing.
    return in.eof() ? std::optional<double>(value) : std::nullopt;
  }
  return nonFiniteWord(text);
}

bool isSettingsVectorType(std::int64_t elementType) { return elementTypeSize(elementType) != 0; }

std::string vectorTypeAttribute(std::uint32_t elementType) {
  if (elementType == QV_VECTOR_ELEMENT_TYPE_ASCIIZ) {
    return std::to_string(elementType);
  }
  return elementTypeToString(elementType, failWithException);
}

// "6" is read as the code 6, while "6x" is looked up as a type name. A numeric code is returned
// without a range check, so the caller has to test it with isSettingsVectorType.
std::int64_t parseVectorTypeAttribute(const std::string& text) {
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  std::int64_t code = 0;
  if ((in >> code) && (in >> std::ws).eof()) {
    return code;
  }
  return stringToElementType(text);
}

std::string vectorToSettingsText(std::uint32_t elementType, const std::uint8_t* data,
                                 std::size_t byteCount) {
  const std::size_t width = checkedElementTypeSize(elementType);
  if (elementType == QV_VECTOR_ELEMENT_TYPE_ASCIIZ) {
    const void* nul = std::memchr(data, 0, byteCount);
    const std::size_t length =
        nul != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - data)
                       : byteCount;
    return std::string(reinterpret_cast<const char*>(data), length);
  }
  std::string text;
  // Bytes that do not fill a last element are left out: 10 bytes of a 4-byte type give 2 elements.
  const std::size_t count = byteCount / width;
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) {
      text += ',';
    }
    appendElement(text, elementType, data + i * width);
  }
  return text;
}

std::vector<std::uint8_t> settingsTextToVector(std::uint32_t elementType,
                                               const std::string& text) {
  checkedElementTypeSize(elementType);
  std::vector<std::uint8_t> bytes;
  if (elementType == QV_VECTOR_ELEMENT_TYPE_ASCIIZ) {
    bytes.assign(text.begin(), text.end());
    bytes.push_back(0);
    return bytes;
  }
  std::size_t start = 0;
  // The comparison includes the end of the text; after the last piece, start becomes size + 1 and
  // ends the loop. "1,,2" gives two elements, and an empty text gives an empty vector.
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    if (end > start) {
      storePiece(bytes, elementType, text.substr(start, end - start));
    }
    start = end + 1;
  }
  return bytes;
}

std::string xmlTextProblem(const std::string& text) {
  std::wstring wide;
  try {
    wide = utf8ToWide(text);
  } catch (const Exception&) {
    return "it is not valid UTF-8";
  }
  // The first disallowed character ends the search, so the message names that one alone.
  for (const wchar_t c : wide) {
    if (!isXmlChar(static_cast<char32_t>(c))) {
      char code[16];
      std::snprintf(code, sizeof(code), "U+%04X", static_cast<unsigned>(c));
      return std::string("it holds the character ") + code + ", which XML does not allow";
    }
  }
  return {};
}

bool changedByTrimmingReader(const std::string& text) {
  if (text.empty()) {
    return false;
  }
  if (isXmlSpace(text.front()) || isXmlSpace(text.back())) {
    return true;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Looking at text[i + 1] stays in range because the last character is known not to be white
    // space. "a b" passes, while "a  b" and a tab between two letters count as changed.
    if (isXmlSpace(text[i]) && (text[i] != ' ' || isXmlSpace(text[i + 1]))) {
      return true;
    }
  }
  return false;
}

}  // namespace qvn
