/*
 * Checks that naturalCompare orders digit runs by numeric value. Each pair is compared in both
 * directions, and only the sign of the result counts.
 */
#include <gtest/gtest.h>

#include <string>

#include "nodedata/natural_compare.hpp"

namespace qvn {
namespace {

int sign(int value) { return (value > 0) - (value < 0); }

TEST(NaturalCompareTest, DigitRunsCompareByValue) {
  struct Case {
    std::string a;
    std::string b;
    int sign;
  };
  // In dev2x against dev02y the numbers tie, so x and y decide. The long runs exceed 64 bits and
  // must not wrap. An embedded null ends the comparison.
  const Case cases[] = {
      {"dev2", "dev10", -1},
      {"a07", "a7", 0},
      {"abc", "abd", -1},
      {"x1", "x", 1},
      {"x", "x1", -1},
      {"1a", "a", -1},
      {"a", "1a", 1},
      {"", "", 0},
      {"", "a", -1},
      {"dev10/demods/2", "dev10/demods/10", -1},
      {"dev2x", "dev02y", -1},
      {"n4294967296", "n0", 1},
      {"n18446744073709551617", "n18446744073709551616", 1},
      {"n99999999999999999999999", "n100000000000000000000000", -1},
      {"a\xe9", "ab", -1},
      {std::string("ab\0z", 4), "ab", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sign(naturalCompare(c.a, c.b)), c.sign) << c.a << " vs " << c.b;
    EXPECT_EQ(sign(naturalCompare(c.b, c.a)), -c.sign) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace qvn
