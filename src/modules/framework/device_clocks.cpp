/*
 * Finds out whether several devices run on one time base and words the refusal when they do not.
 * Each device's time is read between two looks at the local steady clock, which gives a range for
 * the offset between the two clocks. The ranges are compared with that of the first device, and
 * those too far away go into the text. A failed read yields an empty list, in which the comparison
 * finds no difference.
 */
#include "modules/framework/device_clocks.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "foundation/exception.hpp"
#include "foundation/logging/log_record.hpp"
#include "foundation/time/time_tracker.hpp"
#include "paths/node_path.hpp"
#include "session/client_session.hpp"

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
    // The distance between the two offset ranges, negative when they overlap. If the first device
    // shows 100.0 s read from 10.0 to 10.2, its range is 89.8 to 90.0; another showing 95.0 s read
    // from 10.3 to 10.5 has 84.5 to 84.7. The gap is 89.8 - 84.7 = 5.1, above a tolerance of 1.
    const double gap = std::max(lowest(r) - highest(first), lowest(first) - highest(r));
    // NaN times (an unknown time base) cannot be compared.
    if (gap > tolerance) {
      // The reported difference is taken between the range middles, so it can exceed the gap: 84.6
      // - 89.9 = -5.3 for the same numbers, negative because the device is behind.
      apart.push_back({r.serial, middle(r) - middle(first)});
    }
  }
  return apart;
}

std::string clocksApartText(const std::vector<DeviceClockReading>& readings,
                            const std::vector<ClockDifference>& apart,
                            const ClockRefusalWording& wording) {
  std::string devices;
  for (std::size_t i = 0; i < readings.size(); ++i) {
    // Three devices read as 'a', 'b' and 'c'.
    const char* separator = i == 0 ? "" : i + 1 == readings.size() ? " and " : ", ";
    devices += fmt::format("{}'{}'", separator, readings[i].serial);
  }
  std::string differences;
  for (const ClockDifference& d : apart) {
    // The sign moves into the wording: -5.3 becomes "5.300 s behind". Readings must be the list
    // the differences came from, as its first entry is the reference named here.
    differences += fmt::format("{}'{}' is {:.3f} s {} '{}'", differences.empty() ? "" : ", ",
                               d.serial, std::abs(d.seconds),
                               d.seconds < 0 ? "behind" : "ahead of", readings.front().serial);
  }
  return fmt::format(
      "The {} of the devices {} is refused: their clocks are not one time base ({}), so {}. "
      "Synchronise the devices with the multi-device sync module (multiDeviceSyncModule) first.",
      wording.measurement, devices, differences, wording.consequence);
}

std::vector<DeviceClockReading> readDeviceClocks(ClientSession& session,
                                                 const std::vector<std::string>& serials,
                                                 const ClockRefusalWording& wording) {
  const auto steadySeconds = [] {
    return static_cast<double>(TimeTracker::steadyNanoseconds()) / 1e9;
  };
  std::vector<DeviceClockReading> readings;
  for (const std::string& serial : serials) {
    DeviceClockReading reading;
    reading.serial = serial;
    try {
      // Fetched before the interval opens, so that this call does not widen the range of possible
      // offsets.
      const double timeBase = session.getTimeBase("/" + serial + "/");
      reading.readFrom = steadySeconds();
      const auto ticks =
          static_cast<std::uint64_t>(session.getInt(NodePath("/" + serial + "/status/time")));
      reading.readTo = steadySeconds();
      reading.deviceSeconds = static_cast<double>(ticks) * timeBase;
    } catch (const Exception& e) {
      logging::LogRecord(logging::warning)
          << "The clock of device '" << serial << "' cannot be read (" << e.what() << "); the "
          << wording.measurement << " cannot tell whether its devices share one time base.";
      // One unreadable clock also drops the readings already taken. Errors of types other than
      // Exception leave the function.
      return {};
    }
    readings.push_back(reading);
  }
  return readings;
}

}  // namespace qvn
