#include "korl/common/waveform.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace qvn::korl {

Waveform::Waveform(std::string name, std::int32_t kind, const DeviceConstants& constants)
    : name(std::move(name)),
      kind(kind),
      alignment(constants.waveAlignment),
      minLength(constants.minWaveformLength),
      deviceConstants(&constants) {}

std::uint32_t Waveform::sizeInBytes() const {
  // A length beyond 32 bits is sized as the largest one, which fits nowhere.
  const auto length = static_cast<std::uint32_t>(
      std::min<std::size_t>(signal.length, std::numeric_limits<std::uint32_t>::max()));
  return waveformSizeInBytes(signal.channels, length, deviceConstants->minWaveformLength,
                             *deviceConstants);
}

}  // namespace qvn::korl
