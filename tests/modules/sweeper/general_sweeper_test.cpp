#include "modules/sweeper/general_sweeper.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/exception.hpp"
#include "foundation/threading/exception_carrier.hpp"
#include "dsp/demodulator_filter.hpp"
#include "modules/sweeper/basic_event_statistics.hpp"
#include "modules/sweeper/null_sweeper.hpp"
#include "modules/sweeper/sweeper_fixture.hpp"
#include "session/session_fixture.hpp"
#include "support/hold_point.hpp"
#include "support/log_capture.hpp"
#include "support/saved_files.hpp"
#include "support/test_folder.hpp"

namespace qvn {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StrEq;

using test::HeldSweeper;

simserver::SimServerOptions twoDevices() {
  simserver::SimServerOptions options;
  // A KRT, a PLX and a NORAX device, and a WMB device the general sweeper refuses.
  options.devices = {"dev2345:KRTLI", "dev8:PLXLI", "dev9:WMBLI", "dev8001:NORAX8"};
  options.properties = {"dev2345/maxfreq=600e6", "dev8/maxfreq=500e6", "dev8/minfreq=1e-3",
                        "dev2345/negativefreq=1", "dev8/negativefreq=0"};
  return options;
}

struct SweeperFixture : test::SweeperFixture {
  explicit SweeperFixture(const simserver::SimServerOptions& options = twoDevices())
      : test::SweeperFixture(options) {}

  // A read of a running sweep that waits for the held worker's hand-over.
  std::future<void> waitingRead() {
    sweeper->setString("device", "dev2345");
    sweeper->execute();
    holdWorker();
    auto reading = std::async(std::launch::async, [this] {
      PathNodeMap tree;
      sweeper->read(tree);
    });
    while (!sweeper->readWaiting()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return reading;
  }
};

TEST(GeneralSweeper, DefaultsClampsAndKeywords) {
  SweeperFixture f;
  GeneralSweeper& s = *f.sweeper;
  const std::pair<const char*, double> defaults[] = {
      {"start", 1000},           {"stop", 1000000},        {"samplecount", 100},
      {"bandwidthcontrol", 2},   {"omegasuppression", 60}, {"settling/inaccuracy", 0.01},
      {"settling/tc", 5},        {"averaging/time", 0.001}, {"historylength", 100000},
      {"loopcount", 1},          {"maxbandwidth", 1250000}, {"bandwidth", 100},
  };
  for (const auto& [name, value] : defaults) {
    EXPECT_EQ(s.getDouble(name), value) << name;
  }
  EXPECT_EQ(s.getString("gridnode"), "oscs/0/freq");
  EXPECT_TRUE(std::isnan(s.getDouble("remainingtime")));
  // The empty sweeper lists the same parameters.
  auto empty = std::make_shared<NullSweeper>(f.carrier);
  EXPECT_EQ(s.listNodes("sweep", 1), empty->listNodes("sweep", 1));
  EXPECT_EQ(s.listNodesJSON("sweep", 1), empty->listNodesJSON("sweep", 1));

  s.setInt("samplecount", 1);
  s.setInt("loopcount", 0);
  s.setDouble("settling/inaccuracy", 1);
  s.setString("bandwidthcontrol", "fixed");
  EXPECT_EQ(s.getInt("samplecount"), 2);
  EXPECT_EQ(s.getInt("loopcount"), 1);
  EXPECT_EQ(s.getDouble("settling/inaccuracy"), 0.1);
  EXPECT_EQ(s.getInt("bandwidthcontrol"), 1);
  EXPECT_THROW(s.setDouble("remainingtime", 5), Exception);
  EXPECT_EQ(s.progress(), 0.0);
}

TEST(GeneralSweeper, BandwidthOrderAndSettlingRules) {
  SweeperFixture f;
  GeneralSweeper& s = *f.sweeper;
  // A non-positive bandwidth is replaced on leaving auto mode...
  s.setDouble("bandwidth", -5);
  s.setInt("bandwidthcontrol", 1);
  EXPECT_EQ(s.getDouble("bandwidth"), 10);
  {
    // ...and sends fixed mode back to auto.
    test::LogCapture log(logging::warning);
    s.setDouble("bandwidth", 0);
    EXPECT_EQ(s.getInt("bandwidthcontrol"), 2);
    EXPECT_THAT(log.messages(),
                Contains(StrEq("Bandwidth is smaller or equal to zero. Will switch to auto "
                               "bandwidth mode. Set the bandwidth to a positive value to avoid "
                               "this message.")));
  }

  // With order 0 the inaccuracy leaves "settling/tc" alone.
  s.setDouble("settling/inaccuracy", 0.001);
  EXPECT_EQ(s.getDouble("settling/tc"), 5);

  // A fixed bandwidth keeps its time constant across an order change; the
  // first order chosen leaves it.
  s.setInt("bandwidthcontrol", 1);
  s.setDouble("bandwidth", 100);
  s.setInt("order", 4);
  EXPECT_EQ(s.getDouble("bandwidth"), 100);
  const double tc4 = DemodulatorFilter{4}.settlingTimeFactor(0.001);
  EXPECT_DOUBLE_EQ(s.getDouble("settling/tc"), tc4);
  s.setInt("order", 8);
  const double tc = DemodulatorFilter{4}.timeConstantToBandwidthNep(100);
  EXPECT_DOUBLE_EQ(s.getDouble("bandwidth"), DemodulatorFilter{8}.timeConstantToBandwidthNep(tc));
  EXPECT_LT(s.getDouble("bandwidth"), 100);

  test::LogCapture log(logging::warning);
  s.setDouble("settling/tc", 5);
  EXPECT_NEAR(s.getDouble("settling/inaccuracy"), std::exp(-5), 1e-15);
  EXPECT_THAT(log.text(), HasSubstr("Deprecated usage of tc settling time specification"));
}

TEST(GeneralSweeper, StartAndStopKeepTheirOrderAndTheDeviceLimits) {
  SweeperFixture f;
  GeneralSweeper& s = *f.sweeper;
  {
    test::LogCapture log(logging::warning);
    s.setDouble("stop", 1000);
    s.setDouble("start", 2000);
    EXPECT_EQ(s.getDouble("start"), 2000);
    EXPECT_DOUBLE_EQ(s.getDouble("stop"), 2000.01);
    EXPECT_THAT(log.messages(), Contains(StrEq("Sweep start value greater than or equal to stop "
                                               "value. Will adjust stop value.")));
  }

  // Without negative frequencies (dev8), minimum 1e-3 Hz, maximum 500 MHz.
  s.setString("device", "dev2345,dev8");
  s.setDouble("stop", 1e6);
  struct Case {
    const char* name;
    double value;
    double start;
    double stop;
  };
  const Case cases[] = {
      {"start", -5, 10, 1e6},
      {"start", 700e6, 500e6 - 0.01, 500e6},
      {"stop", 1e6, 1e6 - 0.01, 1e6},
  };
  s.setDouble("start", 1000);
  for (const Case& c : cases) {
    s.setDouble(c.name, c.value);
    EXPECT_DOUBLE_EQ(s.getDouble("start"), c.start) << c.name << " " << c.value;
    EXPECT_DOUBLE_EQ(s.getDouble("stop"), c.stop) << c.name << " " << c.value;
  }
  // A negative stop is repaired by the order rule against the minimum.
  s.setDouble("start", 1000);
  s.setDouble("stop", -5);
  EXPECT_DOUBLE_EQ(s.getDouble("start"), 1e-3);
  EXPECT_DOUBLE_EQ(s.getDouble("stop"), 1e-3 + 0.01);

  // With negative frequencies (dev2345 alone): the magnitude is clamped.
  s.setString("device", "dev2345");
  s.setDouble("stop", 1e6);
  s.setDouble("xmapping", 1);
  s.setDouble("start", -700e6);
  EXPECT_DOUBLE_EQ(s.getDouble("start"), -600e6);
  // A grid through zero sweeps linearly with a fixed bandwidth.
  EXPECT_EQ(s.getInt("xmapping"), 0);
  EXPECT_EQ(s.getInt("bandwidthcontrol"), 1);
}

TEST(GeneralSweeper, DeviceListsGiveRecordsAndCombinedLimits) {
  SweeperFixture f;
  GeneralSweeper& s = *f.sweeper;
  // Sets reach the worker in order; a get waits for them.
  f.on.server.model().setProperty("dev8", "maxfreq", 60e6);
  s.setString("device", "dev2345,DEV8");
  s.setDouble("stop", 50e6);
  s.getDouble("stop");
  f.on.server.model().setProperty("dev8", "maxfreq", 500e6);
  s.setString("device", "dev8,dev2345");
  s.setString("device", "dev2345,DEV8");
  s.getDouble("stop");
  ASSERT_EQ(s.devices().size(), 2u);
  EXPECT_EQ(s.devices()[0].serial, "dev2345");
  EXPECT_EQ(s.devices()[1].serial, "DEV8");
  EXPECT_TRUE(s.devices()[0].isKrt);
  EXPECT_FALSE(s.devices()[1].isKrt);
  for (const DeviceRecord& record : s.devices()) {
    EXPECT_DOUBLE_EQ(record.timeBase, 1 / 60e6);
    EXPECT_DOUBLE_EQ(record.frequencyResolution, 2 * 60e6 * std::pow(2.0, -48));
  }
  EXPECT_EQ(s.maxFrequency(), 500e6);
  EXPECT_EQ(s.minFrequency(), 1e-3);
  EXPECT_FALSE(s.negativeFrequencySupported());
  EXPECT_GT(s.minTimeConstant(), 0);
  // Lowered to a smaller maximum.
  EXPECT_EQ(s.getDouble("stop"), 50e6);
  f.on.server.model().setProperty("dev8", "maxfreq", 40e6);
  s.setString("device", "dev8");
  EXPECT_EQ(s.getDouble("stop"), 40e6);
  s.setString("device", "dev2345,DEV8");
  s.getDouble("stop");

  // A refused list keeps what the sweeper knew.
  for (const char* refused : {"dev2345,dev9", "dev2345,,x"}) {
    s.setString("device", refused);
    EXPECT_THROW(s.getDouble("stop"), QVAPIException) << refused;
    ASSERT_EQ(s.devices().size(), 2u) << refused;
    EXPECT_EQ(s.devices()[1].serial, "DEV8");
    EXPECT_EQ(s.maxFrequency(), 40e6);
  }
}

TEST(GeneralSweeper, NoraxDevicesTakeTheirFrequencyResolutionFromTheSampleClock) {
  SweeperFixture f;
  GeneralSweeper& s = *f.sweeper;
  s.setString("device", "dev8001");
  s.getString("device");
  ASSERT_EQ(s.devices().size(), 1u);
  EXPECT_DOUBLE_EQ(s.devices()[0].timeBase, 1 / 60e6);
  EXPECT_DOUBLE_EQ(s.devices()[0].frequencyResolution, 2.4e9 * 2 * std::pow(2.0, -48));
  f.on.session->setDouble(NodePath("/dev8001/system/clocks/sampleclock/freq"), 2.0e9);
  s.setString("device", "dev8,dev8001");
  s.getString("device");
  ASSERT_EQ(s.devices().size(), 2u);
  EXPECT_DOUBLE_EQ(s.devices()[0].frequencyResolution, 2 * 60e6 * std::pow(2.0, -48));
  EXPECT_DOUBLE_EQ(s.devices()[1].frequencyResolution, 2.0e9 * 2 * std::pow(2.0, -48));
}

TEST(GeneralSweeper, AServerWithoutDevicePropertiesWarnsPerDeviceAndKeepsTheStartingLimits) {
  simserver::SimServerOptions options;
  options.devices = {"dev2345:KRTLI", "dev8:PLXLI"};
  options.propertyNodes = false;
  SweeperFixture f(options);
  GeneralSweeper& s = *f.sweeper;
  test::LogCapture log(logging::warning);
  s.setString("device", "dev2345,dev8");
  s.getString("device");
  ASSERT_EQ(s.devices().size(), 2u);
  for (const DeviceRecord& record : s.devices()) {
    EXPECT_DOUBLE_EQ(record.timeBase, 1 / 60e6) << record.serial;
  }
  std::size_t warnings = 0;
  for (const std::string& message : log.messages()) {
    warnings += message.find("This warning is most likely triggered due an outdated Orvion Data "
                             "Server version.") != std::string::npos
                    ? 1
                    : 0;
  }
  EXPECT_EQ(warnings, 2u);
  EXPECT_EQ(s.maxFrequency(), 1e8);
  EXPECT_EQ(s.minFrequency(), 0);
  EXPECT_EQ(s.minTimeConstant(), 0);
  EXPECT_TRUE(s.negativeFrequencySupported());
  // The clamps stay on the device's side: an oscillator still keeps to its model's maximum.
  f.on.session->setDouble(NodePath("/dev8/oscs/0/freq"), 9e6);
  EXPECT_EQ(f.on.session->getDouble(NodePath("/dev8/oscs/0/freq")), 5e6);
}

TEST(GeneralSweeper, GridNodeKinds) {
  SweeperFixture f;
  GeneralSweeper& s = *f.sweeper;
  s.setString("gridnode", "/dev8/oscs/0/freq");
  EXPECT_EQ(s.getString("device"), "dev8");
  ASSERT_EQ(s.devices().size(), 1u);
  EXPECT_TRUE(s.gridIsOscFreq());
  for (const char* node : {"demods/0/phaseshift", "oscs/12/freq"}) {
    s.setString("gridnode", node);
    s.getString("gridnode");
    EXPECT_FALSE(s.gridIsOscFreq()) << node;
  }
  for (const char* bad : {"oscs/0/FREQ", "oscs/0.5/freq"}) {
    s.setString("gridnode", bad);
    try {
      s.getString("gridnode");
      ADD_FAILURE() << bad;
    } catch (const ApiNotFoundException& e) {
      EXPECT_EQ(static_cast<int>(e.errorCode()), 0x4003) << bad;
    }
  }
  s.setString("gridnode", "awgs/0/sweep/awgtrigs/2");
  EXPECT_EQ(s.getInt("awgcontrol"), 1);
  EXPECT_TRUE(s.gridIsAwgTrigger());
  EXPECT_EQ(s.awgTriggerMask(), 4096u);
}

TEST(GeneralSweeper, ProbingTheSmallestTimeConstantPutsTheSettingBack) {
  SweeperFixture f;
  GeneralSweeper& s = *f.sweeper;
  s.setString("device", "dev2345,dev8");
  s.getString("device");
  const NodePath tc("/dev8/demods/0/timeconstant");
  f.on.session->setDouble(tc, 0.01);
  const double before = f.on.session->getDouble(tc);
  const double smallest = s.probeMinTimeConstant(0);
  EXPECT_GT(smallest, 1e-12);
  EXPECT_EQ(f.on.session->getDouble(tc), before);
  // Devices without current inputs are passed over.
  EXPECT_NO_THROW(s.prepareCurrentInputs());
}

TEST(GeneralSweeper, SubscriptionsFlagUnitsAndTheirOrderNodes) {
  SweeperFixture f;
  GeneralSweeper& s = *f.sweeper;
  s.setString("device", "dev2345");
  s.subscribe("/dev2345/demods/2/sample");
  const DeviceRecord& record = s.devices().at(0);
  ASSERT_EQ(record.demods.size(), 3u);
  EXPECT_TRUE(record.demods[2].subscribed);
  const auto subscribed = f.on.session->listNodes(NodePaths(NodePath("/dev2345/demods/2")), 32);
  EXPECT_THAT(subscribed, Contains(StrEq("order")));

  s.unsubscribe("/dev2345/demods/2/sample");
  EXPECT_FALSE(s.devices().at(0).demods[2].subscribed);
  EXPECT_THAT(f.on.session->listNodes(NodePaths(NodePath("/dev2345/demods/2")), 32),
              ::testing::Not(Contains(StrEq("order"))));
  {
    test::LogCapture log(logging::warning);
    s.subscribe("/dev8/demods/0/sample");
    EXPECT_EQ(s.getString("device"), "dev2345,dev8");
    EXPECT_TRUE(log.contains("which is not in the active device list. Will add it"));
  }
  ASSERT_EQ(s.devices().size(), 2u);
  EXPECT_TRUE(s.devices()[1].demods.at(0).subscribed);

  s.unsubscribe("*");
  for (const DeviceRecord& r : s.devices()) {
    for (const DemodState& d : r.demods) {
      EXPECT_FALSE(d.subscribed) << r.serial;
    }
  }
}

// A server may list a unit number no device has; once it sized the unit
// states (10^8 demodulator states here). Numbers a device may have still
// grow them, as an index beyond the device's count does.
TEST(GeneralSweeper, AUnitNumberNoDeviceHasSizesNoUnitStates) {
  auto options = twoDevices();
  options.unitCopies = {"dev2345/demods/1023", "dev2345/demods/100000000"};
  SweeperFixture f(options);
  GeneralSweeper& s = *f.sweeper;
  s.setString("device", "dev2345");
  test::LogCapture log(logging::error);
  s.subscribe("/dev2345/demods/*/sample");
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{
                "The unit number in '/dev2345/demods/100000000/sample' is not below 1024, more "
                "units than a device has. The sweeper keeps no settings for this unit."});
  const DeviceRecord& record = s.devices().at(0);
  ASSERT_EQ(record.demods.size(), 1024u);
  for (std::size_t n : {std::size_t{0}, std::size_t{5}, std::size_t{1023}}) {
    EXPECT_TRUE(record.demods[n].subscribed) << n;
  }
  EXPECT_FALSE(record.demods[6].subscribed);
  EXPECT_THAT(f.on.session->listNodes(NodePaths(NodePath("/dev2345/demods/100000000")), 32),
              ::testing::Not(Contains(StrEq("order"))));

  s.unsubscribe("/dev2345/demods/*/sample");
  EXPECT_EQ(log.messages().size(), 1u) << log.text();
  EXPECT_FALSE(s.devices().at(0).demods[1023].subscribed);
}

std::size_t countOf(const std::vector<std::string>& messages, const std::string& message) {
  return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), message));
}

TEST(GeneralSweeper, UnsubscribingReleasesEachNodeOnceAndNamesWhatItCannot) {
  SweeperFixture f;
  GeneralSweeper& s = *f.sweeper;
  s.setString("device", "dev2345");
  s.subscribe("/dev2345/demods/2/sample");
  {
    // The hook once ran twice per node and released its own nodes twice.
    test::LogCapture log(logging::debug);
    s.unsubscribe("/dev2345/demods/2/sample");
    EXPECT_EQ(countOf(log.messages(), "Module: unsubscribed to /dev2345/demods/2/order"), 1u);
    EXPECT_EQ(countOf(log.messages(), "Module: unsubscribed to /dev2345/oscs/0/freq"), 1u);
  }
  EXPECT_FALSE(s.devices().at(0).demods.at(2).subscribed);

  // Paths the sweeper cannot place are named once; a node of a listed
  // device that was never subscribed is passed over silently.
  const std::pair<const char*, const char*> cases[] = {
      {"/dev8/demods/0/sample",
       "Tried to unsubscribe a node '/dev8/demods/0/sample' of device 'dev8' which is not found "
       "in the active device list."},
      {"/*/about/version",
       "Tried to unsubscribe a node '/*/about/version', but was not able to extract the device "
       "serial."},
      {"/dev2345/demods/5/sample", nullptr},
  };
  for (const auto& [path, record] : cases) {
    test::LogCapture log(logging::error);
    const char* const unsubscribed = path;
    EXPECT_NO_THROW(s.unsubscribe(unsubscribed)) << path;
    if (record != nullptr) {
      EXPECT_EQ(countOf(log.messages(), record), 1u) << log.text();
    } else {
      EXPECT_EQ(log.messages().size(), 0u) << log.text();
    }
  }
  EXPECT_EQ(s.getString("device"), "dev2345");
}

TEST(GeneralSweeper, ReadsHandOverWithTheWorker) {
  SweeperFixture f;
  HeldSweeper& s = *f.sweeper;
  // A finished sweeper's read empties the store.
  s.addResult("/dev8/demods/0/sample");
  PathNodeMap out;
  s.read(out);
  EXPECT_EQ(out.count("/dev8/demods/0/sample"), 1u);
  PathNodeMap again;
  s.read(again);
  EXPECT_EQ(again.count("/dev8/demods/0/sample"), 0u);

  // A running sweep's worker hands over a copy.
  s.setString("device", "dev2345");
  s.execute();
  s.addResult("/dev8/demods/1/sample");
  PathNodeMap running;
  s.read(running);
  EXPECT_EQ(running.count("/dev8/demods/1/sample"), 1u);

  // A held worker lets the read run out of time.
  s.setReadTimeout(std::chrono::milliseconds(50));
  f.holdWorker();
  PathNodeMap stalled;
  EXPECT_THAT([&] { s.read(stalled); },
              ::testing::ThrowsMessage<QVAPIException>(StrEq("Timeout during read.")));

}

// save() once wrote a MAT file whatever the save settings said.
TEST(GeneralSweeper, SaveWritesWithTheSaveSettings) {
  SweeperFixture f;
  HeldSweeper& s = *f.sweeper;
  s.setString("device", "dev2345");
  s.setString("save/directory", f.folder.path().string());
  s.setInt("save/fileformat", 1);
  s.addResult("/dev8/demods/0/sample");
  s.save("viasave");
  EXPECT_EQ(s.getString("save/filename"), "viasave");
  EXPECT_TRUE(test::waitForCsv(f.folder.path(), "viasave"));
}

// Holds the thread of a worker whose error escaped in the hand-over of that
// error until released: the worker has left its steps, its thread still runs.
class HeldCarrier : public threading::ExceptionCarrier {
 public:
  HeldCarrier() : ExceptionCarrier(16) {}
  void handleException(const std::exception_ptr& exception) override {
    ExceptionCarrier::handleException(exception);
    hold_.hold();
  }
  void awaitReached() { hold_.awaitReached(); }
  void release() { hold_.release(); }

 private:
  test::HoldPoint hold_;
};

// Guards against a read after a lost server coming back empty: it handed the
// sweep over only once the worker's thread had ended, waiting a second at
// most, and a loaded machine can take longer. The error ends the worker's
// steps for good, so the sweep is the caller's at once: the first call
// raises the error, the read after it brings what was measured.
TEST(GeneralSweeper, AReadAfterAnEscapedErrorBringsTheSweepWhileTheWorkersThreadEnds) {
  test::SessionOnSimServer on(twoDevices(), 6, std::chrono::seconds(5));
  test::TestFolder folder;
  HeldCarrier carrier;
  auto sweeper =
      std::make_shared<HeldSweeper>("sweep", carrier, *on.session, folder.path().string(), "");
  sweeper->start();
  sweeper->setString("device", "dev2345");
  sweeper->execute();
  sweeper->hold = true;
  while (!sweeper->holding) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  sweeper->addResult("/dev2345/demods/0/sample");
  sweeper->fail = true;
  carrier.awaitReached();
  PathNodeMap first;
  EXPECT_THAT([&] { sweeper->read(first); },
              ::testing::ThrowsMessage<QVAPIException>(StrEq("The server went away.")));
  PathNodeMap measured;
  sweeper->read(measured);
  EXPECT_EQ(measured.count("/dev2345/demods/0/sample"), 1u);
  PathNodeMap after;
  sweeper->read(after);
  EXPECT_EQ(after.count("/dev2345/demods/0/sample"), 0u);
  carrier.release();
  sweeper->join();
}

// Guards against a read that waits for the worker when an error ends it: it
// waited out its whole time-out (8 s) and came back empty. It raises the
// error as soon as the worker has ended, and the read after it brings the
// sweep.
TEST(GeneralSweeper, AReadWaitingWhenAnErrorEndsTheWorkerRaisesItAndTheNextBringsTheSweep) {
  SweeperFixture f;
  HeldSweeper& s = *f.sweeper;
  auto reading = f.waitingRead();
  s.addResult("/dev2345/demods/0/sample");
  s.fail = true;
  EXPECT_THAT([&] { reading.get(); },
              ::testing::ThrowsMessage<QVAPIException>(StrEq("The server went away.")));
  PathNodeMap measured;
  s.read(measured);
  EXPECT_EQ(measured.count("/dev2345/demods/0/sample"), 1u);
}

TEST(GeneralSweeper, AWorkerThatEndsDuringARead) {
  SweeperFixture f;
  HeldSweeper& s = *f.sweeper;
  test::LogCapture log(logging::warning);
  auto reading = f.waitingRead();
  s.requestStop();
  reading.get();
  EXPECT_TRUE(log.contains("Thread exited during transfer lock of sweeper."));
}

}  // namespace
}  // namespace qvn
