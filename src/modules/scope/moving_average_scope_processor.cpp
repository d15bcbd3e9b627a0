/*
 * Writes the enabled channels of an accepted segment into the record wave as scaled floats,
 * blended with earlier shots when averaging is on. processSegment configures one averager per
 * channel, takes the sub-sample trigger shift from triggerShift, and lets averageChannel resample,
 * scale and store the values. A reset only marks a restart as pending; the next accepted segment
 * passes it to the averagers and then clears it.
 */
#include "modules/scope/moving_average_scope_processor.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "modules/scope/scope_resampling.hpp"

namespace qvn::detail {
namespace {

constexpr float kTieBias = 1.0f / 8388608.0f;  // 2^-23

// Where one channel's values go in the record wave and how they are made.
struct ChannelJob {
  float shift = 0.0f;
  ScopeResampling mode = ScopeResampling::linear;
  float scale = 1.0f;
  float offset = 0.0f;
  std::uint64_t firstPosition = 0;
  std::size_t count = 0;
};

template <class Sample>
void averageChannel(const ScopeChannelView<Sample>& samples, const ChannelJob& job,
                    ChannelAverager& averager, float* out, std::uint64_t outCount) {
  // Position within the channel's run of the record; it indexes the output and the averager's
  // state alike, so both stay in step.
  std::uint64_t p = job.firstPosition;
  const bool averaging = averager.active();
  resampleChannel(samples, job.shift, job.mode, job.count, [&](float r) {
    if (p >= outCount) {
      return;
    }
    float v = job.scale * r + job.offset;
    if (averaging) {
      v = averager.update(p, v);
    }
    out[p] = v;
    ++p;
  });
}

}  // namespace

TriggerShift triggerShift(const CoreScopeWave& segment) {
  // The unsigned difference is read as signed, so a trigger before the first sample gives a
  // negative distance.
  const auto distance =
      static_cast<float>(static_cast<std::int64_t>(segment.triggertimestamp -
                                                   segment.firstsampletimestamp));
  const auto ticks = static_cast<float>(segment.ticksPerSample());
  if (!(ticks > 0.0f)) {
    return {};
  }
  const float position = distance / ticks;
  TriggerShift shift;
  // Position 10.25 gives ceil(9.75) = 10 and a shift of 0.25; position 10.75 gives 11 and -0.25.
  shift.samples = position - std::ceil(position - 0.5f - kTieBias);
  if (!std::isfinite(shift.samples)) {
    return {};
  }
  shift.ticks = static_cast<std::int64_t>(std::ceil(ticks * shift.samples - 0.5f - kTieBias));
  return shift;
}

void MovingAverageScopeProcessor::reset(bool sameLayout, const CoreScopeWave* referenceHeader,
                                        bool sameTiming) {
  InPlaceScopeProcessor::reset(sameLayout, referenceHeader, sameTiming);
  restartPending_ = true;
}

void MovingAverageScopeProcessor::processSegment(ScopeChunkPtr& record) {
  const CoreScopeWave& segment = record->samples.back();
  const std::uint64_t length = segment.totalsamples;
  // Returning here keeps restartPending_ set, so the restart waits for the next accepted segment.
  if (!acceptSegment(record, length)) {
    return;
  }
  CoreScopeWave& target = lastRecordWave();
  const std::uint64_t perChannel = target.samplesPerChannel();
  const std::uint8_t type = segment.sampleFormat();
  const auto mode = static_cast<ScopeResampling>(settings().averagerResamplingMode);
  const bool knownKernel = type != 3 && (mode == ScopeResampling::linear ||
                                         mode == ScopeResampling::pchip);
  std::int64_t shiftTicks = 0;
  bool averaging = false;
  for (std::size_t c = 0; c < 4; ++c) {
    if (segment.channelenable[c] == 0) {
      continue;
    }
    ChannelAverager& averager = averagers_[c];
    averager.configure(settings().averagerWeight, settings().averagerRestart || restartPending_,
                       segmentCount(segment) * length);
    // The stored floats already include scaling and offset, so the record must not ask readers to
    // apply them again.
    target.channelscaling[c] = 1.0f;
    target.channeloffset[c] = 0.0;
    target.channelmath[c] = averager.active() ? 1 : 0;
    ChannelJob job;
    job.mode = mode;
    if (averager.active()) {
      const TriggerShift shift = triggerShift(segment);
      job.shift = shift.samples;
      shiftTicks = shift.ticks;
      averaging = true;
    }
    if (!knownKernel) {
      continue;
    }
    const float scaling = segment.channelscaling[c];
    job.offset = static_cast<float>(segment.channeloffset[c]);
    job.firstPosition = std::uint64_t{segment.segmentnumber} * length;
    job.count = segment.samplecount;
    // Disabled channels take no room: with channels 0 and 2 enabled and 1000 samples per channel,
    // channel 2 starts at 1000.
    const std::uint64_t start = std::uint64_t{target.enabledChannelsBefore(c)} * perChannel;
    if (start >= target.floatSamples.size()) {
      continue;
    }
    float* out = target.floatSamples.data() + start;
    const std::uint64_t outCount = std::min(perChannel, target.floatSamples.size() - start);
    auto run = [&](auto view) {
      using Sample = std::remove_const_t<std::remove_pointer_t<decltype(view.data)>>;
      job.scale = std::isnan(scaling) ? static_cast<float>(scopeSampleScale<Sample>()) : scaling;
      averageChannel(view, job, averager, out, outCount);
    };
    if (type == 0) {
      run(scopeChannelView<std::int16_t>(segment, c));
    } else if (type == 1) {
      run(scopeChannelView<std::int32_t>(segment, c));
    } else {
      run(scopeChannelView<float>(segment, c));
    }
  }
  if (averaging) {
    // A negative shift wraps when cast to unsigned, and the wrapping addition then subtracts it,
    // so -3 moves the stamp back by 3 ticks.
    target.timestamp += static_cast<std::uint64_t>(shiftTicks);
    target.firstsampletimestamp += static_cast<std::uint64_t>(shiftTicks);
  }
  // Cleared after the loop because every enabled channel has to see the same restart request.
  restartPending_ = false;
  finishSegment(record);
}

}  // namespace qvn::detail
