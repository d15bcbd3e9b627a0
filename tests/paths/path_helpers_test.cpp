/*
 * Feeds tables of path, device list and help texts to free functions and compares each result with
 * the expected one. Shared helpers run a table against one function and put the input into the
 * failure message. Pattern rows build their expressions first, then try them on whole paths. The
 * tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <boost/regex.hpp>

#include "paths/path_helpers.hpp"

namespace qvn {
namespace {

using TextFunction = std::function<std::string(const std::string&)>;
using Predicate = std::function<bool(const std::string&)>;

struct TextCase {
  std::string input;
  std::string expected;
};

// EXPECT checks let the remaining rows run after a failure; the message tells the rows apart,
// since they all fail on the same source line.
void expectTexts(const char* name, const TextFunction& function,
                 const std::vector<TextCase>& cases) {
  for (const TextCase& c : cases) {
    EXPECT_EQ(function(c.input), c.expected) << name << "('" << c.input << "')";
  }
}

void expectPredicate(const char* name, const Predicate& predicate,
                     const std::vector<std::string>& accepted,
                     const std::vector<std::string>& refused) {
  for (const std::string& text : accepted) {
    EXPECT_TRUE(predicate(text)) << name << "('" << text << "')";
  }
  for (const std::string& text : refused) {
    EXPECT_FALSE(predicate(text)) << name << "('" << text << "')";
  }
}

TEST(PathHelpersTest, LevelsPrefixesAndNormalForm) {
  // The first character is dropped without a check for a slash, so "dev1234/demods" gives
  // "ev1234".
  expectTexts("firstPathLevel", firstPathLevel,
              {{"/dev1234/demods/0", "dev1234"},
               {"/dev1234", "dev1234"},
               {"/", ""},
               {"", ""},
               {"dev1234/demods", "ev1234"}});
  // A level counts if it starts with "dev" and a digit, and it comes back in lower case. "devices"
  // is passed over in favour of "dev7x", and "mydev1" does not qualify.
  expectTexts("extractDeviceFromPath", extractDeviceFromPath,
              {{"/DEV8/demods/0/sample", "dev8"},
               {"dev12", "dev12"},
               {"/a/Dev3/x", "dev3"},
               {"/devices/dev7x/a", "dev7x"},
               {"/mydev1/dev/x", ""},
               {"/qv/about", ""},
               {"", ""}});
  // Outer blanks go, a missing leading slash is added and one trailing slash is dropped, so
  // "//a//" becomes "//A/". Slashes or blanks alone give an empty text.
  expectTexts("normalizePath", normalizePath,
              {{"  dev1234/demods/0/ ", "/DEV1234/DEMODS/0"},
               {"\t/system/shutdown\n", "/SYSTEM/SHUTDOWN"},
               {"///", ""},
               {"/", ""},
               {"  ", ""},
               {"", ""},
               {"//a//", "//A/"}});
  // The prefix goes with both of its slashes, and only at the start. "/dev1234" has no second
  // slash and comes back unchanged.
  expectTexts("stripDevicePrefix", stripDevicePrefix,
              {{"/dev1234/demods/0", "demods/0"},
               {"/QV/clockbase", "clockbase"},
               {"/DEV1/x", "x"},
               {"/dev1234", "/dev1234"},
               {"demods/0", "demods/0"},
               {"/a/dev1/x", "/a/dev1/x"},
               {"", ""}});
  // A slash between the parts is added only if the second part brings none. Empty parts are not
  // skipped, hence "/dev1234/" and "//demods".
  EXPECT_EQ(joinPath("dev1234", "/demods/0"), "/dev1234/demods/0");
  EXPECT_EQ(joinPath("dev1234", "demods/0"), "/dev1234/demods/0");
  EXPECT_EQ(joinPath("dev1234", ""), "/dev1234/");
  EXPECT_EQ(joinPath("", "demods"), "//demods");
  expectPredicate("hasDeviceOrServerPrefix", hasDeviceOrServerPrefix,
                  {"/dev1/x", "/DEV1/x", "/qv/x"}, {"", "/dev1", "dev1/x", "/x/qv/"});
  // "/demods/" may stand anywhere in the path, but its closing slash is required.
  expectPredicate("isDemodPath", isDemodPath, {"/dev1/demods/0", "/DEV1/Demods/0/rate", "x/demods/"},
                  {"", "/dev1/demods", "/dev1/demod/0"});
}

TEST(PathHelpersTest, WildcardTests) {
  expectPredicate("containsWildcard", containsWildcard, {"*", "/dev1/*/x"}, {"", "/", "/dev1"});
  expectPredicate("isRootWildcard", isRootWildcard, {"*", "/*"}, {"", "/", "/**", "/dev1/*", "*/"});
  expectPredicate("hasWildcardInBranch", hasWildcardInBranch,
                  {"*", "/*", "/dev*/demods", "/dev1/*/rate", "/*/x"},
                  {"", "/", "/dev1/demods/*", "/a*b*/c", "a*/b", "/**/x", "/dev1/demods"});
  expectPredicate("isValidPathExpression", isValidPathExpression,
                  {"", "/", " \t/dev1/demods/* \n", "/DEV1/Demods", "/a_b/*", "   "},
                  {"/dev1/a.b", "/dev1/a-b", "/a b", "/dev1/\xC3\xA4", "/x\xA0", "/x$"});
}

TEST(PathHelpersTest, WildcardPatternsMatchWholePaths) {
  struct Case {
    boost::regex pattern;
    std::vector<std::string> matched;
    std::vector<std::string> unmatched;
  };
  const Case cases[] = {
      {makeWildcardPattern("/dev1/demods/*", true),
       {"/dev1/demods/0", "/dev1/demods/0/sample", "/DEV1/DEMODS/0", "/dev1/demods/"},
       {"/dev1/demods", "/dev2/demods/0"}},
      {makeWildcardPattern("/dev1/demods/*", false),
       {"/dev1/demods/0", "/DEV1/demods/0"},
       {"/dev1/demods/0/sample", "/dev1/demods/"}},
      {makeWildcardPattern("/dev1/*/rate", false), {"/dev1/demods/rate"}, {"/dev1/a/b/rate"}},
      {makeWildcardPattern("/dev1/demods", true), {"/dev1/demods", "/dev1/demodsx", "/dev1/demods/0"},
       {"/dev1/demod"}},
      {makeWildcardPattern("", true), {"", "/", "/dev1/demods/0"}, {}},
      {makeWildcardPattern("", false), {""}, {"/"}},
      {makeWildcardPattern("/dev1/a.c", false), {"/dev1/abc", "/dev1/a.c"}, {"/dev1/ac"}},
      {makeWildcardPattern("/dev1/(", true), {}, {"/dev1/(", ""}},
      {makePathOrBelowPattern("/dev1/*/sample"),
       {"/dev1/demods/sample", "/dev1/demods/sample/x", "/DEV1/Demods/SAMPLE"},
       {"/dev1/a/b/sample", "/dev1/demods/samplex", "/dev1//sample"}},
      {makePathOrBelowPattern("/dev1/demods/*"),
       {"/dev1/demods/0", "/dev1/demods/0/rate"},
       {"/dev1/demods", "/dev1/demods/"}},
      {makePathOrBelowPattern("/dev1/demods/0/s*"),
       {"/dev1/demods/0/sample", "/dev1/demods/0/sx/y"},
       {"/dev1/demods/0/s"}},
      {makePathOrBelowPattern("/dev1/d*s"), {"/dev1/demods", "/dev1/ds", "/dev1/ds/x"}, {"/dev1/d/s"}},
      {makePathOrBelowPattern(""), {"", "/x"}, {"x"}},
      {makePathOrBelowPattern("/a["), {}, {"/a[", ""}},
  };
  for (const Case& c : cases) {
    for (const std::string& path : c.matched) {
      EXPECT_TRUE(boost::regex_match(path, c.pattern)) << c.pattern.str() << " on '" << path << "'";
    }
    for (const std::string& path : c.unmatched) {
      EXPECT_FALSE(boost::regex_match(path, c.pattern)) << c.pattern.str() << " on '" << path << "'";
    }
  }
  // There is no closing "$", so callers need regex_match. A search would accept
  // "/dev1/demods/samplex", because the tail group is optional.
  EXPECT_EQ(makePathOrBelowPattern("/dev1/*/sample").str(), "^(/dev1/[^/]+/sample)(/.*)?");
  EXPECT_EQ(makePathOrBelowPattern("/dev1/demods/0/s*").str(), "^(/dev1/demods/0/s[^/]+)(/.*)?");
  // An inner star stays within its level, while the final one becomes ".*" and crosses slashes.
  EXPECT_EQ(makeWildcardPattern("/a/*/b/*", true).str(), R"(/a/[^\/]+/b/.*)");
}

TEST(PathHelpersTest, DeviceIdsAndLists) {
  expectPredicate("isDeviceId", isDeviceId, {"dev12", "DEV12", "Dev0"},
                  {"", " dev12", "dev12 ", "dev", "dev12a", "xdev12"});
  // An empty entry is accepted between two commas but not at either end of the list.
  expectPredicate("isDeviceList", isDeviceList, {"", "dev1", "dev1, DEV2", "dev1,,dev2", " dev1 \t"},
                  {"dev1,", ",dev1", ",", "dev1;dev2", "dev1,dev", "dev1 dev2"});
  // Here an entry only has to contain a device id, so "xdev3y" passes, but empty entries are
  // refused even between commas.
  expectPredicate("isValidDeviceList", isValidDeviceList,
                  {"", "dev8", "Dev8, dev9", " DEV12 ,xdev3y"}, {"dev8,,dev9", "dev8,", "dev", " "});
  EXPECT_TRUE(areDeviceIds({}));
  EXPECT_TRUE(areDeviceIds({" dev1", "DEV2\n"}));
  EXPECT_FALSE(areDeviceIds({"dev1", ""}));
  expectPredicate("isPathList", isPathList, {",", "/a,/b"}, {"", "/a/b"});

  using Pieces = std::vector<std::string>;
  // Commas and line breaks both separate; pieces are trimmed and empty ones dropped.
  EXPECT_EQ(splitList("a, b\n\n,c ,  "), (Pieces{"a", "b", "c"}));
  EXPECT_EQ(splitList(" /dev1/x \n/dev2/y"), (Pieces{"/dev1/x", "/dev2/y"}));
  EXPECT_EQ(splitList(""), Pieces{});
  EXPECT_EQ(splitList(" , \n"), Pieces{});
}

// Continuation lines start below the text after the label: "Description: " takes 13 characters, so
// they get 13 blanks. The last line may run past the width, as "bbb ccc ddd" does at width 5. A
// leading quoted list that ends in a colon is joined to its label by " = " and gets a break after
// it.
TEST(PathHelpersTest, WrapTextBreaksAtBlanksUnderTheLabel) {
  struct Case {
    std::string text;
    std::size_t width;
    std::size_t indent;
    std::string label;
    std::string expected;
  };
  // Longer than the widths it is used with, to show that a word without blanks is never split.
  const std::string longWord(120, 'x');
  const Case cases[] = {
      {longWord, 10, 4, "", longWord},
      {"", 10, 2, "", ""},
      {"aaa bbb ccc ddd", 5, 0, "", "aaa\nbbb ccc ddd"},
      {"word averyveryverylongword end", 5, 0, "", "word\naveryveryverylongword end"},
      {"Enables the output of the signal generator and sets its amplitude in volts.", 30, 0,
       "Description",
       "Description: Enables the\n             output of the\n             signal generator\n"
       "             and sets its\n             amplitude in volts."},
      {"\"sine\", \"square\": Waveform of the output signal of the generator.", 24, 2, "0",
       "  0 = \"sine\", \"square\":\n     Waveform of the\n     output signal of\n     the generator."},
      {"\"sine\" Waveform", 80, 2, "0", "  0: \"sine\" Waveform"},
      {"one two three four", 10, 2, "lbl", "  lbl: one\n       two\n       three four"},
      {"a " + longWord + " b " + longWord + " c", 20, 0, "label",
       "label: a\n       " + longWord + "\n       b\n       " + longWord + " c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wrapText(c.text, c.width, c.indent, c.label), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace qvn
