/*
 * Packs samples and marker bits into 16-bit words and unpacks them, using two's complement for
 * negative samples.
 */
#include "korl/common/sample_words.hpp"

#include <algorithm>
#include <cmath>

namespace qvn::korl {
namespace {

// Values from 0x8000 up stand for negative numbers: 0xFFFF is 65535 - 65536 = -1.
std::int32_t signed16(std::uint32_t bits) {
  const auto low = static_cast<std::int32_t>(bits & 0xFFFFu);
  return low >= 0x8000 ? low - 0x10000 : low;
}

// The sample in [-scale, scale], rounded half away from zero.
std::int32_t scaled(double sample, double scale) {
  // clamp would pass NaN through, and converting NaN to an integer is undefined.
  if (std::isnan(sample)) {
    return 0;
  }
  return static_cast<std::int32_t>(std::round(std::clamp(sample, -1.0, 1.0) * scale));
}

std::uint16_t word(std::int32_t shiftedSample, std::uint32_t markers) {
  return static_cast<std::uint16_t>((static_cast<std::uint32_t>(shiftedSample) | markers) &
                                    0xFFFFu);
}

}  // namespace

double raw16ToDouble(std::uint16_t word) { return signed16(word & 0xFFFCu) / 32767.0; }

std::uint8_t raw16ToMarker(std::uint16_t word) { return static_cast<std::uint8_t>(word & 3u); }

double rawShiftedToDouble(std::uint32_t word) { return signed16(word >> 2) / 32767.0; }

std::uint16_t doubleToRaw16(double sample) { return word(scaled(sample, 32767.0), 0); }

std::uint16_t doubleToRaw16Marker1(double sample, std::uint8_t marker) {
  return word(scaled(sample, 16383.0) * 2, marker & 1u);
}

// Multiplying by 4 clears the two low bits for the markers: 0.5 scales to 4095.5, rounds to 4096
// and becomes 0x4000, or 0x4003 with marker 3.
std::uint16_t doubleToRaw16Marker2(double sample, std::uint8_t marker) {
  return word(scaled(sample, 8191.0) * 4, marker & 3u);
}

}  // namespace qvn::korl
