#include "modules/sweeper/sweeper.hpp"

#include <functional>
#include <memory>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/exception.hpp"
#include "modules/factory/module_factory.hpp"
#include "modules/framework/test_module.hpp"
#include "nodedata/qv_data.hpp"
#include "session/session_fixture.hpp"
#include "support/saved_files.hpp"
#include "support/test_folder.hpp"

namespace qvn {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

const char* const kEmptySweeperTree =
    "Device has not been set. The parameter 'device' must be set to a device ID in order for "
    "the sweeper module to work.";

struct FacadeFixture {
  FacadeFixture() : on(options()) {
    sweeper = createModule(0, carrier, *on.session, folder.path().string(), "");
  }
  ~FacadeFixture() {
    sweeper->requestStop();
    sweeper->join();
  }
  static simserver::SimServerOptions options() {
    simserver::SimServerOptions options;
    options.devices = {"dev2345:KRTLI", "dev8:PLXLI", "dev9:WMBLI", "dev10:DZNLI"};
    return options;
  }

  test::SessionOnSimServer on;
  test::TestFolder folder;
  threading::ExceptionCarrier carrier{16};
  std::shared_ptr<CoreModule> sweeper;
};

TEST(SweeperFacade, WaitsForADeviceListItCanSweep) {
  FacadeFixture f;
  CoreModule& s = *f.sweeper;
  EXPECT_EQ(s.listNodes("sweep", 1).size(), 35u);
  PathNodeMap out;
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { s.getDouble("start"); }, [&] { s.read(out); }, [&] { s.execute(); },
           [&] { s.setDouble("start", 5); }, [&] { s.setString("gridnode", "oscs/0/freq"); }}) {
    EXPECT_THAT(call, ThrowsMessage<QVAPIException>(StrEq(kEmptySweeperTree)));
  }
  const std::pair<const char*, std::string> refused[] = {
      {"", "One or more device serials in device list '' is ill-formed"},
      {"dev1,x", "One or more device serials in device list 'dev1,x' is ill-formed"},
      {"dev2345,dev9", "The sweep cannot sweep simultaneously a set of {KRT,WMB} devices."},
  };
  for (const auto& [list, message] : refused) {
    // A structured binding cannot be captured before C++20.
    const char* const refusedList = list;
    EXPECT_THAT([&] { s.setString("device", refusedList); },
                ThrowsMessage<QVAPIException>(StrEq(message)))
        << list;
    EXPECT_THAT([&] { s.getDouble("start"); },
                ThrowsMessage<QVAPIException>(StrEq(kEmptySweeperTree)));
  }

  s.setString("sweep/device", "dev2345,dev8");
  EXPECT_EQ(s.getString("device"), "dev2345,dev8");
  EXPECT_EQ(s.getDouble("start"), 1000);
  EXPECT_TRUE(s.isRunning());
  // The chosen sweeper decides about later lists itself.
  s.setString("device", "dev9");
  EXPECT_THROW(s.getString("device"), QVAPIException);
  s.setString("device", "dev8");
  EXPECT_EQ(s.getString("device"), "dev8");
}

TEST(SweeperFacade, LockInsOfTheWmbAndDznFamiliesGetTheirOwnSweeper) {
  FacadeFixture f;
  CoreModule& s = *f.sweeper;
  s.setString("device", "dev9,dev10");
  EXPECT_EQ(s.getString("device"), "dev9,dev10");
  EXPECT_EQ(s.listNodes("sweep", 1).size(), 35u);
  // Its own device check refuses the other families.
  s.setString("device", "dev8");
  EXPECT_THAT([&] { s.getString("device"); },
              ThrowsMessage<QVAPIException>(
                  StrEq("The sweep does not support the device type: PLXLI.")));
}

TEST(SweeperFacade, AGridNodeOrASubscriptionChoosesToo) {
  {
    FacadeFixture f;
    f.sweeper->setString("gridnode", "/dev8/oscs/0/freq");
    EXPECT_EQ(f.sweeper->getString("device"), "dev8");
  }
  {
    // The device of a multiband grid node is the serial before ".multiband".
    FacadeFixture f;
    f.sweeper->setString("gridnode", "/dev9.multiband/sigins0/oscs1");
    EXPECT_EQ(f.sweeper->getString("device"), "dev9");
    EXPECT_EQ(f.sweeper->getString("gridnode"), "/dev9.multiband/sigins0/oscs1");
  }
  {
    FacadeFixture f;
    EXPECT_THAT([&] { f.sweeper->subscribe("/dev8/nothing/*/here"); },
                ThrowsMessage<QVAPIException>(StrEq("Ill-formed path: /dev8/nothing/*/here.")));
    f.sweeper->subscribe("/dev8/demods/0/sample");
    EXPECT_EQ(f.sweeper->getString("device"), "dev8");
  }
}

TEST(SweeperFacade, StopsAndRestartsWithItsImplementation) {
  FacadeFixture f;
  CoreModule& s = *f.sweeper;
  s.setString("device", "dev8");
  s.setDouble("start", 2000);
  s.requestStop();
  s.join();
  EXPECT_FALSE(s.isRunning());
  EXPECT_TRUE(s.isStopped());
  const auto waitFor = [&](bool running) {
    for (int i = 0; i < 5000 && s.isRunning() != running; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return s.isRunning() == running;
  };
  s.start();
  EXPECT_TRUE(waitFor(true));
  EXPECT_EQ(s.getDouble("start"), 2000);
}

// Guards against a second error for one lost server: the module's first start
// ran on its own thread, and a loaded machine ran that thread only after the
// loss had ended the sweep; the start then ran the sweep again, which met the
// dead connection and left "Connection invalid" behind the loss, so the read
// that should bring what was measured raised that instead.
TEST(SweeperFacade, AFirstStartThatRunsLateLeavesASweepALossEndedAsItWas) {
  test::SessionOnSimServer on(FacadeFixture::options());
  test::TestFolder folder;
  threading::ExceptionCarrier carrier{16};
  // Started below, after the loss, as its late thread would run.
  auto sweeper = std::make_shared<Sweeper>(carrier, *on.session, folder.path().string(), "");
  Sweeper& s = *sweeper;
  const auto waitFor = [](const std::function<bool()>& state) {
    for (int i = 0; i < 20000 && !state(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return state();
  };
  s.setString("device", "dev2345");
  s.setInt("samplecount", 1000);
  s.subscribe("/dev2345/demods/0/sample");
  s.execute();
  ASSERT_TRUE(waitFor([&] { return s.progress() > 0; }));
  on.server.stop();
  ASSERT_TRUE(waitFor([&] { return s.isStopped() && !s.isRunning(); }));
  s.start();
  ASSERT_TRUE(waitFor([&] { return !s.threading::Runnable::isRunning(); }));
  EXPECT_TRUE(s.isStopped());
  EXPECT_THROW(s.finished(), Exception);
  PathNodeMap measured;
  EXPECT_NO_THROW(s.read(measured));
  EXPECT_EQ(measured.count("/dev2345/demods/0/sample"), 1u);
  s.requestStop();
  s.join();
}

// Results a caller hands to a module are written by the module's save thread
// into its save folder; a sweeper still awaiting its device refuses them.
TEST(ModuleResultSaves, EveryDataModuleWritesGivenResults) {
  struct Case {
    ModuleType type;
    const char* device;
    const char* refusal;
  };
  const Case cases[] = {
      {0, nullptr, kEmptySweeperTree},
      {0, "dev8", nullptr},   // the general sweeper
      {0, "dev9", nullptr},   // the WMB sweeper
      {2, nullptr, nullptr},  // recorder
      {11, nullptr, nullptr},
      {12, nullptr, nullptr},
      {13, nullptr, nullptr},
  };
  auto node = std::make_shared<qvData<CoreDouble>>(true);
  node->setPath("/dev8/oscs/0/freq");
  auto chunk = std::make_shared<qvDataChunk<CoreDouble>>();
  chunk->samples.push_back(CoreDouble(1000U, 2.5));
  node->chunks().push_back(chunk);
  const PathNodeMap results{{"/dev8/oscs/0/freq", node}};
  SaveSettings settings;
  settings.fileFormat = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + (c.device != nullptr ? c.device : "-"));
    test::SessionOnSimServer on(FacadeFixture::options());
    test::TestFolder folder;
    threading::ExceptionCarrier carrier{16};
    const std::shared_ptr<CoreModule> module =
        createModule(c.type, carrier, *on.session, folder.path().string(), "");
    if (c.device != nullptr) {
      module->setString("device", c.device);
    }
    const std::string error =
        test::failure([&] { module->saveResults(results, "given", settings, DeviceType()); });
    if (c.refusal != nullptr) {
      EXPECT_EQ(error, c.refusal);
    } else {
      EXPECT_EQ(error, "");
      EXPECT_TRUE(test::waitForCsv(folder.path(), "given"));
    }
    module->requestStop();
    module->join();
  }
}

}  // namespace
}  // namespace qvn
