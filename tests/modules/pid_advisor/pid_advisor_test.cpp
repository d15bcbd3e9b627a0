/*
 * Runs PID advisors against a simulated server and checks what they publish, write to devices and
 * log. The advisors compute on threads of their own, so a test sets parameters, calls execute()
 * and polls outputs, requests or the log until the round shows its result; reading "bw" or a wave
 * earlier meets old or empty data. Requests such as "response", "calculate" and "todevice" are set
 * to 1 and fall back to 0 once handled, which serves as a signal. Device values are read from and
 * stored into the simulator's model directly. The tuning tests rebuild the trials from debug
 * lines.
 */
#include "modules/pid_advisor/pid_advisor.hpp"
#include "modules/pid_advisor/pid_tuner_measurement.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <thread>

#include "connection_factory/brief_binmsg.hpp"
#include "foundation/exception.hpp"
#include "foundation/threading/exception_carrier.hpp"
#include "nodedata/qv_data.hpp"
#include "nodedata/result_waves.hpp"
#include "session/session_fixture.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

namespace qvn {
namespace {

// Base of the derivative limit's clamp and of the fitted rate, 14062500 / 8 = 1757812.5. The
// default of "pid/rate" is 14060000, a different number, so the two cannot stand in for each
// other.
constexpr double kPlxBaseRate = 14062500.0;

// A running PID advisor on a simulated PLXLI (dev2345) and KRTLI (dev1000), each with PID
// and PLL units; start() adds more.
struct PidAdvisorOnServer {
  // start() runs in the body, after the server, the carrier and both vectors have been
  // constructed; as an initialiser of an earlier member it would use vectors that do not exist
  // yet.
  PidAdvisorOnServer() { module = start(); }
  ~PidAdvisorOnServer() {
    // The body of a destructor runs before the members go, so the module threads end while their
    // sessions, the carrier and the server still exist.
    for (const auto& m : modules) {
      m->requestStop();
      m->join();
    }
  }

  // Each module has a session of its own, as the module registry gives it.
  std::shared_ptr<PidAdvisor> start() {
    // Held by pointer because the module keeps working with this session: the vector may move its
    // elements when a later start() grows it, but the ClientSession itself stays where it is.
    sessions.push_back(std::make_unique<ClientSession>("127.0.0.1", on.server.port(), test::makePatientBinmsg(), 6));
    sessions.back()->connect();
    modules.push_back(PidAdvisor::create(carrier, *sessions.back(), "", ""));
    modules.back()->start();
    return modules.back();
  }

  // The third device has PID units but neither clamp constants nor a loop model; tests select it
  // to reach the "Unknown device type." messages.
  static simserver::SimServerOptions options() {
    simserver::SimServerOptions options;
    options.devices = {"dev2345:PLXLI:MOD+PID+PLL", "dev1000:KRTLI:PID+PLL", "dev12000:WMBLI:PID"};
    return options;
  }

  // Uses the default time limit of test::eventually; a test that needs longer, such as the one for
  // the fit, calls that function itself with a limit.
  static bool eventually(const std::function<bool()>& condition) { return test::eventually(condition); }

  // Takes the newest sample of the first node that matches. The name has to match a wave node,
  // since neither the map nor the cast is checked. Before the first computation there is already a
  // sample, with an empty grid, and the tests rely on that.
  static CoreAdvisorWave wave(PidAdvisor& m, const std::string& name) {
    PathNodeMap nodes = m.get(name);
    auto data = std::dynamic_pointer_cast<qvData<CoreAdvisorWave>>(nodes.begin()->second);
    return data->lastChunk().samples.back();
  }

  // "pmfreq" follows the waves and "targetfail" in a publish; every loop the tests model has a crossing, so
  // a nonzero value tells the round's outputs are all in.
  static bool published(PidAdvisor& m) {
    // Stays true for as long as a published round stands, so it cannot tell a second round from
    // the first. Tests that wait for a newer result compare "bw" with a value they read before.
    return eventually([&] {
      return wave(m, "step").signalMap.at("grid").size() == 250u && m.getDouble("pmfreq") != 0.0;
    });
  }

  // A few idle steps of the module, for checks that nothing happens.
  static void letItRun() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }

  // std::get throws when the node holds another type, so integer nodes have to go through
  // deviceInt() and floating-point ones through this method.
  double deviceDouble(const std::string& path) { return std::get<double>(on.modelValue(path)); }
  std::int64_t deviceInt(const std::string& path) { return std::get<std::int64_t>(on.modelValue(path)); }

  // The order of these members matters: they are destroyed in reverse, so the modules go before
  // the sessions and the carrier they were created with, and the server goes last.
  test::SessionOnSimServer on{options()};
  threading::ExceptionCarrier carrier{16};
  std::vector<std::unique_ptr<ClientSession>> sessions;
  std::vector<std::shared_ptr<PidAdvisor>> modules;
  std::shared_ptr<PidAdvisor> module;
};

// Neither a device nor execute() is needed here: limits apply within the set itself, so the value
// can be read back at once without waiting.
TEST(PidAdvisor, ParametersKeepTheirLimitsAndOutputsRefuseSets) {
  PidAdvisorOnServer f;
  PidAdvisor& m = *f.module;
  EXPECT_EQ(m.getString("pid/type"), "pid");
  EXPECT_EQ(m.getDouble("pid/rate"), 14060000.0);
  EXPECT_EQ(m.getDouble("display/timestop"), 60.0);
  EXPECT_EQ(m.getInt("tuner/mode"), 3);
  EXPECT_EQ(m.getDouble("tuner/averagetime"), 0.05);
  struct Case {
    const char* path;
    double set;
    double expected;
  };
  // An out-of-range set is not refused but moved to the nearest limit: a rate of 2e9 becomes 1e9,
  // a start frequency of 0 becomes 1e-15. The gain row shows that a negative value passes
  // unchanged.
  const Case doubles[] = {{"pid/rate", 2e9, 1e9},       {"pid/dlimittimeconstant", -1, 0},
                          {"pid/targetbw", -5, 0},      {"demod/timeconstant", 2e6, 1e6},
                          {"display/freqstart", 0, 1e-15}, {"tuner/averagetime", 4000, 3600},
                          {"dut/gain", -3.5, -3.5}};
  for (const Case& c : doubles) {
    m.setDouble(c.path, c.set);
    EXPECT_EQ(m.getDouble(c.path), c.expected) << c.path;
  }
  // The same rule for integers, at either end: "demod/harmonic" takes 2000 down to 1023, and
  // "pid/mode" takes 0 up to 1. The doubles in the table hold these small numbers exactly.
  const Case ints[] = {{"tf/input", 7, 4},   {"pid/mode", 0, 1},  {"demod/order", -1, 0},
                       {"demod/harmonic", 2000, 1023}, {"dut/source", 9, 6}, {"index", 5, 4},
                       {"tuner/mode", 16, 15}, {"advancedmode", 3, 1}};
  for (const Case& c : ints) {
    m.setInt(c.path, static_cast<std::int64_t>(c.set));
    EXPECT_EQ(m.getInt(c.path), static_cast<std::int64_t>(c.expected)) << c.path;
  }
  // Outputs throw instead of clamping, so a client learns that its set had no effect.
  for (const char* output : {"bw", "pm", "pmfreq", "progress"}) {
    EXPECT_THROW(m.setDouble(output, 1.0), Exception) << output;
  }
  EXPECT_THROW(m.setInt("stable", 1), Exception);
}

TEST(PidAdvisor, ExecutingPublishesTheModelledLoopAndAutoOffWaitsForARequest) {
  PidAdvisorOnServer f;
  PidAdvisor& m = *f.module;
  // Selecting a device is not enough to start a computation; the empty grid after the pause shows
  // that the module waits for execute().
  m.setString("device", "dev2345");
  PidAdvisorOnServer::letItRun();
  EXPECT_TRUE(PidAdvisorOnServer::wave(m, "step").signalMap.at("grid").empty()) << "not executed yet";
  m.execute();
  ASSERT_TRUE(PidAdvisorOnServer::published(m));
  const CoreAdvisorWave bode = PidAdvisorOnServer::wave(m, "bode");
  const CoreAdvisorWave step = PidAdvisorOnServer::wave(m, "step");
  EXPECT_EQ(bode.sampleformat, 0);
  EXPECT_EQ(step.sampleformat, 1);
  ASSERT_EQ(bode.signalMap.at("grid").size(), 500u);
  EXPECT_EQ(bode.signalMap.at("x").size(), 500u);
  // The display range has to agree exactly with the ends of the published grids, so these compare
  // without a tolerance.
  EXPECT_EQ(m.getDouble("display/freqstart"), bode.signalMap.at("grid").front());
  EXPECT_EQ(m.getDouble("display/freqstop"), bode.signalMap.at("grid").back());
  EXPECT_EQ(m.getDouble("display/timestop"), step.signalMap.at("grid").back());
  // The step response is carried by x alone; y has the same 250 points, all zero.
  EXPECT_EQ(step.signalMap.at("y"), std::vector<double>(250, 0.0));
  const double bw = m.getDouble("bw");
  EXPECT_GT(bw, 0.0);
  EXPECT_TRUE(std::isfinite(m.getDouble("pm")));
  // The expected flag is derived from the two published numbers, so the check holds whichever
  // bandwidth the model yields: 1 if the target lies above it, otherwise 0.
  EXPECT_EQ(m.getInt("targetfail"), m.getDouble("pid/targetbw") > bw ? 1 : 0);
  EXPECT_TRUE(PidAdvisorOnServer::wave(m, "impulse").signalMap.at("grid").empty());

  // With "auto" off, a changed gain must leave the old result standing. "bw" serves as the
  // fingerprint of a round: equal means no new computation, different means the request was
  // carried out.
  m.setInt("auto", 0);
  m.setDouble("dut/gain", 4.0);
  PidAdvisorOnServer::letItRun();
  EXPECT_EQ(m.getDouble("bw"), bw);
  m.setInt("response", 1);
  // The request is reset before the new loop is published.
  ASSERT_TRUE(PidAdvisorOnServer::eventually([&] { return m.getInt("response") == 0 && m.getDouble("bw") != bw; }));
}

TEST(PidAdvisor, ToDeviceWritesTheSettingsOfTheUnit) {
  PidAdvisorOnServer f;
  struct Case {
    const char* device;
    const char* type;
  };
  for (const Case c : {Case{"dev2345", "pid"}, Case{"dev1000", "pid"}, Case{"dev2345", "pll"}}) {
    SCOPED_TRACE(std::string(c.device) + " " + c.type);
    // A new advisor for each case keeps parameters of the previous one from leaking in. The cases
    // also write to different units: PID 1 of either device and PLL 1 of the PLX.
    std::shared_ptr<PidAdvisor> m = f.start();
    m->setString("device", c.device);
    m->setInt("index", 1);
    m->setString("pid/type", c.type);
    m->setDouble("pid/p", 2.5);
    m->setDouble("pid/i", 300.0);
    m->setDouble("pid/rate", 1e6);
    m->setDouble("demod/timeconstant", 1e-3);
    m->setInt("demod/order", 3);
    m->setInt("demod/harmonic", 2);
    m->setInt("dut/source", 4);
    m->setDouble("dut/fcenter", 2e5);
    m->execute();
    ASSERT_TRUE(PidAdvisorOnServer::published(*m));
    // Read after the publish, because the limits written to the device are derived from this
    // bandwidth: twice its value to either side.
    const double bw = m->getDouble("bw");
    // Read back instead of assuming 2.5, since a PLL's gain is quantised when set and the device
    // must receive the quantised value.
    const double p = m->getDouble("pid/p");
    m->setInt("todevice", 1);
    // The cleared request says the command was handled; the values are awaited separately in the
    // simulator's model.
    EXPECT_TRUE(PidAdvisorOnServer::eventually([&] { return m->getInt("todevice") == 0; }));
    const bool isPll = std::string(c.type) == "pll";
    const bool isKrt = std::string(c.device) == "dev1000";
    const std::string at = std::string("/") + c.device + (isPll ? "/plls/1/" : "/pids/1/");
    // Each case waits for the node its writes end with.
    ASSERT_TRUE(PidAdvisorOnServer::eventually([&] {
      return isPll ? f.deviceInt(at + "harmonic") == 2
                   : f.deviceDouble(at + (isKrt ? "range" : "limitupper")) == 2 * bw;
    }));
    EXPECT_EQ(f.deviceDouble(at + "p"), p);
    if (isPll) {
      EXPECT_EQ(f.deviceInt(at + "autotimeconstant"), 0);
      EXPECT_EQ(f.deviceInt(at + "autopid"), 0);
      EXPECT_EQ(f.deviceDouble(at + "timeconstant"), 1e-3);
      EXPECT_EQ(f.deviceInt(at + "order"), 3);
      // 2.5 * 920.35 = 2300.875 is not a whole number of steps, so the kept gain has to differ
      // from 2.5.
      EXPECT_NE(p, 2.5) << "quantised";
      continue;
    }
    EXPECT_EQ(f.deviceDouble(at + "i"), 300.0);
    EXPECT_EQ(f.deviceInt(at + "demod/order"), 3);
    EXPECT_EQ(f.deviceDouble(at + "demod/timeconstant"), 1e-3);
    EXPECT_EQ(f.deviceDouble(at + "center"), 2e5);
    EXPECT_EQ(f.deviceInt(at + "demod/harmonic"), 2);
    // The families take the limit through different nodes: a KRT through "range", a PLX through
    // "limitlower" and "limitupper". The node that belongs to the other family must read 1.0, not
    // a multiple of the bandwidth.
    if (isKrt) {
      EXPECT_EQ(f.deviceDouble(at + "rate"), 14062500.0) << "KRT PIDs keep their rate";
      EXPECT_EQ(f.deviceDouble(at + "range"), 2 * bw);
      EXPECT_EQ(f.deviceDouble(at + "limitupper"), 1.0);
    } else {
      EXPECT_EQ(f.deviceDouble(at + "rate"), 1e6);
      EXPECT_EQ(f.deviceDouble(at + "limitlower"), -2 * bw);
      EXPECT_EQ(f.deviceDouble(at + "limitupper"), 2 * bw);
      EXPECT_EQ(f.deviceDouble(at + "range"), 1.0);
    }
  }
}

TEST(PidAdvisor, ToDeviceOnAMissingDeviceFailsAndClearsTheRequests) {
  // Declared before the fixture and so destroyed after it: the capture outlives the module threads
  // that log.
  test::LogCapture log;
  PidAdvisorOnServer f;
  PidAdvisor& m = *f.module;
  m.setString("device", "dev9999");
  m.execute();
  m.setInt("response", 1);
  // A request must be cleared on failure too, or a client polling it would wait for ever.
  ASSERT_TRUE(PidAdvisorOnServer::eventually([&] { return m.getInt("response") == 0; }));
  m.setInt("todevice", 1);
  ASSERT_TRUE(PidAdvisorOnServer::eventually(
      [&] { return log.contains("Could not access device in PID advisor during 'To Device' command."); }));
  EXPECT_TRUE(PidAdvisorOnServer::eventually([&] { return m.getInt("todevice") == 0; }));
  // The full stop after "advisor" makes this a message of its own: the text of the 'To Device'
  // failure goes on with "during" there and would not match.
  EXPECT_TRUE(log.contains("Could not access device in PID advisor."));
  EXPECT_TRUE(PidAdvisorOnServer::wave(m, "step").signalMap.at("grid").empty());
}

TEST(PidAdvisor, SignalIndicesComeFromTheDeviceAndAPllIsAlwaysPhaseToFrequency) {
  PidAdvisorOnServer f;
  // Stored before the device is selected, so the first computation already meets the input without
  // a model.
  f.on.server.model().store("/dev2345/pids/0/input", std::int64_t{99});
  PidAdvisor& m = *f.module;
  m.setString("device", "dev2345");
  m.execute();
  PidAdvisorOnServer::letItRun();
  EXPECT_TRUE(PidAdvisorOnServer::wave(m, "step").signalMap.at("grid").empty()) << "input 99 has no model";

  std::shared_ptr<PidAdvisor> pll = f.start();
  pll->setString("pid/type", "pll");
  pll->setString("device", "dev2345");
  pll->execute();
  EXPECT_TRUE(PidAdvisorOnServer::published(*pll)) << "the PID's input does not matter";

  // Nothing is set on the module itself here: it is still executing and has to notice the change
  // on the device.
  f.on.server.model().store("/dev2345/pids/0/input", std::int64_t{0});
  EXPECT_TRUE(PidAdvisorOnServer::published(m)) << "a changed input starts the computation again";


  // Output 3 of a PLX drives an oscillator: on the channel its input 3 demodulates, the
  // loop's sign flips. PID 0 drives another channel than it reads, PID 1 the same.
  for (const char* pid : {"/dev2345/pids/0/", "/dev2345/pids/1/"}) {
    f.on.server.model().store(std::string(pid) + "input", std::int64_t{3});
    f.on.server.model().store(std::string(pid) + "output", std::int64_t{3});
  }
  f.on.server.model().store("/dev2345/pids/0/outputchannel", std::int64_t{1});
  // Started after the stores, so both advisors read the final routing. They differ in the unit
  // index, and the two units differ in the output channel, which is what should separate their
  // steps.
  std::shared_ptr<PidAdvisor> units[2] = {f.start(), f.start()};
  for (std::int64_t index : {0, 1}) {
    units[index]->setString("device", "dev2345");
    units[index]->setInt("index", index);
    units[index]->execute();
  }
  const auto stepOf = [](PidAdvisor& unit) { return PidAdvisorOnServer::wave(unit, "step").signalMap.at("x"); };
  EXPECT_TRUE(PidAdvisorOnServer::eventually([&] {
    const std::vector<double> other = stepOf(*units[0]);
    return other.size() == 250u && other != stepOf(*units[1]);
  })) << "steps of " << stepOf(*units[0]).size() << " and " << stepOf(*units[1]).size() << " points";
}

TEST(PidAdvisor, PllCoefficientsAreQuantisedAndTheDerivativeLimitClamped) {
  PidAdvisorOnServer f;
  PidAdvisor& m = *f.module;
  m.setString("device", "dev2345");
  m.setDouble("pid/dlimittimeconstant", 1.0);
  // The requested 1.0 is cut to 32767.499997457 / 14062500, about 0.00233. The comparison allows
  // for the last bits of the division.
  EXPECT_DOUBLE_EQ(m.getDouble("pid/dlimittimeconstant"), 32767.499997457 / kPlxBaseRate);
  m.setDouble("pid/dlimittimeconstant", 0.0);
  EXPECT_EQ(m.getDouble("pid/dlimittimeconstant"), 0.0);
  m.setDouble("pid/p", 1.0);
  EXPECT_EQ(m.getDouble("pid/p"), 1.0) << "a PID's gain is kept";
  // Upper case here and lower case in other tests: the type is accepted in both spellings.
  m.setString("pid/type", "PLL");
  // 1.0 * 920.35 = 920.35, of which 920 whole steps are kept, giving about 0.99962.
  EXPECT_EQ(m.getDouble("pid/p"), 920 / 920.35) << "the type change quantises too";
  // Going through 2.0 first makes the next set a real change, so it tests the quantising of a set
  // and not of the type change.
  m.setDouble("pid/p", 2.0);
  m.setDouble("pid/p", 1.0);
  EXPECT_EQ(m.getDouble("pid/p"), 920 / 920.35);
}

TEST(PidAdvisor, ADerivativeLimitThatCannotBeClampedIsKeptAndTheLogSaysWhy) {
  test::LogCapture log;
  PidAdvisorOnServer f;
  PidAdvisor& m = *f.module;
  // The WMB family has PIDs but no device constants to clamp with.
  m.setString("device", "dev12000");
  m.setDouble("pid/dlimittimeconstant", 1.0);
  EXPECT_TRUE(PidAdvisorOnServer::eventually([&] {
    // The reason is appended directly to the message, without a space; the searched text has to
    // match that.
    return log.contains("PID Advisor: Parameter could not be clamped and might be invalid.Unknown device type.");
  }));
  EXPECT_EQ(m.getDouble("pid/dlimittimeconstant"), 1.0);
}

TEST(PidAdvisor, TheDeviceTypeFollowsTheSelectedDevice) {
  // Guards against a plainly wrong result: kept constants of the first device would model the
  // next device's loop and write it a rate and limits it does not have.
  test::LogCapture log;
  PidAdvisorOnServer f;
  PidAdvisor& m = *f.module;
  m.setString("device", "dev9999");
  m.execute();
  // The cleared request marks the end of the failed round. Without this wait the empty grid could
  // merely mean that nothing had been tried yet.
  m.setInt("response", 1);
  ASSERT_TRUE(PidAdvisorOnServer::eventually([&] { return m.getInt("response") == 0; }));
  EXPECT_TRUE(PidAdvisorOnServer::wave(m, "step").signalMap.at("grid").empty());

  // The WMB family has PIDs but no loop model.
  m.setString("device", "dev12000");
  EXPECT_TRUE(PidAdvisorOnServer::eventually([&] {
    return log.contains("calculation was incomplete - no result produced. Unknown device type.");
  }));
  EXPECT_TRUE(PidAdvisorOnServer::wave(m, "step").signalMap.at("grid").empty());

  m.setString("device", "dev2345");
  ASSERT_TRUE(PidAdvisorOnServer::published(m)) << "a failed read is not kept";
  const double plxBw = m.getDouble("bw");
  // published() would be true at once from the PLX round, so the change of bandwidth is what shows
  // a new one.
  m.setString("device", "dev1000");
  ASSERT_TRUE(PidAdvisorOnServer::eventually([&] { return m.getDouble("bw") != plxBw; }));

  // A reference that has known no other device: equal bandwidths mean that nothing of the earlier
  // devices remains in the first module's model.
  std::shared_ptr<PidAdvisor> krt = f.start();
  krt->setString("device", "dev1000");
  krt->execute();
  ASSERT_TRUE(PidAdvisorOnServer::published(*krt));
  // The first model after the change may still carry the old device's rate.
  EXPECT_TRUE(PidAdvisorOnServer::eventually([&] { return m.getDouble("bw") == krt->getDouble("bw"); }))
      << "modelled with the KRT's own constants: " << m.getDouble("bw") << " " << krt->getDouble("bw");
}

}  // namespace
}  // namespace qvn

namespace qvn {
namespace {

// Counts messages, not occurrences within one. Tests use the number to show that an interruption
// was logged exactly once, or to wait for the second one.
std::size_t linesWith(const test::LogCapture& log, const std::string& text) {
  std::size_t n = 0;
  for (const std::string& message : log.messages()) {
    n += message.find(text) != std::string::npos ? 1 : 0;
  }
  return n;
}

TEST(PidAdvisor, CalculateFitsCoefficientsForTheTargetBandwidth) {
  PidAdvisorOnServer f;
  for (const std::string type : {"pid", "pll"}) {
    SCOPED_TRACE(type);
    std::shared_ptr<PidAdvisor> m = f.start();
    m->setString("device", "dev2345");
    m->setString("pid/type", type);
    m->setDouble("pid/targetbw", 100.0);
    m->execute();
    // The wait that follows needs both signs: an interrupted fit clears "calculate" as well, and a
    // progress of 1.0 tells that this one reached its end.
    m->setInt("calculate", 1);
    // The fit always ends; under a sanitizer on a loaded machine it takes
    // longer than the usual limit of a wait.
    ASSERT_TRUE(test::eventually(
        [&] { return m->getInt("calculate") == 0 && m->getDouble("progress") == 1.0; },
        std::chrono::minutes(4)));
    EXPECT_EQ(m->getDouble("pid/rate"), kPlxBaseRate / 8);
    const double p = m->getDouble("pid/p");
    const double i = m->getDouble("pid/i");
    // 1.0 and 100000.0 are the coefficients an advisor starts with, so a difference shows that the
    // fit stored its own.
    EXPECT_NE(p, 1.0);
    EXPECT_NE(i, 100000.0);
    if (type == "pll") {
      // A quantised gain is a whole number of steps over 920.35, so rounding the product and
      // dividing again must return the same value.
      EXPECT_EQ(p, std::round(p * 920.35) / 920.35) << "quantised";
    }
    EXPECT_TRUE(PidAdvisorOnServer::published(*m));
  }
}

TEST(PidAdvisor, ASetDuringTheFitInterruptsItAndKeepsTheCoefficients) {
  test::LogCapture log(logging::debug);
  PidAdvisorOnServer f;
  PidAdvisor& m = *f.module;
  m.setString("device", "dev2345");
  m.setDouble("pid/targetbw", 100.0);
  m.execute();
  ASSERT_TRUE(PidAdvisorOnServer::published(m));
  m.setInt("calculate", 1);
  // Progress above 0 proves that the fit is under way, and the check after it that it has not
  // finished; outside that window the set below would interrupt nothing.
  ASSERT_TRUE(PidAdvisorOnServer::eventually([&] { return m.getDouble("progress") > 0.0; }));
  ASSERT_LT(m.getDouble("progress"), 1.0) << "the fit ended before the test could interrupt it";
  m.setDouble("dut/gain", 1.5);
  ASSERT_TRUE(PidAdvisorOnServer::eventually([&] { return m.getInt("calculate") == 0; }));
  EXPECT_EQ(linesWith(log, "PID Advisor: calculation interrupted"), 1u);
  // An interrupted fit discards its intermediate coefficients: the starting values must still be
  // there.
  EXPECT_EQ(m.getDouble("pid/p"), 1.0);
  EXPECT_EQ(m.getDouble("pid/i"), 100000.0);
}

TEST(PidAdvisor, TheErrorNoiseIsTheSquaredVarianceAndTheSquaredMean) {
  PidAdvisorOnServer f;
  PidAdvisorSettings settings;
  settings.tunerAverageTime = 0.02;
  // Built directly on the fixture's session, without the advisor's tuning loop, so a single cost
  // can be compared with the simulator's known error.
  PidTunerMeasurement measurement(*f.on.session, "dev2345", 1, PidAdvisorParams(), settings, nullptr);
  EXPECT_EQ(std::get<double>(f.on.modelValue("/dev2345/pids/1/stream/rate")), 220000.0);
  // This cost is dropped; the one that counts is measured by a second call, with the coefficients
  // already in place.
  measurement.noiseCost({2.5, 1000.0});
  // The simulated PID 1 errs by 0.01 (2.5 - 2)^2 on average and spreads by 0.01 (1 + 0.25).
  const double cost = measurement.noiseCost({2.5, 1000.0});
  // Mean 0.01 * 0.25 = 0.0025, squared 6.25e-6; spread 0.01 * 1.25 = 0.0125, whose variance
  // squared is about 2.4e-8. Together the cost is about 6.27e-6.
  EXPECT_NEAR(cost, std::pow(0.0125, 4) + std::pow(0.0025, 2), 1e-7);
  EXPECT_EQ(measurement.readDeviceCoefficients(), (std::vector<double>{2.5, 1000.0}));

  settings.tunerAverageTime = 0.0;
  PidTunerMeasurement none(*f.on.session, "dev2345", 1, PidAdvisorParams(), settings, nullptr);
  // With an averaging time of zero the cost is NaN, not 0, which would look like a perfect result.
  // NaN equals nothing, itself included, hence isnan.
  EXPECT_TRUE(std::isnan(none.noiseCost({2.0, 1000.0})));
}

// One pair of coefficients, used for logged trials, for start points and for what the device
// holds.
struct Trial {
  double p, i;
};

// The coefficients each tuning run tried, from the debug lines, one list per run.
std::vector<std::vector<Trial>> tuningRuns(const test::LogCapture& log) {
  // A heading line opens a new list and the coefficient lines after it fill that list; other
  // messages are passed over. A run that has only just begun is therefore an empty list, which
  // callers must check before they call front().
  std::vector<std::vector<Trial>> runs;
  for (const std::string& message : log.messages()) {
    Trial trial{};
    if (message.find("PID tuning ...") != std::string::npos) {
      runs.emplace_back();
    } else if (!runs.empty() && std::sscanf(message.c_str(), " P = %lf I = %lf", &trial.p, &trial.i) == 2) {
      runs.back().push_back(trial);
    }
  }
  return runs;
}

// The simulated PID 0's error is quietest at P = 2, I = 1000.
double bowl(const Trial& t) { return std::pow(t.p - 2.0, 2) + std::pow((t.i - 1000.0) / 500.0, 2); }

// A join's stop request never reached the tuning's wait for the error stream:
// clear() of a tuning advisor timed out and left its thread running.
TEST(PidAdvisor, AJoinEndsATuningMeasurement) {
  test::LogCapture log(logging::debug);
  PidAdvisorOnServer f;
  PidAdvisor& m = *f.module;
  m.setString("device", "dev2345");
  // Far longer than the test would wait, so the join can succeed in time only by breaking off the
  // measurement.
  m.setDouble("tuner/averagetime", 3600.0);
  m.execute();
  m.setInt("tune", 1);
  // The heading shows that tuning has begun; a join before it might find nothing to interrupt.
  ASSERT_TRUE(PidAdvisorOnServer::eventually([&] { return linesWith(log, "PID tuning ...") == 1; }));
  // No requestStop() comes first: join() has to ask for the stop itself. The fixture joins this
  // module again later, so a repeated join must work too.
  EXPECT_NO_THROW(m.join());
  EXPECT_FALSE(m.isRunning());
  EXPECT_EQ(linesWith(log, "PID Advisor: tuning interrupted"), 1u);
}

TEST(PidAdvisor, TuningLeavesTheDeviceAtTheQuietestCoefficientsItMeasured) {
  test::LogCapture log(logging::debug);
  PidAdvisorOnServer f;
  PidAdvisor& m = *f.module;
  const auto device = [&] {
    return Trial{f.deviceDouble("/dev2345/pids/0/p"), f.deviceDouble("/dev2345/pids/0/i")};
  };
  // Places the start point straight into the simulated device, since tuning begins from the
  // coefficients the device holds, not from the advisor's "pid/p" and "pid/i".
  const auto startAt = [&](const Trial& t) {
    f.on.server.model().store("/dev2345/pids/0/p", t.p);
    f.on.server.model().store("/dev2345/pids/0/i", t.i);
  };
  // Allows 120 seconds, as a whole tuning run may have to finish. The condition is evaluated once
  // more at the end, so it must bear being repeated.
  const auto waitFor = [&](const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!condition() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
  };
  const Trial start{1.5, 800.0};
  startAt(start);
  m.setString("device", "dev2345");
  m.setDouble("tuner/averagetime", 0.005);
  m.execute();
  m.setInt("tune", 1);
  // "tune" kept at 1 starts the next run from what the last one left: its first trial
  // is that point with P 5 % higher.
  ASSERT_TRUE(waitFor([&] {
    const auto runs = tuningRuns(log);
    return runs.size() >= 2 && !runs[1].empty();
  })) << "the first run never ended";
  m.setInt("tune", 0);
  ASSERT_TRUE(PidAdvisorOnServer::eventually([&] { return linesWith(log, "PID Advisor: tuning interrupted") == 1; }));
  const Trial left{tuningRuns(log)[1].front().p / 1.05, tuningRuns(log)[1].front().i};
  // The start has a bowl of 0.25 + 0.16 = 0.41, so the first run must end below 0.0041.
  EXPECT_LT(bowl(left), 0.01 * bowl(start)) << left.p << " " << left.i;

  // An interrupted run leaves the device at the best of its trials, not at the last one.
  startAt(start);
  m.setInt("tune", 1);
  // At least six trials leave five measured ones to choose from after the cut-off last is set
  // aside, so the ranges below are never empty.
  ASSERT_TRUE(waitFor([&] { return tuningRuns(log).size() == 3 && tuningRuns(log)[2].size() >= 6; }));
  m.setInt("tune", 0);
  ASSERT_TRUE(PidAdvisorOnServer::eventually([&] { return linesWith(log, "PID Advisor: tuning interrupted") == 2; }));
  // The last trial logged is the one the interruption cut short: never measured.
  const std::vector<Trial> trials = tuningRuns(log)[2];
  const double least = bowl(*std::min_element(trials.begin(), trials.end() - 1,
                                              [](const Trial& a, const Trial& b) { return bowl(a) < bowl(b); }));
  // The simulated error's mean is 0.01 times the bowl; a measurement that starts inside a
  // pair of its noise misses that mean by up to 4e-5, a bowl of 0.004: trials within 0.01
  // of the least bowl may be measured in either order.
  const Trial at = device();
  // The trials come from printed decimals, so they match the device's numbers to a relative 1e-5
  // and not exactly.
  EXPECT_TRUE(std::any_of(trials.begin(), trials.end() - 1, [&](const Trial& t) {
    return std::abs(at.p - t.p) <= 1e-5 * t.p && std::abs(at.i - t.i) <= 1e-5 * t.i && bowl(t) <= least + 0.01;
  })) << "device at P = " << at.p << " I = " << at.i << ", least bowl " << least;
  EXPECT_EQ(std::get<double>(f.on.modelValue("/dev2345/pids/0/stream/rate")), 220000.0);
}

}  // namespace
}  // namespace qvn
