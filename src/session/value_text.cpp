/*
 * Turns a double into text at least 14 characters wide, with or without an SI prefix.
 * formatValueText picks the way: NaN first, then the prefix form, scaled by the factor that
 * siPrefix finds in kPrefixRows, then fixed notation or exponentForm by magnitude. The prefix
 * comes back apart from the number, so the caller joins number, prefix and unit.
 */
#include "session/value_text.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <regex>

#include "foundation/exception.hpp"

namespace qvn {
namespace {

// lowestDecade is compared with a decade truncated toward zero, which is why the rows below 1
// start at -2, -5 and so on: 0.002 has a log10 of about -2.7, gives -2 and becomes 2 with "m".
struct PrefixRow {
  int lowestDecade;
  const char* letter;
  const char* exponent;
  double factor;
};

// By falling decade; the last row takes everything below.
constexpr std::array<PrefixRow, 16> kPrefixRows{{
    {24, "Y", "e24", 1e-24},
    {21, "Z", "e21", 1e-21},
    {15, "P", "e15", 1e-15},
    {12, "T", "e12", 1e-12},
    {9, "G", "e9", 1e-9},
    {6, "M", "e6", 1e-6},
    {3, "k", "e3", 1e-3},
    {0, "", "", 1},
    {-2, "m", "e-3", 1e3},
    {-5, "&#956;", "e-6", 1e6},
    {-8, "n", "e-9", 1e9},
    {-11, "p", "e-12", 1e12},
    {-14, "f", "e-15", 1e15},
    {-17, "a", "e-18", 1e18},
    {-20, "z", "e-21", 1e21},
    {-1000, "y", "e-24", 1e24},
}};

template <class... Args>
std::string printed(const char* format, Args... args) {
  // The first call only measures; the second writes, its terminating null landing on the string's
  // own.
  const int size = std::snprintf(nullptr, 0, format, args...);
  std::string text(static_cast<std::size_t>(size), '\0');
  std::snprintf(text.data(), text.size() + 1, format, args...);
  return text;
}

// "1.5e+11" -> "1.5e11".
void dropExponentPlus(std::string& text) {
  const std::size_t plus = text.find("e+");
  if (plus != std::string::npos) {
    text.erase(plus + 1, 1);
  }
}

// Keeps the last digits of a negative exponent: "e-09" -> "e-9".
void keepExponentDigits(std::string& text, std::size_t digits) {
  const std::size_t minus = text.find("e-");
  if (minus != std::string::npos && text.size() - (minus + 2) > digits) {
    text.erase(minus + 2, text.size() - (minus + 2) - digits);
  }
}

std::string exponentForm(double value) {
  const double magnitude = std::fabs(value);
  if (magnitude >= 1e100) {
    std::string text = printed("% 14.7e", value);
    dropExponentPlus(text);
    return text;
  }
  if (magnitude >= 1e11) {
    std::string text = printed("% 14.8e", value);
    dropExponentPlus(text);
    return text;
  }
  if (magnitude >= 1e-9) {
    std::string text = printed("% 14.8e", value);
    keepExponentDigits(text, 1);
    return text;
  }
  if (magnitude >= 1e-99) {
    std::string text = printed("% 14.7e", value);
    keepExponentDigits(text, 2);
    return text;
  }
  return printed("% 14.6e", value);
}

}  // namespace

SiPrefix siPrefix(double value, const std::string& unit) {
  if (!std::isnormal(value)) {
    return {};
  }
  const double magnitude = std::fabs(value);
  int decade = static_cast<int>(std::trunc(std::log10(magnitude)));
  // Truncation puts 0.5 into decade 0, where it would get no prefix; moved to -1 it takes "m" and
  // becomes 500.
  if (decade == 0 && magnitude < 1) {
    decade = -1;
  }
  const bool power = unitHasPower(unit);
  for (const PrefixRow& row : kPrefixRows) {
    if (decade >= row.lowestDecade) {
      return {power ? row.exponent : row.letter, row.factor};
    }
  }
  const PrefixRow& last = kPrefixRows.back();
  return {power ? last.exponent : last.letter, last.factor};
}

ValueText formatValueText(double value, bool withPrefix, const std::string& unit,
                          std::uint32_t precision) {
  if (std::isnan(value)) {
    return {printed("%14s", "NaN"), {}};
  }
  // Replaces the caller's precision before the range check, so a large one is not refused for this
  // unit.
  if (unit == "Hz") {
    precision = 12;
  }
  if (precision > kMaxValuePrecision) {
    BOOST_THROW_EXCEPTION(QVOutOfRangeException("Precision '" + std::to_string(precision) +
                                                "' is above the largest useful precision of " +
                                                std::to_string(kMaxValuePrecision) + "."));
  }
  const int decimals = static_cast<int>(precision);
  if (withPrefix) {
    const SiPrefix prefix = siPrefix(value, unit);
    return {printed("% 14.*f", decimals, value * prefix.factor), prefix.prefix};
  }
  const double magnitude = std::fabs(value);
  if (magnitude == 0 || (magnitude >= 1e-8 && magnitude < 1e11)) {
    return {printed("% 14.*f", decimals, value), {}};
  }
  return {exponentForm(value), {}};
}

bool unitHasPower(const std::string& unit) {
  // Built once, on the first call, and searched for anywhere in the unit, as in "m^2/s".
  static const std::regex kPower("&#178;|&#179;|\\^");
  return std::regex_search(unit, kPower);
}

}  // namespace qvn
