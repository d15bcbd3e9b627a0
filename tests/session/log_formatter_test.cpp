/*
 * Checks the text that four log formatters produce: a plain trace and replayable MATLAB, Python
 * and .NET programs. Most tests are tables in which a row holds one formatter call and its four
 * expected texts, and expectPerDialect runs that call on a new set of formatters. The pieces are
 * made to be joined into whole statements, so their separators and brackets have to fit each
 * other. Only the read loop depends on an earlier call, as moduleStart decides whether it is
 * written. A fixed clock keeps the dates in the texts constant.
 */
#include <gtest/gtest.h>

#include <array>
#include <complex>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "session/fixed_time.hpp"
#include "session/log_formatter.hpp"
#include "session/session_log.hpp"
#include "support/log_capture.hpp"

namespace qvn {
namespace {

// Telnet, MATLAB, Python, .NET.
using PerDialect = std::array<std::string, 4>;

// The order must match PerDialect, because the expected texts are found by index. With fixedTime
// as the clock, each date reads 2024/05/17 09:03:41.
std::array<std::unique_ptr<LogFormatter>, 4> allDialects() {
  return {
      makeLogFormatter(LOG_STYLE_TELNET, fixedTime), makeLogFormatter(LOG_STYLE_MATLAB, fixedTime),
      makeLogFormatter(LOG_STYLE_PYTHON, fixedTime), makeLogFormatter(LOG_STYLE_DOTNET, fixedTime)};
}

// Makes new formatters on each call, so state that moduleStart leaves in one of them cannot reach
// the next row. The traced index tells which dialect failed: 0 is Telnet, 3 is .NET.
void expectPerDialect(const std::function<std::string(LogFormatter&)>& piece,
                      const PerDialect& expected) {
  auto dialects = allDialects();
  for (std::size_t i = 0; i < dialects.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(piece(*dialects[i]), expected[i]);
  }
}

TEST(LogFormatter, SmallPieces) {
  struct Row {
    const char* name;
    std::function<std::string(LogFormatter&)> piece;
    PerDialect expected;
  };
  // Only the Python and .NET texts double the backslashes of the Windows path, as a backslash is
  // an ordinary character in a single-quoted MATLAB text. The complex value keeps its plus sign
  // before a negative imaginary part, hence "1.5 + -2i".
  const std::vector<Row> rows{
      {"separator", [](LogFormatter& f) { return f.separator(); }, {" ", ", ", ", ", ", "}},
      {"argumentsStart", [](LogFormatter& f) { return f.argumentsStart(); }, {" ", ", ", "", ""}},
      {"commandEnd", [](LogFormatter& f) { return f.commandEnd(); }, {"", ");", ")", ");"}},
      {"shortSeparator", [](LogFormatter& f) { return f.shortSeparator(); }, {" ", ", ", ",", ","}},
      {"listItemOpen", [](LogFormatter& f) { return f.listItemOpen(); }, {"[", "[", "[", "["}},
      {"listItemClose", [](LogFormatter& f) { return f.listItemClose(); }, {"]", "]", "]", "]"}},
      {"listItemIndent",
       [](LogFormatter& f) { return f.listItemIndent(); },
       {"         ", "         ", "         ", "         "}},
      {"reserved", [](LogFormatter& f) { return f.reserved(); }, {"", "", "", ""}},
      {"complexValue",
       [](LogFormatter& f) {
         return f.complexValue({1.5, -2});
       },
       {"1.5 + -2i", "1.5 + -2i", "1.5 + -2j", "new Complex(1.5, -2)"}},
      {"header",
       [](LogFormatter& f) { return f.header(); },
       {"# Log sequence recorded on 2024/05/17 09:03:41",
        "% Log sequence recorded on 2024/05/17 09:03:41",
        "# Log sequence recorded on 2024/05/17 09:03:41\nimport time\nimport qvn.core\n",
        "// Log sequence recorded on 2024/05/17 09:03:41\nqvDotNET daq = new qvDotNET();"}},
      {"connectCommand",
       [](LogFormatter& f) { return f.connectCommand("localhost", 8004, 6); },
       {"", "qvDAQ('connect', 'localhost', 8004, 6);",
        "daq = qvn.core.qvDAQServer('localhost', 8004, 6)",
        "daq.init(\"localhost\", Convert.ToUInt16(8004), (QVAPIVersion_enum)6);"}},
      {"quote of a Windows path",
       [](LogFormatter& f) { return f.quote("C:\\data\\log"); },
       {"C:\\data\\log", "'C:\\data\\log'", "'C:\\\\data\\\\log'",
        "\"C:\\\\data\\\\log\""}},
      {"quote of a node path",
       [](LogFormatter& f) { return f.quote("/dev8/sigouts/0/on"); },
       {"/dev8/sigouts/0/on", "'/dev8/sigouts/0/on'", "'/dev8/sigouts/0/on'",
        "\"/dev8/sigouts/0/on\""}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    expectPerDialect(row.piece, row.expected);
  }
}

TEST(LogFormatter, CommandPrefixes) {
  struct Row {
    std::uint32_t code;
    PerDialect expected;
  };
  // A prefix leaves the call open. In MATLAB the command name is itself the first argument, so
  // argumentsStart adds ", " after "qvDAQ('setDouble'"; the Python and .NET prefixes end in "("
  // and need nothing there. Unknown codes are printed in decimal, so 0x40000000 becomes
  // 1073741824. Python alone has texts for transactions, which it writes as one list between
  // "daq.set([" and "]".
  const std::vector<Row> rows{
      {LOG_SET_DOUBLE, {"set", "qvDAQ('setDouble'", "daq.setDouble(", "daq.setDouble("}},
      {LOG_SYNC_SET_INT, {"syncSet", "qvDAQ('syncSetInt'", "daq.syncSetInt(", "daq.syncSetInt("}},
      {LOG_GET_DEMOD, {"?", "qvDAQ('getSample'", "daq.getSample(", "daq.getDemodSample("}},
      {LOG_GET_DIO, {"?", "qvDAQ('getDIO'", "daq.getDIO(", "daq.getDIOSample("}},
      {LOG_LISTNODES, {"ls", "qvDAQ('listNodes'", "daq.listNodes(", "daq.listNodes("}},
      {LOG_UNSUBSCRIBE, {"unsubs", "qvDAQ('unsubscribe'", "daq.unsubscribe(", "daq.unsubscribe("}},
      {LOG_POLL, {"# poll", "qvDAQ('poll'", "daq.poll(", "daq.poll("}},
      {LOG_SET_VECTOR, {"set", "qvDAQ('setVector'", "daq.setVector(", "daq.setVector("}},
      {0x00000003,
       {"# unknown", "% Unknown command code for qvDAQ('nnn'", "# Unknown command code 3",
        "# Unknown command code 3"}},
      {LOG_TRANSACTION_BEGIN,
       {"# unknown", "% Unknown command code for qvDAQ('nnn'", "daq.set([",
        "# Unknown command code 1073741824"}},
      {LOG_TRANSACTION_END,
       {"# unknown", "% Unknown command code for qvDAQ('nnn'", "]",
        "# Unknown command code 1073741825"}},
      {LOG_TRANSACTION_ITEM,
       {"# unknown", "% Unknown command code for qvDAQ('nnn'", "",
        "# Unknown command code 1073741826"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    expectPerDialect([&](LogFormatter& f) { return f.commandPrefix(row.code); }, row.expected);
  }
}

TEST(LogFormatter, ModuleTexts) {
  struct Row {
    std::uint32_t code;
    PerDialect expected;
  };
  // The handle is a further argument in MATLAB and the object of the method call in Python and
  // .NET. The unknown code 0x800 is printed as 2048.
  const std::vector<Row> rows{
      {0x00000002, {"# module set", "qvDAQ('set', h", "h.set(", "h.setDouble("}},
      {0x00000020, {"# module get", "qvDAQ('getDouble', h", "h.getDouble(", "h.getDouble("}},
      {0x00400000, {"# module progress", "qvDAQ('progress', h", "h.progress(", "h.progress("}},
      {0x00000800,
       {"# module unknown", "% Unknown command code for qvDAQ('nnn', h",
        "# Unknown command code 2048", "// Unknown command code 2048"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    expectPerDialect([&](LogFormatter& f) { return f.moduleCommandPrefix(row.code, "h"); },
                     row.expected);
  }
  // The module name is translated for the program dialects: "trigger" is created through record in
  // MATLAB and Python and through swTrigger in .NET.
  expectPerDialect([](LogFormatter& f) { return f.moduleStart("h", "trigger"); },
                   {"# Starting module trigger on 2024/05/17 09:03:41",
                    "% Starting module trigger on 2024/05/17 09:03:41\nh = qvDAQ('record');",
                    "# Starting module trigger on 2024/05/17 09:03:41\nh = daq.record()",
                    "// Starting module trigger on 2024/05/17 09:03:41\nh = daq.swTrigger()"});
  expectPerDialect(
      [](LogFormatter& f) {
        const std::string start = f.moduleStart("h", "zoomFFT");
        // Drops the dated first line. The Telnet text has no line break, so find returns npos,
        // adding 1 wraps it to 0, and the whole text is kept; that is why its expected entry still
        // has the date.
        return start.substr(start.find('\n') + 1);
      },
      {"# Starting module zoomFFT on 2024/05/17 09:03:41", "h = qvDAQ('zoomFFT');",
       "h = daq.zoomFFT()", "h = daq.spectrum()"});
}

TEST(LogFormatter, ReadLoopFollowsTheModuleStart) {
  auto dialects = allDialects();
  const std::string intro = " To read the acquired data from the module, use a\n";
  // The plain trace has no read loop for a code that gives one in the other dialects, and MATLAB
  // writes none for 0x2000.
  EXPECT_EQ(dialects[0]->readLoop(0x00001000, "h"), "");
  EXPECT_EQ(dialects[1]->readLoop(0x00002000, "h"), "");
  const std::string matlab = dialects[1]->readLoop(0x00001000, "h");
  // The 2 covers the line break and the percent sign before the intro. The loop is written as
  // comments, so replaying the log does not run it.
  EXPECT_EQ(matlab.substr(0, 2 + intro.size()), "\n%" + intro);
  // Nothing here passes through printf, so both percent signs stay in the text, and the doubled
  // backslash leaves \n for MATLAB's own fprintf to interpret.
  EXPECT_NE(matlab.find("\n%   fprintf('Progress %0.0f%%\\n', qvDAQ('progress', h) * 100);\n% end"),
            std::string::npos);
  const std::string python = dialects[2]->readLoop(0x00001000, "h");
  EXPECT_NE(python.find("\n#     print(f\"Progress {float(h.progress()) * 100:.2f} %\\r\")"),
            std::string::npos);
  const std::string net = dialects[3]->readLoop(0x00001000, "h");
  EXPECT_NE(net.find("//   qvn.Lookup lookup = h.read();\n"), std::string::npos);
  // Starts at 1 because Telnet has no loop to switch off. The formatters are kept from one call to
  // the next on purpose: starting awgModule clears readLoopWanted, and starting sweep on the same
  // object brings the loop back.
  for (std::size_t i = 1; i < dialects.size(); ++i) {
    dialects[i]->moduleStart("h", "awgModule");
    EXPECT_FALSE(dialects[i]->readLoopWanted);
    EXPECT_EQ(dialects[i]->readLoop(0x00001000, "h"), "");
    dialects[i]->moduleStart("h", "sweep");
    EXPECT_NE(dialects[i]->readLoop(0x00001000, "h"), "");
  }
}

TEST(LogFormatter, UnknownModuleNameWarns) {
  test::LogCapture log(logging::trace);
  // "record" is a result of the translation, not a name it accepts: it gives an empty text and the
  // one warning expected below. "trigger" and "scopeModule" are known and add none.
  EXPECT_EQ(apiModuleName("record"), "");
  EXPECT_EQ(apiModuleName("trigger"), "record");
  EXPECT_EQ(apiModuleName("scopeModule"), "scopeModule");
  EXPECT_EQ(test::messagesAt(log, "warning"),
            std::vector<std::string>{"Unknown module name for 'record'."});
  EXPECT_FALSE(hasReadLoop("multiDeviceSyncModule"));
  // hasReadLoop says yes to a name that apiModuleName rejects, so its answer does not show that a
  // module name is known.
  EXPECT_TRUE(hasReadLoop("record"));
}

TEST(LogFormatter, LocalTimeFailureThrows) {
  // The clock is called when a text needs the date, not on construction: the constructor stands
  // outside the expectations and must not throw. The clock's exception then leaves header and
  // moduleStart unchanged.
  LogFormatterPython formatter([]() -> boost::posix_time::ptime {
    throw std::runtime_error("could not convert calendar time to local time");
  });
  EXPECT_THROW(formatter.header(), std::runtime_error);
  EXPECT_THROW(formatter.moduleStart("h", "sweep"), std::runtime_error);
}

// Doubles of the program dialects read back exactly ("%.9g" would turn 1/3
// into 0.333333333); the plain trace is read, not replayed: nine significant
// digits, six in complex parts.
TEST(LogFormatter, ProgramDialectsKeepEveryBitOfDoubles) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    double value;
    PerDialect expected;
  };
  // Nine digits of 4294967295 are 4.29496730e+09, printed without the last zero, so the plain
  // trace loses the exact value. The program dialects write as many digits as reading back needs:
  // one for 0.1, sixteen for 1/3.
  const std::vector<Row> rows{
      {2.5, {"2.5", "2.5", "2.5", "2.5"}},
      {0.1, {"0.1", "0.1", "0.1", "0.1"}},
      {1.0 / 3, {"0.333333333", "0.3333333333333333", "0.3333333333333333", "0.3333333333333333"}},
      {1e300, {"1e+300", "1e+300", "1e+300", "1e+300"}},
      {4294967295.0, {"4.2949673e+09", "4294967295", "4294967295", "4294967295"}},
      {inf, {"inf", "Inf", "float('inf')", "double.PositiveInfinity"}},
      {-inf, {"-inf", "-Inf", "float('-inf')", "double.NegativeInfinity"}},
      {std::nan(""), {"nan", "NaN", "float('nan')", "double.NaN"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected[1]);
    expectPerDialect([&](LogFormatter& f) { return f.doubleValue(row.value); }, row.expected);
  }
  expectPerDialect(
      [&](LogFormatter& f) {
        // Infinity and NaN have no literal that could take an i or j suffix, so MATLAB and Python
        // switch to a complex(...) call when a part is not finite. The plain trace just adds the
        // suffix and writes "infi".
        return f.complexValue({1.0 / 3, inf});
      },
      {"0.333333 + infi", "complex(0.3333333333333333, Inf)",
       "complex(0.3333333333333333, float('inf'))",
       "new Complex(0.3333333333333333, double.PositiveInfinity)"});
  expectPerDialect([&](LogFormatter& f) { return f.complexValue({0.12345678, -2e-7}); },
                   {"0.123457 + -2e-07i", "0.12345678 + -2e-07i", "0.12345678 + -2e-07j",
                    "new Complex(0.12345678, -2e-07)"});
}

// No text leaves its literal: each command stays one statement.
// The plain trace is read, not replayed: it writes every text as it is.
TEST(LogFormatter, QuoteKeepsEveryTextInsideItsLiteral) {
  struct Row {
    std::string text;
    PerDialect expected;
  };
  // MATLAB doubles a single quote and has no escapes in such a text, so line breaks and control
  // characters become char(n) items in a bracketed list. The bytes e2 80 a8 are the line separator
  // U+2028, which is 8232 in decimal, and must be escaped, while the micro sign stays readable.
  // The lone byte ff is not valid UTF-8 and is written by its value, 255.
  const std::vector<Row> rows{
      {"it's \"x\"", {"it's \"x\"", "'it''s \"x\"'", "'it\\'s \"x\"'", "\"it's \\\"x\\\"\""}},
      {"a\nb\tc\\",
       {"a\nb\tc\\", "['a', char(10), 'b', char(9), 'c\\']", "'a\\nb\\tc\\\\'",
        "\"a\\nb\\tc\\\\\""}},
      {"\r\x01", {"\r\x01", "[char(13), char(1)]", "'\\r\\x01'", "\"\\r\\u0001\""}},
      {"\xc2\xb5V \xe2\x80\xa8",
       {"\xc2\xb5V \xe2\x80\xa8", "['\xc2\xb5V ', char(8232)]", "'\xc2\xb5V \\u2028'",
        "\"\xc2\xb5V \\u2028\""}},
      {"\xff", {"\xff", "[char(255)]", "'\\xff'", "\"\\u00ff\""}},
      {"", {"", "''", "''", "\"\""}},
      {"'); x('", {"'); x('", "'''); x('''", "'\\'); x(\\''", "\"'); x('\""}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    expectPerDialect([&](LogFormatter& f) { return f.quote(row.text); }, row.expected);
  }
  // The host name goes through the same quoting as other texts, so quotes and a line break in it
  // cannot end the connect statement early.
  expectPerDialect([](LogFormatter& f) { return f.connectCommand("h'\"\n", 1, 6); },
                   {"", "qvDAQ('connect', ['h''\"', char(10)], 1, 6);",
                    "daq = qvn.core.qvDAQServer('h\\'\"\\n', 1, 6)",
                    "daq.init(\"h'\\\"\\n\", Convert.ToUInt16(1), (QVAPIVersion_enum)6);"});
}

}  // namespace
}  // namespace qvn
