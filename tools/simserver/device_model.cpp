/*
 * Keeps the simulated devices' node tree in one vector, where a node's index is its NodeId, and
 * answers listings, reads and writes on it. The constructor builds the tree from the options. A
 * write is constrained by the node's rule, stored with a time stamp and a change number, and then
 * passed on to the linked nodes, the filters and the group or device logic. Reads, writes and
 * change queries first advance that logic to the present. mutex_ is not recursive, so helpers that
 * run under it must not call the methods that lock it.
 */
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
#include <utility>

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

// All or nothing: one bad field empties the whole result. "1,2x" gives an empty list, and so do an
// empty text and a trailing comma, since an empty field makes std::stod throw.
std::vector<double> parseNumbers(const std::string& text) {
  std::vector<std::string> fields;
  boost::algorithm::split(fields, text, boost::algorithm::is_any_of(","));
  std::vector<double> numbers;
  for (const std::string& field : fields) {
    std::size_t used = 0;
    try {
      numbers.push_back(std::stod(field, &used));
    } catch (const std::logic_error&) {
      return {};
    }
    // std::stod stops at the first character it cannot use, so "2x" would pass as 2 without this
    // test.
    if (used != field.size()) {
      return {};
    }
  }
  return numbers;
}

namespace {

std::pair<std::string, std::vector<double>> parseDeviceNumbers(const std::string& text,
                                                              const char* form, std::size_t least,
                                                              std::size_t most) {
  const std::size_t colon = text.find(':');
  const std::vector<double> numbers =
      colon == std::string::npos ? std::vector<double>{} : parseNumbers(text.substr(colon + 1));
  // parseNumbers reports a failure as an empty list, so at least one number is required even if
  // the caller's least is 0.
  if (numbers.size() < std::max<std::size_t>(least, 1) || numbers.size() > most) {
    throw std::invalid_argument("'" + text + "' is not " + form + ".");
  }
  return {text.substr(0, colon), numbers};
}

}  // namespace

// What one listing found. The two lists need not pair up: names holds branches too and drops
// duplicates, while leaves holds just the leaves that were listed themselves.
struct DeviceModel::Listing {
  std::vector<std::string> names;
  std::vector<NodeId> leaves;
};

// The view of the tree that the group and device logic works through. It takes no lock, as the
// model calls the logic with mutex_ held. Its set() stores directly, without the access check, the
// constraints or the follow-up steps of write().
class DeviceModel::SyncNodes final : public MdsNodes {
 public:
  explicit SyncNodes(DeviceModel& model) : model_(model) {
    // The list is taken once, so this object must be built after the last device is added. Its
    // order is that of devices_, which lets write() index it with a node's device number.
    for (const Device& device : model.devices_) {
      devices_.push_back({device.serial, device.modelRow->family, device.modelRow->clockbase});
    }
  }

  std::int64_t integer(const std::string& path) const override {
    // A node that holds a double is rounded, so 2.5 reads as 3; one that holds neither kind of
    // number makes number() throw.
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
    // Shifts the clock by the distance from its reading at that moment to the wanted one and
    // leaves the drift running. The unsigned difference may wrap: going from 100 to 40 adds 2^64 -
    // 60, which acts as minus 60.
    device.offset += ticks - model_.deviceTicksAt(model_.deviceIndex(serial), at);
    // time() hands this count out with the ticks, so a reader can tell a loaded clock from one
    // that merely ran on.
    ++device.clockLoads;
  }
  void setDrift(const std::string& serial, double ticksPerSecond) override {
    const int index = model_.deviceIndex(serial);
    Device& device = model_.devices_[index];
    const std::uint64_t now = this->now();
    // Folds the drift gathered so far into the offset, so that the clock does not jump when the
    // rate changes. It must come before the two assignments below, because deviceTicksAt still
    // needs the old drift and its start.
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

// The order of the steps matters. Nodes must exist before values are put into them, devices before
// the unit copies and the sync view, and the properties must be set before the rules are applied,
// since the rules read their limits from them. A malformed option ends construction with
// std::invalid_argument.
DeviceModel::DeviceModel(const ModelOptions& options, std::shared_ptr<const DeviceClock> clock)
    : clock_(std::move(clock)),
      mdsGroups_(std::make_unique<MdsGroups>(kClockbase)),
      mdsLogic_(std::make_unique<MdsDeviceLogic>(kClockbase)) {
  propertyNodes_ = options.propertyNodes;
  // Device number -1 marks the server's own nodes, which have no model row and no clock of their
  // own.
  addNodes(-1, "/qv/");
  for (const std::string& description : options.devices) {
    addDevice(description, options.withoutFifoPlay);
  }
  for (const std::string& description : options.unitCopies) {
    addUnitCopy(description);
  }
  syncNodes_ = std::make_unique<SyncNodes>(*this);
  const Version version = Version::fromRevision(options.revision);
  nodes_[idOf("/qv/about/revision")].value = std::int64_t{options.revision};
  nodes_[idOf("/qv/about/version")].value =
      std::to_string(version.major) + "." + std::to_string(version.minor);
  for (const std::string& assignment : options.properties) {
    const std::size_t slash = assignment.find('/');
    // The search starts at the slash, so an equals sign within the serial does not count as the
    // separator.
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
    // After a failed conversion used is still 0, which is how the empty catch above ends up here.
    // The second test refuses trailing text: "5e6x" has four characters, of which three are used.
    if (used == 0 || used != assignment.size() - equals - 1) {
      throw std::invalid_argument("Property '" + assignment + "' has no number after '='.");
    }
    // In "dev1000/maxfreq=5e6" the slash is at 7 and the equals sign at 15, so the name has 15 - 7
    // - 1 = 7 characters.
    setProperty(assignment.substr(0, slash), assignment.substr(slash + 1, equals - slash - 1),
                value);
  }
  // Sends the starting values through the same rules as a write, so that a node does not start
  // with a value it would refuse. Assigning directly does not count as a change.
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
  triggerRows_ = options.triggerRows;
  for (const std::string& text : options.impedanceLoads) {
    const auto [serial, numbers] = parseDeviceNumbers(text, "SERIAL:R[,C[,L]]", 1, 3);
    setImpedanceLoad(serial, impedanceLoadOf(numbers, text));
  }
  updateConnectedList();
}

DeviceModel::~DeviceModel() = default;

// Adds one device with its nodes. The later steps look the nodes up by path, so a path missing
// from the templates makes idOf throw.
void DeviceModel::addDevice(const std::string& description,
                            const std::vector<std::string>& withoutFifoPlay) {
  std::vector<std::string> fields;
  boost::algorithm::split(fields, description, boost::algorithm::is_any_of(":"));
  if (fields.size() > 3) {
    throw std::invalid_argument("Device '" + description +
                                "' is not SERIAL[:MODEL[:OPTION+OPTION...]].");
  }
  const DeviceSerial serial(fields[0]);
  const std::string branch = serial.toLowercaseString();
  // Compares the converted serials, so two spellings that differ in case count as the same device.
  if (std::any_of(devices_.begin(), devices_.end(),
                  [&](const Device& device) { return device.serial == branch; })) {
    throw std::invalid_argument("Device '" + branch + "' is listed twice.");
  }
  // An empty model field means the default for the serial, so "SERIAL::OPTIONS" changes the
  // options alone. Without a third field the model's own options apply.
  const ModelRow& modelRow = fields.size() > 1 && !fields[1].empty() ? modelNamed(fields[1])
                                                                  : defaultModel(serial.number());
  const std::string options = fields.size() > 2 ? optionsOf(fields[2], branch) : modelRow.options;
  Device added;
  added.serial = branch;
  added.connected = true;
  added.modelRow = &modelRow;
  added.options = options;
  // The size is taken before the device is added: the first device gets offset 0, the third
  // 2469135780246.
  added.offset = devices_.size() * kClockOffsetStep;
  // Every model's clock base is a whole multiple of the server's.
  added.ratio = static_cast<std::uint64_t>(modelRow.clockbase / kClockbase);
  // The entry must be in place before addNodes runs, which reads its model row and options by
  // index.
  devices_.push_back(std::move(added));
  const int device = static_cast<int>(devices_.size() - 1);
  const std::string prefix = "/" + branch + "/";
  addNodes(device, prefix,
           std::find(withoutFifoPlay.begin(), withoutFifoPlay.end(), branch) ==
               withoutFifoPlay.end());
  // These values depend on the device, so they replace the initial ones that the templates gave.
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
    for (const NodeTemplate& entry : propertyNodeTemplates()) {
      const std::string path(entry.path);
      // The last level of the path is the limit's name: "system/properties/maxfreq" asks for
      // "maxfreq".
      const double limit = modelLimit(modelRow, path.substr(path.rfind('/') + 1));
      nodes_[idOf(prefix + path)].value =
          entry.kind == NodeKind::integer ? NodeValue(static_cast<std::int64_t>(limit))
                                          : NodeValue(limit);
    }
  }
}

void DeviceModel::addNodes(int device, const std::string& prefix, bool fifoPlay) {
  const ModelRow* modelRow = device < 0 ? nullptr : devices_[device].modelRow;
  const std::vector<NodeTemplate> rows =
      device < 0 ? serverNodeTemplates()
                 : deviceNodeTemplates(*modelRow, devices_[device].options, propertyNodes_, fifoPlay);
  for (const NodeTemplate& entry : rows) {
    // A negative count refers to the model: -1 takes counts[0], -2 takes counts[1]. The server's
    // rows must use positive counts, because modelRow is null for them. A count of 0 adds no node.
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
      addNode(std::move(node));
    }
  }
}

void DeviceModel::addNode(Node node) {
  // The id is the index that the push_back below will fill, so the node must be appended right
  // here and may never be moved or removed later.
  ids_.emplace(node.path, nodes_.size());
  for (std::size_t slash = node.path.find('/', 1); slash != std::string::npos;
       slash = node.path.find('/', slash + 1)) {
    // "/dev1/demods/0/rate" enters "/dev1", "/dev1/demods" and "/dev1/demods/0"; the leaf itself
    // stays out. makeListing uses the set to tell a branch from a leaf.
    branches_.insert(node.path.substr(0, slash));
  }
  // One path with a capital letter clears the flag for good and so turns off the direct lookup in
  // makeListing.
  lowerCasePaths_ = lowerCasePaths_ && boost::algorithm::to_lower_copy(node.path) == node.path;
  nodes_.push_back(std::move(node));
}

// Adds another unit to a branch by cloning its unit 0. "dev1/demods/7" copies the nodes below
// "/dev1/demods/0/" to "/dev1/demods/7/", with their values, rules and device number.
void DeviceModel::addUnitCopy(const std::string& description) {
  const std::size_t unit = description.rfind('/');
  const std::size_t branch = description.find('/');
  if (branch == std::string::npos || unit == branch || unit + 1 == description.size()) {
    throw std::invalid_argument("Unit copy '" + description + "' is not SERIAL/BRANCH/N.");
  }
  const std::string serial = DeviceSerial(description.substr(0, branch)).toLowercaseString();
  const std::string units = "/" + serial + description.substr(branch, unit - branch) + "/";
  const std::string from = units + "0/";
  const std::string to = units + description.substr(unit + 1) + "/";
  // The copies are gathered first, because addNode grows nodes_ and would invalidate the
  // references of a loop over it.
  std::vector<Node> copies;
  for (const Node& node : nodes_) {
    if (node.path.rfind(from, 0) == 0) {
      copies.push_back(node);
      copies.back().path = to + node.path.substr(from.size());
    }
  }
  if (copies.empty()) {
    throw std::invalid_argument("Unit copy '" + description + "' names no unit 0 of a device.");
  }
  for (Node& copy : copies) {
    addNode(std::move(copy));
  }
}

// Caller holds mutex_. A negative number stands for the server, whose nodes are stamped with the
// plain clock.
std::uint64_t DeviceModel::deviceNow(int device) const {
  const std::uint64_t ticks = clock_->now();
  return device < 0 ? ticks : deviceTicksAt(device, ticks);
}

// Offset and drift wrap modulo 2^64 like the clock itself, so that a clock
// loaded or drifting backwards needs no signed arithmetic.
std::uint64_t DeviceModel::deviceTicksAt(int device, std::uint64_t serverTicks) const {
  const Device& d = devices_[device];
  // Subtracting as doubles lets a time before driftFrom give a negative distance instead of a
  // wrapped one. A drift of 60 ticks per second adds 60 once kClockbase server ticks have passed.
  const double drifted =
      d.drift * (static_cast<double>(serverTicks) - static_cast<double>(d.driftFrom)) / kClockbase;
  return d.offset + serverTicks * d.ratio +
         static_cast<std::uint64_t>(static_cast<std::int64_t>(std::llround(drifted)));
}

std::uint64_t DeviceModel::now(NodeId id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return deviceNow(nodes_.at(id).device);
}

// Both members are read under one lock, so the count belongs to the ticks returned with it.
DeviceModel::DeviceTime DeviceModel::time(NodeId id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const int device = nodes_.at(id).device;
  return {deviceNow(device), device < 0 ? 0 : devices_[device].clockLoads};
}

std::uint64_t DeviceModel::deviceNow(const std::string& serial) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return deviceNow(deviceIndex(serial));
}

// Caller holds mutex_. Both calls may change nodes through the view, so this runs before a value
// or a change number is handed out.
void DeviceModel::advanceLocked() {
  mdsGroups_->advance(*syncNodes_);
  mdsLogic_->advance(*syncNodes_);
}

// Needs the path exactly as stored and throws std::out_of_range for an unknown one; find() is the
// lenient way in.
NodeId DeviceModel::idOf(const std::string& path) const { return ids_.at(path); }

// These four read without mutex_, which holds only as long as nodes are added, and their path,
// kind and access set, while the model is being built.
const std::string& DeviceModel::path(NodeId id) const { return nodes_.at(id).path; }
NodeKind DeviceModel::kind(NodeId id) const { return nodes_.at(id).kind; }
bool DeviceModel::readable(NodeId id) const { return (nodes_.at(id).access & kRead) != 0; }
bool DeviceModel::isStream(NodeId id) const { return isStreamKind(nodes_.at(id).kind); }

bool DeviceModel::visible(NodeId id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return visibleLocked(nodes_.at(id));
}

// Caller holds mutex_. A disconnected device hides its nodes but keeps them, with their ids and
// values.
bool DeviceModel::visibleLocked(const Node& node) const {
  return node.device < 0 || devices_[node.device].connected;
}

// Each flag that is set can only remove the leaf; with no flags, being visible is enough. Caller
// holds mutex_, so the subscribed test must not call back into a method that locks it.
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
    // An invalid expression matches nothing; it is no error.
    return listing;
  }
  const bool root = normalized == "/";
  const bool wildcard = containsWildcard(normalized);
  const bool recursive = (flags & list_flags::recursive) != 0;
  const bool leavesOnly = (flags & list_flags::leavesOnly) != 0;
  const bool absolute = (flags & list_flags::absolute) != 0;
  const auto admitted = [&](NodeId id) {
    return passes(id, flags, subscribed) && (!filter || filter(id));
  };
  std::lock_guard<std::mutex> lock(mutex_);
  // A path that names no branch names one leaf or nothing: no scan needed.
  if (!root && !wildcard && lowerCasePaths_ && branches_.count(normalized) == 0) {
    const auto found = ids_.find(normalized);
    if (found != ids_.end() && admitted(found->second)) {
      listing.names.push_back(absolute ? normalized
                                       : normalized.substr(normalized.rfind('/') + 1));
      listing.leaves.push_back(found->second);
    }
    return listing;
  }
  // A '*' never spans a '/': only the node's prefix of as many levels as
  // the expression has can match it, and that prefix begins with the
  // expression's text before its first '*'.
  const std::size_t depth = root ? 0 : std::count(normalized.begin(), normalized.end(), '/');
  const std::string head = root ? "" : normalized.substr(0, normalized.find('*'));
  const boost::regex pattern = wildcard ? makeWildcardPattern(normalized, false) : boost::regex();
  std::unordered_set<std::string> seen;
  for (NodeId id = 0; id < nodes_.size(); ++id) {
    if (!boost::algorithm::istarts_with(nodes_[id].path, head) || !admitted(id)) {
      continue;
    }
    const std::vector<std::string> levels = levelsOf(nodes_[id].path);
    if (levels.size() < depth) {
      continue;
    }
    // prefixes[n] holds the first n levels: for "/dev1/demods/0/rate", prefixes[0] is empty and
    // prefixes[2] is "/dev1/demods".
    std::vector<std::string> prefixes{""};
    for (const std::string& level : levels) {
      prefixes.push_back(prefixes.back() + "/" + level);
    }
    const std::size_t matched = depth;
    // The test of the head compares text only, so "/dev1/demod" would let "/dev1/demods/0"
    // through; comparing whole levels here stops that. The root has depth 0 and matches without a
    // test.
    if (matched > 0 && (wildcard ? !boost::regex_match(prefixes[matched], pattern)
                                 : !boost::algorithm::iequals(prefixes[matched], normalized))) {
      continue;
    }
    bool leafListed = false;
    // A leaf that the expression names itself has no level below it, so the minimum makes it list
    // itself.
    const std::size_t first = std::min(matched + 1, levels.size());
    const std::size_t last = recursive ? levels.size() : first;
    for (std::size_t level = first; level <= last; ++level) {
      // Branch levels are passed over here. Without the recursive flag this leaves just the leaves
      // directly below a match.
      if (level < levels.size() && leavesOnly) {
        continue;
      }
      const std::string& full = prefixes[level];
      // Relative names start behind the matched prefix and its slash: "/dev1/demods" listed
      // recursively gives "0" and "0/rate". For the root the prefix is empty, so only the leading
      // slash goes.
      const std::string name = absolute           ? full
                               : level == matched ? levels.back()
                                                  : full.substr(prefixes[matched].size() + 1);
      if (seen.insert(name).second) {
        listing.names.push_back(name);
      }
      leafListed = leafListed || level == levels.size();
    }
    if (leafListed) {
      listing.leaves.push_back(id);
    }
  }
  return listing;
}

// Resolves an expression to the leaves it covers; a branch stands for the leaves below it. Must be
// called without mutex_ held, as both ways below lock it.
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
  // The subscribed test is a dummy: the flags leave out subscribedOnly, so it is not asked.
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
  // Starting from an object makes an empty list of ids give "{}" rather than "null"; the ordered
  // type keeps the nodes in the order of the ids.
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
                          {"Type", typeName(node.kind)},
                          {"Unit", node.unit}};
  }
  return members.dump();
}

// Advancing first makes the value current. The node is held by reference, so changes made by the
// steps below show in the result.
Reading DeviceModel::read(NodeId id) {
  const Node& node = nodes_.at(id);
  std::lock_guard<std::mutex> lock(mutex_);
  advanceLocked();
  // A time node's value is computed when it is read: the device's present ticks serve as both
  // value and stamp.
  if (node.kind == NodeKind::time) {
    const std::uint64_t now = deviceNow(node.device);
    return {static_cast<std::int64_t>(now), now};
  }
  // write() enters the progress node of an upload here, so reading that node is what moves the
  // upload on.
  if (elfUploads_.count(id) != 0) {
    advanceElfUpload(id);
  }
  return {node.value, node.timestamp};
}
double DeviceModel::property(int device, const char* name) const {
  const auto id = ids_.find("/" + devices_[device].serial + "/system/properties/" + name);
  // Without the node (an outdated server) the device keeps its model's limit.
  return id != ids_.end() ? number(id->first) : modelLimit(*devices_[device].modelRow, name);
}

double DeviceModel::applyRule(const Node& node, double value) const {
  // NaN must be caught first: its comparisons are false, so std::clamp would return it unchanged.
  if (std::isnan(value)) {
    throw ModelError(result::invalidArgument,
                     "Value 'nan' for node '" + node.path + "' is not a number.");
  }
  switch (node.rule) {
    case Rule::clamp:
      return std::clamp(value, node.min, node.max);
    case Rule::oscillator:
      // Indices start at 0, so a device with eight oscillators takes 7 at most.
      return std::clamp(value, 0.0, devices_[node.device].modelRow->counts[1] - 1.0);
    case Rule::frequency: {
      const double max = property(node.device, "maxfreq");
      const double min = property(node.device, "negativefreq") != 0 ? -max
                                                                      : property(node.device, "minfreq");
      // std::clamp needs its lower bound not to exceed the upper; the inner minimum ensures this
      // even if minfreq was set above maxfreq.
      return std::clamp(value, std::min(min, max), max);
    }
    case Rule::rate: {
      const Device& device = devices_[node.device];
      const double clockbase = device.modelRow->clockbase;
      const double maxRate = property(node.device, "maxdemodrate");
      // Vector devices space their samples in whole maximum-rate samples.
      const double step = device.modelRow->vectors ? std::round(clockbase / maxRate) : 1.0;
      // Rounding up keeps the result from exceeding the maximum rate. The small term stops a
      // quotient such as 60.0000000001, a mere rounding error, from becoming 61.
      const double least = std::ceil(clockbase / maxRate / step - 1e-9);
      const double steps =
          std::round(clockbase / std::clamp(value, std::min(node.min, maxRate), maxRate) / step);
      // With a clock base of 60 MHz, a maximum of 1 MHz and 700 kHz wanted, 85.7 ticks round to
      // 86, which gives about 697.7 kHz. On a vector device the step is 60 ticks, 1.43 steps round
      // to 1, and the rate becomes 1 MHz.
      return clockbase / (step * std::max({1.0, least, steps}));
    }
    case Rule::timeConstant: {
      const HwTimeConstant filter(devices_[node.device].modelRow->filterFamily);
      const double longest = property(node.device, "maxtimeconstant");
      // The trip through the register form yields a value that the filter can hold. The limits
      // come last and win, even where a limit itself has no register value.
      return std::clamp(filter.toTimeConstant(filter.toRegister(value)),
                        std::min(property(node.device, "mintimeconstant"), longest), longest);
    }
    default:
      return value;
  }
}

NodeValue DeviceModel::constrain(const Node& node, NodeValue value) const {
  const auto mismatch = [&] {
    return ModelError(result::notSupported, std::string("Writing ") + valueName(value) +
                                                " to the " + typeName(node.kind) + " node '" +
                                                node.path + "' is not supported.");
  };
  const bool number =
      std::holds_alternative<std::int64_t>(value) || std::holds_alternative<double>(value);
  switch (node.kind) {
    case NodeKind::integer: {
      if (!number) {
        throw mismatch();
      }
      // An integer without a rule skips the detour through double, which is exact only up to 2^53:
      // 9007199254740993 would come back as 9007199254740992.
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
      // The order must match the alternatives of NodeValue, because index() picks from this list;
      // change both together.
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
  // The added slash makes a refusal cover whole levels only: refusing "/dev1/demods/1" leaves
  // "/dev1/demods/10" writable.
  return std::any_of(refusedPaths_.begin(), refusedPaths_.end(), [&](const std::string& path) {
    return node.path == path || boost::algorithm::starts_with(node.path, path + "/");
  });
}

// Returns the value actually stored, which the rules may have changed from the one asked for.
NodeValue DeviceModel::write(NodeId id, NodeValue value, ClientId client) {
  Node& node = nodes_.at(id);
  if ((node.access & kWrite) == 0) {
    throw ModelError(result::readOnly, "Node '" + node.path + "' is read-only.");
  }
  std::lock_guard<std::mutex> lock(mutex_);
  advanceLocked();
  if (refused(node)) {
    throw ModelError(result::commandFailed, "The device refused the set of node '" + node.path + "'.");
  }
  // A value of the wrong kind throws here, before the node is touched, so the old value stays.
  NodeValue taken = constrain(node, std::move(value));
  if (node.device >= 0) {
    // Runs while the node still holds its old value; the oscillator step below runs after the new
    // one is stored.
    impedanceWritten(node, taken);
  }
  setValue(node, taken);
  if (node.device >= 0) {
    followImpedanceOscillator(node);
  }
  const std::string device = deviceOf(node.path);
  // Data for an upload restarts its progress at 0 and marks it as running; reads of the progress
  // node take it from there.
  if (node.kind == NodeKind::vector && boost::algorithm::ends_with(node.path, kElfData)) {
    const NodeId progress = idOf(branchOf(node.path) + kElfProgress);
    setValue(nodes_[progress], 0.0);
    elfUploads_[progress] = true;
  }
  // The part of the path behind kRawFreqLimits is kept, so each raw limit lands on its namesake
  // below kFreqLimitsInForce.
  if (boost::algorithm::starts_with(node.path, device + kRawFreqLimits)) {
    // The limits written take effect at once.
    setValue(nodes_[idOf(device + kFreqLimitsInForce + node.path.substr(device.size() + std::strlen(kRawFreqLimits)))],
             taken);
  }
  if (node.path == device + kEchoWrite) {
    setValue(nodes_[idOf(device + kEchoRead)], taken);
  } else if (node.path == device + kSampleClock) {
    // This node may be absent, so it is looked up with find; idOf would throw after the write has
    // already been stored.
    if (const auto raw = ids_.find(device + kRawSampleClock); raw != ids_.end()) {
      setValue(nodes_[raw->second], taken);
    }
  } else if (node.path == device + kDioOutput || node.path == device + kDioDrive) {
    updateDioInput(device);
  }
  if (node.device >= 0) {
    updateFilters(node.device);
    // The logic is told last, when the linked nodes are up to date, and gets the path without the
    // device's prefix.
    mdsLogic_->written(*syncNodes_, syncNodes_->devices()[node.device],
                       node.path.substr(device.size()), taken);
  } else if (MdsGroups::isGroupNode(node.path)) {
    mdsGroups_->written(*syncNodes_, node.path, taken, client);
  }
  return taken;
}

// Puts a value in from the simulation's side. It skips the access check, the rules and the
// follow-up steps of write(), so it reaches read-only nodes too, and the caller must supply the
// right kind of value.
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
  // The serials are converted before the wiring is replaced, so one that cannot be converted
  // leaves the old wiring in force.
  std::vector<std::pair<std::string, std::string>> serials;
  for (const auto& [from, to] : links) {
    serials.emplace_back(DeviceSerial(from).toLowercaseString(),
                         DeviceSerial(to).toLowercaseString());
  }
  std::lock_guard<std::mutex> lock(mutex_);
  mdsLogic_->setWiring(serials);
}

// Caller holds mutex_, except during construction. Storing an equal value also counts as a change,
// so callers that want to report real changes only must compare first.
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
  // Written as a negation so that NaN, which is not greater than 0, is refused as well.
  if (!(value > 0 || (zeroTaken && value == 0)) || !std::isfinite(value)) {
    throw std::invalid_argument("Property '" + property + "' of device '" + serial +
                                "' cannot be '" + std::to_string(value) + "'.");
  }
  Node& changed = nodes_[node->second];
  setValue(changed, changed.kind == NodeKind::integer
                        ? NodeValue(static_cast<std::int64_t>(std::llround(value)))
                        : NodeValue(value));
  // The rules depend on the properties, so the device's settings are fitted to the new limit: if
  // maxfreq drops to 1e6, an oscillator at 2e6 moves to 1e6. Settings that already fit are not
  // reported as changed.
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

// Caller holds mutex_. An unknown serial throws here, unlike in setConnected, which returns false.
int DeviceModel::deviceIndex(const std::string& serial) const {
  const std::string branch = DeviceSerial(serial).toLowercaseString();
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    if (devices_[i].serial == branch) {
      return static_cast<int>(i);
    }
  }
  throw std::invalid_argument("Device '" + serial + "' is not simulated.");
}
void DeviceModel::setTriggerPeriod(const std::string& serial, double seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  Device& device = devices_[deviceIndex(serial)];
  if (!(seconds >= 0) || !std::isfinite(seconds)) {
    throw std::invalid_argument("A trigger period is 0 or more seconds, not '" +
                                std::to_string(seconds) + "'.");
  }
  // The period is kept in the device's own ticks: 0.001 s at 60 MHz gives 60000.
  device.triggerTicks = static_cast<std::uint64_t>(std::llround(seconds * device.modelRow->clockbase));
}
void DeviceModel::refuseSets(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Refusals add up until allowSets() clears them all at once; a branch covers the nodes below it.
  refusedPaths_.push_back(normalizeExpression(path));
}

void DeviceModel::allowSets() {
  std::lock_guard<std::mutex> lock(mutex_);
  refusedPaths_.clear();
}

std::uint64_t DeviceModel::changeCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Advancing first means that polling the count is enough to bring about changes that depend on
  // time.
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

// The serial is compared as given, so it must be in the stored lower-case form. Returns whether
// the device exists; asking for the state it already has is a success without a change.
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

// Caller holds mutex_. The serials are joined in the order the devices were added, as in
// "dev1,dev2"; with none connected the text is empty.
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

// Only for nodes that hold an integer or a double; with another kind std::get throws
// std::bad_variant_access.
double DeviceModel::number(const Node& node) const {
  const NodeValue& value = node.value;
  return std::holds_alternative<double>(value) ? std::get<double>(value)
                                               : static_cast<double>(std::get<std::int64_t>(value));
}

namespace {

// A 32-bit register keeps the low bits of what was written: -1 sets every bit.
std::uint32_t registerBits(double value) {
  if (!std::isfinite(value)) {
    return 0;
  }
  // The remainder brings the value within 2^32 of zero, so the cast to 64 bits is defined, and the
  // cast to 32 bits then wraps: 4294967298 gives 2.
  return static_cast<std::uint32_t>(static_cast<std::int64_t>(std::fmod(std::trunc(value), 4294967296.0)));
}

}  // namespace

// Loops the driven outputs back to the inputs. Each of the four drive bits enables eight lines:
// drive 5 gives the mask 0x00FF00FF, so output 0x12345678 reads back as 0x00340078.
void DeviceModel::updateDioInput(const std::string& device) {
  const std::uint32_t drive = registerBits(number(device + kDioDrive));
  std::uint32_t mask = 0;
  for (int byte = 0; byte < 4; ++byte) {
    if ((drive & (1u << byte)) != 0) {
      mask |= 0xFFu << (8 * byte);
    }
  }
  const std::uint32_t output = registerBits(number(device + kDioOutput));
  const std::int64_t input = output & mask;
  Node& node = nodes_[idOf(device + kDioInput)];
  // An unchanged input keeps its stamp and change number, so writing the same output again reports
  // nothing on the input.
  if (!(node.value == NodeValue(input))) {
    setValue(node, input);
  }
}
}  // namespace qvn::simserver
