#pragma once

#include <cstdint>

// Conversions between doubles and the devices' 16-bit sample words, whose
// two lowest bits can hold the marker bits (bit 0 the first marker).

namespace qvn::korl {

// The word without its marker bits as a signed number over 32767.
double raw16ToDouble(std::uint16_t word);
std::uint8_t raw16ToMarker(std::uint16_t word);
// A 16-bit sample above two marker bits, over 32767.
double rawShiftedToDouble(std::uint32_t word);

// The sample clamped to [-1, 1], scaled to 15, 14 or 13 bits (rounded half
// away from zero) above 0, 1 or 2 marker bits; NaN encodes as 0.
std::uint16_t doubleToRaw16(double sample);
std::uint16_t doubleToRaw16Marker1(double sample, std::uint8_t marker);
std::uint16_t doubleToRaw16Marker2(double sample, std::uint8_t marker);

}  // namespace qvn::korl
