#include "simserver/device_model.hpp"

#include <algorithm>
#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/join.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/regex.hpp>
#include <cmath>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "foundation/result_code.hpp"
#include "foundation/version.hpp"
#include "paths/hw_time_constant.hpp"
#include "paths/path_helpers.hpp"
#include "paths/vector_element_type.hpp"

namespace qvn::simserver {
namespace {

constexpr int kOscillators = 2;
constexpr double kPi = 3.14159265358979323846;
// The simulated input: a tone this far from the reference, of this amplitude.
constexpr double kBeatFrequency = 1.0;
constexpr double kAmplitude = 1e-3;

// Bits: readable 1, writable 2.
enum Access : std::uint8_t { kRead = 1, kWrite = 2, kReadWrite = 3 };

// How a written number becomes the value the node takes.
enum class Rule : std::uint8_t {
  none,
  clamp,         // into [min, max]
  rate,          // clamped, then a whole number of clock ticks per sample
  timeConstant,  // the nearest one the filter register can hold
};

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
    {"oscs/#/freq", kOscillators, NodeKind::real, kReadWrite, Rule::clamp, 0, 5e6, "100000", "Hz",
     "Frequency of the oscillator."},
    {"demods/#/enable", 4, NodeKind::integer, kReadWrite, Rule::clamp, 0, 1, "1", "None",
     "Enables the data transfer of the demodulator."},
    {"demods/#/rate", 4, NodeKind::real, kReadWrite, Rule::rate, 1, kClockbase / 8, "1000", "1/s",
     "Number of output samples per second of the demodulator."},
    {"demods/#/order", 4, NodeKind::integer, kReadWrite, Rule::clamp, 1, 8, "4", "None",
     "Order of the demodulator's low-pass filter."},
    {"demods/#/timeconstant", 4, NodeKind::real, kReadWrite, Rule::timeConstant, 0, 0, "0.01", "s",
     "Time constant of the demodulator's low-pass filter."},
    {"demods/#/oscselect", 4, NodeKind::integer, kReadWrite, Rule::clamp, 0, kOscillators - 1, "0",
     "None", "Oscillator that provides the demodulator's reference."},
    {"demods/#/harmonic", 4, NodeKind::integer, kReadWrite, Rule::clamp, 1, 1023, "1", "None",
     "Multiplies the reference frequency."},
    {"demods/#/phaseshift", 4, NodeKind::real, kReadWrite, Rule::none, 0, 0, "0", "deg",
     "Phase shift applied to the reference of the demodulator."},
    {"demods/#/sample", 4, NodeKind::demodSample, kRead, Rule::none, 0, 0, "", "None",
     "Streamed demodulator samples."},
    {"scopes/0/enable", 1, NodeKind::integer, kReadWrite, Rule::clamp, 0, 1, "0", "None",
     "Runs the scope."},
    {"scopes/0/time", 1, NodeKind::integer, kReadWrite, Rule::clamp, 0, 16, "0", "None",
     "Sampling rate of the scope: the clock base divided by 2 to this power."},
    {"scopes/0/length", 1, NodeKind::integer, kReadWrite, Rule::clamp, 16, 1 << 20, "4096", "Sa",
     "Samples per channel of one shot."},
    {"scopes/0/channel", 1, NodeKind::integer, kReadWrite, Rule::clamp, 1, 3, "1", "None",
     "Inputs recorded: 1 the first, 2 the second, 3 both."},
    {"scopes/0/trigholdoff", 1, NodeKind::real, kReadWrite, Rule::clamp, 0, 10, "0.01", "s",
     "Least time from the trigger of one shot to the next."},
    {"scopes/0/wave", 1, NodeKind::scopeWave, kRead, Rule::none, 0, 0, "", "None",
     "Streamed scope shots."},
    {"cnts/0/sample", 1, NodeKind::counterSample, kRead, Rule::none, 0, 0, "", "None",
     "Streamed counts of the pulse counter."},
    {"triggers/0/sample", 1, NodeKind::triggerSample, kRead, Rule::none, 0, 0, "", "None",
     "Streamed records of the trigger inputs."},
    {"auxins/0/averaging", 1, NodeKind::integer, kReadWrite, Rule::clamp, 0, 16, "0", "None",
     "Number of samples averaged, as a power of two."},
    {"auxins/0/values/#", 2, NodeKind::real, kRead, Rule::none, 0, 0, "0.125", "V",
     "Voltage at the auxiliary input."},
    {"dios/0/drive", 1, NodeKind::integer, kReadWrite, Rule::clamp, 0, 15, "0", "None",
     "Bytes of the digital port driven as outputs, one bit each."},
    {"dios/0/output", 1, NodeKind::integer, kReadWrite, Rule::none, 0, 0, "0", "None",
     "Value of the digital outputs."},
    {"dios/0/input", 1, NodeKind::integer, kRead, Rule::none, 0, 0, "0", "None",
     "Value of the digital inputs."},
    {"sigouts/0/on", 1, NodeKind::integer, kReadWrite, Rule::clamp, 0, 1, "0", "None",
     "Switches the signal output on."},
    {"qas/0/rotations/#", 2, NodeKind::complex, kReadWrite, Rule::none, 0, 0, "1", "None",
     "Rotation applied to the weighted integration result."},
    {"awgs/0/sequencer/program", 1, NodeKind::text, kReadWrite, Rule::none, 0, 0, "", "None",
     "Source text of the sequencer program."},
    {"awgs/0/waveform/waves/#", 2, NodeKind::vector, kReadWrite, Rule::none, 0, 0, "", "None",
     "Samples of the waveform."},
    {"qachannels/0/generator/waveforms/#/wave", 2, NodeKind::vector, kReadWrite, Rule::none, 0, 0,
     "", "None", "Samples of a generator waveform of the quantum analyzer channel."},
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
         kind == NodeKind::counterSample || kind == NodeKind::triggerSample;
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
};

struct DeviceModel::Listing {
  std::vector<std::string> names;
  std::vector<NodeId> leaves;
};

DeviceModel::DeviceModel(const ModelOptions& options, std::shared_ptr<const DeviceClock> clock)
    : clock_(std::move(clock)) {
  addNodes(-1, "/qv/");
  for (const std::string& serial : options.devices) {
    devices_.push_back({serial, true});
    addNodes(static_cast<int>(devices_.size() - 1), "/" + serial + "/");
    nodes_[idOf("/" + serial + "/features/serial")].value = serial;
  }
  const Version version = Version::fromRevision(options.revision);
  nodes_[idOf("/qv/about/revision")].value = std::int64_t{options.revision};
  nodes_[idOf("/qv/about/version")].value =
      std::to_string(version.major) + "." + std::to_string(version.minor);
  for (Node& node : nodes_) {
    if (node.rule == Rule::rate) {
      node.value = options.demodRate;
    }
    node.value = constrain(node, node.value);
  }
  updateConnectedList();
}

DeviceModel::~DeviceModel() = default;

void DeviceModel::addNodes(int device, const std::string& prefix) {
  const auto add = [&](const auto& table) {
    for (const NodeTemplate& entry : table) {
      for (int channel = 0; channel < entry.channels; ++channel) {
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
  } else {
    add(kDeviceNodes);
  }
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

Reading DeviceModel::read(NodeId id) const {
  const Node& node = nodes_.at(id);
  if (node.kind == NodeKind::time) {
    const std::uint64_t now = clock_->now();
    return {static_cast<std::int64_t>(now), now};
  }
  std::lock_guard<std::mutex> lock(mutex_);
  return {node.value, node.timestamp};
}

double DeviceModel::applyRule(const Node& node, double value) const {
  if (std::isnan(value)) {
    throw ModelError(result::invalidArgument,
                     "Value 'nan' for node '" + node.path + "' is not a number.");
  }
  switch (node.rule) {
    case Rule::clamp:
      return std::clamp(value, node.min, node.max);
    case Rule::rate:
      return kClockbase /
             std::max(1.0, std::round(kClockbase / std::clamp(value, node.min, node.max)));
    case Rule::timeConstant: {
      const HwTimeConstant filter(family::plx);
      return filter.toTimeConstant(filter.toRegister(value));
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

NodeValue DeviceModel::write(NodeId id, const NodeValue& value) {
  Node& node = nodes_.at(id);
  if ((node.access & kWrite) == 0) {
    throw ModelError(result::readOnly, "Node '" + node.path + "' is read-only.");
  }
  NodeValue taken = constrain(node, value);
  std::lock_guard<std::mutex> lock(mutex_);
  setValue(node, taken);
  const std::string device = deviceOf(node.path);
  if (node.path == device + kEchoWrite) {
    setValue(nodes_[idOf(device + kEchoRead)], taken);
  }
  return taken;
}

void DeviceModel::setValue(Node& node, NodeValue value) {
  node.value = std::move(value);
  node.timestamp = clock_->now();
  node.changedAt = ++changeCount_;
}

std::uint64_t DeviceModel::changeCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return changeCount_;
}

std::uint64_t DeviceModel::changedAt(NodeId id) const {
  std::lock_guard<std::mutex> lock(mutex_);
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

double DeviceModel::number(const std::string& path) const {
  const NodeValue& value = nodes_[idOf(path)].value;
  return std::holds_alternative<double>(value) ? std::get<double>(value)
                                               : static_cast<double>(std::get<std::int64_t>(value));
}

DemodState DeviceModel::demodState(NodeId sampleNode) const {
  const Node& node = nodes_.at(sampleNode);
  const std::string demod = branchOf(node.path);
  const std::string device = deviceOf(node.path);
  std::lock_guard<std::mutex> lock(mutex_);
  const auto oscillator = static_cast<std::int64_t>(number(demod + "oscselect"));
  return {
      visibleLocked(node) && number(demod + "enable") != 0,
      static_cast<std::uint64_t>(std::llround(kClockbase / number(demod + "rate"))),
      number(device + "oscs/" + std::to_string(oscillator) + "/freq") * number(demod + "harmonic"),
      number(demod + "phaseshift") * kPi / 180,
      static_cast<std::uint32_t>(number(device + "dios/0/input")),
      number(device + "auxins/0/values/0"),
      number(device + "auxins/0/values/1")};
}

// The input rotates against the reference at the beat frequency; the sample
// phase is the reference's own. Both advance by one rotation per sample, so
// a block costs no trigonometry per sample.
void DeviceModel::makeDemodSamples(const DemodState& state, std::uint64_t firstTimestamp,
                                   QVDemodSample* samples, std::size_t count) const {
  const double seconds = static_cast<double>(firstTimestamp) / kClockbase;
  const double step = static_cast<double>(state.ticksPerSample) / kClockbase;
  std::complex<double> input =
      std::polar(kAmplitude, state.phase + 2 * kPi * kBeatFrequency * seconds);
  const std::complex<double> inputStep = std::polar(1.0, 2 * kPi * kBeatFrequency * step);
  double phase = std::remainder(2 * kPi * state.frequency * seconds, 2 * kPi);
  const double phaseStep = std::remainder(2 * kPi * state.frequency * step, 2 * kPi);
  for (std::size_t i = 0; i < count; ++i) {
    QVDemodSample& sample = samples[i];
    sample.timestamp = firstTimestamp + i * state.ticksPerSample;
    sample.x = input.real();
    sample.y = input.imag();
    sample.frequency = state.frequency;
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
}

ScopeState DeviceModel::scopeState(NodeId wave) const {
  const Node& node = nodes_.at(wave);
  const std::string scope = branchOf(node.path);
  const std::string device = deviceOf(node.path);
  std::lock_guard<std::mutex> lock(mutex_);
  return {visibleLocked(node) && number(scope + "enable") != 0,
          static_cast<std::uint32_t>(number(scope + "time")),
          static_cast<std::uint32_t>(number(scope + "length")),
          static_cast<std::uint32_t>(number(scope + "channel")),
          static_cast<std::uint64_t>(std::llround(number(scope + "trigholdoff") * kClockbase)),
          {number(device + "oscs/0/freq"), number(device + "oscs/1/freq")}};
}

void DeviceModel::makeCounterSamples(std::uint64_t firstTimestamp, QVCounterSample* samples,
                                     std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t timestamp = firstTimestamp + i * kPulseTicks;
    samples[i] = {timestamp, static_cast<std::uint32_t>(timestamp / kPulseTicks), 0};
  }
}

void DeviceModel::makeTriggerSamples(std::uint64_t firstTimestamp, QVTriggerSample* samples,
                                     std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t timestamp = firstTimestamp + i * kPulseTicks;
    samples[i] = {timestamp, timestamp, 1, 0, 0, 0, static_cast<std::uint32_t>(timestamp / kPulseTicks), 0};
  }
}

}  // namespace qvn::simserver
