/*
 * Converts compile-time values between integers, booleans, doubles and texts, and compares them.
 * Each conversion switches on the tag, reads the matching alternative of the variant and passes
 * doubles and texts to the helpers above, which hold the range rules. The tag and the stored
 * alternative must agree, or boost::get throws. A value without a type falls to the default branch
 * and ends in unknownType.
 */
#include "korl/common/value.hpp"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include <boost/numeric/conversion/converter_policies.hpp>
#include <boost/throw_exception.hpp>

#include "korl/common/compiler_exceptions.hpp"

namespace qvn::korl {
namespace {

constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
constexpr double kTwoTo31 = 2147483648.0;
constexpr double kTwoTo32 = 4294967296.0;

// Being noreturn, it lets the default branches end the conversions without a return value.
[[noreturn]] void unknownType(const char* conversion) {
  BOOST_THROW_EXCEPTION(
      ValueException(std::string("unknown value type detected in ") + conversion));
}

// Accepts everything that truncates into range, hence the open bounds: -0.7 gives 0 and
// 4294967295.5 gives 4294967295. The checks must precede the cast, which is undefined for values
// out of range.
std::uint32_t doubleToUint(double x) {
  if (std::isnan(x)) {
    return 0;
  }
  if (x <= -1.0) {
    throw boost::numeric::negative_overflow();
  }
  if (x >= kTwoTo32) {
    throw boost::numeric::positive_overflow();
  }
  return static_cast<std::uint32_t>(x);
}

// Subtracts in steps that each fit the signed type: 0xFFFFFFFF becomes 0x7FFFFFFF - 0x7FFFFFFF - 1
// = -1, and 0x80000000 becomes -2147483648.
std::int32_t patternAsSigned(std::uint32_t bits) {
  return bits <= 0x7FFFFFFFu ? static_cast<std::int32_t>(bits)
                             : static_cast<std::int32_t>(bits - 0x80000000u) - 0x7FFFFFFF - 1;
}

std::int32_t doubleToInt(double x) {
  if (std::isnan(x)) {
    return std::numeric_limits<std::int32_t>::min();
  }
  // -2147483648.5 still truncates to the smallest integer, so only values from -2147483649 down
  // overflow.
  if (x <= -kTwoTo31 - 1.0) {
    throw boost::numeric::negative_overflow();
  }
  if (x >= kTwoTo31) {
    // From 2^31 on the unsigned pattern is reused: 3e9 gives 3000000000 - 4294967296 =
    // -1294967296. From 2^32 on doubleToUint throws.
    return patternAsSigned(doubleToUint(x));
  }
  return static_cast<std::int32_t>(x);
}

// The leading number of a text as the standard string conversions read it
// (white space skipped, the rest ignored), with their errors; the range is
// that of 32-bit integers.
double parseDouble(const std::string& s) {
  const char* begin = s.c_str();
  char* end = nullptr;
  // strtod sets errno only on failure, so an old ERANGE would otherwise be taken for one of this
  // call.
  errno = 0;
  const double value = std::strtod(begin, &end);
  if (end == begin) {
    throw std::invalid_argument("invalid stod argument");
  }
  if (errno == ERANGE) {
    throw std::out_of_range("stod argument out of range");
  }
  return value;
}

std::int32_t parseInt(const std::string& s) {
  const char* begin = s.c_str();
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(begin, &end, 10);
  if (end == begin) {
    throw std::invalid_argument("invalid stol argument");
  }
  // strtoll checks against long long only, so the 32-bit limits are tested separately. Reading
  // stops at the first character that is no digit: "12.7" gives 12.
  if (errno == ERANGE || value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    throw std::out_of_range("stol argument out of range");
  }
  return static_cast<std::int32_t>(value);
}

// Handles the sign itself so that the 32-bit limit applies to the magnitude, before any wrapping.
std::uint32_t parseUint(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) {
    ++i;
  }
  const bool negative = i < s.size() && s[i] == '-';
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) {
    ++i;
  }
  // strtoull would accept further white space and a second sign, so a digit is required here: "-
  // 5" and "--5" are refused.
  if (i == s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) {
    throw std::invalid_argument("invalid stoul argument");
  }
  errno = 0;
  const unsigned long long magnitude = std::strtoull(s.c_str() + i, nullptr, 10);
  if (errno == ERANGE || magnitude > std::numeric_limits<std::uint32_t>::max()) {
    throw std::out_of_range("stoul argument out of range");
  }
  const auto value = static_cast<std::uint32_t>(magnitude);
  // Unsigned subtraction wraps modulo 2^32: "-4294967295" gives 1.
  return negative ? 0u - value : value;
}

std::string printFixed(double x) {
  // The first call only measures, because "%f" writes a large double with hundreds of digits. The
  // buffer has one more character for the terminator, which the last resize drops.
  const int size = std::snprintf(nullptr, 0, "%f", x);
  std::string text(static_cast<std::size_t>(size) + 1, '\0');
  std::snprintf(text.data(), text.size(), "%f", x);
  text.resize(static_cast<std::size_t>(size));
  return text;
}

}  // namespace

bool Value::toBool() const {
  switch (tag_) {
    case ValueTag::int32:
      return boost::get<std::int32_t>(content_) != 0;
    case ValueTag::uint32:
      return boost::get<std::uint32_t>(content_) != 0;
    case ValueTag::boolean:
      return boost::get<bool>(content_);
    case ValueTag::number: {
      const double x = boost::get<double>(content_);
      // NaN compares false with everything, so it needs its own test. A rounding residue such as
      // 0.1 + 0.2 - 0.3, about 5.6e-17, counts as false.
      return std::isnan(x) || std::fabs(x) >= kEpsilon;
    }
    case ValueTag::text:
      return boost::get<std::string>(content_) == "true";
    default:
      unknownType("toBool conversion");
  }
}

double Value::toDouble() const {
  switch (tag_) {
    case ValueTag::int32:
      return boost::get<std::int32_t>(content_);
    case ValueTag::uint32:
      return boost::get<std::uint32_t>(content_);
    case ValueTag::boolean:
      return boost::get<bool>(content_) ? 1.0 : 0.0;
    case ValueTag::number:
      return boost::get<double>(content_);
    case ValueTag::text:
      return parseDouble(boost::get<std::string>(content_));
    default:
      unknownType("toDouble conversion");
  }
}

std::int32_t Value::toInt() const {
  switch (tag_) {
    case ValueTag::int32:
      return boost::get<std::int32_t>(content_);
    case ValueTag::uint32:
      // Unlike toUint on a negative int32, this direction does not throw: values above 2147483647
      // come out negative.
      return patternAsSigned(boost::get<std::uint32_t>(content_));
    case ValueTag::boolean:
      return boost::get<bool>(content_) ? 1 : 0;
    case ValueTag::number:
      return doubleToInt(boost::get<double>(content_));
    case ValueTag::text:
      return parseInt(boost::get<std::string>(content_));
    default:
      unknownType("toInt conversion");
  }
}

std::uint32_t Value::toUint() const {
  switch (tag_) {
    case ValueTag::int32: {
      const std::int32_t v = boost::get<std::int32_t>(content_);
      if (v < 0) {
        throw boost::numeric::negative_overflow();
      }
      return static_cast<std::uint32_t>(v);
    }
    case ValueTag::uint32:
      return boost::get<std::uint32_t>(content_);
    case ValueTag::boolean:
      return boost::get<bool>(content_) ? 1 : 0;
    case ValueTag::number:
      return doubleToUint(boost::get<double>(content_));
    case ValueTag::text:
      return parseUint(boost::get<std::string>(content_));
    default:
      unknownType("toUint conversion");
  }
}

std::string Value::toString() const {
  switch (tag_) {
    case ValueTag::int32:
      return std::to_string(boost::get<std::int32_t>(content_));
    case ValueTag::uint32:
      return std::to_string(boost::get<std::uint32_t>(content_));
    case ValueTag::boolean:
      return boost::get<bool>(content_) ? "1" : "0";
    case ValueTag::number:
      return printFixed(boost::get<double>(content_));
    case ValueTag::text:
      return boost::get<std::string>(content_);
    default:
      unknownType("toString conversion");
  }
}

bool Value::operator==(const Value& other) const {
  // Values of different types are unequal even when the numbers match: int32 1 differs from the
  // double 1.0. Past this point the conversions of other return its content as stored.
  if (tag_ != other.tag_) {
    return false;
  }
  switch (tag_) {
    case ValueTag::int32:
      return boost::get<std::int32_t>(content_) == other.toInt();
    case ValueTag::uint32:
      return boost::get<std::uint32_t>(content_) == other.toUint();
    case ValueTag::boolean:
      return boost::get<bool>(content_) == other.toBool();
    case ValueTag::number:
      // The tolerance is absolute: 1e-17 equals 0, while doubles of magnitude 2 and more are equal
      // only when identical, since neighbours there lie further apart.
      return std::fabs(boost::get<double>(content_) - other.toDouble()) < kEpsilon;
    case ValueTag::text:
      return boost::get<std::string>(content_) == boost::get<std::string>(other.content_);
    default:
      unknownType("comparison");
  }
}

}  // namespace qvn::korl
