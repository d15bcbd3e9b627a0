#pragma once

#include <cstdint>
#include <string>

// Numbers with units as text, for the command log and the user messages of
// modules. Units use the node-properties notation: "&#178;" and "&#179;" for
// squares and cubes, "&#956;" for micro.

namespace qvn {

// The prefix to print before the unit and the factor that brings the value
// into its range. Empty text and factor 1 when no prefix applies.
struct SiPrefix {
  std::string prefix;
  double factor = 1;
};

// By the decade of the value, truncated toward zero; a unit with a power
// gets an exponent text ("e-3") in place of the letter. Zero, subnormal and
// non-finite values take no prefix.
SiPrefix siPrefix(double value, const std::string& unit);

struct ValueText {
  std::string number;
  // Empty unless a prefix was asked for.
  std::string prefix;
};

// At least 14 characters, never cut: fixed notation with the precision
// (12 for the unit "Hz"), or an exponent form for very large and very small
// magnitudes. Precisions above kMaxValuePrecision add only zeros and are
// refused with QVOutOfRangeException.
ValueText formatValueText(double value, bool withPrefix, const std::string& unit,
                          std::uint32_t precision);
// Enough decimals for the exact value of every double.
inline constexpr std::uint32_t kMaxValuePrecision = 1074;

// Whether the unit holds a square, a cube or "^".
bool unitHasPower(const std::string& unit);

}  // namespace qvn
