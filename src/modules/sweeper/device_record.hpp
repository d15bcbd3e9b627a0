#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "modules/sweeper/demod_state.hpp"
#include "paths/device_family.hpp"

// What the general sweeper keeps per swept device. Plain values, owned by the
// sweeper and used on its module thread only.

namespace qvn {

struct ImpState {
  bool enable = false;
  // Demodulates at the swept oscillator.
  bool controlled = false;
  bool subscribed = false;
  // Samples per second of the channel's demodulation.
  double rate = std::numeric_limits<double>::quiet_NaN();
  // The demodulator that measures the current.
  std::uint64_t currentDemod = 0;
};

struct BoxcarState {
  bool enable = false;
  bool subscribed = false;
};

struct DeviceRecord {
  std::string serial;
  DeviceFamily family = family::krt;
  // Set once the device is known to be a KRT; never cleared.
  bool isKrt = false;
  // Seconds per device clock tick.
  double timeBase = 1.0 / 2.1e8;
  // Smallest frequency step of the device's oscillators, Hz.
  double frequencyResolution = 2.0 * 2.1e8 * 0x1p-48;
  std::vector<DemodState> demods;
  std::vector<ImpState> imps;
  std::vector<BoxcarState> boxcars;
  // Device time at which the next impedance auto-suppress request is due; 0:
  // none sent yet.
  std::uint64_t nextAutoSuppress = 0;
  // The device has shown the current grid value.
  bool frequencyChangeSeen = false;
  // A subscribed demodulator of the device follows the swept oscillator.
  bool anyControlled = false;
  // Device time of the first sample that showed the current grid value.
  std::uint64_t changeTimestamp = 0;
  // Full path of the grid node on this device.
  std::string gridPath;
};

// The rate of the demodulator that impedance channel `imp` measures its
// current with. Throws QVAPIException when the device has no such channel or
// no such demodulator.
double impDemodRate(const DeviceRecord& record, std::uint64_t imp);

}  // namespace qvn
