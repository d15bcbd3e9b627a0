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
  // Inline and without a division for one channel: builtins call it once
  // per sample.
  void append(double value, std::uint8_t marker) {
    const std::size_t index = samples.size();
    samples.push_back(value);
    markers.push_back(marker);
    if (channels == 1) {
      channelMarkerBits[0] |= marker;
      length = index + 1;
    } else {
      appendFrameBookkeeping(index, marker);
    }
  }
  // Grows the samples and markers of a placeholder to channels x length with
  // zeros; never shrinks them. Nothing for other signals.
  void expandPlaceholder();

  std::vector<double> samples;
  std::vector<std::uint8_t> markers;
  std::vector<std::uint8_t> channelMarkerBits;
  std::uint16_t channels;
  bool isPlaceholder = false;
  std::size_t length;

 private:
  void appendFrameBookkeeping(std::size_t index, std::uint8_t marker);
};

}  // namespace qvn::korl
