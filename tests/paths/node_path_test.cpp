/*
 * Checks NodePath, which lower-cases a path, adds a missing leading '/', drops a trailing one and
 * throws if the text is still no legal path. Repairs leave debug records, and refusals name the
 * offending part. The tables therefore compare the outcome together with the log. The last test
 * holds the scan against an equivalent expression on fixed and random texts.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <utility>
#include <string>
#include <vector>

#include "foundation/exception.hpp"
#include "foundation/logging/log_level.hpp"
#include "paths/detail/node_path_check.hpp"
#include "paths/node_path.hpp"
#include "support/log_capture.hpp"

namespace qvn {
namespace {

const std::string kLeading = "Paths should start with leading '/': ";
const std::string kTrailing = "Paths should not end with a trailing '/': ";

// Repairs are logged at debug level, so the level is raised for these tests. TearDown sets status
// again, which keeps the change away from tests that run later in the same process.
class NodePathTest : public ::testing::Test {
 protected:
  void SetUp() override { logging::setLogLevel(logging::debug); }
  void TearDown() override { logging::setLogLevel(logging::status); }
};

TEST_F(NodePathTest, CanonicalFormAndRepairRecords) {
  struct Case {
    std::string input;
    std::string canonical;
    std::vector<std::string> records;
  };
  const Case cases[] = {
      {"/DEV1234/Demods/0/Sample", "/dev1234/demods/0/sample", {}},
      {"dev1234/demods/0/rate/",
       "/dev1234/demods/0/rate",
       {kLeading + "dev1234/demods/0/rate/", kTrailing + "/dev1234/demods/0/rate/"}},
      {"", "/", {kLeading}},
      {"/", "/", {}},
      {"*", "*", {}},
      {"*/", "/*", {kLeading + "*/", kTrailing + "/*/"}},
      {"/dev1234/demods/*/rate", "/dev1234/demods/*/rate", {}},
      {"/dev*/demods/0/sample", "/dev*/demods/0/sample", {}},
      {"/dev1/**/x*", "/dev1/**/x*", {}},
      {"/qv/about/version.txt", "/qv/about/version.txt", {}},
      {"/QV/About/A.B.TXT", "/qv/about/a.b.txt", {}},
      {"a.b/", "/a.b", {kLeading + "a.b/", kTrailing + "/a.b/"}},
      {"DEV1", "/dev1", {kLeading + "dev1"}},
      {"/dev_1/x.", "/dev_1/x.", {}},
      {"/a.b/", "/a.b", {kTrailing + "/a.b/"}},
  };
  for (const Case& c : cases) {
    test::LogCapture capture;
    EXPECT_EQ(NodePath(c.input).str(), c.canonical) << c.input;
    EXPECT_EQ(capture.messages(), c.records) << c.input;
    if (!c.records.empty()) {
      EXPECT_TRUE(capture.contains("] [debug] Paths should")) << c.input;
    }
  }
}

TEST_F(NodePathTest, RefusedPathsNameTheOffendingPart) {
  struct Case {
    std::string input;
    std::string message;
    std::size_t records;
  };
  const std::string illegal = " is an illegal node path";
  const std::string dots = illegal + ": Dots are only allowed in leaf nodes";
  // Characters are checked before the repairs: 'x-y/' is quoted unrepaired and leaves no record.
  // Dots are checked afterwards: "A.B/C/" has produced two records by then and is quoted as
  // '/a.b/c'. With several offences the first one in the text is named, as in "/a//b-c". The text
  // with a zero byte needs its explicit length, or it would end after "/a".
  const Case cases[] = {
      {"/dev1234/demods/0/x-y", "Path: '/dev1234/demods/0/x-y'" + illegal + ". '-' is disallowed.", 0},
      {"/DEV1/X-Y", "Path: '/dev1/x-y'" + illegal + ". '-' is disallowed.", 0},
      {"/dev1234//demods", "Path: '/dev1234//demods'" + illegal + ". '//' is disallowed.", 0},
      {"//", "Path: '//'" + illegal + ". '//' is disallowed.", 0},
      {"/a//b-c", "Path: '/a//b-c'" + illegal + ". '//' is disallowed.", 0},
      {"/dev1234/demods 0", "Path: '/dev1234/demods 0'" + illegal + ". ' ' is disallowed.", 0},
      // Whole characters are quoted and stray bytes escaped: a text cut
      // inside a character is no UTF-8, and Python could not show the error.
      {"/dev1/\xC3\xA4", "Path: '/dev1/\xC3\xA4'" + illegal + ". '\xC3\xA4' is disallowed.", 0},
      {"/dev1/\xE2\x82\xAC", "Path: '/dev1/\xE2\x82\xAC'" + illegal + ". '\xE2\x82\xAC' is disallowed.", 0},
      {"/a\xFF\xC3", "Path: '/a\\xff\\xc3'" + illegal + ". '\\xff' is disallowed.", 0},
      {"/$device$/x", "Path: '/$device$/x'" + illegal + ". '$' is disallowed.", 0},
      {"x-y/", "Path: 'x-y/'" + illegal + ". '-' is disallowed.", 0},
      {"/a\tb", "Path: '/a\tb'" + illegal + ". '\t' is disallowed.", 0},
      {std::string("/a\0b", 4), "Path: '/a\\0b'" + illegal + ". '\\0' is disallowed.", 0},
      {"/dev1234/a.b/c", "Path: '/dev1234/a.b/c'" + dots, 0},
      {"A.B/C/", "Path: '/a.b/c'" + dots, 2},
  };
  for (const Case& c : cases) {
    test::LogCapture capture;
    try {
      NodePath path(c.input);
      // Reached when the constructor did not throw; without it an accepted path would pass the
      // test unnoticed.
      ADD_FAILURE() << "accepted '" << c.input << "' as '" << path.str() << "'";
    } catch (const QVIllegalPathException& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
      EXPECT_EQ(e.errorCode(), result::error);
    }
    EXPECT_EQ(capture.messages().size(), c.records) << c.input;
  }
}

TEST_F(NodePathTest, ZeroTerminatedText) {
  EXPECT_EQ(NodePath("/Dev1/Rate").str(), "/dev1/rate");
  // A null pointer is reported like an illegal path. The cast picks the constructor for
  // zero-terminated text.
  EXPECT_THROW(NodePath(static_cast<const char*>(nullptr)), QVIllegalPathException);
  // Comparison uses the canonical text, so case makes no difference.
  EXPECT_EQ(NodePath("/a"), NodePath("/A"));
  EXPECT_LT(NodePath("/a"), NodePath("/b"));
}

// The scan that NodePath runs must refuse exactly what the expression refuses,
// and report the same part.
TEST(NodePathCheckTest, ScanAgreesWithTheExpression) {
  std::vector<std::string> texts = {
      "", "/", "*", "//", "///", "/a/b", "/a//b", "/a/b/", "a-b", "/x y", "/a$b//c", "/a//b$c",
      "/A", "/dev1/demods/0/sample", "/a.b", std::string("\0", 1), "\x80", "\xFF", "/\xC3\xA4",
      "\t", "/a\\b", "/[x]", "/a^b", "/a|b", "/\x7F"};
  // The length is given because the literal contains a zero byte, where a plain construction would
  // stop. It must be adjusted whenever a character is added or removed.
  const std::string alphabet = std::string("az09/.*_-A $\\[]^\0\x7F\x80\xC3\xFF", 21);
  // The fixed seed repeats the same sequence on each run, so a failing text can be reproduced.
  std::mt19937 random(7);
  // With at most eight characters, legal texts, empty texts and texts with several offences all
  // have a fair chance to occur.
  std::uniform_int_distribution<std::size_t> pickLength(0, 8);
  std::uniform_int_distribution<std::size_t> pickChar(0, alphabet.size() - 1);
  for (int i = 0; i < 20000; ++i) {
    std::string text(pickLength(random), ' ');
    for (char& c : text) {
      c = alphabet[pickChar(random)];
    }
    texts.push_back(text);
  }
  for (const std::string& text : texts) {
    // Turns a part into offset and length, so that equal parts at different places count as
    // different. An empty part means the text is legal; its pointer need not point into the text,
    // hence the fixed pair of -1 and 0.
    const auto located = [&](std::string_view part) {
      return part.empty() ? std::make_pair(std::ptrdiff_t{-1}, std::size_t{0})
                          : std::make_pair(part.data() - text.data(), part.size());
    };
    ASSERT_EQ(located(detail::findIllegalPathPart(text)),
              located(detail::findIllegalPathPartByExpression(text)))
        << "'" << text << "'";
  }
}

}  // namespace
}  // namespace qvn
