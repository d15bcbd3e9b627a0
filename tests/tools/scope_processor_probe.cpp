// Runs one-channel int16 scope shots through a scope processor, for
// tests/python/test_scope_processors.py, which recomputes the records with
// NumPy and SciPy.
//   input:  MODE WEIGHT RESAMPLING WINDOW POWER DENSITY TICKS_PER_SAMPLE, then
//           one line per segment: SEGMENT SEGMENTS TRIGGER_TICKS N s0 .. s(N-1)
//   output: after each segment, the record's values: COUNT v0 .. v(COUNT-1)
// Numbers are printed with 9 significant digits (exact for floats).

#include <cstdio>
#include <iostream>
#include <memory>

#include "modules/scope/moving_average_scope_processor.hpp"
#include "modules/scope/real_fft_scope_processor.hpp"

namespace {

constexpr double kTimeBase = 1.0 / 1024;

std::unique_ptr<qvn::detail::ScopeProcessor> makeProcessor(
    qvn::ScopeSettings& settings, const std::shared_ptr<qvn::detail::ScopeNode>& node,
    const std::shared_ptr<qvn::TimeTracker>& tracker) {
  auto namer = std::make_shared<qvn::ChunkNameGenerator>();
  if (settings.mode == 3) {
    return std::make_unique<qvn::detail::RealFftScopeProcessor>(&settings, node, namer, tracker);
  }
  return std::make_unique<qvn::detail::MovingAverageScopeProcessor>(&settings, node, namer,
                                                                    tracker);
}

}  // namespace

int main() {
  qvn::ScopeSettings settings;
  std::int64_t ticksPerSample = 0;
  std::cin >> settings.mode >> settings.averagerWeight >> settings.averagerResamplingMode >>
      settings.fftWindow >> settings.fftPower >> settings.fftSpectralDensity >> ticksPerSample;
  auto node = std::make_shared<qvn::detail::ScopeNode>(true);
  auto tracker = std::make_shared<qvn::TimeTracker>();
  auto processor = makeProcessor(settings, node, tracker);
  std::uint32_t segment = 0;
  std::uint32_t segments = 0;
  std::int64_t triggerTicks = 0;
  std::uint64_t n = 0;
  while (std::cin >> segment >> segments >> triggerTicks >> n) {
    qvn::CoreScopeWave block(kTimeBase);
    block.dt = static_cast<double>(ticksPerSample) * kTimeBase;
    block.enabledchannels = 1;
    block.channelenable[0] = 1;
    block.channeloffset[0] = 0.0;
    block.segmentnumber = segment;
    block.totalsegments = segments;
    block.totalsamples = n;
    block.samplecount = static_cast<std::uint32_t>(n);
    block.blockmarker = 1;
    block.firstsampletimestamp = 1'000'000;
    block.triggertimestamp = block.firstsampletimestamp + static_cast<std::uint64_t>(triggerTicks);
    qvn::detail::ScopeChunkPtr chunk = processor->beginSegment(block);
    qvn::CoreScopeWave& wave = chunk->samples.back();
    for (std::uint64_t i = 0; i < n; ++i) {
      int sample = 0;
      std::cin >> sample;
      wave.int16Samples.push_back(static_cast<std::int16_t>(sample));
    }
    wave.samplecount = static_cast<std::uint32_t>(n);
    processor->processSegment(chunk);
    const auto [values, count] = node->lastChunk().samples.back().floatChannelSamples(0);
    std::printf("%zu", count);
    for (std::size_t i = 0; i < count; ++i) {
      std::printf(" %.9g", values[i]);
    }
    std::printf("\n");
  }
  return 0;
}
