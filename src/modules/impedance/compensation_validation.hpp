#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "modules/impedance/impedance_calibration.hpp"
#include "modules/impedance/message_list.hpp"

// The impedance module's guards against wrong reference loads: the load
// values before a step, and every measured trace against its target.

namespace qvn {

// What the module knows while it validates a trace.
struct ValidationContext {
  std::uint32_t mode;      // of the compensation
  std::int64_t step;
  float currentRange;      // A, of the trace's drive
  float voltageRange;      // V
};

// One measured trace: ascending frequencies (Hz), the impedance (ohm) and
// the device's flags per point; all of one length.
struct MeasuredTrace {
  const std::vector<double>& frequency;
  const std::vector<double>& realZ;
  const std::vector<double>& imagZ;
  const std::vector<std::int64_t>& flags;
};

// Reports what was measured (level 0) and, with the switch on, throws
// Exception for a trace that does not match its target (R ohm, C farad).
// An open of a user compensation whose capacitance is small is dropped
// from calibrationMode (SO -> S, OL -> L, SOL -> SL) with a warning.
void validateTrace(const ValidationContext& context, const MeasuredTrace& trace, ValuePair target,
                   bool twoTerminal, bool validation, MessageList& messages,
                   std::uint32_t& calibrationMode);

// The load values a step is about to use.
struct LoadSettings {
  std::uint32_t mode;
  bool highImpedanceLoad;
  bool currentInputIsAux;
  std::array<ValuePair, 4> loads;  // (R ohm, C farad)
};

// Whether the step may start; every problem found is reported (level 0).
bool checkCompensationLoads(const LoadSettings& settings, MessageList& messages);

}  // namespace qvn
