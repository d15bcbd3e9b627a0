#include "korl/elf/raw_wave.hpp"

#include <algorithm>
#include <limits>

#include "foundation/utils/huge_pages.hpp"
#include "korl/common/sample_words.hpp"

namespace qvn::korl {
namespace {

// Signals made sample by sample may hold fewer marker bytes than samples;
// the missing ones are 0.
template <typename Encode>
std::vector<std::uint16_t> encodeWords(const Signal& signal, Encode encode) {
  std::vector<std::uint16_t> words = filledLarge<std::uint16_t>(signal.samples.size(), 0);
  const std::size_t marked = std::min(signal.markers.size(), words.size());
  for (std::size_t i = 0; i < words.size(); ++i) {
    words[i] = encode(signal.samples[i], i < marked ? signal.markers[i] : std::uint8_t{0});
  }
  return words;
}

const std::uint8_t* wordBytes(const std::vector<std::uint16_t>& words) {
  // The host is little-endian, as the image.
  return reinterpret_cast<const std::uint8_t*>(words.data());
}

}  // namespace

RawWavePellaro::RawWavePellaro(const Signal& signal)
    : words_(encodeWords(signal, doubleToRaw16Marker2)) {}

const std::uint8_t* RawWavePellaro::data() { return wordBytes(words_); }

RawWaveVandor16::RawWaveVandor16(const Signal& signal) {
  unsigned used = 0;
  const std::size_t channels = std::min<std::size_t>(signal.channelMarkerBits.size(), 65535);
  for (std::size_t c = 0; c < channels; ++c) used |= signal.channelMarkerBits[c] & 3u;
  if (used == 0) {
    words_ = encodeWords(signal, [](double s, std::uint8_t) { return doubleToRaw16(s); });
  } else if (used == 1) {
    words_ = encodeWords(signal, doubleToRaw16Marker1);
  } else {
    words_ = encodeWords(signal, doubleToRaw16Marker2);
  }
}

const std::uint8_t* RawWaveVandor16::data() { return wordBytes(words_); }

const std::uint8_t* RawWavePlaceHolder::data() {
  reserveLarge(buffer_, bytes_);
  buffer_.assign(bytes_, 0);
  return buffer_.data();
}

std::unique_ptr<RawWave> makeRawWave(const Signal& signal, int sampleFormat) {
  if (signal.isPlaceholder) {
    // Saturates rather than wraps, so that a huge placeholder never looks
    // small to the size checks.
    const std::uint64_t frameBytes = 2 * std::uint64_t{signal.channels};
    const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() / frameBytes;
    const std::uint64_t bytes = signal.length > limit ? std::numeric_limits<std::uint64_t>::max()
                                                      : frameBytes * signal.length;
    return std::make_unique<RawWavePlaceHolder>(bytes);
  }
  if (sampleFormat == 1) return std::make_unique<RawWaveVandor16>(signal);
  return std::make_unique<RawWavePellaro>(signal);
}

}  // namespace qvn::korl
