/*
 * Describes the impedance analyzer as a table of nodes and computes the samples it streams for a
 * simulated load. A load arrives as text written to a node, which impedanceWritten parses, or
 * through setImpedanceLoad, and is kept per device. To stream, impedanceState collects sample
 * spacing, frequency and load under the model's mutex, and makeImpedanceSamples computes samples
 * from those values alone. Separately, followImpedanceOscillator keeps the demodulators in step
 * with the analyzer's oscillator.
 */
#include <algorithm>
#include <cmath>
#include <iterator>

#include "foundation/result_code.hpp"
#include "simserver/compensation_image.hpp"
#include "simserver/model_parts.hpp"

// The impedance analyzer: its nodes and the load its samples measure.

namespace qvn::simserver {
namespace {

// The impedance analyzer's settings beside "imps/0/enable", on devices with the IMP option.
constexpr int kKrtTv = family::krt | family::tv;
// Each row pairs a mask of device families with a node's path, count, kind, access, rule, two
// limits, initial value, unit and description. What the limits mean depends on the rule: clamp
// with 0 and 0, as in imps/0/output/select, leaves 0 as the one value, while rows with Rule::none
// carry 0 and 0 as fillers. The keltas rows are for krt alone, the compdelay and currins/0/range
// rows for tv alone.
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
    {kKrtTv, {"imps/0/demod/oscselect", 1, NodeKind::integer, kReadWrite, Rule::oscillator, 0, 0,
              "0", "None", "Oscillator whose frequency the impedance is measured at."}},
    {kKrtTv, {"imps/0/demod/rate", 1, NodeKind::real, kReadWrite, Rule::rate, 1, 0, "1000", "1/s",
              "Number of impedance samples per second."}},
    {kKrtTv, {"imps/0/auto/suppress", 1, NodeKind::integer, kReadWrite, Rule::clamp, 0, 1, "0",
              "None", "Writing 1 renews the suppression of automatic range changes (sweepers "
              "renew it every 10 s)."}},
    {kKrtTv, {"imps/0/oneperiod/enable", 1, NodeKind::integer, kReadWrite, Rule::clamp, 0, 1, "0",
              "None", "Demodulates over one period of the drive at low frequencies."}},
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
    {kKrtTv, {"sigins/0/rangestep/trigger", 1, NodeKind::integer, kReadWrite, Rule::clamp, 0, 1,
              "0", "None", "Writing 1 lets the voltage input choose its range for the next point."}},
    {kKrtTv, {"currins/0/rangestep/trigger", 1, NodeKind::integer, kReadWrite, Rule::clamp, 0, 1,
              "0", "None", "Writing 1 lets the current input choose its range for the next point."}},
    {kKrtTv, {"raw/impedance/rangesteptrigger", 1, NodeKind::integer, kReadWrite, Rule::clamp, 0, 1,
              "0", "None", "Writing 1 lets both inputs choose their ranges for the next point."}},
    {kKrtTv, {"raw/currins/0/rangestep/minrange", 1, NodeKind::real, kReadWrite, Rule::none, 0, 0,
              "1e-7", "A", "Smallest current range a range step chooses."}},
    {kKrtTv, {"raw/sigins/0/rangestep/invalidatetime", 1, NodeKind::real, kReadWrite, Rule::none, 0,
              0, "0.2", "s", "Samples left out after a voltage range step."}},
    {kKrtTv, {"raw/currins/0/rangestep/invalidatetime", 1, NodeKind::real, kReadWrite, Rule::none, 0,
              0, "0.2", "s", "Samples left out after a current range step."}},
    {kKrtTv, {"raw/sigins/0/rangestep/minacquisitiontime", 1, NodeKind::real, kReadWrite, Rule::none,
              0, 0, "0.2", "s", "Shortest time a voltage range step measures for."}},
    {kKrtTv, {"raw/currins/0/rangestep/minacquisitiontime", 1, NodeKind::real, kReadWrite, Rule::none,
              0, 0, "0.2", "s", "Shortest time a current range step measures for."}},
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
    {kKrtTv, {"sim/impedance/load", 1, NodeKind::text, kWrite, Rule::none, 0, 0, "", "None",
              "Simulation only: the load measured from now on, 'R[,C[,L]]' in ohm, farad and "
              "henry; R parallel to C, or with L, R in series with L."}},
    {kKrtTv, {"system/impedance/calib/internal/store", 1, NodeKind::integer, kReadWrite, Rule::none, 0, 0,
              "0", "None", "Writing 1 keeps the loaded compensation in persistent memory."}},
};

// These paths lack the leading "/SERIAL/", which the methods add, and must match the spelling in
// the table above. Writes are recognized by comparing whole paths, so a row renamed without its
// constant would no longer trigger anything here.
const char* const kLoadNode = "sim/impedance/load";
const char* const kUserImage = "raw/impedance/calib/user/binarydata";
const char* const kUserValid = "system/impedance/calib/user/valid";
const char* const kUserData = "system/impedance/calib/user/data";
const char* const kOscillator = "imps/0/demod/oscselect";
const char* const kDemodSelects[] = {"imps/0/voltage/demodselect", "imps/0/current/demodselect"};

}  // namespace

// Turns one to three numbers into a load, in the order R, C, L; text serves only the error
// message. "50" gives a plain 50 ohm resistor, "1000,1e-6" a resistor parallel to a capacitor, and
// "50,0,1e-3" a resistor in series with an inductor. The flags are not set here, so a caller that
// wants to keep earlier ones must restore them.
ImpedanceLoad impedanceLoadOf(const std::vector<double>& numbers, const std::string& text) {
  // all_of is true for an empty list, hence the separate check, which also guards numbers[0]
  // below. NaN already fails n >= 0; isfinite is there for infinity, which passes it.
  const bool valid = !numbers.empty() && numbers.size() <= 3 &&
                     std::all_of(numbers.begin(), numbers.end(),
                                 [](double n) { return n >= 0 && std::isfinite(n); });
  if (!valid) {
    throw std::invalid_argument("Load '" + text +
                                "' is not R[,C[,L]] of finite, non-negative numbers.");
  }
  ImpedanceLoad load;
  load.resistance = numbers[0];
  load.capacitance = numbers.size() > 1 ? numbers[1] : 0;
  load.inductance = numbers.size() > 2 ? numbers[2] : 0;
  // An inductance above zero selects the series circuit. With "50,1e-9,1e-3" the capacitance is
  // stored, but makeImpedanceSamples leaves it out of the result.
  load.series = load.inductance > 0;
  return load;
}

// Carries out what a write to the load or to the user compensation image brings about; a write to
// another path does nothing here. The prefix is the serial of the node's own device, so the effect
// stays on that device.
void DeviceModel::impedanceWritten(const Node& node, const NodeValue& value) {
  Device& device = devices_[node.device];
  const std::string branch = "/" + device.serial + "/";
  if (node.path == branch + kLoadNode) {
    const std::string& text = std::get<std::string>(value);
    try {
      // impedanceLoadOf returns a fresh load, so the flags, which the text cannot express, are
      // carried over by hand. If parsing throws, the assignment is not reached and the previous
      // load stays in force.
      const std::uint32_t flags = device.impedanceLoad.flags;
      device.impedanceLoad = impedanceLoadOf(parseNumbers(text), text);
      device.impedanceLoad.flags = flags;
    } catch (const std::invalid_argument& e) {
      throw ModelError(result::invalidArgument, e.what());
    }
  } else if (node.path == branch + kUserImage) {
    // The device keeps a compensation it can read, and reports it as text.
    const auto text = compensationTextOf(std::get<VectorValue>(value).bytes);
    // An image for which compensationTextOf returns nothing sets valid to 0 and empties the data,
    // so it also replaces a compensation reported earlier.
    setValue(nodes_[idOf(branch + kUserValid)], std::int64_t{text ? 1 : 0});
    setValue(nodes_[idOf(branch + kUserData)],
             VectorValue{QV_VECTOR_ELEMENT_TYPE_UINT8, text ? *text : std::vector<std::uint8_t>{}});
  }
}

// The analyzer demodulates voltage and current at its own oscillator: the
// demodulators it uses follow the oscillator it is set to.
void DeviceModel::followImpedanceOscillator(const Node& node) {
  const std::string branch = "/" + devices_[node.device].serial + "/";
  const auto names = [&](const char* leaf) { return node.path == branch + leaf; };
  // Both kinds of write matter: a new oscillator must reach the demodulators in use, and a newly
  // selected demodulator must take over the oscillator already set. One that is no longer selected
  // keeps the oscillator it was last given.
  if (!names(kOscillator) && std::none_of(std::begin(kDemodSelects), std::end(kDemodSelects), names)) {
    return;
  }
  const NodeValue oscillator = nodes_[idOf(branch + kOscillator)].value;
  for (const char* select : kDemodSelects) {
    // The cast makes the index print as a plain integer. With the selects at their initial 2 and 0
    // and imps/0/demod/oscselect at 1, demods/2/oscselect and demods/0/oscselect both become 1.
    const std::string demod = std::to_string(static_cast<std::int64_t>(number(branch + select)));
    // The selects are clamped to 0 to 3, not to the demodulators the device has, so an index
    // without an oscselect node is skipped.
    if (const auto found = ids_.find(branch + "demods/" + demod + "/oscselect"); found != ids_.end()) {
      setValue(nodes_[found->second], oscillator);
    }
  }
}

void appendImpedanceNodes(std::vector<NodeTemplate>& rows, DeviceFamily family) {
  appendOfFamily(rows, kImpedanceNodes, family);
}

// Replaces the whole load, flags included, where a write to sim/impedance/load keeps the flags.
// Nothing is checked or derived here: a caller that fills the load by hand must set series itself,
// because makeImpedanceSamples looks at series and not at inductance. The lock keeps
// impedanceState from seeing a load half replaced.
void DeviceModel::setImpedanceLoad(const std::string& serial, const ImpedanceLoad& load) {
  std::lock_guard<std::mutex> lock(mutex_);
  devices_[deviceIndex(serial)].impedanceLoad = load;
}

// At the analyzer's own rate and oscillator.
ImpedanceState DeviceModel::impedanceState(NodeId sampleNode) const {
  const Node& node = nodes_.at(sampleNode);
  const std::string device = deviceOf(node.path);
  const std::string imp = branchOf(node.path);
  const Device& d = devices_[node.device];
  // Held until the result is built, so setImpedanceLoad cannot change the load meanwhile. number
  // runs under this lock and must not take mutex_ itself, since std::mutex is not recursive.
  std::lock_guard<std::mutex> lock(mutex_);
  const auto oscillator = static_cast<std::int64_t>(number(imp + "demod/oscselect"));
  // The spacing is clock ticks per second over samples per second, rounded to a whole tick: a
  // clockbase of 60000000 at the initial rate of 1000 gives 60000. A quotient below one half would
  // round to 0 and give all samples the same time stamp, so 1 is the least. The frequency follows
  // the selection: oscselect at 1 reads oscs/1/freq.
  return {static_cast<std::uint64_t>(std::max<long long>(
              std::llround(d.modelRow->clockbase / number(imp + "demod/rate")), 1)),
          number(device + "oscs/" + std::to_string(oscillator) + "/freq"), d.impedanceLoad};
}

// Fills samples[0] to samples[count - 1], for which the caller must provide the room; a count of 0
// writes nothing. Load and frequency are constant across the block, so its samples differ in their
// time stamps alone.
void DeviceModel::makeImpedanceSamples(const ImpedanceState& state, std::uint64_t firstTimestamp,
                                       QVImpedanceSample* samples, std::size_t count) {
  const double omega = 2 * kPi * state.frequency;
  const ImpedanceLoad& load = state.load;
  // In series z is R + j omega L, in parallel R / (1 + j omega R C). At omega = 1000, 50 ohm and
  // 1e-3 henry in series give 50 + 1j, while 1000 ohm and 1e-6 farad in parallel make the divisor
  // 1 + 1j and z 500 - 500j. A capacitance of 0 needs no special case: the divisor is 1 and z is
  // R.
  const std::complex<double> z =
      load.series ? std::complex<double>(load.resistance, omega * load.inductance)
                  : load.resistance / std::complex<double>(1.0, omega * load.resistance * load.capacitance);
  for (std::size_t i = 0; i < count; ++i) {
    QVImpedanceSample sample{};
    // At 60000 ticks per sample, index 2 lies 120000 ticks after the first. A block that follows
    // without a gap starts at firstTimestamp + count * ticksPerSample.
    sample.timestamp = firstTimestamp + i * state.ticksPerSample;
    sample.realz = z.real();
    sample.imagz = z.imag();
    sample.frequency = state.frequency;
    sample.flags = load.flags;
    samples[i] = sample;
  }
}

}  // namespace qvn::simserver
