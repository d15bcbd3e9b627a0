/*
 * Polls the session for data, hands each block to the processor of its path and lets records
 * gather in one result node per path until a read takes them. One call of run is one work step:
 * commands and changed settings, at most one poll result, progress, then saves and a waiting read,
 * so a read served by the worker never meets a half-processed block. Parameter callbacks write to
 * settings_, which the processors reach by pointer. onExecute drops the processors, and the next
 * data for a path builds a new one.
 */
#include "modules/scope/scope_module.hpp"

#include <limits>
#include <utility>

#include "foundation/exception.hpp"
#include "foundation/logging/log_record.hpp"
#include "foundation/path_substitutions.hpp"
#include "paths/node_path.hpp"
#include "paths/path_helpers.hpp"
#include "session/client_command.hpp"
#include "session/client_session.hpp"

namespace qvn {
namespace {

constexpr const char* kModuleName = "scopeModule";
constexpr double kDoubleMax = std::numeric_limits<double>::max();
// The lowest finite double is -max(); min() would be the smallest positive normal value.
constexpr ModuleParamLimits<double> kAnyDouble{-kDoubleMax, kDoubleMax};
constexpr ModuleParamLimits<std::int64_t> kAnyInt{std::numeric_limits<std::int64_t>::min(),
                                                  std::numeric_limits<std::int64_t>::max()};
constexpr ModuleParamLimits<std::int64_t> kSwitch{0, 1};
// How long one work step waits for data on the session.
constexpr std::uint64_t kPollTimeoutMs = 20;

bool anyOption(std::int64_t) { return true; }
// The window kinds the window factory makes.
bool windowKind(std::int64_t kind) { return kind <= 4 || (kind >= 16 && kind <= 18); }

}  // namespace

ScopeModule::ScopeModule(threading::ExceptionCarrier& carrier, ClientSession& session,
                         const std::string& baseDirectory, const std::string& saveText)
    : BasicCoreModule(kModuleName, carrier, session, baseDirectory, saveText),
      save_(carrier, saveText_, *this, &baseDirectory_, kModuleName, "scope") {
  // Declared in the body, when every member exists, because the parameters keep pointers into
  // settings_ and callbacks on this object.
  declareParameters();
}

ScopeModule::~ScopeModule() = default;

void ScopeModule::declareParameters() {
  ModuleParamFactory factory = paramFactory();
  const auto restart = [this] { restartIfRunning(); };
  factory.makeIntParam("historylength", kAnyInt, 100, makeIntValueRef(&settings_.historylength));
  clearHistoryParam_ = factory.makeBoolParam("clearhistory", kSwitch, &settings_.clearhistory,
                                             [this] { onChangeClearHistory(); });
  recordsParam_ = factory.makeVoidIntParam("records", kAnyInt, 0, {}, ReadOnly);
  errorParam_ = factory.makeVoidIntParam("error", kAnyInt, 0, {}, ReadOnly);
  factory.makeDoubleParam("externalscaling", kAnyDouble, 1.0,
                          makeValueRef(&settings_.externalscaling), restart);
  // Mode, resampling mode and window are not bound to settings_ directly. Their callbacks check
  // the value first, so settings_ never takes a refused one.
  modeParam_ = factory.makeVoidIntParam("mode", kAnyInt, 1, [this] { onChangeMode(); });
  factory.makeBoolParam("lastreplace", kSwitch, &settings_.lastreplace, restart);
  factory.makeIntParam("averager/weight", kAnyInt, 10, makeIntValueRef(&settings_.averagerWeight),
                       restart);
  averagerRestartParam_ =
      factory.makeBoolParam("averager/restart", kSwitch, &settings_.averagerRestart);
  resamplingModeParam_ = factory.makeVoidIntParam("averager/resamplingmode", kAnyInt, 0, [this] {
    onChangeOption(resamplingModeParam_, settings_.averagerResamplingMode, 1, anyOption);
  });
  // The limit of 18 alone would let 5 to 15 through; windowKind refuses those.
  fftWindowParam_ = factory.makeVoidIntParam("fft/window", kAnyInt, 0, [this] {
    onChangeOption(fftWindowParam_, settings_.fftWindow, 18, windowKind);
  });
  factory.makeBoolParam("fft/power", kSwitch, &settings_.fftPower, restart);
  factory.makeBoolParam("fft/spectraldensity", kSwitch, &settings_.fftSpectralDensity, restart);
}

void ScopeModule::onChangeOption(const std::shared_ptr<ModuleParamInt>& param,
                                 std::int32_t& setting, std::int64_t limit,
                                 bool (*accepted)(std::int64_t)) {
  const std::int64_t value = param->getInt();
  const std::int32_t previous = setting;
  // Tested on the 64-bit value, before the cast below: 4294967299 would otherwise wrap to 3 and
  // pass as a valid option.
  if (value < 0 || value > limit || !accepted(value)) {
    param->setSilent(previous);
    return;
  }
  setting = static_cast<std::int32_t>(value);
  // Setting the same value again leaves running work and its averages alone.
  if (setting != previous) {
    restartIfRunning();
  }
}

// Mode 2 lies within the range 0 to 3 but is refused with an exception, not quietly undone. The
// parameter is put back before the throw, so it agrees with settings_.mode when the caller sees
// the error.
void ScopeModule::onChangeMode() {
  if (modeParam_->getInt() == 2) {
    modeParam_->setSilent(settings_.mode);
    BOOST_THROW_EXCEPTION(QVAPIException("Unsupported scope module mode."));
  }
  onChangeOption(modeParam_, settings_.mode, 3, anyOption);
}

void ScopeModule::onChangeClearHistory() {
  // A change to 0 ends here, so resetting the parameter below cannot ask for a second restart.
  if (!settings_.clearhistory) {
    return;
  }
  restartIfRunning();
  clearHistoryParam_->setInt(0);
}

void ScopeModule::onStart() { save_.start(); }

void ScopeModule::run() {
  // The processors share this tracker for their stamp timeouts, so it is updated before any data
  // is processed.
  tracker_->update();
  processCommands();
  publishSettings();
  PollNodeData poll(kPollTimeoutMs);
  session().processCommand(poll);
  std::unique_ptr<NodeData> data = poll.takeNodeData();
  // After the finish, data is still taken from the session but dropped.
  if (data && !finished_) {
    processNodeData(*data);
  }
  updateProgressAndRecords();
  LazyDeviceType deviceType(deviceType_);
  save_.saveIfRequested(results_, deviceType);
  // Served last, so the read sees the data and progress of this step.
  serve(readChannel_, [this] { readBody(*readChannel_.argument); });
}

// The processors and updateProgressAndRecords only note a change in settings_; this passes it on
// to the read-only parameters. As run publishes before it counts, a new record count appears one
// step later.
void ScopeModule::publishSettings() {
  if (settings_.recordsChanged) {
    settings_.recordsChanged = false;
    recordsParam_->setInt(settings_.records);
  }
  if (settings_.errorChanged) {
    settings_.errorChanged = false;
    errorParam_->setInternal(settings_.error);
  }
}

void ScopeModule::processNodeData(NodeData& data) {
  const std::string& path = data.path();
  std::shared_ptr<detail::ScopeNode> node = resultNode(path);
  // An empty node has no time to compare with, so 0 stands for it.
  const std::uint64_t before = node->empty() ? 0 : node->continuousTime();
  if (!pathProcessor(path, node).process(data)) {
    return;
  }
  // A restart request is used up by the first data for which process returns true. Left at 1 it
  // would stay in force for later shots, and resetting it earlier would lose it on data that was
  // turned down.
  averagerRestartParam_->setInt(0);
  // doChangedSince compares with this stamp, so it moves only when the node's own time has moved.
  if (!node->empty() && node->continuousTime() != before) {
    dataTimestamp_ = node->continuousTime();
  }
}

std::shared_ptr<detail::ScopeNode> ScopeModule::resultNode(const std::string& path) {
  // A reference into the map, so assigning entry below stores the new node. A path whose node was
  // swapped out by a read gets a fresh one here.
  std::shared_ptr<QvNode>& entry = results_[path];
  if (!entry) {
    auto node = std::make_shared<detail::ScopeNode>(true);
    node->setTimeBase(session().getTimeBase(path));
    node->setMultiChunk(true);
    node->setPath(path);
    entry = node;
  }
  return std::static_pointer_cast<detail::ScopeNode>(entry);
}

// The node is used only when the processor is created; for a known path the argument is ignored.
// Whoever replaces a node in results_ must therefore drop its processor too, or data would go on
// into the old node.
detail::NodeDataProcessor& ScopeModule::pathProcessor(
    const std::string& path, const std::shared_ptr<detail::ScopeNode>& node) {
  std::unique_ptr<detail::NodeDataProcessor>& processor = processors_[path];
  if (!processor) {
    processor = std::make_unique<detail::NodeDataProcessor>(detail::ScopePathContext{
        path, node, &settings_, &deviceTimes_, static_cast<std::int32_t>(session().apiLevel()),
        tracker_, chunkNameGenerator_, session().getTimeBase(path)});
  }
  return *processor;
}

void ScopeModule::updateProgressAndRecords() {
  double progress = 0.0;
  std::int64_t records = 0;
  for (const auto& entry : processors_) {
    progress += entry.second->progress();
    // The path furthest ahead sets the count; it is not a sum over paths.
    records = std::max(records, entry.second->records());
  }
  // The mean over the paths: 1.0 and 0.5 give 0.75. Without paths the division is avoided and
  // progress is 0.
  progress_ = processors_.empty() ? 0.0 : progress / static_cast<double>(processors_.size());
  if (records != settings_.records) {
    settings_.records = records;
    settings_.recordsChanged = true;
  }
}

std::optional<std::shared_ptr<ModuleSigInfo>> ScopeModule::onSubscribe(const PathSignalPair& pair,
                                                                       bool internal) {
  // Up to API level 1 the device's clock is subscribed too, and read once so that deviceTimes_ has
  // a value to begin with. The clock is subscribed as internal, which skips this block, so it
  // leads to no further subscription.
  if (!internal && session().apiLevel() <= 1) {
    const std::string device = extractDeviceFromPath(pair.path);
    deviceType_ = getDeviceType(session(), device);
    const std::string timePath = PathSubstitutions("device", device).resolve("/$device$/status/time");
    performSubscribe(timePath, true);
    deviceTimes_[device] = static_cast<std::uint64_t>(session().getInt(NodePath(timePath)));
  }
  return std::shared_ptr<ModuleSigInfo>();
}

// Dropping the processors discards their averages and record counts, while records already made
// stay unless clearhistory is set. Clearing empties the nodes but keeps them in the map, with
// their path and time base.
void ScopeModule::onExecute() {
  processors_.clear();
  if (settings_.clearhistory) {
    for (const auto& entry : results_) {
      entry.second->ensureChunkCount(0);
    }
    settings_.clearhistory = false;
    clearHistoryParam_->setSilent(0);
  }
  progress_ = 0.0;
}

void ScopeModule::onFinish() { processors_.clear(); }

void ScopeModule::readSpecifics(PathNodeMap& out) {
  if (isStopped() && endedLeavingResults()) {
    // No worker will serve the read: the caller takes the records as they stand.
    out.clear();
    results_.swap(out);
    return;
  }
  execLocked(readChannel_, out);
}

void ScopeModule::readBody(PathNodeMap& out) {
  LazyDeviceType deviceType(deviceType_);
  // Saved before anything is moved out, while results_ still holds every record.
  save_.saveOnRead(results_, deviceType);
  out.clear();
  if (finished_) {
    results_.swap(out);
    return;
  }
  for (const auto& [path, node] : results_) {
    const std::uint64_t count = node->chunkCount();
    // Keeps empty paths out of the result and guards the access to the last header below.
    if (count == 0) {
      continue;
    }
    const bool finishedRecord = node->lastChunkHeader()->isFinished();
    // The number of records that stay in the module. An unfinished last record, or one that
    // lastreplace may write again, is copied; the others are moved. Of 5 records with the last
    // unfinished, 4 are moved and 1 is copied, to be handed out again by the next read. With a
    // finished last record and no lastreplace all 5 go, leaving the node empty.
    const std::uint64_t keep = finishedRecord && !settings_.lastreplace ? 0 : 1;
    std::shared_ptr<QvNode> copy = node->cloneEmpty();
    if (count > keep) {
      node->transfer(copy, count - keep);
    }
    if (keep > 0) {
      node->copyTo(copy, keep);
    }
    out[path] = copy;
  }
}

}  // namespace qvn
