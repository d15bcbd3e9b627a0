/*
 * Checks the arithmetic the compiler does on constants in place of the sequencer: equality of
 * values, immediates wrapped to 32-bit registers, and shifts. A shift takes two steps, since
 * normaliseShift first turns the signed amount into a direction and a number of places, and
 * foldShift then applies them to the operand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "korl/eval/operator_folding.hpp"

namespace qvn::korl::operator_folding_test {

constexpr std::int32_t kIntMin = std::numeric_limits<std::int32_t>::min();

TEST(OperatorFoldingTest, EqualityComparesNumbersByValueAndTextsByBytes) {
  struct Case {
    const char* label;
    Value a;
    Value b;
    bool equal;
  };
  const Case cases[] = {
      {"folded comparison against a literal", Value(std::int32_t{1}), Value(1.0), true},
      {"shift result against a literal", Value(std::int32_t{8}), Value(8.0), true},
      {"complement of 0", Value(std::uint32_t{4294967295u}), Value(4294967295.0), true},
      {"truth value", Value(true), Value(std::int32_t{1}), true},
      {"two literals", Value(2.0), Value(2.0), true},
      {"different numbers", Value(1.0), Value(1.5), false},
      {"integer below a double", Value(std::int32_t{2}), Value(2.5), false},
      {"equal texts", Value("ab"), Value("ab"), true},
      {"prefix", Value("ab"), Value("abc"), false},
      {"text against number", Value("1"), Value(1.0), false},
      {"NaN", Value(std::nan("")), Value(std::nan("")), false},
  };
  // Each pair is compared both ways round, since the result must not depend on which side holds
  // the integer or the double.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(compileTimeEqual(c.a, c.b), c.equal);
    EXPECT_EQ(compileTimeEqual(c.b, c.a), c.equal);
  }
  // The strict comparison the waveform generator relies on is untouched.
  EXPECT_FALSE(Value(std::int32_t{1}) == Value(1.0));
}

TEST(OperatorFoldingTest, ImmediatesWrapAsTheRegisterDoes) {
  EXPECT_EQ(negatedImmediate(Value(5.0)), -5);
  // The fraction is dropped towards zero, so 1.5 gives -1 and not -2.
  EXPECT_EQ(negatedImmediate(Value(1.5)), -1);
  // The negated value 2147483648 does not fit a signed register and wraps back to the minimum.
  EXPECT_EQ(negatedImmediate(Value(-2147483648.0)), kIntMin);
  EXPECT_EQ(negatedImmediate(Value(std::uint32_t{4294967295u})), 1);
  // The result is 1 minus the value: 1 - 5 is -4, and 1 + 2147483648 is 2147483649, which wraps to
  // -2147483647.
  EXPECT_EQ(offsetImmediate(Value(5.0)), -4);
  EXPECT_EQ(offsetImmediate(Value(-2147483648.0)), -2147483647);
  EXPECT_EQ(offsetImmediate(Value(-2147483647.0)), kIntMin);
  EXPECT_EQ(wrapToRegister(std::int64_t{1} << 32), 0);
}

TEST(OperatorFoldingTest, ShiftsFoldWithNegativeAndWideAmounts) {
  struct Case {
    const char* label;
    std::int32_t operand;
    std::int32_t amount;
    bool left;
    std::int32_t folded;
  };
  const Case cases[] = {
      {"1 << 3", 1, 3, true, 8},
      {"1 << -2 shifts right", 1, -2, true, 0},
      {"-8 >> 1 copies the sign", -8, 1, false, -4},
      {"-8 >> -1 shifts left", -8, -1, false, -16},
      {"1 << 33 counts modulo 32", 1, 33, true, 2},
      {"1 << 31 reaches the sign bit", 1, 31, true, kIntMin},
      {"-1 << 4 drops no sign", -1, 4, true, -16},
      {"high bits drop out", 0x40000000, 2, true, 0},
      {"-1 >> 31 stays -1", -1, 31, false, -1},
      {"the most negative amount shifts by 0", 1, kIntMin, true, 1},
  };
  // A negative amount reverses the direction and its size counts modulo 32. So 33 shifts by 1
  // place, and the most negative amount, of size 2147483648, by 0 places.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(foldShift(c.operand, normaliseShift(c.amount, c.left)), c.folded);
  }
  const ShiftAmount reversed = normaliseShift(-2, true);
  EXPECT_EQ(reversed.places, 2u);
  EXPECT_FALSE(reversed.left);
}

}  // namespace qvn::korl::operator_folding_test
