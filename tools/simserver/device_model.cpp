#include "simserver/device_model.hpp"

#include <algorithm>
#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/join.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/regex.hpp>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <unordered_set>

#include "dsp/demodulator_filter.hpp"
#include "foundation/result_code.hpp"
#include "foundation/version.hpp"
#include "paths/device_family.hpp"
#include "paths/device_option.hpp"
#include "paths/device_serial.hpp"
#include "paths/hw_time_constant.hpp"
#include "paths/path_helpers.hpp"
#include "paths/vector_element_type.hpp"
#include "simserver/mds_groups.hpp"
#include "simserver/mds_logic.hpp"
#include "simserver/mds_nodes.hpp"

namespace qvn::simserver {
namespace {

constexpr double kPi = 3.14159265358979323846;
// The simulated input without a resonator: a tone this far from the
// reference, of this amplitude.
constexpr double kBeatFrequency = 1.0;
constexpr double kAmplitude = 1e-3;
// Hz; the other models' sample clock is their clock base.
constexpr double kNoraxSampleClock = 2.4e9;

// Bits: readable 1, writable 2.
enum Access : std::uint8_t { kRead = 1, kWrite = 2, kReadWrite = 3 };

// How a written number becomes the value the node takes.
enum class Rule : std::uint8_t {
  none,
  clamp,         // into [min, max]
  rate,          // into [min, maxdemodrate], then a whole number of clock
                 // ticks per sample (for vector devices: of maximum-rate samples)
  timeConstant,  // the nearest one the filter register can hold, within
                 // [mintimeconstant, maxtimeconstant]
  frequency,     // into [minfreq, maxfreq], or [-maxfreq, maxfreq] with
                 // negativefreq
  oscillator,    // the index of one of the device's oscillators
};

// How many channels of a node a device has: a fixed number, or one of the
// counts of its model.
enum Count : int {
  kDemods = -1,
  kOscs = -2,
  kSigins = -3,
  kSigouts = -4,
  kAuxins = -5,
  kCnts = -6,
  kSynths = -7,
};

// What --devices can simulate. PLXLI keeps the node table the server had
// before models existed, so its rows are the base rows alone; every other
// model adds the extended rows.
struct ModelRow {
  const char* name;
  DeviceFamily family;
  const char* options;  // installed unless --devices names others
  int counts[7];        // demods, oscs, sigins, sigouts, auxins, cnts, synthesizers
  bool extended;
  bool vectors;         // demodulator samples leave as demodulator vectors
  double clockbase;
  double maxDemodRate;
  double minFreq;
  double maxFreq;
  bool negativeFreq;
  DeviceFamily filterFamily;  // whose filter register the time constants use
};

const ModelRow kModels[] = {
    {"KRTLI", family::krt, "", {6, 2, 2, 1, 1, 1, 0}, true, false, 60e6, 7.5e6, 0, 5e6, false,
     family::krt},
    {"PLXLI", family::plx, "MOD\nPID", {4, 2, 0, 1, 1, 1, 0}, false, false, 60e6, 7.5e6, 0, 5e6,
     false, family::plx},
    {"TVLI", family::tv, "", {8, 4, 2, 2, 1, 2, 0}, true, false, 60e6, 3.75e6, 0, 5e6, false,
     family::tv},
    {"NORAX4", family::norax, "", {16, 4, 4, 4, 2, 4, 0}, true, false, 60e6, 7.5e6, 0, 600e6,
     false, family::norax},
    {"NORAX8", family::norax, "", {16, 8, 4, 8, 2, 4, 0}, true, false, 60e6, 7.5e6, 0, 600e6,
     false, family::norax},
    {"WMBLI", family::wmb, "", {8, 8, 2, 2, 1, 2, 2}, true, true, 1.8e9, 14.0625e6, 0, 8.5e9,
     true, family::wmb},
    {"WMBQC", family::wmb, "", {4, 8, 1, 6, 1, 1, 3}, true, true, 1.8e9, 14.0625e6, 0, 8.5e9,
     true, family::wmb},
    {"PLXQA", family::plx, "", {4, 2, 2, 2, 1, 1, 0}, true, false, 60e6, 7.5e6, 0, 5e6, false,
     family::plx},
    {"WMBQA4", family::wmb, "", {4, 8, 4, 4, 1, 1, 4}, true, true, 1.8e9, 14.0625e6, 0, 8.5e9,
     true, family::wmb},
    {"WMBSG8", family::wmb, "", {4, 8, 1, 8, 1, 1, 4}, true, true, 1.8e9, 14.0625e6, 0, 8.5e9,
     true, family::wmb},
    {"DZNLI", family::dzn, "", {4, 4, 2, 2, 1, 2, 1}, true, true, 1.8e9, 14.0625e6, 0, 8.5e9,
     true, family::wmb},
};

// A limit of the model as its system/properties node starts, by the
// node's name.
double modelLimit(const ModelRow& modelRow, const std::string& name) {
  const HwTimeConstant filter(modelRow.filterFamily);
  const std::pair<const char*, double> limits[] = {
      {"minfreq", modelRow.minFreq},
      {"maxfreq", modelRow.maxFreq},
      {"negativefreq", modelRow.negativeFreq ? 1.0 : 0.0},
      {"mintimeconstant", filter.minTimeConstant()},
      {"maxtimeconstant", filter.maxTimeConstant()},
  };
  for (const auto& [limit, value] : limits) {
    if (name == limit) {
      return value;
    }
  }
  throw std::logic_error("No model limit '" + name + "'.");
}

const ModelRow& modelNamed(const std::string& name) {
  const std::string upper = boost::algorithm::to_upper_copy(name);
  for (const ModelRow& modelRow : kModels) {
    if (upper == modelRow.name) {
      return modelRow;
    }
  }
  std::string known;
  for (const ModelRow& modelRow : kModels) {
    known += std::string(known.empty() ? "" : ", ") + modelRow.name;
  }
  throw std::invalid_argument("Unknown device model '" + name + "'; the models are " + known +
                              ".");
}

// The family's default model, the PLXLI for serials of no family with one.
const ModelRow& defaultModel(std::uint32_t serial) {
  const std::pair<bool (*)(std::uint32_t), const char*> ranges[] = {
      {isKrtSerial, "KRTLI"},    {isTvSerial, "TVLI"},   {isNoraxSerial, "NORAX4"},
      {isWmbSerial, "WMBLI"},    {isDznSerial, "DZNLI"},
  };
  for (const auto& [inRange, model] : ranges) {
    if (inRange(serial)) {
      return modelNamed(model);
    }
  }
  return modelNamed("PLXLI");
}

std::string optionsOf(const std::string& text, const std::string& device) {
  std::vector<std::string> options;
  boost::algorithm::split(options, text, boost::algorithm::is_any_of("+"));
  for (std::string& option : options) {
    boost::algorithm::to_upper(option);
    if (!findDeviceOption(option)) {
      throw std::invalid_argument("Unknown option '" + option + "' of device '" + device + "'.");
    }
  }
  return boost::algorithm::join(options, "\n");
}

// One row per node (or per channel of a node: '#' in the path stands for
// the channel index). Initial values are texts read in the node's kind.
struct NodeTemplate {
  const char* path;
  int channels;
  NodeKind kind;
  Access access;
  Rule rule;
  double min;
  double max;
  const char* initial;
  const char* unit;
  const char* description;
};

const NodeTemplate kServerNodes[] = {
    {"about/revision", 1, NodeKind::integer, kRead, Rule::none, 0, 0, "0", "None",
     "Revision of the data server."},
    {"about/version", 1, NodeKind::text, kRead, Rule::none, 0, 0, "", "None",
     "Version of the data server."},
    {"devices/connected", 1, NodeKind::text, kRead, Rule::none, 0, 0, "", "None",
     "Devices connected to the data server, separated by commas."},
    {"clockbase", 1, NodeKind::real, kRead, Rule::none, 0, 0, "1000000000", "Hz",
     "Frequency of the server's time base."},
    {"mds/groups/#/locked", MdsGroups::kGroups, NodeKind::integer, kReadWrite, Rule::none, 0, 0,
     "0", "None", "Non-zero while a session holds the sync group; 0 releases it."},
    {"mds/groups/#/keepalive", MdsGroups::kGroups, NodeKind::integer, kReadWrite, Rule::none, 0,
     0, "0", "None", "1 claims the sync group, and keeps it claimed."},
    {"mds/groups/#/status", MdsGroups::kGroups, NodeKind::integer, kReadWrite, Rule::none, 0, 0,
     "0", "None", "Status of the sync group: -1 error, 0 new, 1 sync, 2 alive."},
    {"mds/groups/#/devices", MdsGroups::kGroups, NodeKind::text, kReadWrite, Rule::none, 0, 0,
     "", "None", "Devices of the sync group, separated by commas."},
};

const NodeTemplate kDeviceNodes[] = {
    {"clockbase", 1, NodeKind::real, kRead, Rule::none, 0, 0, "60000000", "Hz",
     "Frequency of the device's time base."},
    {"system/properties/timebase", 1, NodeKind::real, kRead, Rule::none, 0, 0,
     "1.6666666666666667e-08", "s", "Duration of one tick of the device's time base."},
    {"system/properties/maxdemodrate", 1, NodeKind::real, kRead, Rule::none, 0, 0, "7500000",
     "1/s", "Highest sample rate of the demodulators."},
    {"features/devtype", 1, NodeKind::text, kRead, Rule::none, 0, 0, "PLXLI", "None",
     "Model of the device."},
    {"features/options", 1, NodeKind::text, kRead, Rule::none, 0, 0, "MOD\nPID", "None",
     "Options installed on the device, one per line."},
    {"features/serial", 1, NodeKind::text, kRead, Rule::none, 0, 0, "", "None",
     "Serial number of the device."},
    {"features/code", 1, NodeKind::text, kWrite, Rule::none, 0, 0, "", "None",
     "Writes a feature code to enable an option."},
    {"status/time", 1, NodeKind::time, kRead, Rule::none, 0, 0, "0", "None",
     "Time stamp of the device clock now."},
    {"status/echowrite", 1, NodeKind::integer, kWrite, Rule::none, 0, 0, "0", "None",
     "Value that status/echoread reports once the requests before it are done."},
    {"status/echoread", 1, NodeKind::integer, kRead, Rule::none, 0, 0, "0", "None",
     "Last value written to status/echowrite."},
    {"oscs/#/freq", kOscs, NodeKind::real, kReadWrite, Rule::frequency, 0, 0, "100000", "Hz",
     "Frequency of the oscillator."},
    {"demods/#/enable", kDemods, NodeKind::integer, kReadWrite, Rule::clamp, 0, 1, "1", "None",
     "Enables the data transfer of the demodulator."},
    {"demods/#/rate", kDemods, NodeKind::real, kReadWrite, Rule::rate, 1, 0, "1000", "1/s",
     "Number of output samples per second of the demodulator."},
    {"demods/#/order", kDemods, NodeKind::integer, kReadWrite, Rule::clamp, 1, 8, "4", "None",
     "Order of the demodulator's low-pass filter."},
    {"demods/#/timeconstant", kDemods, NodeKind::real, kReadWrite, Rule::timeConstant, 0, 0, "0.01", "s",
     "Time constant of the demodulator's low-pass filter."},
    {"demods/#/oscselect", kDemods, NodeKind::integer, kReadWrite, Rule::oscillator, 0, 0, "0",
     "None", "Oscillator that provides the demodulator's reference."},
    {"demods/#/harmonic", kDemods, NodeKind::integer, kReadWrite, Rule::clamp, 1, 1023, "1", "None",
     "Multiplies the reference frequency."},
    {"demods/#/phaseshift", kDemods, NodeKind::real, kReadWrite, Rule::none, 0, 0, "0", "deg",
     "Phase shift applied to the reference of the demodulator."},
    {"demods/#/sample", kDemods, NodeKind::demodSample, kRead, Rule::none, 0, 0, "", "None",
     "Streamed demodulator samples."},
    {"scopes/0/enable", 1, NodeKind::integer, kReadWrite, Rule::clamp, 0, 1, "0", "None",
     "Runs the scope."},
    {"scopes/0/time", 1, NodeKind::integer, kReadWrite, Rule::clamp, 0, 16, "0", "None",
     "Sampling rate of the scope: the clock base divided by 2 to this power."},
    {"scopes/0/length", 1, NodeKind::integer, kReadWrite, Rule::clamp, 16, 1 << 20, "4096", "Sa",
     "Samples per channel of one shot."},
    {"scopes/0/channel", 1, NodeKind::integer, kReadWrite, Rule::clamp, 1, 3, "1", "None",
     "Inputs recorded: 1 the first, 2 the second, 3 both."},
    {"scopes/0/encoding", 1, NodeKind::integer, kReadWrite, Rule::clamp, 1, 7, "2", "None",
     "Sample encoding of the frames: 1, 2, 3 short frames of 12-, 16-, 24-bit samples; 5, 6, 7 "
     "the same with the extended header (channel offsets, segment count); 4 sends as 2."},
    {"scopes/0/segments/count", 1, NodeKind::integer, kReadWrite, Rule::clamp, 1, 64, "1", "None",
     "Segments per shot, recorded back to back; only extended frames tell their count."},
    {"scopes/0/trigholdoff", 1, NodeKind::real, kReadWrite, Rule::clamp, 0, 10, "0.01", "s",
     "Least time from the trigger of one shot to the next."},
    {"scopes/0/wave", 1, NodeKind::scopeWave, kRead, Rule::none, 0, 0, "", "None",
     "Streamed scope shots."},
    {"cnts/#/sample", kCnts, NodeKind::counterSample, kRead, Rule::none, 0, 0, "", "None",
     "Streamed counts of the pulse counter."},
    {"triggers/0/sample", 1, NodeKind::triggerSample, kRead, Rule::none, 0, 0, "", "None",
     "Streamed records of the trigger inputs."},
    {"auxins/#/averaging", kAuxins, NodeKind::integer, kReadWrite, Rule::clamp, 0, 16, "0", "None",
     "Number of samples averaged, as a power of two."},
    {"auxins/#/values/0", kAuxins, NodeKind::real, kRead, Rule::none, 0, 0, "0.125", "V",
     "Voltage at the first channel of the auxiliary input."},
    {"auxins/#/values/1", kAuxins, NodeKind::real, kRead, Rule::none, 0, 0, "0.125", "V",
     "Voltage at the second channel of the auxiliary input."},
    {"dios/0/drive", 1, NodeKind::integer, kReadWrite, Rule::clamp, 0, 15, "0", "None",
     "Bytes of the digital port driven as outputs, one bit each."},
    {"dios/0/output", 1, NodeKind::integer, kReadWrite, Rule::none, 0, 0, "0", "None",
     "Value of the digital outputs."},
    {"dios/0/input", 1, NodeKind::integer, kRead, Rule::none, 0, 0, "0", "None",
     "Value of the digital inputs."},
    {"sigouts/#/on", kSigouts, NodeKind::integer, kReadWrite, Rule::clamp, 0, 1, "0", "None",
     "Switches the signal output on."},
    {"qas/0/rotations/#", 2, NodeKind::complex, kReadWrite, Rule::none, 0, 0, "1", "None",
     "Rotation applied to the weighted integration result."},
    {"awgs/0/sequencer/program", 1, NodeKind::text, kReadWrite, Rule::none, 0, 0, "", "None",
     "Source text of the sequencer program."},
    {"system/clocks/sampleclock/freq", 1, NodeKind::real, kReadWrite, Rule::none, 0, 0, "2.4e9",
     "Hz", "Sample clock of the signal outputs and AWG cores."},
    {"qachannels/0/generator/waveforms/#/wave", 2, NodeKind::vector, kReadWrite, Rule::none, 0, 0,
     "", "None", "Samples of a generator waveform of the quantum analyzer channel."},
};

// The system properties that every model has beside the base rows'
// timebase and maxdemodrate; their values come from the model.
const NodeTemplate kPropertyNodes[] = {
    {"system/properties/minfreq", 1, NodeKind::real, kRead, Rule::none, 0, 0, "0", "Hz",
     "Lowest frequency of the oscillators."},
    {"system/properties/maxfreq", 1, NodeKind::real, kRead, Rule::none, 0, 0, "0", "Hz",
     "Highest frequency of the oscillators."},
    {"system/properties/negativefreq", 1, NodeKind::integer, kRead, Rule::none, 0, 0, "0", "None",
     "Whether the oscillators take negative frequencies."},
    {"system/properties/mintimeconstant", 1, NodeKind::real, kRead, Rule::none, 0, 0, "0", "s",
     "Shortest time constant of the demodulator filters."},
    {"system/properties/maxtimeconstant", 1, NodeKind::real, kRead, Rule::none, 0, 0, "0", "s",
     "Longest time constant of the demodulator filters."},
};

// Nodes of every model but the PLXLI.
const NodeTemplate kExtendedNodes[] = {
    {"demods/#/sinc", kDemods, NodeKind::integer, kReadWrite, Rule::clamp, 0, 1, "0", "None",
     "Enables the sinc filter, which removes the ripple at twice the frequency."},
    {"sigins/#/range", kSigins, NodeKind::real, kReadWrite, Rule::clamp, 0.01, 3, "1", "V",
     "Input range of the signal input."},
    {"auxins/#/sample", kAuxins, NodeKind::auxinSample, kRead, Rule::none, 0, 0, "", "None",
     "Streamed voltages of the auxiliary input."},
};

// Nodes of the models of the WMB sweep.
const NodeTemplate kVectorNodes[] = {
    {"synthesizers/#/centerfreq", kSynths, NodeKind::real, kReadWrite, Rule::clamp, 0, 8e9, "1e9",
     "Hz", "Centre frequency of the synthesizer."},
    {"sigins/#/rfpath", kSigins, NodeKind::integer, kReadWrite, Rule::clamp, 0, 1, "1", "None",
     "Routes the signal input through the RF path (1) or the low-frequency path (0)."},
    {"sigouts/#/rfpath", kSigouts, NodeKind::integer, kReadWrite, Rule::clamp, 0, 1, "1", "None",
     "Routes the signal output through the RF path (1) or the low-frequency path (0)."},
    {"demods/#/adcselect", kDemods, NodeKind::integer, kReadWrite, Rule::clamp, 0, 1, "0", "None",
     "Signal input that the demodulator measures."},
};

// Settings that a device settings load switches off before it sets the
// saved values, and vector settings of any element type: nodes of every
// model but the PLXLI.
const NodeTemplate kAutomaticNodes[] = {
    {"extrefs/#/enable", 2, NodeKind::integer, kReadWrite, Rule::clamp, 0, 1, "0", "None",
     "Locks an oscillator to the external reference."},
    {"extrefs/#/demodselect", 2, NodeKind::integer, kReadWrite, Rule::clamp, 0, 7, "0", "None",
     "Demodulator whose input the external reference follows."},
    {"sigouts/#/autorange", kSigouts, NodeKind::integer, kReadWrite, Rule::clamp, 0, 1, "0",
     "None", "Adapts the output range to the signal."},
    {"raw/settings/vectors/#", 9, NodeKind::vector, kReadWrite, Rule::none, 0, 0, "", "None",
     "Vector setting that takes any element type."},
};

// Nodes that come with an option, on every model.
struct OptionNodeTemplate {
  DeviceOption option;
  NodeTemplate node;
};

const OptionNodeTemplate kOptionNodes[] = {
    {DeviceOption::pid,
     {"pids/#/enable", 2, NodeKind::integer, kReadWrite, Rule::clamp, 0, 1, "0", "None",
      "Runs the PID controller."}},
    {DeviceOption::pid,
     {"pids/#/input", 2, NodeKind::integer, kReadWrite, Rule::none, 0, 0, "0", "None",
      "Signal the PID controls: its input index."}},
    {DeviceOption::pid,
     {"pids/#/inputchannel", 2, NodeKind::integer, kReadWrite, Rule::none, 0, 0, "0", "None",
      "Channel of the PID's input signal."}},
    {DeviceOption::pid,
     {"pids/#/output", 2, NodeKind::integer, kReadWrite, Rule::none, 0, 0, "0", "None",
      "Signal the PID drives: its output index."}},
    {DeviceOption::pid,
     {"pids/#/outputchannel", 2, NodeKind::integer, kReadWrite, Rule::none, 0, 0, "0", "None",
      "Channel of the PID's output signal."}},
    {DeviceOption::pid,
     {"pids/#/p", 2, NodeKind::real, kReadWrite, Rule::none, 0, 0, "0", "None",
      "Proportional gain of the PID."}},
    {DeviceOption::pid,
     {"pids/#/i", 2, NodeKind::real, kReadWrite, Rule::none, 0, 0, "0", "1/s",
      "Integral gain of the PID."}},
    {DeviceOption::pid,
     {"pids/#/d", 2, NodeKind::real, kReadWrite, Rule::none, 0, 0, "0", "s",
      "Derivative gain of the PID."}},
    {DeviceOption::pid,
     {"pids/#/rate", 2, NodeKind::real, kReadWrite, Rule::none, 0, 0, "14062500", "1/s",
      "Rate at which the PID runs."}},
    {DeviceOption::pid,
     {"pids/#/dlimittimeconstant", 2, NodeKind::real, kReadWrite, Rule::none, 0, 0, "0", "s",
      "Time constant of the derivative's low-pass filter."}},
    {DeviceOption::pid,
     {"pids/#/demod/timeconstant", 2, NodeKind::real, kReadWrite, Rule::none, 0, 0, "0.0001", "s",
      "Time constant of the PID's demodulator filter."}},
    {DeviceOption::pid,
     {"pids/#/demod/order", 2, NodeKind::integer, kReadWrite, Rule::none, 0, 0, "4", "None",
      "Order of the PID's demodulator filter."}},
    {DeviceOption::pid,
     {"pids/#/demod/harmonic", 2, NodeKind::integer, kReadWrite, Rule::none, 0, 0, "1", "None",
      "Harmonic of the PID's demodulator."}},
    {DeviceOption::pid,
     {"pids/#/center", 2, NodeKind::real, kReadWrite, Rule::none, 0, 0, "0", "None",
      "Centre value of the PID's output."}},
    {DeviceOption::pid,
     {"pids/#/range", 2, NodeKind::real, kReadWrite, Rule::none, 0, 0, "1", "None",
      "Range of the PID's output around its centre."}},
    {DeviceOption::pid,
     {"pids/#/limitlower", 2, NodeKind::real, kReadWrite, Rule::none, 0, 0, "-1", "None",
      "Lower limit of the PID's output, relative to the centre."}},
    {DeviceOption::pid,
     {"pids/#/limitupper", 2, NodeKind::real, kReadWrite, Rule::none, 0, 0, "1", "None",
      "Upper limit of the PID's output, relative to the centre."}},
    {DeviceOption::pid,
     {"pids/#/stream/rate", 2, NodeKind::real, kReadWrite, Rule::clamp, 1, 1e6, "1000", "1/s",
      "Sample rate of the PID's streams."}},
    {DeviceOption::pid,
     {"pids/#/stream/error", 2, NodeKind::pidError, kRead, Rule::none, 0, 0, "", "None",
      "Streamed error signal of the PID."}},
    {DeviceOption::pll,
     {"plls/#/enable", 2, NodeKind::integer, kReadWrite, Rule::clamp, 0, 1, "0", "None",
      "Runs the phase-locked loop."}},
    {DeviceOption::pll,
     {"plls/#/autotimeconstant", 2, NodeKind::integer, kReadWrite, Rule::none, 0, 0, "1", "None",
      "Adapts the demodulator time constant to the loop."}},
    {DeviceOption::pll,
     {"plls/#/autopid", 2, NodeKind::integer, kReadWrite, Rule::none, 0, 0, "1", "None",
      "Recomputes the loop coefficients automatically."}},
    {DeviceOption::pll,
     {"plls/#/p", 2, NodeKind::real, kReadWrite, Rule::none, 0, 0, "0", "Hz/deg",
      "Proportional gain of the loop."}},
    {DeviceOption::pll,
     {"plls/#/i", 2, NodeKind::real, kReadWrite, Rule::none, 0, 0, "0", "Hz/deg/s",
      "Integral gain of the loop."}},
    {DeviceOption::pll,
     {"plls/#/d", 2, NodeKind::real, kReadWrite, Rule::none, 0, 0, "0", "Hz s/deg",
      "Derivative gain of the loop."}},
    {DeviceOption::pll,
     {"plls/#/timeconstant", 2, NodeKind::real, kReadWrite, Rule::none, 0, 0, "0.0001", "s",
      "Time constant of the loop's demodulator filter."}},
    {DeviceOption::pll,
     {"plls/#/order", 2, NodeKind::integer, kReadWrite, Rule::none, 0, 0, "4", "None",
      "Order of the loop's demodulator filter."}},
    {DeviceOption::pll,
     {"plls/#/harmonic", 2, NodeKind::integer, kReadWrite, Rule::none, 0, 0, "1", "None",
      "Harmonic of the loop's demodulator."}},
    {DeviceOption::pll,
     {"plls/#/autocoeff", 2, NodeKind::integer, kReadWrite, Rule::clamp, 0, 1, "1", "None",
      "Recomputes the loop coefficients when the bandwidth changes."}},
    {DeviceOption::pll,
     {"plls/#/autobw", 2, NodeKind::integer, kReadWrite, Rule::clamp, 0, 1, "0", "None",
      "Adapts the demodulator bandwidth to the loop."}},
    {DeviceOption::imp,
     {"imps/#/enable", 1, NodeKind::integer, kReadWrite, Rule::clamp, 0, 1, "0", "None",
      "Runs the impedance analyzer."}},
    {DeviceOption::box,
     {"inputpwas/#/inputinterlock", 2, NodeKind::integer, kReadWrite, Rule::clamp, 0, 1, "0",
      "None", "Holds the input averager while the input is overloaded."}},
};

// Nodes that some families have.
struct FamilyNodeTemplate {
  int families;
  NodeTemplate node;
};

// The sample clock as NORAX devices report it below raw; it follows the
// settable clock.
const FamilyNodeTemplate kRawClockNodes[] = {
    {family::norax,
     {"raw/system/sampleclk", 1, NodeKind::real, kRead, Rule::none, 0, 0, "2.4e9", "Hz",
      "Sample clock in force."}},
};

constexpr int kPlxNorax = family::plx | family::norax;
// The nodes of the devices' multi-device sync logic.
const FamilyNodeTemplate kSyncNodes[] = {
    {family::krt | family::tv | kPlxNorax,
     {"system/extclk", 1, NodeKind::integer, kReadWrite, Rule::clamp, 0, 1, "0", "None",
      "Source of the 10 MHz reference clock: 0 internal, 1 external."}},
    {family::krt,
     {"system/syncenable", 1, NodeKind::integer, kReadWrite, Rule::clamp, 0, 1, "0", "None",
      "Takes part in the time-stamp synchronisation."}},
    {family::krt,
     {"system/synctime", 1, NodeKind::real, kReadWrite, Rule::none, 0, 0, "0", "s",
      "Time stamp that the time-stamp reset loads."}},
    {family::krt,
     {"system/syncreset", 1, NodeKind::integer, kReadWrite, Rule::clamp, 0, 1, "0", "None",
      "1 fires the time-stamp reset."}},
    {family::tv,
     {"raw/mds/enable", 1, NodeKind::integer, kReadWrite, Rule::clamp, 0, 1, "0", "None",
      "Enables the sync input."}},
    {family::tv,
     {"raw/mds/source", 1, NodeKind::integer, kReadWrite, Rule::none, 0, 0, "0", "None",
      "Source of the sync pulse: 1 the chain, 0 off."}},
    {family::tv,
     {"raw/mds/drive", 1, NodeKind::integer, kReadWrite, Rule::clamp, 0, 1, "0", "None",
      "1: the device drives the sync pulse."}},
    {family::tv,
     {"raw/mds/epsilonlow", 1, NodeKind::integer, kReadWrite, Rule::none, 0, 0, "0", "None",
      "Lower pulse detection window."}},
    {family::tv,
     {"raw/mds/epsilonhigh", 1, NodeKind::integer, kReadWrite, Rule::none, 0, 0, "0", "None",
      "Upper pulse detection window."}},
    {family::tv,
     {"raw/mds/syncvalid", 1, NodeKind::integer, kRead, Rule::none, 0, 0, "0", "None",
      "1 while the device sees a valid sync pulse."}},
    {family::tv | family::plx,
     {"raw/mds/timestamp", 1, NodeKind::integer, kReadWrite, Rule::none, 0, 0, "0", "None",
      "Time stamp latched by the sync pulse; written: the time stamp to load."}},
    {family::tv,
     {"raw/mds/dspreset", 1, NodeKind::integer, kReadWrite, Rule::none, 0, 0, "0", "None",
      "1 loads the written time stamp at the next sync pulse."}},
    {family::tv,
     {"raw/mds/armed", 1, NodeKind::integer, kRead, Rule::none, 0, 0, "0", "None",
      "1 while the device holds the synchronisation."}},
    {family::tv,
     {"raw/mds/oscresetmask", 1, NodeKind::integer, kReadWrite, Rule::none, 0, 0, "0", "None",
      "Oscillators that a reset resets, one bit each."}},
    {family::tv,
     {"raw/mds/oscreset", 1, NodeKind::integer, kReadWrite, Rule::none, 0, 0, "0", "None",
      "1 resets the oscillators of the mask."}},
    {family::tv,
     {"system/boardrevisions/0", 1, NodeKind::text, kRead, Rule::none, 0, 0, "1.4", "None",
      "Hardware revision of the base board."}},
    {kPlxNorax,
     {"raw/mds/start", 1, NodeKind::integer, kReadWrite, Rule::none, 0, 0, "0", "None",
      "Command code of the sync state machine."}},
    {kPlxNorax,
     {"raw/mds/ready", 1, NodeKind::integer, kReadWrite, Rule::none, 0, 0, "0", "None",
      "Bit 2: the commanded step is done; bit 3: an error."}},
    {kPlxNorax,
     {"raw/mds/trigger", 1, NodeKind::integer, kReadWrite, Rule::none, 0, 0, "0", "None",
      "Written 1 drives the trigger output; read: bit 0 input activity, bit 1 sync pulse."}},
    {kPlxNorax,
     {"raw/mds/index", 1, NodeKind::integer, kReadWrite, Rule::none, 0, 0, "0", "None",
      "Position of the device in the trigger chain."}},
    {kPlxNorax,
     {"raw/mds/measure", 1, NodeKind::integer, kRead, Rule::none, 0, 0, "40", "None",
      "Trigger-line delay the device measured."}},
    {kPlxNorax,
     {"raw/mds/trigdelay", 1, NodeKind::integer, kReadWrite, Rule::none, 0, 0, "0", "None",
      "Trigger delay the device applies."}},
    {family::norax,
     {"raw/system/mds/timestamp", 1, NodeKind::integer, kReadWrite, Rule::none, 0, 0, "0",
      "None", "Time stamp to load."}},
    {family::norax,
     {"raw/system/mds/mode", 1, NodeKind::integer, kReadWrite, Rule::clamp, 0, 1, "0", "None",
      "1 takes part in the multi-device synchronisation."}},
    {family::norax,
     {"system/clocks/referenceclock/source", 1, NodeKind::integer, kReadWrite, Rule::clamp, 0, 1,
      "0", "None", "Reference clock source: 0 internal, 1 external."}},
    {family::norax,
     {"system/clocks/referenceclock/status", 1, NodeKind::integer, kRead, Rule::none, 0, 0, "0",
      "None", "0 locked, 1 error, 2 busy locking."}},
};

// The impedance analyzer's settings beside "imps/0/enable", on devices with the IMP option.
constexpr int kKrtTv = family::krt | family::tv;
const FamilyNodeTemplate kImpedanceNodes[] = {
    {kKrtTv, {"imps/0/mode", 1, NodeKind::integer, kReadWrite, Rule::clamp, 0, 1, "0", "None",
              "0 four-terminal, 1 two-terminal measurement."}},
    {kKrtTv, {"imps/0/auto/inputrange", 1, NodeKind::integer, kReadWrite, Rule::clamp, 0, 1, "1",
              "None", "1 chooses the input ranges automatically."}},
    {kKrtTv, {"imps/0/auto/bw", 1, NodeKind::integer, kReadWrite, Rule::clamp, 0, 1, "1", "None",
              "1 chooses the demodulator bandwidth automatically."}},
    {kKrtTv, {"imps/0/voltage/demodselect", 1, NodeKind::integer, kReadWrite, Rule::clamp, 0, 3, "2",
              "None", "Demodulator of the voltage."}},
    {kKrtTv, {"imps/0/current/demodselect", 1, NodeKind::integer, kReadWrite, Rule::clamp, 0, 3, "0",
              "None", "Demodulator of the current."}},
    {kKrtTv, {"imps/0/output/demod", 1, NodeKind::integer, kReadWrite, Rule::clamp, 0, 3, "0", "None",
              "Demodulator whose oscillator drives the output."}},
    {kKrtTv, {"imps/0/output/select", 1, NodeKind::integer, kReadWrite, Rule::clamp, 0, 0, "0",
              "None", "Signal output of the drive."}},
    {kKrtTv, {"imps/0/voltage/invert", 1, NodeKind::integer, kReadWrite, Rule::clamp, 0, 1, "0",
              "None", "Inverts the measured voltage."}},
    {kKrtTv, {"imps/0/current/invert", 1, NodeKind::integer, kReadWrite, Rule::clamp, 0, 1, "0",
              "None", "Inverts the measured current."}},
    {kKrtTv, {"imps/0/voltage/inputselect", 1, NodeKind::integer, kReadWrite, Rule::none, 0, 0, "0",
              "None", "Input of the voltage: 0 the dedicated one, 8 and 9 the auxiliary ones."}},
    {kKrtTv, {"imps/0/current/inputselect", 1, NodeKind::integer, kReadWrite, Rule::none, 0, 0, "0",
              "None", "Input of the current: 0 the dedicated one, 8 and 9 the auxiliary ones."}},
    {kKrtTv, {"imps/0/calib/internal/enable", 1, NodeKind::integer, kReadWrite, Rule::clamp, 0, 1,
              "1", "None", "Applies the internal compensation."}},
    {kKrtTv, {"imps/0/calib/user/enable", 1, NodeKind::integer, kReadWrite, Rule::clamp, 0, 1, "0",
              "None", "Applies the user compensation."}},
    {kKrtTv, {"system/impedance/calib/cablelength", 1, NodeKind::real, kReadWrite, Rule::none, 0, 0,
              "1", "m", "Cable length of the compensation."}},
    {kKrtTv, {"system/impedance/filter", 1, NodeKind::integer, kReadWrite, Rule::clamp, 0, 1, "1",
              "None", "Filters the impedance samples."}},
    {kKrtTv, {"system/impedance/application", 1, NodeKind::integer, kReadWrite, Rule::none, 0, 0,
              "1", "None", "Application the impedance settings are made for."}},
    {kKrtTv, {"sigins/0/autorange", 1, NodeKind::integer, kReadWrite, Rule::clamp, 0, 1, "0", "None",
              "Writing 1 lets the input choose its range once."}},
    {kKrtTv, {"sigins/0/on", 1, NodeKind::integer, kReadWrite, Rule::clamp, 0, 1, "1", "None",
              "Switches the signal input on."}},
    {kKrtTv, {"sigouts/0/enables/#", 4, NodeKind::integer, kReadWrite, Rule::clamp, 0, 1, "0",
              "None", "Adds the demodulator's oscillator to the output."}},
    {kKrtTv, {"sigouts/0/amplitudes/#", 4, NodeKind::real, kReadWrite, Rule::clamp, -10, 10, "0.5",
              "V", "Amplitude of the demodulator's oscillator at the output."}},
    {kKrtTv, {"sigouts/#/range", kSigouts, NodeKind::real, kReadWrite, Rule::clamp, 0.01, 10, "1",
              "V", "Output range of the signal output."}},
    {family::tv, {"system/compdelay/delays/#", 2, NodeKind::real, kReadWrite, Rule::none, 0, 0, "0",
                  "s", "Delay the impedance compensation corrects."}},
    {kKrtTv, {"raw/impedance/calib/freqlimit4t/#/freq", 8, NodeKind::real, kReadWrite, Rule::none, 0,
              0, "0", "Hz", "Four-terminal frequency limit to set (shows in system/impedance)."}},
    {kKrtTv, {"raw/impedance/calib/freqlimit4t/#/range", 8, NodeKind::real, kReadWrite, Rule::none, 0,
              0, "0", "A", "Four-terminal current range of the limit to set."}},
    {kKrtTv, {"raw/impedance/calib/freqlimit2t/#/freq", 8, NodeKind::real, kReadWrite, Rule::none, 0,
              0, "0", "Hz", "Two-terminal frequency limit to set (shows in system/impedance)."}},
    {kKrtTv, {"raw/impedance/calib/freqlimit2t/#/range", 8, NodeKind::real, kReadWrite, Rule::none, 0,
              0, "0", "A", "Two-terminal current range of the limit to set."}},
    {kKrtTv, {"system/impedance/freqlimit4t/#/freq", 8, NodeKind::real, kRead, Rule::none, 0, 0, "0",
              "Hz", "Four-terminal frequency limit in force."}},
    {kKrtTv, {"system/impedance/freqlimit4t/#/range", 8, NodeKind::real, kRead, Rule::none, 0, 0, "0",
              "A", "Four-terminal current range of the limit in force."}},
    {kKrtTv, {"system/impedance/freqlimit2t/#/freq", 8, NodeKind::real, kRead, Rule::none, 0, 0, "0",
              "Hz", "Two-terminal frequency limit in force."}},
    {kKrtTv, {"system/impedance/freqlimit2t/#/range", 8, NodeKind::real, kRead, Rule::none, 0, 0, "0",
              "A", "Two-terminal current range of the limit in force."}},
    {family::krt, {"keltas/0/tamp/0/currentgain", 1, NodeKind::integer, kReadWrite, Rule::none, 0, 0,
                   "100", "V/A", "Transimpedance of the current amplifier."}},
    {family::krt, {"keltas/0/tamp/0/voltagegain", 1, NodeKind::integer, kReadWrite, Rule::none, 0, 0,
                   "1", "None", "Second gain stage of the current amplifier."}},
    {family::krt, {"keltas/0/tamp/0/offset", 1, NodeKind::real, kReadWrite, Rule::none, 0, 0, "0", "V",
                   "Offset of the current amplifier."}},
    {family::tv, {"currins/0/range", 1, NodeKind::real, kReadWrite, Rule::clamp, 1e-7, 0.01, "0.01",
                  "A", "Range of the current input."}},
    {kKrtTv, {"imps/0/sample", 1, NodeKind::impedanceSample, kRead, Rule::none, 0, 0, "", "None",
              "Streamed impedance of the load at the frequency of oscs/0/freq."}},
    {kKrtTv, {"raw/impedance/calib/user/binarydata", 1, NodeKind::vector, kReadWrite, Rule::none, 0, 0,
              "", "None", "Takes a user compensation as a binary image."}},
    {kKrtTv, {"raw/impedance/calib/internal/binarydata", 1, NodeKind::vector, kReadWrite, Rule::none, 0,
              0, "", "None", "Takes an internal compensation as a binary image."}},
    {kKrtTv, {"system/impedance/calib/user/valid", 1, NodeKind::integer, kRead, Rule::none, 0, 0, "0",
              "None", "1 while the device holds a user compensation."}},
    {kKrtTv, {"system/impedance/calib/user/data", 1, NodeKind::vector, kRead, Rule::none, 0, 0, "",
              "None", "The user compensation the device holds, as JSON text."}},
    {kKrtTv, {"system/impedance/calib/internal/store", 1, NodeKind::integer, kReadWrite, Rule::none, 0, 0,
              "0", "None", "Writing 1 keeps the loaded compensation in persistent memory."}},
};

// The nodes of one AWG core below its branch ('#' the core), and which
// models have how many cores of each branch (the PLXLI keeps its old table
// unless it has the AWG option).
const NodeTemplate kAwgCoreNodes[] = {
    {"awgs/#/elf/data", 0, NodeKind::vector, kReadWrite, Rule::none, 0, 0, "", "None",
     "Takes a compiled program as 32-bit words."},
    {"awgs/#/elf/progress", 0, NodeKind::real, kRead, Rule::none, 0, 0, "0", "%",
     "Progress of the program upload."},
    {"awgs/#/enable", 0, NodeKind::integer, kReadWrite, Rule::clamp, 0, 1, "0", "None",
     "Runs the sequencer."},
    {"qachannels/#/generator/elf/data", 0, NodeKind::vector, kReadWrite, Rule::none, 0, 0, "",
     "None", "Takes a compiled program as 32-bit words."},
    {"qachannels/#/generator/elf/progress", 0, NodeKind::real, kRead, Rule::none, 0, 0, "0", "%",
     "Progress of the program upload."},
    {"qachannels/#/generator/enable", 0, NodeKind::integer, kReadWrite, Rule::clamp, 0, 1, "0",
     "None", "Runs the sequencer."},
    {"sgchannels/#/awg/elf/data", 0, NodeKind::vector, kReadWrite, Rule::none, 0, 0, "", "None",
     "Takes a compiled program as 32-bit words."},
    {"sgchannels/#/awg/elf/progress", 0, NodeKind::real, kRead, Rule::none, 0, 0, "0", "%",
     "Progress of the program upload."},
    {"sgchannels/#/awg/enable", 0, NodeKind::integer, kReadWrite, Rule::clamp, 0, 1, "0", "None",
     "Runs the sequencer."},
};
constexpr int kAwgCoreNodeCount = 3;

struct AwgCores {
  const char* model;
  int branch;  // the rows of kAwgCoreNodes from branch x kAwgCoreNodeCount
  int cores;
  bool needsAwgOption = false;
};
const AwgCores kAwgCores[] = {
    {"PLXQA", 0, 1},  {"NORAX4", 0, 2}, {"NORAX8", 0, 4},
    {"WMBQA4", 1, 4}, {"WMBSG8", 2, 8}, {"WMBQC", 1, 1},  {"WMBQC", 2, 6},
    {"PLXLI", 0, 1, true},
};

// The waves of every AWG core ('#' the core) and the JSON text that describes
// them; every device has core 0, the NORAX models one per core of kAwgCores.
const NodeTemplate kAwgWaveNodes[] = {
    {"awgs/#/waveform/waves/0", 0, NodeKind::vector, kReadWrite, Rule::none, 0, 0, "", "None",
     "Samples of the waveform."},
    {"awgs/#/waveform/waves/1", 0, NodeKind::vector, kReadWrite, Rule::none, 0, 0, "", "None",
     "Samples of the waveform."},
    {"awgs/#/waveform/descriptors", 0, NodeKind::vector, kReadWrite, Rule::none, 0, 0, "",
     "None", "JSON text describing the waves of the core."},
};

const NodeTemplate kAwgDeviceNodes[] = {
    {"system/fpgarevision", 1, NodeKind::integer, kRead, Rule::none, 0, 0, "70000", "None",
     "Revision of the device's bitstream."},
};

const NodeTemplate kNoraxAwgNodes[] = {
    {"system/slaverevision", 1, NodeKind::integer, kRead, Rule::none, 0, 0, "70000", "None",
     "Revision of the AWG bitstream."},
    {"system/awg/channelgrouping", 1, NodeKind::integer, kReadWrite, Rule::none, 0, 0, "0",
     "None", "Cores per channel group as a power of two; -1: the sync group's cores."},
};

const NodeTemplate kFifoPlayNodes[] = {
    {"raw/system/awg/fifoplay", 1, NodeKind::integer, kReadWrite, Rule::none, 0, 0, "0", "None",
     "Non-zero: the cores play through their FIFO."},
};

struct KindName {
  NodeKind kind;
  const char* type;
  const char* valueName;
};
const KindName kKindNames[] = {
    {NodeKind::integer, "Integer (64 bit)", "an integer"},
    {NodeKind::real, "Double", "a double"},
    {NodeKind::complex, "Complex Double", "a complex number"},
    {NodeKind::text, "String", "a string"},
    {NodeKind::vector, "Vector", "a vector"},
    {NodeKind::time, "Integer (64 bit)", "an integer"},
    {NodeKind::demodSample, "Demodulator Sample", "a demodulator sample"},
    {NodeKind::scopeWave, "Scope Wave", "a scope wave"},
    {NodeKind::counterSample, "Counter Sample", "a counter sample"},
    {NodeKind::triggerSample, "Trigger Sample", "a trigger sample"},
    {NodeKind::auxinSample, "Aux-Input Sample", "an aux-input sample"},
    {NodeKind::pidError, "Double", "a double"},
    {NodeKind::impedanceSample, "Impedance Sample", "an impedance sample"},
};

const KindName& nameOf(NodeKind kind) {
  return *std::find_if(std::begin(kKindNames), std::end(kKindNames),
                       [&](const KindName& k) { return k.kind == kind; });
}

const char* valueName(const NodeValue& value) {
  constexpr NodeKind kinds[] = {NodeKind::integer, NodeKind::real, NodeKind::complex,
                                NodeKind::text, NodeKind::vector};
  return nameOf(kinds[value.index()]).valueName;
}

bool isStreamKind(NodeKind kind) {
  return kind == NodeKind::demodSample || kind == NodeKind::scopeWave ||
         kind == NodeKind::counterSample || kind == NodeKind::triggerSample ||
         kind == NodeKind::auxinSample || kind == NodeKind::pidError ||
         kind == NodeKind::impedanceSample;
}

std::vector<std::string> levelsOf(const std::string& path) {
  std::vector<std::string> levels;
  for (std::size_t start = 1; start <= path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    levels.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return levels;
}

// Whether every numbered level of the path is channel 0.
bool isBaseChannel(const std::string& path) {
  for (const std::string& level : levelsOf(path)) {
    if (std::all_of(level.begin(), level.end(), ::isdigit) && level != "0") {
      return false;
    }
  }
  return true;
}

std::string channelPath(const std::string& pattern, int channel) {
  std::string path = pattern;
  const std::size_t at = path.find('#');
  if (at != std::string::npos) {
    path.replace(at, 1, std::to_string(channel));
  }
  return path;
}

NodeValue initialValue(NodeKind kind, const std::string& text) {
  switch (kind) {
    case NodeKind::integer:
    case NodeKind::time:
      return std::int64_t{std::stoll(text)};
    case NodeKind::real:
      return std::stod(text);
    case NodeKind::complex:
      return std::complex<double>(std::stod(text), 0.0);
    case NodeKind::vector:
      return VectorValue{QV_VECTOR_ELEMENT_TYPE_DOUBLE, {}};
    default:
      return text;
  }
}

// The branch that holds the node, and the device's branch, both with a
// trailing '/'.
std::string branchOf(const std::string& path) { return path.substr(0, path.rfind('/') + 1); }
std::string deviceOf(const std::string& path) { return path.substr(0, path.find('/', 1) + 1); }

// A device has carried out every earlier request by the time a value
// written to the first node shows in the second: how clients of the KRT
// family wait for a device.
const char* const kEchoWrite = "status/echowrite";
const char* const kEchoRead = "status/echoread";
const char* const kSampleClock = "system/clocks/sampleclock/freq";
const char* const kRawSampleClock = "raw/system/sampleclk";
const char* const kRawFreqLimits = "raw/impedance/calib/freqlimit";
const char* const kFreqLimitsInForce = "system/impedance/freqlimit";
// The digital outputs drive the inputs on the bytes that the drive bits
// enable, one bit per byte.
const char* const kDioOutput = "dios/0/output";
const char* const kDioDrive = "dios/0/drive";
const char* const kDioInput = "dios/0/input";
// A program written to an AWG core's data node is taken in this many percent
// per reading of its progress node.
const char* const kElfData = "/elf/data";
const char* const kElfProgress = "progress";
constexpr double kElfProgressStep = 25;

std::string normalizeExpression(std::string expression) {
  boost::algorithm::trim(expression);
  boost::algorithm::to_lower(expression);
  if (expression.empty() || expression.front() != '/') {
    expression.insert(expression.begin(), '/');
  }
  while (expression.size() > 1 && expression.back() == '/') {
    expression.pop_back();
  }
  return expression;
}

}  // namespace

namespace {

// The resonator's response to a drive at the frequency, relative to the
// drive.
std::complex<double> responseAt(const Resonator& resonator, double frequency) {
  const double f = std::abs(frequency);
  if (f == 0) {
    return 0;
  }
  const double detuning = f / resonator.centerFrequency - resonator.centerFrequency / f;
  return resonator.amplitude / std::complex<double>(1.0, resonator.q * detuning);
}

// The part of a step still to come x time constants after it, through
// `order` first-order stages: e^-x times the first `order` terms of e^x.
double residualOf(std::uint64_t order, double x) {
  if (x <= 0) {
    return 1;
  }
  double term = 1;
  double sum = 1;
  for (std::uint64_t k = 1; k < order; ++k) {
    term *= x / static_cast<double>(k);
    sum += term;
  }
  return std::exp(-x) * sum;
}

std::complex<double> filtered(const FilterStep& step, std::uint64_t order, double timeConstant,
                              double clockbase, std::uint64_t timestamp) {
  if (timestamp <= step.at) {
    return step.from;
  }
  const double x = static_cast<double>(timestamp - step.at) / clockbase / timeConstant;
  return step.to + (step.from - step.to) * residualOf(order, x);
}

std::pair<std::string, std::vector<double>> parseDeviceNumbers(const std::string& text,
                                                              const char* form, std::size_t least,
                                                              std::size_t most) {
  const std::size_t colon = text.find(':');
  std::vector<std::string> fields;
  if (colon != std::string::npos) {
    boost::algorithm::split(fields, text.substr(colon + 1), boost::algorithm::is_any_of(","));
  }
  std::vector<double> numbers;
  for (const std::string& field : fields) {
    std::size_t used = 0;
    try {
      numbers.push_back(std::stod(field, &used));
    } catch (const std::logic_error&) {
      used = 0;
    }
    if (used == 0 || used != field.size()) {
      break;
    }
  }
  if (colon == std::string::npos || numbers.size() != fields.size() || numbers.size() < least ||
      numbers.size() > most) {
    throw std::invalid_argument("'" + text + "' is not " + form + ".");
  }
  return {text.substr(0, colon), numbers};
}

}  // namespace

struct DeviceModel::Node {
  std::string path;
  NodeKind kind;
  std::uint8_t access;
  Rule rule;
  double min;
  double max;
  int device;  // -1: the server's own branch
  const char* unit;
  const char* description;
  NodeValue value;
  std::uint64_t timestamp = 0;
  std::uint64_t changedAt = 0;
};

// The two latest steps at a demodulator filter's input and the filter they
// passed.
struct FilterHistory {
  FilterStep earlier;
  FilterStep latest;
  std::uint64_t order;
  double timeConstant;
  double frequency = 0;
  double previousFrequency = 0;
  std::uint64_t frequencyChangedAt = 0;
};

struct DeviceModel::Device {
  std::string serial;
  bool connected;
  const ModelRow* modelRow;
  std::string options;
  // The device clock: offset + server ticks * ratio.
  std::uint64_t offset;
  std::uint64_t ratio;
  // Ticks per second of server time gained since driftFrom (server ticks).
  double drift = 0;
  std::uint64_t driftFrom = 0;
  double beatFrequency = kBeatFrequency;
  double beatAmplitude = kAmplitude;
  std::optional<Resonator> resonator;
  std::vector<FilterHistory> filters;  // one per demodulator, with a resonator
  std::uint64_t triggerTicks = 0;
  std::optional<double> elfProgressStall;
  ImpedanceLoad impedanceLoad;
};

struct DeviceModel::Listing {
  std::vector<std::string> names;
  std::vector<NodeId> leaves;
};

class DeviceModel::SyncNodes final : public MdsNodes {
 public:
  explicit SyncNodes(DeviceModel& model) : model_(model) {
    for (const Device& device : model.devices_) {
      devices_.push_back({device.serial, device.modelRow->family, device.modelRow->clockbase});
    }
  }

  std::int64_t integer(const std::string& path) const override {
    const NodeValue& value = model_.nodes_[model_.idOf(path)].value;
    return std::holds_alternative<std::int64_t>(value) ? std::get<std::int64_t>(value)
                                                       : std::llround(model_.number(path));
  }
  double number(const std::string& path) const override { return model_.number(path); }
  void set(const std::string& path, NodeValue value) override {
    model_.setValue(model_.nodes_[model_.idOf(path)], std::move(value));
  }
  std::uint64_t now() const override { return model_.clock_->now(); }
  std::uint64_t deviceTicksAt(const std::string& serial, std::uint64_t at) const override {
    return model_.deviceTicksAt(model_.deviceIndex(serial), at);
  }
  void loadClock(const std::string& serial, std::uint64_t ticks, std::uint64_t at) override {
    Device& device = model_.devices_[model_.deviceIndex(serial)];
    device.offset += ticks - model_.deviceTicksAt(model_.deviceIndex(serial), at);
  }
  void setDrift(const std::string& serial, double ticksPerSecond) override {
    const int index = model_.deviceIndex(serial);
    Device& device = model_.devices_[index];
    const std::uint64_t now = this->now();
    device.offset = model_.deviceTicksAt(index, now) - now * device.ratio;
    device.drift = ticksPerSecond;
    device.driftFrom = now;
  }
  const std::vector<SyncDevice>& devices() const override { return devices_; }

 private:
  DeviceModel& model_;
  std::vector<SyncDevice> devices_;
};

// Devices after the first start their clocks at offsets of their own, as
// devices switched on at different times do; never behind the server's
// clock, so that a stamp the server gives is never later than the samples
// that follow it.
constexpr std::uint64_t kClockOffsetStep = 1234567890123;

DeviceModel::DeviceModel(const ModelOptions& options, std::shared_ptr<const DeviceClock> clock)
    : clock_(std::move(clock)),
      mdsGroups_(std::make_unique<MdsGroups>(kClockbase)),
      mdsLogic_(std::make_unique<MdsDeviceLogic>(kClockbase)) {
  propertyNodes_ = options.propertyNodes;
  addNodes(-1, "/qv/");
  for (const std::string& description : options.devices) {
    addDevice(description, options.fifoPlay);
  }
  syncNodes_ = std::make_unique<SyncNodes>(*this);
  const Version version = Version::fromRevision(options.revision);
  nodes_[idOf("/qv/about/revision")].value = std::int64_t{options.revision};
  nodes_[idOf("/qv/about/version")].value =
      std::to_string(version.major) + "." + std::to_string(version.minor);
  for (const std::string& assignment : options.properties) {
    const std::size_t slash = assignment.find('/');
    const std::size_t equals = assignment.find('=', slash == std::string::npos ? 0 : slash);
    if (slash == std::string::npos || equals == std::string::npos) {
      throw std::invalid_argument("Property '" + assignment + "' is not SERIAL/PATH=VALUE.");
    }
    std::size_t used = 0;
    double value = 0;
    try {
      value = std::stod(assignment.substr(equals + 1), &used);
    } catch (const std::logic_error&) {
    }
    if (used == 0 || used != assignment.size() - equals - 1) {
      throw std::invalid_argument("Property '" + assignment + "' has no number after '='.");
    }
    setProperty(assignment.substr(0, slash), assignment.substr(slash + 1, equals - slash - 1),
                value);
  }
  for (Node& node : nodes_) {
    if (node.rule == Rule::rate) {
      node.value = options.demodRate;
    }
    node.value = constrain(node, node.value);
  }
  for (const std::string& text : options.beats) {
    const auto [serial, numbers] = parseDeviceNumbers(text, "SERIAL:HZ,AMPLITUDE", 2, 2);
    setBeat(serial, numbers[0], numbers[1]);
  }
  for (const std::string& text : options.resonators) {
    const auto [serial, numbers] =
        parseDeviceNumbers(text, "SERIAL:F0,Q,AMPLITUDE[,NOISE]", 3, 4);
    setResonator(serial, {numbers[0], numbers[1], numbers[2], numbers.size() > 3 ? numbers[3] : 0});
  }
  for (const Device& device : devices_) {
    setTriggerPeriod(device.serial, options.triggerPeriod);
  }
  updateConnectedList();
}

DeviceModel::~DeviceModel() = default;

void DeviceModel::addDevice(const std::string& description,
                            const std::vector<std::string>& fifoPlay) {
  std::vector<std::string> fields;
  boost::algorithm::split(fields, description, boost::algorithm::is_any_of(":"));
  if (fields.size() > 3) {
    throw std::invalid_argument("Device '" + description +
                                "' is not SERIAL[:MODEL[:OPTION+OPTION...]].");
  }
  const DeviceSerial serial(fields[0]);
  const std::string branch = serial.toLowercaseString();
  if (std::any_of(devices_.begin(), devices_.end(),
                  [&](const Device& device) { return device.serial == branch; })) {
    throw std::invalid_argument("Device '" + branch + "' is listed twice.");
  }
  const ModelRow& modelRow = fields.size() > 1 && !fields[1].empty() ? modelNamed(fields[1])
                                                                  : defaultModel(serial.number());
  const std::string options = fields.size() > 2 ? optionsOf(fields[2], branch) : modelRow.options;
  Device added;
  added.serial = branch;
  added.connected = true;
  added.modelRow = &modelRow;
  added.options = options;
  added.offset = devices_.size() * kClockOffsetStep;
  // Every model's clock base is a whole multiple of the server's.
  added.ratio = static_cast<std::uint64_t>(modelRow.clockbase / kClockbase);
  devices_.push_back(std::move(added));
  const int device = static_cast<int>(devices_.size() - 1);
  const std::string prefix = "/" + branch + "/";
  addNodes(device, prefix,
           std::find(fifoPlay.begin(), fifoPlay.end(), branch) != fifoPlay.end());
  const std::pair<const char*, NodeValue> values[] = {
      {"features/serial", branch},
      {"features/devtype", std::string(modelRow.name)},
      {"features/options", options},
      {"clockbase", modelRow.clockbase},
      {"system/properties/timebase", 1 / modelRow.clockbase},
      {"system/properties/maxdemodrate", modelRow.maxDemodRate},
      {"system/clocks/sampleclock/freq",
       modelRow.family == family::norax ? kNoraxSampleClock : modelRow.clockbase},
  };
  for (const auto& [path, value] : values) {
    nodes_[idOf(prefix + path)].value = value;
  }
  if (propertyNodes_) {
    for (const NodeTemplate& entry : kPropertyNodes) {
      const std::string path(entry.path);
      const double limit = modelLimit(modelRow, path.substr(path.rfind('/') + 1));
      nodes_[idOf(prefix + path)].value =
          entry.kind == NodeKind::integer ? NodeValue(static_cast<std::int64_t>(limit))
                                          : NodeValue(limit);
    }
  }
}

void DeviceModel::addNodes(int device, const std::string& prefix, bool fifoPlay) {
  const ModelRow* modelRow = device < 0 ? nullptr : devices_[device].modelRow;
  const auto add = [&](const auto& table) {
    for (const NodeTemplate& entry : table) {
      const int channels = entry.channels > 0 ? entry.channels : modelRow->counts[-entry.channels - 1];
      for (int channel = 0; channel < channels; ++channel) {
        Node node{prefix + channelPath(entry.path, channel),
                  entry.kind,
                  entry.access,
                  entry.rule,
                  entry.min,
                  entry.max,
                  device,
                  entry.unit,
                  entry.description,
                  initialValue(entry.kind, entry.initial)};
        ids_.emplace(node.path, nodes_.size());
        nodes_.push_back(std::move(node));
      }
    }
  };
  if (device < 0) {
    add(kServerNodes);
    return;
  }
  add(kDeviceNodes);
  if (propertyNodes_) {
    add(kPropertyNodes);
  }
  if (modelRow->extended) {
    add(kExtendedNodes);
  }
  if (modelRow->vectors) {
    add(kVectorNodes);
  }
  const auto addOfFamily = [&](const auto& table) {
    std::vector<NodeTemplate> familyNodes;
    for (const FamilyNodeTemplate& entry : table) {
      if ((entry.families & modelRow->family) != 0) {
        familyNodes.push_back(entry.node);
      }
    }
    add(familyNodes);
  };
  addOfFamily(kSyncNodes);
  addOfFamily(kRawClockNodes);
  if (modelRow->extended) {
    add(kAutomaticNodes);
  }
  std::vector<NodeTemplate> optionNodes;
  bool impedance = false;
  bool awgOption = false;
  for (const std::string& text : parseDeviceOptions(devices_[device].options)) {
    const std::optional<DeviceOption> option = findDeviceOption(text);
    impedance = impedance || option == DeviceOption::imp;
    awgOption = awgOption || option == DeviceOption::awg;
    for (const OptionNodeTemplate& entry : kOptionNodes) {
      if (option == entry.option) {
        optionNodes.push_back(entry.node);
      }
    }
  }
  add(optionNodes);
  if (impedance) {
    addOfFamily(kImpedanceNodes);
  }
  std::vector<NodeTemplate> awgNodes;
  int waveCores = 1;
  for (const AwgCores& entry : kAwgCores) {
    if (std::string(entry.model) != modelRow->name || (entry.needsAwgOption && !awgOption)) {
      continue;
    }
    if (modelRow->family == family::norax) waveCores = entry.cores;
    for (int row = 0; row < kAwgCoreNodeCount; ++row) {
      awgNodes.push_back(kAwgCoreNodes[entry.branch * kAwgCoreNodeCount + row]);
      awgNodes.back().channels = entry.cores;
    }
  }
  std::vector<NodeTemplate> waveNodes(std::begin(kAwgWaveNodes), std::end(kAwgWaveNodes));
  for (NodeTemplate& node : waveNodes) node.channels = waveCores;
  add(waveNodes);
  if (!awgNodes.empty()) {
    add(kAwgDeviceNodes);
    add(awgNodes);
  }
  if (modelRow->family == family::norax) {
    add(kNoraxAwgNodes);
    if (fifoPlay) add(kFifoPlayNodes);
  }
}

std::string DeviceModel::modelTable() {
  std::string table =
      "  model   demods oscs sigins sigouts auxins cnts synths  clockbase  options\n";
  for (const ModelRow& modelRow : kModels) {
    char line[160];
    std::snprintf(line, sizeof(line), "  %-7s %6d %4d %6d %7d %6d %4d %6d  %9.4g  %s\n",
                  modelRow.name, modelRow.counts[0], modelRow.counts[1], modelRow.counts[2], modelRow.counts[3],
                  modelRow.counts[4], modelRow.counts[5], modelRow.counts[6], modelRow.clockbase,
                  boost::algorithm::replace_all_copy(std::string(modelRow.options), "\n", "+").c_str());
    table += line;
  }
  return table;
}

std::uint64_t DeviceModel::deviceNow(int device) const {
  const std::uint64_t ticks = clock_->now();
  return device < 0 ? ticks : deviceTicksAt(device, ticks);
}

// Offset and drift wrap modulo 2^64 like the clock itself, so that a clock
// loaded or drifting backwards needs no signed arithmetic.
std::uint64_t DeviceModel::deviceTicksAt(int device, std::uint64_t serverTicks) const {
  const Device& d = devices_[device];
  const double drifted =
      d.drift * (static_cast<double>(serverTicks) - static_cast<double>(d.driftFrom)) / kClockbase;
  return d.offset + serverTicks * d.ratio +
         static_cast<std::uint64_t>(static_cast<std::int64_t>(std::llround(drifted)));
}

std::uint64_t DeviceModel::now(NodeId id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return deviceNow(nodes_.at(id).device);
}

std::uint64_t DeviceModel::deviceNow(const std::string& serial) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return deviceNow(deviceIndex(serial));
}

void DeviceModel::advanceLocked() {
  mdsGroups_->advance(*syncNodes_);
  mdsLogic_->advance(*syncNodes_);
}


NodeId DeviceModel::idOf(const std::string& path) const { return ids_.at(path); }

const std::string& DeviceModel::path(NodeId id) const { return nodes_.at(id).path; }
NodeKind DeviceModel::kind(NodeId id) const { return nodes_.at(id).kind; }
bool DeviceModel::readable(NodeId id) const { return (nodes_.at(id).access & kRead) != 0; }
bool DeviceModel::isStream(NodeId id) const { return isStreamKind(nodes_.at(id).kind); }

bool DeviceModel::visible(NodeId id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return visibleLocked(nodes_.at(id));
}

bool DeviceModel::visibleLocked(const Node& node) const {
  return node.device < 0 || devices_[node.device].connected;
}

bool DeviceModel::passes(NodeId id, std::uint32_t flags, const SubscribedTest& subscribed) const {
  using namespace list_flags;
  const Node& node = nodes_[id];
  const bool stream = isStreamKind(node.kind);
  const bool setting = node.access == kReadWrite && !stream;
  return visibleLocked(node) && (!(flags & settingsOnly) || setting) &&
         (!(flags & streamingOnly) || stream) && (!(flags & subscribedOnly) || subscribed(id)) &&
         (!(flags & baseChannel) || isBaseChannel(node.path)) &&
         (!(flags & getOnly) || (node.access & kRead) != 0) &&
         (!(flags & excludeStreaming) || !stream) &&
         (!(flags & excludeVectors) || node.kind != NodeKind::vector);
}

// A listing names, for every node that the expression matches (a branch or
// a leaf), the levels below it: the next level only, or all of them with the
// recursive flag. Leaves that the flags exclude take no part, nor do the
// branches that hold no other leaf.
DeviceModel::Listing DeviceModel::makeListing(const std::string& expression, std::uint32_t flags,
                                              const SubscribedTest& subscribed,
                                              const NodeFilter& filter) const {
  Listing listing;
  const std::string normalized = normalizeExpression(expression);
  if (!isValidPathExpression(normalized)) {
    return listing;
  }
  const bool root = normalized == "/";
  const boost::regex pattern = makeWildcardPattern(root ? "" : normalized, false);
  const bool recursive = (flags & list_flags::recursive) != 0;
  const bool leavesOnly = (flags & list_flags::leavesOnly) != 0;
  const bool absolute = (flags & list_flags::absolute) != 0;
  std::unordered_set<std::string> seen;
  std::lock_guard<std::mutex> lock(mutex_);
  for (NodeId id = 0; id < nodes_.size(); ++id) {
    if (!passes(id, flags, subscribed) || (filter && !filter(id))) {
      continue;
    }
    const std::vector<std::string> levels = levelsOf(nodes_[id].path);
    std::vector<std::string> prefixes{""};
    for (const std::string& level : levels) {
      prefixes.push_back(prefixes.back() + "/" + level);
    }
    bool leafListed = false;
    for (std::size_t matched = 0; matched < prefixes.size(); ++matched) {
      if (matched == 0 ? !root : !boost::regex_match(prefixes[matched], pattern)) {
        continue;
      }
      const std::size_t first = std::min(matched + 1, levels.size());
      const std::size_t last = recursive ? levels.size() : first;
      for (std::size_t depth = first; depth <= last; ++depth) {
        if (depth < levels.size() && leavesOnly) {
          continue;
        }
        const std::string& full = prefixes[depth];
        const std::string name = absolute           ? full
                                 : depth == matched ? levels.back()
                                                    : full.substr(prefixes[matched].size() + 1);
        if (seen.insert(name).second) {
          listing.names.push_back(name);
        }
        leafListed = leafListed || depth == levels.size();
      }
    }
    if (leafListed) {
      listing.leaves.push_back(id);
    }
  }
  return listing;
}

std::vector<NodeId> DeviceModel::find(const std::string& expression,
                                      const NodeFilter& filter) const {
  const std::string normalized = normalizeExpression(expression);
  if (!containsWildcard(normalized)) {
    const auto found = ids_.find(normalized);
    if (found != ids_.end()) {
      return visible(found->second) && (!filter || filter(found->second))
                 ? std::vector<NodeId>{found->second}
                 : std::vector<NodeId>{};
    }
  }
  return makeListing(normalized, list_flags::recursive | list_flags::leavesOnly,
                     [](NodeId) { return false; }, filter)
      .leaves;
}

std::vector<std::string> DeviceModel::list(const std::string& expression, std::uint32_t flags,
                                           const SubscribedTest& subscribed,
                                           const NodeFilter& filter) const {
  std::vector<std::string> names = makeListing(expression, flags, subscribed, filter).names;
  for (std::string& name : names) {
    boost::algorithm::to_upper(name);
  }
  return names;
}

std::vector<NodeId> DeviceModel::listLeaves(const std::string& expression, std::uint32_t flags,
                                            const SubscribedTest& subscribed,
                                            const NodeFilter& filter) const {
  return makeListing(expression, flags, subscribed, filter).leaves;
}

std::string DeviceModel::describe(const std::vector<NodeId>& ids) const {
  nlohmann::ordered_json members = nlohmann::ordered_json::object();
  for (NodeId id : ids) {
    const Node& node = nodes_.at(id);
    std::string properties = node.access == kRead    ? "Read"
                             : node.access == kWrite ? "Write"
                                                     : "Read, Write, Setting";
    if (isStreamKind(node.kind)) {
      properties += ", Stream";
    }
    members[node.path] = {{"Node", node.path},
                          {"Description", node.description},
                          {"Properties", properties},
                          {"Type", nameOf(node.kind).type},
                          {"Unit", node.unit}};
  }
  return members.dump();
}

Reading DeviceModel::read(NodeId id) {
  const Node& node = nodes_.at(id);
  std::lock_guard<std::mutex> lock(mutex_);
  advanceLocked();
  if (node.kind == NodeKind::time) {
    const std::uint64_t now = deviceNow(node.device);
    return {static_cast<std::int64_t>(now), now};
  }
  if (elfUploads_.count(id) != 0) {
    advanceElfUpload(id);
  }
  return {node.value, node.timestamp};
}

void DeviceModel::advanceElfUpload(NodeId id) {
  Node& node = nodes_[id];
  const std::optional<double> stall = devices_[node.device].elfProgressStall;
  const double now = std::holds_alternative<double>(node.value) ? std::get<double>(node.value) : 0;
  double next = std::min(now + kElfProgressStep, 100.0);
  if (stall && !(next < *stall)) {
    next = *stall;
  }
  if (!(std::isnan(next) && std::isnan(now)) && next != now) {
    setValue(node, next);
  }
  if (next == 100.0) {
    elfUploads_.erase(id);
  }
}

void DeviceModel::stallElfProgress(const std::string& serial, std::optional<double> at) {
  std::lock_guard<std::mutex> lock(mutex_);
  devices_[deviceIndex(serial)].elfProgressStall = at;
}

double DeviceModel::property(int device, const char* name) const {
  const auto id = ids_.find("/" + devices_[device].serial + "/system/properties/" + name);
  // Without the node (an outdated server) the device keeps its model's limit.
  return id != ids_.end() ? number(id->first) : modelLimit(*devices_[device].modelRow, name);
}

double DeviceModel::applyRule(const Node& node, double value) const {
  if (std::isnan(value)) {
    throw ModelError(result::invalidArgument,
                     "Value 'nan' for node '" + node.path + "' is not a number.");
  }
  switch (node.rule) {
    case Rule::clamp:
      return std::clamp(value, node.min, node.max);
    case Rule::oscillator:
      return std::clamp(value, 0.0, devices_[node.device].modelRow->counts[1] - 1.0);
    case Rule::frequency: {
      const double max = property(node.device, "maxfreq");
      const double min = property(node.device, "negativefreq") != 0 ? -max
                                                                      : property(node.device, "minfreq");
      return std::clamp(value, std::min(min, max), max);
    }
    case Rule::rate: {
      const Device& device = devices_[node.device];
      const double clockbase = device.modelRow->clockbase;
      const double maxRate = property(node.device, "maxdemodrate");
      // Vector devices space their samples in whole maximum-rate samples.
      const double step = device.modelRow->vectors ? std::round(clockbase / maxRate) : 1.0;
      const double least = std::ceil(clockbase / maxRate / step - 1e-9);
      const double steps =
          std::round(clockbase / std::clamp(value, std::min(node.min, maxRate), maxRate) / step);
      return clockbase / (step * std::max({1.0, least, steps}));
    }
    case Rule::timeConstant: {
      const HwTimeConstant filter(devices_[node.device].modelRow->filterFamily);
      const double longest = property(node.device, "maxtimeconstant");
      return std::clamp(filter.toTimeConstant(filter.toRegister(value)),
                        std::min(property(node.device, "mintimeconstant"), longest), longest);
    }
    default:
      return value;
  }
}

NodeValue DeviceModel::constrain(const Node& node, const NodeValue& value) const {
  const auto mismatch = [&] {
    return ModelError(result::notSupported, std::string("Writing ") + valueName(value) +
                                                " to the " + nameOf(node.kind).type + " node '" +
                                                node.path + "' is not supported.");
  };
  const bool number =
      std::holds_alternative<std::int64_t>(value) || std::holds_alternative<double>(value);
  switch (node.kind) {
    case NodeKind::integer: {
      if (!number) {
        throw mismatch();
      }
      if (const auto* integer = std::get_if<std::int64_t>(&value);
          integer && node.rule == Rule::none) {
        return *integer;
      }
      const double wanted = std::holds_alternative<double>(value)
                                ? std::get<double>(value)
                                : static_cast<double>(std::get<std::int64_t>(value));
      return static_cast<std::int64_t>(std::llround(applyRule(node, wanted)));
    }
    case NodeKind::real:
      if (!number) {
        throw mismatch();
      }
      return applyRule(node, std::holds_alternative<double>(value)
                                 ? std::get<double>(value)
                                 : static_cast<double>(std::get<std::int64_t>(value)));
    case NodeKind::complex:
    case NodeKind::text:
    case NodeKind::vector: {
      constexpr NodeKind kinds[] = {NodeKind::integer, NodeKind::real, NodeKind::complex,
                                    NodeKind::text, NodeKind::vector};
      if (kinds[value.index()] != node.kind) {
        throw mismatch();
      }
      return value;
    }
    default:
      return value;
  }
}

bool DeviceModel::refused(const Node& node) const {
  return std::any_of(refusedPaths_.begin(), refusedPaths_.end(), [&](const std::string& path) {
    return node.path == path || boost::algorithm::starts_with(node.path, path + "/");
  });
}

NodeValue DeviceModel::write(NodeId id, const NodeValue& value, ClientId client) {
  Node& node = nodes_.at(id);
  if ((node.access & kWrite) == 0) {
    throw ModelError(result::readOnly, "Node '" + node.path + "' is read-only.");
  }
  std::lock_guard<std::mutex> lock(mutex_);
  advanceLocked();
  if (refused(node)) {
    throw ModelError(result::commandFailed, "The device refused the set of node '" + node.path + "'.");
  }
  NodeValue taken = constrain(node, value);
  setValue(node, taken);
  const std::string device = deviceOf(node.path);
  if (node.kind == NodeKind::vector && boost::algorithm::ends_with(node.path, kElfData)) {
    const NodeId progress = idOf(branchOf(node.path) + kElfProgress);
    setValue(nodes_[progress], 0.0);
    elfUploads_[progress] = true;
  }
  if (boost::algorithm::starts_with(node.path, device + kRawFreqLimits)) {
    // The limits written take effect at once.
    setValue(nodes_[idOf(device + kFreqLimitsInForce + node.path.substr(device.size() + std::strlen(kRawFreqLimits)))],
             taken);
  }
  if (node.path == device + kEchoWrite) {
    setValue(nodes_[idOf(device + kEchoRead)], taken);
  } else if (node.path == device + kSampleClock) {
    if (const auto raw = ids_.find(device + kRawSampleClock); raw != ids_.end()) {
      setValue(nodes_[raw->second], taken);
    }
  } else if (node.path == device + kDioOutput || node.path == device + kDioDrive) {
    updateDioInput(device);
  }
  if (node.device >= 0) {
    updateFilters(node.device);
    mdsLogic_->written(*syncNodes_, syncNodes_->devices()[node.device],
                       node.path.substr(device.size()), taken);
  } else if (MdsGroups::isGroupNode(node.path)) {
    mdsGroups_->written(*syncNodes_, node.path, taken, client);
  }
  return taken;
}

void DeviceModel::store(const std::string& path, const NodeValue& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = ids_.find(normalizeExpression(path));
  if (found == ids_.end()) {
    throw std::invalid_argument("No node '" + path + "' to store a value in.");
  }
  setValue(nodes_[found->second], value);
}

ClientId DeviceModel::newClient() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ++lastClient_;
}

void DeviceModel::clientGone(ClientId client) {
  std::lock_guard<std::mutex> lock(mutex_);
  mdsGroups_->clientGone(*syncNodes_, client);
}

void DeviceModel::setMdsGroupTiming(double claimDelay, double keepAliveLimit) {
  std::lock_guard<std::mutex> lock(mutex_);
  mdsGroups_->setTiming(claimDelay, keepAliveLimit);
}

std::optional<ClientId> DeviceModel::mdsGroupHolder(int group) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mdsGroups_->holder(group);
}

void DeviceModel::setMdsTiming(const MdsTiming& timing) {
  std::lock_guard<std::mutex> lock(mutex_);
  mdsLogic_->setTiming(timing);
}

void DeviceModel::setMdsFaults(const std::string& serial, const MdsFaults& faults) {
  std::lock_guard<std::mutex> lock(mutex_);
  mdsLogic_->setFaults(*syncNodes_, DeviceSerial(serial).toLowercaseString(), faults);
}

void DeviceModel::setTriggerWiring(const std::vector<std::pair<std::string, std::string>>& links) {
  std::vector<std::pair<std::string, std::string>> serials;
  for (const auto& [from, to] : links) {
    serials.emplace_back(DeviceSerial(from).toLowercaseString(),
                         DeviceSerial(to).toLowercaseString());
  }
  std::lock_guard<std::mutex> lock(mutex_);
  mdsLogic_->setWiring(serials);
}

void DeviceModel::setValue(Node& node, NodeValue value) {
  node.value = std::move(value);
  node.timestamp = deviceNow(node.device);
  node.changedAt = ++changeCount_;
}

void DeviceModel::setProperty(const std::string& serial, const std::string& property,
                              double value) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string branch = DeviceSerial(serial).toLowercaseString();
  const auto device = std::find_if(devices_.begin(), devices_.end(),
                                   [&](const Device& d) { return d.serial == branch; });
  const auto node = ids_.find("/" + branch + "/system/properties/" +
                              boost::algorithm::to_lower_copy(property));
  if (device == devices_.end() || node == ids_.end()) {
    throw std::invalid_argument("Device '" + serial + "' has no property '" + property + "'.");
  }
  // Limits and rates of zero would leave no setting a value to take.
  const std::string name = boost::algorithm::to_lower_copy(property);
  const bool zeroTaken = name == "minfreq" || name == "negativefreq";
  if (!(value > 0 || (zeroTaken && value == 0)) || !std::isfinite(value)) {
    throw std::invalid_argument("Property '" + property + "' of device '" + serial +
                                "' cannot be '" + std::to_string(value) + "'.");
  }
  Node& changed = nodes_[node->second];
  setValue(changed, changed.kind == NodeKind::integer
                        ? NodeValue(static_cast<std::int64_t>(std::llround(value)))
                        : NodeValue(value));
  for (Node& setting : nodes_) {
    if (setting.device == changed.device &&
        (setting.rule == Rule::frequency || setting.rule == Rule::rate ||
         setting.rule == Rule::timeConstant)) {
      NodeValue taken = constrain(setting, setting.value);
      if (!(taken == setting.value)) {
        setValue(setting, std::move(taken));
      }
    }
  }
  updateFilters(changed.device);
}

int DeviceModel::deviceIndex(const std::string& serial) const {
  const std::string branch = DeviceSerial(serial).toLowercaseString();
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    if (devices_[i].serial == branch) {
      return static_cast<int>(i);
    }
  }
  throw std::invalid_argument("Device '" + serial + "' is not simulated.");
}

void DeviceModel::setResonator(const std::string& serial, const Resonator& resonator) {
  if (!(resonator.centerFrequency > 0) || !(resonator.q > 0) || !(resonator.noiseDensity >= 0)) {
    throw std::invalid_argument("A resonator needs a positive centre frequency and quality "
                                "factor and a noise density of 0 or more, not '" +
                                std::to_string(resonator.centerFrequency) + "', '" +
                                std::to_string(resonator.q) + "' and '" +
                                std::to_string(resonator.noiseDensity) + "'.");
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const int device = deviceIndex(serial);
  devices_[device].resonator = resonator;
  devices_[device].filters.clear();
  updateFilters(device);
}

void DeviceModel::setBeat(const std::string& serial, double frequency, double amplitude) {
  std::lock_guard<std::mutex> lock(mutex_);
  Device& device = devices_[deviceIndex(serial)];
  device.beatFrequency = frequency;
  device.beatAmplitude = amplitude;
}

void DeviceModel::setTriggerPeriod(const std::string& serial, double seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  Device& device = devices_[deviceIndex(serial)];
  if (!(seconds >= 0) || !std::isfinite(seconds)) {
    throw std::invalid_argument("A trigger period is 0 or more seconds, not '" +
                                std::to_string(seconds) + "'.");
  }
  device.triggerTicks = static_cast<std::uint64_t>(std::llround(seconds * device.modelRow->clockbase));
}

// Each demodulator measures the resonator at its reference frequency; a
// change of what it measures, or of its filter, starts a new step of the
// filter's output from where the previous one has brought it.
void DeviceModel::updateFilters(int device) {
  Device& d = devices_[device];
  if (!d.resonator) {
    return;
  }
  const std::string branch = "/" + d.serial + "/";
  const std::uint64_t now = deviceNow(device);
  const int demods = d.modelRow->counts[0];
  d.filters.resize(demods, {{0, 0, 0}, {0, 0, 0}, 0, 0, 0, 0, 0});
  for (int demod = 0; demod < demods; ++demod) {
    const std::string prefix = branch + "demods/" + std::to_string(demod) + "/";
    const auto oscillator = static_cast<std::int64_t>(number(prefix + "oscselect"));
    const double frequency = number(branch + "oscs/" + std::to_string(oscillator) + "/freq") *
                             number(prefix + "harmonic");
    const std::complex<double> measured = responseAt(*d.resonator, frequency) *
                                          std::polar(1.0, -number(prefix + "phaseshift") * kPi / 180);
    const auto order = static_cast<std::uint64_t>(number(prefix + "order"));
    const double timeConstant = number(prefix + "timeconstant");
    FilterHistory& history = d.filters[demod];
    if (history.order == 0) {
      history = {{measured, measured, 0}, {measured, measured, 0}, order, timeConstant,
                 frequency, frequency, 0};
      continue;
    }
    if (frequency != history.frequency) {
      history.previousFrequency = history.frequency;
      history.frequency = frequency;
      history.frequencyChangedAt = now;
    }
    if (measured == history.latest.to && order == history.order &&
        timeConstant == history.timeConstant) {
      continue;
    }
    const std::complex<double> reached =
        filtered(history.latest, history.order, history.timeConstant, d.modelRow->clockbase, now);
    history = {history.latest,     {reached, measured, now},   order,
               timeConstant,       history.frequency,          history.previousFrequency,
               history.frequencyChangedAt};
  }
}

void DeviceModel::refuseSets(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  refusedPaths_.push_back(normalizeExpression(path));
}

void DeviceModel::allowSets() {
  std::lock_guard<std::mutex> lock(mutex_);
  refusedPaths_.clear();
}

std::uint64_t DeviceModel::changeCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  advanceLocked();
  return changeCount_;
}

std::uint64_t DeviceModel::changedAt(NodeId id) {
  std::lock_guard<std::mutex> lock(mutex_);
  advanceLocked();
  return nodes_.at(id).changedAt;
}

bool DeviceModel::connectDevice(const std::string& serial) { return setConnected(serial, true); }
bool DeviceModel::disconnectDevice(const std::string& serial) {
  return setConnected(serial, false);
}

bool DeviceModel::setConnected(const std::string& serial, bool connected) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto device = std::find_if(devices_.begin(), devices_.end(),
                                   [&](const Device& d) { return d.serial == serial; });
  if (device == devices_.end()) {
    return false;
  }
  if (device->connected != connected) {
    device->connected = connected;
    updateConnectedList();
  }
  return true;
}

void DeviceModel::updateConnectedList() {
  std::vector<std::string> serials;
  for (const Device& device : devices_) {
    if (device.connected) {
      serials.push_back(device.serial);
    }
  }
  setValue(nodes_[idOf("/qv/devices/connected")], boost::algorithm::join(serials, ","));
}

double DeviceModel::number(const std::string& path) const { return number(nodes_[idOf(path)]); }

double DeviceModel::number(const Node& node) const {
  const NodeValue& value = node.value;
  return std::holds_alternative<double>(value) ? std::get<double>(value)
                                               : static_cast<double>(std::get<std::int64_t>(value));
}

void DeviceModel::updateDioInput(const std::string& device) {
  const auto drive = static_cast<std::uint32_t>(number(device + kDioDrive));
  std::uint32_t mask = 0;
  for (int byte = 0; byte < 4; ++byte) {
    if ((drive & (1u << byte)) != 0) {
      mask |= 0xFFu << (8 * byte);
    }
  }
  const auto output = static_cast<std::uint32_t>(number(device + kDioOutput));
  const std::int64_t input = output & mask;
  Node& node = nodes_[idOf(device + kDioInput)];
  if (!(node.value == NodeValue(input))) {
    setValue(node, input);
  }
}

DemodState DeviceModel::demodState(NodeId sampleNode) const {
  return demodState(demodSources(sampleNode));
}

DemodSources DeviceModel::demodSources(NodeId sampleNode) const {
  const Node& node = nodes_.at(sampleNode);
  const std::string demod = branchOf(node.path);
  const std::string device = deviceOf(node.path);
  auto optionalId = [this](const std::string& path) -> std::optional<NodeId> {
    const auto found = ids_.find(path);
    return found != ids_.end() ? std::optional<NodeId>(found->second) : std::nullopt;
  };
  DemodSources sources{sampleNode,
                       node.device,
                       idOf(demod + "enable"),
                       idOf(demod + "rate"),
                       idOf(demod + "oscselect"),
                       idOf(demod + "harmonic"),
                       idOf(demod + "phaseshift"),
                       idOf(demod + "order"),
                       idOf(demod + "timeconstant"),
                       idOf(device + kDioInput),
                       idOf(device + "auxins/0/values/0"),
                       idOf(device + "auxins/0/values/1"),
                       optionalId(demod + "sinc"),
                       optionalId("/" + devices_[node.device].serial + "/system/properties/maxdemodrate"),
                       {},
                       std::stoul(levelsOf(node.path).at(2))};
  while (const auto frequency = optionalId(
             device + "oscs/" + std::to_string(sources.oscillatorFrequencies.size()) + "/freq")) {
    sources.oscillatorFrequencies.push_back(*frequency);
  }
  return sources;
}

void DeviceModel::demodLooks(const std::vector<const DemodSources*>& sources,
                             std::vector<DemodLook>& looks) const {
  looks.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  for (const DemodSources* demod : sources) {
    const bool visible = demod->device < 0 || devices_[demod->device].connected;
    looks.push_back({visible && number(nodes_[demod->enable]) != 0, deviceNow(demod->device)});
  }
}

DemodState DeviceModel::demodState(const DemodSources& sources) const {
  const Node& node = nodes_.at(sources.sample);
  const Device& d = devices_[node.device];
  const ModelRow& modelRow = *d.modelRow;
  std::lock_guard<std::mutex> lock(mutex_);
  auto value = [this](NodeId id) { return number(nodes_[id]); };
  const auto oscillator = static_cast<std::int64_t>(value(sources.oscselect));
  // An oscillator the device lacks fails as its path would.
  const double oscillatorFrequency =
      oscillator >= 0 && static_cast<std::size_t>(oscillator) < sources.oscillatorFrequencies.size()
          ? value(sources.oscillatorFrequencies[static_cast<std::size_t>(oscillator)])
          : number(deviceOf(node.path) + "oscs/" + std::to_string(oscillator) + "/freq");
  const double maxDemodRate = sources.maxDemodRate ? value(*sources.maxDemodRate)
                                                   : modelLimit(modelRow, "maxdemodrate");
  DemodState state{
      visibleLocked(node) && value(sources.enable) != 0,
      static_cast<std::uint64_t>(std::llround(modelRow.clockbase / value(sources.rate))),
      oscillatorFrequency * value(sources.harmonic),
      value(sources.phaseshift) * kPi / 180,
      static_cast<std::uint32_t>(value(sources.dioInput)),
      value(sources.auxin0),
      value(sources.auxin1),
      modelRow.clockbase,
      static_cast<std::uint64_t>(std::llround(modelRow.clockbase / maxDemodRate)),
      modelRow.vectors,
      d.beatFrequency,
      d.beatAmplitude,
      false,
      {},
      {},
      static_cast<std::uint64_t>(value(sources.order)),
      value(sources.timeconstant),
      0,
      0,
      d.triggerTicks};
  if (d.resonator) {
    const FilterHistory& history = d.filters.at(sources.filter);
    const DemodulatorFilter filter{state.order};
    state.measures = true;
    state.earlier = history.earlier;
    state.latest = history.latest;
    state.previousFrequency = history.previousFrequency;
    state.frequencyChangedAt = history.frequencyChangedAt;
    // Without the sinc filter the component at twice the frequency passes
    // the filter as much as its response there lets it.
    const double ripple = 2 * kPi * 2 * std::abs(state.frequency) * state.timeConstant;
    state.ripple = sources.sinc && value(*sources.sinc) != 0
                       ? 0
                       : std::pow(1 + ripple * ripple, -0.5 * state.order);
    state.noise = d.resonator->noiseDensity *
                  std::sqrt(filter.timeConstantToBandwidthNep(state.timeConstant));
  }
  return state;
}

// The sample phase is the reference's own. Without a resonator the input
// rotates against the reference at the beat frequency. Both advance by one
// rotation per sample, so a block costs no trigonometry per sample.
void DeviceModel::makeDemodSamples(const DemodState& state, std::uint64_t firstTimestamp,
                                   QVDemodSample* samples, std::size_t count) const {
  const double seconds = static_cast<double>(firstTimestamp) / state.clockbase;
  const double step = static_cast<double>(state.ticksPerSample) / state.clockbase;
  std::complex<double> input =
      std::polar(state.beatAmplitude, state.phase + 2 * kPi * state.beatFrequency * seconds);
  const std::complex<double> inputStep = std::polar(1.0, 2 * kPi * state.beatFrequency * step);
  double phase = std::remainder(2 * kPi * state.frequency * seconds, 2 * kPi);
  const double phaseStep = std::remainder(2 * kPi * state.frequency * step, 2 * kPi);
  for (std::size_t i = 0; i < count; ++i) {
    QVDemodSample& sample = samples[i];
    sample.timestamp = firstTimestamp + i * state.ticksPerSample;
    sample.x = input.real();
    sample.y = input.imag();
    sample.frequency =
        sample.timestamp < state.frequencyChangedAt ? state.previousFrequency : state.frequency;
    sample.phase = phase;
    sample.dio = state.dio;
    sample.trigger = 0;
    sample.auxin0 = state.auxin0;
    sample.auxin1 = state.auxin1;
    input *= inputStep;
    phase += phaseStep;
    if (phase > kPi) {
      phase -= 2 * kPi;
    } else if (phase <= -kPi) {
      phase += 2 * kPi;
    }
  }
  if (state.measures) {
    measure(state, samples, count);
  }
  if (state.triggerTicks != 0) {
    // A rising edge of the trigger input sets bit 0 of the first sample at
    // or after it.
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint64_t t = samples[i].timestamp;
      const std::uint64_t previous = t >= state.ticksPerSample ? t - state.ticksPerSample : 0;
      samples[i].trigger = t / state.triggerTicks != previous / state.triggerTicks || t == 0;
    }
  }
}

// The filter's output after the steps of its input; once a step has
// settled for good the output is its final value, which costs nothing per
// sample but the ripple and the noise when they are on.
void DeviceModel::measure(const DemodState& state, QVDemodSample* samples, std::size_t count) {
  const double settled =
      DemodulatorFilter{state.order}.settlingTimeFactor(1e-15) * state.timeConstant;
  const auto settledTicks = static_cast<std::uint64_t>(settled * state.clockbase);
  std::mt19937_64 random(samples[0].timestamp);
  std::normal_distribution<double> normal(0.0, state.noise);
  for (std::size_t i = 0; i < count; ++i) {
    QVDemodSample& sample = samples[i];
    const FilterStep& step = sample.timestamp < state.latest.at ? state.earlier : state.latest;
    std::complex<double> value =
        sample.timestamp >= step.at && sample.timestamp - step.at >= settledTicks
            ? step.to
            : filtered(step, state.order, state.timeConstant, state.clockbase, sample.timestamp);
    if (state.ripple != 0) {
      value += state.ripple * std::conj(value) * std::polar(1.0, -2 * sample.phase);
    }
    if (state.noise != 0) {
      value += std::complex<double>(normal(random), normal(random));
    }
    sample.x = value.real();
    sample.y = value.imag();
  }
}

ScopeState DeviceModel::scopeState(NodeId wave) const {
  const Node& node = nodes_.at(wave);
  const std::string scope = branchOf(node.path);
  const std::string device = deviceOf(node.path);
  const double clockbase = devices_[node.device].modelRow->clockbase;
  std::lock_guard<std::mutex> lock(mutex_);
  return {visibleLocked(node) && number(scope + "enable") != 0,
          static_cast<std::uint32_t>(number(scope + "time")),
          static_cast<std::uint32_t>(number(scope + "length")),
          static_cast<std::uint32_t>(number(scope + "channel")),
          static_cast<std::uint32_t>(number(scope + "encoding")),
          static_cast<std::uint32_t>(number(scope + "segments/count")),
          static_cast<std::uint64_t>(std::llround(number(scope + "trigholdoff") * clockbase)),
          {number(device + "oscs/0/freq"), number(device + "oscs/1/freq")},
          clockbase};
}

// Counter k counts k + 1 per sample; an aux-input stream carries the
// voltages of its input's two channels; trigger samples carry the digital
// inputs.
PulseState DeviceModel::pulseState(NodeId sampleNode) const {
  const Node& node = nodes_.at(sampleNode);
  const std::string unit = branchOf(node.path);
  const std::string device = deviceOf(node.path);
  const std::string index = levelsOf(node.path).at(2);
  const Device& d = devices_[node.device];
  std::lock_guard<std::mutex> lock(mutex_);
  const bool auxin = node.kind == NodeKind::auxinSample;
  // Trigger samples come at the trigger input's edges where it has a period.
  const bool triggered = node.kind == NodeKind::triggerSample && d.triggerTicks != 0;
  return {triggered ? d.triggerTicks
                    : static_cast<std::uint64_t>(std::llround(d.modelRow->clockbase / kPulseRate)),
          static_cast<std::uint32_t>(std::stoul(index) + 1),
          static_cast<std::uint32_t>(number(device + kDioInput)),
          auxin ? number(unit + "values/0") : 0.0, auxin ? number(unit + "values/1") : 0.0};
}

void DeviceModel::makeCounterSamples(const PulseState& state, std::uint64_t firstTimestamp,
                                     QVCounterSample* samples, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t timestamp = firstTimestamp + i * state.ticksPerSample;
    samples[i] = {timestamp,
                  static_cast<std::uint32_t>(timestamp / state.ticksPerSample) * state.counterStep,
                  0};
  }
}

void DeviceModel::makeTriggerSamples(const PulseState& state, std::uint64_t firstTimestamp,
                                     QVTriggerSample* samples, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t timestamp = firstTimestamp + i * state.ticksPerSample;
    samples[i] = {timestamp, timestamp, 1, 0, 0, state.dio,
                  static_cast<std::uint32_t>(timestamp / state.ticksPerSample), 0};
  }
}

void DeviceModel::makeAuxinSamples(const PulseState& state, std::uint64_t firstTimestamp,
                                   QVAuxInSample* samples, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    samples[i] = {firstTimestamp + i * state.ticksPerSample, state.auxin0, state.auxin1};
  }
}

void DeviceModel::setImpedanceLoad(const std::string& serial, const ImpedanceLoad& load) {
  std::lock_guard<std::mutex> lock(mutex_);
  devices_[deviceIndex(serial)].impedanceLoad = load;
}

// At the rate of the device's first demodulator.
ImpedanceState DeviceModel::impedanceState(NodeId sampleNode) const {
  const Node& node = nodes_.at(sampleNode);
  const std::string device = deviceOf(node.path);
  const Device& d = devices_[node.device];
  std::lock_guard<std::mutex> lock(mutex_);
  return {static_cast<std::uint64_t>(std::max<long long>(
              std::llround(d.modelRow->clockbase / number(device + "demods/0/rate")), 1)),
          number(device + "oscs/0/freq"), d.impedanceLoad};
}

void DeviceModel::makeImpedanceSamples(const ImpedanceState& state, std::uint64_t firstTimestamp,
                                       QVImpedanceSample* samples, std::size_t count) {
  const double omega = 2 * kPi * state.frequency;
  const ImpedanceLoad& load = state.load;
  const std::complex<double> z =
      load.series ? std::complex<double>(load.resistance, omega * load.inductance)
                  : load.resistance / std::complex<double>(1.0, omega * load.resistance * load.capacitance);
  for (std::size_t i = 0; i < count; ++i) {
    QVImpedanceSample sample{};
    sample.timestamp = firstTimestamp + i * state.ticksPerSample;
    sample.realz = z.real();
    sample.imagz = z.imag();
    sample.frequency = state.frequency;
    sample.flags = load.flags;
    samples[i] = sample;
  }
}

PidErrorState DeviceModel::pidErrorState(NodeId errorNode) const {
  const Node& node = nodes_.at(errorNode);
  const std::string pid = node.path.substr(0, node.path.rfind("/stream/") + 1);
  const Device& d = devices_[node.device];
  std::lock_guard<std::mutex> lock(mutex_);
  const double rate = number(pid + "stream/rate");
  const double p = number(pid + "p") - 2.0;
  const double i = (number(pid + "i") - 1000.0) / 500.0;
  const double bowl = p * p + i * i;
  return {static_cast<std::uint64_t>(std::max<long long>(std::llround(d.modelRow->clockbase / rate), 1)),
          0.01 * bowl, 0.01 * (1.0 + bowl)};
}

void DeviceModel::makePidErrorSamples(const PidErrorState& state, std::uint64_t firstTimestamp,
                                      QVDoubleDataTS* samples, std::size_t count) {
  for (std::size_t k = 0; k < count; ++k) {
    const std::uint64_t timestamp = firstTimestamp + k * state.ticksPerSample;
    const std::uint64_t index = timestamp / state.ticksPerSample;
    // splitmix64 of the pair's index: uniform in [-1, 1), of variance 1/3.
    std::uint64_t z = (index / 2) * 0x9E3779B97F4A7C15ULL + 0x2545F4914F6CDD1DULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    const double u = static_cast<double>(z >> 11) * 0x1.0p-52 - 1.0;
    const double deviation = std::sqrt(3.0) * state.spread * u;
    samples[k] = {timestamp, state.mean + (index % 2 == 0 ? deviation : -deviation)};
  }
}

}  // namespace qvn::simserver
