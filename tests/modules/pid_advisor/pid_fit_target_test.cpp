/*
 * Checks the object a PID fit minimises against: the ideal response, the time window, the start
 * values and the cost of a coefficient vector. Each test builds a target from PLXLI device
 * constants and its own settings, then compares the result with formulas or with a loop model
 * built from the same inputs. Construction already settles the effective bandwidth and the window,
 * and later calls refine the settings held inside the target. The last two tests run a real
 * minimisation on top of that.
 */
#include "modules/pid_advisor/pid_fit_target.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>

#include "control/constants.hpp"
#include "control/nelder_mead.hpp"
#include "dsp/demodulator_filter.hpp"
#include "foundation/exception.hpp"
#include "support/log_capture.hpp"

namespace qvn {
namespace {

PidAdvisorParams plxConstants() {
  PidAdvisorParams params;
  setDeviceType(params, "PLXLI");
  return params;
}

// The step starts with the window, as the fitted response's does.
TEST(PidFitTarget, TargetIsTheIdealResponseOverTheFitWindow) {
  PidAdvisorSettings settings;
  // A target of 0 leaves the effective bandwidth at its earlier value, 10000, which the last check
  // confirms.
  settings.targetBw = 0.0;
  const PidFitTarget target(plxConstants(), settings, nullptr, true);
  const double tau = PidLoopModel(plxConstants(), settings).totalTimeConstant();
  ASSERT_EQ(target.targetResponse().size(), 250u);
  EXPECT_GT(target.loopDelay(), 0.0);
  EXPECT_EQ(target.startTime(), 2.0 * target.loopDelay());
  // The window lasts 20 times the sum of loop delay and time constant, and it is moved as a whole
  // by two loop delays.
  EXPECT_DOUBLE_EQ(target.stopTime(), 20.0 * (target.loopDelay() + tau) + 2.0 * target.loopDelay());
  for (std::size_t k = 0; k < 250; k += 49) {
    // 250 points enclose 249 intervals, so dividing by 249 puts the last sample exactly on the end
    // of the window.
    const double t = static_cast<double>(k) * (target.stopTime() - target.startTime()) / 249.0;
    EXPECT_DOUBLE_EQ(target.targetResponse()[k].first, target.startTime() - target.loopDelay() + t);
    EXPECT_NEAR(target.targetResponse()[k].second, 1.0 - std::exp(-t / tau), 1e-5) << k;
  }
  EXPECT_EQ(target.settings().effectiveTargetBandwidth, 10000.0) << "kept for target 0";
}

TEST(PidFitTarget, ATargetFarAboveTheSlowestElementIsReduced) {
  test::LogCapture log;
  PidAdvisorSettings settings;
  // The cap is 100 times the 3 dB bandwidth of the order 4 demodulator filter. A target of 1e7
  // lies above it and is cut, while 100 below stays as requested and the fit then uses order 1.
  settings.targetBw = 1e7;
  const PidFitTarget target(plxConstants(), settings, nullptr, true);
  const double dominant = DemodulatorFilter{4}.timeConstantToBandwidth3dB(settings.demodTimeConstant);
  EXPECT_DOUBLE_EQ(target.settings().effectiveTargetBandwidth, 100.0 * dominant);
  EXPECT_TRUE(log.contains("Reducing target BW to "));
  EXPECT_TRUE(log.contains("Using PID fit with dominant order 4."));

  settings.targetBw = 100.0;
  const PidFitTarget near(plxConstants(), settings, nullptr, true);
  EXPECT_EQ(near.settings().effectiveTargetBandwidth, 100.0);
  EXPECT_TRUE(log.contains("Using PID fit with dominant order 1."));
}

TEST(PidFitTarget, InitialGuessPutsTheOpenLoopGainAtTheTarget) {
  PidAdvisorSettings settings;
  settings.targetBw = 500.0;
  settings.pidMode = 7;
  PidFitTarget target(plxConstants(), settings, nullptr, true);
  target.initialGuess();
  const PidAdvisorSettings& guess = target.settings();
  PidAdvisorSettings proportional = guess;
  proportional.i = 0.0;
  proportional.d = 0.0;
  const control::TransferFn open = PidLoopModel(plxConstants(), proportional).forwardPath(true);
  EXPECT_NEAR(std::abs(control::frequencyResponse(open, {500.0}, true).front()), 0.6, 1e-12);
  // At a 500 Hz target this makes I 1000 times P and D 6.25e-5 times P.
  EXPECT_DOUBLE_EQ(guess.i, 2.0 * guess.p * 500.0);
  EXPECT_DOUBLE_EQ(guess.d, 0.03125 * guess.p / 500.0);
}

TEST(PidFitTarget, StartVectorHoldsTheEnabledCoefficients) {
  PidAdvisorSettings settings;
  settings.p = 2.0;
  settings.i = 30.0;
  settings.d = 0.5;
  struct Case {
    std::uint64_t mode;
    std::vector<double> start;
  };
  for (const Case& c : {Case{3, {2.0, 30.0}}, Case{15, {2.0, 30.0, 0.5, 0.0001}}, Case{10, {30.0, 0.0001}},
                        Case{4, {0.5}}}) {
    settings.pidMode = c.mode;
    PidFitTarget target(plxConstants(), settings, nullptr, true);
    EXPECT_EQ(target.startVector(), c.start) << c.mode;
    EXPECT_EQ(target.settings().dLimitTimeConstant, 0.0001) << c.mode;
  }
}

// The derivative limit the fit starts from shapes the modelled loop even
// when the limit itself is not fitted.
TEST(PidFitTarget, AnUnfittedDerivativeLimitIsModelledAtItsStartValue) {
  PidAdvisorSettings settings;
  settings.targetBw = 1000.0;
  settings.p = 2.0;
  settings.i = 30.0;
  settings.d = 0.001;
  settings.pidMode = 7;
  PidFitTarget target(plxConstants(), settings, nullptr, true);
  const std::vector<double> fitted = fitCoefficients(target, {});
  ASSERT_EQ(fitted.size(), 3u);
  // Within 2 %: the minimiser's path depends on rounding.
  EXPECT_NEAR(fitted[0], 1.336, 0.02 * 1.336);
  EXPECT_NEAR(fitted[1], 5522.0, 0.02 * 5522.0);
  EXPECT_NEAR(fitted[2], 1.77e-4, 0.02 * 1.77e-4);
}

TEST(PidFitTarget, TheFitImprovesTheDefaultLoopAndStopsWhenInterrupted) {
  PidAdvisorSettings settings;
  settings.targetBw = 100.0;
  // The target watches this flag through a pointer, so the flag is declared first and outlives it.
  std::atomic<bool> interrupt{false};
  PidFitTarget target(plxConstants(), settings, &interrupt, true);
  target.initialGuess();
  const std::vector<double> start = target.startVector();
  const double startCost = target.fitCost(start);
  const std::vector<double> result = control::nelderMeadMinimize(
      [&](const std::vector<double>& x) { return target.fitCost(x); }, start, 2.220446049250313e-8, {}, 300,
      std::function<void(double)>());
  EXPECT_LT(target.fitCost(result), 0.5 * startCost);

  interrupt = true;
  EXPECT_THROW(target.fitCost(result), QVInterruptException);
  // The flag is still set here, so construction itself must give up as well as the cost function.
  EXPECT_THROW(PidFitTarget(plxConstants(), settings, &interrupt, true), QVInterruptException);
}

}  // namespace
}  // namespace qvn
