/*
 * Computes compile-time results as a 32-bit register would hold them: negation and offset are
 * worked out in 64 bits and then cut to 32, and a shift amount goes through normaliseShift before
 * foldShift, which needs places below 32.
 */
#include "korl/eval/operator_folding.hpp"

namespace qvn::korl {
namespace {

bool isNumber(ValueTag tag) {
  return tag == ValueTag::int32 || tag == ValueTag::uint32 || tag == ValueTag::boolean ||
         tag == ValueTag::number;
}

}  // namespace

bool compileTimeEqual(const Value& a, const Value& b) {
  if (isNumber(a.tag()) && isNumber(b.tag())) {
    return Value(a.toDouble()) == Value(b.toDouble());
  }
  return a == b;
}

std::int32_t wrapToRegister(std::int64_t value) {
  const auto bits = static_cast<std::uint32_t>(static_cast<std::uint64_t>(value));
  return static_cast<std::int32_t>(bits);
}

std::int32_t negatedImmediate(const Value& constant) {
  return wrapToRegister(-static_cast<std::int64_t>(constant.toInt()));
}

std::int32_t offsetImmediate(const Value& constant) {
  return wrapToRegister(1 - static_cast<std::int64_t>(constant.toInt()));
}

ShiftAmount normaliseShift(std::int32_t amount, bool left) {
  std::int64_t n = amount;
  if (n < 0) {
    // Already widened, since negating -2147483648 overflows in 32 bits. A left shift by -33
    // becomes 33 to the right, hence one place.
    n = -n;
    left = !left;
  }
  return {static_cast<std::uint32_t>(n % 32), left};
}

// One place right turns -8 into ~(7 >> 1), which is -4.
std::int32_t foldShift(std::int32_t operand, ShiftAmount amount) {
  const auto bits = static_cast<std::uint32_t>(operand);
  if (amount.left) {
    return static_cast<std::int32_t>(bits << amount.places);
  }
  if (operand >= 0) {
    return static_cast<std::int32_t>(bits >> amount.places);
  }
  // ~(~x >> s) copies the sign bit in without shifting a negative number.
  return static_cast<std::int32_t>(~(~bits >> amount.places));
}

}  // namespace qvn::korl
