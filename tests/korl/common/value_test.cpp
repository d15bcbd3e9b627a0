/*
 * Checks Value, a tagged holder of an integer, unsigned integer, boolean, double or text, through
 * its conversions and its comparison. Tables list an input with either the expected result or the
 * kind of failure, and failureOf turns a thrown exception into that kind. Numbers that do not fit
 * fail with Boost's numeric cast exceptions, texts with those of the standard string parsers, and
 * an empty Value with ValueException.
 */
#include <gtest/gtest.h>

#include <boost/numeric/conversion/converter_policies.hpp>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "korl/common/compiler_exceptions.hpp"
#include "korl/common/value.hpp"

namespace qvn::korl {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// What a conversion gives: a number, or one of the failures.
enum class Failure { none, negative, positive, invalid, outOfRange };

// Runs the conversion and maps its exception to a Failure. The two overflow types are caught
// apart, since their common base bad_numeric_cast would not tell the direction. Exceptions of
// other types pass through and fail the test.
template <typename Convert>
Failure failureOf(Convert convert) {
  try {
    convert();
    return Failure::none;
  } catch (const boost::numeric::negative_overflow&) {
    return Failure::negative;
  } catch (const boost::numeric::positive_overflow&) {
    return Failure::positive;
  } catch (const std::invalid_argument&) {
    return Failure::invalid;
  } catch (const std::out_of_range&) {
    return Failure::outOfRange;
  }
}

TEST(ValueTest, EveryTagThroughEveryConversion) {
  struct Case {
    Value value;
    bool asBool;
    double asDouble;
    std::int32_t asInt;
    std::uint32_t asUint;
    std::string asString;
  };
  // Unsigned values above the signed range keep their bit pattern in asInt, so 4294967295 reads as
  // -1. Doubles lose their fraction towards zero and print with six decimals, so 1e-7 prints as
  // 0.000000. Texts convert by their leading number, but count as true only when they read "true".
  const Case cases[] = {
      {Value(std::int32_t{-5}), true, -5.0, -5, 0, "-5"},
      {Value(std::int32_t{0}), false, 0.0, 0, 0, "0"},
      {Value(std::int32_t{7}), true, 7.0, 7, 7, "7"},
      {Value(std::uint32_t{4294967295u}), true, 4294967295.0, -1, 4294967295u, "4294967295"},
      {Value(std::uint32_t{2147483648u}), true, 2147483648.0, -2147483647 - 1, 2147483648u,
       "2147483648"},
      {Value(std::uint32_t{0}), false, 0.0, 0, 0, "0"},
      {Value(true), true, 1.0, 1, 1, "1"},
      {Value(false), false, 0.0, 0, 0, "0"},
      {Value(2.5), true, 2.5, 2, 2, "2.500000"},
      {Value(0.1), true, 0.1, 0, 0, "0.100000"},
      {Value(1e-7), true, 1e-7, 0, 0, "0.000000"},
      {Value(-0.7), true, -0.7, 0, 0, "-0.700000"},
      {Value("42abc"), false, 42.0, 42, 42, "42abc"},
      {Value("true"), true, 0, 0, 0, "true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asString);
    EXPECT_EQ(c.value.toBool(), c.asBool);
    // This text has no leading number, so the numeric columns of its row are unused and the
    // remaining checks are skipped.
    if (c.asString == "true") {
      EXPECT_THROW(c.value.toDouble(), std::invalid_argument);
      continue;
    }
    EXPECT_EQ(c.value.toDouble(), c.asDouble);
    EXPECT_EQ(c.value.toInt(), c.asInt);
    // The only row whose unsigned conversion fails; its asUint entry is never compared.
    if (c.asString == "-5") {
      EXPECT_EQ(failureOf([&] { c.value.toUint(); }), Failure::negative);
    } else {
      EXPECT_EQ(c.value.toUint(), c.asUint);
    }
    EXPECT_EQ(c.value.toString(), c.asString);
  }
}

TEST(ValueTest, DefaultValueFailsEverything) {
  const Value none;
  EXPECT_EQ(none.tag(), ValueTag::none);
  // Returns the message so that each conversion can be seen to name itself. Only ValueException is
  // caught, so a failure of an unrelated type is not taken for the expected one.
  const auto textOf = [](auto convert) {
    try {
      convert();
    } catch (const ValueException& e) {
      return std::string(e.what());
    }
    return std::string("no failure");
  };
  EXPECT_EQ(textOf([&] { none.toBool(); }), "unknown value type detected in toBool conversion");
  EXPECT_EQ(textOf([&] { none.toDouble(); }), "unknown value type detected in toDouble conversion");
  EXPECT_EQ(textOf([&] { none.toInt(); }), "unknown value type detected in toInt conversion");
  EXPECT_EQ(textOf([&] { none.toUint(); }), "unknown value type detected in toUint conversion");
  EXPECT_EQ(textOf([&] { none.toString(); }), "unknown value type detected in toString conversion");
  // Comparing two empty values throws as well instead of calling them equal.
  EXPECT_EQ(textOf([&] { (void)(none == Value()); }), "unknown value type detected in comparison");
}

TEST(ValueTest, TruthOfDoublesAndTexts) {
  // A double counts as false when its magnitude is tiny: the limit lies between 1e-16 and 2.3e-16,
  // near the double epsilon of about 2.2e-16. NaN is not tiny and so counts as true.
  EXPECT_FALSE(Value(1e-16).toBool());
  EXPECT_TRUE(Value(2.3e-16).toBool());
  EXPECT_TRUE(Value(-1e-15).toBool());
  EXPECT_TRUE(Value(kNaN).toBool());
  EXPECT_FALSE(Value(-0.0).toBool());
  EXPECT_TRUE(Value("true").toBool());
  EXPECT_FALSE(Value("TRUE").toBool());
  EXPECT_FALSE(Value("1").toBool());
  EXPECT_FALSE(Value("True").toBool());
  EXPECT_FALSE(Value("").toBool());
}

TEST(ValueTest, DoublesToIntegersAtTheEdges) {
  struct IntCase {
    double x;
    Failure failure;
    std::int32_t result;
  };
  // The accepted range runs from just above -2147483649 to just below 4294967296, wider than the
  // signed type. Values from 2147483648 up wrap as unsigned bits: 3000000000 - 4294967296 =
  // -1294967296. The fraction is dropped before the range matters, so -2147483648.9 still fits,
  // and NaN gives the smallest integer.
  const IntCase ints[] = {
      {-2147483648.5, Failure::none, -2147483647 - 1},
      {-2147483648.9, Failure::none, -2147483647 - 1},
      {-2147483649.0, Failure::negative, 0},
      {2147483647.9, Failure::none, 2147483647},
      {2147483648.0, Failure::none, -2147483647 - 1},
      {3000000000.0, Failure::none, -1294967296},
      {4294967295.0, Failure::none, -1},
      {4294967295.9, Failure::none, -1},
      {4294967296.0, Failure::positive, 0},
      {kInf, Failure::positive, 0},
      {-kInf, Failure::negative, 0},
      {kNaN, Failure::none, -2147483647 - 1},
      {-0.7, Failure::none, 0},
  };
  for (const IntCase& c : ints) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(failureOf([&] { Value(c.x).toInt(); }), c.failure);
    // The result column means something only for rows that convert; in the others it is a filler
    // zero.
    if (c.failure == Failure::none) {
      EXPECT_EQ(Value(c.x).toInt(), c.result);
    }
  }
  struct UintCase {
    double x;
    Failure failure;
    std::uint32_t result;
  };
  // Anything above -1 truncates to zero and is accepted, while -1.0 itself is a negative overflow.
  // NaN gives 0 here, unlike the signed conversion.
  const UintCase uints[] = {
      {-0.5, Failure::none, 0},
      {-0.999, Failure::none, 0},
      {-1.0, Failure::negative, 0},
      {4294967295.9, Failure::none, 4294967295u},
      {4294967296.0, Failure::positive, 0},
      {2147483648.0, Failure::none, 2147483648u},
      {kInf, Failure::positive, 0},
      {-kInf, Failure::negative, 0},
      {kNaN, Failure::none, 0},
  };
  for (const UintCase& c : uints) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(failureOf([&] { Value(c.x).toUint(); }), c.failure);
    if (c.failure == Failure::none) {
      EXPECT_EQ(Value(c.x).toUint(), c.result);
    }
  }
}

TEST(ValueTest, OverflowsAreBadNumericCasts) {
  try {
    Value(std::int32_t{-1}).toUint();
    // Reached only if the conversion did not throw, which would otherwise let the test pass
    // unnoticed.
    ADD_FAILURE();
  } catch (const boost::numeric::bad_numeric_cast& e) {
    EXPECT_STREQ(e.what(), "bad numeric conversion: negative overflow");
  }
  try {
    Value(5e9).toInt();
    ADD_FAILURE();
  } catch (const boost::numeric::bad_numeric_cast& e) {
    EXPECT_STREQ(e.what(), "bad numeric conversion: positive overflow");
  }
}

TEST(ValueTest, TextsParseTheirLeadingNumber) {
  EXPECT_EQ(Value("  3e2x").toDouble(), 300.0);
  EXPECT_EQ(Value("0x10").toDouble(), 16.0);
  EXPECT_TRUE(std::isnan(Value("nan").toDouble()));
  EXPECT_EQ(Value("-inf").toDouble(), -kInf);
  EXPECT_EQ(Value("12.9").toInt(), 12);
  EXPECT_EQ(Value("0x10").toInt(), 0);
  EXPECT_EQ(Value(" -2147483648").toInt(), -2147483647 - 1);
  EXPECT_EQ(Value("+7").toUint(), 7u);
  // A minus sign is accepted and the value wraps, so "-1" becomes 4294967296 - 1. This differs
  // from the integer -1, whose toUint fails.
  EXPECT_EQ(Value("-1").toUint(), 4294967295u);
  EXPECT_EQ(Value("-2").toUint(), 4294967294u);
  EXPECT_EQ(Value(" 4294967295 V").toUint(), 4294967295u);

  struct Refused {
    const char* text;
    int conversion;  // 0 toDouble, 1 toInt, 2 toUint
    Failure failure;
    const char* message;
  };
  // Integer texts are held to 32 bits even where the parser's own type is wider: "2147483648" is
  // one too many for toInt and "4294967296" for toUint. The messages name the standard parser
  // behind each conversion.
  const Refused refused[] = {
      {"x3", 0, Failure::invalid, "invalid stod argument"},
      {"", 0, Failure::invalid, "invalid stod argument"},
      {"1e999", 0, Failure::outOfRange, "stod argument out of range"},
      {"abc", 1, Failure::invalid, "invalid stol argument"},
      {"-", 1, Failure::invalid, "invalid stol argument"},
      {"2147483648", 1, Failure::outOfRange, "stol argument out of range"},
      {"-2147483649", 1, Failure::outOfRange, "stol argument out of range"},
      {"99999999999999999999", 1, Failure::outOfRange, "stol argument out of range"},
      {"- 1", 2, Failure::invalid, "invalid stoul argument"},
      {"x", 2, Failure::invalid, "invalid stoul argument"},
      {"4294967296", 2, Failure::outOfRange, "stoul argument out of range"},
      {"-4294967296", 2, Failure::outOfRange, "stoul argument out of range"},
      {"99999999999999999999", 2, Failure::outOfRange, "stoul argument out of range"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.text);
    const Value value(r.text);
    const auto convert = [&] {
      if (r.conversion == 0) {
        value.toDouble();
      } else if (r.conversion == 1) {
        value.toInt();
      } else {
        value.toUint();
      }
    };
    EXPECT_EQ(failureOf(convert), r.failure);
    // Converts a second time to read the message, which failureOf does not return. If nothing is
    // thrown here, the check above has already failed.
    try {
      convert();
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), r.message);
    }
  }
}

TEST(ValueTest, Equality) {
  // Doubles are equal within a fixed, absolute tolerance. The first pair differs by about 5.6e-17
  // and passes; 1e20 and 1e20 + 16384 are neighbouring doubles but lie far more than the tolerance
  // apart. Values with different tags are unequal even when they stand for the same number.
  EXPECT_TRUE(Value(0.30000000000000004) == Value(0.3));
  EXPECT_TRUE(Value(1e-17) == Value(0.0));
  EXPECT_FALSE(Value(1e20) == Value(1e20 + 16384));
  EXPECT_FALSE(Value(kNaN) == Value(kNaN));
  EXPECT_FALSE(Value("1") == Value(std::int32_t{1}));
  EXPECT_FALSE(Value(std::int32_t{1}) == Value(1.0));
  EXPECT_TRUE(Value(std::int32_t{-3}) == Value(std::int32_t{-3}));
  EXPECT_TRUE(Value(std::uint32_t{9}) == Value(std::uint32_t{9}));
  EXPECT_FALSE(Value(true) == Value(false));
  EXPECT_TRUE(Value("ab") == Value(std::string("ab")));
  EXPECT_FALSE(Value("ab") == Value("ab "));
}

TEST(ValueTest, CopiesAreIndependent) {
  // Assigning a number over the text must leave the earlier copy with its own string.
  Value text("wave");
  const Value copy = text;
  text = Value(3.0);
  EXPECT_EQ(copy.tag(), ValueTag::text);
  EXPECT_EQ(copy.toString(), "wave");
  EXPECT_EQ(text.tag(), ValueTag::number);
}

}  // namespace
}  // namespace qvn::korl
