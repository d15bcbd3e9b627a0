#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qvn::korl {

// The samples of one waveform: all channels interleaved (sample k of channel
// c at k * channels + c), one marker byte per sample (bit 0 the first
// marker), and per channel the OR of its marker bytes. A placeholder stands
// for channels x length zero samples that it stores only once
// expandPlaceholder is called; it stays a placeholder after that. The
// constructors throw std::invalid_argument for 0 channels and for markers
// that do not match the samples in number.
struct Signal {
  // Empty, one channel, room for length samples.
  explicit Signal(std::size_t length);
  // The interleaved values with zero markers; length counts the complete
  // frames, and values of an incomplete last frame are kept.
  Signal(const std::vector<double>& samples, unsigned short channels);
  Signal(std::vector<double>&& samples, unsigned short channels);
  // Empty, one channel per marker-bits byte, room for length frames.
  Signal(std::size_t length, const std::vector<std::uint8_t>& channelMarkerBits);
  // Samples with their markers; one channel per marker-bits byte.
  Signal(std::vector<double> samples, std::vector<std::uint8_t> markers,
         std::vector<std::uint8_t> channelMarkerBits);

  // A placeholder of length zero frames; stores no sample.
  static Signal placeholder(std::size_t length, std::vector<std::uint8_t> channelMarkerBits);

  // Adds one sample in interleaved order; length counts the complete frames.
  void append(double value, std::uint8_t marker);
  // Grows the samples and markers of a placeholder to channels x length with
  // zeros; never shrinks them. Nothing for other signals.
  void expandPlaceholder();

  std::vector<double> samples;
  std::vector<std::uint8_t> markers;
  std::vector<std::uint8_t> channelMarkerBits;
  std::uint16_t channels;
  bool isPlaceholder = false;
  std::size_t length;
};

}  // namespace qvn::korl
