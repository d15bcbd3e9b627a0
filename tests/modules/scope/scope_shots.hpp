#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include "foundation/time/chunk_name_generator.hpp"
#include "foundation/time/time_tracker.hpp"
#include "modules/scope/scope_processor.hpp"
#include "modules/scope/scope_settings.hpp"

// Built scope segments and the module-side objects a processor works with.

namespace qvn::test {

// 1024 ticks per second and 16 ticks per sample: every stamp is exact.
inline constexpr double kScopeTimeBase = 1.0 / 1024;
inline constexpr double kScopeDt = 16.0 / 1024;
inline constexpr std::uint64_t kTicksPerSample = 16;

template <class Sample>
constexpr std::uint8_t sampleFormatOf() {
  return std::is_same_v<Sample, std::int16_t> ? 0 : std::is_same_v<Sample, std::int32_t> ? 1 : 2;
}

template <class Sample>
ScopeSamples<Sample>& samplesOf(CoreScopeWave& wave) {
  if constexpr (std::is_same_v<Sample, std::int16_t>) {
    return wave.int16Samples;
  } else if constexpr (std::is_same_v<Sample, std::int32_t>) {
    return wave.int32Samples;
  } else {
    return wave.floatSamples;
  }
}

// One complete segment, channels 0 .. k-1 in blocks, first sample at
// `start`, the trigger `triggerTicks` after it.
template <class Sample>
CoreScopeWave makeSegment(const std::vector<std::vector<Sample>>& channels,
                          std::uint32_t segment = 0, std::uint32_t segments = 1,
                          std::uint64_t start = 1000, std::int64_t triggerTicks = 0) {
  CoreScopeWave wave(kScopeTimeBase);
  const std::uint64_t n = channels.empty() ? 0 : channels.front().size();
  wave.dt = kScopeDt;
  wave.enabledchannels = static_cast<std::uint32_t>(channels.size());
  for (std::size_t c = 0; c < channels.size(); ++c) {
    wave.channelenable[c] = 1;
    wave.channeloffset[c] = 0.0;
    for (Sample v : channels[c]) {
      samplesOf<Sample>(wave).push_back(v);
    }
  }
  wave.firstsampletimestamp = start;
  wave.timestamp = start + n * kTicksPerSample;
  wave.triggertimestamp = start + static_cast<std::uint64_t>(triggerTicks);
  wave.segmentnumber = segment;
  wave.totalsegments = segments;
  wave.totalsamples = n;
  wave.samplecount = static_cast<std::uint32_t>(n);
  wave.blockmarker = 1;
  wave.sampleformat = sampleFormatOf<Sample>();
  return wave;
}

// The settings, result node, namer and clock of one scope path.
struct ScopeRig {
  ScopeSettings settings;
  std::shared_ptr<std::int64_t> now = std::make_shared<std::int64_t>(0);
  std::shared_ptr<TimeTracker> tracker =
      std::make_shared<TimeTracker>([clock = now] { return *clock; });
  std::shared_ptr<ChunkNameGenerator> namer = std::make_shared<ChunkNameGenerator>();
  std::shared_ptr<detail::ScopeNode> node = std::make_shared<detail::ScopeNode>(true);

  template <class Processor>
  std::unique_ptr<Processor> make() {
    return std::make_unique<Processor>(&settings, node, namer, tracker);
  }

  // Hands a complete segment to the processor as the record assembly does
  // with a one-block segment.
  void feed(detail::ScopeProcessor& processor, const CoreScopeWave& segment) {
    detail::ScopeChunkPtr chunk = processor.beginSegment(segment);
    CoreScopeWave& target = chunk->samples.back();
    target.int16Samples = segment.int16Samples;
    target.int32Samples = segment.int32Samples;
    target.floatSamples = segment.floatSamples;
    target.samplecount = segment.samplecount;
    processor.processSegment(chunk);
  }

  const CoreScopeWave& lastWave() const { return node->lastChunk().samples.back(); }
  std::vector<float> channel(std::size_t c) const {
    const auto [data, count] = lastWave().floatChannelSamples(c);
    return {data, data + count};
  }
};

}  // namespace qvn::test
