#pragma once

#include <string>
#include <vector>

// Whether the devices of a measurement share one time base: each device
// stamps its samples with its own clock, and a module that places the
// samples of several devices on one time axis (sweep points, trigger frames)
// compares time stamps of different clocks.

namespace qvn {

class ClientSession;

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

// How a module's refusal speaks of its measurement: "The <measurement> of
// the devices ... is refused: ..., so <consequence>."
struct ClockRefusalWording {
  std::string measurement;
  std::string consequence;
};

// The refusal of a measurement over devices whose clocks differ: names every
// device, the differences, and the multi-device sync module.
std::string clocksApartText(const std::vector<DeviceClockReading>& readings,
                            const std::vector<ClockDifference>& apart,
                            const ClockRefusalWording& wording);

// Reads "/$device$/status/time" of each device in ticks of its time base.
// Empty when a clock cannot be read: that is logged as a warning naming the
// measurement, which then goes on unchecked.
std::vector<DeviceClockReading> readDeviceClocks(ClientSession& session,
                                                 const std::vector<std::string>& serials,
                                                 const ClockRefusalWording& wording);

}  // namespace qvn
