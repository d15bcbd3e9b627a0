/*
 * Feeds hand-built events to trigger evaluators and checks the trigger times they queue, the
 * levels they propose and the low-pass samples they keep. Small helpers turn lists of stamps and
 * values into events, and the fixture holds the settings whose address each evaluator receives.
 * Edge, holdoff and filter state lives in the evaluator, so a case that needs a fresh start makes
 * a new one, while tests of continuity call evaluate several times on the same one. Settings
 * changed between two calls take effect in the next. Most times are small integers, so that
 * expected triggers can be counted by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "foundation/exception.hpp"
#include "modules/trigger/trigger_choice.hpp"
#include "modules/trigger/trigger_evaluators.hpp"
#include "support/log_capture.hpp"
#include "trigger_events.hpp"

namespace qvn {
namespace {

// Used both as the node path of the settings and as the path of the events, so make() gets the
// evaluator of the requested type and not the base one it would get for another path.
constexpr const char* kDemod = "/dev1/demods/0/sample";
using test::kBinaryTimeBase;
using test::Times;

using Timed = std::vector<std::pair<std::uint64_t, double>>;

// `values` at times start, start + step, ...
Timed evenly(const std::vector<double>& values, std::uint64_t start = 10, std::uint64_t step = 10) {
  Timed timed;
  for (double v : values) {
    // With the defaults the value at index i is stamped 10 * (i + 1), so a trigger at 20 belongs
    // to the second value.
    timed.emplace_back(start, v);
    start += step;
  }
  return timed;
}

// Low before and high at each rising time.
Timed risingAt(const std::vector<std::uint64_t>& times) {
  Timed timed;
  for (std::uint64_t t : times) {
    // Times must be at least 1, or the unsigned t - 1 wraps, and at least 2 apart, or the low
    // sample would share the stamp of the high one before it.
    timed.emplace_back(t - 1, -1.0);
    timed.emplace_back(t, 1.0);
  }
  return timed;
}

std::unique_ptr<QVEvent> demodX(const Timed& samples, std::uint32_t trigger = 0) {
  std::vector<QVDemodSample> records;
  for (const auto& [t, x] : samples) {
    // Fields not set below start at zero, so a test that needs the DIO word has to write it into
    // the event afterwards.
    QVDemodSample s{};
    s.timestamp = t;
    s.x = x;
    s.trigger = trigger;
    records.push_back(s);
  }
  auto event = test::newEvent(QV_VALUE_TYPE_DEMOD_SAMPLE, kDemod);
  test::putElements(*event, records);
  return event;
}


// Evaluators hold the address of the settings, so they must not outlive the fixture. GoogleTest
// builds a new fixture for each test, so changes to the settings do not leak from one test to the
// next, but they do persist between the cases of one test.
class TriggerEvaluatorTest : public ::testing::Test {
 protected:
  TriggerEvaluatorTest() : settings(0) {
    settings.nodePath = kDemod;
    settings.delay = 0;
    settings.holdoffTime = 0;
    settings.signalIndex = 0;
    // The calls below mostly pass a queue limit of 1 and still expect several triggers; that works
    // because endless lifts the limit.
    settings.endless = true;
  }

  std::unique_ptr<qvTrigger> make(std::uint32_t valueType, std::uint64_t type,
                                  double timeBase = kBinaryTimeBase) {
    // Must be set before the factory call, which chooses the class from it. Evaluators made
    // earlier share these settings and see the new type as well.
    settings.type = type;
    return makeTriggerEvaluator(TriggerModule::dataAcquisition, settings.nodePath, valueType,
                                timeBase, &settings);
  }

  // The trigger times of an analog edge trigger over the demodulator x.
  Times edgeTimes(const Timed& samples, double timeBase = kBinaryTimeBase) {
    // A new evaluator per call, so no edge, holdoff or history carries over from one list of
    // samples to the next.
    const auto trigger = make(QV_VALUE_TYPE_DEMOD_SAMPLE, trigger_type::analogEdge, timeBase);
    TriggerQueue queue;
    // The last two arguments are the queue limit and the stamp given to values that have none of
    // their own; demodulator samples bring their own, so 0 does no harm here.
    trigger->evaluate(*demodX(samples), queue, 1, 0);
    return test::queueTimes(queue);
  }

  TriggerSettings settings;
};

TEST_F(TriggerEvaluatorTest, ADipThatMissesTheHysteresisDoesNotRearm) {
  settings.setHysteresis(0.1);
  settings.gridMode = 4;
  EXPECT_EQ(edgeTimes(evenly({-0.2, 0.05, -0.05, 0.2})), Times{20});
  EXPECT_EQ(edgeTimes(evenly({-0.2, 0.05, -0.15, 0.2})), (Times{20, 40}));
  // Interpolated: 8 of the 10 ticks from -0.5 to 0.125.
  settings.setHysteresis(0.25);
  // The dip to -0.125 stays above -0.25, so there is again a single trigger, at 10 + 8 = 18.
  settings.gridMode = 0;
  EXPECT_EQ(edgeTimes(evenly({-0.5, 0.125, -0.125, 0.5})), Times{18});
}

// Edge 3 asks for rising and falling crossings. The sine starts above zero, so the first trigger
// is a falling one.
TEST_F(TriggerEvaluatorTest, BothEdgesOfASineFromTheFirstCrossingOn) {
  settings.edge = 3;
  settings.gridMode = 4;
  std::vector<double> values;
  for (int k = 0; k < 400; ++k) {
    // The phase of 0.1 keeps the samples off zero, where rounding would decide the sign. 400
    // samples at 50 per period stop just short of the 16th crossing, hence the 15 checked below.
    values.push_back(std::sin(2 * 3.141592653589793 * k / 50 + 0.1));
  }
  Times expected;
  for (std::size_t k = 1; k < values.size(); ++k) {
    if ((values[k] > 0) != (values[k - 1] > 0)) {
      // values[k] is stamped k + 1, as the samples start at 1 with a step of 1.
      expected.push_back(k + 1);
    }
  }
  ASSERT_EQ(expected.size(), 15U);
  EXPECT_EQ(edgeTimes(evenly(values, 1, 1)), expected);
}

// The signal climbs by 4 over 4 ticks and meets level 0 after a quarter of the way, at 101. Grid
// mode 4 reports the stamp of the sample that crossed, 104.
TEST_F(TriggerEvaluatorTest, CrossingTimeIsInterpolatedUnlessTheGridIsExact) {
  for (const auto& [gridMode, expected] : {std::pair{0, 101}, {1, 101}, {4, 104}}) {
    settings.gridMode = gridMode;
    EXPECT_EQ(edgeTimes({{100, -1.0}, {104, 3.0}}), Times{std::uint64_t(expected)}) << gridMode;
  }
}

// The trigger at 2 is queued, those at 4 and 6 are skipped, 8 is queued, 10 and 12 are skipped,
// and 14 is queued.
TEST_F(TriggerEvaluatorTest, HoldoffCountSkipsThatManyTriggers) {
  settings.gridMode = 4;
  settings.holdoffCount = 2;
  EXPECT_EQ(edgeTimes(risingAt({2, 4, 6, 8, 10, 12, 14})), (Times{2, 8, 14}));
}

// The gap since the last queued trigger must be greater than the holdoff. From 2 to 6 is 4 ticks,
// so 4.0 drops the trigger at 6 and 3.9 keeps it. A negative holdoff holds nothing back.
TEST_F(TriggerEvaluatorTest, HoldoffTimeMustBeExceeded) {
  settings.gridMode = 4;
  const struct {
    double holdoff;
    Times expected;
  } cases[] = {
      {4.0, {2, 11}},  {3.9, {2, 6, 11}}, {-1.0, {2, 6, 11}},
      {1e308, {2}},    {std::numeric_limits<double>::infinity(), {2}},
  };
  for (const auto& c : cases) {
    settings.holdoffTime = c.holdoff;
    // One tick per second.
    EXPECT_EQ(edgeTimes(risingAt({2, 6, 11}), 1.0), c.expected) << c.holdoff;
  }
}

// A trigger with a negative delay starts its frame before the trigger itself, so it counts only
// once that much signal has been seen. Zero and positive delays need no history, and -1e308 asks
// for more than can ever arrive.
TEST_F(TriggerEvaluatorTest, NegativeDelayWaitsForItsHistoryOnce) {
  settings.gridMode = 4;
  const struct {
    double delay;
    Times expected;
  } cases[] = {
      // 512 ticks after the first sample at 1000; 1512 is still within.
      {-0.5, {1600}},
      {0.0, {1200, 1512, 1600}},
      {0.25, {1200, 1512, 1600}},
      {-1e308, {}},
  };
  for (const auto& c : cases) {
    settings.delay = c.delay;
    // This low sample fixes the start of the history at 1000. Without it the history would begin
    // at 1199, just before the first rise.
    Timed samples{{1000, -1.0}};
    for (const auto& s : risingAt({1200, 1512, 1600})) {
      samples.push_back(s);
    }
    EXPECT_EQ(edgeTimes(samples), c.expected) << c.delay;
  }
}

// A delay changed after the first sample once met a wait made for the old
// one: moved later, triggers its shorter history covers were lost; moved
// earlier, triggers whose frames began before the first sample were queued.
TEST_F(TriggerEvaluatorTest, TheWaitForHistoryFollowsTheDelayInForce) {
  settings.gridMode = 4;
  const struct {
    double before, after;
    Times expected;
  } cases[] = {
      // 102 ticks of history from the first sample at 1000.
      {-0.5, -0.1, {1200, 1512, 1600}},
      // 512 ticks: 1512 is still within.
      {0.25, -0.5, {1600}},
      {-0.1, -0.5, {1600}},
      {-0.5, 0.25, {1200, 1512, 1600}},
  };
  for (const auto& c : cases) {
    settings.delay = c.before;
    const auto trigger = make(QV_VALUE_TYPE_DEMOD_SAMPLE, trigger_type::analogEdge);
    TriggerQueue queue;
    // One low sample under the old delay starts the history without firing. The delay must change
    // after this call and before the next, as the test is about a wait that has already begun.
    trigger->evaluate(*demodX({{1000, -1.0}}), queue, 1, 0);
    settings.delay = c.after;
    trigger->evaluate(*demodX(risingAt({1200, 1512, 1600})), queue, 1, 0);
    EXPECT_EQ(test::queueTimes(queue), c.expected) << c.before << " to " << c.after;
  }
}

// The values alternate between 1 and 3, so the proposed level is 2. The hysteresis is a fifth of
// the span of 2 when both edges count and a tenth when one does. The tracking types 4 and 7
// propose zero for both.
TEST_F(TriggerEvaluatorTest, FindLevelProposesFromATenthOfASecond) {
  const struct {
    std::uint64_t type, edge;
    double level, hysteresis;
  } cases[] = {{1, 3, 2.0, 0.4}, {1, 1, 2.0, 0.2}, {1, 2, 2.0, 0.2}, {3, 3, 2.0, 0.4},
               {4, 3, 0.0, 0.0}, {7, 1, 0.0, 0.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type * 10 + c.edge);
    settings.edge = c.edge;
    settings.findLevel = true;
    const auto trigger = make(QV_VALUE_TYPE_DEMOD_SAMPLE, c.type);
    std::vector<double> values;
    for (int k = 0; k < 102; ++k) {
      values.push_back(k % 2 == 0 ? 1.0 : 3.0);
    }
    TriggerQueue queue;
    // 102 ticks are the window itself: no proposal yet.
    trigger->evaluate(*demodX(evenly(values, 0, 1)), queue, 1, 0);
    EXPECT_FALSE(trigger->takeFoundLevel());
    // Stamps 102 and 103 pass the end of the window. Their value of 2.0 lies in the middle, so it
    // does not shift the level or widen the span.
    trigger->evaluate(*demodX(evenly({2.0, 2.0}, 102, 1)), queue, 1, 0);
    // A proposal is ready by now, but it is withheld while findLevel is off and must survive the
    // refused call, to be taken once the flag is back on.
    settings.findLevel = false;
    EXPECT_FALSE(trigger->takeFoundLevel());
    settings.findLevel = true;
    ASSERT_TRUE(trigger->takeFoundLevel());
    EXPECT_EQ(trigger->foundLevel(), c.level);
    EXPECT_NEAR(trigger->foundHysteresis(), c.hysteresis, 1e-15);
    // A proposal is handed out once; the second call finds none.
    EXPECT_FALSE(trigger->takeFoundLevel());
    EXPECT_TRUE(queue.empty());
  }
}

// The level is set to 5 to show that the proposal is a real zero and not the current setting. Two
// samples, at 4 and 14, are enough, so this evaluator does not wait for the window of 102 ticks.
TEST_F(TriggerEvaluatorTest, EvaluatorsWithoutALevelProposeZero) {
  settings.findLevel = true;
  settings.level = 5;
  const auto trigger = make(QV_VALUE_TYPE_DEMOD_SAMPLE, trigger_type::hardware);
  TriggerQueue queue;
  trigger->evaluate(*demodX(evenly({1, 2}), 4), queue, 1, 0);
  ASSERT_TRUE(trigger->takeFoundLevel());
  EXPECT_EQ(trigger->foundLevel(), 0.0);
  EXPECT_EQ(trigger->foundHysteresis(), 0.0);
  EXPECT_TRUE(queue.empty());
}

std::unique_ptr<QVEvent> counterEvent(const std::vector<std::uint32_t>& counters,
                                      std::uint32_t trigger) {
  std::vector<QVCounterSample> records;
  std::uint64_t t = 1;
  for (std::uint32_t n : counters) {
    // Stamps count from 1, so an expected time is also the position of the counter value in the
    // list.
    records.push_back({t++, n, trigger});
  }
  auto event = test::newEvent(QV_VALUE_TYPE_CNT_SAMPLE, kDemod);
  test::putElements(*event, records);
  return event;
}

// Mode 1 queues each sample. Mode 2 queues those whose count differs from the one before: in 5, 5,
// 6, 6, 7 the third and the fifth, while the first has nothing to differ from. Modes 0 and 3 queue
// nothing.
TEST_F(TriggerEvaluatorTest, EventCountModes) {
  const struct {
    std::uint64_t mode;
    Times expected;
  } cases[] = {{1, {1, 2, 3, 4, 5}}, {2, {3, 5}}, {0, {}}, {3, {}}};
  for (const auto& c : cases) {
    settings.eventCountMode = c.mode;
    const auto trigger = make(QV_VALUE_TYPE_CNT_SAMPLE, trigger_type::eventCount);
    TriggerQueue queue;
    trigger->evaluate(*counterEvent({5, 5, 6, 6, 7}, 0x30), queue, 1, 0);
    EXPECT_EQ(test::queueTimes(queue), c.expected) << c.mode;
    for (const auto& entry : queue) {
      EXPECT_EQ(entry.trigger, 0x30U);
    }
  }
}

std::unique_ptr<QVEvent> dioEvent(const std::vector<std::uint32_t>& words) {
  std::vector<QVDIOSample> records;
  std::uint64_t t = 1;
  for (std::uint32_t w : words) {
    // Stamped from 1 as well, so times are positions in the list of words.
    records.push_back({t++, w, 0});
  }
  auto event = test::newEvent(QV_VALUE_TYPE_DIO_SAMPLE, kDemod);
  test::putElements(*event, records);
  return event;
}

// Both the word and the target are masked first. The words become 0, 6, 6, 4, 6, 0, so a match
// begins at 2 and 5 and ends at 4 and 6. Bit 3 of 0xE lies outside the mask and makes no edge at
// 3.
TEST_F(TriggerEvaluatorTest, DigitalTriggerMatchesTheMaskedBits) {
  settings.bitmask = 0x6;
  settings.bits = 0x7;  // target 0x6
  const struct {
    std::uint64_t edge;
    Times expected;
  } cases[] = {{1, {2, 5}}, {2, {4, 6}}, {3, {2, 4, 5, 6}}};
  for (const auto& c : cases) {
    settings.edge = c.edge;
    const auto trigger = make(QV_VALUE_TYPE_DIO_SAMPLE, trigger_type::digital);
    TriggerQueue queue;
    trigger->evaluate(*dioEvent({0x0, 0x6, 0xE, 0x4, 0x7, 0x1}), queue, 1, 0);
    EXPECT_EQ(test::queueTimes(queue), c.expected) << c.edge;
  }
}

TEST_F(TriggerEvaluatorTest, QueueLimitStopsBitTriggersButLetsLevelTriggersQueueOneMore) {
  settings.endless = false;
  const auto digital = make(QV_VALUE_TYPE_DIO_SAMPLE, trigger_type::digital);
  TriggerQueue queue;
  // Rising edges lie at 2, 4, 6, 8 and 10; with a limit of 3 the last two are dropped.
  digital->evaluate(*dioEvent({0, 1, 0, 1, 0, 1, 0, 1, 0, 1}), queue, 3, 0);
  EXPECT_EQ(test::queueTimes(queue), (Times{2, 4, 6}));
  // The edge that filled the queue is not found again in the next event.
  queue.clear();
  // The stamps move on by 10 to follow the first event, which ended at 10. The leading ones are no
  // edge, as the evaluator stopped on a set bit; the rise after the zero comes at 14.
  auto next = dioEvent({1, 1, 0, 1});
  for (std::uint32_t i = 0; i < next->count; ++i) {
    reinterpret_cast<QVDIOSample*>(next->data)[i].timestamp += 10;
  }
  digital->evaluate(*next, queue, 3, 0);
  EXPECT_EQ(test::queueTimes(queue), Times{14});

  settings.gridMode = 4;
  const auto analog = make(QV_VALUE_TYPE_DEMOD_SAMPLE, trigger_type::analogEdge);
  // Starts with three default entries stamped 0, so the queue is already at its limit before the
  // first sample. The level trigger still adds the one at 2 and then stops.
  TriggerQueue full(3);
  analog->evaluate(*demodX(risingAt({2, 4, 6, 8})), full, 3, 0);
  EXPECT_EQ(test::queueTimes(full), (Times{0, 0, 0, 2}));

  settings.endless = true;
  // With endless set the limit of 3 is ignored: three entries are present and the rises at 10 and
  // 12 add two.
  TriggerQueue endless(3);
  analog->evaluate(*demodX(risingAt({10, 12})), endless, 3, 0);
  EXPECT_EQ(endless.size(), 5U);
}

// Positive and negative segments after a long low start, each as long as
// given in ticks; with one tick per second the widths are seconds.
Timed segments(const std::vector<std::uint64_t>& lengths) {
  Timed timed;
  std::uint64_t t = 1;
  double v = -1.0;
  for (std::uint64_t length : lengths) {
    for (std::uint64_t k = 0; k < length; ++k) {
      timed.emplace_back(t++, v);
    }
    v = -v;
  }
  // One sample of the opposite sign closes the last segment; without it that segment would have no
  // end and its width could not be judged.
  timed.emplace_back(t, v);
  return timed;
}

// A pulse fires at its end, when its width is known. The minimum is exclusive and the maximum
// inclusive: the positive pulse from 21 to 23 is 2 ticks wide and is refused, the one from 26 to
// 30 is 4 wide and is queued at 30.
TEST_F(TriggerEvaluatorTest, PulseWidthAboveTheMinimumUpToTheMaximum) {
  settings.gridMode = 4;
  settings.pulseMin = 2;
  settings.pulseMax = 4;
  // Starts at 1, 21, 23, 26, 30, 35, 38, 40, 44, ending 50.
  const std::vector<std::uint64_t> lengths{20, 2, 3, 4, 5, 3, 2, 4, 6};
  const struct {
    std::uint64_t edge;
    Times expected;
  } cases[] = {
      {1, {30, 38, 44}},  // positive pulses of 4, 3 and 4 ticks
      {2, {26}},          // the negative pulse of 3 ticks
      {3, {26, 30, 38, 44}},
  };
  for (const auto& c : cases) {
    settings.edge = c.edge;
    const auto trigger = make(QV_VALUE_TYPE_DEMOD_SAMPLE, trigger_type::analogPulse, 1.0);
    TriggerQueue queue;
    trigger->evaluate(*demodX(segments(lengths)), queue, 1, 0);
    EXPECT_EQ(test::queueTimes(queue), c.expected) << c.edge;
  }
}

// The width compares in seconds: 60 ticks of a 60 MHz clock are exactly the
// exclusive minimum of 1 us, 120 ticks exactly the inclusive maximum of 2 us,
// though the bounds in ticks come out just below 60 and 120.
TEST_F(TriggerEvaluatorTest, PulseWidthBoundsHoldInSeconds) {
  settings.gridMode = 4;
  settings.edge = 1;
  settings.pulseMin = 1e-6;
  settings.pulseMax = 2e-6;
  // Positive pulses of 60, 61, 120 and 121 ticks, ending at 261, 522, 842 and 1163.
  const std::vector<std::uint64_t> lengths{200, 60, 200, 61, 200, 120, 200, 121, 200};
  const auto trigger = make(QV_VALUE_TYPE_DEMOD_SAMPLE, trigger_type::analogPulse, 1.0 / 60e6);
  TriggerQueue queue;
  trigger->evaluate(*demodX(segments(lengths)), queue, 1, 0);
  // The pulses of 60 and 121 ticks drop out, those of 61 and 120 stay.
  EXPECT_EQ(test::queueTimes(queue), (Times{522, 842}));
}

// A baseline of 5 with one-tick spikes of +1 every 500 ticks from 3000 on.
Timed spikesOnABaseline(std::uint64_t spikeLength) {
  Timed timed;
  for (std::uint64_t t = 1; t <= 5000; ++t) {
    // spikeLength sets the width: with 2, the samples at 3000 and 3001 are 6.0 and the one at 3002
    // is back at 5.0.
    const bool spike = t >= 3000 && (t - 3000) % 500 < spikeLength;
    timed.emplace_back(t, spike ? 6.0 : 5.0);
  }
  return timed;
}

// The plain edge trigger finds nothing because 5 and 6 both lie above the level of 0.5. The
// tracking types compare with the low-pass output, which has 3000 ticks to settle near 5, so a
// spike stands about 1 above it.
TEST_F(TriggerEvaluatorTest, TrackingTriggersFollowTheBaseline) {
  settings.gridMode = 4;
  settings.level = 0.5;
  settings.bandwidth = 1.0;
  // 5.5 ticks at this time base, so spikes of 2 ticks pass and those of 8 are too long. A spike
  // that starts at 5000 is cut off by the end of the data, so the pulse case has four times where
  // the edge case has five.
  settings.pulseMax = 0.0055;
  const double timeBase = 1e-3;
  const struct {
    std::uint64_t type, spikeLength;
    Times expected;
  } cases[] = {
      {trigger_type::analogEdge, 1, {}},
      {trigger_type::analogTracking, 1, {3000, 3500, 4000, 4500, 5000}},
      {trigger_type::pulseTracking, 2, {3002, 3502, 4002, 4502}},
      {trigger_type::pulseTracking, 8, {}},
  };
  for (const auto& c : cases) {
    const auto trigger = make(QV_VALUE_TYPE_DEMOD_SAMPLE, c.type, timeBase);
    TriggerQueue queue;
    trigger->evaluate(*demodX(spikesOnABaseline(c.spikeLength)), queue, 1, 0);
    EXPECT_EQ(test::queueTimes(queue), c.expected) << c.type << " " << c.spikeLength;
  }
}

// Guards against outputs kept by module and trigger type: the data
// acquisition module kept every filter output for the tracking types and
// none for the others, so its published low-pass differed from the
// recorder's. Every level-based evaluator keeps the filter's periodic
// outputs, whichever module made it; the others keep none.
TEST_F(TriggerEvaluatorTest, EveryLevelEvaluatorKeepsThePeriodicLowpassOutputs) {
  settings.bandwidth = 1.0;
  const double timeBase = 1e-3;  // one sample per tick: 1000 per second
  // A ramp gives each sample its own value, so an output taken one sample early or late differs in
  // value too.
  std::vector<double> ramp;
  for (int i = 0; i < 2000; ++i) {
    ramp.push_back(i * 1e-3);
  }
  const auto kept = [&](TriggerModule module, std::uint64_t type) {
    // Calls the factory directly because make() is fixed to data acquisition, and so has to set
    // the type itself.
    settings.type = type;
    const auto trigger = makeTriggerEvaluator(module, settings.nodePath,
                                              QV_VALUE_TYPE_DEMOD_SAMPLE, timeBase, &settings);
    TriggerQueue queue;
    trigger->evaluate(*demodX(evenly(ramp, 1, 1)), queue, 1, 0);
    qvDataChunk<CoreDouble> chunk;
    trigger->takeLowpassSamples(chunk);
    return chunk.samples;
  };
  const std::vector<CoreDouble> periodic =
      kept(TriggerModule::recorder, trigger_type::analogEdge);
  // Keeps the comparisons below from passing on empty lists. 2000 samples kept every 125 give at
  // most 16, fewer while the filter settles.
  ASSERT_GE(periodic.size(), 10U);
  for (std::size_t i = 1; i < periodic.size(); ++i) {
    EXPECT_EQ(periodic[i].timestamp - periodic[i - 1].timestamp, 125U);  // 1 / (8 x 1 Hz)
  }
  for (const TriggerModule module : {TriggerModule::dataAcquisition, TriggerModule::recorder}) {
    for (const std::uint64_t type :
         {trigger_type::analogEdge, trigger_type::analogPulse, trigger_type::analogTracking,
          trigger_type::pulseTracking}) {
      const std::vector<CoreDouble> samples = kept(module, type);
      ASSERT_EQ(samples.size(), periodic.size()) << type;
      for (std::size_t i = 0; i < samples.size(); ++i) {
        // Exact equality is meant: the same samples through the same filter must give the same
        // bits, whichever module or type asked for it.
        EXPECT_EQ(samples[i].timestamp, periodic[i].timestamp) << type;
        EXPECT_EQ(samples[i].value, periodic[i].value) << type;
      }
    }
    for (const std::uint64_t type : {trigger_type::digital, trigger_type::hardware}) {
      EXPECT_TRUE(kept(module, type).empty()) << type;
    }
  }
}

// Guards against a sample whose stamp repeats the one before it changing
// what the trigger sees: it moved the low-pass output counter, so every later
// kept sample was one sample off, and its raw value reached the level, so a
// repeat of 0.9 while the filtered signal lay near 0 fired a trigger of its
// own. Each stream must give the triggers and kept samples of the plain one.
TEST_F(TriggerEvaluatorTest, ARepeatedSampleStampChangesNoTriggerAndNoKeptLowpassSample) {
  settings.gridMode = 4;
  settings.level = 0.5;
  settings.bandwidth = 1.0;
  const double timeBase = 1e-3;  // kept every 125 samples, valid from about 500
  Timed plain;  // steps between 0 and 1 every 1000 ticks
  for (std::uint64_t t = 1; t <= 6000; ++t) {
    // The signal rises at 1000, 3000 and 5000 and falls at 2000, 4000 and 6000, which gives the
    // three triggers asserted below. The first rise comes after the filter output has become
    // valid.
    plain.emplace_back(t, (t / 1000) % 2 == 1 ? 1.0 : 0.0);
  }
  const auto run = [&](std::uint64_t type, const Timed& samples) {
    const auto trigger = make(QV_VALUE_TYPE_DEMOD_SAMPLE, type, timeBase);
    TriggerQueue queue;
    trigger->evaluate(*demodX(samples), queue, 1, 0);
    qvDataChunk<CoreDouble> chunk;
    trigger->takeLowpassSamples(chunk);
    return std::pair{test::queueTimes(queue), chunk.samples};
  };
  // The stamps repeated, each with the value 0.9.
  const std::vector<std::vector<std::uint64_t>> repeats = {
      {3}, {100}, {600}, {2500, 2500}, {4700}, {100, 600, 2500, 4700}};
  for (const std::uint64_t type : {trigger_type::analogEdge, trigger_type::analogTracking}) {
    const auto [times, kept] = run(type, plain);
    ASSERT_EQ(times.size(), 3U) << type;  // one per rising step
    ASSERT_GE(kept.size(), 40U) << type;
    for (const auto& stamps : repeats) {
      Timed stream = plain;
      // Inserting from the last stamp to the first keeps the index of the earlier ones valid;
      // going forwards, each insertion would shift the later positions by one.
      for (auto at = stamps.rbegin(); at != stamps.rend(); ++at) {
        // plain[i] is stamped i + 1: the repeat goes right after its stamp.
        stream.insert(stream.begin() + static_cast<std::ptrdiff_t>(*at), {*at, 0.9});
      }
      const auto [repeatedTimes, repeatedKept] = run(type, stream);
      const std::string name = std::to_string(type) + " at " + std::to_string(stamps.front());
      EXPECT_EQ(repeatedTimes, times) << name;
      ASSERT_EQ(repeatedKept.size(), kept.size()) << name;
      for (std::size_t i = 0; i < kept.size(); ++i) {
        EXPECT_EQ(repeatedKept[i].timestamp, kept[i].timestamp) << name << " " << i;
        EXPECT_EQ(repeatedKept[i].value, kept[i].value) << name << " " << i;
      }
    }
  }
}

// Under the mask 0x4 the words read 0, 4, 4, 0, 4, so there are edges at 2, 4 and 5. The mask
// decides the edges, but the entries carry the unmasked word, as 0x1 at the falling edge shows.
TEST_F(TriggerEvaluatorTest, HardwareEdgesQueueTheWholeWord) {
  settings.edge = 3;
  settings.hwTriggerMask = 0x4;
  std::vector<QVTriggerSample> records;
  std::uint64_t t = 1;
  for (std::uint32_t w : {0x0U, 0x5U, 0x5U, 0x1U, 0xCU}) {
    QVTriggerSample s{};
    s.timestamp = t++;
    s.trigger = w;
    records.push_back(s);
  }
  auto event = test::newEvent(QV_VALUE_TYPE_TRIG_SAMPLE, kDemod);
  test::putElements(*event, records);
  const auto trigger = make(QV_VALUE_TYPE_TRIG_SAMPLE, trigger_type::hardware);
  TriggerQueue queue;
  trigger->evaluate(*event, queue, 1, 0);
  ASSERT_EQ(test::queueTimes(queue), (Times{2, 4, 5}));
  EXPECT_EQ(queue[0].trigger, 0x5U);
  EXPECT_EQ(queue[1].trigger, 0x1U);
  EXPECT_EQ(queue[2].trigger, 0xCU);
}

// The same samples must give the same triggers whether they come in one event or one per event, so
// the last value, pulse start, baseline and filter have to survive between calls.
TEST_F(TriggerEvaluatorTest, StateCarriesAcrossEventBoundaries) {
  settings.gridMode = 4;
  // About 10 ticks, so the pulses of 7 ticks below are short enough to count.
  settings.pulseMax = 0.01;
  const struct {
    std::uint64_t type;
    double bandwidth, level;
  } cases[] = {{trigger_type::analogEdge, 0, 0.5},
               {trigger_type::analogEdge, 20, 0.5},
               {trigger_type::analogPulse, 0, 0.5},
               {trigger_type::analogTracking, 20, 0.25},
               {trigger_type::digital, 0, 0.5}};
  Timed samples;
  for (std::uint64_t t = 1; t < 400; ++t) {
    // The value flips every 7 ticks and rises at 7, 21 and so on up to 399, 29 times in all, which
    // leaves room above the 20 triggers required below.
    samples.emplace_back(t, (t / 7) % 2 == 0 ? 0.0 : 1.0);
  }
  for (const auto& c : cases) {
    settings.bandwidth = c.bandwidth;
    settings.level = c.level;
    settings.signalIndex = 0;
    // The two evaluators share the settings but keep separate state, so running one does not
    // disturb the other.
    const auto whole = make(QV_VALUE_TYPE_DEMOD_SAMPLE, c.type);
    const auto split = make(QV_VALUE_TYPE_DEMOD_SAMPLE, c.type);
    TriggerQueue wholeQueue;
    TriggerQueue splitQueue;
    // Digital triggers read the DIO word: the same edges as bit 0.
    auto event = demodX(samples);
    for (std::uint32_t i = 0; i < event->count; ++i) {
      reinterpret_cast<QVDemodSample*>(event->data)[i].dio =
          static_cast<std::uint32_t>(samples[i].second);
    }
    // Must run before the loop below, which overwrites the first slot of the event.
    whole->evaluate(*event, wholeQueue, 1, 0);
    // The same event object carries each sample in turn.
    for (std::uint32_t i = 0; i < event->count; ++i) {
      auto* first = reinterpret_cast<QVDemodSample*>(event->data);
      // Slots after the first are left untouched, so each sample is still intact when its turn
      // comes.
      first[0] = first[i];
      event->count = 1;
      split->evaluate(*event, splitQueue, 1, 0);
      // The loop condition reads this count, so leaving it at 1 would end the loop after the first
      // sample.
      event->count = static_cast<std::uint32_t>(samples.size());
    }
    // Two empty queues would compare equal, so the test first makes sure there is something to
    // compare.
    EXPECT_GT(wholeQueue.size(), 20U) << c.type;
    EXPECT_EQ(test::queueTimes(splitQueue), test::queueTimes(wholeQueue)) << c.type << " " << c.bandwidth;
  }
}

// The index is not checked when the evaluator is made: make() succeeds and the first sample raises
// the error. The message depends on the sample type, and nothing is queued on the way.
TEST_F(TriggerEvaluatorTest, ASignalIndexTheSamplesDoNotServeFailsAtTheFirstSample) {
  settings.signalIndex = kHardwareTriggerSignal;
  const auto trigger = make(QV_VALUE_TYPE_DEMOD_SAMPLE, trigger_type::analogEdge);
  TriggerQueue queue;
  EXPECT_EQ(test::failureText([&] { trigger->evaluate(*demodX(evenly({-1, 1})), queue, 1, 0); }),
            "Illegal source for demodulator trigger.");

  settings.signalIndex = 8;
  const auto impedance = make(QV_VALUE_TYPE_IMPEDANCE_SAMPLE, trigger_type::analogEdge);
  auto event = test::newEvent(QV_VALUE_TYPE_IMPEDANCE_SAMPLE, kDemod);
  test::putElements(*event, std::vector<QVImpedanceSample>(2));
  EXPECT_EQ(test::failureText([&] { impedance->evaluate(*event, queue, 1, 0); }),
            "Illegal source for impedance trigger.");
  EXPECT_TRUE(queue.empty());
}

TEST_F(TriggerEvaluatorTest, RefusesCountsBeyondTheEventAndForeignValueTypes) {
  const auto trigger = make(QV_VALUE_TYPE_DEMOD_SAMPLE, trigger_type::analogEdge);
  TriggerQueue queue;
  auto event = demodX(evenly({-1, 1}));
  // One more than the data area holds. The count has to be checked before any record is read, or
  // the evaluator would run past the end of the event.
  event->count = QV_EVENT_DATA_SIZE / sizeof(QVDemodSample) + 1;
  EXPECT_EQ(test::failureText([&] { trigger->evaluate(*event, queue, 1, 0); }),
            "Value count '65537' of the event from '/DEV1/DEMODS/0/SAMPLE' exceeds the 65536 "
            "values of 64 bytes that its data area holds.");
  // Back to a valid count, so that the foreign value type alone is the reason for the second
  // failure.
  event->count = 2;
  event->valueType = QV_VALUE_TYPE_AUXIN_SAMPLE;
  EXPECT_EQ(test::failureText([&] { trigger->evaluate(*event, queue, 1, 0); }),
            "The trigger evaluator of '/DEV1/DEMODS/0/SAMPLE' cannot read events of value type "
            "'5'.");
}

std::unique_ptr<QVEvent> untimedDoubles(const std::vector<double>& values) {
  auto event = test::newEvent(QV_VALUE_TYPE_DOUBLE_DATA, kDemod);
  test::putElements(*event, values);
  return event;
}

// Untimed values share their event's stamp: the first of each event is
// filtered at the events' interval, the others pass unfiltered. Guards
// against a filter designed from their zero interval (NaN, never a trigger).
TEST_F(TriggerEvaluatorTest, UntimedValuesTakeTheModulesStampAndPassTheLowpassUnfiltered) {
  settings.gridMode = 4;
  settings.bandwidth = 0.1;
  const auto trigger = make(QV_VALUE_TYPE_DOUBLE_DATA, trigger_type::analogEdge);
  TriggerQueue queue;
  // 40 events, each 1000 ticks after the last; the final argument gives all three values of an
  // event the same stamp. The 1 at the end passes unfiltered and crosses the level, so the first
  // event already fires at 1000 and the last at 40000.
  for (std::uint64_t stamp = 1000; stamp <= 40000; stamp += 1000) {
    trigger->evaluate(*untimedDoubles({-1, -1, 1}), queue, 1, stamp);
  }
  const Times times = test::queueTimes(queue);
  ASSERT_FALSE(times.empty());
  EXPECT_EQ(times.front(), 1000U);
  EXPECT_EQ(times.back(), 40000U);
  qvDataChunk<CoreDouble> chunk;
  trigger->takeLowpassSamples(chunk);
  // Without this check the loop below could pass on an empty list. A NaN in the filter would
  // spread to every later output, so finite values show that no zero interval reached its design.
  ASSERT_FALSE(chunk.samples.empty());
  for (const auto& sample : chunk.samples) {
    EXPECT_TRUE(std::isfinite(sample.value)) << sample.timestamp;
  }
}

// Compares each value with the one before: 7 to 9 rises at 2, 9 to 8 and 8 to -8 fall at 3 and 4,
// -8 to 100 rises at 5, and the repeated 100 is no change. The step to -8 counts as a fall only in
// signed arithmetic.
TEST_F(TriggerEvaluatorTest, ChangeTriggerOnIntegers) {
  const struct {
    std::uint64_t edge;
    Times expected;
  } cases[] = {{1, {2, 5}}, {2, {3, 4}}, {3, {2, 3, 4, 5}}};
  for (const auto& c : cases) {
    settings.edge = c.edge;
    const auto trigger = make(QV_VALUE_TYPE_INTEGER_DATA_TS, trigger_type::change);
    std::vector<QVIntegerDataTS> records{{1, 7}, {2, 9}, {3, 8}, {4, -8}, {5, 100}, {6, 100}};
    auto event = test::newEvent(QV_VALUE_TYPE_INTEGER_DATA_TS, kDemod);
    test::putElements(*event, records);
    TriggerQueue queue;
    // These records carry their own stamps, so the 999 passed here must not appear among the
    // trigger times.
    trigger->evaluate(*event, queue, 1, 999);
    EXPECT_EQ(test::queueTimes(queue), c.expected) << c.edge;
  }
}

}  // namespace
}  // namespace qvn
