/*
 * Finds devices whose clocks disagree with the first reading's and words the refusal. Each reading
 * bounds the clock's offset from the local steady clock, and clocksApart compares these bounds, so
 * a slow read widens the uncertainty instead of looking like a difference. Its result goes to
 * clocksApartText with the same readings, whose first entry is the reference in both.
 */
#include "modules/sweeper/device_clocks.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace qvn {

std::vector<ClockDifference> clocksApart(const std::vector<DeviceClockReading>& readings,
                                         double tolerance) {
  std::vector<ClockDifference> apart;
  if (readings.empty()) {
    return apart;
  }
  // A clock's offset from the steady clock lies between its time minus the
  // end and its time minus the start of its read.
  const auto lowest = [](const DeviceClockReading& r) { return r.deviceSeconds - r.readTo; };
  const auto highest = [](const DeviceClockReading& r) { return r.deviceSeconds - r.readFrom; };
  const auto middle = [&](const DeviceClockReading& r) { return (lowest(r) + highest(r)) / 2; };
  const DeviceClockReading& first = readings.front();
  for (std::size_t i = 1; i < readings.size(); ++i) {
    const DeviceClockReading& r = readings[i];
    // The distance between the two offset ranges, negative if they overlap. A first offset of 99.8
    // to 100 and another of 103.9 to 104 leave a gap of 3.9 s, above a tolerance of 1; the
    // reported difference is that of the middles, 4.05 s.
    const double gap = std::max(lowest(r) - highest(first), lowest(first) - highest(r));
    // NaN times (an unknown time base) cannot be compared.
    if (gap > tolerance) {
      apart.push_back({r.serial, middle(r) - middle(first)});
    }
  }
  return apart;
}

std::string clocksApartText(const std::vector<DeviceClockReading>& readings,
                            const std::vector<ClockDifference>& apart) {
  std::string devices;
  for (std::size_t i = 0; i < readings.size(); ++i) {
    // Three devices read as 'a', 'b' and 'c', two as 'a' and 'b'.
    const char* separator = i == 0 ? "" : i + 1 == readings.size() ? " and " : ", ";
    devices += fmt::format("{}'{}'", separator, readings[i].serial);
  }
  std::string differences;
  for (const ClockDifference& d : apart) {
    differences += fmt::format("{}'{}' is {:.3f} s {} '{}'", differences.empty() ? "" : ", ",
                               d.serial, std::abs(d.seconds),
                               d.seconds < 0 ? "behind" : "ahead of", readings.front().serial);
  }
  return fmt::format(
      "The sweep of the devices {} is refused: their clocks are not one time base ({}), so the "
      "sweep can neither date its points nor wait for them to settle. Synchronise the devices "
      "with the multi-device sync module (multiDeviceSyncModule) first.",
      devices, differences);
}

}  // namespace qvn
