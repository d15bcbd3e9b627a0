#pragma once

#include <cstddef>
#include <cstdint>

#include "qvn/qv_types.h"
#include "simserver/device_model.hpp"

// Demodulator samples as the devices of the vector families send them: one
// vector of (x, y) pairs of signed 64-bit integers behind an extra header
// that gives the first sample's time stamp, the spacing in maximum-rate
// samples and the scaling that turns the integers into volts.

namespace qvn::simserver {

// Extra header of a demodulator vector: major version 0, minor 1, 48 bytes.
constexpr std::uint32_t kDemodHeaderBytes = 48;
constexpr std::uint32_t kDemodExtraHeaderInfo = (kDemodHeaderBytes / 4) | (1u << 16);
// Volts per integer step: fine enough for noise of 1e-12 V, wide enough for
// thousands of volts.
constexpr double kDemodScaling = 1.0 / (1ull << 48);
// The element type of the vector: the integers are signed but no signed
// code exists; the receivers read the bytes as signed integers.
constexpr std::uint8_t kDemodElementType = QV_VECTOR_ELEMENT_TYPE_UINT64;

constexpr std::size_t demodVectorBytes(std::size_t count) {
  return kDemodHeaderBytes + count * 2 * sizeof(double);
}

// The spacing of the state's samples in maximum-rate samples.
std::uint32_t demodVectorSpacing(const DemodState& state);

// Writes demodVectorBytes(count) bytes: the header with the spacing, then x
// and y of each sample as integers, little-endian.
void writeDemodVector(const QVDemodSample* samples, std::size_t count, std::uint32_t spacing,
                      std::uint8_t* out);

}  // namespace qvn::simserver
