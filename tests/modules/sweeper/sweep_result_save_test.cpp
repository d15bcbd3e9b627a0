/*
 * Follows sweep results from the result tree through the save helper to CSV files on disk. The
 * test module owns the tree, and its work step writes a save when one has been requested; the test
 * adds a point on the module thread, asks for a save by parameter, then triggers a second one
 * through saveOnRead. It polls save/save until the module has reset it to 0.
 */
#include <chrono>
#include <thread>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "foundation/time/chunk_name_generator.hpp"
#include "modules/framework/test_module.hpp"
#include "modules/sweeper/basic_event_statistics.hpp"
#include "modules/sweeper/sweep_result_tree.hpp"
#include "modules/save/module_save.hpp"
#include "modules/sweeper/sweeper_save.hpp"
#include "support/test_folder.hpp"

namespace qvn {
namespace {

namespace fs = boost::filesystem;

// A module whose work step hands its sweep results to the save helper the
// sweepers make.
class SweepSavingModule : public test::TestModule {
 public:
  SweepSavingModule(threading::ExceptionCarrier& carrier, ClientSession& session)
      : TestModule(carrier, session),
        moduleSaveHolder(makeSweeperSave(*this, carrier, saveText_, &baseDirectory_, "sweep")),
        moduleSave(*moduleSaveHolder) {}

  // Declaration order matters: the reference below binds to what this pointer owns, and names must
  // exist before results is built on it.
  std::unique_ptr<ModuleSave> moduleSaveHolder;
  ModuleSave& moduleSave;
  ChunkNameGenerator names;
  // Used on the module thread only.
  SweepResultTree results{names};
  LazyDeviceType deviceType{DeviceType()};

 protected:
  void onStart() override { moduleSave.start(); }
  void run() override {
    TestModule::run();
    results.saveIfRequested(moduleSave, deviceType);
  }
};

TEST(SweepResultSave, TheResultsReachTheModuleSaves) {
  test::TestFolder folder;
  threading::ExceptionCarrier carrier{16};
  ClientSession session{"127.0.0.1", 8004,
                        std::make_unique<test::FakeBlockingConnection>(
                            std::make_shared<test::FakeScript>()),
                        6};
  auto module = std::make_shared<SweepSavingModule>(carrier, session);
  module->start();
  module->setString("save/directory", folder.path().string());
  module->setInt("save/fileformat", 1);
  module->onWorker([&] {
    BasicEventStatistics<double> entry(true, 0, 0, false);
    SweepPointRecord record;
    record.gridSize = 2;
    record.settledTimestamp = 100;
    module->results.addPoint("/dev8/demods/0/sample", entry, record);
    return 0;
  });

  module->setInt("save/save", 1);
  // Gives up silently after 20000 sleeps of at least 1 ms, so the check after the loop decides.
  for (int i = 0; i < 20000 && module->getInt("save/save") != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(module->getInt("save/save"), 0);

  module->setInt("save/saveonread", 1);
  module->onWorker([&] {
    module->results.saveOnRead(module->moduleSave, module->deviceType);
    return 0;
  });
  for (int i = 0; i < 20000 && module->getInt("save/save") != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  module->requestStop();
  module->join();
  // Checked after join(), when the module thread can no longer add an exception.
  EXPECT_FALSE(carrier.takePending());
  // One folder per save, numbered upwards: the request made 000, the save on read 001.
  for (const char* name : {"sweep_000", "sweep_001"}) {
    EXPECT_TRUE(fs::exists(folder.path() / name / "dev8_demods_0_sample_00000.csv")) << name;
  }
}

}  // namespace
}  // namespace qvn
