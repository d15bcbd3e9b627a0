/*
 * Covers the phase unwrapper and the running statistics built from single samples or whole vector
 * records. The unwrapper is a callable that remembers earlier phases, so the order of calls
 * matters. The statistics derive magnitude and angle from each x and y pair, and the constructor
 * flag decides whether the angle is unwrapped before it is averaged. The tests also fix which NaN
 * inputs reject a sample and which only affect one mean.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <limits>
#include <string>
#include <vector>

#include "nodedata/phase_unwrapper.hpp"
#include "nodedata/sample_records.hpp"
#include "nodedata/sample_statistics.hpp"
#include "nodedata/wmb_vector_data.hpp"
#include "nodedata/node_test_support.hpp"

namespace qvn {
namespace {

using test::kNaN;
using test::kTwoPi;

constexpr double kPi = 3.141592653589793;

// NaN must appear at the same positions in both vectors. The size assertion leaves this helper
// early, which keeps the loop from reading past the shorter vector.
void expectSameDoubles(const std::vector<double>& actual, const std::vector<double>& expected,
                       const std::string& what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    if (std::isnan(expected[i])) {
      EXPECT_TRUE(std::isnan(actual[i])) << what << " [" << i << "]";
    } else {
      EXPECT_DOUBLE_EQ(actual[i], expected[i]) << what << " [" << i << "]";
    }
  }
}

TEST(PhaseUnwrapperTest, Sequences) {
  struct Case {
    std::string what;
    std::vector<double> in;
    std::vector<double> out;
  };
  // Going from 3.0 to -3.0 is a step of -6, so a turn is added and the result is about 3.283. A
  // step of exactly pi is left as it is. After a NaN the turns counted so far still apply, and
  // turns add up: the last case ends two turns above its input.
  const std::vector<Case> cases = {
      {"wrap up and back", {3.0, -3.0, 3.0}, {3.0, -3.0 + kTwoPi, 3.0}},
      {"wrap down", {-3.0, 3.0, 2.0}, {-3.0, 3.0 - kTwoPi, 2.0 - kTwoPi}},
      {"steps of exactly pi", {0.0, kPi, 0.0, -kPi}, {0.0, kPi, 0.0, -kPi}},
      {"after a NaN", {3.0, -3.0, kNaN, -3.0, 3.0}, {3.0, -3.0 + kTwoPi, kNaN, -3.0 + kTwoPi, 3.0}},
      {"two turns", {3.0, -3.0, -1.0, 1.0, 3.0, -3.0},
       {3.0, -3.0 + kTwoPi, -1.0 + kTwoPi, 1.0 + kTwoPi, 3.0 + kTwoPi, -3.0 + 2 * kTwoPi}},
  };
  for (const Case& c : cases) {
    // Each case needs a new unwrapper, otherwise the last phase of one sequence would shift the
    // start of the next.
    auto unwrap = makePhaseUnwrapper(true);
    std::vector<double> out;
    for (double p : c.in) {
      out.push_back(unwrap(p));
    }
    expectSameDoubles(out, c.out, c.what);
  }
}

TEST(PhaseUnwrapperTest, IdentityWithoutUnwrappingAndCopiesKeepTheirOwnState) {
  auto identity = makePhaseUnwrapper(false);
  EXPECT_DOUBLE_EQ(identity(3.0), 3.0);
  // With unwrapping on, this step of -6 would be raised by a turn; here it passes unchanged.
  EXPECT_DOUBLE_EQ(identity(-3.0), -3.0);

  auto original = makePhaseUnwrapper(true);
  original(3.0);
  EXPECT_DOUBLE_EQ(original(-3.0), -3.0 + kTwoPi);
  auto copy = original;
  EXPECT_DOUBLE_EQ(copy(3.0), 3.0);
  EXPECT_DOUBLE_EQ(original(-3.0), -3.0 + kTwoPi);
}

// phase is a field of its own and not the angle of x and y, so 0.5 tells its mean apart from that
// of theta.
CoreDemodSample statsDemod(double x, double y) {
  CoreDemodSample s;
  s.x = x;
  s.y = y;
  s.frequency = 1e3;
  s.phase = 0.5;
  s.auxin0 = 1.0;
  s.auxin1 = 2.0;
  return s;
}

TEST(SampleStatisticsTest, DemodulatorSamples) {
  DemodSampleStatistics stats(true);
  stats.add(statsDemod(-1.0, 0.1));   // angle just below pi
  stats.add(statsDemod(-1.0, -0.1));  // just above -pi: unwrapped
  const double angle = std::atan2(0.1, -1.0);
  EXPECT_EQ(stats.sampleCount(), 2U);
  // The angles are about 3.042 and -3.042. The second is unwrapped to 2 pi - 3.042 = 3.241, so the
  // mean is pi, written here as the first value plus half the difference.
  EXPECT_DOUBLE_EQ(stats.theta.mean, angle + 0.5 * (kTwoPi - 2 * angle));
  EXPECT_DOUBLE_EQ(stats.r.mean, std::hypot(1.0, 0.1));
  EXPECT_DOUBLE_EQ(stats.y.mean, 0.0);
  EXPECT_DOUBLE_EQ(stats.frequency.mean, 1e3);
  EXPECT_DOUBLE_EQ(stats.phase.mean, 0.5);
  EXPECT_DOUBLE_EQ(stats.auxin1.mean, 2.0);

  DemodSampleStatistics plain(false);
  plain.add(statsDemod(-1.0, 0.1));
  plain.add(statsDemod(-1.0, -0.1));
  // Without unwrapping the two angles cancel out to 0, although both vectors point almost along
  // the negative x axis.
  EXPECT_DOUBLE_EQ(plain.theta.mean, 0.0);
}

// x and y decide whether a sample counts at all, because magnitude and angle depend on both. If
// one of them is NaN, no other field is accumulated either.
TEST(SampleStatisticsTest, DemodulatorSampleWithoutXOrYIsSkippedWhole) {
  DemodSampleStatistics stats(false);
  stats.add(statsDemod(kNaN, 1.0));
  stats.add(statsDemod(1.0, kNaN));
  EXPECT_EQ(stats.sampleCount(), 0U);
  for (const RunningStatistic* s : {&stats.x, &stats.y, &stats.frequency, &stats.phase, &stats.r,
                                    &stats.theta, &stats.auxin0, &stats.auxin1}) {
    EXPECT_EQ(s->count, 0U);
  }
  CoreDemodSample partial = statsDemod(1.0, 1.0);
  // A NaN outside x and y does not reject the sample: it is counted, and only the mean of that one
  // field becomes NaN.
  partial.auxin0 = kNaN;
  stats.add(partial);
  EXPECT_EQ(stats.sampleCount(), 1U);
  EXPECT_TRUE(std::isnan(stats.auxin0.mean));
  EXPECT_DOUBLE_EQ(stats.auxin1.mean, 2.0);
}

TEST(SampleStatisticsTest, ImpedanceSamples) {
  ImpedanceSampleStatistics stats(false);
  CoreImpedanceSample s;
  s.z = {3.0, -4.0};
  s.frequency = 10.0;
  s.phase = 0.0;
  s.param0 = 1.0;
  s.param1 = 2.0;
  s.drive = 3.0;
  s.bias = 4.0;
  s.flags = 0x1;
  stats.add(s);
  s.flags = 0x4;
  stats.add(s);
  s.z = {kNaN, 1.0};
  // The flags of accepted samples are combined with OR, 0x1 | 0x4 = 0x5. This bit belongs to a
  // sample rejected for its NaN, so it must not appear.
  s.flags = 0x8;
  stats.add(s);
  EXPECT_EQ(stats.sampleCount(), 2U);
  EXPECT_EQ(stats.flags, 0x5U);
  EXPECT_DOUBLE_EQ(stats.absz.mean, 5.0);
  EXPECT_DOUBLE_EQ(stats.phasez.mean, std::atan2(-4.0, 3.0));
  EXPECT_DOUBLE_EQ(stats.imagz.mean, -4.0);
  EXPECT_DOUBLE_EQ(stats.bias.mean, 4.0);
}

TEST(SampleStatisticsTest, AuxInputsTakeNaNAsItIs) {
  AuxInSampleStatistics stats;
  CoreAuxInSample s;
  s.ch0 = 1.0;
  // No channel acts as a gate here, unlike x and y above: the sample counts and only the mean of
  // ch1 turns NaN.
  s.ch1 = kNaN;
  stats.add(s);
  EXPECT_EQ(stats.sampleCount(), 1U);
  EXPECT_DOUBLE_EQ(stats.ch0.mean, 1.0);
  EXPECT_TRUE(std::isnan(stats.ch1.mean));
}

TEST(SampleStatisticsTest, ScaledPairsOfDemodulatorVectors) {
  WmbDemodulatorVectorData record;
  record.properties().scaling = 0.5;
  // Raw integers alternate between x and y. Scaled by 0.5 they become (2, -1) and (-4, 0), with
  // magnitudes sqrt(5) and 4; the second angle is pi.
  const std::int64_t pairs[] = {4, -2, -8, 0};
  // The buffer is sized in bytes: four 8-byte integers make 32, which is two pairs and so two
  // samples from a single add.
  record.data = std::make_shared<CoreVectorData::Buffer>(sizeof(pairs));
  std::memcpy(record.data->data(), pairs, sizeof(pairs));
  ComplexSampleStatistics stats(false);
  stats.add(record);
  EXPECT_EQ(stats.sampleCount(), 2U);
  EXPECT_DOUBLE_EQ(stats.x.mean, (2.0 - 4.0) / 2);
  EXPECT_DOUBLE_EQ(stats.y.mean, -0.5);
  EXPECT_DOUBLE_EQ(stats.r.mean, (std::sqrt(5.0) + 4.0) / 2);
  EXPECT_DOUBLE_EQ(stats.theta.mean, (std::atan2(-1.0, 2.0) + kPi) / 2);
}

}  // namespace
}  // namespace qvn
