/*
 * Simulates what a chain of precompensation filters does to a wave and publishes the initial,
 * forward and backward waves. Change handlers check and snap the values, rebuild the initial wave
 * when the input changed, and update the latency before the waves, because the forward grid may be
 * shifted by it. An AWG wave arrives later than its request: a handler asks for the descriptors as
 * an event, run polls them, and they lead to the fetch of the samples. The filter computations
 * read the initial wave from its parameter, so one has to be in place before a filter handler
 * runs.
 */
#include "modules/precomp_advisor/precomp_advisor.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <stdexcept>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "foundation/input_bounds.hpp"
#include "foundation/logging/log_record.hpp"
#include "nodedata/core_vector_data.hpp"
#include "nodedata/qv_data.hpp"
#include "paths/node_path.hpp"
#include "paths/node_paths.hpp"
#include "session/client_session.hpp"

namespace qvn {
namespace {

constexpr double kMax = std::numeric_limits<double>::max();
constexpr std::int64_t kIntMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kIntMin = std::numeric_limits<std::int64_t>::min();
constexpr ModuleParamLimits<double> kAnyValue{-kMax, kMax};
constexpr ModuleParamLimits<double> kNotNegative{0.0, kMax};
constexpr ModuleParamLimits<std::int64_t> kAnyInt{kIntMin, kIntMax};
constexpr ModuleParamLimits<std::int64_t> kSwitch{0, 1};

constexpr double kDefaultFs = 2.4e9;
// Lower bound for generated waves; it must stay above kStepSample, because the impulse is written
// at that index without a further check.
constexpr std::int64_t kMinLength = 200;
constexpr std::int64_t kMaxLength = 10000000;
// The step and the impulse happen at time 0, this many samples into the wave.
constexpr std::int64_t kStepSample = 96;
// Converts 16-bit AWG words to a scale where 32767 is 1.0; -32768 lands slightly below -1.
constexpr double kFullScale = 32767.0;

// These are the integers users set in "wave/input/source". The enum is unscoped so that the stored
// integer can be switched on directly.
enum Source : std::int64_t { step = 0, impulse = 1, awg = 2, manual = 3 };

constexpr const char* kLogPrefix = "precompensationAdvisor: ";

std::string numberText(double value) {
  std::ostringstream text;
  // 17 significant digits tell any two doubles apart, so a logged value shows exactly what was
  // refused: 0.1 prints as 0.10000000000000001.
  text.precision(17);
  text << value;
  return text.str();
}

// A descriptor entry's count, read as the unsigned 32-bit number its text spells.
std::uint32_t descriptorCount(const boost::property_tree::ptree& entry, const std::string& key) {
  const std::string text = entry.get<std::string>(key);
  std::size_t used = 0;
  unsigned long long value = 0;
  try {
    value = std::stoull(text, &used, 10);
  } catch (const std::exception&) {
    // Covers text without a number as well as one too large for the conversion; both then fail the
    // test below.
    used = 0;
  }
  // "12abc" fails because 2 of its 5 characters were used. The minus sign needs its own test, as
  // stoull takes "-1" and wraps it to a huge value instead of failing.
  if (used == 0 || used != text.size() || text.find('-') != std::string::npos ||
      value > std::numeric_limits<std::uint32_t>::max()) {
    throw std::invalid_argument("\"" + key + "\" is '" + text + "', not a count");
  }
  return static_cast<std::uint32_t>(value);
}

// The newest vector value of a polled or read node; none when it holds no value.
const CoreVectorData* newestVector(const QvNode& node, const std::string& path) {
  const auto* vector = dynamic_cast<const qvData<CoreVectorData>*>(&node);
  if (vector == nullptr) {
    throw std::invalid_argument("'" + path + "' holds no vector data");
  }
  if (vector->chunks().empty()) {
    throw std::invalid_argument("'" + path + "' holds no chunk");
  }
  const auto& samples = vector->chunks().back()->samples;
  // The pointer leads into the node's own storage and is valid only as long as the node lives. An
  // empty last chunk gives null, which callers treat as nothing to do, unlike the errors thrown
  // above.
  return samples.empty() ? nullptr : &samples.back();
}

// A published wave: sample format 1, the values as "x", zeros as "y". The vectors are
// moved in, since waves run to 10^7 samples.
CoreAdvisorWave advisorWave(std::vector<double> grid, std::vector<double> values) {
  CoreAdvisorWave wave;
  wave.sampleformat = 1;
  // The count and the zeros take their size from the grid, so both must come before the grid is
  // moved away.
  wave.samplecount = grid.size();
  wave.signalMap["y"].assign(grid.size(), 0.0);
  wave.signalMap["grid"] = std::move(grid);
  wave.signalMap["x"] = std::move(values);
  return wave;
}

}  // namespace

PrecompAdvisor::PrecompAdvisor(threading::ExceptionCarrier& carrier, ClientSession& session,
                               const std::string& baseDirectory, const std::string& saveText)
    : BasicCoreModule("precompensationAdvisor", carrier, session, baseDirectory, saveText) {
  declareParameters();
  // Builds the default step and its outputs, so the filter handlers find an initial wave to work
  // on. The parameters must have been declared first.
  onInputChanged();
}

PrecompAdvisor::~PrecompAdvisor() = default;

// Pairs a parameter with the last value that passed accept. Calculations use that accepted value,
// so a refused set does not reach them even while the parameter still holds it.
PrecompAdvisor::GuardedDouble PrecompAdvisor::guarded(const std::string& name, ModuleParamLimits<double> limits,
                                                      double defaultValue, void (PrecompAdvisor::*onChange)(),
                                                      bool positive, std::int32_t flags) {
  GuardedDouble guard;
  guard.param = paramFactory().makeVoidDoubleParam(name, limits, defaultValue,
                                                   [this, onChange] { (this->*onChange)(); }, flags);
  guard.accepted = defaultValue;
  // Limits such as kNotNegative let 0 through; this flag makes accept refuse it too, as needed for
  // a rate that is divided by.
  guard.positive = positive;
  return guard;
}

void PrecompAdvisor::declareParameters() {
  ModuleParamFactory f = paramFactory();
  for (std::size_t i = 0; i < exponentials_.size(); ++i) {
    const std::string stage = "exponentials/" + std::to_string(i) + "/";
    ExponentialParams& e = exponentials_[i];
    e.enable = f.makeVoidIntParam(stage + "enable", kSwitch, 0, [this] { onFilterEnableChanged(); });
    e.timeConstant = guarded(stage + "timeconstant", kAnyValue, 1e-6, &PrecompAdvisor::onExponentialChanged);
    e.amplitude = guarded(stage + "amplitude", kAnyValue, 0.0, &PrecompAdvisor::onExponentialChanged);
  }
  highpassEnable_ = f.makeVoidIntParam("highpass/0/enable", kSwitch, 0, [this] { onFilterEnableChanged(); });
  highpassTimeConstant_ =
      guarded("highpass/0/timeconstant", kAnyValue, 1e-6, &PrecompAdvisor::onHighpassTimeConstantChanged);
  bounceEnable_ = f.makeVoidIntParam("bounces/0/enable", kSwitch, 0, [this] { onFilterEnableChanged(); });
  bounceDelay_ = guarded("bounces/0/delay", kNotNegative, 5e-9, &PrecompAdvisor::onBounceChanged);
  bounceAmplitude_ = guarded("bounces/0/amplitude", {-1.0, 1.0}, 0.0, &PrecompAdvisor::onBounceChanged);
  firEnable_ = f.makeVoidIntParam("fir/enable", kSwitch, 0, [this] { onFilterEnableChanged(); });
  std::vector<double> unitFir(precomp::kFirTapCount, 0.0);
  // Taps of 1, 0, 0 and so on pass a wave unchanged, so enabling the filter with its defaults does
  // not alter the shape.
  unitFir[0] = 1.0;
  firCoefficients_ = f.makeVectorParam<double>("fir/coefficients", unitFir,
                                               std::make_unique<ModuleValueRefVoid<std::vector<double>>>(),
                                               [this] { onFirCoefficientsChanged(); });
  inputVector_ = f.makeVectorParam<double>("wave/input/inputvector", {},
                                           std::make_unique<ModuleValueRefVoid<std::vector<double>>>(),
                                           [this] { onInputChanged(); });
  inputSamplingFreq_ =
      guarded("wave/input/samplingfreq", kNotNegative, kDefaultFs, &PrecompAdvisor::onInputChanged, true);
  inputDelay_ = guarded("wave/input/delay", kAnyValue, 0.0, &PrecompAdvisor::onInputChanged);
  inputGain_ = f.makeVoidDoubleParam("wave/input/gain", kAnyValue, 1.0, [this] { onInputChanged(); });
  inputOffset_ = f.makeVoidDoubleParam("wave/input/offset", kAnyValue, 0.0, [this] { onInputChanged(); });
  status_ = f.makeVoidStringParam("wave/input/statusstring", "", {}, ReadOnly);
  length_ = f.makeVoidIntParam("wave/input/length", kAnyInt, 1500, [this] { onInputChanged(); });
  // Takes any integer; onInputChanged turns an unknown one back into the step source.
  source_ = f.makeVoidIntParam("wave/input/source", kAnyInt, step, [this] { onInputChanged(); });
  // One number names both the AWG and its channel: half of it, rounded down, picks the AWG, and
  // the lowest bit picks the channel.
  awgIndex_ = f.makeVoidIntParam("wave/input/awgindex", {0, 8}, 0, [this] { onAwgIndexChanged(); });
  waveIndex_ = f.makeVoidIntParam("wave/input/waveindex", {0, 16000}, 0, [this] { onWaveIndexChanged(); });
  initialWave_ = f.makeWaveParam("wave/output/initialwave", ReadOnly);
  forwardWave_ = f.makeWaveParam("wave/output/forwardwave", ReadOnly);
  backwardWave_ = f.makeWaveParam("wave/output/backwardwave", ReadOnly);
  latencyEnable_ = f.makeVoidIntParam("latency/enable", kSwitch, 0, [this] { onLatencyEnableChanged(); });
  latencyValue_ = f.makeVoidDoubleParam("latency/value", kNotNegative, 0.0, {}, ReadOnly);
  // Read-only for users. The value comes from the device's sample clock in processPolled, and
  // setting it there runs the handler that snaps the filters anew.
  samplingFreq_ =
      guarded("samplingfreq", kNotNegative, kDefaultFs, &PrecompAdvisor::onSamplingFreqChanged, true, ReadOnly);
  device_ = f.makeVoidStringParam("device", "", [this] { onDeviceChanged(); });
}

bool PrecompAdvisor::accept(GuardedDouble& guard) {
  const double value = guard.param->getDouble();
  if (std::isfinite(value) && (!guard.positive || value > 0.0)) {
    guard.accepted = value;
    return true;
  }
  logging::LogRecord(logging::warning) << kLogPrefix << "'" << guard.param->name().substr(1) << "' cannot be '"
                                       << numberText(value) << "'; it stays '" << numberText(guard.accepted) << "'.";
  // Restored silently, since a normal set would run the change handler from inside itself.
  guard.param->setSilent(guard.accepted);
  return false;
}

void PrecompAdvisor::onStart() { setPriorityOfCurrentThread(1); }

// The accepted rate starts at 2.4e9 and changes only through accept, so it is finite and above
// zero and can be divided by without a check.
double PrecompAdvisor::fs() const { return samplingFreq_.accepted; }

precomp::PrecompSettings PrecompAdvisor::settings() const {
  precomp::PrecompSettings s;
  s.fs = fs();
  for (std::size_t i = 0; i < exponentials_.size(); ++i) {
    // Guarded values come from their accepted copies, not from the parameters, which may briefly
    // hold something refused.
    s.exponentials[i] = {exponentials_[i].enable->getInt() != 0, exponentials_[i].timeConstant.accepted,
                         exponentials_[i].amplitude.accepted};
  }
  s.highpassEnable = highpassEnable_->getInt() != 0;
  s.highpassTimeConstant = highpassTimeConstant_.accepted;
  s.bounceEnable = bounceEnable_->getInt() != 0;
  s.bounceDelay = bounceDelay_.accepted;
  s.bounceAmplitude = bounceAmplitude_.accepted;
  s.firEnable = firEnable_->getInt() != 0;
  s.firCoefficients = firCoefficients_->getVector();
  return s;
}

// ---- change handlers

void PrecompAdvisor::onInputChanged() {
  if (!accept(inputSamplingFreq_) || !accept(inputDelay_)) {
    return;
  }
  switch (source_->getInt()) {
    case step:
      clampWaveLength();
      makeStepWave();
      break;
    case impulse:
      clampWaveLength();
      makeImpulseWave();
      break;
    case awg:
      // This just sends the request. The waves computed below still rest on the previous initial
      // wave until run receives the descriptors.
      requestWaveDescriptors();
      break;
    case manual:
      // On failure the previous initial wave stays published, and the outputs are computed from it
      // again.
      if (resampleInputVector()) {
        status_->setString("OK");
      } else {
        logging::LogRecord(logging::warning) << kLogPrefix << status_->getString();
      }
      break;
    default:
      // Runs this handler again, which builds a step and the waves.
      source_->setInt(step);
      // The nested run has already brought the latency and the waves up to date.
      return;
  }
  updateLatency();
  computeWaves();
}

void PrecompAdvisor::onFilterEnableChanged() {
  updateLatency();
  computeWaves();
}

// No filter has to run again: the forward values stay as they are and just their time axis moves.
void PrecompAdvisor::onLatencyEnableChanged() { applyLatencyShift(); }

void PrecompAdvisor::onSamplingFreqChanged() {
  if (!accept(samplingFreq_)) {
    return;
  }
  // Each filter is snapped anew for the rate; the waves are computed once, after.
  snapExponentials();
  snapHighpass();
  snapBounce();
  onInputChanged();
}

void PrecompAdvisor::onExponentialChanged() {
  if (snapExponentials()) {
    updateLatency();
    computeWaves();
  }
}

void PrecompAdvisor::onHighpassTimeConstantChanged() {
  // A disabled highpass has no part in the waves, so its time constant is merely snapped and
  // stored; switching it on computes them.
  if (snapHighpass() && highpassEnable_->getInt() != 0) {
    updateLatency();
    computeWaves();
  }
}

void PrecompAdvisor::onBounceChanged() {
  if (snapBounce() && bounceEnable_->getInt() != 0) {
    updateLatency();
    computeWaves();
  }
}

void PrecompAdvisor::onFirCoefficientsChanged() {
  // The snapped vector is stored without running this handler again.
  firCoefficients_->set(precomp::snapFirCoefficients(firCoefficients_->getVector()), true);
  updateLatency();
  computeWaves();
}

bool PrecompAdvisor::snapExponentials() {
  bool accepted = true;
  for (ExponentialParams& e : exponentials_) {
    // accept stands first in the && so that it runs for every parameter. The other way round, one
    // refusal would leave later bad values unchecked and unrestored.
    accepted = accept(e.timeConstant) && accepted;
    accepted = accept(e.amplitude) && accepted;
  }
  // A single refusal leaves all stages unsnapped, so no stage is changed while another is invalid.
  if (!accepted) {
    return false;
  }
  for (ExponentialParams& e : exponentials_) {
    // The two are snapped as a pair from their accepted values and the sampling rate, so a change
    // of any of the three can move both.
    const auto [timeConstant, amplitude] =
        precomp::snapExponential(e.timeConstant.accepted, e.amplitude.accepted, fs());
    e.timeConstant.param->setSilent(timeConstant);
    e.amplitude.param->setSilent(amplitude);
    // Read back from the parameter, so the accepted copy equals what users see even if storing
    // adjusted the value.
    e.timeConstant.accepted = e.timeConstant.param->getDouble();
    e.amplitude.accepted = e.amplitude.param->getDouble();
  }
  return true;
}

bool PrecompAdvisor::snapHighpass() {
  if (!accept(highpassTimeConstant_)) {
    return false;
  }
  highpassTimeConstant_.param->setSilent(precomp::snapHighpassTimeConstant(highpassTimeConstant_.accepted, fs()));
  highpassTimeConstant_.accepted = highpassTimeConstant_.param->getDouble();
  return true;
}

bool PrecompAdvisor::snapBounce() {
  // Kept in a variable so that both values are checked; a plain || chain would skip the amplitude
  // after a refused delay.
  const bool delayAccepted = accept(bounceDelay_);
  if (!accept(bounceAmplitude_) || !delayAccepted) {
    return false;
  }
  bounceDelay_.param->setSilent(precomp::snapBounceDelay(bounceDelay_.accepted, fs()));
  bounceDelay_.accepted = bounceDelay_.param->getDouble();
  return true;
}

// ---- the initial wave

void PrecompAdvisor::clampWaveLength() {
  const std::int64_t length = length_->getInt();
  if (length < kMinLength) {
    // Silent, because this runs inside the input handler, which a normal set would start again. A
    // length of 150 becomes 200.
    length_->setSilent(kMinLength);
  } else if (length > kMaxLength) {
    length_->setSilent(kMaxLength);
  }
}

void PrecompAdvisor::makeStepWave() {
  const auto n = static_cast<std::size_t>(length_->getInt());
  std::vector<double> grid(n);
  std::vector<double> values(n, 0.0);
  for (std::size_t j = 0; j < n; ++j) {
    // The index is made signed before the subtraction, since the first 96 samples lie before time
    // 0: at 2.4 GHz sample 0 sits at -96 / 2.4e9, or -40 ns.
    grid[j] = static_cast<double>(static_cast<std::int64_t>(j) - kStepSample) / fs();
    // The comparison is strict: sample 96, at time 0, is still 0, and sample 97 is the first at 1.
    values[j] = j > static_cast<std::size_t>(kStepSample) ? 1.0 : 0.0;
  }
  publishInitialWave(std::move(grid), std::move(values));
}

void PrecompAdvisor::makeImpulseWave() {
  const auto n = static_cast<std::size_t>(length_->getInt());
  std::vector<double> grid(n);
  std::vector<double> values(n, 0.0);
  for (std::size_t j = 0; j < n; ++j) {
    grid[j] = static_cast<double>(static_cast<std::int64_t>(j) - kStepSample) / fs();
  }
  // Relies on clampWaveLength having run before, which makes the wave at least 200 samples long.
  values[kStepSample] = 1.0;
  publishInitialWave(std::move(grid), std::move(values));
}

void PrecompAdvisor::makeAwgInputWave() {
  // Without fetched samples the initial wave already published is kept.
  if (awgWave_.empty()) {
    return;
  }
  std::vector<double> grid(awgWave_.size());
  for (std::size_t j = 0; j < grid.size(); ++j) {
    // AWG waves start at time 0, without the 96 samples of lead-in that the step and impulse have.
    grid[j] = static_cast<double>(j) / fs();
  }
  publishInitialWave(std::move(grid), awgWave_);
}

bool PrecompAdvisor::resampleInputVector() {
  precomp::ResampledInput resampled =
      precomp::resampleInput(inputVector_->getVector(), inputGain_->getDouble(), inputOffset_->getDouble(),
                             inputSamplingFreq_.accepted, inputDelay_.accepted, fs());
  // A non-empty status means that no wave was made; the text is shown to the user as it is.
  if (!resampled.status.empty()) {
    status_->setString(resampled.status);
    if (resampled.status.rfind("Resampling", 0) == 0) {
      clampWaveLength();
    }
    return false;
  }
  // Taken before the grid is moved into the published wave.
  const auto length = static_cast<std::int64_t>(resampled.grid.size());
  publishInitialWave(std::move(resampled.grid), std::move(resampled.values));
  // The wave is published already; the length only reports it.
  length_->setSilent(length);
  return true;
}

void PrecompAdvisor::publishInitialWave(std::vector<double> grid, std::vector<double> values) {
  initialWave_->setWave(advisorWave(std::move(grid), std::move(values)));
}

// ---- the outputs

void PrecompAdvisor::updateLatency() {
  std::uint64_t stages = 0;
  for (const ExponentialParams& e : exponentials_) {
    stages += e.enable->getInt() != 0 ? 1 : 0;
  }
  const std::uint64_t samples = precomp::latencySamples(stages, highpassEnable_->getInt() != 0,
                                                        bounceEnable_->getInt() != 0, firEnable_->getInt() != 0);
  // The sample count turns into seconds at the present rate: 24 samples at 2.4 GHz are 10 ns. It
  // therefore has to be updated after a rate change as well as after an enable change.
  latencyValue_->setDouble(static_cast<double>(samples) / fs());
}

void PrecompAdvisor::computeWaves() {
  const precomp::PrecompSettings s = settings();
  const std::vector<double>& values = initialWave_->getWave().signalMap.at("x");
  publishForwardWave(precomp::forwardWave(s, values));
  backwardWave_->setWave(advisorWave(initialWave_->getWave().signalMap.at("grid"), precomp::backwardWave(s, values)));
}

void PrecompAdvisor::applyLatencyShift() { publishForwardWave(forwardWave_->getWave().signalMap.at("x")); }

void PrecompAdvisor::publishForwardWave(std::vector<double> values) {
  // Starts from the unshifted initial grid each time, so toggling the latency repeatedly does not
  // add the shift twice.
  std::vector<double> grid = initialWave_->getWave().signalMap.at("grid");
  if (latencyEnable_->getInt() != 0) {
    const double latency = latencyValue_->getDouble();
    for (double& t : grid) {
      t += latency;
    }
  }
  forwardWave_->setWave(advisorWave(std::move(grid), std::move(values)));
}

// ---- the device

std::string PrecompAdvisor::devicePath(const std::string& below) const {
  // Lower-cased because the result is also used as a key into the polled tree. An empty device
  // gives an empty path, which callers test before using it.
  const std::string device = boost::algorithm::to_lower_copy(device_->getString());
  return device.empty() ? std::string() : "/" + device + "/" + below;
}

std::string PrecompAdvisor::descriptorPath() const {
  // Index 5 belongs to AWG 2, as 5 / 2 drops the remainder; the remainder picks the channel later
  // in takeAwgWave.
  return devicePath("awgs/" + std::to_string(awgIndex_->getInt() / 2) + "/waveform/descriptors");
}

void PrecompAdvisor::onDeviceChanged() {
  // The wildcard drops the previous device's clock without having to remember its name, also when
  // the new name is empty. It must come before the new subscription, which it would otherwise
  // remove.
  session().unsubscribe(NodePath("/*/system/clocks/sampleclock/freq"));
  const std::string clock = devicePath("system/clocks/sampleclock/freq");
  if (!clock.empty()) {
    session().subscribe(NodePath(clock));
    // The subscription serves later changes; this asks for the present value, which run then picks
    // up by polling.
    session().getAsEvent(NodePath(clock));
  }
  // The descriptor path contains the device name too, so its subscription has to move along.
  onAwgIndexChanged();
}

void PrecompAdvisor::onAwgIndexChanged() {
  const std::string descriptors = descriptorPath();
  if (descriptors.empty()) {
    return;
  }
  session().unsubscribe(NodePath(devicePath("awgs/*/waveform/descriptors")));
  session().subscribe(NodePath(descriptors));
}

void PrecompAdvisor::onWaveIndexChanged() { requestWaveDescriptors(); }

void PrecompAdvisor::requestWaveDescriptors() {
  const std::string descriptors = descriptorPath();
  if (!descriptors.empty()) {
    session().getAsEvent(NodePath(descriptors));
  }
}

void PrecompAdvisor::run() {
  processCommands();
  pause(std::chrono::milliseconds(5));
  // Without a device nothing is polled, but commands have been served and the generated sources
  // keep working through their handlers.
  if (device_->getString().empty()) {
    return;
  }
  NodeTree polled;
  session().pollAndAppend(0.1, 50, polled, 0);
  processPolled(polled);
}

void PrecompAdvisor::processPolled(const NodeTree& polled) {
  const std::string clock = devicePath("system/clocks/sampleclock/freq");
  // The event serves as a signal; the value itself is read from the node afterwards.
  if (!clock.empty() && polled.count(clock) != 0) {
    const double rate = session().getDouble(NodePath(clock));
    if (std::isfinite(rate) && rate > 0.0) {
      // Runs onSamplingFreqChanged, which snaps the filters for the new rate and rebuilds the
      // waves.
      samplingFreq_.param->setDouble(rate);
    } else {
      logging::LogRecord(logging::warning) << kLogPrefix << "the sample clock '" << clock << "' reads '"
                                           << numberText(rate) << "'; the advice keeps "
                                           << numberText(fs()) << " Hz.";
    }
  }
  // Comes after the clock, so a wave fetched in this pass is laid on a grid of the new rate.
  // Descriptors that arrive under another source are ignored.
  if (source_->getInt() == awg) {
    processWaveDescriptors(polled);
  }
}

// Device data never ends the module thread: whatever is wrong with it is logged and
// the initial wave stays as it was.
void PrecompAdvisor::processWaveDescriptors(const NodeTree& polled) {
  const std::string path = descriptorPath();
  const auto found = polled.find(path);
  if (path.empty() || found == polled.end() || !found->second) {
    return;
  }
  std::string text;
  try {
    const CoreVectorData* value = newestVector(*found->second, path);
    if (value == nullptr) {
      return;
    }
    // An entry without data leaves the text empty, which is then logged as unusable rather than
    // dereferenced.
    if (value->data) {
      text.assign(value->data->begin(), value->data->end());
    }
  } catch (const std::exception& e) {
    logging::LogRecord(logging::error) << kLogPrefix << "AWG wave descriptors: " << e.what() << ".";
    return;
  }
  // Descriptors may be sent zero-terminated.
  text.erase(std::find(text.begin(), text.end(), '\0'), text.end());
  boost::property_tree::ptree descriptors;
  try {
    // The bounds are checked before the parser sees the text; each of the two failures has its own
    // handler below.
    checkJsonBounds(text, "The AWG wave descriptors");
    std::istringstream in(text);
    boost::property_tree::read_json(in, descriptors);
  } catch (const Exception& e) {
    logging::LogRecord(logging::error) << kLogPrefix << e.what();
    return;
  } catch (const boost::property_tree::json_parser_error& e) {
    logging::LogRecord(logging::error) << "Error parsing JSON: (" << text
                                       << ") in precompensationAdvisor. Message: " << e.what();
    return;
  }
  std::vector<const boost::property_tree::ptree*> waves;
  // A missing list is treated like an empty one. The pointers collected here lead into
  // descriptors, which has to outlive them.
  if (const auto list = descriptors.get_child_optional("waveforms")) {
    for (const auto& entry : *list) {
      waves.push_back(&entry.second);
    }
  }
  if (waves.empty()) {
    logging::LogRecord(logging::warning) << "No AWG waves on the device.";
    return;
  }
  if (waveIndex_->getInt() >= static_cast<std::int64_t>(waves.size())) {
    // With 3 waves, an index of 7 becomes 2. The ordinary set shows users the corrected index and
    // runs its handler, which requests the descriptors again, while this pass continues with the
    // corrected value.
    waveIndex_->setInt(static_cast<std::int64_t>(waves.size()) - 1);
  }
  const std::int64_t index = waveIndex_->getInt();
  std::uint32_t channels = 0;
  std::uint32_t length = 0;
  bool hasMarker = false;
  try {
    const boost::property_tree::ptree& entry = *waves.at(static_cast<std::size_t>(index));
    channels = descriptorCount(entry, "channels");
    length = descriptorCount(entry, "length");
    // Any text other than these two counts as having markers, which means one extra word per
    // sample in the fetched data.
    const std::string markerBits = entry.get<std::string>("marker_bits");
    hasMarker = markerBits != "0;0" && markerBits != "0";
  } catch (const std::exception& e) {
    logging::LogRecord(logging::error) << kLogPrefix << "AWG wave " << index << " in '" << path
                                       << "': " << e.what() << ".";
    return;
  }
  // Tested on the announced length, before the samples are fetched; exactly 10000000 is still
  // accepted.
  if (length > kMaxLength) {
    logging::LogRecord(logging::warning)
        << "AWG wave is too long to be loaded into Precompensation Advisor. Length: " << length
        << ". Maximum allowed: " << kMaxLength;
    return;
  }
  // Zero channels without markers would give a stride of 0 in takeAwgWave, which divides by it.
  if (channels != 0) {
    fetchAwgWave(channels, hasMarker);
  }
}

void PrecompAdvisor::fetchAwgWave(std::uint32_t channels, bool hasMarker) {
  const std::string path = devicePath("awgs/" + std::to_string(awgIndex_->getInt() / 2) +
                                      "/waveform/waves/" + std::to_string(waveIndex_->getInt()));
  std::vector<std::unique_ptr<QvNode>> nodes;
  try {
    nodes = session().get(NodePaths(NodePath(path)), 1);
  } catch (const std::exception& e) {
    logging::LogRecord(logging::error) << kLogPrefix << "AWG wave '" << path << "': " << e.what();
    return;
  }
  // The node is only lent: nodes owns it until this call returns. An empty reply is passed as
  // null, which rebuilds the initial wave from the samples kept from an earlier fetch.
  takeAwgWave(nodes.empty() ? nullptr : nodes.front().get(), channels, hasMarker);
}

void PrecompAdvisor::takeAwgWave(const QvNode* node, std::uint32_t channels, bool hasMarker) {
  if (node != nullptr) {
    const auto* vector = dynamic_cast<const qvData<CoreVectorData>*>(node);
    if (vector == nullptr) {
      logging::LogRecord(logging::error) << kLogPrefix << "AWG wave: '" << node->path()
                                         << "' holds no vector data.";
      return;
    }
    std::vector<std::int16_t> words;
    if (!vector->chunks().empty() && !vector->chunks().back()->samples.empty()) {
      const CoreVectorData& value = vector->chunks().back()->samples.back();
      if (value.data) {
        // Rounds down, so an odd last byte is left out of the copy.
        words.resize(value.data->size() / sizeof(std::int16_t));
        std::memcpy(words.data(), value.data->data(), words.size() * sizeof(std::int16_t));
      }
    }
    const std::int64_t awgIndex = awgIndex_->getInt();
    // Words are interleaved by sample. Two channels with a marker give a stride of 3, and AWG
    // index 5 has low bit 1, so its samples are words 1, 4, 7 and so on. A single-channel wave has
    // no channel 1, so channel 0 is used instead.
    const std::size_t stride = channels + (hasMarker ? 1U : 0U);
    const std::uint64_t lowBit = static_cast<std::uint64_t>(awgIndex) & 1U;
    const std::size_t channel = lowBit < channels ? lowBit : 0;
    // An incomplete last group is dropped: 7 words at a stride of 3 make 2 samples.
    std::vector<double> samples(words.size() / stride);
    for (std::size_t k = 0; k < samples.size(); ++k) {
      samples[k] = words[channel + stride * k] / kFullScale;
    }
    awgWave_ = std::move(samples);
    // A changed length runs the input change, which asks for the descriptors again;
    // the fetch they bring finds the length as it is and ends there.
    length_->setInt(std::max<std::int64_t>(static_cast<std::int64_t>(awgWave_.size()), kMinLength));
  }
  // Follows the length change above, whose handler may compute from the old initial wave; the new
  // one is published here and the outputs are brought in line with it.
  makeAwgInputWave();
  updateLatency();
  computeWaves();
}

}  // namespace qvn
