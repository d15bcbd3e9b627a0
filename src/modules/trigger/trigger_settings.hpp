#pragma once

#include <cstdint>
#include <string>

// The software trigger configuration that the data acquisition and recorder
// modules share with their trigger evaluators.

namespace qvn {

// Codes of TriggerSettings::type.
namespace trigger_type {
inline constexpr std::uint64_t continuous = 0;
inline constexpr std::uint64_t analogEdge = 1;
inline constexpr std::uint64_t digital = 2;
inline constexpr std::uint64_t analogPulse = 3;
inline constexpr std::uint64_t analogTracking = 4;
inline constexpr std::uint64_t change = 5;
inline constexpr std::uint64_t hardware = 6;
inline constexpr std::uint64_t pulseTracking = 7;
inline constexpr std::uint64_t eventCount = 8;
}  // namespace trigger_type

// TriggerSettings::edge bits.
inline constexpr std::uint64_t kRisingEdge = 1;
inline constexpr std::uint64_t kFallingEdge = 2;

// The signal index that selects the hardware trigger bits of a sample.
inline constexpr std::int64_t kHardwareTriggerSignal = 254;

// A plain record owned by its module. Evaluators hold a pointer to it and
// read it at every sample, so a change reaches them at the next sample. It
// has no lock: the module writes it and the evaluators read it on the
// module's thread.
struct TriggerSettings {
  explicit TriggerSettings(std::uint64_t index);

  // Stores `hysteresis` and derives the two thresholds from the current
  // edge; a later change of the edge alone leaves them as they are.
  void setHysteresis(double value);

  // Source as set: node path, a dot, signal name.
  std::string triggerNode;
  // Text of a deprecated path parameter.
  std::string legacyPath;
  // Lower-cased node path of the source, compared with every event's path.
  std::string nodePath;
  std::uint64_t type = trigger_type::analogEdge;
  std::uint64_t edge = kRisingEdge;
  std::int64_t signalIndex = 2;
  // 1: every counter sample, 2: incrementing counter values, else never.
  std::uint64_t eventCountMode = 1;
  std::uint64_t count = 1;
  double level = 0.0;
  double hysteresis = 0.0;
  // Offset below the level that re-arms a rising edge (0 or -hysteresis).
  double hysteresisLow = 0.0;
  // Offset above the level that re-arms a falling edge (0 or +hysteresis).
  double hysteresisHigh = 0.0;
  bool findLevel = false;
  std::uint64_t holdoffCount = 0;
  // Seconds.
  double holdoffTime = 0.2;
  // Seconds from the trigger to the frame's left border; negative: pretrigger.
  double delay = -0.001;
  // Seconds recorded per trigger.
  double duration = 0.01;
  // Hz; 0 or less (or NaN) switches the low-pass off.
  double bandwidth = 0.0;
  std::int64_t bits = 1;
  std::uint32_t bitmask = 1;
  std::int64_t hwTriggerMask = 4;
  bool retrigger = false;
  // Seconds, exclusive.
  double pulseMin = 0.0;
  // Seconds, inclusive.
  double pulseMax = 0.001;
  bool endless = false;
  // 4 (exact) switches off the interpolation of trigger times.
  std::int32_t gridMode = 0;
  std::int32_t gridOperation = 1;
  std::uint32_t gridCols = 512;
  std::uint32_t gridRows = 1;
  std::uint32_t gridRepetitions = 1;
  bool gridRowRepetition = false;
  std::int32_t gridDirection = 0;
  std::uint64_t index;
};

// Derives nodePath, signalIndex and hwTriggerMask from a non-empty
// triggerNode. A path that is empty or relative throws QVAPIException "The
// parameter '<parameterName>' must be an absolute path." and changes nothing;
// otherwise nodePath is stored first, and a failing lookup leaves the fields
// after it as they were.
void resolveTriggerSource(TriggerSettings& settings, const std::string& parameterName);

}  // namespace qvn
