#pragma once

// What the files of the device model share: the model and node rows the tree
// is built from, the records of a node and a device, and the path helpers.
// Private to the simulated server.

#include <complex>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "paths/device_family.hpp"
#include "simserver/device_model.hpp"

namespace qvn::simserver {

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

// A table of rows, walked with a range for.
template <typename T>
struct Rows {
  const T* first;
  const T* last;
  const T* begin() const { return first; }
  const T* end() const { return last; }
};

Rows<ModelRow> models();
// A limit of the model as its system/properties node starts, by the
// node's name.
double modelLimit(const ModelRow& modelRow, const std::string& name);
// std::invalid_argument naming the models for a name that is none of them.
const ModelRow& modelNamed(const std::string& name);
// The family's default model, the PLXLI for serials of no family with one.
const ModelRow& defaultModel(std::uint32_t serial);
// "OPTION+OPTION..." as the features/options node holds them, one per line.
std::string optionsOf(const std::string& text, const std::string& device);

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

// Nodes that some families have.
struct FamilyNodeTemplate {
  int families;
  NodeTemplate node;
};

// The rows of the server's own branch.
std::vector<NodeTemplate> serverNodeTemplates();
// The system properties whose values come from the model.
Rows<NodeTemplate> propertyNodeTemplates();
// The rows of one device, in the order its tree lists them.
std::vector<NodeTemplate> deviceNodeTemplates(const ModelRow& modelRow, const std::string& options,
                                              bool propertyNodes, bool fifoPlay);
// The rows of the family, appended in table order.
template <typename Table>
void appendOfFamily(std::vector<NodeTemplate>& rows, const Table& table, DeviceFamily family) {
  for (const FamilyNodeTemplate& entry : table) {
    if ((entry.families & family) != 0) {
      rows.push_back(entry.node);
    }
  }
}
// The impedance analyzer's rows of a device with the IMP option.
void appendImpedanceNodes(std::vector<NodeTemplate>& rows, DeviceFamily family);
// The AWG cores, their waves and the NORAX AWG rows of the model.
void appendAwgNodes(std::vector<NodeTemplate>& rows, const ModelRow& modelRow, bool awgOption,
                    bool fifoPlay);
// The model's AWG cores by branch, for the model table; empty without any.
std::string awgCoresOf(const ModelRow& modelRow);

// The name of a node kind in a description, and of a value in an error text.
const char* typeName(NodeKind kind);
const char* valueName(const NodeValue& value);
bool isStreamKind(NodeKind kind);
std::vector<std::string> levelsOf(const std::string& path);
// Whether every numbered level of the path is channel 0.
bool isBaseChannel(const std::string& path);
std::string channelPath(const std::string& pattern, int channel);
NodeValue initialValue(NodeKind kind, const std::string& text);
// The branch that holds the node, and the device's branch, both with a
// trailing '/'.
inline std::string branchOf(const std::string& path) {
  return path.substr(0, path.rfind('/') + 1);
}
inline std::string deviceOf(const std::string& path) {
  return path.substr(0, path.find('/', 1) + 1);
}
// The numbers of a comma-separated text; empty unless every field is one.
std::vector<double> parseNumbers(const std::string& text);
// The load of numbers R[, C[, L]] (ohm, farad, henry), named by the text they
// were read from; std::invalid_argument for negative or infinite ones.
ImpedanceLoad impedanceLoadOf(const std::vector<double>& numbers, const std::string& text);

// Trimmed, lower case, with a leading and without a trailing '/'.
std::string normalizeExpression(std::string expression);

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
  std::uint64_t clockLoads = 0;  // times the clock was loaded anew
  double beatFrequency = kBeatFrequency;
  double beatAmplitude = kAmplitude;
  std::optional<Resonator> resonator;
  std::vector<FilterHistory> filters;  // one per demodulator, with a resonator
  std::uint64_t triggerTicks = 0;
  std::optional<double> elfProgressStall;
  ImpedanceLoad impedanceLoad;
};

}  // namespace qvn::simserver
