#pragma once

#include <complex>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "qvn/qv_types.h"
#include "simserver/device_clock.hpp"

// The node tree that the simulated server serves: its own branch under /qv
// and one branch per simulated device, with the values, limits and
// behaviours of every node. The one place that knows what the devices are.

namespace qvn::simserver {

// Ticks per second of the server's own time base, which every device clock
// follows at its own rate and offset.
constexpr double kClockbase = 60e6;
// Counter and trigger samples per second.
constexpr double kPulseRate = 100;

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
  auxinSample,    // streamed aux-input voltages
  pidError,       // streamed error signal of a PID
  impedanceSample,  // streamed impedance of the device's load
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

// A change of the value at a demodulator filter's input: from the moment
// `at` (device ticks) on, its output moves from `from` toward `to`.
struct FilterStep {
  std::complex<double> from;
  std::complex<double> to;
  std::uint64_t at;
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
  double clockbase;                    // ticks per second of the device
  std::uint64_t ticksPerMaxRateSample; // the unit of a demodulator vector's spacing
  bool vectors;                        // streamed as demodulator vectors
  // Without a resonator the input is a tone this far from the reference.
  double beatFrequency;
  double beatAmplitude;
  // With one, the filter's output follows its step response from the
  // latest change of the measured value on, and the earlier one before it.
  bool measures;
  FilterStep earlier;
  FilterStep latest;
  std::uint64_t order;
  double timeConstant;
  double ripple;  // of the component at twice the frequency; 0 with the sinc filter
  double noise;   // standard deviation of x and of y
  // Ticks between rising trigger edges; 0: none.
  std::uint64_t triggerTicks;
  // Rows of the trigger words, one per trigger period in turn.
  std::vector<std::uint32_t> triggerRows = {};
  // With a resonator: samples stamped before the latest change of the
  // reference frequency report the frequency before it.
  double previousFrequency = 0;
  std::uint64_t frequencyChangedAt = 0;
};

// The nodes a demodulator's state is read from, found once per stream so
// that each step reads them without building a path.
struct DemodSources {
  std::size_t sample;
  int device;
  std::size_t enable;
  std::size_t rate;
  std::size_t oscselect;
  std::size_t harmonic;
  std::size_t phaseshift;
  std::size_t order;
  std::size_t timeconstant;
  std::size_t dioInput;
  std::size_t auxin0;
  std::size_t auxin1;
  std::optional<std::size_t> sinc;
  std::optional<std::size_t> maxDemodRate;
  // The device's oscillator frequencies, by index.
  std::vector<std::size_t> oscillatorFrequencies;
  std::size_t filter;
};

// A simulated device under test: a resonance of this centre frequency,
// quality factor and peak amplitude, with white noise of this density
// (V/sqrt(Hz)) at the demodulator's input.
struct Resonator {
  double centerFrequency;
  double q;
  double amplitude;
  double noiseDensity = 0;
};

// What a counter, trigger or aux-input stream is made of, read once per
// block of samples.
struct PulseState {
  std::uint64_t ticksPerSample;
  std::uint32_t counterStep;   // counts per sample
  std::uint32_t dio;           // the digital inputs
  double auxin0;
  double auxin1;
};

// The load an impedance analyzer measures: R in parallel with C, or (with an
// inductance) R in series with L; and the flag bits its samples carry.
struct ImpedanceLoad {
  double resistance = 1000;
  double capacitance = 0;
  double inductance = 0;
  bool series = false;
  std::uint32_t flags = 0;
};

// What an impedance stream is made of, read once per block of samples.
struct ImpedanceState {
  std::uint64_t ticksPerSample;
  double frequency;  // of the oscillator imps/0/demod/oscselect names
  ImpedanceLoad load;
};

// What a PID's error stream is made of: the mean and spread that its P and I give
// (a bowl around P = 2, I = 1000), at the stream's rate.
struct PidErrorState {
  std::uint64_t ticksPerSample;
  double mean;
  double spread;  // standard deviation
};

// What a scope's shots are made of, read once per shot.
struct ScopeState {
  bool enabled;
  std::uint32_t rate;         // a sample lasts 2^rate ticks
  std::uint32_t length;       // samples per channel
  std::uint32_t channelMask;  // 1: the first input, 2: the second, 3: both
  std::uint32_t encoding;     // of the frames' samples and header
  std::uint32_t segments;     // per shot
  std::uint64_t holdOffTicks;
  double frequencies[2];  // of the tone at each input
  double clockbase;       // ticks per second of the device
};

struct ModelOptions {
  std::uint32_t revision;
  // "SERIAL[:MODEL[:OPTION+OPTION...]]", the serial in any form; without a
  // model the serial's family range chooses it.
  std::vector<std::string> devices;
  double demodRate;  // initial rate of every demodulator
  // "SERIAL/PATH=VALUE" below a device's system/properties branch.
  std::vector<std::string> properties = {};
  // "SERIAL:F0,Q,AMPLITUDE[,NOISE]": the device under test of a device.
  std::vector<std::string> resonators = {};
  // "SERIAL:HZ,AMPLITUDE": the beat of a device without a resonator.
  std::vector<std::string> beats = {};
  // Seconds between rising edges of every device's trigger input; 0: none.
  double triggerPeriod = 0;
  // Lower-case serials of the NORAX devices without the FIFO-play node.
  std::vector<std::string> withoutFifoPlay = {};
  // False: the devices have no frequency and time-constant nodes below
  // system/properties, as on an outdated server; their limits still hold.
  bool propertyNodes = true;
  // "SERIAL:R[,C[,L]]": the load that a device's impedance analyzer measures.
  std::vector<std::string> impedanceLoads = {};
  // Rows in bits 18 and up of the demodulators' trigger words, one per
  // trigger period in turn.
  std::vector<std::uint32_t> triggerRows = {};
  // "SERIAL/BRANCH/N": the nodes of unit 0 of BRANCH served as unit N too.
  std::vector<std::string> unitCopies = {};
};

using NodeId = std::size_t;
// Who sent a request: every connection of either protocol has its own
// number; 0 is the process itself.
using ClientId = std::uint64_t;

class MdsGroups;
class MdsDeviceLogic;
struct MdsFaults;
struct MdsTiming;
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

  // The server's time base.
  std::uint64_t now() const { return clock_->now(); }
  // The time base of the node's device (the server's for its own nodes).
  std::uint64_t now(NodeId id) const;
  // The device's time together with how often its clock was loaded, read at
  // once.
  struct DeviceTime {
    std::uint64_t now;
    std::uint64_t clockLoads;
  };
  DeviceTime time(NodeId id) const;
  // The device's time base; std::invalid_argument for a serial that is not
  // simulated.
  std::uint64_t deviceNow(const std::string& serial) const;

  // The models that --devices takes, their options and node counts, one
  // line each, as --help prints them.
  static std::string modelTable();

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

  // Reads, counts and changes let the sync logic catch up with the clock.
  Reading read(NodeId id);
  // Converts the value to the node's type and applies its limits; returns
  // the value the node took. Throws ModelError for read-only nodes and values
  // of another kind. The client is the connection that asked. A value passed
  // as a temporary is moved into the node: vectors reach 256 MiB.
  NodeValue write(NodeId id, NodeValue value, ClientId client = 0);
  // Gives the node the value as it stands, whatever its access: how a test
  // makes a device report something. std::invalid_argument for a path that
  // names no node.
  void store(const std::string& path, const NodeValue& value);
  // Counts every change of a value; changedAt tells the count of a node's
  // last change.
  std::uint64_t changeCount();
  std::uint64_t changedAt(NodeId id);

  // Sets a node of a device's system/properties branch ("dev2345",
  // "maxfreq"), which its settings then obey: values beyond a new limit are
  // clamped at once. std::invalid_argument for a device or property that
  // does not exist.
  void setProperty(const std::string& serial, const std::string& property, double value);
  // Sets on the node, or on every node below a branch such as "/dev2345",
  // are refused with an error reply until allowSets.
  void refuseSets(const std::string& path);
  void allowSets();
  // The device's demodulators measure the resonator from now on. Any
  // thread; std::invalid_argument for an unknown serial or a resonator
  // without a positive frequency and quality factor.
  void setResonator(const std::string& serial, const Resonator& resonator);
  void setBeat(const std::string& serial, double frequency, double amplitude);
  // Seconds between rising edges of the device's trigger input; 0: none.
  void setTriggerPeriod(const std::string& serial, double seconds);
  // After a program is written to an AWG core's "elf/data", its
  // "elf/progress" climbs to 100 over a few readings; with a stall value it
  // stops there (NaN: reads NaN) until cleared. std::invalid_argument for
  // an unknown serial.
  void stallElfProgress(const std::string& serial, std::optional<double> at);

  // A number for a new connection, and the end of one: the sync groups it
  // holds are free again.
  ClientId newClient();
  void clientGone(ClientId client);
  // The sync groups' claim delay (negative: claims never take) and
  // keep-alive limit, in seconds; the connection holding a group, if any.
  void setMdsGroupTiming(double claimDelay, double keepAliveLimit);
  std::optional<ClientId> mdsGroupHolder(int group) const;
  // The devices' sync logic: its timing, a device's faults (std::invalid_
  // argument for a serial that is not simulated) and the trigger wiring,
  // each first device's output driving the second's input.
  void setMdsTiming(const MdsTiming& timing);
  void setMdsFaults(const std::string& serial, const MdsFaults& faults);
  void setTriggerWiring(const std::vector<std::pair<std::string, std::string>>& links);

  // False for a serial that is not one of the simulated devices.
  bool connectDevice(const std::string& serial);
  bool disconnectDevice(const std::string& serial);

  DemodState demodState(NodeId sampleNode) const;
  DemodSources demodSources(NodeId sampleNode) const;
  DemodState demodState(const DemodSources& sources) const;
  // Whether the demodulator is on and its device's time, read together: all
  // a step needs to see that none of its samples is due yet.
  struct DemodLook {
    bool enabled;
    std::uint64_t now;
    std::uint64_t clockLoads;
  };
  // The looks of many demodulators under one lock, in their order.
  void demodLooks(const std::vector<const DemodSources*>& sources,
                  std::vector<DemodLook>& looks) const;
  // Count samples from the time stamp on, evenly spaced by the state's ticks.
  void makeDemodSamples(const DemodState& state, std::uint64_t firstTimestamp,
                        QVDemodSample* samples, std::size_t count) const;

  ScopeState scopeState(NodeId wave) const;

  PulseState pulseState(NodeId sampleNode) const;
  // Samples of the counter, trigger and aux-input nodes at the time stamps
  // first, first + ticksPerSample, ...; the counter counts its steps since
  // time 0.
  static void makeCounterSamples(const PulseState& state, std::uint64_t firstTimestamp,
                                 QVCounterSample* samples, std::size_t count);
  static void makeTriggerSamples(const PulseState& state, std::uint64_t firstTimestamp,
                                 QVTriggerSample* samples, std::size_t count);
  static void makeAuxinSamples(const PulseState& state, std::uint64_t firstTimestamp,
                               QVAuxInSample* samples, std::size_t count);

  // The impedance stream of a device measures this load from now on;
  // std::invalid_argument for an unknown serial.
  void setImpedanceLoad(const std::string& serial, const ImpedanceLoad& load);
  ImpedanceState impedanceState(NodeId sampleNode) const;
  static void makeImpedanceSamples(const ImpedanceState& state, std::uint64_t firstTimestamp,
                                   QVImpedanceSample* samples, std::size_t count);

  PidErrorState pidErrorState(NodeId errorNode) const;
  // Seeded noise of the state's mean and spread; sample pairs are mirrored about the
  // mean, so that any even run of samples has the mean exactly.
  static void makePidErrorSamples(const PidErrorState& state, std::uint64_t firstTimestamp,
                                  QVDoubleDataTS* samples, std::size_t count);

 private:
  struct Node;
  struct Device;
  struct Listing;
  class SyncNodes;

  void addDevice(const std::string& description, const std::vector<std::string>& withoutFifoPlay);
  void addNodes(int device, const std::string& prefix, bool fifoPlay = true);
  void addNode(Node node);
  void addUnitCopy(const std::string& description);
  std::uint64_t deviceNow(int device) const;
  std::uint64_t deviceTicksAt(int device, std::uint64_t serverTicks) const;
  // Sync groups and device logic catch up with the clock.
  void advanceLocked();
  double property(int device, const char* name) const;
  void setPropertyLocked(int device, const std::string& property, double value);
  bool refused(const Node& node) const;
  // A written load or user compensation takes effect; ModelError for a load
  // that is not "R[,C[,L]]".
  void impedanceWritten(const Node& node, const NodeValue& value);
  void followImpedanceOscillator(const Node& node);
  void updateDioInput(const std::string& device);
  int deviceIndex(const std::string& serial) const;
  void updateFilters(int device);
  void advanceElfUpload(NodeId id);
  static void measure(const DemodState& state, QVDemodSample* samples, std::size_t count);
  NodeId idOf(const std::string& path) const;
  bool visibleLocked(const Node& node) const;
  bool passes(NodeId id, std::uint32_t flags, const SubscribedTest& subscribed) const;
  double applyRule(const Node& node, double value) const;
  NodeValue constrain(const Node& node, NodeValue value) const;
  double number(const std::string& path) const;
  double number(const Node& node) const;
  void setValue(Node& node, NodeValue value);
  void updateConnectedList();
  bool setConnected(const std::string& serial, bool connected);
  Listing makeListing(const std::string& expression, std::uint32_t flags,
                      const SubscribedTest& subscribed, const NodeFilter& filter) const;

  std::shared_ptr<const DeviceClock> clock_;
  mutable std::mutex mutex_;
  std::vector<Node> nodes_;
  std::vector<Device> devices_;
  std::vector<std::uint32_t> triggerRows_;
  std::unordered_map<std::string, NodeId> ids_;
  // Every path that has nodes below it, and whether all node paths are
  // lower case (so that a path named exactly is found by a lookup).
  std::unordered_set<std::string> branches_;
  bool lowerCasePaths_ = true;
  bool propertyNodes_ = true;
  // The progress nodes of programs being taken in.
  std::unordered_map<NodeId, bool> elfUploads_;
  std::uint64_t changeCount_ = 0;
  std::vector<std::string> refusedPaths_;
  ClientId lastClient_ = 0;
  std::unique_ptr<MdsGroups> mdsGroups_;
  std::unique_ptr<MdsDeviceLogic> mdsLogic_;
  std::unique_ptr<SyncNodes> syncNodes_;
};

}  // namespace qvn::simserver
