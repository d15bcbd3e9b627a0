#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include <boost/align/aligned_allocator.hpp>

#include "nodedata/scalar_records.hpp"

namespace qvn {

// Sample storage of scope waves, aligned for vector processing.
template <class Sample>
using ScopeSamples = std::vector<Sample, boost::alignment::aligned_allocator<Sample, 16>>;

inline constexpr float kUnsetFloat = std::numeric_limits<float>::quiet_NaN();

// The header of one scope shot or of one block of it.
struct ScopeWaveHeader {
  std::uint64_t timestamp = 0;
  std::uint64_t firstsampletimestamp = 0;
  std::uint64_t triggertimestamp = 0;
  double dt = kUnsetDouble;
  std::uint32_t enabledchannels = 0;
  std::array<std::uint8_t, 4> channelenable{};
  std::array<std::uint8_t, 4> channelinput{};
  std::uint8_t triggerenable = 0;
  std::uint8_t triggerinput = 0;
  std::array<std::uint8_t, 4> channelbwlimit{};
  std::array<std::uint8_t, 4> channelmath{};
  std::array<float, 4> channelscaling{kUnsetFloat, kUnsetFloat, kUnsetFloat, kUnsetFloat};
  std::array<double, 4> channeloffset{kUnsetDouble, kUnsetDouble, kUnsetDouble, kUnsetDouble};
  std::uint32_t sequencenumber = 0;
  std::uint32_t segmentnumber = 0;
  std::uint32_t totalsegments = 1;
  std::uint32_t blocknumber = 0;
  std::uint64_t totalsamples = 0;
  std::uint8_t datatransfermode = 0;
  std::uint8_t blockmarker = 0;
  // Bit 3: samplesPerChannel is totalsamples rather than samplecount.
  std::uint8_t flags = 0;
  // Bits 0-1: 0 int16, 1 int32, 2 float samples (3 invalid); bit 2 set: the
  // channels' samples are interleaved, clear: one block per enabled channel.
  std::uint8_t sampleformat = 0;
  // Samples per channel in this record.
  std::uint32_t samplecount = 0;
  double centerfrequency = kUnsetDouble;
};

// One scope shot: its header and its samples in the vector of its sample
// type, or, when parsed without copying, in a view into the event (valid
// while the event lives). The parsers keep samplecount equal to the samples
// per channel they store, also when they cut a sample count that does not
// fit the event; they log such events and never throw for their contents.
struct CoreScopeWave : ScopeWaveHeader {
  CoreScopeWave() = default;
  explicit CoreScopeWave(double timeBase) : timeBase(timeBase) {}

  // A wave with `other`'s header and time base and no samples.
  static CoreScopeWave copyHeader(const CoreScopeWave& other);
  // Takes `other`'s header and time base; empties the samples, keeping their
  // storage, and clears the views.
  void assignHeader(const CoreScopeWave& other);

  // Waves from the scope events of value types 4, 35 and 36 at the start of
  // `area` (`size` bytes, aligned for the samples). An area shorter than
  // the event's head throws QVAPIException. A channel-block event that must
  // be cut is always copied, so that each channel's samples stay together.
  static CoreScopeWave parseEventV1(const std::uint8_t* area, std::size_t size, bool copy);
  static CoreScopeWave parseEventV2(const std::uint8_t* area, std::size_t size, double timeBase,
                                    bool copy);
  static CoreScopeWave parseEventV3(const std::uint8_t* area, std::size_t size, double timeBase,
                                    bool copy);

  std::uint8_t sampleFormat() const { return sampleformat & 3U; }
  bool isInterleaved() const { return (sampleformat & 4U) != 0; }
  bool hasChannelBlocks() const { return !isInterleaved(); }
  bool hasLongSampleCount() const { return (flags & 8U) != 0; }
  std::uint64_t samplesPerChannel() const;
  // Enabled channels among 0 .. n-1.
  std::uint32_t enabledChannelsBefore(std::size_t n) const;
  // Channel n's float samples in channel-block layout, cut to the samples
  // the wave holds.
  std::pair<const float*, std::size_t> floatChannelSamples(std::size_t n) const;
  // dt / timeBase truncated toward zero (NaN 0, beyond the range its end).
  std::int64_t ticksPerSample() const;
  // totalsamples / totalsegments; a wave without segments counts as one.
  std::uint64_t samplesPerSegment() const;
  // The record and the reserved storage of its sample vectors.
  std::size_t memorySize() const;

  ScopeSamples<std::int16_t> int16Samples;
  ScopeSamples<std::int32_t> int32Samples;
  ScopeSamples<float> floatSamples;
  const std::int16_t* int16View = nullptr;
  const std::int32_t* int32View = nullptr;
  const float* floatView = nullptr;
  double timeBase = 0.0;
};

// Default channel scaling of a sample type, for channels whose scaling is NaN.
template <class Sample>
constexpr double scopeSampleScale();
template <>
constexpr double scopeSampleScale<std::int16_t>() {
  return 1.0 / 32768.0;
}
template <>
constexpr double scopeSampleScale<std::int32_t>() {
  return 1.0 / 2147483648.0;
}
template <>
constexpr double scopeSampleScale<float>() {
  return 1.0;
}

}  // namespace qvn
