#pragma once

#include <cstdint>
#include <limits>

// What the general sweeper knows of one demodulator of a device during a
// sweep. Plain value owned by the sweeper's device record.

namespace qvn {

struct DemodState {
  // Demodulates at the swept oscillator.
  bool active = false;
  // Its sample node is subscribed.
  bool subscribed = false;
  // A subscribed impedance channel uses it for voltage or current.
  bool impControlled = false;
  bool sinc = false;
  std::uint64_t harmonic = 1;
  std::uint64_t order = 1;
  // Seconds.
  double tc = std::numeric_limits<double>::quiet_NaN();
  // Samples per second.
  double rate = std::numeric_limits<double>::quiet_NaN();
  std::uint64_t oscselect = 0;
  // Noise-equivalent bandwidth, Hz.
  double bandwidth = std::numeric_limits<double>::quiet_NaN();
  // The samples the run loop waits for at a grid point.
  std::uint64_t sampleTarget = 1;
};

// Back to a new record's values, keeping `active` and `subscribed`.
void resetDemodulatorState(DemodState& state);

}  // namespace qvn
