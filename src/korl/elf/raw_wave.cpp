#include "korl/elf/raw_wave.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "foundation/utils/huge_pages.hpp"
#include "korl/common/sample_words.hpp"

namespace qvn::korl {
namespace {

enum class Layout { plain, oneMarker, twoMarkers };

// Format 1 takes one layout for the whole waveform, chosen from the marker
// bits its channels use; every other format keeps two marker bits.
Layout layoutOf(const Signal& signal, int sampleFormat) {
  if (sampleFormat != 1) return Layout::twoMarkers;
  unsigned used = 0;
  const std::size_t channels = std::min<std::size_t>(signal.channelMarkerBits.size(), 65535);
  for (std::size_t c = 0; c < channels; ++c) used |= signal.channelMarkerBits[c] & 3u;
  if (used == 0) return Layout::plain;
  return used == 1 ? Layout::oneMarker : Layout::twoMarkers;
}

// Calls run with the layout's encoding, which it can inline.
template <typename Run>
void withEncoding(Layout layout, Run&& run) {
  switch (layout) {
    case Layout::plain:
      run([](double s, std::uint8_t) { return doubleToRaw16(s); });
      break;
    case Layout::oneMarker:
      run(doubleToRaw16Marker1);
      break;
    case Layout::twoMarkers:
      run(doubleToRaw16Marker2);
      break;
  }
}

// Words [first, first + count) into out. Signals made sample by sample may
// hold fewer marker bytes than samples; the missing ones are 0.
template <typename Encode>
void encodeRange(const Signal& signal, Encode encode, std::size_t first, std::size_t count,
                 std::uint16_t* out) {
  const std::size_t end = first + count;
  const std::size_t marked = std::clamp(signal.markers.size(), first, end);
  for (std::size_t i = first; i < marked; ++i) {
    *out++ = encode(signal.samples[i], signal.markers[i]);
  }
  for (std::size_t i = marked; i < end; ++i) *out++ = encode(signal.samples[i], std::uint8_t{0});
}

std::vector<std::uint16_t> encodeWords(const Signal& signal, Layout layout) {
  std::vector<std::uint16_t> words;
  reserveLarge(words, signal.samples.size());
  words.resize(signal.samples.size());
  withEncoding(layout, [&](auto encode) {
    encodeRange(signal, encode, 0, words.size(), words.data());
  });
  return words;
}

const std::uint8_t* wordBytes(const std::vector<std::uint16_t>& words) {
  // The host is little-endian, as the image.
  return reinterpret_cast<const std::uint8_t*>(words.data());
}

}  // namespace

RawWavePellaro::RawWavePellaro(const Signal& signal)
    : words_(encodeWords(signal, Layout::twoMarkers)) {}

const std::uint8_t* RawWavePellaro::data() { return wordBytes(words_); }

RawWaveVandor16::RawWaveVandor16(const Signal& signal)
    : words_(encodeWords(signal, layoutOf(signal, 1))) {}

const std::uint8_t* RawWaveVandor16::data() { return wordBytes(words_); }

const std::uint8_t* RawWavePlaceHolder::data() {
  reserveLarge(buffer_, bytes_);
  buffer_.assign(bytes_, 0);
  return buffer_.data();
}

std::uint64_t encodedSize(const Signal& signal) {
  if (signal.isPlaceholder) {
    // Saturates rather than wraps, so that a huge placeholder never looks
    // small to the size checks.
    const std::uint64_t frameBytes = 2 * std::uint64_t{signal.channels};
    const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() / frameBytes;
    return signal.length > limit ? std::numeric_limits<std::uint64_t>::max()
                                 : frameBytes * signal.length;
  }
  return 2 * std::uint64_t{signal.samples.size()};
}

std::unique_ptr<RawWave> makeRawWave(const Signal& signal, int sampleFormat) {
  if (signal.isPlaceholder) return std::make_unique<RawWavePlaceHolder>(encodedSize(signal));
  if (sampleFormat == 1) return std::make_unique<RawWaveVandor16>(signal);
  return std::make_unique<RawWavePellaro>(signal);
}

void writeEncoded(const Signal& signal, int sampleFormat, std::ostream& out) {
  // A block at a time: the whole encoding would be as much fresh memory
  // again as a quarter of the samples.
  std::array<std::uint16_t, 16384> block{};
  if (signal.isPlaceholder) {
    for (std::uint64_t left = encodedSize(signal); left > 0;) {
      const std::uint64_t step = std::min<std::uint64_t>(left, sizeof block);
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(step));
      left -= step;
    }
    return;
  }
  withEncoding(layoutOf(signal, sampleFormat), [&](auto encode) {
    for (std::size_t first = 0; first < signal.samples.size(); first += block.size()) {
      const std::size_t count = std::min(block.size(), signal.samples.size() - first);
      encodeRange(signal, encode, first, count, block.data());
      out.write(reinterpret_cast<const char*>(block.data()),
                static_cast<std::streamsize>(2 * count));
    }
  });
}

}  // namespace qvn::korl
