/*
 * Checks a version of three 64-bit fields: parsing and printing it, ordering it, and converting it
 * to and from two 32-bit forms. One form packs the fields into bits and the other into decimal
 * digits; both drop the high part of a field that is too large.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <sstream>

#include "foundation/version.hpp"

namespace qvn {
namespace {

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

TEST(VersionTest, ParsesText) {
  struct Case {
    const char* text;
    Version expected;
  };
  // Missing fields become 0 and whatever follows the third is ignored, even "x". An empty or
  // malformed field among the first three yields 0.0.0 as a whole, without an exception. "-1"
  // wraps to the largest value, while a number one above that value is refused.
  const Case cases[] = {
      {"1.2.3", {1, 2, 3}},
      {"1.2", {1, 2, 0}},
      {"7", {7, 0, 0}},
      {"1.2.3.4", {1, 2, 3}},
      {"1.2.3.x", {1, 2, 3}},
      {"+1.2.3", {1, 2, 3}},
      {"-1.0.0", {kMax64, 0, 0}},
      {"18446744073709551615.0.1", {kMax64, 0, 1}},
      {"", {}},
      {"1..3", {}},
      {"1.2.", {}},
      {"1.x.3", {}},
      {" 1.2.3", {}},
      {"1.2.3 ", {}},
      {"18446744073709551616.0.0", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Version(std::string(c.text)), c.expected) << "'" << c.text << "'";
  }
}

TEST(VersionTest, PrintsDecimalFieldsJoinedByDots) {
  EXPECT_EQ(Version().toString(), "0.0.0");
  EXPECT_EQ(Version(21, 6, 0).toString(), "21.6.0");
  EXPECT_EQ(Version(kMax64, 0, 7).toString(), "18446744073709551615.0.7");
  std::ostringstream out;
  out << Version(1, 2, 3);
  EXPECT_EQ(out.str(), "1.2.3");
  // Printing and parsing again must give the same version back.
  EXPECT_EQ(Version(Version(4, 5, 60000).toString()), Version(4, 5, 60000));
}

TEST(VersionTest, PackedFormKeepsTheLowBitsOfEachField) {
  EXPECT_EQ(Version(1, 2, 3).toPacked(), (1u << 24) + (2u << 16) + 3u);
  EXPECT_EQ(Version::fromPacked((1u << 24) + (2u << 16) + 3u), Version(1, 2, 3));
  // The first two fields keep 8 bits and the last 16: 300 - 256 = 44 and 70000 - 65536 = 4464.
  EXPECT_EQ(Version(300, 2, 70000).toPacked(), (44u << 24) | (2u << 16) | 4464u);
  EXPECT_EQ(Version::fromPacked(0xFFFFFFFFu), Version(255, 255, 65535));
}

TEST(VersionTest, RevisionNumberKeepsTheLowDigitsOfEachField) {
  EXPECT_EQ(Version::fromRevision(10200003u), Version(1, 2, 3));
  EXPECT_EQ(Version(1, 2, 3).toRevision(), 10200003u);
  // The fields keep two, two and five decimal digits, so 123 becomes 23: 23 * 10000000 + 4 *
  // 100000 + 5.
  EXPECT_EQ(Version(123, 4, 5).toRevision(), 230400005u);
  EXPECT_EQ(Version(99, 99, 99999).toRevision(), 999999999u);
  EXPECT_EQ(Version(0, 100, 100000).toRevision(), 0u);
  // 4294967295 splits into 429, 49 and 67295, and 429 keeps only its last two digits.
  EXPECT_EQ(Version::fromRevision(0xFFFFFFFFu), Version(29, 49, 67295));
}

TEST(VersionTest, OrderIsLexicographicOnMajorMinorBuild) {
  struct Case {
    Version lower;
    Version higher;
  };
  // The first pair would come out reversed if the fields were compared as text, since "10" sorts
  // before "2".
  const Case cases[] = {
      {{1, 2, 3}, {1, 10, 0}}, {{1, 2, 3}, {2, 0, 0}},     {{1, 2, 3}, {1, 2, 4}},
      {{1, 9, 9}, {2, 0, 0}},  {{1, 0, 0}, {kMax64, 0, 0}}, {{0, 0, 0}, {0, 0, 1}},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(c.lower < c.higher) << c.lower << " < " << c.higher;
    // Checked in both directions, since an order that is true both ways would pass the first check
    // alone.
    EXPECT_FALSE(c.higher < c.lower) << c.higher << " < " << c.lower;
    EXPECT_NE(c.lower, c.higher);
  }
  EXPECT_FALSE(Version(1, 2, 3) < Version(1, 2, 3));
  EXPECT_EQ(Version(1, 2, 3), Version(1, 2, 3));
}

TEST(VersionTest, IsSetWhenAnyFieldIsNotZero) {
  EXPECT_FALSE(Version().isSet());
  EXPECT_FALSE(Version(0, 0, 0).isSet());
  EXPECT_TRUE(Version(0, 0, 1).isSet());
  EXPECT_TRUE(Version(0, 1, 0).isSet());
  EXPECT_TRUE(Version(1, 0, 0).isSet());
}

TEST(VersionTest, CurrentIsTheProjectVersion) {
  EXPECT_EQ(Version::current(), Version(std::string(QVN_TEST_PROJECT_VERSION)));
  // Text that does not parse gives 0.0.0, so the equality above could hold between two unset
  // versions; this rules that out.
  EXPECT_TRUE(Version::current().isSet());
}

}  // namespace
}  // namespace qvn
