/*
 * Checks the text log of API commands at two levels. ApiCommandLogWriter filters commands by a
 * mask, formats those that pass in the chosen style and puts a header, and in some styles a
 * connect line, before the first of them. ApiCommandLogFileStream sends records through the same
 * formatting into a file and deals with opening, closing and failed writes. Both also emit the
 * command text through a signal, without the header. The clock is passed in, so the header has a
 * fixed time and whole outputs can be compared.
 */
#include <gtest/gtest.h>

#include <complex>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "foundation/exception.hpp"
#include "session/api_command_log_file_stream.hpp"
#include "session/api_command_log_writer.hpp"
#include "session/fixed_time.hpp"
#include "session/session_log.hpp"
#include "support/file_size_limit.hpp"
#include "support/log_capture.hpp"

namespace qvn {
namespace {

namespace fs = std::filesystem;

// A file that is missing or cannot be opened gives an empty string, just like an empty one. Binary
// mode leaves the line ends untouched.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A fresh folder of the test's own below the working directory (the build
// tree), so that parallel runs never share one.
class CommandLogFiles : public ::testing::Test {
 protected:
  CommandLogFiles() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    folder = fs::current_path() / (std::string("qvn_cmdlog_") + info->name());
    // Clears what an aborted earlier run may have left, since the folder name depends only on the
    // test name.
    fs::remove_all(folder);
    fs::create_directories(folder);
    stream.lineSignal().connect([this](const std::string& line) { signalled.push_back(line); });
  }
  // This runs before the members are destroyed, so a log file may still be open when its folder is
  // removed, which POSIX allows.
  ~CommandLogFiles() override { fs::remove_all(folder); }

  std::string file(const std::string& name) const { return (folder / name).string(); }

  fs::path folder;
  ApiCommandLogFileStream stream{fixedTime};
  std::vector<std::string> signalled;
};

// What a Python log starts with when no connect info was given; with it, a line that creates `daq`
// follows.
const std::string kPythonHeader =
    "# Log sequence recorded on 2024/05/17 09:03:41\nimport time\nimport qvn.core\n\n";

TEST(ApiCommandLogWriter, NothingPassesBeforeAMaskIsSet) {
  std::ostringstream out;
  ApiCommandLogWriter writer(out, fixedTime);
  int lines = 0;
  writer.lineSignal().connect([&](const std::string&) { ++lines; });
  writer.setConnectInfo("localhost", 8004, 6);
  // Walks through all 32 bits and not just the named codes, and tries a plain command, a command
  // with a value, a list start and a list item for each.
  for (std::uint32_t bit = 0; bit < 32; ++bit) {
    const auto code = static_cast<ApiCommandCode>(1u << bit);
    writer.writeCommand(code);
    writer.writeCommand(code, "/a", 1.5);
    writer.beginList(code);
    writer.writeListItem(code, "/a", std::int64_t{2});
  }
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(lines, 0);
}

// Each record kind's line, in MATLAB, with the header and connect line once.
TEST(ApiCommandLogWriter, AssemblesOneLinePerCommand) {
  std::ostringstream out;
  ApiCommandLogWriter writer(out, fixedTime);
  writer.setStyle(LOG_STYLE_MATLAB);
  writer.setCommandMask(LOG_ALL);
  // The connect info writes nothing at this point. It is kept until the first command that passes
  // the mask, where it follows the header.
  writer.setConnectInfo("localhost", 8004, 6);
  GenericApiCommandInfo<double>(LOG_SET_DOUBLE, "/dev8/sigouts/0/on", 0.5).write(writer);
  BasicApiCommandInfo(LOG_GET_DOUBLE, std::string("/dev8/sigouts/0/on")).write(writer);
  GenericApiCommandInfo<std::uint32_t>(LOG_LISTNODES, "/dev8", 4294967295u).write(writer);
  GenericApiCommandInfo<std::int64_t>(LOG_SET_INT, "/a", -7).write(writer);
  GenericApiCommandInfo<std::complex<double>>(LOG_SET_COMPLEX, "/a", {1.5, -2}).write(writer);
  GenericApiCommandInfo<std::string>(LOG_SET_STRING, "/a", "it's").write(writer);
  GenericApiCommandInfo<VectorParams>(LOG_SET_VECTOR, "/a", VectorParams{5, 1000}).write(writer);
  BasicApiCommandInfo(LOG_UPDATE).write(writer);
  BasicApiCommandInfo(LOG_POLL_EVENT, std::uint64_t{250}).write(writer);
  BasicApiCommandInfo(LOG_POLL, 0.1, std::uint64_t{100}).write(writer);
  // The largest 32-bit value must not turn negative, and a quote inside a MATLAB string is
  // doubled. A set value uses a short form such as 0.5, while the poll duration has nine fixed
  // decimals and padding.
  EXPECT_EQ(out.str(),
            "% Log sequence recorded on 2024/05/17 09:03:41\n"
            "qvDAQ('connect', 'localhost', 8004, 6);\n"
            "qvDAQ('setDouble', '/dev8/sigouts/0/on', 0.5);\n"
            "qvDAQ('getDouble', '/dev8/sigouts/0/on');\n"
            "qvDAQ('listNodes', '/dev8', 4294967295);\n"
            "qvDAQ('setInt', '/a', -7);\n"
            "qvDAQ('setComplex', '/a', 1.5 + -2i);\n"
            "qvDAQ('setString', '/a', 'it''s');\n"
            "qvDAQ('setVector', '/a', vector_double_1000);\n"
            "qvDAQ('update');\n"
            "qvDAQ('pollEvent', 250);\n"
            "qvDAQ('poll',    0.100000000, 100);\n");

  // No style is set here, so this is the default plain text. It has no connect line although the
  // connect info is known.
  std::ostringstream telnet;
  ApiCommandLogWriter plain(telnet, fixedTime);
  plain.setCommandMask(LOG_ALL);
  plain.setConnectInfo("localhost", 8004, 6);
  GenericApiCommandInfo<double>(LOG_SET_DOUBLE, "/dev8/sigouts/0/on", 0.5).write(plain);
  BasicApiCommandInfo(LOG_GET_DOUBLE, std::string("/dev8/sigouts/0/on")).write(plain);
  EXPECT_EQ(telnet.str(),
            "# Log sequence recorded on 2024/05/17 09:03:41\n\n"
            "set /dev8/sigouts/0/on 0.5\n"
            "? /dev8/sigouts/0/on\n");
}

TEST(ApiCommandLogWriter, PythonTransactionIsOneCall) {
  std::ostringstream out;
  ApiCommandLogWriter writer(out, fixedTime);
  std::vector<std::string> signalled;
  writer.lineSignal().connect([&](const std::string& line) { signalled.push_back(line); });
  writer.setStyle(LOG_STYLE_PYTHON);
  writer.setCommandMask(LOG_ALL);
  // The begin record opens the call, the first item follows without a separator, and later items
  // bring a comma and a line break in front. The nine spaces match the length of "daq.set([",
  // which lines the items up.
  BeginTransactionInfo().write(writer);
  NodeValListItem<double>(LOG_TRANSACTION_ITEM, "/a", 1.5).write(writer);
  NodeValListItem<std::int64_t>(LOG_TRANSACTION_ITEM, "/b", 2).write(writer);
  BasicApiCommandInfo(LOG_TRANSACTION_END).write(writer);
  EXPECT_EQ(out.str(), kPythonHeader + "daq.set([['/a', 1.5], \n         ['/b', 2]])\n");
  // Listeners get the pieces as they are written, without the header and without the line end that
  // closes the call in the output.
  EXPECT_EQ(signalled,
            (std::vector<std::string>{"daq.set([", "['/a', 1.5]", ", \n         ['/b', 2]", "])"}));
}

TEST(ApiCommandLogWriter, FilteredBeginListKeepsTheListGoing) {
  std::ostringstream out;
  ApiCommandLogWriter writer(out, fixedTime);
  writer.setStyle(LOG_STYLE_PYTHON);
  writer.setCommandMask(LOG_ALL);
  writer.beginList(LOG_TRANSACTION_BEGIN);
  writer.writeListItem(LOG_TRANSACTION_ITEM, "/a", 1.5);
  // This mask lacks the transaction bit, so the next beginList is dropped. It must not reset the
  // list either: "/b" still gets its separator, where a reset would have made it a first item.
  writer.setCommandMask(LOG_SET_DOUBLE);
  writer.beginList(LOG_TRANSACTION_BEGIN);
  writer.setCommandMask(LOG_ALL);
  writer.writeListItem(LOG_TRANSACTION_ITEM, "/b", 2.5);
  EXPECT_EQ(out.str(), kPythonHeader + "daq.set([['/a', 1.5], \n         ['/b', 2.5]");
}

TEST(ApiCommandLogWriter, UnknownStyleFallsBackToPlainText) {
  test::LogCapture log(logging::trace);
  std::ostringstream out;
  ApiCommandLogWriter writer(out, fixedTime);
  writer.setCommandMask(LOG_ALL);
  writer.setStyle(LOG_STYLE_DOTNET);
  // The valid .NET style set just before must not survive the unknown one; the output below is
  // plain text.
  writer.setStyle(7);
  writer.writeCommand(LOG_SYNC);
  EXPECT_EQ(out.str(), "# Log sequence recorded on 2024/05/17 09:03:41\n# sync\n");
  EXPECT_EQ(test::messagesAt(log, "error"),
            std::vector<std::string>{"Unknown format type for logger. Will fall back to default."});

  // Shows what .NET output looks like, for contrast with the fallback. The line that creates `daq`
  // is part of this header, as no connect info is given.
  std::ostringstream net;
  ApiCommandLogWriter netWriter(net, fixedTime);
  netWriter.setCommandMask(LOG_ALL);
  netWriter.setStyle(LOG_STYLE_DOTNET);
  netWriter.writeCommand(LOG_GET_DEMOD, "/dev8/demods/0/sample");
  EXPECT_EQ(net.str(),
            "// Log sequence recorded on 2024/05/17 09:03:41\nqvDotNET daq = new qvDotNET();\n"
            "daq.getDemodSample(\"/dev8/demods/0/sample\");\n");
}

TEST_F(CommandLogFiles, MaskSelectsWhatReachesTheFile) {
  // Logging is still off. The connect info is remembered and appears in the file later, whereas
  // the set command that follows is lost for good.
  stream.consume(ConnectServerInfo("localhost", 8004, 6));
  stream.consume(GenericApiCommandInfo<double>(LOG_SET_DOUBLE, "/a", 1.0));
  EXPECT_TRUE(signalled.empty());
  stream.enableLogging(LOG_SET_DOUBLE, file("log.py"));
  // The style can still change after the file is open, because the header waits for the first
  // command that passes the mask. The filtered get command leaves the file empty.
  stream.setStyle(LOG_STYLE_PYTHON);
  stream.consume(BasicApiCommandInfo(LOG_GET_DOUBLE, std::string("/a")));
  EXPECT_EQ(readFile(file("log.py")), "");
  stream.consume(GenericApiCommandInfo<double>(LOG_SET_DOUBLE, "/a", 0.5));
  // A third needs 16 digits where 0.5 needs one, which shows that doubles are not cut to a fixed
  // precision.
  stream.consume(GenericApiCommandInfo<double>(LOG_SET_DOUBLE, "/a", 1.0 / 3));
  EXPECT_EQ(readFile(file("log.py")), kPythonHeader +
                                          "daq = qvn.core.qvDAQServer('localhost', 8004, 6)\n"
                                          "daq.setDouble('/a', 0.5)\n"
                                          "daq.setDouble('/a', 0.3333333333333333)\n");
  // The header and the connect line go to the file only.
  EXPECT_EQ(signalled, (std::vector<std::string>{"daq.setDouble('/a', 0.5)",
                                                 "daq.setDouble('/a', 0.3333333333333333)"}));
}

TEST_F(CommandLogFiles, SecondEnableKeepsTheFirstFile) {
  stream.enableLogging(LOG_SET_DOUBLE, file("first.txt"));
  // The file name is ignored while a log is open, but the mask is taken over: the double that the
  // first call selected is now filtered out and the integer is written.
  stream.enableLogging(LOG_SET_INT, file("second.txt"));
  EXPECT_FALSE(fs::exists(file("second.txt")));
  stream.consume(GenericApiCommandInfo<double>(LOG_SET_DOUBLE, "/a", 0.5));
  stream.consume(GenericApiCommandInfo<std::int64_t>(LOG_SET_INT, "/a", 3));
  EXPECT_EQ(readFile(file("first.txt")),
            "# Log sequence recorded on 2024/05/17 09:03:41\nset /a 3\n");
}

TEST_F(CommandLogFiles, UnopenableFileThrowsAndChangesNothing) {
  try {
    // The folder "missing" does not exist, and opening a file does not create it.
    stream.enableLogging(LOG_ALL, file("missing/log.txt"));
    FAIL() << "no error";
  } catch (const Exception& error) {
    EXPECT_STREQ(error.what(), "Cannot open log file.");
    EXPECT_EQ(error.errorCode(), 0x8000);
  }
  EXPECT_FALSE(stream.enabled());
  stream.consume(BasicApiCommandInfo(LOG_SYNC));
  EXPECT_TRUE(signalled.empty());
  // The same stream can be enabled after the failure, and its header is still to come.
  stream.enableLogging(LOG_ALL, file("log.txt"));
  stream.consume(BasicApiCommandInfo(LOG_SYNC));
  EXPECT_EQ(readFile(file("log.txt")), "# Log sequence recorded on 2024/05/17 09:03:41\n# sync\n");
}

TEST_F(CommandLogFiles, AfterDisableOneLineIsSignalledAndNoneWritten) {
  test::LogCapture log(logging::trace);
  stream.enableLogging(LOG_ALL, file("one.txt"));
  stream.consume(BasicApiCommandInfo(LOG_SYNC));
  stream.disableLogging();
  // Read after disabling, so that anything written while closing is included.
  const std::string written = readFile(file("one.txt"));
  // The first command after disabling is still signalled, the second is not. Neither changes the
  // file nor counts as a write error.
  stream.consume(BasicApiCommandInfo(LOG_UPDATE));
  stream.consume(BasicApiCommandInfo(LOG_ECHO_DEVICE));
  EXPECT_EQ(signalled, (std::vector<std::string>{"# sync", "update"}));
  EXPECT_EQ(readFile(file("one.txt")), written);
  EXPECT_TRUE(test::messagesAt(log, "error").empty());

  // A new file starts with the next command: the header was used up.
  stream.enableLogging(LOG_ALL, file("two.txt"));
  stream.consume(BasicApiCommandInfo(LOG_SYNC));
  EXPECT_EQ(readFile(file("two.txt")), "# sync\n");
}

TEST_F(CommandLogFiles, FailedWriteIsLoggedOnceAndNeverFailsTheCommand) {
  if (!fs::exists("/dev/full")) {
    GTEST_SKIP() << "no /dev/full";
  }
  test::LogCapture log(logging::trace);
  // /dev/full opens like any file but refuses the data, so the failure comes with the first
  // command and not here.
  stream.enableLogging(LOG_ALL, "/dev/full");
  EXPECT_NO_THROW(stream.consume(BasicApiCommandInfo(LOG_SYNC)));
  EXPECT_NO_THROW(stream.consume(BasicApiCommandInfo(LOG_UPDATE)));
  stream.disableLogging();
  EXPECT_EQ(test::messagesAt(log, "error"),
            std::vector<std::string>{"Cannot write the API command log file '/dev/full'."});
  // The line whose write failed is still signalled. Logging has stopped by the next command, so
  // "update" is not, and disabling adds no second error.
  EXPECT_EQ(signalled, std::vector<std::string>{"# sync"});
}

// A line cut short by a full disk used to stay in the file, and what the
// close flushed later ran on from it ("daq.getDoudaq.getDouble(...)"), so
// that the log no longer replayed.
TEST_F(CommandLogFiles, AWriteThatRunsOutOfRoomLeavesTheEarlierLinesWhole) {
  test::LogCapture log(logging::trace);
  stream.enableLogging(LOG_ALL, file("log.py"));
  stream.setStyle(LOG_STYLE_PYTHON);
  stream.consume(GenericApiCommandInfo<double>(LOG_SET_DOUBLE, "/a", 0.5));
  // Reading the line back while the log is open works only because each command reaches the file
  // at once.
  const std::string earlier = readFile(file("log.py"));
  {
    // The next line, "daq.setDouble('/b', 1.5)" with its line end, has 25 bytes, so the limit
    // would cut it after 10. The limit ends with this block.
    const test::FileSizeLimit full(earlier.size() + 10);
    for (int i = 0; i < 3; ++i) {
      EXPECT_NO_THROW(stream.consume(GenericApiCommandInfo<double>(LOG_SET_DOUBLE, "/b", 1.5)));
    }
  }
  // There is room again, yet this command must not be written either: the failed write ended
  // logging for this file.
  stream.consume(GenericApiCommandInfo<double>(LOG_SET_DOUBLE, "/c", 2.5));
  stream.disableLogging();
  EXPECT_EQ(readFile(file("log.py")), earlier);
  EXPECT_EQ(test::messagesAt(log, "error"),
            std::vector<std::string>{"Cannot write the API command log file '" + file("log.py") +
                                     "'."});
}

// The header needs the local time: without it the command fails before it
// is sent, each time, rather than going unlogged.
TEST_F(CommandLogFiles, LocalTimeFailureFailsTheCommand) {
  test::LogCapture log(logging::trace);
  // The return type has to be spelled out, as a body that only throws would be deduced to return
  // void.
  ApiCommandLogFileStream timeless([]() -> boost::posix_time::ptime {
    throw std::runtime_error("could not convert calendar time to local time");
  });
  timeless.enableLogging(LOG_ALL, file("log.txt"));
  // The second attempt must fail in the same way, so the first must not mark the header as written
  // before the time is known.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      timeless.consume(BasicApiCommandInfo(LOG_SYNC));
      ADD_FAILURE() << "logged";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "could not convert calendar time to local time");
    }
  }
  // The error goes to the caller alone, and not even part of a header is in the file.
  EXPECT_TRUE(test::messagesAt(log, "error").empty());
  EXPECT_EQ(readFile(file("log.txt")), "");
}

}  // namespace
}  // namespace qvn
