/*
 * Supplies the fixed texts, default tables and trace preparation behind the compensation data. A
 * trace starts with every value NaN. After one is read, checkData brings its slots to the length
 * of its frequency list, and buildInterpolators then relies on those equal lengths. The text
 * functions are stateless lookups that throw an Exception for a value they don't know.
 */
#include "modules/impedance/impedance_calibration.hpp"

#include <limits>

#include "foundation/exception.hpp"
#include "foundation/logging/log_record.hpp"

namespace qvn {
namespace {

// NaN compares unequal even to itself, so an unmeasured point can only be found with std::isnan,
// not with ==.
constexpr double kUnmeasured = std::numeric_limits<double>::quiet_NaN();

struct ModeText {
  std::uint32_t mode;
  const char* text;
};

constexpr ModeText kModeTexts[] = {
    {0, "NONE"}, {1, "S"},  {2, "O"},   {3, "SO"},   {4, "L"},
    {5, "SL"},   {6, "OL"}, {7, "SOL"}, {8, "LLL"}, {16, "INTERNAL"},
};

// Slot keys: for three loads, and for every other mode.
constexpr const char* kSlotKeys[ImpedanceCalibTrace::kSlots][2] = {
    {"LOAD0", "SHORT"},   {"LOAD1", "OPEN"},      {"LOAD2", "LOAD"},
    {"COMMONMODE", "COMMONMODE"}, {"SHORT2PT", "SHORT2PT"}, {"LOAD2PT", "LOAD2PT"},
};

// Padded with {0, 0} to eight pairs, because the binary image refuses tables of another length.
constexpr ValuePair kDefaultLimits4T[] = {
    {0.01, 10000000.0}, {0.001, 1000000.0}, {0.00001, 1000.0}, {0, 0},
    {0, 0},             {0, 0},             {0, 0},            {0, 0},
};
constexpr ValuePair kDefaultLimits2T[] = {
    {0.01, 10000000.0}, {0.001, 1000000.0}, {0.0001, 50000.0}, {0.00001, 1000.0},
    {0, 0},             {0, 0},             {0, 0},            {0, 0},
};

std::string inputText(ImpedanceInput input, const char* dedicated) {
  switch (input) {
    case 0:
      return dedicated;
    case 8:
      return "AUXIN1";
    case 9:
      return "AUXIN2";
    default:
      BOOST_THROW_EXCEPTION(Exception("Invalid number for impedance input."));
  }
}

}  // namespace

ImpedanceCalibTrace::ImpedanceCalibTrace(std::string label, std::size_t points)
    : label(std::move(label)), frequency(points, kUnmeasured) {
  for (ComplexList& slot : zData) {
    slot.assign(points, {kUnmeasured, kUnmeasured});
  }
}

bool ImpedanceCalibTrace::checkData() {
  if (frequency.empty()) {
    return false;
  }
  // This repair runs before the range check, so a trace refused below has already had its slots
  // resized. A slot of the wrong length loses all its values; it is not cut or padded.
  for (ComplexList& slot : zData) {
    if (slot.size() != frequency.size()) {
      slot.assign(frequency.size(), {kUnmeasured, kUnmeasured});
    }
  }
  if (voltageRanges.empty() || currentRanges.empty()) {
    logging::LogRecord(logging::status) << "Calib trace is invalid as some data is missing.";
    return false;
  }
  return true;
}

void ImpedanceCalibTrace::buildInterpolators() {
  // The interpolator index is not the slot index: slot 3, the common mode, has none, so
  // interpolators[3] belongs to slot 4.
  for (std::size_t i = 0; i < kInterpolatedSlots.size(); ++i) {
    interpolators[i].computeCoefficients(frequency, zData[kInterpolatedSlots[i]]);
  }
}

void ImpedanceCalibration::writeDefaultFrequencyLimits() {
  freqLimit4T.assign(std::begin(kDefaultLimits4T), std::end(kDefaultLimits4T));
  freqLimit2T.assign(std::begin(kDefaultLimits2T), std::end(kDefaultLimits2T));
  logging::LogRecord(logging::debug)
      << "Wrote default frequency limits for setting min current range to calib data.";
}

std::string impedanceCalibrationModeToString(std::uint32_t mode) {
  // Only listed values have a text, so 12 (load and three loads together) throws.
  for (const ModeText& entry : kModeTexts) {
    if (entry.mode == mode) {
      return entry.text;
    }
  }
  BOOST_THROW_EXCEPTION(Exception("Unknown compensation mode."));
}

std::string impedanceCurrentInputNumberToString(ImpedanceInput input) {
  return inputText(input, "CURRENTINPUT1");
}

std::string impedanceVoltageInputNumberToString(ImpedanceInput input) {
  return inputText(input, "VOLTAGEINPUT1");
}

// Indices 8 to 10 stand for slots 3 to 5: 9 gives slot 4, "SHORT2PT". Indices 3 and 4 ignore the
// mode.
std::string impedanceStep2String(std::uint32_t mode, std::uint32_t zIndex) {
  switch (zIndex) {
    case 0:
    case 1:
    case 2:
      return slotKey(mode, zIndex);
    case 3:
      return "LOAD1";
    case 4:
      return "LOAD2";
    case 8:
    case 9:
    case 10:
      return slotKey(mode, zIndex - 5);
    default:
      BOOST_THROW_EXCEPTION(Exception("Unhandled zIndex when making POINTS XY identifier."));
  }
}

std::string slotKey(std::uint32_t mode, std::size_t slot) {
  if (slot >= ImpedanceCalibTrace::kSlots) {
    BOOST_THROW_EXCEPTION(Exception("Unknown data slot '" + std::to_string(slot) + "'."));
  }
  // Slot 1 is "LOAD1" under mode 8 and "OPEN" under mode 7.
  return kSlotKeys[slot][mode == impedance_mode::threeLoads ? 0 : 1];
}

}  // namespace qvn
