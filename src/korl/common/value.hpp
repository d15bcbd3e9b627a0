#pragma once

#include <cstdint>
#include <string>

#include <boost/variant.hpp>

namespace qvn::korl {

// Which alternative a Value holds.
enum class ValueTag : std::int32_t {
  none = 0,
  int32 = 1,
  uint32 = 2,
  boolean = 3,
  number = 4,
  text = 5,
};

// A compile-time value: a numeric literal, a const or cvar, a string, a
// waveform name or a waveform element index. Conversions are strict about
// range: an integer that does not fit fails with
// boost::numeric::negative_overflow or positive_overflow (both
// bad_numeric_cast) instead of wrapping, except that a uint32 and a double
// from 2^31 below 2^32 give toInt their 32-bit pattern. Texts parse their
// leading number; no number gives std::invalid_argument, one out of range
// std::out_of_range. A default Value fails every conversion and comparison
// with ValueException. A failed conversion leaves the value unchanged.
class Value {
 public:
  Value() = default;
  explicit Value(std::int32_t v) : tag_(ValueTag::int32), content_(v) {}
  explicit Value(std::uint32_t v) : tag_(ValueTag::uint32), content_(v) {}
  explicit Value(bool v) : tag_(ValueTag::boolean), content_(v) {}
  explicit Value(double v) : tag_(ValueTag::number), content_(v) {}
  explicit Value(std::string v) : tag_(ValueTag::text), content_(std::move(v)) {}
  // A text, not a bool.
  explicit Value(const char* v) : Value(std::string(v)) {}

  ValueTag tag() const { return tag_; }

  // Doubles: true from the double epsilon on in magnitude, and for NaN.
  // Texts: true only for "true".
  bool toBool() const;
  double toDouble() const;
  // Doubles are truncated toward zero; NaN gives -2147483648.
  std::int32_t toInt() const;
  // Doubles are truncated toward zero (-0.7 gives 0); NaN gives 0. A text
  // may be negative and wraps modulo 2^32 ("-1" gives 4294967295).
  std::uint32_t toUint() const;
  // Doubles as printf's "%f" (2.5 gives "2.500000").
  std::string toString() const;

  // Equal tags and equal contents, the right side converted to the left
  // side's type; doubles within the double epsilon (absolute), never NaN.
  bool operator==(const Value& other) const;
  bool operator!=(const Value& other) const { return !(*this == other); }

 private:
  ValueTag tag_ = ValueTag::none;
  boost::variant<std::int32_t, std::uint32_t, bool, double, std::string> content_{std::int32_t{0}};
};

}  // namespace qvn::korl
