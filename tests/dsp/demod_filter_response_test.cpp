/*
 * Checks the filter magnitude held per frequency bin and the helpers that floor an FFT length to a
 * power of two. A response object remembers the arguments of its last computation, so `update`
 * returns true when it recomputes and false when the stored bins still apply. The steps within a
 * test therefore depend on their order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "dsp/demod_filter_response.hpp"
#include "foundation/exception.hpp"

namespace qvn {
namespace {

using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

constexpr double k2Pi = 6.283185307179586;

TEST(DemodFilterResponseTest, DefaultHoldsTheBinItAnnounces) {
  DemodFilterResponse response;
  EXPECT_EQ(response.size(), 1u);
  EXPECT_EQ(response.at(0), 1.0);
  EXPECT_THAT([&] { response.at(1); }, ThrowsMessage<QVAPIException>(HasSubstr("'1'")));
  EXPECT_FALSE(response.update(0.0, 1, 1.0, 1));
  EXPECT_EQ(response.at(0), 1.0);
}

TEST(DemodFilterResponseTest, FirstOrderExampleComputedOnce) {
  DemodFilterResponse response;
  EXPECT_TRUE(response.update(0.001, 1, 10.0, 3));
  ASSERT_EQ(response.size(), 3u);
  EXPECT_EQ(response.at(0), 1.0);
  // Bin i is (1 + (2 pi * 0.001 * 10 * i)^2)^(-order/2), so bin 1 squares 2 pi * 0.01.
  EXPECT_DOUBLE_EQ(response.at(1), 1.0 / std::sqrt(1.0 + std::pow(k2Pi * 0.01, 2)));
  EXPECT_DOUBLE_EQ(response.at(2), 1.0 / std::sqrt(1.0 + std::pow(k2Pi * 0.02, 2)));
  EXPECT_THAT([&] { response.at(3); }, ThrowsMessage<QVAPIException>(HasSubstr("'3'")));

  EXPECT_FALSE(response.update(0.001, 1, 10.0, 3));
  EXPECT_TRUE(response.update(0.001, 3, 10.0, 3));
  EXPECT_DOUBLE_EQ(response.at(2), std::pow(1.0 + std::pow(k2Pi * 0.02, 2), -1.5));
  // The sign vanishes in the square, but the changed argument still forces a recomputation.
  EXPECT_TRUE(response.update(0.001, 3, -10.0, 3));
  EXPECT_DOUBLE_EQ(response.at(2), std::pow(1.0 + std::pow(k2Pi * 0.02, 2), -1.5));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // NaN never compares equal to itself, so even repeated arguments count as changed.
  EXPECT_TRUE(response.update(nan, 3, 10.0, 3));
  EXPECT_TRUE(response.update(nan, 3, 10.0, 3));
  EXPECT_TRUE(response.update(0.001, 3, 10.0, 0));
  EXPECT_EQ(response.size(), 0u);
  EXPECT_THROW(response.at(0), QVAPIException);
}

TEST(FftLengthTest, PowerOfTwoFloors) {
  // Results are capped at 2^24: 1000000000 would otherwise floor to 536870912.
  const std::uint64_t cases[][3] = {
      // n, powerOfTwoFloor, halfPowerOfTwoFloor
      {1500, 1024, 512},
      {1000000000, 16777216, 8388608},
      {16777216, 16777216, 8388608},
      {16777215, 8388608, 4194304},
      {2, 2, 1},
      {1, 1, 0},
      {0, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(powerOfTwoFloor(c[0]), c[1]) << c[0];
    EXPECT_EQ(halfPowerOfTwoFloor(c[0]), c[2]) << c[0];
  }
}

}  // namespace
}  // namespace qvn
