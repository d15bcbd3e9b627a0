#pragma once

#include <string>
#include <vector>

// Whether the devices of a sweep share one time base: each device stamps its
// samples with its own clock, and a point set on one device is timed against
// the samples of all of them.

namespace qvn {

// The clock of one device as read through a session: the device's time in
// seconds and the local steady-clock interval (seconds) during the read.
struct DeviceClockReading {
  std::string serial;
  double deviceSeconds = 0;
  double readFrom = 0;
  double readTo = 0;
};

// A device whose clock lies apart from the first reading's.
struct ClockDifference {
  std::string serial;
  // Seconds the device's clock is ahead of the first device's (negative: behind).
  double seconds = 0;
};

// Devices synchronised to one time base agree to far better than this;
// devices that never were differ by the time between their power-ons.
inline constexpr double kOneTimeBaseTolerance = 1.0;

// The readings after the first whose clocks differ from the first one's by
// more than the tolerance beyond what the read times can explain.
std::vector<ClockDifference> clocksApart(const std::vector<DeviceClockReading>& readings,
                                         double tolerance = kOneTimeBaseTolerance);

// The refusal of a sweep over devices whose clocks differ: names every
// device, the differences, and the multi-device sync module.
std::string clocksApartText(const std::vector<DeviceClockReading>& readings,
                            const std::vector<ClockDifference>& apart);

}  // namespace qvn
