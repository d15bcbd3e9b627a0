#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "modules/sweeper/device_record.hpp"
#include "modules/sweeper/sweep_plan.hpp"
#include "qvn/qv_types.h"

// When a grid point of the general sweeper takes effect: the search for the
// new grid value in the arriving samples, the set and settled time stamps it
// fixes, and the assignment of AWG-triggered samples to grid points. Module
// thread only.

namespace qvn {

class ClientSession;

// The run loop's state while measuring the collect phase of a point.
inline constexpr std::uint32_t kCollectState = 5;

// Where a sweep stands: per grid point (by grid index) the device time at
// which its value took effect and from which its samples count, and whether
// the AWG skipped it; the counters the run loop advances.
struct SweepProgress {
  std::vector<std::uint64_t> setTimestamps;
  std::vector<std::uint64_t> settledTimestamps;
  std::vector<std::uint8_t> skipped;
  // Scan positions whose time stamps are known.
  std::uint64_t pointsSet = 0;
  std::uint64_t gridIndex = 0;
  std::uint32_t sweepState = 0;
  std::uint32_t previousTriggerWord = 0;
  std::uint64_t lastTriggerTimestamp = 0;

  // Zeroed lists of `gridPoints` entries and zeroed counters.
  void reset(std::size_t gridPoints);
};

// `set` plus the settling time in whole device ticks, rounded up; saturates
// at the largest time stamp instead of wrapping (or for NaN).
std::uint64_t settledTimestamp(std::uint64_t set, double settlingSeconds, double timeBase);

// The module's event buffer and a read index into its samples. Owns the
// (large) event.
class EventCursor {
 public:
  EventCursor();

  QVEvent& event() { return *event_; }
  const QVEvent& event() const { return *event_; }
  std::uint64_t readIndex = 0;

  // No data, or every sample read.
  bool exhausted() const;
  // The next event of the session (none after `timeout`); reading starts
  // over. The session's errors pass.
  void poll(ClientSession& session,
            std::chrono::milliseconds timeout = std::chrono::milliseconds(500));

  // Whether the event shows `target` on unit `unit` of the device: its last
  // sample must, and the first sample that does stamps the device's
  // changeTimestamp. Demodulator, impedance (through the channel's current
  // demodulator) and grid-node events count; others give false.
  bool findFrequencyChange(double target, std::uint64_t unit, DeviceRecord& device) const;
  // The same for an event of the device's grid node.
  bool findOscFrequencyChange(double target, DeviceRecord& device) const;

 private:
  std::unique_ptr<QVEvent> event_;
};

// Whether the point at the current grid index has now taken effect: the
// event shows the target on `device` and, with several devices, every device
// that must confirm (one with a controlled channel, every NORAX) has shown it.
// Then fixes the point's time stamps from the latest change among the devices
// and `device`'s clock, counts it and enters the collect state.
bool checkFrequencyChange(const EventCursor& cursor, double target, std::uint64_t unit,
                          DeviceRecord& device, std::vector<DeviceRecord>& devices,
                          const SweepPlan& plan, SweepProgress& progress);

// Stamps the points that AWG triggers in the event mark (rising edges of the
// trigger bits in `awgTriggerMask`); with `gridIsAwgTrigger` the row number in
// bits 18 to 31 shows skipped points, which get their skip flag. Events seen
// before and events without trigger words are ignored. True when a point was
// stamped.
bool indexAwgTriggers(const QVEvent& event, double timeBase, bool gridIsAwgTrigger,
                      std::uint32_t awgTriggerMask, const SweepPlan& plan, SweepProgress& progress);

}  // namespace qvn
