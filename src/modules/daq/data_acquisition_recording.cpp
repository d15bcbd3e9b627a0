/*
 * Performs the worker side of an acquisition. Polled events go into one buffer per node, trigger
 * evaluators or a continuous schedule queue trigger times, and windows around those times are cut
 * from the buffers into frames. Frames leave on the processing queue for the transform thread and
 * return on the ready queue, from which the grids are assembled. run() makes one such pass per
 * call, and a changed device setting can restart everything through startAcquisition(), which
 * empties buffers, triggers, frames and grids. A reader on another thread gets the grids by a
 * request and an answer under transferMutex_.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/regex.hpp>

#include "foundation/exception.hpp"
#include "foundation/logging/log_record.hpp"
#include "foundation/path_substitutions.hpp"
#include "foundation/time/time_tracker.hpp"
#include "modules/daq/data_acquisition_module.hpp"
#include "modules/daq/data_resampler.hpp"
#include "modules/framework/unit_number.hpp"
#include "modules/trigger/trigger_choice.hpp"
#include "nodedata/event_path.hpp"
#include "nodedata/make_empty_node.hpp"
#include "paths/node_path.hpp"
#include "paths/path_helpers.hpp"
#include "session/client_session.hpp"

namespace qvn {
namespace {

constexpr std::uint32_t kVectorValueType = 72;
constexpr std::uint32_t kDoubleValueType = 32;
constexpr std::int32_t kExactMode = 4;
// Serves twice in recordData(): as the timeout of a single poll and as the limit on how long
// skipped events may keep it polling.
constexpr std::uint64_t kRecordPollMs = 500;
// Longest single wait of a reader, so that it notices a stop within about this time even if nobody
// notifies it.
constexpr auto kReadWaitSlice = std::chrono::milliseconds(100);

std::int64_t steadyNs() { return TimeTracker::steadyNanoseconds(); }

// On overflow the result is the largest value instead of the wrapped one: 2^40 times 2^30 would
// wrap to 0.
std::uint64_t saturatingProduct(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<std::uint64_t>::max()
                                                : product;
}

// Callers pass the serial in lower case, because the result is looked up in maps that recordData()
// searches with lower-case paths.
std::string lowpassPath(const std::string& device) {
  return PathSubstitutions("device", device).resolve("/$device$/trigger/lowpass");
}

std::string restartText(const std::string& path) {
  return "Received update for '" + path + "' - restarting.";
}

// Ticks from a signed number of seconds, truncated.
std::int64_t ticksOf(double seconds, double timeBase) {
  const double ticks = std::trunc(seconds / timeBase);
  // Converting a double outside the integer's range is undefined, so the quotient is clamped just
  // inside it: 2^63 is about 9.22e18. Truncation goes towards zero, so -1.5 ticks become -1.
  constexpr double kLimit = 9.2e18;
  return static_cast<std::int64_t>(std::clamp(ticks, -kLimit, kLimit));
}

}  // namespace

void DataAcquisitionModule::run() {
  if (fftThread_->threw()) {
    // Every frame passes the transform thread: without it no grid completes.
    requestStop();
    return;
  }
  // Commands run before the trigger settings are copied, so that a change they make to those
  // settings counts in this same pass.
  processCommands();
  grids_.progress().takeSettings(triggerSettings_);
  serveWork();
  // A request to clear is served once; the parameter goes back to 0 so that a client can see it
  // was taken.
  if (clearHistory_) {
    if (!grids_.results().empty()) {
      resetResults();
    }
    clearHistory_ = false;
    clearHistoryParam_->setInt(0);
  }
  if (finished_) {
    if (triggeredParam_->getInt() != 0) {
      triggered_ = false;
      triggeredParam_->setInt(0);
    }
    // A finished acquisition still polls, which keeps events from piling up, but records nothing.
    // Result 2 means that no event came, and the pass then rests 20 ms instead of 1.
    const bool nothing = pollModuleEvent(5) == 2;
    pause(std::chrono::milliseconds(nothing ? 20 : 1));
  } else {
    recordData();
    // startAcquisition() sets lastTimestamp_ to 1, so a larger value means that a device time has
    // arrived. The krt family is let through regardless, since updateLastTimestamp() ignores the
    // time of most of its buffers.
    if (lastTimestamp_ > 1 || deviceFamily_ == family::krt) {
      processTriggers();
    }
    assembleResults();
    if (!eventHasData(*pollEvent_)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Saving comes before the transfer, which swaps the grids out of the result map.
  LazyDeviceType deviceType(deviceType_);
  save_.saveIfRequested(grids_.results(), deviceType);
  serveTransfer();
}

void DataAcquisitionModule::serveTransfer() {
  {
    std::lock_guard<std::mutex> lock(transferMutex_);
    if (!transferRequested_) {
      return;
    }
  }
  // Saving runs with the mutex released. A waiting reader must take the mutex again before it can
  // check its deadline, so a slow save under the lock would delay its timeout.
  LazyDeviceType deviceType(deviceType_);
  save_.saveOnRead(grids_.results(), deviceType);
  {
    std::lock_guard<std::mutex> lock(transferMutex_);
    PathNodeMap& results = grids_.results();
    // The grids move to the reader by swapping instead of copying; whatever the transfer tree held
    // lands in the result map and is cleared next.
    std::swap(transferTree_, results);
    results.clear();
    // With three chunks of which the last is unfinished, the reader gets all three and the result
    // map keeps a copy of the third, so a later read returns that grid again with the rows added
    // since.
    for (const auto& [path, node] : transferTree_) {
      if (!node->empty() &&
          (!node->lastChunkHeader()->isFinished() || (endless_ && overwrite_))) {
        // The open grid goes on filling.
        results[path] = node->cloneLastChunk();
      }
    }
    if (finished_) {
      resetResults();
    }
    // Both flags change under one lock: the request is withdrawn so that it is not served twice,
    // and the done flag is what readSpecifics() waits for.
    transferRequested_ = false;
    transferDone_ = true;
  }
  // Notified after unlocking, so that the woken reader does not block at once on the mutex.
  transferCondition_.notify_all();
}

// Runs on the reader's thread and holds the mutex except while waiting. It hands over a transfer
// left from an earlier read, takes the grids directly once the worker has stopped, or else posts a
// request and waits for serveTransfer() to answer it.
void DataAcquisitionModule::readSpecifics(PathNodeMap& out) {
  std::unique_lock<std::mutex> lock(transferMutex_);
  if (transferDone_) {
    // The transfer of a read that timed out, served since.
    std::swap(out, transferTree_);
    transferDone_ = false;
    return;
  }
  if (isStopped()) {
    if (endedLeavingResults()) {
      // No worker will hand the grids over: the caller takes them as they stand.
      std::swap(out, grids_.results());
      grids_.results().clear();
    }
    return;
  }
  std::swap(out, transferTree_);
  transferRequested_ = true;
  const auto deadline = std::chrono::steady_clock::now() + readTimeout_;
  bool timedOut = false;
  // The flag is tested again after each wake-up, because a wait also ends by its slice running out
  // or without cause.
  while (!transferDone_) {
    if (isStopped()) {
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      timedOut = true;
      break;
    }
    // The wait releases the mutex, without which serveTransfer() could not answer. Near the
    // deadline the slice shrinks: with 30 ms left it waits 30 ms, not 100.
    transferCondition_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(
                                          kReadWaitSlice, deadline - now));
  }
  // A stop does not throw. The caller then receives whatever the transfer tree holds, which is the
  // grids if the worker answered before it ended.
  if (isStopped()) {
    logging::LogRecord(logging::warning)
        << "Thread exited during transfer lock of data acquisition module.";
  } else if (timedOut) {
    // The request stays posted when this throws. The worker may still serve it later, and the next
    // read finds the done flag set and takes those grids without waiting.
    BOOST_THROW_EXCEPTION(QVAPIException("Timeout during read."));
  }
  transferDone_ = false;
  std::swap(out, transferTree_);
}

// Returns 0 when pollEvent_ holds data, 1 when a vector event was discarded and 2 when nothing
// came. Parts still waiting in the splitter go out before the session is polled again. Each call
// reuses pollEvent_, so its content must be used before the next one.
int DataAcquisitionModule::pollModuleEvent(std::uint64_t timeoutMs) {
  QVEvent& event = *pollEvent_;
  if (!splitter_.emitNext(event)) {
    if (session().pollEvent(event, timeoutMs)) {
      splitter_.feed(event);
      splitter_.emitNext(event);
    }
  }
  if (event.valueType == kVectorValueType) {
    clearEvent(event);
    return 1;
  }
  return eventHasData(event) ? 0 : 2;
}

// Takes at most one data event per call. Vector events are skipped, but only until the deadline,
// since a steady stream of them would otherwise keep run() from its triggers. A last poll begun
// just before the deadline can stretch the call to about twice kRecordPollMs.
void DataAcquisitionModule::recordData() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRecordPollMs);
  while (pollModuleEvent(kRecordPollMs) == 1 && std::chrono::steady_clock::now() < deadline) {
  }
  const QVEvent& event = *pollEvent_;
  if (!eventHasData(event)) {
    return;
  }
  const std::string path = boost::algorithm::to_lower_copy(std::string(event.path));
  const auto buffer = signalBuffers_.find(path);
  if (buffer != signalBuffers_.end()) {
    buffer->second->appendData(event);
    updateLastTimestamp(*buffer->second);
  } else {
    const auto subscribed = subscriptions_.find(path);
    if (subscribed != subscriptions_.end() &&
        (subscribed->second.hasUser || subscribed->second.hasInternal)) {
      if (subscribed->second.hasUser) {
        // The buffer for the filtered trigger signal is made along with the first user buffer. It
        // starts without an event because takeLowpassSamples() fills it from the evaluators.
        if (signalBuffers_.empty() && !deviceSerial_.empty()) {
          addSignalBuffer(lowpassPath(boost::algorithm::to_lower_copy(deviceSerial_)),
                          kDoubleValueType, false);
        }
        addSignalBuffer(path, event.valueType, true);
      }
      // The trigger node may be subscribed internally too, but its events are signal samples and
      // not settings, so they must not restart the acquisition.
      if (subscribed->second.hasInternal &&
          !boost::algorithm::iequals(path, triggerSettings_.nodePath)) {
        recordSettingsUpdate(path);
      }
    } else {
      logging::LogRecord(logging::warning) << "Found not subscribed node '" << path << "'.";
    }
  }
  if (triggerSettings_.type != trigger_type::continuous) {
    evaluateTrigger(path);
  }
}

// The devices are those checked when the acquisition started; a refusal here
// would end the module thread.
void DataAcquisitionModule::restartForUpdate() { startAcquisition(false); }

// Expects the path in lower case, since the patterns match it whole and respect case. The event
// itself is read from pollEvent_. A path that is neither a demodulator's rate, order nor time
// constant restarts the acquisition without a look at its value.
void DataAcquisitionModule::recordSettingsUpdate(const std::string& path) {
  static const boost::regex kRate("/(dev[0-9]+)/demods/([0-9]+)/rate");
  static const boost::regex kOrder("/(dev[0-9]+)/demods/([0-9]+)/order");
  static const boost::regex kTimeConstant("/(dev[0-9]+)/demods/([0-9]+)/timeconstant");
  // Finds the stored settings for a matched path: "/dev12/demods/3/rate" looks up "dev12" and
  // index 3, which needs at least four records. An unknown device or an index past the end gives
  // null.
  const auto record = [this](const boost::smatch& match) -> DemodSettings* {
    const auto device = demodSettings_.find(match[1].str());
    const std::uint64_t n = parseUnitNumber(match[2].str());
    if (device == demodSettings_.end() || n >= device->second.size()) {
      return nullptr;
    }
    return &device->second[n];
  };
  boost::smatch match;
  if (boost::regex_match(path, match, kRate)) {
    logging::LogRecord(logging::status) << restartText(path);
    DemodSettings* demod = record(match);
    if (demod != nullptr && demod->settingsSubscribed && spectrumEnable_) {
      const double rate = eventValueAsDouble(*pollEvent_, session().apiLevel());
      logging::LogRecord(logging::status)
          << "Detected sampling rate change on subscribed demodulator " << path << ": " << rate
          << " Hz";
      // A repeated report of the rate already in force must not restart the acquisition and lose
      // its rows.
      if (doubleValueChanged(rate, frequencySpan_)) {
        frequencySpan_ = rate;
        frequencySpanParam_->set(rate, true);
        restartForUpdate();
      }
    }
    return;
  }
  // When the order pattern matches, the second match is not tried, so the captures used below stay
  // those of the pattern that succeeded.
  const bool isOrder = boost::regex_match(path, match, kOrder);
  if (!isOrder && !boost::regex_match(path, match, kTimeConstant)) {
    logging::LogRecord(logging::status) << restartText(path);
    restartForUpdate();
    return;
  }
  DemodSettings* demod = record(match);
  if (demod == nullptr) {
    // Updates reach only demodulators the module keeps settings for.
    return;
  }
  const double value = eventValueAsDouble(*pollEvent_, session().apiLevel());
  if (isOrder) {
    // A negative value is raised to 0 first, because converting it to an unsigned integer is
    // undefined.
    demod->order = static_cast<std::uint64_t>(std::max(value, 0.0));
  } else {
    demod->timeConstant = value;
  }
  if (spectrumEnable_ && autoBandwidth_) {
    logging::LogRecord(logging::status) << restartText(path);
    restartForUpdate();
  }
  for (const auto& [nodePath, node] : subscriptions_) {
    for (const auto& [name, signal] : node.signals) {
      const DataAcquisitionModuleSigInfo* info = qvn::get(signal.handler);
      if (info != nullptr && info->fft) {
        logging::LogRecord(logging::status) << restartText(nodePath);
        restartForUpdate();
        break;
      }
    }
  }
}

// Feeds the event just recorded to the evaluator of its path, though only the trigger node's
// events are searched for triggers. The limit is the number of rows wanted in total: 2 repetitions
// of 10 rows for a count of 5 allow 100 triggers.
void DataAcquisitionModule::evaluateTrigger(const std::string& path) {
  const QVEvent& event = *pollEvent_;
  // A wrapped product would stop triggering early.
  const std::uint64_t maxTriggers =
      saturatingProduct(saturatingProduct(triggerSettings_.gridRepetitions, triggerSettings_.gridRows),
                        triggerSettings_.count);
  // The first event of a path inserts an empty entry that is filled at once. startAcquisition()
  // empties the map, so no evaluator carries its state into a new acquisition.
  std::unique_ptr<qvTrigger>& evaluator = triggerSources_[path];
  if (!evaluator) {
    evaluator = makeTriggerEvaluator(TriggerModule::dataAcquisition, path, event.valueType,
                                     session().getTimeBase(path), &triggerSettings_);
  }
  if (path == triggerSettings_.nodePath) {
    evaluator->evaluate(event, triggers_.queue(), maxTriggers, lastTimestamp_);
    // The evaluator writes to the bare queue and knows no delay, so the current one is attached
    // right after. Each trigger keeps its own delay from then on, which processTriggers() and
    // cutFrame() use even if the setting changes while it waits.
    triggers_.stamp(triggerSettings_.delay);
  }
  // The level search works once: the found values go into the live settings and the flag is
  // cleared, so later events no longer ask for a level.
  if (triggerSettings_.findLevel && evaluator->takeFoundLevel()) {
    triggerSettings_.level = evaluator->foundLevel();
    triggerSettings_.setHysteresis(evaluator->foundHysteresis());
    hysteresis_ = triggerSettings_.hysteresis;
    triggerSettings_.findLevel = false;
    // The flag last: once it reads 0, the level and hysteresis read what was found.
    const auto publication = publicationLock();
    parameter("level").set(triggerSettings_.level, true);
    parameter("hysteresis").set(triggerSettings_.hysteresis, true);
    parameter("findlevel").set(std::int64_t{0}, true);
  }
}

// Makes the buffer of a node with a single chunk; advanceSignalBuffers() adds the others one
// refresh at a time. With appendEvent set, pollEvent_ must hold an event of this path and value
// type.
void DataAcquisitionModule::addSignalBuffer(const std::string& path, std::uint32_t valueType,
                                            bool appendEvent) {
  std::shared_ptr<QvNode> node =
      makeEmptyNodeWithChunk(valueType, static_cast<int>(session().apiLevel()));
  node->setPath(path);
  if (isEquisampledPath(path)) {
    node->setEquisampled(true);
  }
  node->setTimeBase(session().getTimeBase(path));
  if ((recordFlags_ & 8) != 0) {
    node->setDetectSampleLoss(true);
  }
  if (appendEvent) {
    node->appendData(*pollEvent_);
  }
  // Follows the append, so that the time of the first event already counts.
  updateLastTimestamp(*node);
  signalBuffers_[path] = std::move(node);
}

// Keeps lastTimestamp_, the device time by which triggers are scheduled and windows judged
// complete. A buffer without timestamps does not set that time but receives it.
void DataAcquisitionModule::updateLastTimestamp(QvNode& buffer) {
  if (!buffer.isTimestamped()) {
    buffer.setLastTimestamp(lastTimestamp_);
    return;
  }
  // In this family just demodulator and impedance samples may move the time on.
  if (deviceFamily_ == family::krt && dynamic_cast<qvData<CoreDemodSample>*>(&buffer) == nullptr &&
      dynamic_cast<qvData<CoreImpedanceSample>*>(&buffer) == nullptr) {
    return;
  }
  const std::uint64_t time = buffer.continuousTime();
  // Values of 0 and 1 mean that no time is known yet. Otherwise the buffer appended last decides,
  // so the time can step back when nodes deliver out of step.
  if (time > 1) {
    lastTimestamp_ = time;
  }
}

// Worked out afresh for each refresh, because loadFactor_ changes with how long the previous ones
// took.
std::uint64_t DataAcquisitionModule::frameCap() const {
  return processingQueueBound(triggerSettings_.gridRows, triggerSettings_.gridRepetitions,
                              historyLength_, loadFactor_);
}

// Queues triggers at a fixed spacing. While the schedule is invalid, a call only works out the
// spacing and the start, and the next call begins to queue. A window of 1,000,000 ticks with 100
// columns has 10,000 ticks per column and a spacing of 1,000,000, so frames lie end to end.
void DataAcquisitionModule::scheduleContinuous() {
  const auto cols = static_cast<double>(triggerSettings_.gridCols);
  if (!continuousScheduleValid_) {
    // At least one tick: a zero spacing would schedule for ever.
    const std::uint64_t m = std::max<std::uint64_t>(
        1, static_cast<std::uint64_t>(std::trunc(triggerSettings_.duration / (cols * timeBase_) + 0.5)));
    std::uint64_t k = triggerSettings_.gridCols;
    // Overlapping frames follow each other by the buffer length instead of the window length. With
    // 10,000 ticks per column and a buffer of 250,000 ticks, the spacing is 25 columns, so each
    // frame shares three quarters of a 100-column window with the next.
    if (spectrumEnable_ && overlapped_) {
      k = std::max<std::uint64_t>(
          1, static_cast<std::uint64_t>(
                 std::trunc(bufferSize_ / (static_cast<double>(m) * timeBase_) + 0.5)));
    }
    continuousSpacing_ = std::max<std::uint64_t>(1, saturatingProduct(m, k));
    // Made again while rows wait, the schedule goes on where the first of
    // them began: started from the newest sample, it lost every row between.
    // Frames of the old spacing would not join the new ones.
    continuousNext_ = lastTimestamp_;
    for (std::size_t i = 0; i < triggers_.size(); ++i) {
      const std::uint64_t waiting = triggers_.queue()[i].timestamp;
      // One spacing is taken off because the loop below adds it before queuing: a trigger waiting
      // at 5000 with spacing 1000 gives 4000, and the first new trigger is 5000 again. The test
      // keeps the unsigned difference from wrapping.
      if (waiting >= continuousSpacing_) {
        continuousNext_ = std::min(continuousNext_, waiting - continuousSpacing_);
      }
    }
    continuousScheduleValid_ = true;
    triggers_.clear();
    return;
  }
  // Limits the waiting triggers to about twice what the buffers can cover, so that the queue
  // cannot grow without end when frames are not cut; the oldest go first.
  const std::uint64_t keep = std::max<std::uint64_t>(
      static_cast<std::uint64_t>(bufferCount_),
      static_cast<std::uint64_t>(std::trunc(bufferSize_ / triggerSettings_.duration)));
  // A trigger is queued once the newest time has passed it: from 4000 with spacing 1000, the one
  // at 5000 waits for a time of 5001.
  while (continuousNext_ + continuousSpacing_ < lastTimestamp_) {
    while (triggers_.size() > 2 * keep) {
      triggers_.popFront();
    }
    continuousNext_ += continuousSpacing_;
    triggers_.push({continuousNext_, 0}, triggerSettings_.delay);
  }
}

// Filtered samples that no buffer takes are dropped, so that an evaluator
// does not keep them for the whole run.
void DataAcquisitionModule::takeLowpassSamples() {
  qvData<CoreDouble>* node = nullptr;
  if (!deviceSerial_.empty()) {
    const auto lowpass =
        signalBuffers_.find(lowpassPath(boost::algorithm::to_lower_copy(deviceSerial_)));
    // A missing buffer or one of another sample type leaves the pointer null, and the loop then
    // discards the evaluators' samples.
    node = lowpass == signalBuffers_.end()
               ? nullptr
               : dynamic_cast<qvData<CoreDouble>*>(lowpass->second.get());
  }
  for (auto& [path, evaluator] : triggerSources_) {
    if (node != nullptr && !node->empty()) {
      evaluator->takeLowpassSamples(node->lastChunk());
    } else {
      evaluator->dropLowpassSamples();
    }
  }
}

// Takes the smallest sample distance over the buffers, leaving out filtered signals. In exact mode
// it also sets the window length so that each column falls on a sample of that distance.
void DataAcquisitionModule::measureSampleInterval() {
  std::uint64_t interval = 0;
  bool any = false;
  for (const auto& [path, buffer] : signalBuffers_) {
    if (path.find("lowpass") != std::string::npos) {
      continue;
    }
    const std::uint64_t delta = buffer->lastMinDelta();
    interval = any ? std::min(interval, delta) : delta;
    any = true;
  }
  if (!any) {
    return;
  }
  // A single buffer reporting 0 makes the minimum 0. The interval known so far then stays in force
  // until a later refresh measures a usable one.
  if (interval == 0) {
    logging::LogRecord(logging::status) << "Rate change detected.";
    return;
  }
  if (sampleIntervalKnown_ && interval == sampleInterval_) {
    return;
  }
  setSampleInterval(interval);
  if (triggerSettings_.gridMode == kExactMode) {
    // With 100 columns, an interval of 8 ticks and a time base of 1 microsecond, the window
    // becomes 800 microseconds.
    const double duration = static_cast<double>(triggerSettings_.gridCols) *
                            static_cast<double>(interval) * timeBase_;
    logging::LogRecord(logging::status) << "Updating duration to " << duration << "s ("
                                        << interval << ")" << " to get samples on grid.";
    // Compared before the assignment, which would otherwise make the two equal.
    const bool changed = doubleValueChanged(duration, triggerSettings_.duration);
    triggerSettings_.duration = duration;
    durationParam_->set(duration, true);
    if (!changed) {
      // Every run measures again: restarting the grid and the schedule for
      // the window in force threw away the rows recorded so far.
      return;
    }
    // Frames and rows of the old window do not fit the new one, so they go before the buffers are
    // sized again. An empty refusal means the buffers could be fitted; otherwise the columns are
    // adapted.
    clearFrames();
    grids_.store().clear();
    grids_.restartFill();
    const std::string refusal = fitBuffersToWindow();
    if (!refusal.empty()) {
      fitColumnsToWindow(refusal);
    }
  }
}

// Queues forced and continuous triggers on each call, but cuts frames only once per buffer length.
// That refresh takes filtered samples, measures the interval, cuts and hands over the frames, and
// advances the buffers, in this order.
void DataAcquisitionModule::processTriggers() {
  // Reading and clearing in one step keeps a request made at the same moment from being lost.
  if (forceTriggerRequest_.exchange(false)) {
    triggers_.push({lastTimestamp_, 0}, triggerSettings_.delay);
  }
  if (triggerSettings_.type == trigger_type::continuous) {
    scheduleContinuous();
  }
  // The parameter rises as soon as a trigger waits, without holding out for the next refresh.
  if (!triggered_ && !triggers_.empty()) {
    triggered_ = true;
    triggeredParam_->setInt(1);
  }
  const std::int64_t now = steadyNs();
  if (now <= nextRefreshNs_) {
    return;
  }
  // Filtered samples must reach their buffer before frames are cut from it, or the newest of them
  // would be missing in this refresh.
  takeLowpassSamples();
  measureSampleInterval();
  if (triggerSettings_.type == trigger_type::continuous && !continuousScheduleValid_) {
    // Waiting frames of a window just changed are made again in the new one
    // before any is cut.
    scheduleContinuous();
  }
  const std::int64_t half = ticksOf(kMinimumBufferSize, timeBase_) / 2;
  // The slot about to be overwritten holds the oldest boundary in the ring.
  const std::uint64_t boundary = bufferBoundaries_.at(bufferBoundaries_.writeIndex());
  // An unwritten boundary holds back every trigger: compared as a time, it
  // let a frame starting near a device time of 0 be cut before its data came.
  const bool unwritten = boundary == BufferBoundaryRing::kUnwritten;
  // Every trigger whose frame starts in the oldest buffer, wherever it
  // waits: after a delay change a later trigger's frame may start before an
  // earlier one's, and waiting behind it would lose its start.
  std::vector<WaitingTrigger> complete = triggers_.takeIf([&](const WaitingTrigger& trigger) {
    const std::int64_t delayTicks = ticksOf(trigger.delay, timeBase_);
    // The margin moves the start earlier: a trigger at 10,000 with a delay of -2000 ticks and a
    // margin of 100 gives 7900, so it is taken once the oldest boundary reaches 7900.
    const std::uint64_t start =
        trigger.entry.timestamp + static_cast<std::uint64_t>(delayTicks - half);
    // The difference is judged as a signed number, so a start that wrapped below zero still counts
    // as early and not as far in the future.
    return !unwritten && static_cast<std::int64_t>(start - boundary) <= 0;
  });
  const std::uint64_t cap = frameCap();
  // Under load the earliest of the taken triggers are given up: with 12 complete and a cap of 10,
  // the first two are dropped without being cut.
  if (complete.size() > cap) {
    complete.erase(complete.begin(),
                   complete.begin() + static_cast<std::ptrdiff_t>(complete.size() - cap));
  }
  // Until the first row exists, the foremost waiting trigger is cut early as a preview. It stays
  // queued for its real frame, and the preview skips heldFrames_, so it does not wait for its
  // turn.
  if (preview_ && complete.empty() && grids_.progress().rowsInGrid == 0 &&
      grids_.progress().completedGrids == 0 && !triggers_.empty()) {
    queues_->processing.push(cutFrame(triggers_.front(), true), cap);
  }
  for (const WaitingTrigger& trigger : complete) {
    heldFrames_.push_back(cutFrame(trigger, false));
  }
  handOverFrames(cap);
  // Follows the cutting, because it may recycle the oldest chunk, which holds the start of the
  // frames just cut.
  advanceSignalBuffers();
  lastRefreshNs_ = nextRefreshNs_;
  // Seconds are truncated to whole microseconds and then scaled to nanoseconds: 0.5 s gives
  // 500,000,000.
  nextRefreshNs_ = now + static_cast<std::int64_t>(std::trunc(bufferSize_ * 1000000.0)) * 1000;
  // One boundary is stored for each advance of the buffers, which keeps the ring in step with
  // their chunks.
  bufferBoundaries_.push(lastTimestamp_);
  // The flag covers the time since the last refresh. A trigger still waiting sets it again on the
  // next pass, so the parameter falls to 0 after an interval in which none waited.
  triggeredParam_->setInt(triggered_ ? 1 : 0);
  triggered_ = false;
  const std::int64_t elapsedMs = (steadyNs() - now) / 1000000;
  // A refresh of 200 ms cuts the factor to a quarter, while one under 50 ms lets it recover by a
  // tenth. Between 50 and 100 ms it stays, which avoids constant swinging.
  if (elapsedMs > 100) {
    loadFactor_ = std::max(0.001, 50.0 / static_cast<double>(elapsedMs) * loadFactor_);
  } else if (elapsedMs < 50) {
    loadFactor_ = std::min(1.0, loadFactor_ * 1.1);
  }
}

// A buffer holding fewer chunks than the window's buffers lacks only the
// oldest, empty ones: it grows by a new chunk instead of recycling its oldest.
// One holding more, after the window shrank, drops the surplus now that the
// frames needing it were cut.
void DataAcquisitionModule::advanceSignalBuffers() {
  const auto count = static_cast<std::uint64_t>(bufferCount_);
  for (const auto& [path, buffer] : signalBuffers_) {
    if (buffer->chunkCount() < count) {
      buffer->growBy(1);
      // Growing already supplies the new chunk for this refresh, so shifting as well would advance
      // the buffer twice.
      continue;
    }
    if (buffer->chunkCount() > count) {
      buffer->ensureChunkCount(count);
    }
    buffer->shiftBuffer();
  }
}

// Frames go to the transform thread in the order of their triggers: a frame
// that its trigger's delay let be cut before an older trigger's waits for
// it, or the acquisition would count its grids complete without the older one.
void DataAcquisitionModule::handOverFrames(std::uint64_t maxFrames) {
  // With no trigger waiting, the maximum lets all held frames go. With frames held for 100 and 300
  // and a trigger waiting at 200, the first goes and the second stays in heldFrames_ for a later
  // refresh.
  std::uint64_t oldestWaiting = std::numeric_limits<std::uint64_t>::max();
  for (std::size_t i = 0; i < triggers_.size(); ++i) {
    oldestWaiting = std::min(oldestWaiting, triggers_.queue()[i].timestamp);
  }
  // Sorting is stable, so frames of equal trigger time keep the order in which they were cut.
  std::stable_sort(heldFrames_.begin(), heldFrames_.end(),
                   [](const TriggerFrame& a, const TriggerFrame& b) {
                     return a->trigger.timestamp < b->trigger.timestamp;
                   });
  auto frame = heldFrames_.begin();
  for (; frame != heldFrames_.end() && (*frame)->trigger.timestamp < oldestWaiting; ++frame) {
    queues_->processing.push(*frame, maxFrames);
  }
  heldFrames_.erase(heldFrames_.begin(), frame);
}

// Builds one frame with a row for each buffer that is still subscribed. The resampler visits the
// buffer and fills the row, then each spectrum signal adds an entry telling the transform thread
// which resampled signals to use.
TriggerFrame DataAcquisitionModule::cutFrame(const WaitingTrigger& trigger, bool preview) {
  const TriggerSettings& s = triggerSettings_;
  const std::uint64_t cols = s.gridCols;
  // At least one tick per column: the resampler divides by it.
  const std::uint64_t ticksPerColumn = std::max<std::uint64_t>(
      1, static_cast<std::uint64_t>(std::trunc(s.duration / (static_cast<double>(cols) * timeBase_))));
  // The delay in columns, possibly fractional: a quarter window before the trigger is -25 of 100
  // columns. A window of zero length counts as no delay instead of dividing by zero.
  const double delayColumns =
      s.duration > 0 ? trigger.delay / s.duration * static_cast<double>(cols) : 0.0;
  const auto c = static_cast<double>(ticksPerColumn);
  // Exact mode shifts by whole columns so that the columns stay on the samples. At 10 ticks per
  // column, -25.5 columns become -260 ticks there and -255 in other modes.
  const double offset =
      s.gridMode == kExactMode ? c * std::round(delayColumns) : std::trunc(delayColumns * c);
  // The offset goes through a signed integer because a negative double must not be converted to
  // unsigned directly; the wrapping addition then subtracts it.
  const std::uint64_t frameStart =
      trigger.entry.timestamp + static_cast<std::uint64_t>(static_cast<std::int64_t>(offset));
  auto frame =
      std::make_shared<TriggerMetaData>(trigger.entry, ticksPerColumn, delayColumns, trigger.delay);
  for (const auto& [path, buffer] : signalBuffers_) {
    const auto subscribed = subscriptions_.find(path);
    if (subscribed == subscriptions_.end()) {
      continue;
    }
    const SubscribedNode& node = subscribed->second;
    NodeTrigMetaData& row = frame->node(path, node.signalSelectors.size(), cols);
    double lastFrequency = 0.0;
    ResampleGrid grid;
    grid.gridStart = frameStart;
    grid.columnStep = ticksPerColumn;
    grid.columns = cols;
    grid.gridMode = s.gridMode;
    grid.preview = preview;
    DataResampler resampler(row, node.signalSelectors, grid, lastFrequency);
    // Must come before the signals are visited, since the frequency used for the spectrum entries
    // is read only after the resampler has run.
    buffer->accept(resampler);
    for (const auto& [name, signal] : node.signals) {
      const DataAcquisitionModuleSigInfo& info = *qvn::get(signal.handler);
      if (!info.fft) {
        continue;
      }
      FftEntry fft;
      const std::optional<std::uint64_t> demod = demodIndexFromPath(path);
      const auto device = demodSettings_.find(extractDeviceFromPath(path));
      // Stays 0 for a path that is no demodulator or has no stored settings.
      fft.filterOrder = 0;
      if (demod && device != demodSettings_.end() && *demod < device->second.size()) {
        fft.filterOrder = device->second[*demod].order;
        fft.timeConstant = device->second[*demod].timeConstant;
      }
      // Turns a signal's sample index into its place among the resampled signals: with selectors
      // 2, 5 and 7, index 5 is at place 1. An unknown index is logged and falls back to 0.
      const auto position = [&](std::int64_t index) -> std::uint64_t {
        const auto found = std::find(node.signalSelectors.begin(), node.signalSelectors.end(),
                                     static_cast<std::uint64_t>(index));
        if (found == node.signalSelectors.end()) {
          logging::LogRecord(logging::error)
              << "Unknown signal index, using first registered signal.";
          return 0;
        }
        return static_cast<std::uint64_t>(found - node.signalSelectors.begin());
      };
      fft.source = position(info.sampleIndex);
      // Outside the complex mode both sources name the same signal, so the imaginary one is valid
      // in each case.
      fft.imagSource = info.mode == kComplexValue ? position(info.imagIndex) : fft.source;
      fft.timeBase = buffer->timeBase();
      fft.ticksPerColumn = ticksPerColumn;
      fft.mode = info.mode;
      fft.window = fftWindow_;
      fft.centerFrequency = lastFrequency;
      row.addFft(signal.signal, fft);
    }
  }
  return frame;
}

// Collects the settings once per call of assembleResults(), so that the frames taken there are
// assembled under the same values.
DaqGridSettings DataAcquisitionModule::gridSettings() const {
  DaqGridSettings settings(triggerSettings_);
  settings.timeBase = timeBase_;
  settings.historyLength = historyLength_;
  settings.awgControl = awgControl_;
  settings.waterfall = waterfall_;
  settings.overwrite = overwrite_;
  settings.spectrumEnable = spectrumEnable_;
  settings.overlapped = overlapped_;
  settings.fftAbsolute = fftAbsolute_;
  settings.fftWindow = fftWindow_;
  return settings;
}

void DataAcquisitionModule::assembleResults() {
  const DaqGridSettings settings = gridSettings();
  // An empty queue yields a null frame and ends the loop without waiting for the transform thread.
  while (TriggerFrame frame = queues_->ready.tryPop()) {
    const bool complete = grids_.assemble(*frame, settings, subscriptions_, lastTimestamp_);
    dataTimestamp_ = lastTimestamp_;
    if (complete) {
      // Frames still in the ready queue are left there: run() stops assembling once this flag is
      // set, so they cannot add rows to a finished result.
      finished_.exchange(true);
      break;
    }
  }
}

void DataAcquisitionModule::resetResults() {
  grids_.reset();
  clearFrames();
}

// Held frames are cleared with the queues, because they were cut already and would otherwise be
// handed over after the reset.
void DataAcquisitionModule::clearFrames() {
  queues_->clear();
  heldFrames_.clear();
}

void DataAcquisitionModule::onExecute() { startAcquisition(true); }

std::vector<std::string> DataAcquisitionModule::timingDevices() const {
  // The trigger node counts among the devices only if something triggers on it; a continuous
  // acquisition passes an empty path.
  const bool triggered = triggerSettings_.type != trigger_type::continuous;
  // The trigger's filtered signal is the module's own, in the trigger's time.
  return subscribedDevices(triggered ? triggerSettings_.nodePath : "", [](const std::string& path) {
    return path == lowpassPath(extractDeviceFromPath(path));
  });
}

// Throws before anything recorded is cleared if the device, the trigger node or the clocks do not
// allow a start. After the checks the state is emptied, and buffers and evaluators come back with
// the first events.
void DataAcquisitionModule::startAcquisition(bool checkClocks) {
  // A start requested while the trigger settings are being applied is ignored, since the call
  // applying them is itself part of a start.
  if (settingsTransferring_) {
    return;
  }
  transferTriggerSettings();
  // The device comes from the trigger node applied now, else from the first
  // subscribed device node: its time base divides every tick count.
  std::string device = extractDeviceFromPath(triggerSettings_.nodePath);
  if (device.empty()) {
    for (const auto& [path, node] : subscriptions_) {
      if (node.hasUser && !node.device.empty()) {
        device = node.device;
        break;
      }
    }
  }
  // Set ahead of the check, which reads deviceSerial_ and timeBase_. If no path names a device,
  // the one set earlier is used.
  if (!device.empty()) {
    deviceParam_->setString(device);
  }
  // Written as a negation so that a time base that is not a number is refused along with zero and
  // negative ones.
  if (deviceSerial_.empty() || !(timeBase_ > 0)) {
    BOOST_THROW_EXCEPTION(QVAPIException(
        "Set 'device' or subscribe a device node before executing: the device '" + deviceSerial_ +
        "' gives no time base."));
  }
  if (triggerSettings_.type != trigger_type::continuous && triggerSettings_.nodePath.empty()) {
    reportMissingTriggerNode(triggerSettings_.type, "trigger/triggernode");
  }
  if (checkClocks) {
    requireOneTimeBase(timingDevices(),
                       {"data acquisition", "their signals cannot be cut into frames at one "
                                            "trigger time"});
  }
  // The trigger's filtered signal is a result of its device.
  addLowpassResult();
  adjustColumnsForFft();
  grids_.progress().clear();
  grids_.progress().takeSettings(triggerSettings_);
  clearFrames();
  grids_.store().clear();
  grids_.results().clear();
  signalBuffers_.clear();
  sampleIntervalKnown_ = false;
  grids_.restartFill();
  lastTimestamp_ = 1;
  continuousScheduleValid_ = false;
  continuousNext_ = 0;
  triggers_.clear();
  resetResults();
  triggerSources_.clear();
  loadFactor_ = 1.0;
  enabled_ = true;
  enableParam_->set(std::int64_t{1}, true);
  const std::string serial = boost::algorithm::to_lower_copy(deviceSerial_);
  const auto demods = demodSettings_.find(serial);
  if (demods != demodSettings_.end()) {
    // The filter settings are read again for each start, because cutFrame() copies them into the
    // spectrum entries.
    for (std::uint64_t n = 0; n < demods->second.size(); ++n) {
      DemodSettings& record = demods->second[n];
      if (!record.settingsSubscribed) {
        continue;
      }
      PathSubstitutions paths("device", serial);
      paths.set("demod", std::to_string(n));
      record.timeConstant =
          session().getDouble(NodePath(paths.resolve("/$device$/demods/$demod$/timeconstant")));
      record.order = static_cast<std::uint64_t>(
          session().getInt(NodePath(paths.resolve("/$device$/demods/$demod$/order"))));
    }
  }
  forceDemodRates();
  session().echoDevice(serial);
}

// Resolves and subscribes the trigger node, then drops the old one if it differs. Without a
// trigger node the path is emptied, which also releases the old subscription.
void DataAcquisitionModule::transferTriggerSettings() {
  settingsTransferring_ = true;
  // Clears the flag on every way out, including an exception; left set, it would make later starts
  // return without doing anything.
  struct Clear {
    bool& flag;
    ~Clear() { flag = false; }
  } clear{settingsTransferring_};
  const std::string oldPath = triggerSettings_.nodePath;
  if (!triggerSettings_.triggerNode.empty()) {
    resolveTriggerSource(triggerSettings_, "trigger/triggernode");
    performSubscribe(triggerSettings_.nodePath, true);
  } else {
    triggerSettings_.nodePath.clear();
  }
  if (!oldPath.empty() && oldPath != triggerSettings_.nodePath) {
    performUnsubscribe(oldPath, true);
  }
  addLowpassResult();
}

bool DataAcquisitionModule::tracksBaseline() const {
  return triggerSettings_.type == trigger_type::analogTracking ||
         triggerSettings_.type == trigger_type::pulseTracking;
}

// Called while the trigger settings are applied, and again after the device is set, as the serial
// may be missing the first time. An existing subscription is left alone, so repeating it does no
// harm.
void DataAcquisitionModule::addLowpassResult() {
  if (tracksBaseline() && !deviceSerial_.empty()) {
    const std::string path = lowpassPath(boost::algorithm::to_lower_copy(deviceSerial_));
    if (subscriptions_.find(path) == subscriptions_.end()) {
      SubscribedNode node(path);
      SignalSubscription& signal = node.signals[""];
      signal.state = SignalSubscription::kUser;
      // cutFrame() reads this handler without a null check, so the signal needs one although it
      // has no settings of its own.
      signal.handler = std::make_shared<DataAcquisitionModuleSigInfo>();
      node.rebuild();
      subscriptions_.emplace(path, std::move(node));
    }
  }
}

// Takes the name without its leading slash, so "level" finds "/level". An unknown name throws
// instead of adding an entry.
ModuleParam& DataAcquisitionModule::parameter(const std::string& name) {
  return *parameters_.at("/" + name);
}

}  // namespace qvn
