/*
 * Feeds short texts to korlLex and compares the tokens and the reports it gives for them. scan()
 * does the whole cycle of init, scan, read until code 0 and destroy, and flattens the outcome into
 * strings that the case tables can spell out. Reports come in through the context's message
 * handler while tokens come from the return code, so a text can yield both. The last test drives
 * the scanner directly, because it needs the numbers themselves rather than their printed form.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "korl/front/korl_scanner.hpp"

namespace qvn::korl {
namespace {

// These are the codes for which scan() reads a value: the number for the first, the text for the
// other two. They are written out by hand and have to agree with what korlLex returns.
enum : int { kConstant = 258, kIdentifier = 259, kString = 260 };

// The tokens of a text as "line:text" items (numbers in the stream's default
// format, other tokens by code) and the reports as "line:message".
struct Scanned {
  // Tokens and reports are kept in separate lists, so a case does not pin down how the two
  // interleave.
  std::vector<std::string> tokens;
  std::vector<std::string> reports;
};

Scanned scan(const std::string& source) {
  Scanned scanned;
  ParserContext context;
  context.reset();
  // The handler has to be in place before the first korlLex call, or a report made during the scan
  // would not reach the list.
  context.setMessageHandler([&](int line, const std::string& message) {
    scanned.reports.push_back(std::to_string(line) + ":" + message);
  });
  KorlScanner scanner = nullptr;
  EXPECT_EQ(korlLexInit(context, &scanner), 0);
  // Only a pointer is passed, so the text ends at its first null byte: the three-byte source
  // "a\0b" yields the single token a.
  korlScanString(source.c_str(), scanner);
  TokenValue value{};
  for (int code = korlLex(&value, scanner); code != 0; code = korlLex(&value, scanner)) {
    std::ostringstream item;
    // The line is read after korlLex returns, so blank lines and comments skipped on the way to
    // the token are already counted.
    item << context.line() << ":";
    if (code == kConstant) {
      item << value.number;
    } else if (code == kIdentifier) {
      item << "id " << value.text;
    } else if (code == kString) {
      // The text of a string token still has its quotes and backslashes, so 'a' comes out as "str
      // 'a'".
      item << "str " << value.text;
    } else if (code < 256) {
      // A single-character token has its own character as its code. Longer operators and keywords
      // have codes above that range and are printed as numbers, such as 277 for ">>=".
      item << static_cast<char>(code);
    } else {
      item << code;
    }
    // One value object, zeroed at the start, serves the whole loop, so this also shows that no
    // token so far has written the node member.
    EXPECT_EQ(value.node, nullptr);
    scanned.tokens.push_back(item.str());
  }
  korlLexDestroy(scanner);
  return scanned;
}

using Items = std::vector<std::string>;

// A number ends where the next character no longer fits, and the rest starts a new token without a
// report: "0b102" gives 2 from "0b10" and then 2, "1.5.5" gives 1.5 and 0.5, and "0b2" gives 0 and
// the identifier b2. A leading zero does not mean octal, so 012 is 12.
TEST(KorlLexerTest, TokensWithValuesAndLines) {
  struct Case {
    std::string source;
    Items tokens;
    Items reports;
  };
  const Case cases[] = {
      {"0x", {"1:0", "1:id x"}, {}},
      {"0b2", {"1:0", "1:id b2"}, {}},
      {"0b102", {"1:2", "1:2"}, {}},
      {"0xFF 0B101 012 7", {"1:255", "1:5", "1:12", "1:7"}, {}},
      {"1e 1.5.5 1..2 5.f", {"1:1", "1:id e", "1:1.5", "1:0.5", "1:1", "1:0.2", "1:5", "1:id f"}, {}},
      {"2e3 .25 3.", {"1:2000", "1:0.25", "1:3"}, {}},
      {"1L L L\"abc\"", {"1:1", "1:id L", "1:id L", "1:str L\"abc\""}, {}},
      {"''", {}, {"1:Unexpected character", "1:Unexpected character"}},
      {"'a' \"it's\" 'say \"hi\"' \"a\\\"b\"",
       {"1:str 'a'", "1:str \"it's\"", "1:str 'say \"hi\"'", "1:str \"a\\\"b\""}, {}},
      {"constx iffy If WHILE while", {"1:id constx", "1:id iffy", "1:id If", "1:id WHILE", "1:292"},
       {}},
      {"x\xC3\xA9" "1 \xE2\x82\xAC" "a", {"1:id x\xC3\xA9" "1", "1:id \xE2\x82\xAC" "a"}, {}},
      {"\xC3 # $ @ ` \\ \x80",
       {},
       {"1:Unexpected character", "1:Unexpected character", "1:Unexpected character",
        "1:Unexpected character", "1:Unexpected character", "1:Unexpected character",
        "1:Unexpected character"}},
      {"a*/b", {"1:id a", "1:id b"}, {"1:unexpected token '*/'"}},
      {">>= <<= a->b ++ && || != ==",
       {"1:277", "1:276", "1:id a", "1:-", "1:>", "1:id b", "1:261", "1:269", "1:270", "1:268",
        "1:267"},
       {}},
      {"x\n\ny\r z\r\n w", {"1:id x", "3:id y", "3:id z", "4:id w"}, {}},
      {"a /* one\ntwo */ b // three\nc", {"1:id a", "2:id b", "3:id c"}, {}},
      {"a // x \r b", {"1:id a", "1:id b"}, {}},
      {"/* never closed\n x", {}, {}},
      {"/* a /* b */ c */", {"1:id c"}, {"1:unexpected token '*/'"}},
      {"// */ /* \n d", {"2:id d"}, {}},
      {std::string("a\0b", 3), {"1:id a"}, {}},
  };
  // An empty report list is an expectation too: such a text has to scan in silence.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const Scanned scanned = scan(c.source);
    EXPECT_EQ(scanned.tokens, c.tokens);
    EXPECT_EQ(scanned.reports, c.reports);
  }
}

// Quotes mean nothing inside a comment and a block comment ends at its first
// "*/". Guards against comment text scanned as tokens, where the apostrophes
// of two comments on one line pair up into a literal and the code between
// the comments is dropped without a word.
TEST(KorlLexerTest, QuotesMeanNothingInsideAComment) {
  struct Case {
    std::string source;
    Items tokens;
    Items reports;
  };
  const Case cases[] = {
      {"/* it's */ x = 1; /* that's */ y", {"1:id x", "1:=", "1:1", "1:;", "1:id y"}, {}},
      {"// it's\rx = 1; // that's", {"1:id x", "1:=", "1:1", "1:;"}, {}},
      // A quoted "*/" ends the comment: the stray quote and "*/" are reported.
      {"/* x \"*/\" y */ z", {"1:id y", "1:id z"},
       {"1:Unexpected character", "1:unexpected token '*/'"}},
      {"/* '*/' */ z", {"1:id z"}, {"1:Unexpected character", "1:unexpected token '*/'"}},
      {"/* it's\n */ x = 1", {"2:id x", "2:=", "2:1"}, {}},
      // Nothing inside is taken as a pair: the "*/" of "/*/" and "//*/" closes.
      {"/* a /*/ b */ c", {"1:id b", "1:id c"}, {"1:unexpected token '*/'"}},
      {"/* a //*/ b", {"1:id b"}, {}},
      // No conversion and no report for bytes or numbers inside a comment.
      {"/* 0b" + std::string(65, '1') + " # \xC3 */ d", {"1:id d"}, {}},
      {"// 0x10000000000000000 @\ne", {"2:id e"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const Scanned scanned = scan(c.source);
    EXPECT_EQ(scanned.tokens, c.tokens);
    EXPECT_EQ(scanned.reports, c.reports);
  }
}

// The limit is 2^64 - 1 in each base. A literal beyond it is reported yet still returned as a
// constant with value 0, so the parser sees the same sequence of tokens. 4294967296 is 2^32 and
// passes without a report.
TEST(KorlLexerTest, IntegerLiteralsBeyond64BitsAreReported) {
  const Scanned scanned = scan(
      "0xFFFFFFFFFFFFFFFF 0x10000000000000000\n"
      "18446744073709551615 18446744073709551616\n"
      "0b" + std::string(65, '1') + " 4294967296 0x100000000");
  // The default stream format keeps six significant digits, so these strings confirm the magnitude
  // only.
  EXPECT_EQ(scanned.tokens, Items({"1:1.84467e+19", "1:0", "2:1.84467e+19", "2:0", "3:0",
                                   "3:4.29497e+09", "3:4.29497e+09"}));
  EXPECT_EQ(scanned.reports,
            Items({"1:Integer literal '0x10000000000000000' does not fit 64 bits",
                   "2:Integer literal '18446744073709551616' does not fit 64 bits",
                   "3:Integer literal '0b" + std::string(65, '1') + "' does not fit 64 bits"}));
}

TEST(KorlLexerTest, LargeLiteralsKeepTheirExactValue) {
  ParserContext context;
  context.reset();
  KorlScanner scanner = nullptr;
  ASSERT_EQ(korlLexInit(context, &scanner), 0);
  korlScanString("0xFFFFFFFF 3000000000 0b100000000000000000000000000000000", scanner);
  TokenValue value{};
  std::vector<double> numbers;
  // The doubles are collected directly because scan() would print 4294967295 and 4294967296 alike,
  // as 4.29497e+09. All three literals are far below 2^53, so a double holds them exactly and they
  // can be compared for equality.
  while (korlLex(&value, scanner) != 0) {
    numbers.push_back(value.number);
  }
  korlLexDestroy(scanner);
  EXPECT_EQ(numbers, std::vector<double>({4294967295.0, 3000000000.0, 4294967296.0}));
}

}  // namespace
}  // namespace qvn::korl
