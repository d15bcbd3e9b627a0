#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "nodedata/core_scope_wave.hpp"
#include "nodedata/qv_data_chunk.hpp"

namespace qvn {

// The samples of one channel of a scope wave: `count` samples, `stride`
// apart. Valid while the wave (and an event it views) lives.
template <class Sample>
struct ScopeChannelView {
  const Sample* data = nullptr;
  std::size_t count = 0;
  std::size_t stride = 1;

  Sample operator[](std::size_t i) const { return data[i * stride]; }
};

// The samples of the wave's storage (or event view) of one sample type and
// how many it holds.
template <class Sample>
std::pair<const Sample*, std::uint64_t> heldScopeSamples(const CoreScopeWave& wave);
template <>
std::pair<const std::int16_t*, std::uint64_t> heldScopeSamples(const CoreScopeWave& wave);
template <>
std::pair<const std::int32_t*, std::uint64_t> heldScopeSamples(const CoreScopeWave& wave);
template <>
std::pair<const float*, std::uint64_t> heldScopeSamples(const CoreScopeWave& wave);

// Channel `channel`'s samples: samplesPerChannel of them, together when the
// channels lie in blocks, every enabledchannels-th when interleaved. The
// count is cut to what the wave holds, so a view never reaches past it.
template <class Sample>
ScopeChannelView<Sample> scopeChannelView(const CoreScopeWave& wave, std::size_t channel) {
  const auto [data, held] = heldScopeSamples<Sample>(wave);
  const std::uint64_t perChannel = wave.samplesPerChannel();
  const std::uint64_t before = wave.enabledChannelsBefore(channel);
  ScopeChannelView<Sample> view;
  if (data == nullptr) {
    return view;
  }
  if (wave.hasChannelBlocks()) {
    const std::uint64_t first = before * perChannel;
    if (first < held) {
      view.data = data + first;
      view.count = static_cast<std::size_t>(std::min(perChannel, held - first));
    }
    return view;
  }
  const std::uint64_t stride = std::max<std::uint32_t>(wave.enabledchannels, 1);
  if (before < held) {
    view.data = data + before;
    view.stride = static_cast<std::size_t>(stride);
    view.count = static_cast<std::size_t>(std::min(perChannel, (held - before + stride - 1) / stride));
  }
  return view;
}

// Throws Exception "Unknown scope sample format.".
[[noreturn]] void throwUnknownScopeSampleFormat();

// Calls operation(channel, view) for every enabled channel 0..3 with the view
// of the sample type that the wave's whole sampleformat byte names (0-2 in
// channel blocks, 4-6 interleaved); any other byte throws through
// throwUnknownScopeSampleFormat.
template <class Operation>
void forEachChannel(const CoreScopeWave& wave, Operation&& operation) {
  const std::uint8_t format = wave.sampleformat;
  if (format == 3 || format > 6) {
    throwUnknownScopeSampleFormat();
  }
  for (std::size_t c = 0; c < 4; ++c) {
    if (wave.channelenable[c] == 0) {
      continue;
    }
    switch (format & 3U) {
      case 0:
        operation(c, scopeChannelView<std::int16_t>(wave, c));
        break;
      case 1:
        operation(c, scopeChannelView<std::int32_t>(wave, c));
        break;
      default:
        operation(c, scopeChannelView<float>(wave, c));
        break;
    }
  }
}

// A new empty chunk of scope waves with a fresh header.
std::shared_ptr<qvDataChunk<CoreScopeWave>> makeScopeChunk();

}  // namespace qvn
