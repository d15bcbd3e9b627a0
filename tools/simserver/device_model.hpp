#pragma once

#include <complex>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "qvn/qv_types.h"
#include "simserver/device_clock.hpp"

// The node tree that the simulated server serves: its own branch under /qv
// and one branch per simulated device, with the values, limits and
// behaviours of every node. The one place that knows what the devices are.

namespace qvn::simserver {

// Ticks per second of every simulated device's time base.
constexpr double kClockbase = 60e6;
// Ticks between two samples of a counter or trigger node.
constexpr std::uint64_t kPulseTicks = 600000;

enum class NodeKind : std::uint8_t {
  integer,
  real,
  complex,
  text,
  vector,
  time,         // integer: the device clock now
  demodSample,  // streamed demodulator samples
  scopeWave,    // streamed scope shots
  counterSample,  // streamed pulse counts
  triggerSample,  // streamed trigger records
};

struct VectorValue {
  std::uint8_t elementType = 0;
  std::vector<std::uint8_t> bytes;

  friend bool operator==(const VectorValue& a, const VectorValue& b) {
    return a.elementType == b.elementType && a.bytes == b.bytes;
  }
};

using NodeValue =
    std::variant<std::int64_t, double, std::complex<double>, std::string, VectorValue>;

// A node's value and the device time of its last change (now for computed
// nodes).
struct Reading {
  NodeValue value;
  std::uint64_t timestamp;
};

// A refused request: the result code and the text of the error reply.
class ModelError : public std::runtime_error {
 public:
  ModelError(std::uint16_t code, const std::string& text) : std::runtime_error(text), code(code) {}
  std::uint16_t code;
};

// What a demodulator's samples are made of, read once per block of samples.
struct DemodState {
  bool enabled;
  std::uint64_t ticksPerSample;
  double frequency;
  double phase;  // radians at time stamp 0
  std::uint32_t dio;
  double auxin0;
  double auxin1;
};

// What a scope's shots are made of, read once per shot.
struct ScopeState {
  bool enabled;
  std::uint32_t rate;         // a sample lasts 2^rate ticks
  std::uint32_t length;       // samples per channel
  std::uint32_t channelMask;  // 1: the first input, 2: the second, 3: both
  std::uint64_t holdOffTicks;
  double frequencies[2];  // of the tone at each input
};

struct ModelOptions {
  std::uint32_t revision;
  std::vector<std::string> devices;  // lower-case serials such as "dev2345"
  double demodRate;                  // initial rate of every demodulator
};

using NodeId = std::size_t;
using SubscribedTest = std::function<bool(NodeId)>;
// Which nodes a request may see; empty: all of them.
using NodeFilter = std::function<bool(NodeId)>;

// List flags of a listing request.
namespace list_flags {
constexpr std::uint32_t recursive = 0x1;
constexpr std::uint32_t absolute = 0x2;
constexpr std::uint32_t leavesOnly = 0x4;
constexpr std::uint32_t settingsOnly = 0x8;
constexpr std::uint32_t streamingOnly = 0x10;
constexpr std::uint32_t subscribedOnly = 0x20;
constexpr std::uint32_t baseChannel = 0x40;
constexpr std::uint32_t getOnly = 0x80;
constexpr std::uint32_t excludeStreaming = 0x100000;
constexpr std::uint32_t excludeVectors = 0x1000000;
}  // namespace list_flags

// Every operation may run on any thread; values are guarded by one lock.
// Paths are lower case; a path expression may hold '*' levels.
class DeviceModel {
 public:
  DeviceModel(const ModelOptions& options, std::shared_ptr<const DeviceClock> clock);
  ~DeviceModel();

  std::uint64_t now() const { return clock_->now(); }

  const std::string& path(NodeId id) const;
  NodeKind kind(NodeId id) const;
  bool readable(NodeId id) const;
  bool isStream(NodeId id) const;
  // Whether the node's device is connected; server nodes always are.
  bool visible(NodeId id) const;

  // The visible leaves at or below what the expression names, in tree order.
  std::vector<NodeId> find(const std::string& expression, const NodeFilter& filter = {}) const;
  // Names as a listing reports them, upper case.
  std::vector<std::string> list(const std::string& expression, std::uint32_t flags,
                                const SubscribedTest& subscribed,
                                const NodeFilter& filter = {}) const;
  // The leaves that a listing with these flags would report.
  std::vector<NodeId> listLeaves(const std::string& expression, std::uint32_t flags,
                                 const SubscribedTest& subscribed,
                                 const NodeFilter& filter = {}) const;
  // One member per node, keyed by its path.
  std::string describe(const std::vector<NodeId>& ids) const;

  Reading read(NodeId id) const;
  // Converts the value to the node's type and applies its limits; returns
  // the value the node took. Throws ModelError for read-only nodes and values
  // of another kind.
  NodeValue write(NodeId id, const NodeValue& value);
  // Counts every change of a value; changedAt tells the count of a node's
  // last change.
  std::uint64_t changeCount() const;
  std::uint64_t changedAt(NodeId id) const;

  // False for a serial that is not one of the simulated devices.
  bool connectDevice(const std::string& serial);
  bool disconnectDevice(const std::string& serial);

  DemodState demodState(NodeId sampleNode) const;
  // Count samples from the time stamp on, evenly spaced by the state's ticks.
  void makeDemodSamples(const DemodState& state, std::uint64_t firstTimestamp,
                        QVDemodSample* samples, std::size_t count) const;

  ScopeState scopeState(NodeId wave) const;

  // Samples of the counter and trigger nodes at the time stamps first,
  // first + kPulseTicks, ...; the counter counts the pulses since time 0.
  static void makeCounterSamples(std::uint64_t firstTimestamp, QVCounterSample* samples,
                                 std::size_t count);
  static void makeTriggerSamples(std::uint64_t firstTimestamp, QVTriggerSample* samples,
                                 std::size_t count);

 private:
  struct Node;
  struct Device;
  struct Listing;

  void addNodes(int device, const std::string& prefix);
  NodeId idOf(const std::string& path) const;
  bool visibleLocked(const Node& node) const;
  bool passes(NodeId id, std::uint32_t flags, const SubscribedTest& subscribed) const;
  double applyRule(const Node& node, double value) const;
  NodeValue constrain(const Node& node, const NodeValue& value) const;
  double number(const std::string& path) const;
  void setValue(Node& node, NodeValue value);
  void updateConnectedList();
  bool setConnected(const std::string& serial, bool connected);
  Listing makeListing(const std::string& expression, std::uint32_t flags,
                      const SubscribedTest& subscribed, const NodeFilter& filter) const;

  std::shared_ptr<const DeviceClock> clock_;
  mutable std::mutex mutex_;
  std::vector<Node> nodes_;
  std::vector<Device> devices_;
  std::unordered_map<std::string, NodeId> ids_;
  std::uint64_t changeCount_ = 0;
};

}  // namespace qvn::simserver
