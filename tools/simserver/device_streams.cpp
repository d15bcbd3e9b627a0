/*
 * Makes the samples that the simulated devices stream, in two steps. A state function first copies
 * the node values and device settings a stream depends on into a plain struct, with mutex_ held
 * for the values. For the sampled kinds a make function then fills the caller's array from that
 * struct and a first time stamp without taking the lock, so a long block does not hold up writes.
 * Demodulators have one step more: their node paths are resolved into a DemodSources, which later
 * reads use by index. Helpers called under the lock must not take mutex_ again, as std::mutex is
 * not recursive.
 */
#include <algorithm>
#include <cmath>

#include "dsp/demodulator_filter.hpp"
#include "simserver/model_parts.hpp"

// What the streamed nodes' samples are made of: demodulators, scope,
// counters, triggers, aux inputs and PID errors.

namespace qvn::simserver {

// Resolves the paths anew on each call; code that steps one stream often should keep the
// DemodSources and use the other overload.
DemodState DeviceModel::demodState(NodeId sampleNode) const {
  return demodState(demodSources(sampleNode));
}

// Takes no lock, since it looks up paths and ids but reads no node value. The sinc and
// maxdemodrate nodes may be absent and then stay empty, which the state function checks before
// using them.
DemodSources DeviceModel::demodSources(NodeId sampleNode) const {
  const Node& node = nodes_.at(sampleNode);
  const std::string demod = branchOf(node.path);
  const std::string device = deviceOf(node.path);
  auto optionalId = [this](const std::string& path) -> std::optional<NodeId> {
    const auto found = ids_.find(path);
    return found != ids_.end() ? std::optional<NodeId>(found->second) : std::nullopt;
  };
  // The initialisers follow the order of DemodSources' members. The last is the unit's number
  // taken from the path, 3 for /dev2345/demods/3/sample, and later selects the demodulator's
  // filter history.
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
  // The size of the list is also the next index to try, so the search ends at the first missing
  // number: with oscs/0 and oscs/1 present it stops at oscs/2 with two entries.
  while (const auto frequency = optionalId(
             device + "oscs/" + std::to_string(sources.oscillatorFrequencies.size()) + "/freq")) {
    sources.oscillatorFrequencies.push_back(*frequency);
  }
  return sources;
}

// Entry k of looks belongs to entry k of sources; what the vector held before is dropped.
void DeviceModel::demodLooks(const std::vector<const DemodSources*>& sources,
                             std::vector<DemodLook>& looks) const {
  looks.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  for (const DemodSources* demod : sources) {
    // A negative device stands for the server itself, which cannot be disconnected and has no
    // clock loads. It is tested first so that devices_ is not indexed with it.
    const bool visible = demod->device < 0 || devices_[demod->device].connected;
    looks.push_back({visible && number(nodes_[demod->enable]) != 0, deviceNow(demod->device),
                     demod->device < 0 ? 0 : devices_[demod->device].clockLoads});
  }
}

// One lock spans the reads of the node values, so the rate, frequency and filter settings in a
// state belong to the same moment.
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
  // The values are positional and must keep the order of DemodState's members. Rates become tick
  // distances by rounding: a clockbase of 60e6 and a rate of 1000 give 60000 ticks. The fields for
  // a measured resonator start out as off and are filled in below.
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
  state.triggerRows = triggerRows_;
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
    // This is the gain of a low-pass of that order, (1 + (ωτ)²)^(-order/2) with ω at twice the
    // reference: ωτ = 3 and order 2 give 1/10.
    state.ripple = sources.sinc && value(*sources.sinc) != 0
                       ? 0
                       : std::pow(1 + ripple * ripple, -0.5 * state.order);
    // A density in V/sqrt(Hz) times the root of the filter's noise bandwidth gives volts: 1e-6
    // over 100 Hz is 1e-5.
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
  // The starting angles come from the absolute time stamp, not from the block before, so blocks
  // made one after the other join without a jump and no state is kept between calls.
  const double seconds = static_cast<double>(firstTimestamp) / state.clockbase;
  const double step = static_cast<double>(state.ticksPerSample) / state.clockbase;
  std::complex<double> input =
      std::polar(state.beatAmplitude, state.phase + 2 * kPi * state.beatFrequency * seconds);
  const std::complex<double> inputStep = std::polar(1.0, 2 * kPi * state.beatFrequency * step);
  // Both angles are folded into [-π, π], so one correction of 2π per sample is enough in the loop.
  // At 750 Hz and 1 ms per sample the step of 3/4 turn becomes -π/2, and the phases run 0, -π/2,
  // π, π/2.
  double phase = std::remainder(2 * kPi * state.frequency * seconds, 2 * kPi);
  const double phaseStep = std::remainder(2 * kPi * state.frequency * step, 2 * kPi);
  for (std::size_t i = 0; i < count; ++i) {
    QVDemodSample& sample = samples[i];
    sample.timestamp = firstTimestamp + i * state.ticksPerSample;
    sample.x = input.real();
    sample.y = input.imag();
    // Without a resonator frequencyChangedAt is 0, so no stamp lies before it and the current
    // frequency is reported.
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
  // This has to follow the loop above, because measure is handed no time stamp and finds the times
  // only in the samples.
  if (state.measures) {
    measure(state, samples, count);
  }
  if (state.triggerTicks != 0) {
    // A rising edge of the trigger input sets bit 0 of the first sample at
    // or after it.
    for (std::size_t i = 0; i < count; ++i) {
      // An edge lies between two samples when their trigger period numbers differ. With 1000 ticks
      // per period and 300 per sample, 1200 is marked (period 1 after 0 at 900) and 1500 is not.
      // The first stamps use 0 as predecessor, as the unsigned difference would wrap, and time 0
      // itself counts as an edge.
      const std::uint64_t t = samples[i].timestamp;
      const std::uint64_t previous = t >= state.ticksPerSample ? t - state.ticksPerSample : 0;
      samples[i].trigger = t / state.triggerTicks != previous / state.triggerTicks || t == 0;
      // Each sample of a period carries that period's row, whether or not it is at the edge. With
      // the rows 1 and 2, period 3 takes the second one and adds 2 << 18.
      if (!state.triggerRows.empty()) {
        const std::uint64_t period = t / state.triggerTicks;
        samples[i].trigger |= state.triggerRows[period % state.triggerRows.size()] << 18;
      }
    }
  }
}
// The hold-off turns from seconds into device ticks, so 0.001 at 60e6 is 60000. Both tone
// frequencies are read whatever the channel mask selects.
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
  // Only the aux-input kind looks up values/0 and values/1 below its own unit; the other kinds get
  // 0 without a lookup.
  const bool auxin = node.kind == NodeKind::auxinSample;
  // Trigger samples come at the trigger input's edges where it has a period.
  const bool triggered = node.kind == NodeKind::triggerSample && d.triggerTicks != 0;
  // Without a trigger period the distance follows from kPulseRate: a clockbase of 60e6 gives
  // 600000 ticks.
  return {triggered ? d.triggerTicks
                    : static_cast<std::uint64_t>(std::llround(d.modelRow->clockbase / kPulseRate)),
          static_cast<std::uint32_t>(std::stoul(index) + 1),
          static_cast<std::uint32_t>(number(device + kDioInput)),
          auxin ? number(unit + "values/0") : 0.0, auxin ? number(unit + "values/1") : 0.0};
}

// The count is worked out from the time stamp instead of being summed up, so it continues across
// blocks. With 600000 ticks per sample and a step of 2, the stamp 1800000 gives 6. It wraps at 32
// bits.
void DeviceModel::makeCounterSamples(const PulseState& state, std::uint64_t firstTimestamp,
                                     QVCounterSample* samples, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t timestamp = firstTimestamp + i * state.ticksPerSample;
    samples[i] = {timestamp,
                  static_cast<std::uint32_t>(timestamp / state.ticksPerSample) * state.counterStep,
                  0};
  }
}

// The running number also comes from the stamp: 1200000 at 600000 ticks per sample is number 2.
void DeviceModel::makeTriggerSamples(const PulseState& state, std::uint64_t firstTimestamp,
                                     QVTriggerSample* samples, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t timestamp = firstTimestamp + i * state.ticksPerSample;
    samples[i] = {timestamp, timestamp, 1, 0, 0, state.dio,
                  static_cast<std::uint32_t>(timestamp / state.ticksPerSample), 0};
  }
}

// The voltages are constant within a block; a change of the nodes shows once a new state is read.
void DeviceModel::makeAuxinSamples(const PulseState& state, std::uint64_t firstTimestamp,
                                   QVAuxInSample* samples, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    samples[i] = {firstTimestamp + i * state.ticksPerSample, state.auxin0, state.auxin1};
  }
}
// The PID's own branch is the path up to its last "/stream/", with the slash kept. P = 3 and I =
// 1500 give a bowl of 1 + 1 = 2, hence a mean of 0.02 and a spread of 0.03; at the optimum these
// are 0 and 0.01.
PidErrorState DeviceModel::pidErrorState(NodeId errorNode) const {
  const Node& node = nodes_.at(errorNode);
  const std::string pid = node.path.substr(0, node.path.rfind("/stream/") + 1);
  const Device& d = devices_[node.device];
  std::lock_guard<std::mutex> lock(mutex_);
  const double rate = number(pid + "stream/rate");
  const double p = number(pid + "p") - 2.0;
  const double i = (number(pid + "i") - 1000.0) / 500.0;
  const double bowl = p * p + i * i;
  // At least one tick, because a very high rate would round to 0 and makePidErrorSamples divides
  // by this value.
  return {static_cast<std::uint64_t>(std::max<long long>(std::llround(d.modelRow->clockbase / rate), 1)),
          0.01 * bowl, 0.01 * (1.0 + bowl)};
}

void DeviceModel::makePidErrorSamples(const PidErrorState& state, std::uint64_t firstTimestamp,
                                      QVDoubleDataTS* samples, std::size_t count) {
  for (std::size_t k = 0; k < count; ++k) {
    const std::uint64_t timestamp = firstTimestamp + k * state.ticksPerSample;
    // Samples 6 and 7 both hash the pair number 3, so they share u and differ in the sign of the
    // deviation. The same stamp and state give the same value each time.
    const std::uint64_t index = timestamp / state.ticksPerSample;
    // splitmix64 of the pair's index: uniform in [-1, 1), of variance 1/3.
    std::uint64_t z = (index / 2) * 0x9E3779B97F4A7C15ULL + 0x2545F4914F6CDD1DULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    const double u = static_cast<double>(z >> 11) * 0x1.0p-52 - 1.0;
    // The factor sqrt(3) undoes the variance of 1/3, so the standard deviation is the spread. No
    // sample lies further than sqrt(3) times the spread from the mean.
    const double deviation = std::sqrt(3.0) * state.spread * u;
    samples[k] = {timestamp, state.mean + (index % 2 == 0 ? deviation : -deviation)};
  }
}
}  // namespace qvn::simserver
