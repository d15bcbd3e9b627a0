/*
 * Builds scope events byte by byte and checks the times at which a trigger evaluator finds rising
 * edges in them. The append helpers each write one wave record, a head followed by its samples;
 * scopeEvent() copies the records into an event and sets how many waves it claims; the fixture's
 * evaluate() runs an evaluator over it and returns the queued times. The heads set no start time,
 * so an expected time is the sample's number times its wave's ticks per sample. The last tests
 * claim more data than the event holds.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "modules/trigger/trigger_choice.hpp"
#include "support/log_capture.hpp"
#include "trigger_events.hpp"

namespace qvn {
namespace {

constexpr const char* kScope = "/dev1/scopes/0/wave";
using test::kBinaryTimeBase;
using test::Times;

template <class Value>
void appendValue(std::vector<std::uint8_t>& bytes, Value value) {
  // Copies the raw bytes without padding, so a value may land at an offset its type is not aligned
  // to.
  const auto* raw = reinterpret_cast<const std::uint8_t*>(&value);
  bytes.insert(bytes.end(), raw, raw + sizeof(value));
}

// One record of value type 35 or 36: `channels` lists each channel's
// samples (int32 when `wide`), interleaved or in channel blocks.
void appendWave(std::vector<std::uint8_t>& bytes, std::uint32_t valueType, double dtTicks,
                const std::vector<std::vector<std::int32_t>>& channels, bool interleaved,
                bool wide = false) {
  QVScopeWave head{};
  // Uses the same time base that evaluate() hands to the evaluator, so expected times can be
  // written in whole ticks.
  head.dt = dtTicks * kBinaryTimeBase;
  for (std::size_t c = 0; c < channels.size(); ++c) {
    head.channelenable[c] = 1;
  }
  head.sampleformat = static_cast<std::uint8_t>((wide ? 1 : 0) | (interleaved ? 4 : 0));
  // The first channel gives the count for all, so there must be at least one channel and all must
  // be equally long.
  head.samplecount = static_cast<std::uint32_t>(channels[0].size());
  // One type's head ends before channeloffset, the other's is the whole struct. The samples follow
  // directly, so a wrong size would shift them all.
  const std::size_t headSize =
      valueType == QV_VALUE_TYPE_SCOPE_WAVE ? offsetof(QVScopeWave, channeloffset) : sizeof(head);
  const auto* raw = reinterpret_cast<const std::uint8_t*>(&head);
  bytes.insert(bytes.end(), raw, raw + headSize);
  const auto put = [&](std::int32_t v) {
    wide ? appendValue(bytes, v) : appendValue(bytes, static_cast<std::int16_t>(v));
  };
  if (interleaved) {
    for (std::size_t k = 0; k < channels[0].size(); ++k) {
      for (const auto& channel : channels) {
        put(channel[k]);
      }
    }
  } else {
    for (const auto& channel : channels) {
      for (std::int32_t v : channel) {
        put(v);
      }
    }
  }
}

void appendOldWave(std::vector<std::uint8_t>& bytes, double dtTicks,
                   const std::vector<std::int16_t>& samples) {
  QVScopeEventV1 head{};
  head.dt = dtTicks * kBinaryTimeBase;
  head.samplecount = static_cast<std::uint32_t>(samples.size());
  const auto* raw = reinterpret_cast<const std::uint8_t*>(&head);
  bytes.insert(bytes.end(), raw, raw + sizeof(head));
  for (std::int16_t v : samples) {
    appendValue(bytes, v);
  }
}

std::unique_ptr<QVEvent> scopeEvent(std::uint32_t valueType, const std::vector<std::uint8_t>& bytes,
                                    std::uint32_t waves) {
  auto event = test::newEvent(valueType, kScope);
  // The bytes must fit into the event's data, as the copy does not check it. The count is stored
  // as given and may exceed the records present.
  std::memcpy(event->data, bytes.data(), bytes.size());
  event->count = waves;
  return event;
}


class ScopeTriggerTest : public ::testing::Test {
 protected:
  ScopeTriggerTest() : settings(0) {
    settings.nodePath = kScope;
    // With no delay or hold-off, each rising edge counts at its own sample, and endless keeps
    // maxTriggers from limiting the result.
    settings.delay = 0;
    settings.holdoffTime = 0;
    settings.endless = true;
    settings.gridMode = 4;
  }

  Times evaluate(const QVEvent& event, std::uint64_t maxTriggers = 1) {
    // Each call makes a new evaluator, so no state carries over from an earlier event, while a
    // test's changes to the settings take effect.
    const auto trigger = makeTriggerEvaluator(TriggerModule::dataAcquisition, kScope,
                                              event.valueType, kBinaryTimeBase, &settings);
    TriggerQueue queue;
    trigger->evaluate(event, queue, maxTriggers, 0);
    for (const auto& entry : queue) {
      EXPECT_EQ(entry.trigger, 0U);
    }
    return test::queueTimes(queue);
  }

  TriggerSettings settings;
};

TEST_F(ScopeTriggerTest, WavesOfDifferentLengthsAreEachEvaluatedInFullOnTheirFirstChannel) {
  for (const std::uint32_t valueType : {QV_VALUE_TYPE_SCOPE_WAVE, QV_VALUE_TYPE_SCOPE_WAVE_EX}) {
    std::vector<std::uint8_t> bytes;
    // 5 int16 samples of 2 ticks: a rising edge at sample 1; the next record
    // starts at an odd multiple of two bytes.
    appendWave(bytes, valueType, 2, {{-5, 5, -5, -5, -5}}, false);
    // Channel blocks (the first is the first channel); each wave is timed
    // from its start, so the hold-off sees these samples before the next
    // wave's.
    appendWave(bytes, valueType, 1, {{-3, -3, -3, -3, -3, -3, -3, 3}, {3, -3, 3, -3, 3, -3, 3, -3}},
               false);
    // 12 int32 samples of 3 ticks in two interleaved channels; the second
    // channel's edges are not the trigger's.
    appendWave(bytes, valueType, 3,
               {{-1, -1, -1, -1, -1, 7, 7, 7, 7, -1, -1, 9},
                {9, -9, 9, -9, 9, -9, 9, -9, 9, -9, 9, -9}},
               true, true);
    // Sample 1 of 2 ticks gives 2, sample 7 of 1 tick gives 7, and samples 5 and 11 of 3 ticks
    // give 15 and 33.
    EXPECT_EQ(evaluate(*scopeEvent(valueType, bytes, 3)), (Times{2, 7, 15, 33})) << valueType;
  }
}

TEST_F(ScopeTriggerTest, OldWavesAndTheQueueLimitPerWave) {
  std::vector<std::uint8_t> bytes;
  appendOldWave(bytes, 1, {-1, 1, -1, 1, -1});
  appendOldWave(bytes, 2, {-1, -1, -1, 1, -1, 1, -1});
  const auto event = scopeEvent(QV_VALUE_TYPE_SCOPE_WAVE_OLD, bytes, 2);
  // The first wave rises at samples 1 and 3; the second at samples 3 and 5 of 2 ticks, which gives
  // 6 and 10.
  EXPECT_EQ(evaluate(*event), (Times{1, 3, 6, 10}));
  settings.endless = false;
  // At the limit the rest of a wave is left, not the next wave.
  EXPECT_EQ(evaluate(*event, 1), (Times{1, 6}));
}

TEST_F(ScopeTriggerTest, AWaveBeyondTheEventEndsItsEvaluationWithOneError) {
  // The first wave takes 400 bytes, a head of 376 and 12 samples of 2, and the second head takes
  // 376 more. Half of what remains is the number of int16 samples that still fit, so one more just
  // crosses the end.
  const struct {
    const char* what;
    std::uint32_t samplesOfSecond;
    std::uint32_t count;
  } cases[] = {
      {"samples past the end", 0xFFFFFFFFU, 2},
      {"samples just past the end", (QV_EVENT_DATA_SIZE - 400 - 376) / 2 + 1, 2},
      {"a count beyond the waves", 0, 0xFFFFFFFFU},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> bytes;
    appendWave(bytes, QV_VALUE_TYPE_SCOPE_WAVE_EX, 1, {{-1, 1, -1, 1, -1, 1, -1, 1, -1, 1, -1, 1}},
               false);
    QVScopeWave second{};
    second.channelenable[0] = 1;
    second.samplecount = c.samplesOfSecond;
    const auto* raw = reinterpret_cast<const std::uint8_t*>(&second);
    bytes.insert(bytes.end(), raw, raw + sizeof(second));
    test::LogCapture log(logging::warning);
    // The first wave's six edges are kept although the evaluation ends in an error later in the
    // event.
    EXPECT_EQ(evaluate(*scopeEvent(QV_VALUE_TYPE_SCOPE_WAVE_EX, bytes, c.count)),
              (Times{1, 3, 5, 7, 9, 11}));
    const auto messages = log.messages();
    // Even a count of 4294967295 waves may log only one message; the assertion also guards the
    // access to messages[0] below.
    ASSERT_EQ(messages.size(), 1U) << log.text();
    EXPECT_NE(messages[0].find("'/DEV1/SCOPES/0/WAVE'"), std::string::npos) << messages[0];
  }
}

TEST_F(ScopeTriggerTest, AHeadCutByTheEndOfTheEvent) {
  // One wave fills all but 100 bytes; the next head cannot fit.
  const std::size_t samples = (QV_EVENT_DATA_SIZE - 100 - sizeof(QVScopeWave)) / 2;
  // The only edge is at the very last sample, so finding it shows that the wave was evaluated to
  // its end before the cut head stopped the evaluation.
  std::vector<std::int32_t> channel(samples, -1);
  channel.back() = 1;
  std::vector<std::uint8_t> bytes;
  appendWave(bytes, QV_VALUE_TYPE_SCOPE_WAVE_EX, 1, {channel}, false);
  test::LogCapture log(logging::warning);
  EXPECT_EQ(evaluate(*scopeEvent(QV_VALUE_TYPE_SCOPE_WAVE_EX, bytes, 2)), Times{samples - 1});
  EXPECT_EQ(log.messages().size(), 1U) << log.text();
}

}  // namespace
}  // namespace qvn
