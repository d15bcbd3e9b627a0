#pragma once

#include <cstdint>

#include "paths/device_family.hpp"

namespace qvn {

// Converts between a demodulator filter time constant in seconds and the
// filter register value of a device family. Register bit 17 selects the fine
// scale (coefficient = mantissa * 2^-18) over the coarse one (value * 2^-30).
// Immutable; any thread.
class HwTimeConstant {
 public:
  // Throws QVAPIException for families other than KRT, PLX, TV, NORAX and WMB.
  explicit HwTimeConstant(DeviceFamily family);

  double toTimeConstant(std::uint32_t registerValue) const;
  // The register whose time constant lies nearest to the wanted one, after
  // clamping it to the family's limits; a tie gives the longer one. Throws
  // QVAPIException for NaN.
  std::uint32_t toRegister(double timeConstant) const;

  double minTimeConstant() const { return minTimeConstant_; }
  double switchTimeConstant() const { return switchTimeConstant_; }
  double maxTimeConstant() const { return maxTimeConstant_; }

 private:
  float clockFrequency_;
  std::uint32_t divider_;
  double minTimeConstant_;
  double switchTimeConstant_;
  double maxTimeConstant_;
  std::uint32_t maxMantissa_;
  float fineScale_;
  float coarseScale_;
};

}  // namespace qvn
