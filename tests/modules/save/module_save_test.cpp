/*
 * Tests how a module writes its results to disk when asked through "save/save", through save(), or
 * by a read. The fixture starts a SavingModule with one demodulator node as its results and a
 * temporary folder as its save directory. Saves run in the background: a test makes its request,
 * polls until the module reports the end, and then looks at the files. A failed save also ends the
 * wait normally, so its error has to be fetched from the carrier with pendingError().
 */
#include <algorithm>
#include <chrono>
#include <thread>

#include <boost/filesystem/operations.hpp>

#include "foundation/exception.hpp"
#include "saving_module.hpp"
#include "support/log_capture.hpp"
#include "support/test_folder.hpp"

#include "csv_nodes.hpp"

namespace qvn {
namespace {

namespace fs = boost::filesystem;

class ModuleSaveTest : public ::testing::Test {
 protected:
  ModuleSaveTest() {
    module->start();
    module->setString("save/directory", folder.path().string());
    module->onWorker([this] {
      module->saveData["/dev8/demods/0/sample"] =
          test::makeNode<CoreDemodSample>("/dev8/demods/0/sample", {test::demods(0, 3)});
      return 0;
    });
  }
  // An exception that leaves a destructor ends the whole test program, so a failure to stop is
  // turned into a failure of this test.
  ~ModuleSaveTest() override {
    try {
      module->requestStop();
      module->join();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "stopping the module: " << e.what();
    }
  }

  // Sets "save/save" and waits (at most 20 s) until the module sets it back.
  bool saveAndWait() {
    module->setInt("save/save", 1);
    for (int i = 0; i < 20000 && module->getInt("save/save") != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Read once more after the loop, which also ends when its polls run out; false therefore means
    // that the save did not end in time.
    return module->getInt("save/save") == 0;
  }
  // Takes one error out of the carrier and gives its text, or an empty string if none is pending.
  // A later call no longer sees an error already taken.
  std::string pendingError() {
    const auto pending = carrier.takePending();
    if (!pending) {
      return "";
    }
    try {
      std::rethrow_exception(pending);
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  // Members are destroyed in reverse order: the module goes first, while the session and carrier
  // it was built on, and the folder it writes to, still exist.
  test::TestFolder folder;
  threading::ExceptionCarrier carrier{16};
  ClientSession session{"127.0.0.1", 8004,
                        std::make_unique<test::FakeBlockingConnection>(
                            std::make_shared<test::FakeScript>()),
                        6};
  std::shared_ptr<test::SavingModule> module = std::make_shared<test::SavingModule>(carrier, session);
};

TEST_F(ModuleSaveTest, ParametersAndFileNameCleaning) {
  EXPECT_EQ(module->getString("save/csvseparator"), ";");
  EXPECT_EQ(module->getString("save/csvlocale"), "C");
  EXPECT_EQ(module->getInt("save/fileformat"), 0);
  EXPECT_EQ(module->getInt("save/save"), 0);
  EXPECT_EQ(module->getInt("save/saveonread"), 0);
  EXPECT_EQ(module->getString("save/filename"), "daq");
  // Path characters are dropped, so "../x:y" becomes "xy" and cannot lead out of the save
  // directory; a name of nothing else ends up empty. An ampersand is escaped, not dropped.
  const struct {
    const char* set;
    const char* stored;
  } cases[] = {{"../x:y", "xy"}, {"a&b", "a&amp;b"}, {"a\\b/c", "abc"}, {"/:", ""}};
  for (const auto& c : cases) {
    module->setString("save/filename", c.set);
    EXPECT_EQ(module->getString("save/filename"), c.stored) << c.set;
  }
  // A format past the last one is clamped to 4, not refused.
  module->setInt("save/fileformat", 9);
  EXPECT_EQ(module->getInt("save/fileformat"), 4);
}

TEST_F(ModuleSaveTest, SaveWritesTheResultsAndResetsSave) {
  module->setInt("save/fileformat", 1);
  module->setString("save/csvseparator", ",");
  ASSERT_TRUE(saveAndWait());
  // The second save under the same name must get the next number, daq_001, and leave daq_000 in
  // place.
  ASSERT_TRUE(saveAndWait());
  EXPECT_EQ(pendingError(), "");
  for (const char* name : {"daq_000", "daq_001"}) {
    EXPECT_TRUE(fs::exists(folder.path() / name / "dev8_demods_0_sample_00000.csv")) << name;
  }
}

// The name save() sets for the caller restarted a running measurement, whose
// restart emptied the results before the save took them. A caller's own file
// name or folder still starts the run over.
TEST_F(ModuleSaveTest, OnlyTheCallersOwnNameOrFolderRestartsARun) {
  // Counts the runs started so far: 1 after execute(), still 1 after save("mid"), then one more
  // for each name or folder the caller sets.
  const auto executes = [this] {
    const std::vector<std::string> calls = module->calls();
    return std::count(calls.begin(), calls.end(), "execute");
  };
  module->setInt("save/fileformat", 1);
  module->execute();
  module->save("mid");
  EXPECT_EQ(module->getString("save/filename"), "mid");
  for (int i = 0; i < 20000 && module->getInt("save/save") != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(module->getInt("save/save"), 0);
  EXPECT_TRUE(fs::exists(folder.path() / "mid_000" / "dev8_demods_0_sample_00000.csv"));
  EXPECT_EQ(executes(), 1);
  module->setString("save/filename", "own");
  EXPECT_EQ(module->getString("save/filename"), "own");
  EXPECT_EQ(executes(), 2);
  module->setString("save/directory", (folder.path() / "other").string());
  // The value is not needed: the read stands between the set and the count, so that the restart
  // has happened when the calls are counted.
  module->getString("save/directory");
  EXPECT_EQ(executes(), 3);
  EXPECT_EQ(pendingError(), "");
}

// A request queued by the module's last step, after the save thread had
// written what it held, used to stay unwritten.
TEST_F(ModuleSaveTest, ASaveRequestedJustBeforeTheModuleEndsIsWritten) {
  // Whether the request meets the ending save thread depends on timing, so one round would prove
  // little.
  constexpr int kRounds = 12;
  for (int round = 0; round < kRounds; ++round) {
    auto ending = std::make_shared<test::SavingModule>(carrier, session);
    ending->start();
    const fs::path directory = folder.path() / std::to_string(round);
    ending->setString("save/directory", directory.string());
    ending->setInt("save/fileformat", 1);
    ending->onWorker([&ending] {
      ending->saveData["/dev8/demods/0/sample"] =
          test::makeNode<CoreDemodSample>("/dev8/demods/0/sample", {test::demods(0, 3)});
      return 0;
    });
    ending->setInt("save/save", 1);
    // Follows the request at once, with no wait for "save/save" to return to 0; the file must
    // still be there after join().
    ending->requestStop();
    ending->join();
    ending.reset();
    EXPECT_TRUE(fs::exists(directory / "daq_000" / "dev8_demods_0_sample_00000.csv")) << round;
  }
  EXPECT_EQ(pendingError(), "");
}

TEST_F(ModuleSaveTest, EachReadSavesWhileSaveOnReadIsSet) {
  module->setInt("save/fileformat", 1);
  PathNodeMap out;
  module->read(out);  // save on read is off
  module->setInt("save/saveonread", 1);
  for (int read = 0; read < 2; ++read) {
    module->read(out);
    // The next read waits until this one's save has made its folder. The read before saveonread
    // was set must leave none, so read 0 gives daq_000 and read 1 gives daq_001.
    for (int i = 0; i < 20000 && !fs::exists(folder.path() / ("daq_00" + std::to_string(read))); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // A folder can exist before its file is complete, so the end of the save is awaited before the
  // CSV file is looked for.
  for (int i = 0; i < 20000 && module->getInt("save/save") != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(module->getInt("save/save"), 0);
  EXPECT_TRUE(fs::exists(folder.path() / "daq_001" / "dev8_demods_0_sample_00000.csv"));
  EXPECT_FALSE(fs::exists(folder.path() / "daq_002"));
  EXPECT_EQ(pendingError(), "");
}

// Results handed over by a read leave nodes without chunks: the save says
// that nothing was saved instead of ending as if it had been.
TEST_F(ModuleSaveTest, SaveOfNoResultsSaysSo) {
  module->onWorker([this] {
    // Replaces the fixture's node by one without chunks; the path stays in the results, so the map
    // itself is not empty.
    module->saveData["/dev8/demods/0/sample"] =
        test::makeNode<CoreDemodSample>("/dev8/demods/0/sample", {});
    return 0;
  });
  test::LogCapture log(logging::Severity::warning);
  ASSERT_TRUE(saveAndWait());
  EXPECT_TRUE(log.contains("Nothing is saved to 'daq': the module holds no results")) << log.text();
  EXPECT_EQ(pendingError(), "");
  EXPECT_TRUE(fs::is_empty(folder.path()));
}

TEST_F(ModuleSaveTest, FailedSavesReachTheNextCall) {
  // The default format is MAT.
  ASSERT_TRUE(saveAndWait());
  EXPECT_EQ(pendingError(), "");
  EXPECT_TRUE(fs::exists(folder.path() / "daq_000" / "daq_00000.mat"));
  module->setInt("save/fileformat", 1);
  folder.write("file", "");
  // The parent of this directory is a regular file, so the directory cannot be created and the
  // save has to fail.
  module->setString("save/directory", (folder.path() / "file" / "sub").string());
  ASSERT_TRUE(saveAndWait());
  EXPECT_NE(pendingError().find("file"), std::string::npos);
}

TEST_F(ModuleSaveTest, ResultSavesSkipWhileBusyExceptAutomaticOnes) {
  SaveSettings settings;
  settings.fileFormat = 1;
  test::LogCapture log(logging::Severity::trace);
  // All three requests are made within one worker call, right after each other, so the first is
  // still pending when the others arrive. "skipped" is dropped for that reason, while kind 3 is
  // queued all the same and gets "_autosave" in its folder name.
  module->onWorker([&] {
    module->moduleSave.saveResults(module->saveData, "first", settings, module->deviceType);
    module->moduleSave.saveResults(module->saveData, "skipped", settings, module->deviceType);
    settings.kind = 3;
    module->moduleSave.saveResults(module->saveData, "series", settings, module->deviceType);
    return 0;
  });
  // These saves bypass "save/save", so the wait is on the count of pending saves.
  for (int i = 0; i < 20000 && module->moduleSave.saveBackground().pendingCount() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(fs::exists(folder.path() / "first_000"));
  EXPECT_FALSE(fs::exists(folder.path() / "skipped_000"));
  EXPECT_TRUE(fs::exists(folder.path() / "series_autosave_000"));
  EXPECT_TRUE(log.contains("A save of 'skipped' is skipped")) << log.text();
}

}  // namespace
}  // namespace qvn
