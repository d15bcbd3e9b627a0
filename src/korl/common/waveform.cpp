/*
 * Sets up wavetable entries, computes their memory size and replaces or regroups their signal
 * data.
 */
#include "korl/common/waveform.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

namespace qvn::korl {

// Keeps the address of the constants, not a copy, so they must outlive the waveform.
Waveform::Waveform(std::string name, std::int32_t kind, const DeviceConstants& constants)
    : name(std::move(name)),
      kind(kind),
      alignment(constants.waveAlignment),
      minLength(constants.minWaveformLength),
      deviceConstants(&constants) {}

std::string waveformTooLongText(const std::string& name, std::uint64_t samples) {
  return "waveform '" + name + "' of '" + std::to_string(samples) +
         "' samples does not fit the 32-bit waveform memory";
}

std::uint32_t Waveform::sizeInBytes() const {
  // A length beyond 32 bits is sized as the largest one, which fits nowhere.
  const auto length = static_cast<std::uint32_t>(
      std::min<std::size_t>(signal.length, std::numeric_limits<std::uint32_t>::max()));
  return waveformSizeInBytes(signal.channels, length, deviceConstants->minWaveformLength,
                             *deviceConstants);
}

void Waveform::setChannelCount(std::size_t n) {
  // Checked before anything changes, so a refused count leaves the signal as it was.
  if (n == 0 || n > 0xFFFF) {
    throw std::invalid_argument("a waveform needs 1 to 65535 channels, not '" +
                                std::to_string(n) + "'");
  }
  // Samples stay in place and are only regrouped: marker bits {1, 2} and 8 samples with n = 4
  // become {1, 2, 2, 2} and length 2.
  const std::uint8_t fill = signal.channelMarkerBits.empty() ? 0 : signal.channelMarkerBits.back();
  signal.channelMarkerBits.resize(n, fill);
  signal.channels = static_cast<std::uint16_t>(n);
  signal.length = signal.samples.size() / n;
}

void Waveform::setSignalData(std::vector<double> samples, std::vector<std::uint8_t> markers,
                             std::vector<std::uint8_t> channelMarkerBits) {
  // The new signal is complete before it is assigned, so if its constructor throws, the old one
  // remains.
  signal = Signal(std::move(samples), std::move(markers), std::move(channelMarkerBits));
}

}  // namespace qvn::korl
