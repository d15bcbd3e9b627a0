/*
 * Packs demodulator samples into the header and integer pairs that the receivers scale back to
 * volts.
 */
#include "simserver/demod_vector.hpp"

#include <cmath>
#include <cstring>

namespace qvn::simserver {
namespace {

template <class T>
void putValue(std::uint8_t* at, T value) {
  std::memcpy(at, &value, sizeof(value));
}

}  // namespace

std::uint32_t demodVectorSpacing(const DemodState& state) {
  return static_cast<std::uint32_t>(state.ticksPerSample / state.ticksPerMaxRateSample);
}

void writeDemodVector(const QVDemodSample* samples, std::size_t count, std::uint32_t spacing,
                      std::uint8_t* out) {
  std::memset(out, 0, kDemodHeaderBytes);
  // An empty vector has no first sample to take a stamp from, so its stamp is 0.
  putValue<std::uint64_t>(out, count > 0 ? samples[0].timestamp : 0);
  putValue<std::uint32_t>(out + 8, spacing);
  putValue<double>(out + 32, kDemodScaling);
  out += kDemodHeaderBytes;
  for (std::size_t i = 0; i < count; ++i) {
    // The scaling is 2^-48, so 1.5 V becomes 422212465065984.
    putValue<std::int64_t>(out, std::llround(samples[i].x / kDemodScaling));
    putValue<std::int64_t>(out + 8, std::llround(samples[i].y / kDemodScaling));
    out += 16;
  }
}

}  // namespace qvn::simserver
