/*
 * Checks the model of a PID loop as five blocks in series, numbered 0 to 4: input, demodulator,
 * PID, output and device under test. Device constants come from the type name, the settings fill
 * in each block, and the model joins the blocks into forward and feedback paths. The later tests
 * follow the same data outwards, through the display grids to the complete responses. Expected
 * polynomials are written with the highest power of s first, and transport delays are held beside
 * them.
 */
#include "modules/pid_advisor/pid_loop_model.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>

#include "control/constants.hpp"
#include "foundation/exception.hpp"
#include "support/log_capture.hpp"

namespace qvn {
namespace {

using Coefficients = std::vector<double>;
using control::kTwoPi;

// A type that is not recognised makes setDeviceType throw, so this helper returns only for known
// types.
PidAdvisorParams device(const std::string& type) {
  PidAdvisorParams params;
  setDeviceType(params, type);
  return params;
}

// Turns the message of a thrown Exception into a string that can be compared. Other exception
// types pass through and fail the test, and a call that succeeds gives "no exception".
std::string failure(const std::function<void()>& call) {
  try {
    call();
  } catch (const Exception& e) {
    return e.what();
  }
  return "no exception";
}

TEST(PidDeviceType, ColumnsAndTheirDetection) {
  struct Case {
    const char* type;
    double demodulatorDelay;
    double pidBaseRate;
    bool negativePhaseSlope;
    std::size_t inputs;
  };
  // The KRT names are accepted in mixed or lower case, and "default" gives the same numbers as
  // "krtli". The lower case "plxli" and "tvli" are refused further down, so case matters for those
  // families.
  const Case cases[] = {{"PLXLI", 1.2e-6, 14062500, true, 8},     {"TV2", 8.5e-7, 15e6 / 7, true, 8},
                        {"krtPll", 1.533e-6, 35e6 / 19, false, 1}, {"krtli", 4.8e-6, 426000, true, 11},
                        {"default", 4.8e-6, 426000, true, 11},     {"DEFAULT", 4.8e-6, 426000, true, 11}};
  for (const Case& c : cases) {
    const PidAdvisorParams params = device(c.type);
    // The name is kept as it was spelled by the caller, not normalised.
    EXPECT_EQ(params.deviceTypeName, c.type);
    EXPECT_EQ(params.demodulatorDelay, c.demodulatorDelay) << c.type;
    EXPECT_EQ(params.pidBaseRate, c.pidBaseRate) << c.type;
    EXPECT_EQ(params.negativePhaseSlope, c.negativePhaseSlope) << c.type;
    EXPECT_EQ(params.inputSignalTypes.size(), c.inputs) << c.type;
  }
  EXPECT_EQ(device("TV").outputSignalTypes.count(1), 0u);
  EXPECT_EQ(device("PLX").outputSignalTypes.at(11), 0);

  test::LogCapture log;
  for (const char* unknown : {"plxli", "tvli", "HF9"}) {
    // Starting from a valid PLX shows what a failed change leaves behind: the input signal types
    // are emptied, while the base rate keeps its PLX value.
    PidAdvisorParams params = device("PLX");
    EXPECT_EQ(failure([&] { setDeviceType(params, unknown); }), "Unknown device type.");
    EXPECT_TRUE(params.inputSignalTypes.empty());
    EXPECT_EQ(params.pidBaseRate, 14062500) << "the numbers stay";
    EXPECT_TRUE(log.contains(std::string("Device has unknown device type '") + unknown + "'."));
  }
}

TEST(PidLoopModel, Blocks) {
  PidAdvisorSettings s;
  s.p = 2.0;
  s.i = 300.0;
  s.d = 1e-3;
  s.rate = 1000.0;
  s.demodTimeConstant = 1e-3;
  s.demodOrder = 2;
  const PidAdvisorParams plx = device("PLX");
  const PidLoopModel model(plx, s);
  EXPECT_EQ(model.getSystemByIdx(0).properties.name, "Input");
  EXPECT_EQ(model.getSystemByIdx(0).numerator, Coefficients{1.0});
  EXPECT_EQ(model.getSystemByIdx(0).properties.delay, 2e-7);
  const control::TransferFn& demod = model.getSystemByIdx(1);
  // The order 2 filter gets a gain of k squared, which is 2 to the power -0.5 or about 0.707.
  const double k = std::pow(2.0, -0.25);
  EXPECT_NEAR(demod.numerator.back(), k * k, 1e-15);
  // This is (1e-3 s + 1) squared, multiplied out.
  EXPECT_EQ(demod.denominator, (Coefficients{1e-6, 2e-3, 1.0}));
  EXPECT_EQ(demod.properties.delay, 1.2e-6);
  const double tf = 1.0 / (kTwoPi * 14000000.0);
  EXPECT_EQ(model.getSystemByIdx(2).numerator, (Coefficients{tf * 2.0 + 1e-3, tf * 300.0 + 2.0, 300.0}));
  EXPECT_EQ(model.getSystemByIdx(2).denominator, (Coefficients{tf, 1.0, 0.0}));
  // The PID block adds half a period of its rate: at 1000 Hz that is 0.5 ms.
  EXPECT_EQ(model.getSystemByIdx(2).properties.delay, 0.5e-3);
  EXPECT_EQ(model.getSystemByIdx(3).properties.delay, 2e-7);
  EXPECT_EQ(model.getSystemByIdx(4).properties.name, "DUT");
  EXPECT_EQ(model.dominantPole().order, 2u);
  EXPECT_EQ(model.dominantPole().timeConstant, 1e-3);
  EXPECT_EQ(model.totalTimeConstant(), 1e-3);
  EXPECT_EQ(failure([&] { model.getSystemByIdx(5); }), "Unknown system index in PID model.");

  // Input type 1 (PLX index 4): the second-order input filter, no demodulator filter.
  s.pidInputIndex = 4;
  const PidLoopModel filtered(plx, s);
  const double w = kTwoPi * 100000.0;
  EXPECT_EQ(filtered.getSystemByIdx(0).denominator, (Coefficients{1.0, 1.412 * w, w * w}));
  EXPECT_EQ(filtered.getSystemByIdx(0).properties.delay, 1e-6);
  EXPECT_EQ(filtered.getSystemByIdx(1).numerator, Coefficients{1.0});
  EXPECT_EQ(filtered.getSystemByIdx(1).properties.delay, 0.0);
  // With the demodulator filter gone, the time constant of the loop comes from the input filter:
  // 1/w is about 1.59 microseconds.
  EXPECT_DOUBLE_EQ(filtered.totalTimeConstant(), 1.0 / w);

  // Order 0: the demodulator is 1 but keeps its delay, and its time constant still counts.
  s.pidInputIndex = 0;
  s.demodOrder = 0;
  const PidLoopModel unfiltered(plx, s);
  EXPECT_EQ(unfiltered.getSystemByIdx(1).numerator, Coefficients{1.0});
  EXPECT_EQ(unfiltered.getSystemByIdx(1).properties.delay, 1.2e-6);
  EXPECT_EQ(unfiltered.totalTimeConstant(), 1e-3);
  EXPECT_EQ(unfiltered.dominantPole().order, 0u);
}

TEST(PidLoopModel, DeviceUnderTestSources) {
  PidAdvisorSettings s;
  s.dutGain = 2.0;
  s.dutBw = 100.0;
  s.dutQ = 5.0;
  s.dutFcenter = 1000.0;
  s.dutDelay = 3e-6;
  const double tauLowPass = 1.0 / (kTwoPi * 100.0);
  // The resonator time constant is Q / (pi * centre frequency), here 5 / (pi * 1000) or about 1.59
  // ms.
  const double tauResonator = 5.0 / (M_PI * 1000.0);
  struct Case {
    std::int64_t source;
    Coefficients num, den;
    std::uint64_t integrators;
  };
  const double w = kTwoPi * 100.0;
  // Sources 4 and 5 end their denominator in 0, a pole at s = 0, and so count one integrator each.
  // Source 7 gives a plain 1 and ignores the gain of 2. The leading zeros in the numerators matter
  // because whole vectors are compared.
  const Case cases[] = {{0, {2.0}, {1.0}, 0},
                        {1, {0.0, 2.0}, {tauLowPass, 1.0}, 0},
                        {2, {0.0, 0.0, 2.0 * w * w}, {1.0, 2.0 * 0.707 * w, w * w}, 0},
                        {3, {0.0, -360.0 * tauResonator}, {tauResonator, 1.0}, 0},
                        {4, {0.0, -360.0}, {1.0, 0.0}, 1},
                        {5, {0.0, 0.0, 720.0}, {tauLowPass, 1.0, 0.0}, 1},
                        {6, {0.0, 2.0}, {tauResonator, 1.0}, 0},
                        {7, {1.0}, {1.0}, 0}};
  for (const Case& c : cases) {
    s.dutSource = c.source;
    const PidLoopModel model(device("PLX"), s);
    const control::TransferFn& dut = model.getSystemByIdx(4);
    EXPECT_EQ(dut.numerator, c.num) << c.source;
    EXPECT_EQ(dut.denominator, c.den) << c.source;
    EXPECT_EQ(dut.properties.delay, 3e-6);
    EXPECT_EQ(model.dominantPole().integratorCount, c.integrators);
  }
  s.dutSource = 3;
  EXPECT_EQ(PidLoopModel(device("KRTPLL"), [&] {
              // KRTPLL refuses input index 0 and accepts 3, so the index is changed in a copy and
              // the shared settings stay valid for the PLX model that follows.
              PidAdvisorSettings krt = s;
              krt.pidInputIndex = 3;
              return krt;
            }()).getSystemByIdx(4).numerator.back(),
            360.0 * tauResonator)
      << "the KRTPLL phase slope is positive";
  s.dutSource = 6;
  s.dutFcenter = 0.0;
  // A centre frequency of 0 is replaced by 1e-6 Hz, which keeps the division finite and gives a
  // time constant of about 1.6e6 s.
  EXPECT_EQ(PidLoopModel(device("PLX"), s).getSystemByIdx(4).denominator.front(), 5.0 / (M_PI * 1e-6));
}

TEST(PidLoopModel, PathsAndUnsupportedIndices) {
  PidAdvisorSettings s;
  const PidLoopModel whole(device("PLX"), s);
  // With true the whole loop counts as the forward path, so its delay is the sum over all five
  // blocks and the feedback is 1.
  const control::TransferFn forward = whole.forwardPath(true);
  double delays = 0.0;
  for (int k = 0; k < 5; ++k) {
    delays += whole.getSystemByIdx(k).properties.delay;
  }
  EXPECT_DOUBLE_EQ(forward.properties.delay, delays);
  EXPECT_EQ(whole.feedbackPath(true).numerator, Coefficients{1.0});

  struct Case {
    std::int64_t in, out;
    std::vector<int> forward, back;
  };
  // The forward path begins at the block after the input index, wraps from 4 to 0 and ends with
  // the output index. From 3 to 1 that is 4, 0, 1, which leaves 2 and 3 for the feedback. Equal
  // indices use up the whole loop.
  const Case cases[] = {{1, 1, {2, 3, 4, 0, 1}, {}}, {0, 4, {1, 2, 3, 4}, {0}}, {3, 1, {4, 0, 1}, {2, 3}}};
  for (const Case& c : cases) {
    s.tfInput = c.in;
    s.tfOutput = c.out;
    const PidLoopModel model(device("PLX"), s);
    double forwardDelay = 0.0;
    for (int k : c.forward) {
      // Delays of blocks in series add up, so the sum serves as a check of which blocks were
      // joined.
      forwardDelay += model.getSystemByIdx(k).properties.delay;
    }
    double backDelay = 0.0;
    for (int k : c.back) {
      backDelay += model.getSystemByIdx(k).properties.delay;
    }
    EXPECT_DOUBLE_EQ(model.forwardPath(false).properties.delay, forwardDelay) << c.in << c.out;
    EXPECT_DOUBLE_EQ(model.feedbackPath(false).properties.delay, backDelay) << c.in << c.out;
  }

  PidAdvisorSettings krt;
  krt.pidInputIndex = 0;
  EXPECT_EQ(failure([&] { PidLoopModel(device("KRTPLL"), krt); }),
            "Invalid or not yet supported pid input signal index 0 for device type KRTPLL.");
  // The input index is now valid, so the message must come from the check of the output index.
  krt.pidInputIndex = 3;
  krt.pidOutputIndex = 1;
  EXPECT_EQ(failure([&] { PidLoopModel(device("KRTPLL"), krt); }),
            "Invalid or not yet supported pid output signal index 1 for device type KRTPLL.");
}

TEST(PidLoopModel, DisplayGrids) {
  const PidAdvisorParams plx = device("PLX");
  PidAdvisorSettings s;
  s.advancedMode = true;
  s.displayFreqStart = 1000.0;
  // An empty frequency range is widened by 10 %, from 1000 to 1100, and the reversed time range
  // below is swapped.
  s.displayFreqStop = 1000.0;
  s.displayTimeStart = 2.0;
  s.displayTimeStop = 1.0;
  PidResponses r;
  computeDisplayGrids(plx, s, 0.0, 0.0, r);
  EXPECT_DOUBLE_EQ(r.frequencyGrid.front(), 1000.0);
  EXPECT_DOUBLE_EQ(r.frequencyGrid.back(), 1100.0);
  EXPECT_EQ(r.timeGrid.front(), 1.0);
  EXPECT_EQ(r.timeGrid.back(), 2.0);

  s.advancedMode = false;
  // None of these can scale a grid. The frequencies fall back to 0.01 Hz up to 600 MHz, and 10 s
  // takes the place of the time constant in the time range.
  for (const double b : {0.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    r.closedLoopBandwidth = b;
    computeDisplayGrids(plx, s, 1e-6, 0.0, r);
    EXPECT_DOUBLE_EQ(r.frequencyGrid.front(), 0.01);
    EXPECT_DOUBLE_EQ(r.frequencyGrid.back(), 600000000.0);
    EXPECT_DOUBLE_EQ(r.timeGrid.back(), 2e-6 + 20.0 * (1e-6 + 10.0));
  }
  r.closedLoopBandwidth = 1000.0;
  computeDisplayGrids(plx, s, 0.0, 0.0, r);
  // A usable bandwidth sets the range from a thousandth of it to a hundred times it. The time
  // range is 20 time constants of 1 / (2 pi * bandwidth), about 3.2 ms here.
  EXPECT_DOUBLE_EQ(r.frequencyGrid.back(), 100000.0);
  EXPECT_DOUBLE_EQ(r.frequencyGrid.front(), 1.0);
  EXPECT_DOUBLE_EQ(r.timeGrid.back(), 20.0 / (kTwoPi * 1000.0));
  EXPECT_EQ(r.timeGrid.size(), 250u);
}

TEST(PidLoopModel, ResponsesOfTheDefaultLoop) {
  PidAdvisorSettings s;
  s.dutSource = 1;
  PidResponses r;
  ASSERT_TRUE(computeResponses(device("PLX"), s, nullptr, r));
  EXPECT_GT(r.closedLoopBandwidth, 0.0);
  EXPECT_EQ(r.bodeResponse.size(), 500u);
  ASSERT_EQ(r.stepResponse.size(), 250u);
  EXPECT_EQ(r.stepResponse.front().first, 0.0);
  // 10000 is the default target bandwidth, which the settings above leave alone.
  EXPECT_EQ(r.targetFailed, r.closedLoopBandwidth < 10000.0);
  // Published as "pmfreq" in Hz: there the open loop's gain is 1.
  ASSERT_GT(r.phaseMarginFrequency, 0.0);
  // The loop is built again from the same settings, so the published frequency is checked against
  // the open loop itself and not against another published number.
  const PidLoopFunctions loop = pidLoopFunctions(device("PLX"), s);
  EXPECT_NEAR(std::abs(control::frequencyResponse(loop.wholeOpenLoop, {r.phaseMarginFrequency}, true)
                           .front()),
              1.0, 1e-6);

  test::LogCapture log(logging::debug);
  // The flag is set before the call, so the calculation has to stop without a step response.
  std::atomic<bool> interrupt{true};
  PidResponses interrupted;
  EXPECT_FALSE(computeResponses(device("PLX"), s, &interrupt, interrupted));
  EXPECT_TRUE(log.contains("PID Advisor: calculation interrupted"));
  EXPECT_TRUE(interrupted.stepResponse.empty());

  s.pidInputIndex = 99;
  // A model that cannot be built does not throw out of computeResponses: the call returns false
  // and the reason goes to the log.
  EXPECT_FALSE(computeResponses(device("PLX"), s, nullptr, interrupted));
  EXPECT_TRUE(log.contains("PID Advisor: calculation was incomplete - no result produced. Invalid or not yet "
                           "supported pid input signal index 99 for device type PLX."));
}

}  // namespace
}  // namespace qvn
