/*
 * Checks how a measured value becomes display text: the SI prefix and factor chosen for it, the
 * test for a unit that carries a power, and the formatted number. Most tests walk a table of rows
 * through siPrefix or formatValueText and compare whole strings, so padding counts as much as
 * digits. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "foundation/exception.hpp"
#include "session/value_text.hpp"

namespace qvn {
namespace {

TEST(ValueText, SiPrefixByTruncatedDecade) {
  struct Row {
    double value;
    std::string unit;
    std::string prefix;
    double factor;
  };
  const std::vector<Row> rows{
      {0.5, "V", "m", 1e3},
      {0.5, "m&#178;", "e-3", 1e3},
      {1e18, "Hz", "P", 1e-15},
      {250, "V", "", 1},
      {0, "V", "", 1},
      {0.002, "V", "m", 1e3},
      {0.0005, "V", "&#956;", 1e6},
      {0.001, "V", "&#956;", 1e6},
      {1e-6, "V", "n", 1e9},
      {-2.5e6, "Hz", "M", 1e-6},
      {3e4, "m^3", "e3", 1e-3},
      {1e-23, "F", "y", 1e24},
      {1e30, "Hz", "Y", 1e-24},
      {std::numeric_limits<double>::infinity(), "V", "", 1},
      {std::numeric_limits<double>::quiet_NaN(), "V", "", 1},
      {std::numeric_limits<double>::denorm_min(), "V", "", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    const SiPrefix prefix = siPrefix(row.value, row.unit);
    EXPECT_EQ(prefix.prefix, row.prefix);
    EXPECT_EQ(prefix.factor, row.factor);
  }
}

// A superscript entity or a caret counts as a power; a square root does not.
TEST(ValueText, UnitHasPower) {
  EXPECT_TRUE(unitHasPower("m&#178;"));
  EXPECT_TRUE(unitHasPower("m&#179;/s"));
  EXPECT_TRUE(unitHasPower("V^2/Hz"));
  EXPECT_FALSE(unitHasPower("V/&#8730;Hz"));
  EXPECT_FALSE(unitHasPower(""));
}

TEST(ValueText, FormatsByMagnitude) {
  struct Row {
    double value;
    std::string unit;
    std::uint32_t precision;
    std::string number;
  };
  // The exponent form gives up decimals as the exponent grows, which keeps these texts 14
  // characters wide: e11 leaves eight decimals, e-100 only six. Zero stays in fixed form. "Hz"
  // brings its own twelve decimals in place of the requested two, and the match is case-sensitive,
  // as "hz" shows.
  const std::vector<Row> rows{
      {12.5, "", 9, "  12.500000000"},
      {-0.25, "", 9, "  -0.250000000"},
      {0.1, "", 9, "   0.100000000"},
      {0.0, "", 9, "   0.000000000"},
      {1.5e11, "", 9, " 1.50000000e11"},
      {2.5e-9, "", 9, " 2.50000000e-9"},
      {3e-12, "", 9, " 3.0000000e-12"},
      {1e-100, "", 9, " 1.000000e-100"},
      {1e100, "", 9, " 1.0000000e100"},
      {-std::numeric_limits<double>::infinity(), "", 9, "          -inf"},
      {std::numeric_limits<double>::quiet_NaN(), "", 9, "           NaN"},
      {1.5, "Hz", 2, " 1.500000000000"},
      {1.5, "hz", 2, "          1.50"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.number);
    const ValueText text = formatValueText(row.value, false, row.unit, row.precision);
    EXPECT_EQ(text.number, row.number);
    EXPECT_EQ(text.prefix, "");
  }
  const ValueText prefixed = formatValueText(2.5e6, true, "Hz", 4);
  EXPECT_EQ(prefixed.prefix, "M");
  EXPECT_EQ(prefixed.number, " 2.500000000000");
}

// A 28-character buffer once cut long fixed texts; every text is now whole.
TEST(ValueText, LongTextsAreNeverCut) {
  struct Row {
    double value;
    bool withPrefix;
    std::uint32_t precision;
  };
  const std::vector<Row> rows{
      {9.9e10, false, 30},
      {-DBL_MAX, true, 9},
      {DBL_MAX, true, 0},
      {std::numeric_limits<double>::denorm_min(), true, kMaxValuePrecision},
      {1e-8, false, kMaxValuePrecision},
  };
  for (const Row& row : rows) {
    const double shown = row.value * siPrefix(row.value, "").factor;
    const double printedValue = row.withPrefix ? shown : row.value;
    // The first call only measures, and its result leaves out the terminator, hence the size + 1
    // in the second.
    const int size =
        std::snprintf(nullptr, 0, "% 14.*f", static_cast<int>(row.precision), printedValue);
    std::string expected(static_cast<std::size_t>(size), '\0');
    std::snprintf(expected.data(), expected.size() + 1, "% 14.*f", static_cast<int>(row.precision),
                  printedValue);
    EXPECT_EQ(formatValueText(row.value, row.withPrefix, "", row.precision).number, expected);
  }
  // -DBL_MAX times 1e-24 is about -1.8e284: a sign, 285 digits, the point and nine decimals make
  // 296 characters.
  EXPECT_GT(formatValueText(-DBL_MAX, true, "", 9).number.size(), 280u);
}

// The smallest double, 2^-1074, has 1074 decimal places and no double has more.
TEST(ValueText, PrecisionBeyondEveryDigitIsRefused) {
  try {
    formatValueText(1.0, false, "", kMaxValuePrecision + 1);
    FAIL() << "no error";
  } catch (const QVOutOfRangeException& error) {
    EXPECT_NE(std::string(error.what()).find("'1075'"), std::string::npos) << error.what();
  }
  // 4294967295 would wrap to printf's default precision.
  EXPECT_THROW(formatValueText(1.0, true, "", 0xffffffffu), QVOutOfRangeException);
  // The unit's own twelve decimals replace the requested precision, so even this one is not
  // refused.
  EXPECT_EQ(formatValueText(1.0, false, "Hz", 0xffffffffu).number, " 1.000000000000");
}

}  // namespace
}  // namespace qvn
