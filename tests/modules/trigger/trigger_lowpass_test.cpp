#include <gtest/gtest.h>

#include <cmath>

#include "modules/trigger/trigger_choice.hpp"
#include "modules/trigger/trigger_lowpass.hpp"
#include "support/log_capture.hpp"
#include "trigger_events.hpp"

namespace qvn {
namespace {

using test::kBinaryTimeBase;

TEST(TriggerLowpassTest, ClampsAtEightTenthsOfNyquistWithAWarningAtEveryDesign) {
  double bandwidth = 400;  // 0.78 of Nyquist at 1024 samples per second
  TriggerLowpass lowpass(kBinaryTimeBase, &bandwidth);
  test::LogCapture log(logging::warning);
  std::uint64_t t = 0;
  for (int k = 0; k < 10; ++k) {
    lowpass.filter(1.0, ++t);
  }
  EXPECT_TRUE(log.messages().empty()) << log.text();
  for (const double clamped : {410.0, 1e300}) {
    bandwidth = clamped;
    for (int k = 0; k < 10; ++k) {
      EXPECT_TRUE(std::isfinite(lowpass.y1()));
      lowpass.filter(1.0, ++t);
    }
    EXPECT_EQ(lowpass.outputPeriod(), 1U);
    EXPECT_EQ(lowpass.settleCount(), 5U);
  }
  const std::string warning =
      "Bandwidth should be smaller than the 0.8 * Nyquist frequency to avoid instabilities.Will "
      "clamp the value.";
  EXPECT_EQ(log.messages(), (std::vector<std::string>{warning, warning}));
}

// Feeds samples `step` ticks apart until the output is valid; the number of
// invalid outputs on the way.
int settle(TriggerLowpass& lowpass, std::uint64_t& t, std::uint64_t step) {
  int invalid = 0;
  for (t += step; !lowpass.filter(0.5, t); t += step) {
    ++invalid;
    EXPECT_LT(invalid, 1000);
  }
  return invalid;
}

// Guards against the faults of a zero interval between samples: a design
// over it divides by zero (every output NaN, untimed values never trigger);
// switching the filter off for good at the first one drops the user's
// bandwidth for the rest of the run; and a sample whose stamp repeats the one
// before it moving the output counter (every later kept output one sample
// off) and passing its raw value on to the level. A value stamped with its
// event's time passes unfiltered, a repeated sample stamp is left out, and
// the filter goes on as if neither had come.
TEST(TriggerLowpassTest, ARepeatedStampLeavesTheFilterAsItWas) {
  const struct {
    const char* when;
    int repeatAfter;  // sample index the repeated stamp follows
  } cases[] = {{"at the first sample", 0},
               {"before the design", 3},
               {"at the design", 5},
               {"while settling", 7},
               {"once settled", 60},
               {"later in the output period", 71}};
  const std::vector<std::string> passedUnfiltered = {
      "Trigger samples that share a time stamp pass the low-pass of bandwidth '3' Hz "
      "unfiltered."};
  for (const StampSource source : {StampSource::sample, StampSource::event}) {
    const bool ownStamps = source == StampSource::sample;
    for (const auto& c : cases) {
      const std::string name = std::string(c.when) + (ownStamps ? " (sample)" : " (event)");
      double bandwidth = 3;
      TriggerLowpass plain(kBinaryTimeBase, &bandwidth);
      TriggerLowpass repeated(kBinaryTimeBase, &bandwidth);
      test::LogCapture log(logging::warning);
      int valid = 0;
      for (int k = 0; k < 200; ++k) {
        const std::uint64_t t = 1000 + 4 * static_cast<std::uint64_t>(k);
        const double v = std::sin(0.2 * k) + 0.5 * std::sin(2.1 * k);
        const bool plainValid = plain.filter(v, t, source);
        ASSERT_EQ(repeated.filter(v, t, source), plainValid) << name << " " << k;
        if (plainValid) {
          ASSERT_EQ(repeated.output(), plain.output()) << name << " " << k;
        }
        if (ownStamps) {
          ASSERT_EQ(repeated.outputCounter(), plain.outputCounter()) << name << " " << k;
        }
        ASSERT_EQ(repeated.y1(), plain.y1()) << name << " " << k;
        ASSERT_EQ(repeated.y2(), plain.y2()) << name << " " << k;
        ASSERT_EQ(repeated.x1(), plain.x1()) << name << " " << k;
        ASSERT_EQ(repeated.x2(), plain.x2()) << name << " " << k;
        valid += plainValid ? 1 : 0;
        if (k == c.repeatAfter) {
          const double before = repeated.output();
          EXPECT_EQ(repeated.filter(42.0, t, source), !ownStamps) << name;
          EXPECT_EQ(repeated.output(), ownStamps ? before : 42.0) << name;
        }
      }
      EXPECT_GT(valid, 150) << name;
      EXPECT_EQ(log.messages(), ownStamps ? std::vector<std::string>{} : passedUnfiltered)
          << name << log.text();
    }
  }
}

TEST(TriggerLowpassTest, AnIntervalChangeOf16TicksRestartsTheSettling) {
  double bandwidth = 1;
  TriggerLowpass lowpass(kBinaryTimeBase, &bandwidth);
  std::uint64_t t = 0;
  settle(lowpass, t, 100);
  // 15 ticks more keeps the interval.
  t += 115;
  EXPECT_TRUE(lowpass.filter(0.5, t));
  t += 100;
  EXPECT_TRUE(lowpass.filter(0.5, t));
  EXPECT_EQ(lowpass.interval(), 100U);
  // 16 more: the restarting sample, three before the design, the design, and
  // the settling after it.
  const int invalid = settle(lowpass, t, 116);
  EXPECT_EQ(lowpass.interval(), 116U);
  EXPECT_EQ(invalid, 5 + static_cast<int>(lowpass.settleCount()) - 3);
  EXPECT_EQ(lowpass.settleCount(), 5U);
  // So does a bandwidth change.
  bandwidth = 0.5;
  const int afterBandwidth = settle(lowpass, t, 116);
  EXPECT_EQ(lowpass.settleCount(), 8U);
  EXPECT_EQ(afterBandwidth, 4 + static_cast<int>(lowpass.settleCount()) - 3);
}

std::unique_ptr<QVEvent> rampEvent(std::size_t samples, std::uint64_t step) {
  std::vector<QVDemodSample> records(samples);
  for (std::size_t k = 0; k < samples; ++k) {
    records[k].timestamp = 1000000 + (k + 1) * step;
    records[k].x = static_cast<double>(k % 97);
  }
  auto event = test::newEvent(QV_VALUE_TYPE_DEMOD_SAMPLE, "/dev1/demods/0/sample");
  test::putElements(*event, records);
  return event;
}

TEST(TriggerLowpassTest, KeepsEveryOutputPeriodthValidSampleAsTheLowpassOutput) {
  TriggerSettings settings(0);
  settings.nodePath = "/dev1/demods/0/sample";
  settings.signalIndex = 0;
  settings.level = 1e9;
  for (const double bandwidth : {0.0, 1.0}) {
    settings.bandwidth = bandwidth;
    const auto trigger = makeTriggerEvaluator(TriggerModule::recorder, settings.nodePath,
                                              QV_VALUE_TYPE_DEMOD_SAMPLE, kBinaryTimeBase, &settings);
    TriggerQueue queue;
    // 4 ticks apart: 1 Hz is 1/128 of Nyquist, kept every 32nd sample.
    const auto event = rampEvent(2000, 4);
    trigger->evaluate(*event, queue, 1, 0);
    qvDataChunk<CoreDouble> chunk;
    chunk.samples.emplace_back(1, 2.0);
    trigger->takeLowpassSamples(chunk);
    const auto& kept = chunk.samples;
    if (bandwidth == 0.0) {
      ASSERT_EQ(kept.size(), 2001U);
      EXPECT_EQ(kept[1].timestamp, 1000004U);
      EXPECT_EQ(kept[500].value, static_cast<double>(499 % 97));
    } else {
      ASSERT_GT(kept.size(), 50U);
      for (std::size_t k = 2; k < kept.size(); ++k) {
        EXPECT_EQ(kept[k].timestamp - kept[k - 1].timestamp, 128U);
      }
    }
    EXPECT_EQ(kept[0].timestamp, 1U);
    qvDataChunk<CoreDouble> again;
    trigger->takeLowpassSamples(again);
    EXPECT_TRUE(again.samples.empty());
  }
}

}  // namespace
}  // namespace qvn
