/*
 * Checks where user, settings and temporary folders are placed, how directories are created and
 * probed for writing, and how XML reading and the path locale behave. Most tests work on a real
 * TestFolder that stands in for the home or base directory, so the results can be inspected on
 * disk. Failures are compared by message as well as by type. The code relies on Linux features
 * such as /proc and numeric user ids.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "foundation/exception.hpp"
#include "foundation/filesystem/directories.hpp"
#include "foundation/filesystem/filesystem_locale.hpp"
#include "foundation/filesystem/read_xml.hpp"
#include "foundation/filesystem/user_folder.hpp"
#include "support/test_folder.hpp"

namespace qvn {
namespace {

namespace fs = boost::filesystem;
using test::TestFolder;

// A directory no one can create files in, root included.
const fs::path kUnwritableDirectory = "/proc/self";

// Turns the outcome into text, so a call that wrongly succeeds shows up as "no exception" in the
// failed comparison.
std::string messageOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no exception";
}

TEST(UserFolderTest, KnownFoldersLieBelowTheHomeAndAreCreated) {
  TestFolder home;
  const UserFolder folder("WebServer");
  EXPECT_EQ(folder.qvFolder(0, home.path()), (home.path() / "Documents").string());
  EXPECT_EQ(folder.qvFolder(1, home.path()), (home.path() / ".config").string());
  EXPECT_TRUE(fs::is_directory(home.path() / "Documents"));
  EXPECT_TRUE(fs::is_directory(home.path() / ".config"));

  const fs::path program = fs::read_symlink("/proc/self/exe");
  // Kinds 2 and 3 ignore the home and give the folder two levels above the running program: for
  // /x/bin/prog that is /x.
  EXPECT_EQ(folder.qvFolder(2), program.parent_path().parent_path().string());
  EXPECT_EQ(folder.qvFolder(3), folder.qvFolder(2));
}

TEST(UserFolderTest, FailuresAndUnknownKinds) {
  TestFolder home;
  // A regular file already holds the name, so the directory cannot be created, even by root.
  home.write("Documents", "a file where the folder belongs");
  try {
    UserFolder("WebServer").qvFolder(0, home.path());
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(),
                 "Could not identify/create the user data directory or directory is not accessible.");
    EXPECT_EQ(e.errorCode(), result::error);
  }
  for (int kind : {4, -1}) {
    try {
      UserFolder("WebServer").qvFolder(kind, home.path());
      FAIL() << "no exception for kind " << kind;
    } catch (const Exception&) {
      // This handler stands before the std::exception one so that a library exception is reported
      // as wrong instead of being judged by its text alone.
      FAIL() << "a library exception for kind " << kind;
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "Unknown directory type.");
    }
  }
}

TEST(UserFolderTest, MakeUserFolderPathAddsTheMakerLevelExceptForDataAndSettings) {
  const struct {
    // The maker level is left out only when the base is exactly "/settings" or "/data". The last
    // case shows that the text is compared as given: with a trailing slash the level is added.
    std::string base, sub, path;
  } cases[] = {
      {"/home/u/Documents", "", "/home/u/Documents/Quorvane/Orvion/WebServer"},
      {"/home/u/.config", "a/b", "/home/u/.config/Quorvane/Orvion/WebServer/a/b"},
      {"/settings", "x", "/settings/Orvion/WebServer/x"},
      {"/data", "", "/data/Orvion/WebServer"},
      {"/settings/", "x", "/settings/Quorvane/Orvion/WebServer/x"},
  };
  const UserFolder folder("WebServer");
  for (const auto& c : cases) {
    EXPECT_EQ(folder.makeUserFolderPath(c.base, c.sub).string(), c.path) << c.base;
  }
}

TEST(UserFolderTest, DefaultSettingsDirectoryIsBelowTheUserSettingsFolder) {
  const TestFolder home;
  // The folder of kind 1 serves as the base, with "setting" as the last level.
  EXPECT_EQ(defaultSettingsDirectory(home.path()),
            (home.path() / ".config/Quorvane/Orvion/WebServer/setting").string());
}

TEST(UserFolderTest, HomeFolderComesFromThePasswordDatabase) {
  const fs::path home = homeFolder();
  EXPECT_TRUE(home.is_absolute()) << home;
}

// own is built from base, and members are initialised in declaration order, so base must stay
// first.
class TemporaryFolderTest : public ::testing::Test {
 protected:
  TestFolder base;
  const fs::path own = base.path() / ("Quorvane-" + std::to_string(::getuid()));
};

TEST_F(TemporaryFolderTest, IsMadePrivateAndReused) {
  EXPECT_EQ(temporaryFolder(base.path()), own);
  struct stat status {};
  // lstat does not follow links, so a link to a directory would fail the check below.
  ASSERT_EQ(::lstat(own.c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  // The second call finds the folder it made earlier and must accept it.
  EXPECT_EQ(temporaryFolder(base.path()), own);
}

TEST_F(TemporaryFolderTest, RefusesAPlantedLinkAnOpenFolderAndAStrangersFolder) {
  const fs::path target = base.path() / "elsewhere";
  fs::create_directory(target);
  fs::create_directory_symlink(target, own);
  // The link leads to a real directory, yet the name itself must be a directory and not a link.
  EXPECT_THROW(temporaryFolder(base.path()), QVIOException);
  // Removes the link, not its target, and frees the name for the next case.
  fs::remove(own);

  fs::create_directory(own);
  // Set explicitly, because the umask would otherwise narrow the mode given at creation.
  fs::permissions(own, fs::perms(0777));
  EXPECT_NE(messageOf([&] { temporaryFolder(base.path()); }).find("is open to other users"),
            std::string::npos);
  // With the mode private again, ownership is the only ground left for refusal.
  fs::permissions(own, fs::perms(0700));
  if (::getuid() != 0) {
    // Skipping returns from the test here; the checks above have already run.
    GTEST_SKIP() << "giving a folder to another user needs root";
  }
  ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
  EXPECT_NE(messageOf([&] { temporaryFolder(base.path()); }).find("belongs to another user"),
            std::string::npos);
}

TEST(DirectoriesTest, MakeDirectoriesCreatesAndLeavesNoProbe) {
  TestFolder folder;
  const fs::path nested = folder.path() / "a" / "b";
  EXPECT_TRUE(makeDirectories(nested));
  EXPECT_TRUE(fs::is_directory(nested));
  // Writability is tested with a probe file, which must be gone by the time the call returns.
  EXPECT_TRUE(fs::is_empty(nested));
  EXPECT_TRUE(makeDirectories(nested));
  EXPECT_TRUE(fs::is_empty(nested));
}

TEST(DirectoriesTest, ProbeNeverTouchesAnExistingFile) {
  TestFolder folder;
  const fs::path info = folder.write("Info.txt", "user notes");
  EXPECT_TRUE(isDirectoryWritable(folder.path()));
  // For a file that exists the answer is yes, and the next two checks show that its text is kept
  // and nothing is left beside it.
  EXPECT_TRUE(canCreateFile(info));
  EXPECT_EQ(test::readFile(info), "user notes");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);

  EXPECT_FALSE(canCreateFile(folder.path() / "missing" / "x"));
  EXPECT_FALSE(isDirectoryWritable(kUnwritableDirectory));
}

TEST(DirectoriesTest, MakeDirectoriesFailuresNameTheQuotedPath) {
  TestFolder folder;
  folder.write("file", "");
  // A regular file stands where a parent directory is needed, so creation fails for any user.
  const fs::path below = folder.path() / "file" / "sub";
  try {
    makeDirectories(below);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.errorCode(), result::fileError);
    // rfind with position 0 tests for a prefix; the rest of the message is left unchecked.
    EXPECT_EQ(std::string(e.what()).rfind("Could not create directory '\"" + below.string() + "\"'. ", 0), 0u)
        << e.what();
  }
  try {
    // This directory already exists, so creation is no obstacle and the write probe fails, hence
    // "access" and not "create" in the message.
    makeDirectories(kUnwritableDirectory);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.errorCode(), result::fileError);
    EXPECT_STREQ(e.what(), "Could not access directory '\"/proc/self\"'.");
  }
  // The path is put in double quotes, and an ampersand goes before each quote or ampersand inside
  // it.
  EXPECT_EQ(quotedPath("/a\"b&c"), "\"/a&\"b&&c\"");
}

TEST(ReadXmlTest, ParsesWithTheGivenFlagsAndReportsFailures) {
  TestFolder folder;
  const fs::path file = folder.write("rules.xml", "<rules>\n  <rule id=\"1\">  text &amp; more </rule>\n</rules>\n");
  const auto tree = readXml(file, boost::property_tree::xml_parser::trim_whitespace);
  // The flag strips the blanks around the text, and the entity is decoded.
  EXPECT_EQ(tree.get<std::string>("rules.rule"), "text & more");
  EXPECT_EQ(tree.get<int>("rules.rule.<xmlattr>.id"), 1);

  const fs::path missing = folder.path() / "missing.xml";
  EXPECT_EQ(messageOf([&] { readXml(missing, 0); }),
            "Failed to open file '" + missing.string() + "' for reading.");
  // Malformed XML surfaces as the parser's own exception type, unlike a file that cannot be
  // opened.
  EXPECT_THROW(readXml(folder.write("bad.xml", "<rules><rule></rules>"), 0),
               boost::property_tree::xml_parser_error);
}

TEST(FilesystemLocaleTest, EveryFirstCallerReturnsWithTheLocaleInPlace) {
  // Shows a fault only as the process's first caller, as under ctest.
  constexpr int kThreads = 4;
  std::atomic<int> ready{0};
  // Sized before the threads start, so each one writes its own element and needs no lock.
  std::vector<std::string> narrow(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      // Spins until all four threads have arrived, so that their first calls overlap as closely as
      // possible.
      while (ready < kThreads) {
      }
      initFilesystemLocale();
      try {
        narrow[i] = fs::path(L"caf\u00e9").string();
      } catch (const std::exception& e) {
        // An exception leaving a thread would end the process, so its text is stored and fails the
        // comparison instead.
        narrow[i] = e.what();
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(narrow, std::vector<std::string>(kThreads, "caf\xc3\xa9"));
}

TEST(FilesystemLocaleTest, NarrowPathsAreUtf8) {
  initFilesystemLocale();
  // A repeated call must leave the locale working.
  initFilesystemLocale();
  EXPECT_EQ(fs::path(L"caf\u00e9").string(), "caf\xc3\xa9");
  EXPECT_EQ(fs::path("\xc2\xb5m").wstring(), L"\u00b5m");
}

}  // namespace
}  // namespace qvn
