/*
 * Runs the recorder's work loop: polled events are appended to one input node per path, evaluators
 * turn them into a queue of trigger times, and once per buffer window the ready entries are cut
 * from the inputs into the result nodes. A second path hands those results to a reading thread
 * through a request flag and a condition variable. resultMutex_ is held around changes to the
 * results; where transferMutex_ is also needed, it is taken first. Within a window, low-pass
 * samples are added first, then frames are cut, then the buffers are shifted, because cutting
 * reads what shifting moves on.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/regex.hpp>

#include "foundation/exception.hpp"
#include "foundation/logging/log_record.hpp"
#include "foundation/threading/interruption.hpp"
#include "foundation/time/time_tracker.hpp"
#include "modules/recorder/recorder_module.hpp"
#include "modules/trigger/trigger_choice.hpp"
#include "nodedata/chunk_header.hpp"
#include "nodedata/make_empty_node.hpp"
#include "nodedata/qv_data.hpp"
#include "paths/path_helpers.hpp"
#include "session/client_session.hpp"

namespace qvn {
namespace {

// Bits of "flags".
constexpr std::int64_t kFillFlag = 1;
constexpr std::int64_t kAlignFlag = 2;
constexpr std::int64_t kDetectFlag = 8;
// The framework serves commands between polls, so a short poll keeps a
// finish or a set from waiting behind a quiet stream.
constexpr std::uint64_t kRecordingPollMs = 20;
constexpr std::uint64_t kIdlePollMs = 5;
// The limit is tested before an entry is added, so the queue can reach 10001 entries before the
// next one throws.
constexpr std::size_t kMaxContinuousEntries = 10000;
// A waiting read wakes about this often to notice an interruption or a stopped module without
// being signalled.
constexpr std::chrono::milliseconds kReadSlice{50};

std::uint64_t steadyNow() { return static_cast<std::uint64_t>(TimeTracker::steadyNanoseconds()); }

// Used for limits and spacings, where a wrapped product would turn a huge bound into a small one.
std::uint64_t saturatingProduct(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return a * b;
}

// Seconds as whole ticks, toward zero, held within the 64-bit range.
std::int64_t toTicks(double seconds, double timeBase) {
  const double ticks = std::trunc(seconds / timeBase);
  // Just under 2^63 (about 9.22e18), so the cast stays defined for a huge or infinite quotient.
  constexpr double kLimit = 9.2e18;
  return static_cast<std::int64_t>(std::clamp(ticks, -kLimit, kLimit));
}

// Duration over (columns x time base), as the data acquisition counts its
// columns; at least one tick.
std::int64_t gridColumnTicks(const TriggerSettings& s, double timeBase) {
  // Truncation can make the grid span shorter than the duration: 1 s over 3 columns at 0.125 s per
  // tick gives 1 / 0.375 = 2.67, so 2 ticks a column and 6 ticks in all instead of 8.
  return std::max<std::int64_t>(
      toTicks(s.duration, static_cast<double>(s.gridCols) * timeBase), 1);
}

// A shift back past zero stops at zero instead of wrapping to a huge time: 5 shifted by -8 gives
// 0.
std::uint64_t shifted(std::uint64_t timestamp, std::int64_t ticks) {
  if (ticks < 0) {
    const auto back = static_cast<std::uint64_t>(-ticks);
    return timestamp > back ? timestamp - back : 0;
  }
  return timestamp + static_cast<std::uint64_t>(ticks);
}

bool isSampleStream(std::uint32_t valueType) {
  return valueType == QV_VALUE_TYPE_DEMOD_SAMPLE || valueType == QV_VALUE_TYPE_IMPEDANCE_SAMPLE;
}

}  // namespace

void RecorderModule::run() {
  processCommands();
  if (clearHistory_) {
    std::lock_guard<std::mutex> lock(resultMutex_);
    if (!resultNodes_.empty()) {
      resetHistory(0);
    }
    // The handlers raise the request without the parameter.
    clearHistory_ = false;
    clearHistoryParam_->setSilent(0);
  }
  if (finished_) {
    idleStep();
  } else {
    recordStep();
  }
  {
    std::lock_guard<std::mutex> lock(resultMutex_);
    LazyDeviceType deviceType(deviceType_);
    save_.saveIfRequested(resultNodes_, deviceType);
  }
  // Comes after the save, which copies results that a transfer would move away. The lock above
  // must be released by now, since serveTransfer takes resultMutex_ itself.
  serveTransfer();
}

// The polled event is discarded, so nothing received after the end of a recording reaches the
// nodes.
void RecorderModule::idleStep() {
  if (triggeredParam_->getInt() != 0) {
    triggered_ = false;
    triggeredParam_->setSilent(0);
  }
  if (session().pollEvent(*pollEvent_, kIdlePollMs)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void RecorderModule::recordStep() {
  QVEvent& event = *pollEvent_;
  // Polled before the lock is taken, so a wait of up to 20 ms does not hold up another thread that
  // reads the results.
  const bool data = session().pollEvent(event, kRecordingPollMs);
  std::lock_guard<std::mutex> lock(resultMutex_);
  if (data) {
    const std::string path = boost::algorithm::to_lower_copy(std::string(event.path));
    const bool taken = takeEvent(path);
    // The low-pass node is created without an event, as soon as an event finds it absent;
    // feedLowpassNode fills it at the end of the window.
    const auto [lowpass, present] = lowpassNode();
    if (!lowpass.empty() && !present) {
      addNode(lowpass, QV_VALUE_TYPE_DOUBLE_DATA_TS, false);
    }
    if (taken && settings_.type != trigger_type::continuous) {
      evaluateTrigger(path);
    }
  }
  // Reading and clearing in one atomic step keeps a request from another thread from being lost
  // between the two. The forced trigger sits at the latest recorded time, so a frame reaching past
  // it waits for later data.
  if (forceTriggerRequest_.exchange(false)) {
    triggerQueue_.push_back({lastTimestamp_, 0});
  }
  if (settings_.type == trigger_type::continuous && settings_.gridMode != 0) {
    scheduleContinuousGrid();
  }
  if (!triggered_ && !triggerQueue_.empty()) {
    triggered_ = true;
    triggeredParam_->setSilent(1);
  }
  // Windows are measured on the steady clock while frames are cut by data timestamps, so a window
  // ends even when the streams are quiet.
  if (steadyNow() > windowEnd_) {
    processWindow();
  }
}

bool RecorderModule::takeEvent(const std::string& path) {
  const auto found = inputNodes_.find(path);
  if (found == inputNodes_.end()) {
    // Such a path gets no input node, and the false result keeps its events from the trigger
    // evaluators.
    if (path.find("raw") != std::string::npos) {
      return false;
    }
    addNode(path, pollEvent_->valueType, true);
    return true;
  }
  found->second->appendData(*pollEvent_);
  applyTimeReference(*found->second, pollEvent_->valueType);
  // Tried again with each event until it succeeds.
  if ((recordFlags_ & kAlignFlag) != 0 && !aligned_) {
    aligned_ = alignNodes();
  }
  return true;
}

void RecorderModule::addNode(const std::string& path, std::uint32_t valueType, bool appendEvent) {
  static const boost::regex kEquisampled(
      "/dev[0-9]+/pids/[0-9]+/stream/(error|shift|value)|/dev[0-9]+/boxcars/[0-9]+/sample",
      boost::regex::perl | boost::regex::icase);
  std::shared_ptr<QvNode> node = makeEmptyNodeWithChunk(valueType, session().apiLevel());
  node->setPath(path);
  if (boost::regex_match(path, kEquisampled)) {
    node->setEquisampled(true);
  }
  node->setTimeBase(session().getTimeBase(path));
  // An existing result node is kept, so a path that comes back goes on with its old frames. A new
  // path is given frameCount_ chunks to keep chunk positions equal across paths: after 3 frames it
  // starts with 3.
  if (resultNodes_.count(path) == 0) {
    std::shared_ptr<QvNode> result = node->cloneEmpty();
    result->ensureChunkCount(frameCount_);
    result->setMultiChunk(true);
    resultNodes_[path] = std::move(result);
  }
  node->ensureChunkCount(2);
  node->setDetectSampleLoss((recordFlags_ & kDetectFlag) != 0);
  node->setFillMissingSamples((recordFlags_ & kFillFlag) != 0);
  if (appendEvent) {
    node->appendData(*pollEvent_);
  }
  applyTimeReference(*node, valueType);
  inputNodes_[path] = std::move(node);
  // A new node can begin later than those already aligned, so the alignment is done again even if
  // it had been reached.
  if ((recordFlags_ & kAlignFlag) != 0) {
    aligned_ = alignNodes();
  }
}

// Time flows both ways: a timestamped node moves the recorder's time, and a node without
// timestamps is given it. In the krt family just the types accepted by isSampleStream may move it.
void RecorderModule::applyTimeReference(QvNode& node, std::uint32_t valueType) {
  if (!node.isTimestamped()) {
    node.setLastTimestamp(lastTimestamp_);
  } else if ((deviceFamily_ != family::krt || isSampleStream(valueType)) &&
             node.continuousTime() != 0) {
    // A node without samples yet (the low-pass output) gives no time.
    lastTimestamp_ = node.continuousTime();
  }
}

// Goes over the nodes twice with one shared start time, since a node visited late can begin after
// those before it. The answers of the first pass are ignored; the second pass decides.
bool RecorderModule::alignNodes() {
  std::uint64_t latestStart = 0;
  for (const auto& entry : inputNodes_) {
    entry.second->dropSamplesBefore(latestStart);
  }
  bool aligned = true;
  for (const auto& entry : inputNodes_) {
    // The call stands before "&& aligned" so that the remaining nodes are still trimmed after one
    // has failed; the other order would skip them.
    aligned = entry.second->dropSamplesBefore(latestStart) && aligned;
  }
  return aligned;
}

// Both parts are derived anew from the settings on each call, so a changed trigger node or index
// takes effect at once. An empty path means that the trigger node names no device.
std::pair<std::string, bool> RecorderModule::lowpassNode() const {
  const std::string device = extractDeviceFromPath(settings_.nodePath);
  if (device.empty()) {
    return {"", false};
  }
  std::string path = "/" + device + "/trigger/" + std::to_string(settings_.index) + "/lowpass";
  const bool present = inputNodes_.count(path) != 0;
  return {std::move(path), present};
}

void RecorderModule::evaluateTrigger(const std::string& path) {
  const TriggerSettings& s = settings_;
  // The bound counts frames, not grids: 2 grids of 3 repetitions and 4 rows allow 2 x 3 x 4 = 24
  // triggers.
  const std::uint64_t maxTriggers =
      saturatingProduct(saturatingProduct(s.count, s.gridRepetitions), s.gridRows);
  auto source = triggerSources_.find(path);
  // Each path has its own evaluator, created by its first event here. It is given the address of
  // settings_ and not a copy, so settings_ must outlive it.
  if (source == triggerSources_.end()) {
    auto evaluator = makeTriggerEvaluator(TriggerModule::recorder, path, pollEvent_->valueType,
                                          session().getTimeBase(path), &settings_);
    source = triggerSources_.emplace(path, std::move(evaluator)).first;
  }
  qvTrigger& evaluator = *source->second;
  evaluator.evaluate(*pollEvent_, triggerQueue_, maxTriggers, lastTimestamp_);
  // Other paths are evaluated too, but a found level is adopted from the trigger node alone.
  // Clearing findLevel below ends the search.
  if (settings_.findLevel && path == settings_.nodePath && evaluator.takeFoundLevel()) {
    settings_.level = evaluator.foundLevel();
    settings_.setHysteresis(evaluator.foundHysteresis());
    settings_.findLevel = false;
    // The flag last: once it reads 0, the level and hysteresis read what was found.
    const auto publication = publicationLock();
    levelParam_->setSilent(settings_.level);
    hysteresisParam_->setSilent(evaluator.foundHysteresis());
    findLevelParam_->setSilent(0);
  }
}

// Tries the recorder's own time base, then the trigger node's, then the first usable one among the
// input nodes. Zero, negative and non-finite values count as missing, since callers divide by the
// result.
double RecorderModule::conversionTimeBase() {
  const auto usable = [](double timeBase) { return std::isfinite(timeBase) && timeBase > 0.0; };
  if (usable(timeBase_)) {
    return timeBase_;
  }
  if (!extractDeviceFromPath(settings_.nodePath).empty()) {
    const double timeBase = session().getTimeBase(settings_.nodePath);
    if (usable(timeBase)) {
      return timeBase;
    }
  }
  for (const auto& entry : inputNodes_) {
    if (usable(entry.second->timeBase())) {
      return entry.second->timeBase();
    }
  }
  BOOST_THROW_EXCEPTION(QVAPIException(
      "The recorder has no time base to convert its times with: set 'device' to the id of the "
      "recorded device."));
}

void RecorderModule::scheduleContinuousGrid() {
  if (!continuousStarted_) {
    const TriggerSettings& s = settings_;
    const double timeBase = conversionTimeBase();
    if (inputNodes_.empty()) {
      // The grid starts at the run's first samples; until then the last
      // time is that of a run that ended.
      return;
    }
    const std::int64_t columnTicks = gridColumnTicks(s, timeBase);
    // Frames follow each other by the rounded grid span and not by the duration, so rounding
    // leaves no ticks between them: 3 columns of 2 ticks give a spacing of 6.
    continuousSpacing_ = saturatingProduct(static_cast<std::uint64_t>(columnTicks), s.gridCols);
    continuousNext_ = lastTimestamp_;
    continuousStarted_ = true;
    return;
  }
  // An entry is queued once the data has passed its time. With a start of 1000, a spacing of 6 and
  // a last time of 1013, entries at 1006 and 1012 are added; 1018 waits.
  while (continuousNext_ + continuousSpacing_ < lastTimestamp_) {
    if (triggerQueue_.size() > kMaxContinuousEntries) {
      BOOST_THROW_EXCEPTION(
          Exception("Too many pending frame events during continuous grid transfer."));
    }
    continuousNext_ += continuousSpacing_;
    triggerQueue_.push_back({continuousNext_, 0});
  }
}

// The evaluators hand their filtered samples to the last chunk of the low-pass node, so this must
// run before frames are cut from it. The node's time then follows the recorder's, even when no
// sample was added.
void RecorderModule::feedLowpassNode() {
  const auto [path, present] = lowpassNode();
  if (!present) {
    return;
  }
  const std::shared_ptr<QvNode>& node = inputNodes_[path];
  if (auto* doubles = dynamic_cast<qvData<CoreDouble>*>(node.get())) {
    if (doubles->chunks().empty()) {
      BOOST_THROW_EXCEPTION(QVAPIException("Accessing last data chunk on empty data."));
    }
    for (const auto& source : triggerSources_) {
      source.second->takeLowpassSamples(*doubles->chunks().back());
    }
  }
  node->setLastTimestamp(lastTimestamp_);
}

void RecorderModule::processWindow() {
  feedLowpassNode();
  // The time reached at the end of the previous window counts as settled, so a trigger close to
  // the newest data may wait one window more.
  cutTriggers(previousTimestamp_);
  shiftAllBuffers(inputNodes_);
  if (settings_.type == trigger_type::continuous && settings_.gridMode == 0) {
    recordContinuousChunk();
  }
  windowStart_ = windowEnd_;
  // Counted from now and not from the old end, so a late step is not followed by a run of windows
  // that are already over.
  windowEnd_ = steadyNow() + bufferNanoseconds();
  previousTimestamp_ = lastTimestamp_;
  // Publishes whether this window saw a trigger before the flag is cleared, so a quiet window sets
  // the parameter back to 0.
  triggeredParam_->setSilent(triggered_ ? 1 : 0);
  triggered_ = false;
}

void RecorderModule::cutTriggers(std::uint64_t settledTimestamp) {
  if (triggerQueue_.empty()) {
    return;
  }
  const TriggerSettings& s = settings_;
  const double timeBase = conversionTimeBase();
  const std::int64_t delayTicks = toTicks(s.delay, timeBase);
  const std::int64_t marginTicks = toTicks(kMinimumBufferSize, timeBase);
  const auto durationTicks =
      static_cast<std::uint64_t>(std::max<std::int64_t>(toTicks(s.duration, timeBase), 0));
  // A frame is cut once its data, with a sample past its end, has arrived:
  // streams come in blocks, so the previous window's time alone does not
  // tell.
  std::size_t ready = 0;
  // Stops at the first entry that is not ready. For a trigger at 1000 with a delay of -20, a
  // margin of 100 and a duration of 200 ticks, the settled time must have reached 1000 - 20 - 50 =
  // 930 and the last time must lie beyond 980 + 200 = 1180.
  while (ready < triggerQueue_.size()) {
    const std::uint64_t time = triggerQueue_[ready].timestamp;
    if (shifted(time, delayTicks - marginTicks / 2) > settledTimestamp ||
        shifted(time, delayTicks) + durationTicks >= lastTimestamp_) {
      break;
    }
    ++ready;
  }
  const std::uint64_t limit =
      saturatingProduct(std::max<std::uint64_t>(s.gridRows, 1), historyLength_);
  // The oldest entries are given up when too many are ready: with 4 rows and a history length of
  // 10 the limit is 40, so of 45 ready entries the first 5 are dropped.
  if (ready > limit) {
    const auto surplus = static_cast<std::ptrdiff_t>(ready - limit);
    triggerQueue_.erase(triggerQueue_.begin(), triggerQueue_.begin() + surplus);
    ready = static_cast<std::size_t>(limit);
  }
  // A finish cuts what was recorded up to the count; a running recording
  // stops at the entry that completes it.
  const bool finishing = finished_;
  for (std::size_t i = 0; i < ready && !(finishing ? countReached() : finished_.load()); ++i) {
    // Copied because processEntry removes the front element, which also brings the next entry to
    // the front for the following pass.
    const TriggerQueueEntry entry = triggerQueue_.front();
    processEntry(entry, i == 0, delayTicks, durationTicks);
  }
}

// Fills a missing slot of the map and returns the slot itself, with the same chunk count rule as
// in addNode.
std::shared_ptr<QvNode>& RecorderModule::resultNodeFor(const std::string& path,
                                                       const QvNode& input) {
  std::shared_ptr<QvNode>& result = resultNodes_[path];
  if (!result) {
    result = input.cloneEmpty();
    result->ensureChunkCount(frameCount_);
    result->setMultiChunk(true);
    result->setEquisampled(input.isEquisampled());
  }
  return result;
}

// Cuts one trigger out of the input nodes at a common start time. newGrid and skipGrid are passed
// from node to node, so the first path that finds its grid complete makes the later ones change
// grid too. The counters move after the loop, which gives the chunks of one entry the same trigger
// number.
void RecorderModule::processEntry(const TriggerQueueEntry& entry, bool firstOfWindow,
                                  std::int64_t delayTicks, std::uint64_t durationTicks) {
  const TriggerSettings& s = settings_;
  const std::uint64_t frameStart = shifted(entry.timestamp, delayTicks);
  const bool plain = s.gridMode == 0;
  bool newGrid = false;
  bool skipGrid = false;
  bool chunkMade = plain;
  for (const auto& [path, input] : inputNodes_) {
    QvNode& result = *resultNodeFor(path, *input);
    if (plain) {
      currentRow_ = 0;
      // With retrigger, later entries of a window extend the last chunk; the window's first entry
      // starts a new one.
      const std::uint64_t frameEnd = frameStart + durationTicks;
      const bool made =
          s.retrigger && !firstOfWindow
              ? result.appendToDataChunk(*input, frameStart, frameEnd, entry.timestamp, true)
              : result.makeDataChunk(input.get(), frameStart, frameEnd, entry.timestamp, true);
      if (made) {
        auto header = std::make_shared<ChunkHeader>(
            frameStart, chunkNameGenerator_->makeHistoryEntryName(frameStart));
        header->triggernumber = triggerCounter_;
        header->setFlag(ChunkHeader::kFinished, true);
        header->gridmode = static_cast<std::uint32_t>(s.gridMode);
        header->gridrepetitions = 1;
        result.setLastChunkHeader(header);
      }
    } else if (recordGridRow(path, *input, result, entry, frameStart, newGrid, skipGrid)) {
      chunkMade = true;
    }
    if (!result.empty()) {
      result.setContinuousTime(previousTimestamp_);
    }
  }
  // May run past the number of rows; recordGridRow wraps it.
  ++currentRow_;
  triggerQueue_.pop_front();
  const std::uint64_t countersBefore = triggerCounter_;
  if (chunkMade) {
    ++frameCount_;
    ++triggerCounter_;
  }
  if (!plain) {
    updateGridProgress(newGrid || chunkMade, !skipGrid);
  }
  // A grid counts once the next one begins; a frame at once.
  const std::uint64_t completedBound = plain ? triggerCounter_.load() : countersBefore;
  // In grid mode the entry that opens a new grid completes the old one. With a count of 1, the
  // first trigger after a full grid raises completedCount_ from 0 to 1 and ends the recording
  // without adding a row.
  if ((plain || newGrid) && completedCount_ < completedBound) {
    ++completedCount_;
  }
  dataTimestamp_ = lastTimestamp_;
  if (countReached()) {
    finished_ = true;
  }
}

bool RecorderModule::recordGridRow(const std::string& path, QvNode& input, QvNode& result,
                                   const TriggerQueueEntry& entry, std::uint64_t frameStart,
                                   bool& newGrid, bool& skipGrid) {
  const TriggerSettings& s = settings_;
  const double timeBase = conversionTimeBase();
  const auto columnTicks = static_cast<std::uint64_t>(gridColumnTicks(s, timeBase));
  // The value is in ticks: the delay is scaled to the rounded grid span. A delay of -0.5 s in a
  // duration of 1 s, with 3 columns of 2 ticks, gives -0.5 x 6 = -3 ticks, so the division by 1.0
  // below just truncates.
  const double gridDelaySeconds =
      s.delay / s.duration * static_cast<double>(s.gridCols) * static_cast<double>(columnTicks);
  const std::int64_t gridDelay = toTicks(gridDelaySeconds, 1.0);
  const std::uint64_t gridStart = shifted(entry.timestamp, gridDelay);
  if (!awgControl_ && result.empty()) {
    currentRow_ = 0;
  }
  // Under AWG control the row is read from the trigger word, from bit 18 up: 786432 gives row 3.
  // Otherwise rows are taken in turn. Row 7 of a grid with 5 rows wraps to 2.
  std::uint64_t row = awgControl_ ? entry.trigger >> 18 : currentRow_;
  if (s.gridRows != 0 && row >= s.gridRows) {
    row %= s.gridRows;
  }
  const auto [state, created] = gridStates_.try_emplace(path);
  GridResampleState& grid = state->second;
  // The grid is complete once a row took its repetitions. Frames are counted
  // (per row, in rowValues), not values: a frame cut in a gap of the data
  // holds none and must still take its turn, or the next trigger goes on in
  // its grid.
  const std::uint64_t taken =
      grid.rowValues.empty() ? 0 : *std::max_element(grid.rowValues.begin(), grid.rowValues.end());
  // With 3 rows and 2 repetitions, the fourth trigger is back at row 0 but the highest count is 1,
  // so the grid goes on; at the seventh the count is 2 and a new grid begins.
  const bool complete = !created && row == 0 && taken >= s.gridRepetitions;
  if (complete || newGrid) {
    newGrid = true;
    // A grid's chunk is marked finished here, when the following grid is due, and not with its
    // last row.
    if (auto header = result.lastChunkHeader()) {
      header->setFlag(ChunkHeader::kFinished, true);
      header->changedtimestamp = frameStart;
    }
    // The grid just completed is not yet in completedCount_, hence the + 1. If it was the last one
    // wanted, no further chunk is begun.
    if (!endless_ && completedCount_ + 1 >= s.count) {
      skipGrid = true;
    }
  }
  if (skipGrid) {
    return false;
  }
  const bool made = result.makeDataChunkResampled(
      &input, grid, gridStart, columnTicks, entry.timestamp, s.gridCols, s.gridMode,
      s.gridOperation, created || newGrid, row, s.gridRows, s.gridDirection);
  // Has to follow the resampling call, which receives the grid state: rowValues is not sized in
  // this method and may be empty before it.
  ++grid.rowValues[row];
  if (made) {
    auto header = std::make_shared<ChunkHeader>(
        frameStart, chunkNameGenerator_->makeHistoryEntryName(frameStart));
    header->triggernumber = triggerCounter_;
    header->gridrows = s.gridRows;
    header->gridcols = s.gridCols;
    header->gridmode = static_cast<std::uint32_t>(s.gridMode);
    header->gridoperation = static_cast<std::uint32_t>(s.gridOperation);
    header->griddirection = static_cast<std::uint32_t>(s.gridDirection);
    header->gridrepetitions = s.gridRepetitions;
    // Whole ticks turned back to seconds, so the header gives the rounded column width: 2 ticks of
    // 0.125 s make 0.25 s, not a third of a second.
    header->gridcoldelta = static_cast<double>(columnTicks) * timeBase;
    header->gridcoloffset = static_cast<double>(gridDelay) * timeBase;
    header->gridrowdelta = 1.0;
    header->gridrowoffset = 0.0;
    result.setLastChunkHeader(header);
  }
  // Done for added rows as well as new chunks, so the header names the latest row and its time.
  if (auto header = result.lastChunkHeader()) {
    header->changedtimestamp = frameStart;
    header->activerow = static_cast<std::uint32_t>(row);
  }
  return made;
}

void RecorderModule::updateGridProgress(bool gridBegun, bool taken) {
  if (gridBegun) {
    gridFrames_ = 0;
  }
  if (taken) {
    ++gridFrames_;
  }
  // The frames of a full grid: every row at every repetition.
  const TriggerSettings& s = settings_;
  // With 4 rows and 2 repetitions a full grid has 8 frames, so 3 frames give 0.375. A grid of a
  // single row reports 0.
  const double frames = static_cast<double>(s.gridRows) *
                        static_cast<double>(std::max<std::uint32_t>(s.gridRepetitions, 1));
  gridProgress_ =
      s.gridRows > 1 ? std::min(static_cast<double>(gridFrames_) / frames, 1.0) : 0.0;
}

// The callers shift the buffers first. One header object is shared by the result nodes that hold
// chunks.
void RecorderModule::recordContinuousChunk() {
  transferNodes(inputNodes_, resultNodes_, 1);
  growAllNodes(inputNodes_);
  auto header = std::make_shared<ChunkHeader>(
      lastTimestamp_, chunkNameGenerator_->makeHistoryEntryName(lastTimestamp_));
  header->triggernumber = triggerCounter_;
  header->setFlag(ChunkHeader::kFinished, true);
  header->gridrepetitions = 1;
  for (const auto& entry : resultNodes_) {
    if (entry.second->chunkCount() != 0) {
      entry.second->setLastChunkHeader(header);
    }
  }
  dataTimestamp_ = lastTimestamp_;
}

void RecorderModule::onFinish() {
  // The running window is never processed once the recording has ended: what
  // it recorded is cut now.
  std::lock_guard<std::mutex> lock(resultMutex_);
  if (settings_.type != trigger_type::continuous || settings_.gridMode != 0) {
    feedLowpassNode();
    // The latest time counts as settled here, so no trigger waits for another window; a frame
    // whose end has not been recorded yet still stays uncut.
    cutTriggers(lastTimestamp_);
    return;
  }
  // Without this check, a stop right after a window could add a chunk with no samples.
  const bool recorded = std::any_of(inputNodes_.begin(), inputNodes_.end(), [](const auto& entry) {
    return entry.second->lastChunkSize() != 0;
  });
  if (recorded) {
    shiftAllBuffers(inputNodes_);
    recordContinuousChunk();
  }
}

// The caller must hold resultMutex_. Dropping the grid states makes the next row of a path the
// first of a new grid.
void RecorderModule::resetHistory(std::uint64_t chunkCount) {
  for (const auto& entry : resultNodes_) {
    entry.second->ensureChunkCount(chunkCount);
  }
  frameCount_ = chunkCount;
  gridStates_.clear();
}

void RecorderModule::serveTransfer() {
  std::lock_guard<std::mutex> lock(transferMutex_);
  if (!transferRequested_) {
    return;
  }
  std::lock_guard<std::mutex> results(resultMutex_);
  LazyDeviceType deviceType(deviceType_);
  // Must come before the move below, which takes the results away.
  save_.saveOnRead(resultNodes_, deviceType);
  transferTree_ = std::move(resultNodes_);
  resultNodes_.clear();
  // Each path keeps a copy of its last chunk, so a grid still being filled can go on after the
  // read. In plain mode or after the end there is nothing to go on with, and the history is
  // emptied.
  for (const auto& [path, node] : transferTree_) {
    resultNodes_[path] = node->cloneLastChunk();
  }
  if (settings_.gridMode == 0 || finished_) {
    resetHistory(0);
  }
  transferRequested_ = false;
  transferDone_ = true;
  transferCondition_.notify_all();
}

void RecorderModule::readSpecifics(PathNodeMap& out) {
  std::unique_lock<std::mutex> lock(transferMutex_);
  if (isStopped()) {
    if (endedLeavingResults()) {
      // No worker will hand the results over: the caller takes them as they stand.
      std::lock_guard<std::mutex> results(resultMutex_);
      for (auto& [path, node] : resultNodes_) {
        out[path] = std::move(node);
      }
      resultNodes_.clear();
    }
    return;
  }
  // Leftovers of an earlier transfer are removed before the request is raised, under the mutex
  // that serveTransfer also takes.
  transferTree_.clear();
  transferDone_ = false;
  transferRequested_ = true;
  auto deadline = std::chrono::steady_clock::now() + readTimeout_;
  bool timedOut = false;
  while (!transferDone_ && !isStopped()) {
    threading::checkInterruption();
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      timedOut = true;
      break;
    }
    const auto slice = std::min<std::chrono::steady_clock::duration>(kReadSlice, deadline - now);
    // A wake-up without a finished transfer renews the deadline, so the timeout runs from the last
    // such wake-up and not from the start of the read.
    if (transferCondition_.wait_for(lock, slice) == std::cv_status::no_timeout && !transferDone_) {
      deadline = std::chrono::steady_clock::now() + readTimeout_;
    }
  }
  if (!transferDone_) {
    // Nothing was handed over: the module keeps its results for the next read.
    transferRequested_ = false;
    if (isStopped()) {
      logging::LogRecord(logging::warning) << "Thread exited during transfer lock of recorder.";
      return;
    }
    if (timedOut) {
      BOOST_THROW_EXCEPTION(QVAPIException("Timeout during read."));
    }
  }
  transferDone_ = false;
  for (auto& [path, node] : transferTree_) {
    out[path] = std::move(node);
  }
  transferTree_.clear();
}

}  // namespace qvn
