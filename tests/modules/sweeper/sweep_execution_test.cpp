/*
 * Runs sweep executions against a simulated server and checks what they leave behind: refusals,
 * the choice between fast and synchronous mode, the filter nodes written and the time estimates.
 * The fixtures connect the device and select it; a test then writes device nodes directly into the
 * server model, sets sweeper parameters, subscribes and calls execute() followed by finish().
 * Results are read from two sides, the sweeper's accessors and the server's node values. Where log
 * text is checked, the capture is opened before the step that writes it.
 */
#include <cmath>
#include <string>
#include <variant>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dsp/demodulator_filter.hpp"
#include "foundation/exception.hpp"
#include "modules/sweeper/sweeper_fixture.hpp"
#include "support/log_capture.hpp"

namespace qvn {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

simserver::SimServerOptions tvDevice() {
  simserver::SimServerOptions options;
  options.devices = {"dev3456:TVLI"};
  return options;
}

// A TV device (dev3456) whose smallest time constant the sweeper must probe.
struct TvFixture : test::SweeperFixture {
  TvFixture() : test::SweeperFixture(tvDevice()) {
    // Zero is no usable minimum, so the sweeper has to find the value by writing time constants;
    // the probe test below counts those writes.
    on.connection->doubleAnswers["/dev3456/system/properties/mintimeconstant"] = [] {
      return 0.0;
    };
  }
};

// A sweeper on dev3456 that executes but never measures, so that the state
// an execution leaves on the server can be looked at.
struct ExecutionFixture : TvFixture {
  ExecutionFixture() {
    sweeper->commandsOnly = true;
    sweeper->setString("device", "dev3456");
    // The value is dropped; the read is there for its effect. An error of a parameter change
    // surfaces at the next read, as the refused grid node below shows.
    sweeper->getString("device");
  }

  // The node must hold a double: std::get throws std::bad_variant_access for another type, so
  // integer nodes such as order need serverInt().
  double serverDouble(const std::string& path) {
    return std::get<double>(on.modelValue(path));
  }
  std::int64_t serverInt(const std::string& path) {
    return std::get<std::int64_t>(on.modelValue(path));
  }
  // Past the sweeper's session, which its worker uses.
  void setOnServer(const std::string& path, const simserver::NodeValue& value) {
    on.server.model().write(on.server.model().find(path).at(0), value);
  }
};

std::size_t executions(const test::LogCapture& log) {
  std::size_t count = 0;
  for (const std::string& message : log.messages()) {
    count += message.rfind("Sweep execute", 0) == 0 ? 1 : 0;
  }
  return count;
}

TEST(SweepExecution, RefusesWhatCannotBeSwept) {
  TvFixture f;
  test::HeldSweeper& s = *f.sweeper;
  EXPECT_THAT([&] { s.execute(); },
              ThrowsMessage<QVAPIException>(StrEq(
                  "Device has not been set. The parameter 'device' must be set to a device ID in "
                  "order for the sweeper module to work.")));
  // Far from zero the stop the order rule gives is the start itself.
  s.setString("device", "dev3456");
  s.setString("gridnode", "demods/0/phaseshift");
  // Neighbouring doubles near 1e17 are 16 apart, so a small step added to the start rounds away
  // and start equals stop. The assertion below makes sure of that before the refusal is tested.
  s.setDouble("start", 1e17);
  ASSERT_EQ(s.getDouble("start"), s.getDouble("stop"));
  EXPECT_THAT([&] { s.execute(); }, ThrowsMessage<QVAPIException>(StrEq(
                                        "Sweep stop value is larger than start value.")));
  // A refused execution must not leave the sweeper looking as if it were running.
  EXPECT_TRUE(s.finished());
}

TEST(SweepExecution, FastModeNeedsASubscribedDemodulatorOnTheSweptOscillator) {
  struct Case {
    const char* gridNode;
    std::int64_t oscSelect;
    bool fast;
    const char* record;
  };
  // Row one: the grid node sweeps oscillator 1 and demodulator 0 is on oscillator 1, so the mode
  // is fast. Row two: the demodulator is on oscillator 0, so none is controlled by the sweep. Row
  // three: a phase shift is no oscillator frequency, so the subscription does not help.
  const Case cases[] = {
      {"oscs/1/freq", 1, true, "Oscillator index 1 for path oscs/1/freq"},
      {"oscs/1/freq", 0, false,
       "Sweeper will run in slower synchronous set mode. Enable controlled demodulators to get "
       "fast mode."},
      {"demods/0/phaseshift", 0, false,
       "Sweeper will run in slower synchronous set mode as sweep parameter is not a oscillator "
       "frequency."},
  };
  for (const Case& c : cases) {
    ExecutionFixture f;
    test::HeldSweeper& s = *f.sweeper;
    f.setOnServer("/dev3456/demods/0/oscselect", c.oscSelect);
    s.setString("gridnode", c.gridNode);
    s.subscribe("/dev3456/demods/0/sample");
    test::LogCapture log(logging::debug);
    s.execute();
    s.finish();
    EXPECT_EQ(s.fastMode(), c.fast) << c.gridNode << " " << c.oscSelect;
    EXPECT_EQ(s.devices().at(0).demods.at(0).active, c.fast) << c.gridNode;
    EXPECT_THAT(log.messages(), Contains(StrEq(c.record))) << c.gridNode;
    if (c.fast) {
      EXPECT_EQ(s.sweptOscillator(), 1u);
    }
  }
}

// The mode comes from the grid node the sweep uses, not from the last one
// the sweeper accepted.
TEST(SweepExecution, ARefusedGridNodeSweepsSynchronously) {
  ExecutionFixture f;
  test::HeldSweeper& s = *f.sweeper;
  s.subscribe("/dev3456/demods/0/sample");
  s.setString("gridnode", "");
  // Setting the node returns normally; the refusal surfaces at this read.
  EXPECT_THROW(s.getString("gridnode"), ApiNotFoundException);
  test::LogCapture log(logging::debug);
  s.execute();
  s.finish();
  EXPECT_FALSE(s.fastMode());
  EXPECT_FALSE(s.devices().at(0).demods.at(0).active);
  EXPECT_THAT(log.messages(),
              Contains(StrEq("Sweeper will run in slower synchronous set mode as sweep parameter "
                             "is not a oscillator frequency.")));
  EXPECT_THAT(log.messages(), Contains(HasSubstr("Sweep fast: false")));
}

// A device whose oscselect reads fail part-way keeps the controlled
// demodulators the reads found, though the fixed table puts demodulator 0 on
// another oscillator.
TEST(SweepExecution, TheFixedOscillatorTableKeepsWhatTheReadsFound) {
  ExecutionFixture f;
  test::HeldSweeper& s = *f.sweeper;
  f.setOnServer("/dev3456/demods/0/oscselect", std::int64_t{1});
  // Demodulator 0 has already matched oscillator 1 when the read for demodulator 1 throws, so the
  // failure hits a half-finished result.
  f.on.connection->intAnswers["/dev3456/demods/1/oscselect"] = []() -> std::int64_t {
    BOOST_THROW_EXCEPTION(QVAPIException("no oscselect"));
  };
  s.setString("gridnode", "oscs/1/freq");
  s.subscribe("/dev3456/demods/0/sample");
  test::LogCapture log(logging::debug);
  s.execute();
  s.finish();
  EXPECT_TRUE(log.contains("All newer devices should have a valid oscselect node for the "
                           "demodulators."));
  // The flags differ on purpose: the table switches demodulator 0 off, while anyControlled still
  // holds the match found before the failure, and fast mode agrees with anyControlled.
  EXPECT_FALSE(s.devices().at(0).demods.at(0).active);
  EXPECT_TRUE(s.devices().at(0).anyControlled);
  EXPECT_TRUE(s.fastMode());
}

TEST(SweepExecution, OrderZeroTakesTheDevicesOrderAndTheProbeRestoresTheTimeConstant) {
  ExecutionFixture f;
  test::HeldSweeper& s = *f.sweeper;
  f.setOnServer("/dev3456/demods/0/order", std::int64_t{3});
  f.setOnServer("/dev3456/demods/0/timeconstant", 0.01);
  // Read back instead of assuming 0.01, so the exact comparison after the probe also holds if the
  // server stored a rounded value.
  const double before = f.serverDouble("/dev3456/demods/0/timeconstant");
  s.setInt("order", 0);
  s.subscribe("/dev3456/demods/0/sample");
  s.execute();
  s.finish();
  EXPECT_EQ(s.orderInUse(), 3u);
  const double smallest = s.minTimeConstant();
  EXPECT_GT(smallest, 1e-12);
  // Fast automatic control writes the order only; the time constant the
  // probe found is put back.
  EXPECT_EQ(f.serverDouble("/dev3456/demods/0/timeconstant"), before);
  EXPECT_EQ(f.serverInt("/dev3456/demods/0/order"), 3);

  // Probed once only.
  const std::size_t probes = f.callsStartingWith("setDoubleData /dev3456/demods/0/timeconstant");
  s.execute();
  s.finish();
  EXPECT_EQ(f.callsStartingWith("setDoubleData /dev3456/demods/0/timeconstant"), probes);
  EXPECT_EQ(s.minTimeConstant(), smallest);
}

TEST(SweepExecution, BandwidthControlWritesTheFilters) {
  struct Case {
    const char* name;
    const char* gridNode;
    std::int64_t control;
    double oscillator;
    double omegaSuppression;
    std::int64_t sinc;
    double bandwidth;  // NaN: not written
  };
  const double nan = std::nan("");
  // The sincfilter setting is 1 in all four rows, but the filter ends up on in the 20 Hz row
  // alone, where the bandwidth is the signal frequency. The 2 kHz row has an omega suppression of
  // 0, and its bandwidth equals the oscillator's 2000 Hz.
  const Case cases[] = {
      {"fast auto", "oscs/0/freq", 2, 1e5, 60, 0, nan},
      {"fast fixed", "oscs/0/freq", 1, 1e5, 60, 0, nan},
      {"synchronous sinc", "demods/0/phaseshift", 2, 20, 60, 1, 20},
      {"synchronous 2 kHz", "demods/0/phaseshift", 2, 2000, 0, 0, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExecutionFixture f;
    test::HeldSweeper& s = *f.sweeper;
    f.setOnServer("/dev3456/demods/0/order", std::int64_t{2});
    f.setOnServer("/dev3456/oscs/0/freq", c.oscillator);
    s.setString("gridnode", c.gridNode);
    s.setInt("sincfilter", 1);
    s.setDouble("omegasuppression", c.omegaSuppression);
    s.setInt("order", 5);
    s.setInt("bandwidthcontrol", c.control);
    s.subscribe("/dev3456/demods/0/sample");
    s.execute();
    s.finish();
    EXPECT_EQ(f.serverInt("/dev3456/demods/0/order"), 5) << c.name;
    EXPECT_EQ(f.serverInt("/dev3456/demods/0/sinc"), c.sinc) << c.name;
    if (!std::isnan(c.bandwidth)) {
      EXPECT_DOUBLE_EQ(s.bandwidthInUse(), c.bandwidth) << c.name;
      // The same function converts both ways, because bandwidth and time constant are inversely
      // proportional: k / tc gives the bandwidth and k / bandwidth gives tc. One per cent leaves
      // room for the device's rounding.
      const double tc = DemodulatorFilter{5}.timeConstantToBandwidthNep(c.bandwidth);
      EXPECT_NEAR(f.serverDouble("/dev3456/demods/0/timeconstant"), tc, tc * 0.01) << c.name;
    }
  }
}

TEST(SweepExecution, ManualControlFollowsTheDevicesFilters) {
  ExecutionFixture f;
  test::HeldSweeper& s = *f.sweeper;
  f.setOnServer("/dev3456/demods/0/order", std::int64_t{6});
  s.setInt("bandwidthcontrol", 0);
  s.setDouble("settling/inaccuracy", 0.001);
  {
    // No used demodulator and no smallest time constant.
    test::LogCapture log(logging::error);
    s.execute();
    s.finish();
    EXPECT_THAT(log.messages(), Contains(StrEq("Timeconstant is zero. This condition is illegal "
                                               "and could only be triggered if no demodulator is "
                                               "subscribed.")));
    // With no subscribed demodulator the device's order 6 is not taken over; the result is that of
    // order 4 and a floor of 1e-15 for the zero time constant.
    EXPECT_DOUBLE_EQ(s.bandwidthInUse(), DemodulatorFilter{4}.timeConstantToBandwidthNep(1e-15));
  }
  // The device's order sets the settling; a running sweep does not restart.
  s.subscribe("/dev3456/demods/0/sample");
  s.execute();
  test::LogCapture log(logging::debug);
  EXPECT_DOUBLE_EQ(s.getDouble("settling/tc"), DemodulatorFilter{6}.settlingTimeFactor(0.001));
  // The new sample count reaches the plan of the sweep already running: one execution is logged,
  // and the grid still ends up with 7 points.
  s.setInt("samplecount", 7);
  s.getInt("samplecount");
  EXPECT_EQ(executions(log), 1u);
  s.finish();
  EXPECT_EQ(s.plan().grid.size(), 7u);
  const double tc = f.serverDouble("/dev3456/demods/0/timeconstant");
  EXPECT_DOUBLE_EQ(s.bandwidthInUse(), DemodulatorFilter{6}.timeConstantToBandwidthNep(tc));
}

TEST(SweepExecution, RunStateStartsFromARealChange) {
  ExecutionFixture f;
  test::HeldSweeper& s = *f.sweeper;
  f.setOnServer("/dev3456/oscs/0/freq", 1000.0);
  // The oscillator already stands at the first grid value. The execution moves it to 1010, so that
  // setting the first point of 1000 is a real change.
  s.setDouble("start", 1000);
  s.setDouble("stop", 5000);
  s.setInt("samplecount", 5);
  s.subscribe("/dev3456/demods/0/sample");
  const std::size_t echoes = f.callsStartingWith("echoDevice");
  s.execute();
  s.finish();
  EXPECT_DOUBLE_EQ(f.serverDouble("/dev3456/oscs/0/freq"), 1010);
  EXPECT_GT(f.callsStartingWith("echoDevice"), echoes);
  EXPECT_GT(s.sweepTimeEstimate(), 0);
  EXPECT_EQ(s.getDouble("remainingtime"), s.sweepTimeEstimate());
  // The plan keeps the per-point overhead apart from its own estimate; the sweeper adds it once
  // for each of the 5 samples.
  EXPECT_DOUBLE_EQ(s.sweepTimeEstimate(),
                   s.plan().sweepTimeEstimate + 5 * s.plan().perPointOverhead);

  // A device without AWG sweep nodes: a warning, and the sweep goes on.
  test::LogCapture log(logging::warning);
  s.setInt("awgcontrol", 1);
  s.execute();
  EXPECT_FALSE(s.finished());
  EXPECT_TRUE(log.contains("Could not restart AWG. Is the AWG available on the specified device?"));
}

}  // namespace
}  // namespace qvn
