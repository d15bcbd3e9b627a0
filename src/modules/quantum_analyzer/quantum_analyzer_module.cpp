/*
 * Drives the quantum analyzer history from a polling loop. Each run() step waits briefly for a
 * session event, files it in history_ if it is a vector, publishes transformed copies, and then
 * serves save and read requests. Parameter callbacks do not transform anything themselves: they
 * mark the history as updated, and the next step's publish picks up the new values. Once the
 * worker has ended, readSpecifics() takes the records directly instead of going through the read
 * channel.
 */
#include "modules/quantum_analyzer/quantum_analyzer_module.hpp"

#include <limits>
#include <mutex>

#include "foundation/logging/log_record.hpp"
#include "nodedata/event_path.hpp"
#include "paths/node_path.hpp"
#include "paths/path_helpers.hpp"
#include "session/client_session.hpp"

namespace qvn {
namespace {

constexpr const char* kModuleName = "quantumAnalyzerModule";
constexpr double kAnyDoubleMax = std::numeric_limits<double>::max();
constexpr ModuleParamLimits<double> kAnyTransform{-kAnyDoubleMax, kAnyDoubleMax};
constexpr ModuleParamLimits<std::int64_t> kAnyCount{std::numeric_limits<std::int64_t>::min(),
                                                    std::numeric_limits<std::int64_t>::max()};
// A switch: 0 is idle, 1 asks for the records to be dropped.
constexpr ModuleParamLimits<std::int64_t> kClearSwitch{0, 1};
// How long one work step waits for data on the session.
constexpr std::uint64_t kVectorPollMs = 20;

}  // namespace

// The time base callback keeps `this` and is called later, whenever the history creates a node. It
// says this->session() because the plain name would mean the constructor's parameter here.
QuantumAnalyzerModule::QuantumAnalyzerModule(threading::ExceptionCarrier& carrier,
                                             ClientSession& session,
                                             const std::string& baseDirectory,
                                             const std::string& saveText)
    : BasicCoreModule(kModuleName, carrier, session, baseDirectory, saveText),
      event_(std::make_shared<QVEvent>()),
      history_(chunkNameGenerator_,
               [this](const std::string& path) { return this->session().getTimeBase(path); }),
      save_(carrier, saveText_, *this, &baseDirectory_, kModuleName, "quantumAnalyzer") {
  // Comes after all members are built, since the parameters keep pointers into them.
  declareParameters();
  logging::LogRecord(logging::status) << "New " << kModuleName << ": " << session.host() << ":"
                                      << session.port() << " / " << session.apiLevel();
}

QuantumAnalyzerModule::~QuantumAnalyzerModule() = default;

void QuantumAnalyzerModule::declareParameters() {
  ModuleParamFactory factory = paramFactory();
  // A new transform value leaves the existing copies as they are; the next publish appends a copy
  // made with the new value.
  const auto update = [this] { history_.markUpdate(); };
  // Has no callback: a new length adds no copy and takes effect when publish next opens a record.
  factory.makeIntParam("historylength", kAnyCount, 10, makeIntValueRef(&historyLength_));
  clearHistoryParam_ = factory.makeBoolParam("clearhistory", kClearSwitch, &clearHistory_,
                                             [this] { onClearHistoryChange(); });
  factory.makeDoubleParam("shifti", kAnyTransform, 0.0, makeValueRef(&transform_.shifti), update);
  factory.makeDoubleParam("shiftq", kAnyTransform, 0.0, makeValueRef(&transform_.shiftq), update);
  factory.makeDoubleParam("rotation", kAnyTransform, 0.0, makeValueRef(&transform_.rotation),
                          update);
  factory.makeDoubleParam("scalingi", kAnyTransform, 1.0, makeValueRef(&transform_.scalingi),
                          update);
  factory.makeDoubleParam("scalingq", kAnyTransform, 1.0, makeValueRef(&transform_.scalingq),
                          update);
}

void QuantumAnalyzerModule::onClearHistoryChange() {
  // Setting the switch back to 0 must not cause another restart, so only a set switch goes on.
  if (!clearHistory_) {
    return;
  }
  restartIfRunning();
  clearHistoryParam_->setInt(0);
}

void QuantumAnalyzerModule::run() {
  tracker_->update();
  processCommands();
  QVEvent& event = *event_;
  // Waiting on the session rather than sleeping lets data wake the step.
  session().pollEvent(event, kVectorPollMs);
  if (fetchPending_ && !finished_) {
    fetchPending();
  }
  const bool vector = event.valueType == QV_VALUE_TYPE_VECTOR_DATA ||
                      event.valueType == QV_VALUE_TYPE_WMB_RESULT_LOGGER_VECTOR;
  // The order of the tests matters: receive() changes the history, so it runs only for a non-empty
  // vector event while the measurement is running.
  if (vector && event.count != 0 && !finished_ && history_.receive(event)) {
    // Copied into the module's own atomic, which doChangedSince compares against.
    dataTimestamp_ = history_.dataTimestamp();
  }
  // Called in every step, with or without an event, so a changed transform shows up even when no
  // data arrives or the measurement has finished.
  if (history_.publish(transform_, historyLength_)) {
    changed_ = true;
  }
  LazyDeviceType deviceType(deviceType_);
  save_.saveIfRequested(history_.results(), deviceType);
  serve(readChannel_, [this] {
    LazyDeviceType readDeviceType(deviceType_);
    // Must come before history_.read, which moves records out and would leave them missing from
    // the save.
    save_.saveOnRead(history_.results(), readDeviceType);
    readChannel_.argument->clear();
    history_.read(*readChannel_.argument, finished_);
  });
}

void QuantumAnalyzerModule::fetchPending() {
  fetchPending_ = false;
  for (const std::string& path : pendingPaths_) {
    session().getAsEvent(NodePath(path));
  }
  pendingPaths_.clear();
}

bool QuantumAnalyzerModule::doChangedSince(std::uint64_t& lastTimestamp) {
  // Evaluated into a local first; written straight into the return expression after ||, it would
  // be skipped whenever changed_ is set.
  const bool changed = changedSince(lastTimestamp, dataTimestamp_);
  // The exchange uses the flag up, so one publish is reported as a change once, even if it brought
  // no newer timestamp, as after a change of the transform.
  return changed_.exchange(false) || changed;
}

std::optional<std::shared_ptr<ModuleSigInfo>> QuantumAnalyzerModule::onSubscribe(
    const PathSignalPair& pair, bool) {
  // One device type serves the whole module, so the path subscribed last decides which type saves
  // use.
  deviceType_ = getDeviceType(session(), extractDeviceFromPath(pair.path));
  pendingPaths_.push_back(pair.path);
  // The optional is engaged but holds a null pointer, which is not the same as returning nullopt.
  return std::shared_ptr<ModuleSigInfo>();
}

void QuantumAnalyzerModule::onExecute() {
  // Drops the records before the new run adds its own, then resets both the flag and the parameter
  // that shows it.
  if (clearHistory_) {
    history_.clearRecords();
    clearHistory_ = false;
    clearHistoryParam_->setSilent(0);
  }
}

void QuantumAnalyzerModule::readSpecifics(PathNodeMap& out) {
  if (isStopped() && endedLeavingResults()) {
    // No worker will serve the read: the caller takes every record as it stands.
    out.clear();
    // Passing true swaps out the open record too, so a second read of this kind finds nothing
    // left.
    history_.read(out, true);
    return;
  }
  // Answered by the serve call in run(), which fills the map through readChannel_.argument.
  execLocked(readChannel_, out);
}

}  // namespace qvn
