#pragma once

#include <cstdint>
#include <vector>

#include "modules/sweeper/sweep_plan.hpp"

// The device reads of sweep planning. Each pass tolerates the failures a
// device without the units in question gives, as the comments say.

namespace qvn {

struct BoxcarTiming {
  // Seconds to wait for the slowest boxcar that does not follow the sweep.
  double time = 0;
  // Periods of the boxcar on the swept oscillator in fast mode (0: none).
  std::int64_t sweptPeriods = 0;
};

// Over the subscribed boxcars. A QVAPIException ends the pass with a warning
// and keeps what was gathered.
BoxcarTiming readBoxcarTiming(const std::vector<DeviceRecord>& devices,
                              const SweepPlanInputs& inputs, ClientSession& session);

// The longest signal period of a subscribed demodulator with its sinc
// filter on; 0 without one.
double readLongestSincPeriod(const std::vector<DeviceRecord>& devices, ClientSession& session);

// Fills `state` from the enabled, subscribed impedance channels and, in fast
// mode with auto ranging per point, shortens the devices' range-step times.
// False when a QVAPIException ended the pass (logged as a warning).
bool readRangeStepState(RangeStepState& state, const std::vector<DeviceRecord>& devices,
                        bool fastMode, ClientSession& session);

// The eight frequency limits of the device's impedance ranges; a fixed table
// when the device does not offer them.
std::vector<RangeLimit> readRangeTable(const DeviceRecord& device, bool twoTerminal,
                                       ClientSession& session);

}  // namespace qvn
