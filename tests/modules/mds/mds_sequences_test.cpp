/*
 * Checks the longer PLX and NORAX sequences in two ways. Most tests run a whole module against a
 * wired ring of simulated devices and compare messages, delays, timestamps and failure texts;
 * others step a strategy by hand, without a running module, to count exactly how many steps a wait
 * lasts. Wiring, measured delays and faults live in the server's model and outlast a single run,
 * so tests set them before the start and put them back where a later run depends on it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "modules/mds/mds_fixture.hpp"
#include "modules/mds/mds_strategies.hpp"
#include "support/log_capture.hpp"

// The PLX and NORAX sequences against simulated devices whose clocks stand
// still: ready bits and reference locks come at once unless a fault holds
// them back.

namespace qvn::test {
namespace {

// 137,438,953,472. The 64-bit operand is needed, because shifting a 32-bit int by 37 places is
// undefined.
constexpr std::int64_t kStampOffset = std::int64_t{1} << 37;

class MdsSequenceTest : public MdsModuleTest {
 protected:
  // The base class has built the server by now, so its model can be set, and no test body has
  // begun a sequence yet.
  MdsSequenceTest() { model().setMdsTiming({0, 0, 0.5}); }

  // A module that never runs: the test steps its strategy itself.
  std::shared_ptr<MultiDeviceSyncModule> drivenModule(const std::vector<std::string>& devices,
                                                      std::int32_t family) {
    auto driven = MultiDeviceSyncModule::create(carrier, *on.session, fastLimits());
    // The three lists run in parallel, with one entry per device at the same index. They are
    // filled here by hand because this module is neither started nor executed.
    for (const std::string& device : devices) {
      driven->deviceSubstitutions.emplace_back("device", device);
      driven->triggerDelays.emplace_back();
      driven->deviceFamilies.push_back(family);
    }
    return driven;
  }
  // Steps until the message reads the text (or begins with it); which step
  // that was, 0 when it never did.
  static int stepsUntil(MultiDeviceSyncStrategyBase& strategy, MultiDeviceSyncModule& m,
                        const std::string& message) {
    for (int step = 1; step <= 1000; ++step) {
      strategy.sync();
      // Looked at after the step, so a message that was already in place counts as step 1. The
      // prefix test lets callers leave out a changing tail such as a list of devices.
      if (m.getString("message").rfind(message, 0) == 0) {
        return step;
      }
    }
    return 0;
  }

  std::int64_t largestTime(const std::vector<std::string>& devices) {
    std::int64_t largest = 0;
    for (const std::string& d : devices) {
      largest = std::max(largest, modelInt("/" + d + "/status/time"));
    }
    return largest;
  }
  bool failedWith(const std::string& message) {
    return waitFor([&] {
      // All three are asked for in one look, since the module may set them at different moments
      // and one alone could be left from an earlier run.
      return module->getInt("start") == 0 && module->getInt("status") == -1 &&
             module->getString("message") == message;
    });
  }
  void stopAndWait(int number) {
    module->setInt("start", 0);
    // A failed assertion leaves this helper but not the test that called it.
    ASSERT_TRUE(waitFor([&] { return group(number, "locked") == 0; }));
  }
};

// Empty pieces are kept: "a,,b" gives three parts, and an empty text gives one empty part.
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> parts;
  std::string::size_type begin = 0;
  for (std::string::size_type comma; (comma = text.find(',', begin)) != std::string::npos;
       begin = comma + 1) {
    parts.push_back(text.substr(begin, comma - begin));
  }
  parts.push_back(text.substr(begin));
  return parts;
}

TEST_F(MdsSequenceTest, PlxDevicesSynchroniseAlongTheRing) {
  struct Case {
    const char* devices;
    std::vector<std::int64_t> measured;
    std::vector<std::int64_t> delays;
    std::vector<std::int64_t> stampOffsets;
  };
  // The first device gets no delay. Each other one gets the first device's measured delay plus
  // those of the devices after it in the list: with 30, 70 and 110 the third gets 30 and the
  // second 30 + 110. The stamp offsets grow by 8 per hop starting from the second device, so in a
  // ring of three they are 0 for the second, 8 for the third and 16 for the first.
  const Case cases[] = {
      {"dev2345,dev2346", {30, 70}, {0, 30}, {8, 0}},
      {"dev2345,dev2346,dev2347", {30, 70, 110}, {0, 30 + 110, 30}, {16, 0, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.devices);
    const std::vector<std::string> devices = split(c.devices);
    std::vector<std::pair<std::string, std::string>> ring;
    for (std::size_t i = 0; i < devices.size(); ++i) {
      // The remainder sends the last device back to the first, which closes the ring.
      ring.emplace_back(devices[i], devices[(i + 1) % devices.size()]);
    }
    model().setTriggerWiring(ring);
    std::vector<std::string> expected = {"Starting Multi-Device Sync.",
                                         "Wait until all devices are locked to external clock...",
                                         "Trigger line delay calibration...",
                                         "Measuring trigger line delay..."};
    for (std::size_t i = 0; i < devices.size(); ++i) {
      // Stored before the start, so the calibration finds the delay that the expected message
      // quotes.
      model().store("/" + devices[i] + "/raw/mds/measure", c.measured[i]);
      expected.push_back("Got delay of " + std::to_string(c.measured[i]) + " for device " +
                         std::to_string(i));
    }
    for (const char* message :
         {"Synchronizing slower clocks...", "Preparing to synchronize timestamps...",
          "Arming trigger...", "Synchronizing timestamps...", "Starting monitoring...",
          "Synchronization done. Monitoring..."}) {
      expected.emplace_back(message);
    }
    // Has to be read before the start, as the sequence gives the devices new times. The clock
    // stands still, so the value does not age in between.
    const std::int64_t m = largestTime(devices);
    LogCapture log(logging::debug);
    startSync(*module, 1, c.devices);
    ASSERT_TRUE(waitForStatus(*module, 2)) << module->getString("message");
    std::vector<std::string> seen;
    for (const std::string& message : log.messages()) {
      // Keeps the known messages and drops repeats in a row, so the comparison covers their order
      // and completeness, not how often one was set.
      if (std::find(expected.begin(), expected.end(), message) != expected.end() &&
          (seen.empty() || seen.back() != message)) {
        seen.push_back(message);
      }
    }
    EXPECT_EQ(seen, expected);
    for (std::size_t i = 0; i < devices.size(); ++i) {
      const std::string device = "/" + devices[i];
      EXPECT_EQ(modelInt(device + "/raw/mds/trigdelay"), c.delays[i]) << device;
      // In the ring of three the first device is loaded with the largest old time plus the offset
      // of 2 to the 37th plus 16, which puts every new time ahead of all the old ones.
      EXPECT_EQ(modelInt(device + "/raw/mds/timestamp"), m + kStampOffset + c.stampOffsets[i])
          << device;
      EXPECT_EQ(modelInt(device + "/raw/mds/index"), static_cast<std::int64_t>(i));
      EXPECT_EQ(modelInt(device + "/status/time"), modelInt("/" + devices[0] + "/status/time"));
    }
    // Releases the group, which the next ring uses again with other wiring.
    stopAndWait(1);
    EXPECT_EQ(modelInt("/dev2346/raw/mds/start"), 0) << "stopped";
  }
}

TEST_F(MdsSequenceTest, PlxFailuresKeepTheirMessage) {
  struct Case {
    const char* name;
    simserver::MdsFaults faults;
    const char* message;
  };
  // An error bit brings no text of its own: the message of the step under way stays in place, so
  // the second case fails while still reading "Measuring".
  const Case cases[] = {
      {"never ready", {true, false, false, 0, 0, {}},
       "Timeout during trigger cable delay calibration. Please check the trigger cables."},
      {"error bit", {false, false, false, 0, 0, 3}, "Measuring trigger line delay..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setFaults("dev2346", c.faults);
    startSync(*module, 2, "dev2345,dev2346");
    EXPECT_TRUE(failedWith(c.message)) << module->getString("message");
    EXPECT_TRUE(waitFor([&] { return group(2, "locked") == 0; }));
    EXPECT_EQ(group(2, "status"), -1);
    // Faults stay with the device until replaced; left in place, this one would spoil the next
    // case and the good run below.
    setFaults("dev2346", {});
  }

  startSync(*module, 2, "dev2345,dev2346");
  ASSERT_TRUE(waitForStatus(*module, 2));
  // Taken away after the sequence is complete, so it is the monitoring that has to notice, and it
  // names the device.
  model().store("/dev2346/system/extclk", std::int64_t{0});
  EXPECT_TRUE(failedWith("Lost external clock with dev2346."));
}

// A wait of T ms gives up after T/100 + 2 steps; the lock waits test 51
// (PLX) and 201 (NORAX) times.
TEST_F(MdsSequenceTest, WaitsAreCountedInSteps) {
  {
    auto driven = drivenModule({"dev2345", "dev2346"}, family::plx);
    // The strategy is given a bare pointer, so the module is declared first and outlives it.
    MultiDeviceSyncStrategyPLX plx(driven.get());
    setFaults("dev2346", {true, false, false, 0, 0, {}});
    ASSERT_EQ(stepsUntil(plx, *driven, "Trigger line delay calibration..."), 3);
    // By the rule above, 52 steps are a wait of 5000 ms: 5000 / 100 + 2. The steps are taken
    // without pauses, so the count is exact and the test does not last that long.
    EXPECT_EQ(stepsUntil(plx, *driven, "Timeout during trigger cable delay calibration."), 52);
    // After a time-out a step answers 2, where the first step of a sequence answers 1, as the
    // later blocks check.
    EXPECT_EQ(plx.sync(), 2);
  }
  {
    setFaults("dev2346", {});
    auto driven = drivenModule({"dev2345", "dev2346"}, family::plx);
    MultiDeviceSyncStrategyPLX plx(driven.get());
    // The calibration has to be over before acknowledgements are held back, or the sequence would
    // stall there instead of in the wait under test.
    ASSERT_GT(stepsUntil(plx, *driven, "Got delay of"), 0);
    // Acknowledgements from now on come only after the clock, standing
    // still, has moved 1000 s.
    model().setMdsTiming({1000, 0, 0.5});
    ASSERT_EQ(stepsUntil(plx, *driven, "Synchronizing slower clocks..."), 1);
    // 12000 / 100 + 2 steps.
    EXPECT_EQ(stepsUntil(plx, *driven, "Timeout during phase synchronization."), 122);
    EXPECT_EQ(plx.sync(), 2);
    // The blocks share one model, so the prompt acknowledgements are restored for those that
    // follow.
    model().setMdsTiming({0, 0, 0.5});
  }
  {
    setFaults("dev2346", {});
    auto driven = drivenModule({"dev2345", "dev2346"}, family::plx);
    MultiDeviceSyncStrategyPLX plx(driven.get());
    ASSERT_EQ(plx.sync(), 1);
    model().store("/dev2346/system/extclk", std::int64_t{0});
    // The 51 tests of the lock and one step more.
    EXPECT_EQ(stepsUntil(plx, *driven, "Timeout during external lock wait."), 52);
    EXPECT_EQ(driven->getString("message"),
              "Timeout during external lock wait. The following device(s) did not lock in "
              "time:\nDevice dev2346");
    EXPECT_EQ(plx.sync(), 2);
  }
  {
    auto driven = drivenModule({"dev8001", "dev8002"}, family::norax);
    MultiDeviceSyncStrategyNORAX norax(driven.get());
    ASSERT_EQ(norax.sync(), 1) << "the reference clocks are selected";
    setFaults("dev8002", {false, true, false, 0, 0, {}});
    // Here 201 tests and one step more.
    EXPECT_EQ(stepsUntil(norax, *driven, "Timeout during external lock wait."), 202);
    // Compares the last line alone, newline included, which names the device that did not lock.
    EXPECT_EQ(driven->getString("message").substr(driven->getString("message").rfind('\n')),
              "\nDevice dev8002");
    EXPECT_EQ(norax.sync(), 2);
  }
}

TEST_F(MdsSequenceTest, NoraxRingOfTwoSynchronisesAndLinksItsOscillators) {
  model().setTriggerWiring({{"dev8001", "dev8002"}, {"dev8002", "dev8001"}});
  model().store("/dev8001/raw/mds/measure", std::int64_t{50});
  model().store("/dev8002/raw/mds/measure", std::int64_t{90});
  startSync(*module, 3, "dev8001,dev8002");
  ASSERT_TRUE(waitForStatus(*module, 2)) << module->getString("message");
  EXPECT_EQ(module->getString("message"), "Synchronization done. Monitoring...");
  EXPECT_EQ(modelInt("/dev8001/raw/mds/index"), 0);
  EXPECT_EQ(modelInt("/dev8002/raw/mds/index"), 1);
  EXPECT_EQ(modelInt("/dev8001/raw/mds/trigdelay"), 0);
  // The measured delays add up to 140. Taking off the 90 of this device leaves 50, and the one hop
  // left to the end of the ring adds 3333.
  EXPECT_EQ(modelInt("/dev8002/raw/mds/trigdelay"), 50 + 3333);
  EXPECT_EQ(modelInt("/dev8002/raw/system/mds/mode"), 1);
  EXPECT_EQ(modelInt("/dev8001/status/time"), modelInt("/dev8002/status/time"));

  module->setInt("phasesync", 1);
  EXPECT_TRUE(waitFor(
      [&] { return module->getString("message") == "Osc phase sync done.\nMonitoring..."; }));
  // The pulse now reaches neither device.
  model().setTriggerWiring({{"dev8001", "dev8003"}});
  // The module has put phasesync back to 0 after the first request, so writing 1 again makes a new
  // one.
  module->setInt("phasesync", 1);
  EXPECT_TRUE(waitFor([&] {
    return module->getString("message") ==
           "Not all devices received sync. pulse, review cabling and retry!\nMonitoring...";
  }));
  EXPECT_EQ(modelInt("/dev8002/raw/mds/start"), 9);
  // A missed pulse fails the phase reset but not the synchronisation, so the module goes on
  // monitoring.
  EXPECT_EQ(module->getInt("status"), 2);

  model().store("/dev8002/system/clocks/referenceclock/source", std::int64_t{0});
  EXPECT_TRUE(failedWith("Lost external clock with dev8002."));
  EXPECT_EQ(modelInt("/dev8001/raw/system/mds/mode"), 0) << "stopped";
  module->finish();
  const auto& lines = on.sink.lines;
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    // The text is 25 characters long. Asking for a longer line first keeps the subtraction from
    // wrapping below zero. The node holds just its latest value, so the 18 is looked for among the
    // lines the sink has kept.
    return line.size() > 25 && line.compare(line.size() - 25, 25, "/dev8002/raw/mds/start 18") == 0;
  })) << "start 18 where the pulse was missed";
}

TEST_F(MdsSequenceTest, NoraxFailuresNameWhatWentWrong) {
  const std::string prefix = "Error: Check if devices are correctly connected! (";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> wiring;
    std::int64_t firstDelay;
    bool referenceStuck;
    std::string message;
  };
  const std::vector<std::pair<std::string, std::string>> ring = {
      {"dev8001", "dev8002"}, {"dev8002", "dev8003"}, {"dev8003", "dev8001"}};
  // The devices are listed as 8001, 8002, 8003. The first wiring visits all three but in the wrong
  // order, the second ends at 8002, and the third is back at 8001 after two. In the fourth,
  // 2147483647 plus two hops of 3333 gives the 2147490313 of the message.
  const Case cases[] = {
      {"wired in another order",
       {{"dev8001", "dev8003"}, {"dev8003", "dev8002"}, {"dev8002", "dev8001"}}, 0, false,
       prefix + "loop not closed)"},
      {"broken link", {{"dev8001", "dev8002"}}, 0, false, prefix + "no activity found)"},
      {"loop back early", {{"dev8001", "dev8002"}, {"dev8002", "dev8001"}}, 0, false,
       prefix + "the trigger chain returns to device 'dev8001' before reaching every device)"},
      {"delay beyond 32 bits", ring, std::numeric_limits<std::int32_t>::max(), false,
       "Error: The trigger delay of device 'dev8002' is out of range ('2147490313')."},
      {"reference never ready", ring, 0, true, "Timeout while waiting for extclock to be ready."},
  };
  // With the other two delays at zero, the first device's figure alone decides the sums.
  model().store("/dev8002/raw/mds/measure", std::int64_t{0});
  model().store("/dev8003/raw/mds/measure", std::int64_t{0});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model().setTriggerWiring(c.wiring);
    model().store("/dev8001/raw/mds/measure", c.firstDelay);
    if (c.referenceStuck) {
      // This fault is not taken back, so the case that uses it has to stay last in the table.
      setFaults("dev8003", {false, true, false, 0, 0, {}});
    }
    startSync(*module, 4, "dev8001,dev8002,dev8003");
    EXPECT_TRUE(failedWith(c.message)) << module->getString("message");
    // The next case starts on the same group, so it has to be free by then.
    EXPECT_TRUE(waitFor([&] { return group(4, "locked") == 0; }));
  }
}

// The delay of device j in a ring of n is total - cum + 3333 * (n - j), where total sums all
// measured delays and cum those of devices 1 to j. For the first case that is 140 - 90 + 3333 =
// 3383. A result that does not fit in 32 bits gives an empty optional instead of a wrapped number.
TEST_F(MdsSequenceTest, NoraxTriggerDelaysStayInThirtyTwoBits) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
  struct Case {
    std::int64_t total, n, j, cum;
    std::optional<std::int32_t> expected;
  };
  // The limits are tested from both sides: kMax - 3333 plus one hop is exactly kMax and one more
  // is refused; kMin - 3333 plus one hop is exactly kMin, and a cum of 3334 falls one below it.
  // The inputs are 64 bits wide, so these sums do not overflow on the way.
  const Case cases[] = {
      {140, 2, 1, 90, 3383},
      {kMax - 3333, 2, 1, 0, static_cast<std::int32_t>(kMax)},
      {kMax - 3332, 2, 1, 0, std::nullopt},
      {kMin, 3, 2, 3333, static_cast<std::int32_t>(kMin)},
      {kMin, 3, 2, 3334, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(noraxTriggerDelay(c.total, c.n, c.j, c.cum), c.expected) << c.total << " " << c.cum;
  }
}

}  // namespace
}  // namespace qvn::test
