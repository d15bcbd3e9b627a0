/*
 * Tests the command log of an API session against a simulated server. Each test starts from a
 * connected session and an empty folder, turns logging on, issues commands and compares the file's
 * text while the session still exists. The cases cover the Python dialect, a second connect and a
 * log file that cannot be opened.
 */
#include <filesystem>
#include <fstream>
#include <sstream>

#include "api/api_fixture.hpp"
#include "foundation/exception.hpp"
#include "session/api_command_info.hpp"
#include "session/api_command_log_file_stream.hpp"

namespace qvn {
namespace {

namespace fs = std::filesystem;

using test::kRate;

// Gives an empty string for a file that cannot be opened as well as for an empty one.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A connected session and a fresh folder of the test's own.
class ApiSessionLogOn : public ::testing::Test {
 protected:
  ApiSessionLogOn() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The folder is named after the running test, and leftovers of an earlier run are removed
    // before it is made anew.
    folder = fs::path(::testing::TempDir()) / (std::string("qvn_api_log_") + info->name());
    fs::remove_all(folder);
    fs::create_directories(folder);
    on.connect();
  }
  ~ApiSessionLogOn() override { fs::remove_all(folder); }

  std::string file(const std::string& name) const { return (folder / name).string(); }
  // The file without its first line, which holds the local time.
  std::string afterHeaderLine(const std::string& name) const {
    const std::string text = readFile(file(name));
    // Searching backwards from position 0 can match at the very start alone, so this checks a
    // prefix.
    EXPECT_EQ(text.rfind("# Log sequence recorded on ", 0), 0u) << text;
    return text.substr(text.find('\n') + 1);
  }

  fs::path folder;
  test::ApiOnSimServer on;
};

TEST_F(ApiSessionLogOn, HeaderConnectLineAndCommandsInPythonStyle) {
  on.api.logOn(LOG_ALL, file("log.py"), LOG_STYLE_PYTHON);
  // The path is given in mixed case and must be logged in lower case.
  on.api.setDouble("/DEV2345/Demods/0/Rate", 2000);
  on.api.getDouble(kRate);
  EXPECT_EQ(afterHeaderLine("log.py"),
            "import time\nimport qvn.core\n\n"
            "daq = qvn.core.qvDAQServer('127.0.0.1', " +
                std::to_string(on.server.port()) +
                ", 6)\n"
                "daq.setDouble('/dev2345/demods/0/rate', 2000)\n"
                "daq.getDouble('/dev2345/demods/0/rate')\n");
}

TEST_F(ApiSessionLogOn, SecondConnectLeavesLoggingOff) {
  on.api.logOn(LOG_ALL, file("log.py"), LOG_STYLE_PYTHON);
  on.connect();
  EXPECT_FALSE(on.api.commandLog().enabled());
  on.api.setDouble(kRate, 2000);
  // Neither the header nor the command may have been written.
  EXPECT_EQ(readFile(file("log.py")), "");
}

TEST_F(ApiSessionLogOn, MissingFolderFailsAndKeepsTheStyle) {
  try {
    on.api.logOn(LOG_ALL, file("missing/log.py"), LOG_STYLE_PYTHON);
    ADD_FAILURE() << "opened";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Cannot open log file.");
  }
  // enableLogging takes no style, so the plain output below shows that the failed logOn did not
  // leave Python style behind.
  on.api.commandLog().enableLogging(LOG_ALL, file("log.txt"));
  on.api.setDouble(kRate, 2000);
  // The plain dialect has no connect command: its line stays empty.
  EXPECT_EQ(afterHeaderLine("log.txt"), "\nset /dev2345/demods/0/rate 2000\n");
}

}  // namespace
}  // namespace qvn
