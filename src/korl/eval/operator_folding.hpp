#pragma once

#include <cstdint>

#include "korl/common/value.hpp"

namespace qvn::korl {

// Compile-time equality of two operands of ==: numbers compare by value
// whatever their type tags (a folded comparison's integer 1 equals the
// literal 1.0), doubles within the double epsilon, texts byte for byte; a
// number never equals a text. Value::operator== stays strict, since waveform
// arguments are told apart by it.
bool compileTimeEqual(const Value& a, const Value& b);

// A 64-bit intermediate as the 32-bit register holds it (two's complement).
std::int32_t wrapToRegister(std::int64_t value);

// The immediates of subtraction and comparison with a constant: -c and 1 - c
// of the constant's integer part, wrapped as the register wraps, so that the
// 32-bit extremes never overflow.
std::int32_t negatedImmediate(const Value& constant);
std::int32_t offsetImmediate(const Value& constant);

// A shift amount: a negative one shifts the other way; the places count
// modulo 32.
struct ShiftAmount {
  std::uint32_t places;
  bool left;
};
ShiftAmount normaliseShift(std::int32_t amount, bool left);

// The folded shift of an integer: left shifts drop the high bits, right
// shifts copy the sign bit in.
std::int32_t foldShift(std::int32_t operand, ShiftAmount amount);

}  // namespace qvn::korl
