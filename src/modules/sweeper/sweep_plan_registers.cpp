/*
 * Collects from the devices, through the session, what planSweep needs beyond the settings: boxcar
 * waits, sinc periods, impedance range-step state and range limits. The four readers treat a
 * QVAPIException differently: readBoxcarTiming keeps what it has, readRangeStepState reports
 * false, readRangeTable substitutes a fixed table, and readLongestSincPeriod lets it through.
 * readRangeStepState may also write to the devices; the others only read.
 */
#include "modules/sweeper/sweep_plan_registers.hpp"

#include <algorithm>
#include <string>

#include "foundation/exception.hpp"
#include "foundation/logging/log_record.hpp"
#include "session/client_session.hpp"

namespace qvn {
namespace {

NodePath unitNode(const DeviceRecord& device, const char* unit, std::uint64_t index,
                  const std::string& leaf) {
  return NodePath("/" + device.serial + "/" + unit + "/" + std::to_string(index) + "/" + leaf);
}

double oscillatorFrequency(const DeviceRecord& device, std::int64_t osc, ClientSession& session) {
  return session.getDouble(
      NodePath("/" + device.serial + "/oscs/" + std::to_string(osc) + "/freq"));
}

void boxcarsOfDevice(BoxcarTiming& timing, const DeviceRecord& device,
                     const SweepPlanInputs& inputs, ClientSession& session) {
  for (std::uint64_t b = 0; b < device.boxcars.size(); ++b) {
    if (!device.boxcars[b].subscribed) {
      continue;
    }
    const bool enable = session.getInt(unitNode(device, "boxcars", b, "enable")) == 1;
    const std::int64_t periods = session.getInt(unitNode(device, "boxcars", b, "periods"));
    const std::int64_t osc = session.getInt(unitNode(device, "boxcars", b, "oscselect"));
    const double f = oscillatorFrequency(device, osc, session);
    // A boxcar on the swept oscillator has a different duration at each point, so only its period
    // count is kept and planPoint scales it. The others give a fixed wait of two windows: 100
    // periods at 1 kHz make 0.2 s. The sign test comes before the cast, which would turn a
    // negative index into a huge one.
    if (inputs.fastMode && osc >= 0 && static_cast<std::uint64_t>(osc) == inputs.sweptOscillator) {
      timing.sweptPeriods = periods;
    } else if (f > 0) {
      timing.time = std::max(timing.time, 2.0 * static_cast<double>(periods) / f);
    }
    // Only a warning: a disabled boxcar has already been counted in the timing above.
    if (!enable) {
      logging::LogRecord(logging::warning) << "Boxcar " << b << " is subscribed but not enabled.";
    }
  }
}

void impedanceOfDevice(RangeStepState& state, const DeviceRecord& device, ClientSession& session) {
  for (std::uint64_t j = 0; j < device.imps.size(); ++j) {
    if (!device.imps[j].enable || !device.imps[j].subscribed) {
      continue;
    }
    const std::int64_t autoRange = session.getInt(unitNode(device, "imps", j, "auto/inputrange"));
    const std::int64_t current = session.getInt(unitNode(device, "imps", j, "current/inputselect"));
    const std::int64_t voltage = session.getInt(unitNode(device, "imps", j, "voltage/inputselect"));
    // The flags accumulate over channels and devices, so they rely on the defaults of
    // RangeStepState: the auto flags start false and are or-ed, the input flags start true and are
    // and-ed. A value of 1 sets both auto flags, any other nonzero value just autoRange.
    state.autoRangePerPoint = state.autoRangePerPoint || autoRange == 1;
    state.autoRange = state.autoRange || autoRange != 0;
    state.currentInput = state.currentInput && current < 8;
    state.voltageInput = state.voltageInput && voltage < 8;
    if (session.getInt(unitNode(device, "imps", j, "oneperiod/enable")) == 1) {
      state.onePeriod = true;
      // Starts from the default of 860000, so a faster channel does not raise the rate.
      state.onePeriodRate = std::min(state.onePeriodRate, impDemodRate(device, j));
    }
  }
}

void shortenRangeSteps(const DeviceRecord& device, ClientSession& session) {
  constexpr double kInvalidation = 0.08;
  logging::LogRecord(logging::status)
      << "Found impedance in auto range mode. Will set invalidation time to " << kInvalidation
      << "s.";
  for (const char* leaf :
       {"raw/sigins/0/rangestep/invalidatetime", "raw/currins/0/rangestep/invalidatetime",
        "raw/sigins/0/rangestep/minacquisitiontime",
        "raw/currins/0/rangestep/minacquisitiontime"}) {
    // A QVAPIException from one of these writes ends the whole pass of readRangeStepState and
    // leaves the remaining nodes as they were.
    session.setDouble(NodePath("/" + device.serial + "/" + leaf), kInvalidation);
  }
}

std::vector<RangeLimit> fallbackRangeTable(bool twoTerminal) {
  // Eight entries, like the table read from a device. Two terminals fill four of them, otherwise
  // three; the rest stay at range 0 and frequency 0.
  std::vector<RangeLimit> table(8);
  table[0] = {0.01, 1e7};
  table[1] = {0.001, 1e6};
  if (twoTerminal) {
    table[2] = {1e-4, 50000};
    table[3] = {1e-5, 1000};
  } else {
    table[2] = {1e-5, 1000};
  }
  return table;
}

}  // namespace

BoxcarTiming readBoxcarTiming(const std::vector<DeviceRecord>& devices,
                              const SweepPlanInputs& inputs, ClientSession& session) {
  BoxcarTiming timing;
  // The try block spans the loop, so the first failure also skips the remaining devices. What was
  // gathered survives because boxcarsOfDevice updates timing in place.
  try {
    for (const DeviceRecord& device : devices) {
      boxcarsOfDevice(timing, device, inputs, session);
    }
  } catch (const QVAPIException&) {
    logging::LogRecord(logging::warning) << "Cannot access boxcar registers.";
  }
  return timing;
}

double readLongestSincPeriod(const std::vector<DeviceRecord>& devices, ClientSession& session) {
  double longest = 0;
  for (const DeviceRecord& device : devices) {
    for (std::uint64_t d = 0; d < device.demods.size(); ++d) {
      if (!device.demods[d].subscribed || !device.demods[d].sinc) {
        continue;
      }
      const std::int64_t osc = session.getInt(unitNode(device, "demods", d, "oscselect"));
      const NodePath harmonicNode = unitNode(device, "demods", d, "harmonic");
      const std::int64_t h = session.getInt(harmonicNode);
      const double f = oscillatorFrequency(device, osc, session);
      // Checked before the division below, which a zero harmonic would break. At 1 kHz and
      // harmonic 2 the period is 0.5 ms; an oscillator at 0 Hz contributes nothing.
      if (h <= 0) {
        BOOST_THROW_EXCEPTION(QVAPIException("Harmonic '" + std::to_string(h) + "' of '" +
                                             harmonicNode.str() + "' is not positive."));
      }
      if (f > 0) {
        longest = std::max(longest, 1.0 / (f * static_cast<double>(h)));
      }
    }
  }
  return longest;
}

bool readRangeStepState(RangeStepState& state, const std::vector<DeviceRecord>& devices,
                        bool fastMode, ClientSession& session) {
  try {
    for (const DeviceRecord& device : devices) {
      impedanceOfDevice(state, device, session);
      if (fastMode && state.autoRangePerPoint) {
        shortenRangeSteps(device, session);
      }
    }
  } catch (const QVAPIException&) {
    logging::LogRecord(logging::warning) << "Cannot access impedance registers.";
    // The state keeps the flags set before the failure, so callers have to look at the result as
    // well.
    return false;
  }
  return true;
}

std::vector<RangeLimit> readRangeTable(const DeviceRecord& device, bool twoTerminal,
                                       ClientSession& session) {
  const std::string base = "/" + device.serial + "/system/impedance/" +
                           (twoTerminal ? "freqlimit2T" : "freqlimit4T") + "/";
  std::vector<RangeLimit> table;
  try {
    for (int index = 0; index < 8; ++index) {
      const std::string entry = base + std::to_string(index) + "/";
      const double f = session.getDouble(NodePath(entry + "freq"));
      const double r = session.getDouble(NodePath(entry + "range"));
      // RangeLimit holds the range first, the reverse of the reading order. Both are doubles, so a
      // swap would compile unnoticed.
      table.push_back({r, f});
    }
  } catch (const QVAPIException&) {
    logging::LogRecord(logging::warning)
        << "Cannot access frequency limit registers. Use Fallback values.";
    // Replaces the whole table, so entries read before the failure are never mixed with fixed
    // ones.
    table = fallbackRangeTable(twoTerminal);
    logging::LogRecord(logging::status) << "Sweeper: wrote standard frequency limits.";
  }
  return table;
}

}  // namespace qvn
