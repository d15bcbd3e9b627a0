#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "modules/impedance/interpolator_complex_pchip.hpp"

// The compensation data of impedance measurements: per measurement
// condition, the response measured on known standards at every frequency
// point, and its JSON text form.

namespace qvn {

// Which standards a compensation used: a bit set of short, open and load,
// or one of the two values of their own.
namespace impedance_mode {
constexpr std::uint32_t none = 0;
constexpr std::uint32_t shortStandard = 1;
constexpr std::uint32_t openStandard = 2;
constexpr std::uint32_t loadStandard = 4;
constexpr std::uint32_t threeLoads = 8;
constexpr std::uint32_t internal = 16;
}  // namespace impedance_mode

// The inputs that measure current and voltage: 0 the dedicated one, 8 and 9
// the auxiliary inputs.
using ImpedanceInput = std::int64_t;

using ValuePair = std::pair<double, double>;
using ComplexList = std::vector<std::complex<double>>;

// One measurement condition: its inputs, ranges and standards, and per
// frequency point the data of each compensation step in six slots (0 short
// or load 0, 1 open or load 1, 2 load or load 2, 3 common mode, 4 and 5 the
// two-terminal short and load).
struct ImpedanceCalibTrace {
  static constexpr std::size_t kSlots = 6;
  // The slots that have an interpolator, in the order of interpolators.
  static constexpr std::array<std::size_t, 5> kInterpolatedSlots{0, 1, 2, 4, 5};

  ImpedanceCalibTrace() = default;
  // n NaN frequencies and n NaN values in every slot.
  ImpedanceCalibTrace(std::string label, std::size_t points);

  // Prepares a trace just read: false without frequencies; slots of
  // another length become NaN lists of the frequencies' length; false
  // (logged) without voltage or current ranges.
  bool checkData();
  // The interpolators of slots 0, 1, 2, 4 and 5 over frequency.
  void buildInterpolators();

  std::string label;
  std::uint32_t flags = 0;
  std::uint32_t voltageChannel = 0;
  std::uint32_t currentChannel = 0;
  std::uint32_t outputChannel = 0;
  std::vector<float> voltageRanges;
  std::vector<float> currentRanges;
  float extVoltageGain = 1.0f;
  float extCurrentGain = 1.0f;
  ValuePair shortRL{0, 0};
  ValuePair openRC{0, 0};
  ValuePair loadRC{0, 0};
  ValuePair short2TRL{0, 0};
  ValuePair open2TRC{0, 0};
  ValuePair load2TRC{0, 0};
  std::vector<double> frequency;
  std::array<ComplexList, kSlots> zData;
  double voltageOffset = 0;
  double currentOffset = 0;
  std::array<InterpolatorComplexPchip<double, std::complex<double>>, 5> interpolators;
};

// A calculation rule: trace indices; empty (nothing), [s0] (copy from s0)
// or [s0, s1, s2] (copy from s0, then scale point by point by s1 / s2).
using CalculationRule = std::vector<std::uint32_t>;

struct ImpedanceCalibration {
  // Both frequency-limit tables at their eight default pairs (logged).
  void writeDefaultFrequencyLimits();

  // Fill one compensation step of trace t by a rule and mark in its flags
  // how. Exception naming the index for an index outside the traces or a
  // scaling trace shorter than the target's slot (then nothing changes);
  // "Illegal calculation rule for impedance trace." for a rule of another
  // length, after the copy.
  void calculateShort4T(std::uint32_t t, const CalculationRule& rule);
  void calculateOpen4T(std::uint32_t t, const CalculationRule& rule);
  void calculateLoad4T(std::uint32_t t, const CalculationRule& rule);
  void calculateShort2T(std::uint32_t t, const CalculationRule& rule);
  void calculateLoad2T(std::uint32_t t, const CalculationRule& rule);

  std::uint32_t version = 1;
  std::string device;
  std::string time;
  std::string comment;
  std::string preamp;
  std::string lastInternalCalib;
  std::uint32_t mode = impedance_mode::none;
  double start = 1000.0;
  double stop = 10000.0;
  std::int64_t points = 2;
  std::vector<double> compDelay;
  std::vector<ValuePair> freqLimit4T;
  std::vector<ValuePair> freqLimit2T;
  ImpedanceInput currentInput = 0;
  ImpedanceInput voltageInput = 0;
  std::vector<ImpedanceCalibTrace> traces;
};

// The counts that fix the size of one trace record of the binary image.
struct CalibTraceShape {
  std::uint64_t voltageRanges;
  std::uint64_t currentRanges;
  std::uint64_t points;
};

// Bytes of the binary image of a calibration with this many compDelay values
// and these traces; Exception naming the trace whose record would end beyond
// 2^32 - 1 bytes.
std::uint64_t calibImageSize(std::uint64_t compDelayCount,
                             const std::vector<CalibTraceShape>& traces);

// Appends the packed little-endian image the device takes; nothing without
// traces. Exception (out unchanged) for a trace whose slots are shorter than
// its frequencies, for tables of other than eight pairs, and for an image
// beyond 2^32 - 1 bytes.
void writeCalibTraceBinary(const ImpedanceCalibration& calibration, std::vector<std::uint8_t>& out);

// "NONE", "S", ..., "SOL", "LLL", "INTERNAL"; Exception "Unknown
// compensation mode." for other values.
std::string impedanceCalibrationModeToString(std::uint32_t mode);
// 0 "CURRENTINPUT1" (or "VOLTAGEINPUT1"), 8 "AUXIN1", 9 "AUXIN2"; Exception
// "Invalid number for impedance input." for other numbers.
std::string impedanceCurrentInputNumberToString(ImpedanceInput input);
std::string impedanceVoltageInputNumberToString(ImpedanceInput input);
// The name of a compensation step (zIndex 0 to 4 and 8 to 10); Exception
// for others.
std::string impedanceStep2String(std::uint32_t mode, std::uint32_t zIndex);
// The JSON key of a data slot under the mode.
std::string slotKey(std::uint32_t mode, std::size_t slot);

// The JSON text of the calibration replaces out; out is left as it was
// when a mode or input has no text. Texts are escaped as JSON strings.
void writeCalibTraceJSON(const ImpedanceCalibration& calibration, std::vector<std::uint8_t>& out);

// Reads a JSON text into the calibration (keys in any letter case): the
// traces are replaced, the header taken from the text's HEADER. A syntax
// error is logged and changes nothing. Exception for INTERNAL data of
// another device than the one in use and for unknown input texts; the
// reader's conversion error for values that are not numbers. What was
// stored before a failure stays.
void parseCalibTraceJSON(ImpedanceCalibration& calibration, const std::vector<std::uint8_t>& text,
                         const std::string& device);

}  // namespace qvn
