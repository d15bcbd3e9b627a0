/*
 * Checks the conversion of transfer functions to state-space matrices and the step responses
 * integrated from them. Matrices are compared element by element, responses with closed-form
 * solutions over a grid of time points. The remaining cases cover too few points, a non-zero
 * initial state and an abort flag that can be raised from another thread while the integration
 * runs.
 */
#include "control/state_space.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "foundation/exception.hpp"
#include "support/log_capture.hpp"

namespace qvn::control {
namespace {

TEST(StateSpace, ControllableCanonicalForm) {
  // 1/(0.5s + 1) is first scaled to 2/(s + 2), hence A = -2 and C = 2.
  const StateSpace firstOrder(TransferFn({0, 1}, {0.5, 1}));
  ASSERT_EQ(firstOrder.A.size1(), 1u);
  EXPECT_EQ(firstOrder.A(0, 0), -2.0);
  EXPECT_EQ(firstOrder.B(0, 0), 1.0);
  EXPECT_EQ(firstOrder.C(0, 0), 2.0);
  EXPECT_EQ(firstOrder.D(0, 0), 0.0);

  // Division by the leading 2 gives numerator 1, 0.5, 0, 1.5 and denominator 1, 2, 3, 4. D is the
  // leading 1, and each entry of C is b - a * D, as the differences below spell out.
  const StateSpace third(TransferFn({2, 1, 0, 3}, {2, 4, 6, 8}, {0.0, 0.3, "", "", ""}));
  const double a[3][3] = {{-2, -3, -4}, {1, 0, 0}, {0, 1, 0}};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      EXPECT_EQ(third.A(i, j), a[i][j]) << i << j;
    }
    EXPECT_EQ(third.B(i, 0), i == 0 ? 1.0 : 0.0);
  }
  EXPECT_EQ(third.C(0, 0), 0.5 - 2.0);
  EXPECT_EQ(third.C(0, 1), 0.0 - 3.0);
  EXPECT_EQ(third.C(0, 2), 1.5 - 4.0);
  EXPECT_EQ(third.D(0, 0), 1.0);
  EXPECT_EQ(third.delay, 0.3);

  // A constant has no states: A and C have zero columns and the whole response comes from D.
  const StateSpace gain(TransferFn({3}, {2}));
  EXPECT_EQ(gain.A.size1(), 0u);
  EXPECT_EQ(gain.C.size2(), 0u);
  EXPECT_EQ(gain.D(0, 0), 1.5);

  EXPECT_THROW(StateSpace{TransferFn()}, Exception);
}

TEST(StateSpace, StepResponses) {
  struct Case {
    const char* name;
    TransferFn system;
    double (*expected)(double);
  };
  const Case cases[] = {
      {"first order, tau 0.5", TransferFn({1}, {0.5, 1}), [](double t) { return 1.0 - std::exp(-2.0 * t); }},
      // With a direct term the step response starts at D: 2 - e^-t. Guards against
      // the direct term passed through an extra lag state and weighted by D
      // again, which gives a pure gain g the response g^2 (1 - e^-t).
      {"direct term (s + 2)/(s + 1)", TransferFn({1, 2}, {1, 1}), [](double t) { return 2.0 - std::exp(-t); }},
      {"pure gain", TransferFn({3}, {2}), [](double) { return 1.5; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 501 points over 5 s give steps of 0.01. Starting at 1 rather than 0 shows that the step is
    // applied at the start time.
    const auto response = integrate(StateSpace(c.system), 1.0, 6.0, 501, 0.0, nullptr);
    ASSERT_EQ(response.size(), 501u);
    for (std::size_t k = 0; k < response.size(); ++k) {
      // Compared exactly, so times must be computed from the index; summing the steps would
      // collect rounding errors.
      EXPECT_EQ(response[k].first, 1.0 + static_cast<double>(k) * 0.01) << "time measured from the start";
      EXPECT_NEAR(response[k].second, c.expected(response[k].first - 1.0), 1e-6) << k;
    }
  }
}

TEST(StateSpace, PointCountsAndInitialValue) {
  test::LogCapture log;
  const StateSpace model(TransferFn({1}, {1, 1}));
  for (std::size_t points : {0u, 1u}) {
    EXPECT_TRUE(integrate(model, 0.0, 1.0, points, 0.0, nullptr).empty());
  }
  EXPECT_TRUE(log.contains("At least two time points needed to integrate state space.."));
  // Two points are the minimum: the initial value and one step of 2 s, hence the wide tolerance on
  // the second value.
  const auto two = integrate(model, 0.5, 2.5, 2, 0.0, nullptr);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0], TimedValue(0.5, 0.0));
  EXPECT_EQ(two[1].first, 2.5);
  EXPECT_NEAR(two[1].second, 1.0 - std::exp(-2.0), 0.05) << "one step of 2 s";
  // From x(0) = 3 the first-order state decays towards 1.
  const auto fromThree = integrate(model, 0.0, 1.0, 101, 3.0, nullptr);
  EXPECT_EQ(fromThree.front().second, 3.0);
  EXPECT_NEAR(fromThree.back().second, 1.0 + 2.0 * std::exp(-1.0), 1e-6);
}

TEST(StateSpace, AbortFlagStopsTheIntegration) {
  std::atomic<bool> abort{true};
  EXPECT_THROW(integrate(StateSpace(TransferFn({1}, {1, 1})), 0.0, 1.0, 10, 0.0, &abort),
               QVInterruptException);
  // A pure gain has no state to integrate, but the flag must be honoured on that path too.
  EXPECT_THROW(integrate(StateSpace(TransferFn({2}, {1})), 0.0, 1.0, 10, 0.0, &abort),
               QVInterruptException);

  // Set from another thread during a long integration: it ends early with the exception.
  abort = false;
  TransferFn slow({1}, {1, 1});
  // Eight states and two million points keep the integration running well past the 20 ms delay of
  // the setter.
  slow.power(8);
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    abort = true;
  });
  EXPECT_THROW(integrate(StateSpace(slow), 0.0, 1e3, 2000000, 0.0, &abort), QVInterruptException);
  // The thread refers to the local flag, so it must be joined before the test returns. The check
  // above is non-fatal for the same reason: leaving early with a joinable thread would terminate
  // the program.
  setter.join();
}

}  // namespace
}  // namespace qvn::control
