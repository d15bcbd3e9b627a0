/*
 * Checks HwTimeConstant, which converts a wanted time constant to the register value of a device
 * family and back. Registers form two scales: plain mantissas are coarse, and values with the
 * kFine bit cover the short time constants. A larger mantissa means a shorter time constant. The
 * tests fix the limits of each family, then the clamping at the edges, and finally compare the
 * chosen register with a search over the usable ones.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "foundation/exception.hpp"
#include "paths/hw_time_constant.hpp"

namespace qvn {
namespace {

using ::testing::ThrowsMessage;
using ::testing::StrEq;

// Marks the fine scale. With the largest mantissa, 131071, it gives 0x3FFFF, the register of the
// shortest time constant.
constexpr std::uint32_t kFine = 0x20000;

struct FamilyLimits {
  DeviceFamily family;
  double min;
  double switchPoint;
  double max;
};

const FamilyLimits kLimits[] = {
    {family::krt, 7.832e-7, 0.1423, 582.9},
    {family::plx, 1.026e-7, 0.01864, 76.35},
    {family::norax, 1.026e-7, 0.01864, 76.35},
    {family::tv, 3.366e-7, 0.06115, 250.5},
    {family::wmb, 3.078e-8, 0.005591, 22.91},
};

TEST(HwTimeConstantTest, LimitsPerFamily) {
  for (const FamilyLimits& limits : kLimits) {
    const HwTimeConstant converter(limits.family);
    // The limits are listed with four digits and span many orders of magnitude, so the tolerance
    // is relative.
    EXPECT_NEAR(converter.minTimeConstant(), limits.min, limits.min * 1e-3) << limits.family;
    EXPECT_NEAR(converter.switchTimeConstant(), limits.switchPoint, limits.switchPoint * 1e-3);
    EXPECT_NEAR(converter.maxTimeConstant(), limits.max, limits.max * 1e-3);
  }
}

TEST(HwTimeConstantTest, OtherFamiliesAreRefused) {
  // 3 joins two supported family bits and is still refused: the converter needs exactly one
  // family.
  for (std::int32_t family : {0, 3, 32, 64, 128, 256, 512, 1024, -1}) {
    EXPECT_THAT([&] { HwTimeConstant{DeviceFamily(family)}; },
                ThrowsMessage<QVAPIException>(StrEq("Unknown device family.")))
        << family;
  }
}

TEST(HwTimeConstantTest, RegistersAtTheLimits) {
  for (const FamilyLimits& limits : kLimits) {
    const HwTimeConstant c(limits.family);
    const double inf = std::numeric_limits<double>::infinity();
    for (double below : {0.0, -1.0, -inf, c.minTimeConstant() / 2, c.minTimeConstant()}) {
      EXPECT_EQ(c.toRegister(below), 0x3FFFFu) << limits.family << " " << below;
    }
    for (double above : {c.maxTimeConstant(), c.maxTimeConstant() * 10, inf}) {
      EXPECT_EQ(c.toRegister(above), 1u) << limits.family << " " << above;
    }
    EXPECT_EQ(c.toRegister(c.switchTimeConstant()), 4097u);
    // Just below the switch point the coarse 4097 is still chosen, in place of fine mantissa 1.
    EXPECT_EQ(c.toRegister(c.switchTimeConstant() * 0.9999), 4097u);
    // Comparisons with NaN are false, so clamping alone would not catch it.
    EXPECT_THAT([&] { c.toRegister(std::nan("")); }, ThrowsMessage<QVAPIException>(
                                                         ::testing::HasSubstr("not a number")));
  }
  // 4097 / 1.001 is about 4092.9, which rounds to 4093 on the coarse scale.
  EXPECT_EQ(HwTimeConstant(family::krt).toRegister(HwTimeConstant(family::krt).switchTimeConstant() *
                                                   1.001),
            4093u);
}

// The registers the device is given: the coarse scale down to the switch
// point, then the fine scale (whose mantissa 1 is replaced by coarse 4097).
std::vector<std::uint32_t> usableRegisters() {
  std::vector<std::uint32_t> registers;
  for (std::uint32_t m = 1; m <= 4097; ++m) {
    registers.push_back(m);
  }
  for (std::uint32_t m = 2; m <= 131071; ++m) {
    registers.push_back(kFine | m);
  }
  return registers;
}

TEST(HwTimeConstantTest, LogSweepPicksTheNearestRegister) {
  const std::vector<std::uint32_t> registers = usableRegisters();
  for (const FamilyLimits& limits : kLimits) {
    const HwTimeConstant c(limits.family);
    std::vector<double> ladder;
    for (std::uint32_t r : registers) {
      ladder.push_back(c.toTimeConstant(r));
    }
    // Larger mantissas give smaller values, while lower_bound needs ascending order.
    std::sort(ladder.begin(), ladder.end());
    // Runs from 1e-9, below the smallest minimum, to about 3162, above the largest maximum, so
    // both clamps are exercised.
    for (double exponent = -9; exponent <= 3.5; exponent += 0.01) {
      const double wanted = std::pow(10.0, exponent);
      const double clamped = std::clamp(wanted, c.minTimeConstant(), c.maxTimeConstant());
      const std::uint32_t chosen = c.toRegister(wanted);
      const double applied = c.toTimeConstant(chosen);
      ASSERT_GE(applied, c.minTimeConstant() * (1 - 1e-12));
      ASSERT_LE(applied, c.maxTimeConstant() * (1 + 1e-12));
      // The nearest value is either the first one not below the target or its predecessor; the two
      // checks guard the ends of the ladder.
      auto above = std::lower_bound(ladder.begin(), ladder.end(), clamped);
      double best = std::numeric_limits<double>::infinity();
      if (above != ladder.end()) {
        best = *above - clamped;
      }
      if (above != ladder.begin()) {
        best = std::min(best, clamped - *std::prev(above));
      }
      // Compares distances rather than registers, so either neighbour is accepted on a tie.
      ASSERT_LE(std::abs(applied - clamped), best * (1 + 1e-9) + 1e-300)
          << limits.family << " wanted " << wanted << " register " << chosen;
      // Converting an applied value again must not drift to a neighbouring register.
      ASSERT_EQ(c.toRegister(applied), chosen) << limits.family << " wanted " << wanted;
    }
  }
}

}  // namespace
}  // namespace qvn
