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

// Guards against a NaN filter: values sharing a time stamp give an interval
// of 0 ticks, and a design over it divides by zero (every output NaN, no
// trigger ever found). The filter stays off for them instead.
TEST(TriggerLowpassTest, ValuesSharingATimeStampPassUnfiltered) {
  double bandwidth = 10;
  TriggerLowpass lowpass(kBinaryTimeBase, &bandwidth);
  test::LogCapture log(logging::warning);
  EXPECT_FALSE(lowpass.filter(1.0, 1000));
  for (int k = 0; k < 20; ++k) {
    EXPECT_TRUE(lowpass.filter(k % 2 == 0 ? -1.0 : 1.0, 1000));
    EXPECT_EQ(lowpass.y1(), k % 2 == 0 ? -1.0 : 1.0) << k;
  }
  // Later samples with their own stamps still pass unfiltered.
  for (std::uint64_t t = 2000; t < 2200; t += 10) {
    EXPECT_TRUE(lowpass.filter(0.25, t));
    EXPECT_EQ(lowpass.y1(), 0.25);
  }
  EXPECT_EQ(log.messages().size(), 1U) << log.text();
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
