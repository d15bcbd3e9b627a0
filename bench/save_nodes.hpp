/*
 * Fills nodes in memory from random engines with fixed seeds, so a program saves the same values
 * each time it runs. Every call generates a whole new node and the two builders share no state.
 * Generating the values takes time of its own, so callers should build a node before the timed
 * region and keep the returned pointer.
 */
#pragma once

// The nodes that the save benchmarks write: 1,000,000 demodulator samples and
// 100 two-channel scope shots of 16,384 int16 samples per channel, both
// streamed nodes of one chunk.

#include <cstdint>
#include <memory>
#include <random>

#include "nodedata/qv_data.hpp"

namespace qvn::bench {

inline constexpr std::size_t kDemodSamples = 1000000;
inline constexpr std::size_t kShots = 100;
inline constexpr std::uint32_t kScopeSamples = 16384;

inline std::shared_ptr<qvn::QvNode> demodulatorNode() {
  std::mt19937_64 random(1);
  std::normal_distribution<double> normal;
  qvn::qvDataChunk<qvn::CoreDemodSample> chunk;
  chunk.samples.resize(kDemodSamples);
  for (std::size_t i = 0; i < kDemodSamples; ++i) {
    qvn::CoreDemodSample& s = chunk.samples[i];
    s.timestamp = 1000 + 8 * i;
    s.x = normal(random);
    s.y = normal(random);
    s.frequency = normal(random);
    s.phase = normal(random);
    s.dio = static_cast<std::uint32_t>(i);
    s.auxin0 = normal(random);
    s.auxin1 = normal(random);
  }
  return std::make_shared<qvn::qvData<qvn::CoreDemodSample>>(true, chunk);
}

inline std::shared_ptr<qvn::QvNode> scopeNode() {
  std::mt19937 random(2);
  // Both bounds are inclusive, so a draw covers the full int16 range and the cast below loses
  // nothing.
  std::uniform_int_distribution<int> sample(-32768, 32767);
  auto node = std::make_shared<qvn::qvData<qvn::CoreScopeWave>>(true);
  node->setMultiChunk(false);
  auto chunk = std::make_shared<qvn::qvDataChunk<qvn::CoreScopeWave>>();
  for (std::size_t k = 0; k < kShots; ++k) {
    qvn::CoreScopeWave wave;
    wave.timestamp = 1000 * k;
    wave.enabledchannels = 2;
    wave.samplecount = kScopeSamples;
    wave.totalsamples = kScopeSamples;
    // samplecount is per channel, so a shot holds 2 * 16384 = 32768 values, and the 100 shots hold
    // 6,553,600 bytes of samples.
    for (std::uint32_t i = 0; i < 2 * kScopeSamples; ++i) {
      wave.int16Samples.push_back(static_cast<std::int16_t>(sample(random)));
    }
    chunk->samples.push_back(std::move(wave));
  }
  node->chunks().push_back(chunk);
  return node;
}

}  // namespace qvn::bench
