/*
 * Holds the recorder's parameters and keeps settings_, the buffer size and the trigger path
 * consistent whenever one of them changes. Most callbacks end in triggerChanged(), which works out
 * the trigger path again and empties the trigger queue. Buffer size, delay and duration limit one
 * another and are settled together in updateBufferSize(). onExecute() checks the trigger and the
 * time base and then resets the state of the previous run, and doProgress() turns the counters
 * into a fraction.
 */
#include "modules/recorder/recorder_module.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include <boost/algorithm/string/case_conv.hpp>

#include "foundation/exception.hpp"
#include "foundation/logging/log_record.hpp"
#include "foundation/path_substitutions.hpp"
#include "foundation/time/time_tracker.hpp"
#include "paths/node_path.hpp"
#include "session/client_session.hpp"

namespace qvn {
namespace {

constexpr const char* kRecorderName = "trigger";
constexpr double kAnyValue = std::numeric_limits<double>::max();
constexpr ModuleParamLimits<double> kAnyReal{-kAnyValue, kAnyValue};
constexpr ModuleParamLimits<std::int64_t> kAnyInteger{std::numeric_limits<std::int64_t>::min(),
                                                      std::numeric_limits<std::int64_t>::max()};

std::uint64_t steadyNanoseconds() {
  return static_cast<std::uint64_t>(TimeTracker::steadyNanoseconds());
}

// A grid parameter of 0 or less is written back as 1.
std::int64_t atLeastOne(ModuleParamInt& param) {
  if (param.getInt() <= 0) {
    param.setSilent(1);
  }
  // Read again after the correction, so a parameter set to -5 yields 1 here.
  return param.getInt();
}

}  // namespace

// A buffer size below 1 second, or NaN, becomes 1 because the comparison is then false. windowEnd_
// is computed from bufferSize_ and windowStart_, so both must be declared before it: members are
// initialised in declaration order, not in the order of this list.
RecorderModule::RecorderModule(threading::ExceptionCarrier& carrier, ClientSession& session,
                               double bufferSize, std::int64_t flags,
                               const std::string& baseDirectory, const std::string& saveText)
    : BasicCoreModule(kRecorderName, carrier, session, baseDirectory, saveText),
      bufferSize_(bufferSize >= 1.0 ? bufferSize : 1.0),
      recordFlags_(static_cast<std::uint32_t>(flags)),
      windowStart_(steadyNanoseconds()),
      windowEnd_(windowStart_ + bufferNanoseconds()),
      save_(carrier, saveText_, *this, &baseDirectory_, kRecorderName, "recorder") {
  // Points value at the event's own buffer, so that reading through value sees what is stored in
  // data.
  pollEvent_->value = pollEvent_->data;
  declareParameters();
  // The parameter writes to endless_, and its callback copies that into settings_ on a change; the
  // starting value is copied here.
  settings_.endless = endless_;
}

RecorderModule::~RecorderModule() = default;

void RecorderModule::declareParameters() {
  ModuleParamFactory factory = paramFactory();
  // The closing step for parameters whose value is already in place through a bound variable and
  // which need no further work.
  const auto tail = [this] { triggerChanged(); };
  // Not bound to bufferSize_ on purpose: updateBufferSize() compares the requested value with the
  // old one to notice a change, and a bound variable would already have been overwritten.
  bufferSizeParam_ = factory.makeVoidDoubleParam("buffersize", kAnyReal, bufferSize_,
                                                 [this] { updateBufferSize(); });
  factory.makeIntParam("flags", kAnyInteger, recordFlags_, makeIntValueRef(&recordFlags_), tail);
  factory.makeStringParam("device", &deviceSerial_, [this] { onChangeDevice(); });
  clearHistoryParam_ = factory.makeBoolParam("clearhistory", kAnyInteger, &clearHistory_, tail);
  factory.makeIntParam("historylength", kAnyInteger, historyLength_,
                       makeIntValueRef(&historyLength_), tail);
  factory.makeBoolParam("endless", kAnyInteger, &endless_, [this] {
    settings_.endless = endless_;
    // doProgress() reads progressEndless_ and progressCount_ instead of settings_, so each
    // callback has to update both copies.
    progressEndless_ = endless_;
    triggerChanged();
  });
  triggeredParam_ = factory.makeVoidIntParam("triggered", kAnyInteger, 0, {}, ReadOnly);
  forceTriggerParam_ = factory.makeBoolParam("forcetrigger", kAnyInteger, &forceTrigger_,
                                             [this] { onChangeForceTrigger(); });
  factory.makeBoolParam("awgcontrol", kAnyInteger, &awgControl_, tail);
  declareTriggerParameters();
  declareGridParameters();
}

void RecorderModule::declareTriggerParameters() {
  ModuleParamFactory factory = paramFactory();
  TriggerSettings& s = settings_;
  const auto tail = [this] { triggerChanged(); };
  // Trigger node, path and source share one callback because the last two count only while the
  // trigger node is empty.
  const auto node = [this] { onChangeTriggerNode(); };
  triggerNodeParam_ = factory.makeVoidStringParam("0/triggernode", "", node);
  pathParam_ = factory.makeVoidStringParam("0/path", "", node, Deprecated);
  sourceParam_ = factory.makeVoidIntParam("0/source", kAnyInteger, 2, node, Deprecated);
  factory.makeIntParam("0/type", kAnyInteger, static_cast<std::int64_t>(s.type),
                       makeIntValueRef(&s.type), [this] { onChangeTriggerType(); });
  factory.makeIntParam("0/edge", kAnyInteger, static_cast<std::int64_t>(s.edge),
                       makeIntValueRef(&s.edge), tail);
  factory.makeIntParam("0/count", kAnyInteger, static_cast<std::int64_t>(s.count),
                       makeIntValueRef(&s.count), [this] {
                         progressCount_ = settings_.count;
                         triggerChanged();
                       });
  levelParam_ =
      factory.makeDoubleParam("0/level", kAnyReal, s.level, makeValueRef(&s.level), tail);
  // Goes through setHysteresis() rather than a bound variable, so the parameter's value is passed
  // on by the callback.
  hysteresisParam_ = factory.makeVoidDoubleParam("0/hysteresis", kAnyReal, 0.0,
                                                 [this] { onChangeHysteresis(); });
  findLevelParam_ = factory.makeBoolParam("0/findlevel", kAnyInteger, &s.findLevel, tail);
  factory.makeIntParam("0/holdoff/count", kAnyInteger, static_cast<std::int64_t>(s.holdoffCount),
                       makeIntValueRef(&s.holdoffCount), tail);
  factory.makeDoubleParam("0/holdoff/time", kAnyReal, s.holdoffTime, makeValueRef(&s.holdoffTime),
                          tail);
  delayParam_ =
      factory.makeDoubleParam("0/delay", kAnyReal, s.delay, makeValueRef(&s.delay), tail);
  // Shares its callback with buffersize: a longer duration may need a larger buffer, and a small
  // buffer limits the duration.
  durationParam_ = factory.makeVoidDoubleParam("0/duration", kAnyReal, s.duration,
                                               [this] { updateBufferSize(); });
  factory.makeDoubleParam("0/bandwidth", kAnyReal, s.bandwidth, makeValueRef(&s.bandwidth), tail);
  factory.makeIntParam("0/bits", kAnyInteger, s.bits, makeIntValueRef(&s.bits), tail);
  factory.makeIntParam("0/bitmask", kAnyInteger, s.bitmask, makeIntValueRef(&s.bitmask), tail);
  // Has no callback of its own. Its value is picked up when onChangeTriggerNode() runs with an
  // empty trigger node.
  hwTrigSourceParam_ = factory.makeVoidIntParam("0/hwtrigsource", kAnyInteger, 4, {}, Deprecated);
  factory.makeBoolParam("0/retrigger", kAnyInteger, &s.retrigger, tail);
  factory.makeDoubleParam("0/pulse/min", kAnyReal, s.pulseMin, makeValueRef(&s.pulseMin), tail);
  factory.makeDoubleParam("0/pulse/max", kAnyReal, s.pulseMax, makeValueRef(&s.pulseMax), tail);
  factory.makeIntParam("0/eventcount/mode", kAnyInteger,
                       static_cast<std::int64_t>(s.eventCountMode),
                       makeIntValueRef(&s.eventCountMode), tail);
}

void RecorderModule::declareGridParameters() {
  ModuleParamFactory factory = paramFactory();
  gridModeParam_ = factory.makeVoidIntParam("0/grid/mode", kAnyInteger, 0, [this] {
    settings_.gridMode = static_cast<std::int32_t>(gridModeParam_->getInt());
    triggerChanged();
    // Grids place every device's samples on one time axis.
    if (!finished_) {
      // Comes after gridMode is stored, since timingDevices() reads it. A recorder that is not
      // running gets the same check in onExecute().
      requireOneTimeBase();
    }
  });
  gridOperationParam_ = factory.makeVoidIntParam("0/grid/operation", kAnyInteger, 1, [this] {
    settings_.gridOperation = static_cast<std::int32_t>(gridOperationParam_->getInt());
    triggerChanged();
  });
  gridColsParam_ = factory.makeVoidIntParam("0/grid/cols", kAnyInteger, 512,
                                            [this] { onChangeGridCols(); });
  gridRowsParam_ = factory.makeVoidIntParam("0/grid/rows", kAnyInteger, 1,
                                            [this] { onChangeGridRows(); });
  gridRepetitionsParam_ =
      factory.makeIntParam("0/grid/repetitions", kAnyInteger, 1,
                           makeIntValueRef(&settings_.gridRepetitions),
                           [this] { onChangeGridRepetitions(); });
  gridDirectionParam_ = factory.makeVoidIntParam("0/grid/direction", kAnyInteger, 0, [this] {
    settings_.gridDirection = static_cast<std::int32_t>(gridDirectionParam_->getInt());
    triggerChanged();
  });
}

// Cuts to whole microseconds before scaling up: 1.0000015 s gives 1000001 us and so 1000001000 ns.
// bufferSize_ must not be negative, as converting a negative value to an unsigned integer is
// undefined.
std::uint64_t RecorderModule::bufferNanoseconds() const {
  return static_cast<std::uint64_t>(std::trunc(bufferSize_ * 1e6)) * 1000;
}

// Settles buffer size, delay and duration in a fixed order. A newly requested buffer size is taken
// first, the delay is then limited to what that buffer can look back on, and a new duration may
// resize the buffer. At the end duration and delay are cut to whatever still does not fit. Each
// corrected value is written back to its parameter so that the user sees what is in force.
void RecorderModule::updateBufferSize() {
  TriggerSettings& s = settings_;
  bool sizeChanged = false;
  const double requested = bufferSizeParam_->getDouble();
  if (doubleValueChanged(requested, bufferSize_)) {
    bufferSize_ = requested;
    // Written as a negation so that NaN, for which every comparison is false, also ends up at the
    // minimum.
    if (!(bufferSize_ >= kMinimumBufferSize)) {
      bufferSize_ = kMinimumBufferSize;
      bufferSizeParam_->setSilent(bufferSize_);
    }
    windowEnd_ = windowStart_ + bufferNanoseconds();
    sizeChanged = true;
  }
  // A negative delay starts the recording before the trigger, and those samples must still be in
  // the buffer.
  if (s.delay < -(bufferSize_ - kMinimumBufferSize)) {
    s.delay = -(bufferSize_ - kMinimumBufferSize);
    delayParam_->setSilent(s.delay);
  }
  const double duration = durationParam_->getDouble();
  if (doubleValueChanged(duration, s.duration)) {
    s.duration = duration;
    // The negated form catches NaN as well as zero and negative values.
    if (!(s.duration > 0.0)) {
      logging::LogRecord(logging::warning)
          << "Duration must not be smaller or equal zero. Will change it to 1 us.";
      s.duration = 1e-6;
      durationParam_->setSilent(s.duration);
    }
    // A buffer size requested in this same call wins over the automatic one; the duration is then
    // cut further down if it does not fit.
    if (!sizeChanged) {
      // A duration of 10 and a delay of 2 ask for 12 * 1.05 = 12.6 s plus the minimum. A negative
      // delay counts as 0 here, so a delay of -2 asks for 10.5 s plus the minimum.
      const double required =
          std::max((s.duration + std::max(s.delay, 0.0)) * 1.05 + kMinimumBufferSize,
                   kMinimumBufferSize);
      // A buffer of 1 s or less is left alone while the requirement is no more than 1 s. Otherwise
      // the buffer follows the requirement in both directions, so a shorter duration can shrink it
      // again, but not below 1 s.
      if (required > 1.0 || bufferSize_ > 1.0) {
        bufferSize_ = std::max(required, 1.0);
        bufferSizeParam_->setSilent(bufferSize_);
        // windowEnd_ is derived from bufferSize_ and has to be recomputed wherever that changes.
        windowEnd_ = windowStart_ + bufferNanoseconds();
        logging::LogRecord(logging::status)
            << "Updated the SW trigger buffer size automatically to " << bufferSize_
            << "s in order to match the requested recording time.";
      }
    }
  }
  const double span = bufferSize_ - kMinimumBufferSize;
  // The duration is cut first and the delay gets what remains. With a span of 5, a duration of 4
  // and a delay of 3, the duration stays 4 and the delay becomes 1; with a duration of 6 and a
  // delay of 0, the duration becomes 5.
  if (span < s.duration + s.delay) {
    s.duration = std::min(s.duration, span);
    s.delay = std::min(s.delay, span - s.duration);
    durationParam_->setSilent(s.duration);
    delayParam_->setSilent(s.delay);
  }
  triggerChanged();
}

void RecorderModule::onChangeDevice() {
  // An empty serial leaves the last device type, family and time base in place.
  if (!deviceSerial_.empty()) {
    const std::string device = boost::algorithm::to_lower_copy(deviceSerial_);
    DeviceType type = getDeviceType(session(), device);
    // Read before the move below, after which type must not be used.
    deviceFamily_ = type.family();
    deviceType_ = std::move(type);
    timeBase_ = session().getDouble(NodePath(
        PathSubstitutions("device", device).resolve("/$device$/system/properties/timebase")));
  }
  // A relative trigger path is resolved against the device, so a new serial changes the full path.
  triggerChanged();
}

void RecorderModule::onChangeForceTrigger() {
  if (forceTrigger_) {
    // Works as a one-shot: the request moves to its own flag and the switch drops back to 0, ready
    // to be set again.
    forceTriggerRequest_ = true;
    forceTrigger_ = false;
    forceTriggerParam_->setSilent(0);
  }
}

void RecorderModule::onChangeGridCols() {
  // Capped before the cast, which would otherwise wrap: 4294967296 would become 0 columns, while
  // the cap gives 4294967295.
  settings_.gridCols = static_cast<std::uint32_t>(
      std::min<std::int64_t>(atLeastOne(*gridColsParam_), std::numeric_limits<std::uint32_t>::max()));
  triggerChanged();
}

void RecorderModule::onChangeGridRows() {
  // Same floor of 1 and same cap before the cast as for the columns.
  settings_.gridRows = static_cast<std::uint32_t>(
      std::min<std::int64_t>(atLeastOne(*gridRowsParam_), std::numeric_limits<std::uint32_t>::max()));
  triggerChanged();
}

void RecorderModule::onChangeGridRepetitions() {
  atLeastOne(*gridRepetitionsParam_);
  triggerChanged();
}

void RecorderModule::onChangeHysteresis() {
  settings_.setHysteresis(hysteresisParam_->getDouble());
  triggerChanged();
}

void RecorderModule::onChangeTriggerType() {
  clearHistory_ = true;
  restartIfRunning();
  triggerChanged();
}

// Takes over the trigger node or, while that is empty, the older path, source and hardware trigger
// parameters. Only a different node or path counts as a change and leads to a restart; the signal
// index and the mask are just copied.
void RecorderModule::onChangeTriggerNode() {
  TriggerSettings& s = settings_;
  bool changed = false;
  const std::string node = triggerNodeParam_->getString();
  if (node != s.triggerNode) {
    s.triggerNode = node;
    changed = true;
  }
  if (s.triggerNode.empty()) {
    s.signalIndex = sourceParam_->getInt();
    s.hwTriggerMask = hwTrigSourceParam_->getInt();
    const std::string path = pathParam_->getString();
    if (path != s.legacyPath) {
      s.legacyPath = path;
      changed = true;
    }
  }
  if (changed) {
    // Set before the restart, so the request to clear is already there when the run begins again.
    clearHistory_ = true;
    // The restart checks the node it restarts with, not the one it replaces.
    triggerChanged();
    restartIfRunning();
  }
}

void RecorderModule::triggerChanged() {
  // Resolved first: if this throws, for example because no device is set, the queue is left
  // untouched.
  transferTriggerNodeSettings();
  // Queued triggers were found under the old settings and would not match the new ones.
  triggerQueue_.clear();
}

void RecorderModule::transferTriggerNodeSettings() {
  TriggerSettings& s = settings_;
  // A trigger node takes precedence, and the older path is then not looked at.
  if (!s.triggerNode.empty()) {
    resolveTriggerSource(s, "trigger/0/triggernode");
    return;
  }
  // A path without a leading slash is relative to the device, so it cannot be completed without a
  // serial.
  if (!s.legacyPath.empty() && s.legacyPath.front() != '/' && deviceSerial_.empty()) {
    BOOST_THROW_EXCEPTION(QVAPIException(
        "Device has not been set. The parameter 'trigger/device' must be set to a device ID in "
        "order for the recorder module to work."));
  }
  // No path names no trigger node (not the device's root).
  s.nodePath = s.legacyPath.empty() ? "" : absoluteTriggerPath(s.legacyPath, deviceSerial_);
}

// For the device "Box1", the path "Sig/0" becomes "/box1/sig/0". An absolute path such as
// "/Box2/Sig/0" ignores the device and is only put into lower case.
std::string RecorderModule::absoluteTriggerPath(const std::string& path, const std::string& device) {
  const std::string absolute =
      !path.empty() && path.front() == '/'
          ? path
          : PathSubstitutions("device", device).resolve("/$device$/") + path;
  return boost::algorithm::to_lower_copy(absolute);
}

void RecorderModule::onStart() {
  // Acts on the calling thread, so it belongs in this hook and not in the constructor, which may
  // run on another thread.
  setPriorityOfCurrentThread(2);
  save_.start();
}

// Names the devices whose clocks must agree for this recording; an empty list means that no device
// needs checking.
std::vector<std::string> RecorderModule::timingDevices() const {
  // Continuous plain recording keeps each node's own stream.
  if (settings_.type == trigger_type::continuous && settings_.gridMode == 0) {
    return {};
  }
  const bool triggered = settings_.type != trigger_type::continuous;
  // In a triggered run the trigger's path is passed along with the subscriptions, because its
  // device sets the time at which the others are cut. Continuous recording has no such path and
  // passes an empty one.
  return subscribedDevices(triggered ? settings_.nodePath : "", [](const std::string& path) {
    return path.find("raw") != std::string::npos;
  });
}

void RecorderModule::requireOneTimeBase() {
  // The qualified name is needed: this class's method of the same name hides the one in the base
  // class.
  BasicCoreModule::requireOneTimeBase(
      timingDevices(), {"recording", "their frames cannot be cut at one trigger time"});
}

// Both checks come before the resets, so an exception from either leaves the counters and queues
// of the last run as they were.
void RecorderModule::onExecute() {
  if (settings_.type != trigger_type::continuous && settings_.nodePath.empty()) {
    reportMissingTriggerNode(settings_.type, "trigger/0/triggernode");
  }
  requireOneTimeBase();
  triggerCounter_ = 0;
  completedCount_ = 0;
  currentRow_ = 0;
  gridFrames_ = 0;
  gridProgress_ = 0.0;
  continuousStarted_ = false;
  continuousNext_ = 0;
  continuousSpacing_ = 0;
  gridStates_.clear();
  triggerSources_.clear();
  // Applies only to a start after a finished run. A restart in the middle of a run keeps its
  // queued triggers and buffered samples.
  if (finished_) {
    // Triggers still waiting for their frames and the samples they would be
    // cut from belong to the run that ended; cut in this one, they gave
    // frames of old samples and NaN over the pause.
    triggerQueue_.clear();
    inputNodes_.clear();
    aligned_ = false;
  }
  if (!deviceSerial_.empty()) {
    session().echoDevice(boost::algorithm::to_lower_copy(deviceSerial_));
  }
}

// Counts finished recordings plus the finished part of the current grid. With a count of 4, 1
// completed and a grid half done, the result is 1.5 / 4 = 0.375.
double RecorderModule::doProgress() {
  const std::uint64_t completed = completedCount_;
  const double rowPart = gridProgress_;
  if (progressEndless_) {
    // An endless recording has no total to measure against, so only the current grid's part is
    // reported.
    return rowPart;
  }
  const std::uint64_t count = progressCount_;
  // Avoids dividing by zero; with nothing to record, the work counts as done.
  if (count == 0) {
    return 1.0;
  }
  // The cap covers a completed count above the target, as after the count has been lowered during
  // a run.
  return std::min((static_cast<double>(completed) + rowPart) / static_cast<double>(count), 1.0);
}

void RecorderModule::saveHook(const std::string& fileName) { requestSave(fileName); }

void RecorderModule::saveResultsHook(const PathNodeMap& results, const std::string& fileName,
                                     const SaveSettings& settings, const DeviceType& deviceType) {
  save_.saveResults(results, fileName, settings, deviceType);
}

}  // namespace qvn
