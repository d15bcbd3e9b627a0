/*
 * Runs the level trigger on scope waves, whose records vary in length and are therefore walked one
 * by one through the event's data area. declaredLayout works out how many bytes a wave's head
 * announces, readWave parses the wave only if they fit, and evaluate feeds the first channel to
 * stepUnfiltered. Sample times are ticks from the start of the wave, not device time stamps. The
 * next wave is found from the size of this one, so a wave that does not fit ends the event.
 */
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>

#include "foundation/logging/log_record.hpp"
#include "modules/trigger/trigger_evaluators.hpp"
#include "nodedata/event_path.hpp"

namespace qvn {
namespace {

// One wave of a scope event and the bytes its record takes.
struct ScopeWaveRecord {
  // May view samples inside the event instead of owning them, so a record must not outlive its
  // event.
  CoreScopeWave wave;
  std::size_t size = 0;
};

// All sizes are in bytes. The sample sizes are 64-bit so that multiplying a large declared count
// does not wrap before it is compared with the space left.
struct WaveLayout {
  std::size_t head = 0;
  std::uint64_t sampleSize = 0;
  std::uint64_t sampleBytes = 0;
};

// The record size a wave's own head declares, or none when its head does not
// fit the `remaining` bytes.
std::optional<WaveLayout> declaredLayout(std::uint32_t valueType, const std::uint8_t* area,
                                         std::size_t remaining) {
  if (valueType == QV_VALUE_TYPE_SCOPE_WAVE_OLD) {
    QVScopeEventV1 head;
    if (remaining < sizeof(head)) {
      return std::nullopt;
    }
    std::memcpy(&head, area, sizeof(head));
    return WaveLayout{sizeof(head), sizeof(std::int16_t),
                      std::uint64_t{head.samplecount} * sizeof(std::int16_t)};
  }
  // The older layout has its samples where the newer one has channeloffset, so its head ends
  // there.
  const std::size_t headSize = valueType == QV_VALUE_TYPE_SCOPE_WAVE
                                   ? offsetof(QVScopeWave, channeloffset)
                                   : offsetof(QVScopeWave, samples);
  if (remaining < headSize) {
    return std::nullopt;
  }
  // Zeroed first, because the shorter head leaves the later fields uncopied.
  QVScopeWave head{};
  std::memcpy(&head, area, headSize);
  std::uint64_t channels = static_cast<std::uint64_t>(std::count_if(
      std::begin(head.channelenable), std::end(head.channelenable), [](auto on) { return on != 0; }));
  // Samples with no channel marked enabled are counted as one channel, so their bytes are still
  // included in the record size.
  if (channels == 0 && head.samplecount != 0) {
    channels = 1;
  }
  const std::uint8_t format = head.sampleformat & 3U;
  const std::uint64_t sampleSize = format == 1 || format == 2 ? 4 : 2;
  // Two enabled channels of 1000 samples in format 0 take 2 * 1000 * 2 = 4000 bytes; in format 1
  // or 2 they take 8000.
  return WaveLayout{headSize, sampleSize, channels * head.samplecount * sampleSize};
}

// The wave at `offset` when its whole record lies in the event.
std::optional<ScopeWaveRecord> readWave(const QVEvent& event, std::size_t offset,
                                        double timeBase) {
  const std::uint8_t* area = event.data + offset;
  const std::size_t remaining = QV_EVENT_DATA_SIZE - offset;
  const auto layout = declaredLayout(event.valueType, area, remaining);
  // declaredLayout has already ensured that the head fits, so the subtraction cannot wrap.
  if (!layout || layout->sampleBytes > remaining - layout->head) {
    return std::nullopt;
  }
  // Views need their samples aligned; a record after an odd int16 count is
  // copied instead.
  const bool copy = reinterpret_cast<std::uintptr_t>(area + layout->head) % layout->sampleSize != 0;
  ScopeWaveRecord record;
  switch (event.valueType) {
    case QV_VALUE_TYPE_SCOPE_WAVE_OLD:
      record.wave = CoreScopeWave::parseEventV1(area, remaining, copy);
      break;
    case QV_VALUE_TYPE_SCOPE_WAVE:
      record.wave = CoreScopeWave::parseEventV2(area, remaining, timeBase, copy);
      break;
    default:
      record.wave = CoreScopeWave::parseEventV3(area, remaining, timeBase, copy);
  }
  // parseEventV1 is given no time base, so it is set here for all formats.
  record.wave.timeBase = timeBase;
  record.size = layout->head + static_cast<std::size_t>(layout->sampleBytes);
  return record;
}

template <class Value>
const Value* samplesOf(const std::vector<Value, boost::alignment::aligned_allocator<Value, 16>>&
                           stored,
                       const Value* view) {
  // An empty store means the wave was not copied. The view returned then may be null, which the
  // loop in evaluate tolerates.
  return stored.empty() ? view : stored.data();
}

}  // namespace

void qvLevelTrigger<CoreScopeWave, TriggerShape::edge, TriggerBaseline::absolute>::evaluate(
    const QVEvent& event, TriggerQueue& queue, std::uint64_t maxTriggers, std::uint64_t) {
  if (event.valueType != QV_VALUE_TYPE_SCOPE_WAVE_OLD &&
      event.valueType != QV_VALUE_TYPE_SCOPE_WAVE &&
      event.valueType != QV_VALUE_TYPE_SCOPE_WAVE_EX) {
    BOOST_THROW_EXCEPTION(QVAPIException("The trigger evaluator of '" + eventPath(event) +
                                         "' cannot read events of value type '" +
                                         std::to_string(event.valueType) + "'."));
  }
  std::size_t offset = 0;
  for (std::uint32_t n = 0; n < event.count; ++n) {
    const auto record = readWave(event, offset, timeBase());
    if (!record) {
      logging::LogRecord(logging::error)
          << "Scope wave " << n << " of the event from '" << eventPath(event)
          << "' does not fit the event's data area; the rest of the event is not evaluated.";
      return;
    }
    const CoreScopeWave& wave = record->wave;
    // The first channel: every sample when interleaved channels are one, or
    // every enabled channel's nth sample, or the first channel block.
    const std::uint64_t stride = wave.isInterleaved() ? std::max(wave.enabledchannels, 1U) : 1;
    const auto ticks = static_cast<std::uint64_t>(wave.ticksPerSample());
    const auto evaluateChannel = [&](const auto* samples) {
      for (std::uint64_t k = 0; samples != nullptr && k < wave.samplecount; ++k) {
        // With two interleaved channels and 4 ticks per sample, k = 3 reads samples[6] at time 12.
        if (stepUnfiltered(k * ticks, static_cast<double>(samples[k * stride]), TriggerShape::edge) &&
            queueTrigger(queue, maxTriggers, 0)) {
          return;
        }
      }
    };
    switch (wave.sampleFormat()) {
      case 0:
        evaluateChannel(samplesOf(wave.int16Samples, wave.int16View));
        break;
      case 1:
        evaluateChannel(samplesOf(wave.int32Samples, wave.int32View));
        break;
      case 2:
        evaluateChannel(samplesOf(wave.floatSamples, wave.floatView));
        break;
      default:
        break;
    }
    // Also reached for a sample format that is not evaluated, so the waves behind it are still
    // found.
    offset += record->size;
  }
}

}  // namespace qvn
