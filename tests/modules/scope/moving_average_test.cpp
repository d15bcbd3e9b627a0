/*
 * Feeds scope shots to the moving average processor through a ScopeRig and compares the published
 * channel with values worked out by hand. The average lives in the processor and carries over from
 * one feed to the next, so the table-driven tests build a new rig and processor for each case.
 * Covered are the weighting, the events that discard the average, lost segments, resampling by the
 * trigger position, and the scaling of integer samples. One test calls the slope functions of the
 * PCHIP resampling directly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "modules/scope/moving_average_scope_processor.hpp"
#include "modules/scope/scope_resampling.hpp"
#include "modules/scope/scope_shots.hpp"
#include "support/log_capture.hpp"

namespace qvn::test {
namespace {

using detail::MovingAverageScopeProcessor;
using Floats = std::vector<float>;

// The tolerance is relative above magnitude 1 and absolute below it: 1e-5 for an expected 0.25,
// but 1e-4 for an expected 10. Different lengths never match.
MATCHER_P(FloatsNear, expected, "") {
  if (arg.size() != expected.size()) {
    return false;
  }
  for (std::size_t i = 0; i < arg.size(); ++i) {
    if (std::fabs(arg[i] - expected[i]) > 1e-5f * std::max(1.0f, std::fabs(expected[i]))) {
      return false;
    }
  }
  return true;
}

TEST(MovingAverageScopeProcessor, WeightSetsAlphaAndChannelMath) {
  struct Case {
    std::int64_t weight;
    std::uint8_t math;
    Floats second;
  };
  // Two shots of 1.0 then 4.0 (int16 full scale 2^15, so raw 32768 / 8192).
  const float a2 = 2.0f / 3;
  const float a10 = 2.0f / 11;
  // The new shot counts with alpha = 2 / (weight + 1), the old average with 1 - alpha. For weight
  // 2 that is 0.25 / 3 + 2 / 3 = 0.75. Weights of 1 and below keep just the latest shot, and the
  // math flag is then 0.
  const std::vector<Case> cases{
      {0, 0, Floats(2, 1.0f)},
      {-3, 0, Floats(2, 1.0f)},
      {1, 0, Floats(2, 1.0f)},
      {2, 1, Floats(2, (1 - a2) * 0.25f + a2 * 1.0f)},
      {10, 1, Floats(2, (1 - a10) * 0.25f + a10 * 1.0f)},
  };
  for (const Case& c : cases) {
    ScopeRig rig;
    rig.settings.averagerWeight = c.weight;
    auto processor = rig.make<MovingAverageScopeProcessor>();
    rig.feed(*processor, makeSegment<std::int16_t>({{8192, 8192}}));
    EXPECT_EQ(rig.channel(0), Floats(2, 0.25f)) << "weight " << c.weight;
    CoreScopeWave second = makeSegment<std::int16_t>({{32767, 32767}});
    // 32768 does not fit into an int16, so the largest value 32767 gets a scaling of its own that
    // makes the sample 1.0.
    second.channelscaling[0] = 1.0f / 32767;
    rig.feed(*processor, second);
    EXPECT_THAT(rig.channel(0), FloatsNear(c.second)) << "weight " << c.weight;
    EXPECT_EQ(rig.lastWave().channelmath[0], c.math);
    // The published samples are already scaled and offset, so the wave must carry a neutral
    // scaling and offset or a reader would apply them twice.
    EXPECT_EQ(rig.lastWave().channelscaling[0], 1.0f);
    EXPECT_EQ(rig.lastWave().channeloffset[0], 0.0);
  }
}

TEST(MovingAverageScopeProcessor, RestartWeightAndCapacityChangesDiscardTheAverage) {
  struct Case {
    std::string name;
    std::function<void(ScopeRig&, CoreScopeWave&)> change;
  };
  // Each change happens between a shot of 1.0 and a shot of 9.0; any remainder of the old average
  // would pull the result below 9. The "reset" entry does nothing itself, since the change has no
  // access to the processor; the loop calls reset() for it.
  const std::vector<Case> cases{
      {"restart", [](ScopeRig& rig, CoreScopeWave&) { rig.settings.averagerRestart = true; }},
      {"weight", [](ScopeRig& rig, CoreScopeWave&) { rig.settings.averagerWeight = 5; }},
      {"reset", [](ScopeRig&, CoreScopeWave&) {}},
      {"capacity",
       [](ScopeRig&, CoreScopeWave& shot) {
         shot = makeSegment<float>({{9.0f, 9.0f, 9.0f}});
       }},
  };
  for (const Case& c : cases) {
    ScopeRig rig;
    auto processor = rig.make<MovingAverageScopeProcessor>();
    rig.feed(*processor, makeSegment<float>({{1.0f, 1.0f}}));
    CoreScopeWave shot = makeSegment<float>({{9.0f, 9.0f}});
    c.change(rig, shot);
    if (c.name == "reset") {
      processor->reset(true, nullptr, false);
    }
    rig.feed(*processor, shot);
    EXPECT_EQ(rig.channel(0), Floats(shot.totalsamples, 9.0f)) << c.name;
    // The storage has to fit the new shot exactly: three samples in the "capacity" case, two in
    // the others.
    EXPECT_EQ(processor->averager(0).values().capacity(), shot.totalsamples) << c.name;
  }
}

TEST(MovingAverageScopeProcessor, LostSegmentLeavesNaNUntilAShotSuppliesIt) {
  ScopeRig rig;
  auto processor = rig.make<MovingAverageScopeProcessor>();
  LogCapture log(logging::warning);
  // Segment 0 of 3 is followed by segment 2, so segment 1, at indexes 2 and 3 of the average,
  // never arrives.
  rig.feed(*processor, makeSegment<float>({{1.0f, 1.0f}}, 0, 3));
  rig.feed(*processor, makeSegment<float>({{3.0f, 3.0f}}, 2, 3));
  EXPECT_TRUE(log.contains("Averager: data continuity violation, filling missing data with NaNs"));
  // Held by reference, so the checks after the loop see the average as the complete shot has left
  // it.
  const ScopeSamples<float>& values = processor->averager(0).values();
  ASSERT_EQ(values.size(), 6U);
  EXPECT_TRUE(std::isnan(values[2]) && std::isnan(values[3]));
  EXPECT_EQ(values[4], 3.0f);
  // A complete shot of 5.0 now fills the gap. Index 0 already held 1.0 and must end strictly
  // between 1 and 5.
  for (std::uint32_t s : {0, 1, 2}) {
    rig.feed(*processor, makeSegment<float>({{5.0f, 5.0f}}, s, 3));
  }
  EXPECT_EQ(values[2], 5.0f) << "a NaN average takes the next value as it is";
  EXPECT_GT(values[0], 1.0f);
  EXPECT_LT(values[0], 5.0f);
}

TEST(MovingAverageScopeProcessor, TriggerShiftResamplesTheChannels) {
  struct Case {
    std::int64_t ticksPerSample;
    std::int64_t triggerTicks;
    float shift;
    std::int64_t shiftTicks;
    std::int32_t resampling;
    Floats samples;
    Floats expected;
  };
  const Floats ramp{0, 2, 4, 6};
  // The shift is the trigger's distance from its nearest sample. 16 ticks at 10 per sample is
  // position 1.6, which is 0.4 before sample 2, hence -0.4 samples or -4 ticks; 32 ticks at 16 per
  // sample falls on a sample and shifts nothing. The ramp rises by 2 per sample, so a shift of 0.5
  // adds 1 to each value, and the outermost value is extrapolated.
  const std::vector<Case> cases{
      {16, 8, 0.5f, 8, 0, ramp, {1, 3, 5, 7}},
      {16, 8, 0.5f, 8, 1, ramp, {1, 3, 5, 7}},
      {10, 16, -0.4f, -4, 0, ramp, {-0.8f, 1.2f, 3.2f, 5.2f}},
      {10, 16, -0.4f, -4, 1, ramp, {-0.8f, 1.2f, 3.2f, 5.2f}},
      {16, 32, 0.0f, 0, 0, ramp, ramp},
      {10, 16, -0.4f, -4, 1, {3, 3, 3, 3}, {3, 3, 3, 3}},
      // SciPy's PchipInterpolator at -0.4, 0.6, 1.6, 2.6.
      {10, 16, -0.4f, -4, 1, {0, 1, 0.9f, 0.8f}, {-0.6072f, 0.7968f, 0.9496f, 0.84f}},
      // Two samples: linear, also in PCHIP mode.
      {16, 8, 0.5f, 8, 1, {0, 2}, {1, 3}},
  };
  for (const Case& c : cases) {
    ScopeRig rig;
    rig.settings.averagerWeight = 2;
    rig.settings.averagerResamplingMode = c.resampling;
    auto processor = rig.make<MovingAverageScopeProcessor>();
    CoreScopeWave shot = makeSegment<float>({c.samples}, 0, 1, 1000, c.triggerTicks);
    shot.dt = static_cast<double>(c.ticksPerSample) * kScopeTimeBase;
    const detail::TriggerShift shift = detail::triggerShift(shot);
    EXPECT_FLOAT_EQ(shift.samples, c.shift);
    EXPECT_EQ(shift.ticks, c.shiftTicks);
    rig.feed(*processor, shot);
    EXPECT_THAT(rig.channel(0), FloatsNear(c.expected))
        << "shift " << c.shift << " resampling " << c.resampling;
    // A negative shift wraps in the cast, but the unsigned sum wraps back: 1000 with -4 ticks
    // gives 996.
    EXPECT_EQ(rig.lastWave().firstsampletimestamp, 1000 + static_cast<std::uint64_t>(c.shiftTicks));
  }
}

TEST(ScopeResampling, EndSlopeKeepsTheSignOfItsInterval) {
  // Guards against an end slope limited by the farther difference: for 0, 1,
  // 0.9, 0.8 it would turn negative and the resampled curve dip below 0.
  EXPECT_FLOAT_EQ(detail::pchipEndSlope(1.0f, -0.1f), 1.55f);
  // The unlimited end slope is (3 * near - far) / 2. Here that is 4, cut to three times the near
  // difference; for 1 and 4 it is -0.5, whose sign is wrong, so the result is 0.
  EXPECT_FLOAT_EQ(detail::pchipEndSlope(1.0f, -5.0f), 3.0f);
  EXPECT_EQ(detail::pchipEndSlope(1.0f, 4.0f), 0.0f);
  EXPECT_FLOAT_EQ(detail::pchipEndSlope(1.0f, 0.5f), 1.25f);
  // Equal signs give the harmonic mean, 2 * 1 * 3 / (1 + 3) = 1.5. Opposite signs mark a local
  // extreme and give 0, and two zeros must not end in 0 / 0.
  EXPECT_FLOAT_EQ(detail::pchipInnerSlope(1.0f, 3.0f), 1.5f);
  EXPECT_EQ(detail::pchipInnerSlope(1.0f, -3.0f), 0.0f);
  EXPECT_EQ(detail::pchipInnerSlope(0.0f, 0.0f), 0.0f);
}

TEST(MovingAverageScopeProcessor, InterleavedAndIntegerChannelsAreScaledAndOffset) {
  ScopeRig rig;
  rig.settings.averagerWeight = 1;
  auto processor = rig.make<MovingAverageScopeProcessor>();
  CoreScopeWave shot = makeSegment<std::int32_t>({{1 << 30, -(1 << 30)}, {0, 1 << 29}});
  // Replaces the samples by the same values interleaved, one of each channel in turn, which is how
  // format 5 is read. Full scale is 2^31, so 1 << 30 becomes 0.5, and 1 << 29 becomes 0.25 plus
  // the channel's offset of 0.5.
  shot.int32Samples = {1 << 30, 0, -(1 << 30), 1 << 29};
  shot.sampleformat = 5;
  shot.channeloffset[1] = 0.5;
  rig.feed(*processor, shot);
  EXPECT_EQ(rig.channel(0), (Floats{0.5f, -0.5f}));
  EXPECT_EQ(rig.channel(1), (Floats{0.5f, 0.75f}));
}

}  // namespace
}  // namespace qvn::test
