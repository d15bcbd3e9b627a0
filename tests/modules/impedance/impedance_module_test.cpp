/*
 * Runs the impedance module on its own thread against a simulated server and checks its
 * parameters, device set-up, drive levels and stored traces. The base fixture owns the server, the
 * session and the started module, and derived fixtures shorten the waits or supply sweep results.
 * Sets are queued for the module's thread, so a test reads a parameter back before it calls the
 * module directly or inspects its state. What a device does is prepared in the server's node
 * model, and a device has to be set before its combinations, limits or drive are used. Errors on
 * the module's thread surface in a later call, which is why some checks repeat a call until it
 * throws.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/exception.hpp"
#include "foundation/filesystem/user_folder.hpp"
#include "modules/factory/module_factory.hpp"
#include "modules/impedance/impedance_module.hpp"
#include "modules/impedance/open_freq_limits.hpp"
#include "modules/impedance/turn_taking_module.hpp"
#include "nodedata/qv_data.hpp"
#include "nodedata/result_waves.hpp"
#include "session/session_fixture.hpp"
#include "support/log_capture.hpp"

namespace qvn {
namespace {

using StatusSettableModule = test::TurnTakingModule;

// An impedance module on a simulated KRT, two TV devices, a PLX and a WMB
// device; its thread runs, it is not executing.
class ImpedanceModuleTest : public ::testing::Test {
 protected:
  ImpedanceModuleTest() {
    module = std::make_shared<StatusSettableModule>(carrier, *on.session, "", "");
    // From here on parameter sets are applied on the module's own thread, so direct calls in the
    // tests have to wait for them first.
    module->start();
  }
  ~ImpedanceModuleTest() override {
    // The thread is joined before the members go, since it works with the session and the carrier.
    module->requestStop();
    module->join();
  }

  static simserver::SimServerOptions options() {
    simserver::SimServerOptions options;
    options.devices = {"dev1000:KRTLI:IMP", "dev2345:TVLI:IMP", "dev2346:TVLI:IMP", "dev3000:PLXLI",
                       "dev12000:WMBLI"};
    // This maximum lies below the 100 MHz stop the KRT family asks for, which is what triggers the
    // stop frequency message.
    options.properties = {"dev1000/maxfreq=5e7"};
    return options;
  }

  // Sets the device and waits until the module has applied it.
  void setDevice(const std::string& device) {
    module->setString("device", device);
    // The read returns only after the queued set was handled, so the device's tables are in place
    // when this helper returns.
    module->getString("device");
  }
  // Applies the queued sets, then gives the module's status.
  void setStatus(std::int64_t status) {
    // Reading first matters because a pending set may itself clear status bits. Without it, such a
    // set could be applied after the new status and wipe it.
    module->getInt("status");
    module->setStatus(status);
  }
  // The text of the first exception that the call, repeated for at most
  // 10 s, raises; "" when none.
  static std::string firstFailure(const std::function<void()>& call) {
    // An error on the worker's thread reaches the caller at some later call, not necessarily the
    // first, so the call is repeated every 2 ms up to the deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      try {
        call();
      } catch (const std::exception& e) {
        return e.what();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return "";
  }
  std::vector<std::string> texts() {
    // Waits for queued sets, so messages they cause are already in the list.
    module->getInt("status");
    std::vector<std::string> texts;
    for (const auto& entry : module->messages().entries()) {
      texts.push_back(entry.text);
    }
    return texts;
  }

  // Declared ahead of the carrier and the module because members are destroyed in reverse order:
  // the module goes first, while the session it was built on still exists.
  test::SessionOnSimServer on{options()};
  threading::ExceptionCarrier carrier{16};
  std::shared_ptr<StatusSettableModule> module;
};

TEST_F(ImpedanceModuleTest, ParametersStartAtTheirDefaultsAndKeepTheirLimits) {
  // The sample count parameter starts at 201 although the sweep in use has 21 points, as checked
  // below. The two agree only once a device has been set.
  const std::pair<const char*, std::int64_t> ints[] = {
      {"calibrate", 0}, {"step", 0},       {"mode", 0},      {"status", 0},    {"freq/samplecount", 201},
      {"highimpedanceload", 0}, {"expectedstatus", 0}, {"validation", 1}, {"precision", 0},
      {"todevice", 0},  {"save", 0},       {"load", 0}};
  for (const auto& [name, value] : ints) {
    EXPECT_EQ(module->getInt(name), value) << name;
  }
  const std::pair<const char*, double> doubles[] = {
      {"loads/0/r", 10},  {"loads/1/r", 100000},  {"loads/2/r", 1000},    {"loads/3/r", 1000000},
      {"loads/0/c", 0},   {"loads/1/c", 6.57e-15}, {"loads/2/c", 6.57e-15}, {"loads/3/c", 6.57e-15},
      {"freq/start", 0},  {"freq/stop", 0},        {"progress", 0}};
  for (const auto& [name, value] : doubles) {
    EXPECT_EQ(module->getDouble(name), value) << name;
  }
  for (const char* name : {"device", "message", "comment", "filename"}) {
    EXPECT_EQ(module->getString(name), "") << name;
  }
  EXPECT_EQ(module->getString("path"), defaultSettingsDirectory());
  EXPECT_FALSE(module->getString("directory").empty());
  // The module's own sweep until a device sets the family's.
  EXPECT_EQ(module->startFrequency(), 1000.0);
  EXPECT_EQ(module->stopFrequency(), 10000.0);
  EXPECT_EQ(module->sampleCount(), 21);

  // The refusal comes from the set itself and does not depend on the type: "message" holds a
  // string and still answers an integer set with the read-only error.
  for (const char* name : {"status", "message", "progress"}) {
    try {
      module->setInt(name, 1);
      ADD_FAILURE() << name << " took a set";
    } catch (const QVAPIException& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Path ") + name + " is read-only.");
    }
  }
  // These act as switches: values outside 0 to 1 are clamped to the nearer end instead of being
  // refused.
  for (const char* name : {"calibrate", "todevice", "save", "load"}) {
    module->setInt(name, 5);
    EXPECT_EQ(module->getInt(name), 1) << name;
    module->setInt(name, -2);
    EXPECT_EQ(module->getInt(name), 0) << name;
  }
}

TEST_F(ImpedanceModuleTest, LoadsClearOnlyTheirStepAndSweepChangesInvalidateAll) {
  // Bit n of the status stands for step n. Load 2 clears bit 2, 15 - 4 = 11, and load 0 then
  // clears bit 0, 11 - 1 = 10.
  setStatus(15);
  module->setDouble("loads/2/c", 1e-12);
  EXPECT_EQ(module->getInt("status"), 11);
  module->setDouble("loads/0/r", 20);
  EXPECT_EQ(module->getInt("status"), 10);

  setStatus(5);
  module->setDouble("freq/stop", 20000);
  EXPECT_EQ(module->getInt("status"), 0);
  // Comparing with the whole list also shows that the two load changes above left no message.
  EXPECT_EQ(texts(), std::vector<std::string>{"Calibration data were invalidated due to change in calibration settings."});
  EXPECT_EQ(module->stopFrequency(), 20000.0);

  // A count above the maximum is lowered to 1500 and reported, not rejected.
  module->setInt("freq/samplecount", 2000);
  EXPECT_EQ(module->getInt("freq/samplecount"), 1500);
  EXPECT_EQ(module->sampleCount(), 1500);
  EXPECT_EQ(texts().back(), "Maximum 1500 points are allowed for the user compensation.");
}

TEST_F(ImpedanceModuleTest, ModeChangesSetExpectationsStepAndCapacitances) {
  module->setInt("mode", 16);
  // 13 is 1 + 4 + 8, that is steps 0, 2 and 3, with no open step expected.
  EXPECT_EQ(module->getInt("expectedstatus"), 13);
  EXPECT_EQ(module->getDouble("loads/0/c"), 0.0);
  for (const char* name : {"loads/1/c", "loads/2/c", "loads/3/c"}) {
    EXPECT_EQ(module->getDouble(name), 6.57e-15) << name;
  }
  // Going from mode 16 to 7 sets the four capacitances to 0, whereas the step from 7 to 5 below
  // must keep a value the user entered.
  module->setInt("mode", 7);
  for (const char* name : {"loads/0/c", "loads/1/c", "loads/2/c", "loads/3/c"}) {
    EXPECT_EQ(module->getDouble(name), 0.0) << name;
  }
  module->setDouble("loads/2/c", 1e-12);
  module->setInt("mode", 5);
  EXPECT_EQ(module->getDouble("loads/2/c"), 1e-12);
  EXPECT_EQ(module->getInt("expectedstatus"), 5);

  module->setInt("mode", 7);
  module->setInt("highimpedanceload", 1);
  // The high impedance load adds bit 3 to a mode that includes the load step: 7 + 8 = 15. Modes 8
  // and 2 below leave it out although the switch stays on.
  EXPECT_EQ(module->getInt("expectedstatus"), 15);
  module->setInt("mode", 8);
  EXPECT_EQ(module->getInt("expectedstatus"), 7);
  module->setInt("mode", 2);
  EXPECT_EQ(module->getInt("expectedstatus"), 2);
  // The step moves to the lowest one expected: 2 has only bit 1 set, so step 1.
  EXPECT_EQ(module->getInt("step"), 1);

  // A mode change clears the messages and the status.
  setStatus(2);
  // Changing the sweep while a step is done creates the message that the mode change then has to
  // remove.
  module->setDouble("freq/start", 5);
  EXPECT_FALSE(texts().empty());
  module->setInt("mode", 4);
  EXPECT_TRUE(texts().empty());
  EXPECT_EQ(module->getInt("status"), 0);
  EXPECT_EQ(module->getInt("step"), 2);
}

TEST_F(ImpedanceModuleTest, NextStepIsTheLowestExpectedStepNotDone) {
  struct Row {
    std::int64_t status, expected, step, next;
  };
  // The lowest bit set in expected but not in status wins: for expected 13 and status 5 only 8 is
  // left, so step 3. With nothing left the current step stays, but not above 3, as the row
  // starting at step 5 shows. An expected value of 16 names none of the steps and changes nothing.
  const Row rows[] = {{0, 7, 2, 0}, {1, 7, 0, 1}, {3, 7, 1, 2}, {7, 7, 1, 1},  {0, 0, 2, 2},
                      {5, 13, 0, 3}, {13, 13, 5, 3}, {0, 16, 1, 1}, {9, 15, 3, 1}};
  for (const Row& row : rows) {
    module->setInt("expectedstatus", row.expected);
    module->setInt("step", row.step);
    // Last of the three, as it waits for the two sets before it and then overwrites the status.
    setStatus(row.status);
    EXPECT_EQ(module->nextStep(), row.next) << row.status << " " << row.expected << " " << row.step;
  }
  // Mode 4 gains bit 3, 4 + 8 = 12, while mode 1 has no load step and stays at 1. Mode 16 contains
  // bit 3 anyway, and the unknown mode 9 expects nothing.
  EXPECT_EQ(expectedStatusForMode(4, true), 12);
  EXPECT_EQ(expectedStatusForMode(1, true), 1);
  EXPECT_EQ(expectedStatusForMode(16, true), 13);
  EXPECT_EQ(expectedStatusForMode(9, false), 0);
}

TEST_F(ImpedanceModuleTest, LoadImpedanceFollowsTheMode) {
  setDevice("dev1000");
  module->setDouble("loads/0/r", 11);
  module->setDouble("loads/1/r", 22);
  module->setDouble("loads/2/r", 33);
  module->setDouble("loads/3/r", 44);
  // Entered after the device so that setting the device cannot replace them, and different from
  // the defaults so that a reset would show.
  for (const char* name : {"loads/0/c", "loads/1/c", "loads/2/c", "loads/3/c"}) {
    module->setDouble(name, 1e-13);
  }
  struct Row {
    std::int64_t mode;
    std::vector<ValuePair> targets;  // types 0 to 4
  };
  // The device's open capacitance of 2e-14 plus 6.57e-15 gives 2.657e-14. The 1e-13 entered for
  // load 1 takes no part in it.
  const double krtOpenC = 2e-14 + 6.57e-15;
  // Mode 8 uses the entered values for types 0 to 3. Mode 7 takes an ideal short and open, 0 and
  // 1e18 Ohm, and keeps the entered loads; the change from 8 to 7 leaves the capacitances alone.
  const Row rows[] = {
      {8, {{11, 1e-13}, {22, 1e-13}, {33, 1e-13}, {44, 1e-13}, {0, 0}}},
      {7, {{0, 0}, {1e18, 0}, {33, 1e-13}, {44, 1e-13}, {0, 0}}},
  };
  for (const Row& row : rows) {
    module->setInt("mode", row.mode);
    // loadImpedance is called directly, so the mode must have been applied before.
    module->getInt("mode");
    for (std::int64_t type = 0; type < 5; ++type) {
      EXPECT_EQ(module->loadImpedance(type), row.targets[type]) << row.mode << " " << type;
    }
  }
  module->setInt("mode", 16);
  module->getInt("mode");
  EXPECT_EQ(module->loadImpedance(0), ValuePair(0, 0));
  EXPECT_EQ(module->loadImpedance(1), ValuePair(5e10, krtOpenC));
  EXPECT_EQ(module->loadImpedance(2).first, 33);
  EXPECT_EQ(module->loadImpedance(4), ValuePair(0, 0));
}

TEST_F(ImpedanceModuleTest, AKrtDeviceSetsItsTablesAndReportsAStopAboveItsMaximum) {
  setDevice("dev1000");
  EXPECT_EQ(module->deviceFamily(), family::krt);
  EXPECT_EQ(module->internalCombinations().size(), 16u);
  EXPECT_EQ(module->userCombinations().size(), 1u);
  EXPECT_TRUE(module->highImpedanceCombinations().empty());
  EXPECT_TRUE(module->internalOpenReference().empty());
  EXPECT_EQ(module->openCapacitance(), 2e-14);
  EXPECT_EQ(module->maxFrequency(), 5e7);
  EXPECT_EQ(module->getDouble("freq/start"), 1000.0);
  // The stop frequency stays at 100 MHz although the device ends at 50 MHz: the module reports the
  // conflict and does not lower the value.
  EXPECT_EQ(module->getDouble("freq/stop"), 1e8);
  EXPECT_EQ(module->stopFrequency(), 1e8);
  EXPECT_EQ(module->sampleCount(), 201);
  const std::vector<std::string> lines = texts();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Please choose a stop frequency below 50 MHz.");

  // Executing with a device publishes the messages and the status.
  module->execute();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Publishing happens on the module's thread some time after execute(), hence the polling.
  while (module->getString("message").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(module->getString("message"), module->messages().compose(false));
}

TEST_F(ImpedanceModuleTest, TvRevisionsChooseTheOpenCapacitanceAndReference) {
  test::LogCapture log;
  struct Row {
    const char* revision;
    double openCapacitance;
    const OpenReferenceSet* reference;
  };
  // The order of the rows matters: 1.5 is expected to keep 3.09e-13, which only the 1.3a row
  // before it sets. An empty revision and 2.0 are treated like 1.4.
  const Row rows[] = {
      {"1.4", 3.33e-13, &openReferenceSet14()}, {"", 3.33e-13, &openReferenceSet14()},
      {"2.0", 3.33e-13, &openReferenceSet14()}, {"1.3a", 3.09e-13, &openReferenceSet13()},
      // Keeps the capacitance it had.
      {"1.5", 3.09e-13, nullptr},
  };
  int n = 0;
  for (const Row& row : rows) {
    // Alternating the device makes each set a real change. Naming the same device again would not
    // show that the new revision is read.
    const std::string device = n++ % 2 == 0 ? "dev2345" : "dev2346";
    // The revision has to be in the model before the device is set, because it is taken over
    // during that set.
    on.server.model().store("/" + device + "/system/boardrevisions/0", std::string(row.revision));
    setDevice(device);
    EXPECT_EQ(module->openCapacitance(), row.openCapacitance) << row.revision;
    EXPECT_EQ(module->openReferenceSet(), row.reference) << row.revision;
    // Only five points of each set are known: never an uncorrected open.
    EXPECT_TRUE(module->internalOpenReference().empty()) << row.revision;
    EXPECT_EQ(module->internalCombinations().size(), 36u);
    EXPECT_EQ(module->userCombinations().size(), 3u);
    EXPECT_EQ(module->highImpedanceCombinations().size(), 6u);
  }
  EXPECT_TRUE(log.contains("Found hardware version 1.5. This should not happen. Please report."));
}

TEST_F(ImpedanceModuleTest, TvStopFrequencyIsTheSmallerOfItsMaximumAndTenMegahertz) {
  // Raised far above 10 MHz so that the fixed bound decides for this device, while for dev2345 its
  // own 5 MHz does.
  on.server.model().setProperty("dev2346", "maxfreq", 5e8);
  for (const auto& [device, stop] : {std::pair<const char*, double>{"dev2345", 5e6}, {"dev2346", 1e7}}) {
    setDevice(device);
    EXPECT_EQ(module->getDouble("freq/stop"), stop) << device;
    EXPECT_EQ(module->stopFrequency(), stop) << device;
    EXPECT_EQ(module->getDouble("freq/start"), 80.0) << device;
    EXPECT_EQ(module->startFrequency(), 80.0) << device;
  }
  // The stop frequency was picked within the device's maximum, so there is no complaint about it.
  EXPECT_TRUE(texts().empty());
}

TEST_F(ImpedanceModuleTest, TheSameDeviceAgainKeepsTheStatusAnotherClearsIt) {
  setDevice("dev2345");
  setStatus(3);
  setDevice("dev2345");
  EXPECT_EQ(module->getInt("status"), 3);
  setDevice("dev1000");
  EXPECT_EQ(module->getInt("status"), 0);
  // The tables are replaced, not extended: none of the 36, 3 and 6 combinations of the TV device
  // remain.
  EXPECT_EQ(module->internalCombinations().size(), 16u);
  EXPECT_EQ(module->userCombinations().size(), 1u);
  EXPECT_TRUE(module->highImpedanceCombinations().empty());
}

// A device without an impedance unit ends the worker at its first look at
// the device's impedance mode, after the device's family was taken.
TEST_F(ImpedanceModuleTest, OtherFamiliesHaveNoCombinationsAndNoImpedanceUnit) {
  struct Case {
    const char* device;
    const char* logged;
  };
  for (const Case& c : {Case{"dev3000", "Impedance Analyzer not implemented for PLX device family"},
                        Case{"dev12000", "Illegal device type"}}) {
    test::LogCapture log;
    // The worker ends with an error here. A carrier and a module of its own keep that error away
    // from the fixture's module.
    threading::ExceptionCarrier ownCarrier{16};
    auto other = std::make_shared<StatusSettableModule>(ownCarrier, *on.session, "", "");
    other->start();
    other->setInt("mode", 7);
    other->getInt("mode");
    other->setString("device", c.device);
    // Setting the mode to the value it already has changes nothing, so repeating it serves only to
    // collect the worker's error.
    const std::string reason = firstFailure([&] { other->setInt("mode", 7); });
    EXPECT_NE(reason.find(std::string("/") + c.device + "/imps/0/mode"), std::string::npos) << reason;
    other->requestStop();
    other->join();
    EXPECT_TRUE(log.contains(c.logged)) << c.device;
    EXPECT_TRUE(other->internalCombinations().empty()) << c.device;
    EXPECT_TRUE(other->userCombinations().empty()) << c.device;
    // Neither the module's initial 10 kHz nor a leftover: the family's sweep was taken over before
    // the worker failed.
    EXPECT_EQ(other->stopFrequency(), 1e8) << c.device;
  }
}

// Guards against a set that waited out its whole limit and failed with a
// time-out while the ended worker's error waited for the call after it.
TEST_F(ImpedanceModuleTest, ACallAfterTheWorkerEndedOnADeviceWithoutImpedanceGivesTheReason) {
  // No read follows, so the failure may show up in either call of the loop below.
  module->setString("device", "dev3000");
  const std::string first = firstFailure([&] {
    module->setDouble("freq/start", 20.0);
    module->getDouble("freq/start");
  });
  EXPECT_NE(first.find("/dev3000/imps/0/mode"), std::string::npos) << first;
  // The reason is handed over once. Calls after that report only that the worker has ended.
  const std::string later = firstFailure([&] { module->setDouble("freq/start", 30.0); });
  EXPECT_NE(later.find("has ended"), std::string::npos) << later;
}

TEST_F(ImpedanceModuleTest, IsMadeByTheFactoryUnderItsName) {
  EXPECT_EQ(moduleTypeFromName("impedanceModule", kCFrontEnd), 9);
  const std::shared_ptr<CoreModule> made = createModule(9, carrier, *on.session, "", "");
  // The number alone would not show that the right class was made, hence the cast.
  ASSERT_NE(std::dynamic_pointer_cast<ImpedanceModule>(made), nullptr);
  EXPECT_EQ(made->getInt("freq/samplecount"), 201);
  made->requestStop();
  made->join();
}

}  // namespace
}  // namespace qvn

namespace qvn {
namespace {

// The same module, its waits shortened, on the KRT or TV device.
class ImpedanceDriveTest : public ImpedanceModuleTest {
 protected:
  // Waits of 1 ms keep the tests quick without changing the order of the steps.
  ImpedanceDriveTest() { module->setWaits({std::chrono::milliseconds(1), std::chrono::milliseconds(1)}); }

  // std::get throws if the node holds another type, so a value written with the wrong type fails
  // the test as well.
  double serverDouble(const std::string& path) { return std::get<double>(on.modelValue(path)); }
  std::int64_t serverInt(const std::string& path) { return std::get<std::int64_t>(on.modelValue(path)); }
  void store(const std::string& path, const simserver::NodeValue& value) { on.server.model().store(path, value); }
  // Whether "loads/2/r" takes the value within 10 s.
  bool thirdLoadBecomes(double value) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The load changes on the module's thread after it has noticed the new terminal mode, so a
    // single read could come too early.
    while (module->getDouble("loads/2/r") != value) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
};

TEST_F(ImpedanceDriveTest, KrtDriveSetsRangesAndAmplifierAndBoundsTheAmplitude) {
  test::LogCapture log;
  setDevice("dev1000");
  const RangeCombination c = module->internalCombinations()[5];  // 1 V, 0.001 A, gain 1000
  store("/dev1000/sigouts/0/amplitudes/0", 1.0);
  // A nonzero offset makes the reset to 0 visible, both in the node and in the log.
  store("/dev1000/keltas/0/tamp/0/offset", 0.5);
  // Both bounds are 0.525 V; in single precision the current range is a little larger.
  const double bound = 0.5 * c.voltageRange * 1050.0 / 1000.0;
  // The load of 1000 Ohm is in series with 50 Ohm. Half the current range through both gives 0.5 *
  // 0.001 * 1050 = 0.525 V, as does half the voltage range scaled by 1050 / 1000.
  EXPECT_NEAR(0.5 * c.currentRange * 1050.0, bound, 1e-7);
  EXPECT_EQ(module->prepareTraceDrive(c, 1000), bound);
  EXPECT_EQ(serverDouble("/dev1000/sigouts/0/amplitudes/0"), bound);
  EXPECT_EQ(serverInt("/dev1000/keltas/0/tamp/0/currentgain"), 1000);
  EXPECT_EQ(serverInt("/dev1000/keltas/0/tamp/0/voltagegain"), 1);
  EXPECT_EQ(serverDouble("/dev1000/keltas/0/tamp/0/offset"), 0.0);
  EXPECT_EQ(serverDouble("/dev1000/sigins/0/range"), 1.0);
  EXPECT_EQ(serverDouble("/dev1000/sigins/1/range"), 1.0);
  // The input sees the current after the amplifier: 0.001 A times the gain of 1000 is a range of 1
  // V.
  EXPECT_EQ(module->currentRangeSet(), 1.0f);
  EXPECT_TRUE(log.contains("Changed TA offset from 0.5 to 0"));

  // Equal gains and offset are not written: a refused write would throw.
  on.server.model().refuseSets("/dev1000/keltas");
  // The first call left its own bound in this node. Starting again from 1 V makes the new bound
  // the deciding one.
  store("/dev1000/sigouts/0/amplitudes/0", 1.0);
  // A short: no voltage bound.
  EXPECT_EQ(module->prepareTraceDrive(c, 0), 0.5 * c.currentRange * 50.0);
  // Needed before the gain is changed further down, which writes to the nodes refused until now.
  on.server.model().allowSets();

  // INTERNAL starts from 0.3 V whatever the device's amplitude.
  module->setInt("mode", 16);
  module->getInt("mode");
  store("/dev1000/sigouts/0/amplitudes/0", 1.0);
  // 0.3 V lies under the bound of 0.525 V for this combination, so it is used as it is.
  EXPECT_EQ(module->prepareTraceDrive(c, 1000), 0.3);
  EXPECT_EQ(serverDouble("/dev1000/sigouts/0/amplitudes/0"), 0.3);
  EXPECT_TRUE(log.contains("Current input range set to 1, voltage input range set to 1."));
  const RangeCombination gain10 = module->internalCombinations()[12];
  module->prepareTraceDrive(gain10, 1000);
  EXPECT_EQ(serverInt("/dev1000/keltas/0/tamp/0/voltagegain"), 10);
  // Both gains enter the current input's range: 1e-5 A * 1000 * 10 = 0.1 V. The comparison is in
  // single precision because the ranges are.
  EXPECT_FLOAT_EQ(static_cast<float>(serverDouble("/dev1000/sigins/0/range")), 1e-5f * 1000 * 10);
}

TEST_F(ImpedanceDriveTest, TvDriveSetsBothInputsAndTheOutputRange) {
  setDevice("dev2345");
  const RangeCombination c = module->userCombinations()[1];  // 3 V, 1e-4 A
  // 100 Ohm are in series with the load here: 0.9 * 1e-4 A * 1100 Ohm = 0.099 V.
  const double bound = 0.9 * c.currentRange * 1100.0;
  EXPECT_EQ(module->prepareTraceDrive(c, 1000), bound);
  EXPECT_EQ(serverDouble("/dev2345/sigouts/0/amplitudes/0"), bound);
  // The output range leaves the same margin, so that the amplitude fills 90 % of it: 0.099 / 0.9 =
  // 0.11 V.
  EXPECT_EQ(serverDouble("/dev2345/sigouts/0/range"), bound / 0.9);
  EXPECT_EQ(serverDouble("/dev2345/currins/0/range"), static_cast<double>(c.currentRange));
  EXPECT_EQ(serverDouble("/dev2345/sigins/0/range"), 3.0);
  // A large load: the voltage bound 0.9 x 3 V x (R + 100) / R is the smaller one.
  const RangeCombination big = module->userCombinations()[0];
  // The drive starts from the amplitude found on the device, and the call before left 0.099 V
  // there. Without a higher start the voltage bound of about 2.7 V would not be reached.
  store("/dev2345/sigouts/0/amplitudes/0", 5.0);
  EXPECT_EQ(module->prepareTraceDrive(big, 1e6), 0.9 * 3.0 * (1e6 + 100) / 1e6);
  EXPECT_EQ(module->voltageRangeSet(), 3.0f);
}

TEST_F(ImpedanceDriveTest, SnapshotReadsTheImpedanceSettings) {
  setDevice("dev2345");
  store("/dev2345/imps/0/mode", std::int64_t{1});
  store("/dev2345/imps/0/auto/inputrange", std::int64_t{0});
  store("/dev2345/system/impedance/calib/cablelength", 2.5);
  store("/dev2345/imps/0/calib/internal/enable", std::int64_t{0});
  store("/dev2345/imps/0/calib/user/enable", std::int64_t{1});
  store("/dev2345/imps/0/voltage/invert", std::int64_t{1});
  // The two input selections differ, and only one of the two inverts is set, so a swap of current
  // and voltage would be noticed.
  store("/dev2345/imps/0/current/inputselect", std::int64_t{8});
  store("/dev2345/imps/0/voltage/inputselect", std::int64_t{9});
  module->snapshotDeviceSettings();
  const SavedDeviceSettings& saved = module->savedSettings();
  EXPECT_TRUE(saved.saved);
  EXPECT_EQ(saved.impedanceMode, 1);
  EXPECT_EQ(saved.autoInputRange, 0);
  EXPECT_EQ(saved.cableLength, 2.5);
  EXPECT_EQ(saved.internalEnable, 0);
  EXPECT_EQ(saved.userEnable, 1);
  EXPECT_TRUE(saved.voltageInvert);
  EXPECT_FALSE(saved.currentInvert);
  EXPECT_EQ(saved.currentInputSelect, 8u);
  EXPECT_EQ(saved.voltageInputSelect, 9u);
}

TEST_F(ImpedanceDriveTest, TheThirdLoadFollowsTheTerminalMode) {
  // The usual value for mode 1 while the device is in mode 0, which shows that the first look only
  // records the mode.
  module->setDouble("loads/2/r", 100000);
  setDevice("dev2345");
  module->execute();
  // The worker must have seen each mode before the next: a change it missed
  // leaves the load as it was, as if the mode had not changed.
  // The first look, in mode 0, changes nothing.
  ASSERT_TRUE(module->waitForPass());
  EXPECT_EQ(module->getDouble("loads/2/r"), 100000.0);
  // Mode 1 leaves 100000; back in mode 0 it becomes 1000.
  store("/dev2345/imps/0/mode", std::int64_t{1});
  ASSERT_TRUE(module->waitForPass());
  EXPECT_EQ(module->getDouble("loads/2/r"), 100000.0);
  store("/dev2345/imps/0/mode", std::int64_t{0});
  // A real change from 1 to 0 exchanges the usual values: 100000 becomes 1000, and the next change
  // turns it back.
  EXPECT_TRUE(thirdLoadBecomes(1000));
  store("/dev2345/imps/0/mode", std::int64_t{1});
  EXPECT_TRUE(thirdLoadBecomes(100000));
  store("/dev2345/imps/0/mode", std::int64_t{0});
  EXPECT_TRUE(thirdLoadBecomes(1000));
  // 500 is neither of the two usual values, so it counts as the user's choice and survives the
  // mode change.
  module->setDouble("loads/2/r", 500);
  store("/dev2345/imps/0/mode", std::int64_t{1});
  ASSERT_TRUE(module->waitForPass());
  EXPECT_EQ(module->getDouble("loads/2/r"), 500.0);
}

// The device's terminal mode is followed at the next pass, executing or
// not: a finished module offers the usual third load for the next
// compensation.
TEST_F(ImpedanceDriveTest, TheThirdLoadFollowsTheTerminalModeWhileFinished) {
  // execute() is not called in this test, so any change of the load comes from a module that is
  // not executing.
  setDevice("dev2345");
  store("/dev2345/imps/0/mode", std::int64_t{1});
  EXPECT_TRUE(thirdLoadBecomes(100000));
  store("/dev2345/imps/0/mode", std::int64_t{0});
  EXPECT_TRUE(thirdLoadBecomes(1000));
  EXPECT_TRUE(module->finished());
}

TEST_F(ImpedanceDriveTest, OpenLimitsHoldOnlyWhileTheGuardLives) {
  test::LogCapture log;
  // Reads the eight entries back from the server, so the comparisons see what the device holds and
  // not what the guard believes it wrote.
  const auto table = [&](const char* terminals) {
    std::vector<ValuePair> limits;
    for (int n = 0; n < 8; ++n) {
      const std::string entry = std::string("/dev1000/system/impedance/freqlimit") + terminals + "/" + std::to_string(n);
      limits.push_back({serverDouble(entry + "/range"), serverDouble(entry + "/freq")});
    }
    return limits;
  };
  for (int n = 0; n < 8; ++n) {
    for (const char* terminals : {"4t", "2t"}) {
      const std::string entry = std::string("/dev1000/system/impedance/freqlimit") + terminals + "/" + std::to_string(n);
      // Each entry gets its own nonzero pair, so the restored, open and zero entries can be told
      // apart.
      store(entry + "/range", 1.0 / (n + 1));
      store(entry + "/freq", 1000.0 * (n + 1));
    }
  }
  const std::vector<ValuePair> saved = table("4t");
  // The tables differ in one place: the two-terminal one has an extra entry for 1e-4 A, which
  // moves the 1e-5 entry back by one.
  const std::vector<ValuePair> open4T{{0.01, 1e7}, {0.001, 3e5}, {1e-5, 2000}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}};
  const std::vector<ValuePair> open2T{{0.01, 1e7}, {0.001, 3e5}, {1e-4, 5e4}, {1e-5, 2000}, {0, 0}, {0, 0}, {0, 0}, {0, 0}};
  try {
    SetOpenFreqLimits guard(*on.session, "dev1000");
    EXPECT_EQ(table("4t"), open4T);
    EXPECT_EQ(table("2t"), open2T);
    // Leaving the block by an exception destroys the guard before the handler runs, so the tables
    // are restored by the time they are compared.
    throw std::runtime_error("measurement failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(table("4t"), saved);
  EXPECT_EQ(table("2t"), saved);

  {
    SetOpenFreqLimits guard(*on.session, "dev1000");
    // Refused only once the guard exists: its own writes succeed and just the restoring fails,
    // which must be logged and not thrown out of the destructor.
    on.server.model().refuseSets("/dev1000/raw/impedance/calib/freqlimit2t/3");
  }
  on.server.model().allowSets();
  EXPECT_TRUE(log.contains("SetOpenFreqLimits: Could not restore original Frequency Limits to nodes."));
  const std::vector<ValuePair> partly4T = table("4t");
  const std::vector<ValuePair> partly2T = table("2t");
  // Entries are restored in turn, four-terminal before two-terminal at each index, up to the first
  // refusal. With 2t/3 refused, 4t/3 and 2t/2 are back, while 2t/3 and 4t/4 still hold the open
  // values.
  EXPECT_EQ(partly4T[3], saved[3]);
  EXPECT_EQ(partly2T[2], saved[2]);
  // The rest stays as the open measurement left it.
  EXPECT_EQ(partly2T[3], open2T[3]);
  EXPECT_EQ(partly4T[4], open4T[4]);
}

}  // namespace
}  // namespace qvn

namespace qvn {
namespace {

using Z = std::complex<double>;

// Sweep results of three points for the TV device dev2345: impedance Z =
// (10 + i, i), voltage (i, 1), current (2, i) at point i.
struct SweepResults {
  // The values differ between signals and points, so a stored number shows which signal and which
  // index it came from.
  SweepResults() {
    CoreSweeperWave impedance(2, 3, 0, 0, 0);
    CoreSweeperWave voltage(4, 3, 0, 0, 0);
    CoreSweeperWave current(4, 3, 0, 0, 0);
    for (std::size_t i = 0; i < 3; ++i) {
      impedance.doubleSignal("grid")[i] = 100.0 * (i + 1);
      impedance.doubleSignal("realz")[i] = 10.0 + i;
      impedance.doubleSignal("imagz")[i] = static_cast<double>(i);
      voltage.doubleSignal("x")[i] = static_cast<double>(i);
      voltage.doubleSignal("y")[i] = 1.0;
      current.doubleSignal("x")[i] = 2.0;
      current.doubleSignal("y")[i] = static_cast<double>(i);
    }
    // Replaces the last current sample, to show that a gap in the data is carried into the result.
    current.doubleSignal("y")[2] = std::nan("");
    map[kImpedance] = std::make_shared<qvData<CoreSweeperWave>>(false, impedance);
    map[kVoltage] = std::make_shared<qvData<CoreSweeperWave>>(false, voltage);
    map[kCurrent] = std::make_shared<qvData<CoreSweeperWave>>(false, current);
  }
  // These paths belong to dev2345, so the module has to be set to that device for the results to
  // be found.
  static constexpr const char* kImpedance = "/dev2345/imps/0/sample";
  static constexpr const char* kVoltage = "/dev2345/demods/2/sample";
  static constexpr const char* kCurrent = "/dev2345/demods/0/sample";
  PathNodeMap map;
};

class TraceStoreTest : public ImpedanceModuleTest {
 protected:
  TraceStoreTest() {
    // The combinations exist only after the device is set, so the order of these two lines
    // matters.
    setDevice("dev2345");
    combination = module->userCombinations()[0];
  }
  ImpedanceCalibTrace& store(std::int64_t step, bool twoTerminal = false, bool validate = false) {
    // A fresh trace per call leaves nothing of an earlier step behind. It also means the reference
    // returned is good only until the next call, so a trace has to be checked before another is
    // stored.
    module->calibration().traces.assign(1, ImpedanceCalibTrace("", 3));
    module->storeTraceResult(results.map, step, 0, combination, twoTerminal, 0.5, {0, 0}, validate);
    return module->calibration().traces[0];
  }
  // Looks at the first point only: a new trace holds NaN until a step fills the slot.
  static bool unmeasured(const ComplexList& slot) { return std::isnan(slot[0].real()); }

  SweepResults results;
  RangeCombination combination;
};

TEST_F(TraceStoreTest, EachStepFillsItsSlots) {
  ImpedanceCalibTrace& shortTrace = store(0);
  EXPECT_EQ(shortTrace.frequency, (std::vector<double>{100, 200, 300}));
  // The short fills slot 0 with the impedance, slot 3 with the voltage and slot 4 with the 0.5 V
  // passed to store divided by the current.
  EXPECT_EQ(shortTrace.zData[0], (ComplexList{{10, 0}, {11, 1}, {12, 2}}));
  EXPECT_EQ(shortTrace.zData[3], (ComplexList{{0, 1}, {1, 1}, {2, 1}}));
  // At the first point the current is 2 + 0i, so 0.5 / 2 = 0.25.
  EXPECT_EQ(shortTrace.zData[4][0], Z(0.25, 0));
  EXPECT_EQ(shortTrace.zData[4][1], 0.5 / Z(2, 1));
  // A NaN in the imaginary part of the current alone makes both parts of the quotient NaN.
  EXPECT_TRUE(std::isnan(shortTrace.zData[4][2].real()) && std::isnan(shortTrace.zData[4][2].imag()));
  EXPECT_TRUE(unmeasured(shortTrace.zData[1]) && unmeasured(shortTrace.zData[2]) && unmeasured(shortTrace.zData[5]));

  const ImpedanceCalibTrace& openTrace = store(1);
  // The open keeps just its impedance; neither voltage nor current is stored for it.
  EXPECT_EQ(openTrace.zData[1][2], Z(12, 2));
  for (std::size_t slot : {0u, 2u, 3u, 4u, 5u}) {
    EXPECT_TRUE(unmeasured(openTrace.zData[slot])) << slot;
  }
  const ImpedanceCalibTrace& loadTrace = store(3);
  // Step 3 writes to the same slots as step 2: impedance in slot 2 and 0.5 V over current in slot
  // 5.
  EXPECT_EQ(loadTrace.zData[2][1], Z(11, 1));
  EXPECT_EQ(loadTrace.zData[5][0], Z(0.25, 0));
  EXPECT_TRUE(unmeasured(loadTrace.zData[0]) && unmeasured(loadTrace.zData[4]));

  // Two-terminal INTERNAL traces keep the impedance in the two-terminal slots; the open stores nothing.
  module->setInt("mode", 16);
  module->getInt("mode");
  // Slots 4 and 5 change their meaning here: they take the impedance itself, 11 + i at the second
  // point, and not the quotient of voltage and current.
  EXPECT_EQ(store(0, true).zData[4][1], Z(11, 1));
  EXPECT_TRUE(unmeasured(store(0, true).zData[0]));
  EXPECT_EQ(store(2, true).zData[5][2], Z(12, 2));
  const ImpedanceCalibTrace& open2T = store(1, true);
  // The frequencies are written even though no slot is filled.
  EXPECT_EQ(open2T.frequency[0], 100.0);
  for (const ComplexList& slot : open2T.zData) {
    EXPECT_TRUE(unmeasured(slot));
  }
}

TEST_F(TraceStoreTest, AStoredTraceIsValidated) {
  test::LogCapture log;
  module->setDouble("validation", 1);
  // Makes sure the validation level is applied before storeTraceResult is called directly.
  module->getInt("mode");
  try {
    store(0, false, true);
    ADD_FAILURE() << "a 10 Ohm short passed";
  } catch (const Exception& e) {
    // The exception text is general. The measured value is found only in the module's messages.
    EXPECT_EQ(std::string(e.what()), "Too big measurement value during calibration.");
  }
  ASSERT_FALSE(module->messages().entries().empty());
  // The real parts 10, 11 and 12 average to 11.00. Searching backwards from position 0 tests that
  // the text starts this way, whatever follows.
  EXPECT_EQ(module->messages().entries().back().text.rfind("Measurement Rs = 11.00 &#8486;", 0), 0u);
  // The data stay stored.
  EXPECT_EQ(module->calibration().traces[0].zData[0][0], Z(10, 0));
}

TEST_F(TraceStoreTest, UnusableSweepResultsFailTheTraceNamingThePath) {
  // Guards against a failure reported as success: a result that cannot be stored would otherwise
  // end the step as finished with its traces unmeasured.
  const auto failure = [&](const std::function<void(PathNodeMap&)>& damage) {
    SweepResults damaged;
    damage(damaged.map);
    // Starts each case from an unmeasured trace, so the checks in the handler can tell whether
    // anything was written before the failure.
    module->calibration().traces.assign(1, ImpedanceCalibTrace("", 3));
    try {
      module->storeTraceResult(damaged.map, 2, 0, combination, false, 0.5, {1000, 0}, false);
    } catch (const Exception& e) {
      // The results are checked before the first write: neither the frequencies nor the load slot
      // may be touched, even when only the current is unusable.
      EXPECT_TRUE(std::isnan(module->calibration().traces[0].frequency[0]));
      EXPECT_TRUE(unmeasured(module->calibration().traces[0].zData[2]));
      return std::string(e.what());
    }
    // Returned when nothing was thrown. It matches none of the expected texts, so a silent success
    // fails the test.
    return std::string("stored");
  };
  EXPECT_EQ(failure([](PathNodeMap& map) { map.erase(SweepResults::kCurrent); }),
            "The sweep gave no result for '/dev2345/demods/0/sample'.");
  EXPECT_EQ(failure([](PathNodeMap& map) {
              map[SweepResults::kVoltage] = std::make_shared<qvData<CoreDouble>>(false, CoreDouble(0, 1.0));
            }),
            "The sweep result of '/dev2345/demods/2/sample' is not a sweep wave.");
  EXPECT_EQ(failure([](PathNodeMap& map) {
              map[SweepResults::kImpedance] = std::make_shared<qvData<CoreSweeperWave>>(false);
            }),
            "The sweep result of '/dev2345/imps/0/sample' holds no data.");
  EXPECT_EQ(failure([](PathNodeMap& map) {
              map[SweepResults::kCurrent] =
                  std::make_shared<qvData<CoreSweeperWave>>(false, CoreSweeperWave(4, 2, 0, 0, 0));
            }),
            "The sweep result of '/dev2345/demods/0/sample' holds 2 points of 'x' where the trace has 3.");
}

TEST_F(ImpedanceModuleTest, TheInternalSweeperHasASessionOfItsOwn) {
  // A session shared with the module would let the sweeper's traffic and the module's own calls
  // get in each other's way.
  EXPECT_NE(&module->sweeperSession(), on.session.get());
  // The sweeper answers over that session: a device there chooses its sweep.
  module->sweeper().setString("sweep/device", "dev2345");
  EXPECT_EQ(module->sweeper().getString("sweep/device"), "dev2345");
  // One connection for the fixture's session and at least one more for the sweeper. The exact
  // number is left open.
  EXPECT_GE(on.server.connectionCount(), 2u);
}

}  // namespace
}  // namespace qvn
