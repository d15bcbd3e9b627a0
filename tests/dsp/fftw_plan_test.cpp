/*
 * Checks the holders that own an FFTW plan together with its input and output buffers, for real
 * and complex input in both precisions. A caller sets the length with `resize`, fills the input,
 * calls `execute` and then reads the output; without a plan, `execute` does nothing. The typed
 * tests run the same body for all four holders, using a signal whose first bins are known in
 * advance. The others cover the one-sided amplitude, a refused plan and planning on several
 * threads.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <complex>
#include <cstdint>
#include <thread>
#include <vector>

#include "dsp/fftw_plan.hpp"
#include "foundation/exception.hpp"

namespace qvn {
namespace {

using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

constexpr double kPi = 3.141592653589793;

template <class Holder>
void setSample(Holder& holder, std::size_t i, double value) {
  // `setInput` takes a real and an imaginary part for complex holders but one value for real ones.
  // The branch must be `if constexpr`, since the one not taken would not compile.
  if constexpr (std::is_same_v<Holder, ComplexToComplexDoubleFft> ||
                std::is_same_v<Holder, ComplexToComplexFloatFft>) {
    holder.setInput(i, value, 0.0);
  } else {
    holder.setInput(i, value);
  }
}

template <class Holder>
constexpr bool isRealInput() {
  return std::is_same_v<Holder, RealToComplexDoubleFft> ||
         std::is_same_v<Holder, RealToComplexFloatFft>;
}

// 2 + 3 cos(2 pi k / n): bin 0 holds 2n, bin 1 holds 3n/2.
template <class Holder>
void fillTestSignal(Holder& holder, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) {
    setSample(holder, k, 2.0 + 3.0 * std::cos(2.0 * kPi * static_cast<double>(k) / static_cast<double>(n)));
  }
}

template <class Holder>
class FftwHolderTest : public ::testing::Test {};

using Holders = ::testing::Types<ComplexToComplexDoubleFft, RealToComplexDoubleFft,
                                 ComplexToComplexFloatFft, RealToComplexFloatFft>;
TYPED_TEST_SUITE(FftwHolderTest, Holders);

TYPED_TEST(FftwHolderTest, TransformsAndKeepsPlanAndBuffersForTheSameLength) {
  TypeParam holder;
  EXPECT_EQ(holder.length(), 0u);
  holder.execute();
  EXPECT_TRUE(holder.output().empty());

  holder.resize(8);
  EXPECT_EQ(holder.length(), 8u);
  // Real input has a mirrored spectrum, so only n/2 + 1 bins are stored: 5 for length 8.
  EXPECT_EQ(holder.output().size(), isRealInput<TypeParam>() ? 5u : 8u);
  fillTestSignal(holder, 8);
  holder.execute();
  // The transform is not scaled by the length: 2 * 8 = 16 in bin 0 and 3 * 8 / 2 = 12 in bin 1.
  // The tolerance is wide enough for the float holders.
  EXPECT_NEAR(std::abs(holder.output()[0]), 16.0, 1e-5);
  EXPECT_NEAR(std::abs(holder.output()[1]), 12.0, 1e-5);
  EXPECT_NEAR(std::abs(holder.output()[2]), 0.0, 1e-5);

  const auto* storage = holder.output().data();
  const auto before = holder.output();
  holder.resize(8);
  EXPECT_EQ(holder.output().data(), storage);
  EXPECT_EQ(holder.output(), before);
  // The input is not refilled, so equal output shows that it survived both the first run and the
  // repeated resize.
  holder.execute();
  EXPECT_EQ(holder.output(), before);

  holder.resize(16);
  EXPECT_EQ(holder.output().size(), isRealInput<TypeParam>() ? 9u : 16u);
  fillTestSignal(holder, 16);
  holder.execute();
  EXPECT_NEAR(std::abs(holder.output()[1]), 24.0, 1e-5);

  holder.resize(0);
  EXPECT_EQ(holder.length(), 0u);
  holder.execute();
}

TYPED_TEST(FftwHolderTest, LengthBeyondFftwIsRefusedAndTheOldPlanStays) {
  TypeParam holder;
  holder.resize(8);
  fillTestSignal(holder, 8);
  // FFTW takes the length as an int. The cast comes before the addition because INT_MAX + 1 would
  // overflow in int.
  const std::uint64_t tooLong = static_cast<std::uint64_t>(INT_MAX) + 1;
  EXPECT_THAT([&] { holder.resize(tooLong); },
              ThrowsMessage<QVAPIException>(HasSubstr("'2147483648'")));
  // The length is checked before the old plan is given up, so the holder stays usable.
  EXPECT_EQ(holder.length(), 8u);
  holder.execute();
  EXPECT_NEAR(std::abs(holder.output()[1]), 12.0, 1e-5);
}

TEST(FftwPlanTest, AmplitudeIsOneSided) {
  RealToComplexFloatFft holder;
  holder.resize(8);
  fillTestSignal(holder, 8);
  holder.execute();
  EXPECT_EQ(holder.magnitude(0), std::abs(holder.output()[0]));
  EXPECT_EQ(holder.amplitude(0), std::abs(holder.output()[0]));
  EXPECT_EQ(holder.magnitude(1), std::abs(holder.output()[1]));
  // Bin 1 is doubled to include its mirrored negative frequency, 2 * 12 = 24, while bin 0 has no
  // mirror and stays as it is.
  EXPECT_EQ(holder.amplitude(1), 2.0f * std::abs(holder.output()[1]));
  EXPECT_NEAR(holder.amplitude(1), 24.0f, 1e-4f);
}

// FFTW makes a plan for every length it takes, so its refusal is simulated.
class RefusingFft : public RealToComplexDoubleFft {
 public:
  bool refuse = false;

 protected:
  fftw_plan_s* makePlan(std::uint64_t n) override {
    return refuse ? nullptr : RealToComplexDoubleFft::makePlan(n);
  }
};

TEST(FftwPlanTest, NullPlanFailsTheResizeAndLeavesNoPlan) {
  RefusingFft holder;
  holder.resize(8);
  holder.refuse = true;
  EXPECT_THAT([&] { holder.resize(16); }, ThrowsMessage<QVAPIException>(HasSubstr("'16'")));
  // Unlike a length that is too large, a failed plan costs the holder its old one. The length
  // drops to 0, so the later `resize(16)` is not mistaken for an unchanged length and builds a
  // plan.
  EXPECT_EQ(holder.length(), 0u);
  holder.execute();
  holder.refuse = false;
  holder.resize(16);
  fillTestSignal(holder, 16);
  holder.execute();
  EXPECT_NEAR(std::abs(holder.output()[1]), 24.0, 1e-9);
}

// Plans of both precisions made, used and destroyed on several threads at
// once; the planner mutexes keep FFTW's planner consistent.
TEST(FftwPlanTest, PlansFromSeveralThreads) {
  constexpr int kThreads = 6;
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int round = 0; round < 40; ++round) {
        // Lengths range from 8 to 64 and differ between the threads in a round: round 0 gives 8 on
        // thread 0 and 11 on thread 1.
        const std::size_t n = 8 + static_cast<std::size_t>((round * 7 + t * 3) % 57);
        RealToComplexDoubleFft doubles;
        ComplexToComplexFloatFft floats;
        doubles.resize(n);
        floats.resize(n);
        fillTestSignal(doubles, n);
        fillTestSignal(floats, n);
        doubles.execute();
        floats.execute();
        const double expected = 1.5 * static_cast<double>(n);
        if (std::abs(std::abs(doubles.output()[1]) - expected) > 1e-9 ||
            std::abs(std::abs(floats.output()[1]) - expected) > 1e-3) {
          // Each thread writes only its own element, so the counters need no lock; they are read
          // after all joins.
          ++failures[t];
        }
        // Replaces a plan once more while other threads may be planning, and the holders'
        // destructors then release theirs at the end of the round.
        doubles.resize(n + 1);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
}

}  // namespace
}  // namespace qvn
