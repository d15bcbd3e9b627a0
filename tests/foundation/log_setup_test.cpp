/*
 * Runs log start, stop and path changes against real files in a private folder, then reads back
 * directory listings, file text and captured console output. Path, thresholds and base folders are
 * process-wide state: SetUp points the bases into the test folder before any start, and TearDown
 * puts everything back so that no test inherits from another. Names carry a date and a zero-padded
 * counter, and many checks lean on their sorted order. Retention goes by modification time, so the
 * tests that need old files set those times themselves.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "foundation/logging/log_level.hpp"
#include "foundation/logging/log_record.hpp"
#include "foundation/logging/log_setup.hpp"
#include "support/test_folder.hpp"

namespace qvn::logging {
namespace {

namespace fs = boost::filesystem;
using test::readFile;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

// The search resumes one character after the start of a match, so overlapping matches count too:
// "aa" occurs twice in "aaa".
std::size_t countOf(const std::string& text, const std::string& fragment) {
  std::size_t count = 0;
  for (auto at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) {
    ++count;
  }
  return count;
}

// The counter is padded to five digits, so 42 becomes 00042. Within one date, sorting by name is
// then the same as sorting by counter.
std::string logName(const std::string& date, int counter) {
  char name[64];
  std::snprintf(name, sizeof name, "qvAPI_%s_%05d.log", date.c_str(), counter);
  return name;
}

// Every test logs below its own private folder, as if it were the temporary
// folder and the working directory.
class LogSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(temp);
    fs::create_directories(work);
    fs::create_directories(logs);
    setLogFolderBases({temp, work});
  }
  void TearDown() override {
    // Logging stops before the path is cleared, because setLogPath moves a log that is still
    // running.
    stopLogging();
    setLogPath("");
    setLogLevel(status);
    setLogFolderBases({});
  }

  // The user id is part of the path, so each user has a separate folder. An empty name leaves just
  // "Log" as the last part.
  fs::path defaultDirectory(const std::string& name) const {
    return temp / ("Quorvane-" + std::to_string(::getuid())) / "Quorvane" / "Orvion" / (name + "Log");
  }

  static std::vector<std::string> fileNames(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
      names.push_back(entry.path().filename().string());
    }
    // directory_iterator gives no particular order, and callers compare whole lists or use
    // positions such as names[0] and names.back().
    std::sort(names.begin(), names.end());
    return names;
  }

  // The log files of dir, oldest counter first, joined.
  static std::string allLogText(const fs::path& dir) {
    std::string text;
    for (const auto& name : fileNames(dir)) {
      text += readFile(dir / name);
    }
    return text;
  }

  // Old log files with the given counters, written counter seconds apart a day ago.
  void writeOldLogs(int first, int last) const {
    // A day is 86400 seconds, so even counter 599 stays far in the past, and a higher counter
    // always means a newer file.
    const std::time_t dayAgo = std::time(nullptr) - 86400;
    for (int i = first; i <= last; ++i) {
      const fs::path file = oldFolder.write(logName("20200101", i), "old " + std::to_string(i) + "\n");
      fs::rename(file, logs / file.filename());
      fs::last_write_time(logs / file.filename(), dayAgo + i);
    }
  }

  // The paths below are initialised from folder, so it has to be declared before them.
  test::TestFolder folder;
  test::TestFolder oldFolder;
  const fs::path temp = folder.path() / "tmp";
  const fs::path work = folder.path() / "work";
  const fs::path logs = folder.path() / "logs";
};

TEST_F(LogSetupTest, FirstStartMakesThePrivateDefaultFolderAndWritesOnDemand) {
  // With the empty name the folder is "Log" and the file name starts with the underscore.
  for (const std::string name : {"qvAPI", ""}) {
    CaptureStdout();
    ASSERT_TRUE(initLogging(name));
    const fs::path dir = defaultDirectory(name);
    EXPECT_EQ(GetCapturedStdout(), "Will log to directory '" + dir.string() + "'\n");
    EXPECT_EQ(getLogPath(), dir.string());
    EXPECT_TRUE(fileNames(dir).empty()) << "neither a probe file nor an empty log file is left";

    LogRecord(debug) << "below the threshold";
    EXPECT_TRUE(fileNames(dir).empty());
    LogRecord(status) << "first line";
    const auto names = fileNames(dir);
    ASSERT_EQ(names.size(), 1u) << name;
    EXPECT_TRUE(std::regex_match(names[0], std::regex(name + R"(_\d{8}_00000\.log)"))) << names[0];
    const std::string text = readFile(dir / names[0]);
    EXPECT_EQ(countOf(text, "first line"), 1u);
    EXPECT_EQ(countOf(text, "below the threshold"), 0u);
    // A successful start stored its folder as the log path. Clearing it makes the next round
    // choose a default folder again.
    stopLogging();
    setLogPath("");
  }
  struct stat status {};
  // lstat looks at the entry itself and would not follow a symbolic link. From here on the local
  // status hides the severity of that name.
  ASSERT_EQ(::lstat((temp / ("Quorvane-" + std::to_string(::getuid()))).c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
}

TEST_F(LogSetupTest, StartKeepsTheNewest512LogFilesAndNothingElseIsDeleted) {
  // Near misses of the log file pattern: wrong ending, extra suffix, longer prefix, four-digit
  // date, three-digit counter and an unrelated name.
  const std::vector<std::string> others = {"qvAPI_notes.txt", "qvAPI_20200101_00001.log.bak",
                                           "qvAPIx_20200101_00001.log", "qvAPI_2020_00001.log",
                                           "qvAPI_20200101_001.log", "other.log"};
  for (const auto& name : others) {
    // Second 1000 of the epoch makes these the oldest files present, so a cleanup that went by age
    // alone would take them first.
    fs::last_write_time(folder.write("logs/" + name, "keep"), 1000);
  }
  writeOldLogs(0, 599);
  ASSERT_TRUE(initLogging("qvAPI", logs.string(), true));

  std::vector<std::string> expected = others;
  // 600 files less the 512 kept leaves counters 88 to 599. The start itself adds no file, since
  // nothing has been logged yet.
  for (int i = 600 - 512; i < 600; ++i) {
    expected.push_back(logName("20200101", i));
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(fileNames(logs), expected);
}

TEST_F(LogSetupTest, FileCounterContinuesAfterTheHighestNumberPresent) {
  // The highest counter, 41, sits on a future date and 7 on a past one. The next file gets 42, so
  // the number continues across dates.
  folder.write("logs/" + logName("20991231", 41), "future\n");
  folder.write("logs/" + logName("19990101", 7), "past\n");
  ASSERT_TRUE(initLogging("qvAPI", logs.string(), true));
  LogRecord(status) << "new";
  const auto names = fileNames(logs);
  ASSERT_EQ(names.size(), 3u);
  // Sorting puts 1999 first and 2099 last, which leaves the new file in the middle.
  EXPECT_TRUE(std::regex_match(names[1], std::regex(R"(qvAPI_\d{8}_00042\.log)"))) << names[1];
  EXPECT_EQ(readFile(logs / names[0]), "past\n");
  EXPECT_EQ(readFile(logs / names[2]), "future\n");
}

TEST_F(LogSetupTest, FilesRotateBelow102400BytesWithoutLosingALine) {
  ASSERT_TRUE(initLogging("qvAPI", logs.string(), true));
  const std::string padding(80, 'x');
  // Even without the record header a line has at least 88 bytes, so 1500 of them make 132000 and
  // must spill into a second file.
  constexpr int kLines = 1500;
  for (int i = 0; i < kLines; ++i) {
    LogRecord(status) << "line " << i << ' ' << padding;
  }
  stopLogging();
  const auto names = fileNames(logs);
  ASSERT_GE(names.size(), 2u);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto size = fs::file_size(logs / names[i]);
    EXPECT_LT(size, 102400u) << names[i];
    if (i + 1 < names.size()) {
      // A record that would cross the limit opens the next file, so a full file ends short by less
      // than one record; 400 bytes are ample for that. The last file may have any size.
      EXPECT_GT(size, 102400u - 400) << names[i] << " rotated early";
    }
  }
  const std::string text = allLogText(logs);
  EXPECT_EQ(countOf(text, "\n"), static_cast<std::size_t>(kLines));
  std::size_t at = 0;
  for (int i = 0; i < kLines; ++i) {
    at = text.find("line " + std::to_string(i) + ' ', at);
    ASSERT_NE(at, std::string::npos) << "line " << i << " lost or out of order";
  }
}

TEST_F(LogSetupTest, CollectorDropsTheOldestFileWhenARotationPasses512) {
  writeOldLogs(0, 511);
  ASSERT_TRUE(initLogging("qvAPI", logs.string(), true));
  // The folder already holds 512 files, counters 0 to 511. This record creates the 513th, and the
  // one with the oldest time, counter 0, has to go.
  LogRecord(status) << "newest";
  stopLogging();
  const auto names = fileNames(logs);
  EXPECT_EQ(names.size(), 512u);
  EXPECT_EQ(std::count(names.begin(), names.end(), logName("20200101", 0)), 0);
  EXPECT_EQ(names.front(), logName("20200101", 1));
  EXPECT_EQ(countOf(readFile(logs / names.back()), "newest"), 1u);
}

TEST_F(LogSetupTest, StartingAgainReplacesTheSinksInsteadOfStackingThem) {
  CaptureStderr();
  ASSERT_TRUE(initLogging("qvAPI", logs.string(), true));
  LogRecord(status) << "before restart";
  // A start without a path uses the stored one, so the log stays in the same folder, where the
  // counts below look for it.
  ASSERT_TRUE(initLogging("qvAPI"));
  ASSERT_TRUE(initLogging("qvAPI"));
  LogRecord(status) << "after restart";
  stopLogging();
  const std::string console = GetCapturedStderr();
  EXPECT_EQ(countOf(console, "before restart"), 1u) << console;
  EXPECT_EQ(countOf(console, "after restart"), 1u) << console;
  const std::string files = allLogText(logs);
  EXPECT_EQ(countOf(files, "before restart"), 1u) << files;
  EXPECT_EQ(countOf(files, "after restart"), 1u) << files;
}

TEST_F(LogSetupTest, EveryRecordDrawsALineNumberEvenWhenTheFileDropsIt) {
  // Only the file threshold rises; a debug record is below the console's status threshold as well,
  // so nothing writes it.
  setFileLogLevel(warning);
  ASSERT_TRUE(initLogging("qvAPI", logs.string(), true));
  LogRecord(warning) << "one";
  LogRecord(debug) << "dropped";
  LogRecord(warning) << "two";
  stopLogging();
  const std::regex number(R"(\] \[(\d+)\] \[warning\] (one|two))");
  std::vector<int> numbers;
  const std::string text = allLogText(logs);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), number); it != std::sregex_iterator(); ++it) {
    numbers.push_back(std::stoi((*it)[1]));
  }
  ASSERT_EQ(numbers.size(), 2u) << text;
  // The dropped record took the number in between: n, n + 1 and n + 2 were drawn, and the file
  // shows the first and the last.
  EXPECT_EQ(numbers[1] - numbers[0], 2);
}

TEST_F(LogSetupTest, SetLogPathStoresWhileOffAndMovesARunningLog) {
  const fs::path first = folder.path() / "first";
  const fs::path second = folder.path() / "second";
  setLogPath(first.string());
  EXPECT_EQ(getLogPath(), first.string());
  EXPECT_FALSE(isLoggingEnabled());
  // Storing a path while logging is off creates nothing; the folder appears with the start.
  EXPECT_FALSE(fs::exists(first));

  ASSERT_TRUE(initLogging("qvAPI"));
  LogRecord(status) << "in first";
  setLogPath(second.string());
  EXPECT_TRUE(isLoggingEnabled());
  LogRecord(status) << "in second";
  stopLogging();
  EXPECT_FALSE(isLoggingEnabled());
  // Even the highest severity is discarded once logging has stopped.
  LogRecord(fatal) << "after stop";

  EXPECT_EQ(getLogPath(), second.string());
  const std::string firstText = allLogText(first);
  const std::string secondText = allLogText(second);
  EXPECT_EQ(countOf(firstText, "in first"), 1u);
  EXPECT_EQ(countOf(firstText, "in second"), 0u);
  EXPECT_EQ(countOf(secondText, "in second"), 1u);
  EXPECT_EQ(countOf(secondText, "in first") + countOf(firstText + secondText, "after stop"), 0u);
}

TEST_F(LogSetupTest, UncreatableFolderFallsBackToTheWorkingDirectory) {
  // A regular file stands where a parent folder would be needed, so creating anything below it
  // fails.
  folder.write("file", "");
  const fs::path blocked = folder.path() / "file" / "logs";
  CaptureStderr();
  ASSERT_TRUE(initLogging("qvAPI", blocked.string(), true));
  // The capture ends before the next record, so the exact comparison covers the warning alone. The
  // inner double quotes are those Boost adds when it streams a path.
  EXPECT_EQ(GetCapturedStderr(), "Warning: Could not create directory '\"" + blocked.string() +
                                     "\"'. Will try to log into the local directory.\n");
  // The stored path remains the requested one, although the files go to the fallback folder.
  EXPECT_EQ(getLogPath(), blocked.string());
  LogRecord(status) << "in fallback";
  EXPECT_EQ(countOf(allLogText(work / "qvAPILog"), "in fallback"), 1u);

  stopLogging();
  // Now the working directory is blocked too, which leaves the console as the only output.
  setLogFolderBases({temp, folder.path() / "file"});
  CaptureStderr();
  CaptureStdout();
  ASSERT_TRUE(initLogging("qvAPI", blocked.string(), true));
  LogRecord(status) << "console only";
  stopLogging();
  EXPECT_EQ(GetCapturedStdout(), "");
  const std::string errors = GetCapturedStderr();
  EXPECT_EQ(countOf(errors, "Warning: Could not get create directory '\"" +
                                (folder.path() / "file" / "qvAPILog").string() +
                                "\"'. Will not be able to create the log file.\n"),
            1u)
      << errors;
  EXPECT_EQ(countOf(errors, "console only"), 1u);
}

TEST_F(LogSetupTest, UnwritableFolderLeavesTheConsoleRunning) {
  CaptureStderr();
  CaptureStdout();
  // This directory exists, but the kernel lets nobody create files in it, not even root, so the
  // result does not depend on who runs the tests.
  ASSERT_TRUE(initLogging("qvAPI", "/proc/self", true));
  LogRecord(status) << "console only";
  stopLogging();
  EXPECT_EQ(GetCapturedStdout(), "");
  const std::string errors = GetCapturedStderr();
  // rfind with position 0 tests for a prefix; the console record follows the warning in the same
  // capture.
  EXPECT_EQ(errors.rfind("Warning: Could not access directory '\"/proc/self\"'. Will not be able to "
                         "create the log file.\n", 0),
            0u)
      << errors;
  EXPECT_EQ(countOf(errors, "console only"), 1u);
}

TEST_F(LogSetupTest, ProbeKeepsAUserFileUnderItsName) {
  const fs::path mine = folder.write("logs/qvAPILog.log", "mine");
  ASSERT_TRUE(initLogging("qvAPI", logs.string(), true));
  EXPECT_EQ(readFile(mine), "mine");
  // The start must neither touch the existing file nor leave another one beside it.
  EXPECT_EQ(fileNames(logs), std::vector<std::string>{"qvAPILog.log"});
}

TEST_F(LogSetupTest, PlantedTemporaryFolderIsRefused) {
  const fs::path target = folder.path() / "planted";
  fs::create_directory(target);
  // A symbolic link takes the place of the per-user folder. The start has to refuse it and not log
  // into the folder behind it.
  fs::create_directory_symlink(target, temp / ("Quorvane-" + std::to_string(::getuid())));
  CaptureStderr();
  ASSERT_TRUE(initLogging("qvAPI"));
  LogRecord(status) << "console only";
  stopLogging();
  const std::string errors = GetCapturedStderr();
  EXPECT_EQ(errors.rfind("Warning: Could not get system temp path. Will not be able to create the "
                         "log file.\n", 0),
            0u)
      << errors;
  EXPECT_TRUE(fs::is_empty(target));
  // No folder was accepted, so no path was stored.
  EXPECT_EQ(getLogPath(), "");
}

}  // namespace
}  // namespace qvn::logging
