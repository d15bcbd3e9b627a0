/*
 * Lets callers steer a measurement that runs on a worker thread. A caller either queues a
 * parameter set, which returns at once, or raises a request in a command channel and blocks in
 * handOver until the worker has served it; the worker takes both in processCommands. Errors travel
 * back the same two ways: a request's error is rethrown to its caller, a set's error at a later
 * call that collects the finished sets. Calls that need the worker after it has ended raise its
 * escaped error, or a plain one. A channel's mutex is taken before commandMutex_, and
 * publicationMutex_ before parameterMutex_; keep to that order.
 */
#include "modules/framework/basic_core_module.hpp"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/regex.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "foundation/exception.hpp"
#include "foundation/filesystem/user_folder.hpp"
#include "foundation/logging/log_record.hpp"
#include "foundation/scope_exit.hpp"
#include "foundation/text_escaping.hpp"
#include "foundation/threading/interruption.hpp"
#include "modules/framework/module_param_setter.hpp"
#include "nodedata/core_node_visitor.hpp"
#include "nodedata/qv_data.hpp"
#include "paths/node_paths.hpp"
#include "paths/path_helpers.hpp"
#include "session/client_session.hpp"

namespace qvn {
namespace {

// Listing flags of the session.
constexpr std::uint32_t kAbsolutePaths = 2;
// Combined with the flag above in performSubscribe: 2 | 32 passes 34 to the listing.
constexpr std::uint32_t kSubscribedOnly = 32;

// A wait in slices, so that a worker thread that ends is noticed soon.
constexpr std::chrono::milliseconds kStopPollInterval{10};
// Bounds the one-millisecond polls of endedLeavingResults and rethrowEscapedError, so a caller
// waits about a second at most for an ended worker.
constexpr std::chrono::seconds kEscapedErrorLimit{1};

// A given directory is taken as it stands; an empty one falls back to a path built from the user
// folder.
std::string defaultBaseDirectory(const std::string& baseDirectory) {
  if (!baseDirectory.empty()) {
    return baseDirectory;
  }
  const UserFolder folder("WebServer");
  return folder.makeUserFolderPath(folder.qvFolder(0), "").string();
}

// The value type codes of the result iteration, by node type.
class CoreNodeTypeVisitor : public CoreNodeVisitor {
 public:
  // The codes of some node types depend on the timestamp flag, so it is fixed here before the node
  // is visited. The code stays 0 if the node calls none of the overrides below.
  explicit CoreNodeTypeVisitor(bool timestamped) : timestamped_(timestamped) {}
  int code() const { return code_; }

  void visit(qvData<CoreTriggerSample>&) override { code_ = 47; }
  void visit(qvData<CoreCounterSample>&) override { code_ = 46; }
  void visit(qvData<CoreImpedanceSample>&) override { code_ = 68; }
  void visit(qvData<CoreVectorData>&) override { code_ = 67; }
  void visit(qvData<CoreAsyncReply>&) override { code_ = 50; }
  void visit(qvData<CoreAdvisorWave>&) override { code_ = 66; }
  void visit(qvData<CoreSpectrumWave>&) override { code_ = 65; }
  void visit(qvData<CoreSweeperWave>&) override { code_ = 64; }
  void visit(qvData<CoreTreeChange>&) override { code_ = stamped(16, 48); }
  void visit(qvData<CoreScopeWave>&) override { code_ = stamped(4, 36); }
  void visit(qvData<CorePwaWave>&) override { code_ = 8; }
  void visit(qvData<CoreComplex>&) override { code_ = 34; }
  void visit(qvData<CoreDouble>&) override { code_ = stamped(1, 32); }
  void visit(qvData<CoreDioSample>&) override { code_ = 6; }
  void visit(qvData<CoreAuxInSample>&) override { code_ = 5; }
  void visit(qvData<CoreDemodSample>&) override { code_ = 3; }
  void visit(qvData<CoreInteger>&) override { code_ = stamped(2, 33); }
  void visit(qvData<std::string>&) override { code_ = stamped(7, 38); }
  void visit(qvData<CoreString>&) override { code_ = stamped(7, 38); }

 private:
  // A CoreDouble node, for example, gives 1 when plain and 32 when timestamped.
  int stamped(int plain, int withTimestamp) const { return timestamped_ ? withTimestamp : plain; }

  bool timestamped_;
  int code_ = 0;
};

// The node picks the visit overload by its own type in accept, so no chain of casts is needed
// here.
int valueTypeCode(QvNode& node) {
  CoreNodeTypeVisitor visitor(node.isTimestamped());
  node.accept(visitor);
  return visitor.code();
}

// The newest value of a node of type T: the last sample of its last chunk,
// else its last-value record; null for a node of another type.
template <class T>
const T* newestValue(QvNode& node) {
  auto* typed = dynamic_cast<qvData<T>*>(&node);
  if (typed == nullptr) {
    return nullptr;
  }
  // Both tests come before the access: a node may have no chunk, and a last chunk may hold no
  // samples.
  if (typed->chunkCount() > 0 && !typed->lastChunk().samples.empty()) {
    // Points into the node, so the caller must hold the node for as long as it uses the value. The
    // getters do so with a local shared_ptr.
    return &typed->lastChunk().samples.back();
  }
  return &typed->lastSample();
}

// Being noreturn, it can stand as the last statement of the getters, which then need no return
// value for a node of the wrong type.
[[noreturn]] void illegalGetType() {
  BOOST_THROW_EXCEPTION(QVAPIException("Illegal data type during processsing of get command."));
}

// Clears a channel's hold on the caller's data when the caller leaves, under
// the channel's mutex, whether the worker took the request or not.
class WithdrawOnExit {
 public:
  WithdrawOnExit(std::mutex& mutex, std::function<void()> clear)
      : mutex_(mutex), clear_(std::move(clear)) {}
  // Waits for an action that serve is running under the same mutex, so data the worker is using
  // outlives that use. The caller must not hold the mutex itself at this point, or it would block
  // on its own lock.
  ~WithdrawOnExit() {
    std::lock_guard<std::mutex> lock(mutex_);
    clear_();
  }
  WithdrawOnExit(const WithdrawOnExit&) = delete;
  WithdrawOnExit& operator=(const WithdrawOnExit&) = delete;

 private:
  std::mutex& mutex_;
  std::function<void()> clear_;
};

}  // namespace

// Four of the channels collect finished sets before they report, so an error of an earlier set
// reaches the caller there; finish has no such step. The task queue is given the address of
// cancelRequested_, which it raises and lowers as sets come and are taken.
BasicCoreModule::BasicCoreModule(std::string name, threading::ExceptionCarrier& carrier,
                                 ClientSession& session, const std::string& baseDirectory,
                                 const std::string& saveText, std::int64_t joinTimeoutMs)
    : CoreModule(std::move(name), carrier, joinTimeoutMs),
      baseDirectory_(defaultBaseDirectory(baseDirectory)),
      saveText_(saveText),
      chunkNameGenerator_(std::make_shared<ChunkNameGenerator>()),
      carrier_(carrier),
      session_(session),
      finishChannel_("finish", nullptr),
      subscribeChannel_("subscribe", [this] { collectFinishedSets(); }),
      unsubscribeChannel_("unsubscribe", [this] { collectFinishedSets(); }),
      executeChannel_("execute", [this] { collectFinishedSets(); }),
      saveResultsChannel_("saveResults", [this] { collectFinishedSets(); }),
      setQueue_(std::make_unique<threading::TaskQueue>(&cancelRequested_)) {}

BasicCoreModule::~BasicCoreModule() = default;

// Waiting sets are applied first, while the worker still runs normally. The flag and the base's
// request come before the wake, so that a pausing worker finds them when it looks.
void BasicCoreModule::requestStop() {
  // After an escaped error the worker itself asks to stop: it would wait for
  // itself to apply the sets.
  if (!isStopped() && !endedByError()) {
    flushSetQueue();
  }
  cancelRequested_ = true;
  CoreModule::requestStop();
  wakeWorker();
}

// Unlike requestStop, this does not wait for queued sets: it cancels the current work and wakes
// the worker, so that the base's join does not have to sit out a long pause.
void BasicCoreModule::join() {
  cancelRequested_ = true;
  wakeWorker();
  CoreModule::join();
}

// The flag changes under the mutex, so a thread that tests it and then waits on the condition
// cannot miss the notification in between.
void BasicCoreModule::onStop() {
  std::lock_guard<std::mutex> lock(transferMutex_);
  transferDone_ = true;
  transferCondition_.notify_one();
}

// Raises the failure of a measurement that an error cut short. A finished measurement passes, and
// so does a read of a module that keeps its results, once no escaped error is pending any more.
void BasicCoreModule::checkStateQuery(const std::string& call) {
  // Only a measurement cut short leaves a state that no one will update.
  if (!finished_ && endedByError() && isStopped()) {
    if (call == "read" && keepsResultsAfterEnd()) {
      rethrowEscapedError();
      return;
    }
    threadEnded(call);
  }
}

// A true answer tells the caller that the worker no longer touches the results. False means that
// the worker did not end by an error, or that it was still running when the limit ran out.
bool BasicCoreModule::endedLeavingResults() const {
  if (!isStopped() || !endedByError()) {
    return false;
  }
  if (threw()) {
    // The error ended the worker's steps for good (it starts again only
    // after a join): what is left on its thread hands the error over and
    // touches no result, however long a loaded machine takes for that.
    return true;
  }
  // A thread the worker cannot work without ended it: the worker leaves
  // after its current step.
  const auto deadline = std::chrono::steady_clock::now() + kEscapedErrorLimit;
  while (isRunning() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Asked again rather than inferred from the loop, which also ends when the deadline passes with
  // the worker still at work.
  return !isRunning();
}

// This and the other empty hooks below are defaults for modules that have nothing to add.
void BasicCoreModule::readSpecifics(PathNodeMap&) {}

void BasicCoreModule::onBeforeSubscribe(const std::string&, bool) {}

std::optional<std::shared_ptr<ModuleSigInfo>> BasicCoreModule::onSubscribe(const PathSignalPair&,
                                                                           bool) {
  // An optional that holds a null pointer: the subscription is accepted without a handler. An
  // empty optional would mean a rejection to performSubscribe.
  return std::shared_ptr<ModuleSigInfo>();
}

void BasicCoreModule::onUnsubscribe(const PathSignalPair&, std::shared_ptr<ModuleSigInfo>&, bool) {}

void BasicCoreModule::saveHook(const std::string&) {}

void BasicCoreModule::saveResultsHook(const PathNodeMap&, const std::string&,
                                      const SaveSettings&, const DeviceType&) {}

// Lets the worker run saveResultsHook while the caller waits, so the hook does not run beside the
// worker's other steps.
void BasicCoreModule::doSaveResults(const PathNodeMap& results, const std::string& fileName,
                                    const SaveSettings& settings, const DeviceType& deviceType) {
  if (isStopped()) {
    threadEnded(saveResultsChannel_.name);
  }
  {
    std::lock_guard<std::mutex> lock(saveResultsChannel_.mutex);
    // Captures the caller's arguments by reference, without a copy. That holds because the caller
    // stays in this method until the call has run or has been withdrawn.
    saveResultsCall_ = [this, &results, &fileName, &settings, &deviceType] {
      saveResultsHook(results, fileName, settings, deviceType);
    };
  }
  // After a timeout the request is still pending, but the worker then finds an empty call and
  // skips it instead of using references to arguments that are gone.
  WithdrawOnExit withdraw(saveResultsChannel_.mutex, [this] { saveResultsCall_ = nullptr; });
  handOver(saveResultsChannel_);
}

namespace {

// A queued set that runs with a flag of the module raised.
class FlaggedSet : public threading::Task {
 public:
  FlaggedSet(std::unique_ptr<threading::Task> set, bool& flag)
      : set_(std::move(set)), flag_(flag) {}
  void run() override {
    flag_ = true;
    // Lowers the flag also when the set throws, so that later sets do not run under it.
    ScopeExit lower([this] { flag_ = false; });
    set_->run();
  }

 private:
  std::unique_ptr<threading::Task> set_;
  bool& flag_;
};

}  // namespace

// Queues two sets, the file name and then the save trigger, and returns without waiting for either
// to be applied.
void BasicCoreModule::requestSave(const std::string& fileName) {
  // The name is no change the caller made: a running measurement goes on, and
  // the save takes its results as they stand. A name the set would refuse
  // is refused here, before a save under the earlier name is asked for.
  refuseNulInName(fileName, "The save file name");
  // The ended worker refuses the sets below: name what the caller asked for.
  if (isStopped()) {
    threadEnded("save");
  }
  const std::string path = name() + "/save/filename";
  const std::shared_ptr<ModuleParam> param = paramForSet(path);
  // Goes through queueSet directly rather than a public set, since the setter has to be wrapped to
  // raise savingUnderName_ while the name is applied.
  queueSet(param, path,
           std::make_unique<FlaggedSet>(makeModuleParamSetter(param, fileName), savingUnderName_));
  setInt(name() + "/save/save", 1);
}

// The worker's step for everything callers have asked for. The order counts: finish comes first,
// then the sets, then the subscriptions, so an execute that is pending with them starts with the
// new parameters and nodes. With finish and execute both pending, the measurement ends and then
// starts again.
void BasicCoreModule::processCommands() {
  {
    std::lock_guard<std::mutex> lock(wake_->mutex);
    // Lowered before the queue and channels are looked at. A wake that comes later raises it again
    // and cuts the next pause short; lowering it at the end would lose such a wake.
    wake_->woken = false;
  }
  serve(finishChannel_, [this] {
    finished_ = true;
    onFinish();
  });
  // Lowers cancelRequested_ as it takes the sets: a set that comes meanwhile
  // raises it again with its task, never for the work the taken sets start.
  setQueue_->runTasks();
  serve(subscribeChannel_, [this] { performSubscribe(subscribeChannel_.argument, false); });
  serve(unsubscribeChannel_, [this] { performUnsubscribe(unsubscribeChannel_.argument, false); });
  serve(executeChannel_, [this] { startAsExecute(); });
  serve(saveResultsChannel_, [this] {
    // Empty when the caller has left before the request was served.
    if (saveResultsCall_) {
      saveResultsCall_();
    }
  });
}

// Runs the action under the channel's mutex. A caller whose wait runs out meanwhile must get the
// mutex back first, so it sees the finished result and not a timeout: the limit in handOver bounds
// the wait for the worker to begin, not the length of the action.
void BasicCoreModule::serve(CommandChannel& channel, const std::function<void()>& action) {
  if (!channel.pending) {
    return;
  }
  std::lock_guard<std::mutex> lock(channel.mutex);
  try {
    action();
  } catch (const std::exception&) {
    // Kept for handOver, which rethrows it on the caller's thread; the worker goes on. An
    // exception not derived from std::exception is not caught here and leaves pending raised.
    channel.error = std::current_exception();
  }
  // Lowered after the error is stored and under the same mutex, so a caller that sees the request
  // served also sees its error.
  channel.pending = false;
  channel.condition.notify_all();
}

void BasicCoreModule::execLocked(CommandChannel& channel) {
  if (isStopped()) {
    threadEnded(channel.name);
  }
  handOver(channel);
}

void BasicCoreModule::execLocked(PathCommandChannel& channel, const std::string& path) {
  if (isStopped()) {
    threadEnded(channel.name);
  }
  {
    std::lock_guard<std::mutex> lock(channel.mutex);
    // Written under the mutex because serve reads the argument while it holds it.
    channel.argument = path;
  }
  handOver(channel);
}

// The worker fills the caller's own map. The channel holds a plain pointer to it, so the pointer
// is withdrawn on every way out, exceptions included.
void BasicCoreModule::execLocked(ReadCommandChannel& channel, PathNodeMap& out) {
  if (isStopped()) {
    threadEnded(channel.name);
  }
  {
    std::lock_guard<std::mutex> lock(channel.mutex);
    channel.argument = ObserverPtr<PathNodeMap>(&out);
  }
  // A request that timed out is still served later, when the caller's map is gone.
  WithdrawOnExit withdraw(channel.mutex, [&channel] { channel.argument = {}; });
  handOver(channel);
}

// The common path of all channel requests: raises the request, wakes the worker and waits until it
// is served, the worker stops or the limit passes. Must not be called on the worker thread, which
// would wait for itself.
void BasicCoreModule::handOver(CommandChannel& channel) {
  std::unique_lock<std::mutex> lock(channel.mutex);
  // Clears what an earlier request left, or its error would be raised for this one.
  channel.error = nullptr;
  channel.pending = true;
  wakeWorker();
  const auto deadline = std::chrono::steady_clock::now() + limits_.handOver;
  bool stopped = false;
  while (channel.pending && !stopped && std::chrono::steady_clock::now() < deadline) {
    threading::checkInterruption();
    // Waits for the smaller of 10 ms and the time left: with 4 ms to the deadline it waits 4 ms.
    // The wait releases the mutex, which lets the worker serve the request.
    channel.condition.wait_for(lock,
                               std::min<std::chrono::steady_clock::duration>(
                                   kStopPollInterval, deadline - std::chrono::steady_clock::now()));
    stopped = isStopped();
  }
  // Read while the mutex is still held, so it cannot change between the wait and the tests below.
  const bool served = !channel.pending;
  // Comes before the channel's own error, so a failed set, the earlier of the two events, is
  // raised first.
  if (channel.callback) {
    channel.callback();
  }
  if (channel.error) {
    std::rethrow_exception(channel.error);
  }
  // Released before threadEnded, which can wait up to a second for the worker's error.
  lock.unlock();
  // Also when the worker ended just after serving: the command took effect.
  if (isStopped()) {
    logging::LogRecord(logging::warning)
        << "Thread exited during locked " << channel.name << " of " << name() << " module.";
    if (!served) {
      threadEnded(channel.name);
    }
    return;
  }
  // The request stays pending after this error, so the worker may still carry it out later.
  if (!served) {
    BOOST_THROW_EXCEPTION(
        QVAPIException("Timeout during " + channel.name + " in " + name() + " module."));
  }
}

// Returns normally when no error turns up, so callers must be ready to go on or to raise an error
// of their own.
void BasicCoreModule::rethrowEscapedError() {
  // The worker's error reaches the carrier just after the worker stops; one
  // that is there already is raised at once.
  const auto deadline = std::chrono::steady_clock::now() + kEscapedErrorLimit;
  carrier_.rethrowPending();
  while (threw() && isRunning() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    carrier_.rethrowPending();
  }
  // A last look: the error may have arrived between the poll in the loop and the test that found
  // the worker gone.
  carrier_.rethrowPending();
}

// Does not return: it raises the worker's own error if there is one, as that says more, and
// otherwise the message that names the refused command.
void BasicCoreModule::threadEnded(const std::string& command) {
  rethrowEscapedError();
  BOOST_THROW_EXCEPTION(QVAPIException("Cannot run the command '" + command +
                                       "': the worker thread of the module '" + name() +
                                       "' has ended."));
}

// Blocks the caller until the worker has taken all queued sets, and throws when the limit passes
// first. It also leaves the loop when the worker has stopped or thrown, since nothing would empty
// the queue then.
void BasicCoreModule::flushSetQueue() {
  const auto deadline = std::chrono::steady_clock::now() + limits_.setQueue;
  while (!setQueue_->empty() && !isStopped() && !threw()) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      BOOST_THROW_EXCEPTION(QVAPIException("Timeout during set in " + name() + " module."));
    }
    threading::checkInterruption();
    // Rounded up to whole milliseconds: with 0.4 ms left it waits 1 ms. Rounding down would give 0
    // and turn the loop into a busy spin until the deadline.
    setQueue_->waitUntilEmpty(
        std::chrono::ceil<std::chrono::milliseconds>(std::min<std::chrono::steady_clock::duration>(
                                                         kStopPollInterval, left))
            .count());
  }
  // Sets that the ended worker will never apply fail once, rather than vanish.
  if (setQueue_->discardWaiting() == 0) {
    return;
  }
  logging::LogRecord(logging::warning)
      << "Thread exited during locked set of " << name() << " module.";
  threadEnded("set");
}

// The counterpart of flushSetQueue for an ended worker: it logs the loss and does not throw, so
// that the read that calls it can go on.
void BasicCoreModule::discardUnappliedSets() {
  if (const std::size_t dropped = setQueue_->discardWaiting(); dropped != 0) {
    logging::LogRecord(logging::warning)
        << "Dropped " << dropped << " parameter sets that the ended worker of the module '"
        << name() << "' never applied.";
  }
}

void BasicCoreModule::collectAndFlush() {
  // Raises failures of earlier sets before any time is spent waiting for the queue.
  collectFinishedSets();
  flushSetQueue();
  // The sets just applied fail here rather than at some later call.
  collectFinishedSets();
}

void BasicCoreModule::collectFinishedSets() {
  // The mutex that startAsExecute holds around onExecute, so a collection waits until a start
  // under way is done. It is not recursive: code that runs inside that onExecute must not collect.
  std::lock_guard<std::mutex> lock(commandMutex_);
  setQueue_->collectFinished();
}

void WorkerWake::wake() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Changed under the mutex, so a pause that has just tested the flag and is about to sleep
    // cannot miss the notification.
    woken = true;
  }
  condition.notify_all();
}

// Returns early on a wake or an open request. It leaves woken raised, so further pauses also
// return at once until processCommands has lowered it.
void BasicCoreModule::pause(std::chrono::steady_clock::duration time) {
  std::unique_lock<std::mutex> lock(wake_->mutex);
  wake_->condition.wait_for(lock, time, [this] { return wake_->woken || wakeRequested(); });
}

// Reads the pending flags without the channels' mutexes: pause calls this under the wake mutex,
// while handOver wakes the worker with a channel's mutex held, and taking both here could lock the
// two against each other.
bool BasicCoreModule::wakeRequested() const {
  return cancelRequested_ || finishChannel_.pending || subscribeChannel_.pending ||
         unsubscribeChannel_.pending || executeChannel_.pending || !setQueue_->empty();
}

void BasicCoreModule::startAsExecute() {
  std::lock_guard<std::mutex> lock(commandMutex_);
  // Tells reportMissingTriggerNode that the caller asked for this start, so a missing node becomes
  // an error for that caller and not just a warning.
  executeRequested_ = true;
  ScopeExit lower([this] { executeRequested_ = false; });
  onExecute();
  // Comes after onExecute: if that throws, a finished measurement stays finished and the caller
  // gets the error.
  finished_ = false;
}

void BasicCoreModule::restartIfRunning() {
  if (!finished_) {
    onExecute();
  }
}

void BasicCoreModule::requireOneTimeBase(const std::vector<std::string>& serials,
                                         const ClockRefusalWording& wording) {
  // A single device has nothing to differ from, so its clock is not read.
  if (serials.size() < 2) {
    return;
  }
  const std::vector<DeviceClockReading> readings = readDeviceClocks(session_, serials, wording);
  const std::vector<ClockDifference> apart = clocksApart(readings);
  if (apart.empty()) {
    return;
  }
  const std::string text = clocksApartText(readings, apart, wording);
  logging::LogRecord(logging::error) << text;
  // Ends the measurement before the throw, so that later changes of parameters or subscriptions do
  // not restart it.
  finished_ = true;
  BOOST_THROW_EXCEPTION(QVAPIException(text));
}

void BasicCoreModule::reportMissingTriggerNode(std::uint64_t type, const std::string& parameter) {
  const std::string text = "The trigger type '" + std::to_string(type) + "' needs a trigger node: ";
  if (executeRequested_) {
    // A triggered run without a node to watch would wait for ever, silently.
    BOOST_THROW_EXCEPTION(
        QVAPIException(text + "set '" + parameter + "' before executing."));
  }
  logging::LogRecord(logging::warning)
      << text << "nothing is recorded until '" << parameter << "' is set.";
}

// Names each device once, as the set drops duplicates. The order is that of text, not of number:
// "dev10" comes before "dev2".
std::vector<std::string> BasicCoreModule::subscribedDevices(
    const std::string& triggerNode, const std::function<bool(const std::string&)>& skip) const {
  std::set<std::string> devices;
  for (const auto& [path, node] : subscriptions_) {
    // Nodes without a user's interest are left out, such as those a module subscribed for itself
    // alone.
    if (node.hasUser && !node.device.empty() && !skip(path)) {
      devices.insert(node.device);
    }
  }
  // The trigger node's device counts even if no subscription names it, and the skip test does not
  // apply to it.
  if (const std::string device = extractDeviceFromPath(triggerNode); !device.empty()) {
    devices.insert(device);
  }
  return {devices.begin(), devices.end()};
}

// Tells whether there is something new to read: newer data, or else a subscribed parameter that
// has changed.
bool BasicCoreModule::changedSince(std::uint64_t& lastTimestamp, std::uint64_t dataTimestamp) {
  if (dataTimestamp > lastTimestamp) {
    lastTimestamp = dataTimestamp;
    if (finished_) {
      logging::LogRecord(logging::debug) << "Measurement finished. Timestamp change.";
    }
    return true;
  }
  // Follows the data backwards too. With 200 remembered and data at 150 this stores 150, so data
  // at 180 counts as new next time; keeping 200 would hide it.
  lastTimestamp = dataTimestamp;
  for (const auto& entry : parameters_) {
    if (entry.second->isSubscribed() && entry.second->isChanged()) {
      return true;
    }
  }
  return false;
}

void BasicCoreModule::doExecute() {
  // Applies the caller's earlier sets first, so that the run starts with them and a timeout there
  // stops the execute.
  flushSetQueue();
  execLocked(executeChannel_);
}

void BasicCoreModule::doFinish() {
  // A finished measurement needs no round trip to the worker, and queued sets are not waited for
  // either.
  if (finished_) {
    return;
  }
  flushSetQueue();
  execLocked(finishChannel_);
}

// Reports a change for every timestamp and leaves the caller's value as it is.
bool BasicCoreModule::doChangedSince(std::uint64_t&) { return true; }

void BasicCoreModule::doSubscribe(const std::string& path) {
  dispatchSubscription(subscribeChannel_, path, &ModuleParam::subscribe, "Module: subscribed to ");
}

void BasicCoreModule::doUnsubscribe(const std::string& path) {
  dispatchSubscription(unsubscribeChannel_, path, &ModuleParam::unsubscribe,
                       "Module: unsubscribed to ");
}

// Sorts a path into one of three routes: device nodes, and wildcards in the branch, go to the
// worker; an exact parameter path marks that parameter here; any other wildcard marks each
// parameter that matches.
void BasicCoreModule::dispatchSubscription(PathCommandChannel& channel, const std::string& path,
                                           void (ModuleParam::*mark)(), const char* logPrefix) {
  collectFinishedSets();
  flushSetQueue();
  const std::string key = makeModuleParamPath(name(), path);
  // Needs the slash after the number: "/dev1000/demods/0" matches, "/dev1000" alone does not.
  static const boost::regex kDeviceLevel("^/dev[0-9]+/");
  if (hasWildcardInBranch(key) || boost::regex_search(key, kDeviceLevel)) {
    execLocked(channel, key);
    return;
  }
  if (!containsWildcard(key)) {
    // A path that names no parameter is passed over without an error.
    const auto found = parameters_.find(key);
    if (found != parameters_.end()) {
      ((*found->second).*mark)();
      logging::LogRecord(logging::debug) << logPrefix << key;
    }
    return;
  }
  const boost::regex pattern = makeWildcardPattern(key, true);
  for (const auto& [paramKey, param] : parameters_) {
    if (boost::regex_match(paramKey, pattern)) {
      ((*param).*mark)();
      logging::LogRecord(logging::debug) << logPrefix << paramKey;
    }
  }
}

// Must run where onExecute may run, on the worker: it changes subscriptions_ and can restart the
// measurement.
void BasicCoreModule::performSubscribe(const std::string& path, bool internal) {
  onBeforeSubscribe(path, internal);
  logging::LogRecord(logging::debug) << "Module: subscribed to " << path;
  const PathSignalPair request(boost::algorithm::to_lower_copy(path));
  // Subscribed before the listing, because the listing asks for subscribed nodes and thereby
  // resolves a wildcard into the nodes that were taken.
  session_.subscribe(NodePath(request.path));
  const int side = internal ? SignalSubscription::kInternal : SignalSubscription::kUser;
  bool changed = false;
  for (const std::string& listed :
       session_.listNodes(NodePaths(NodePath(request.path)), kAbsolutePaths | kSubscribedOnly)) {
    const std::string nodePath = boost::algorithm::to_lower_copy(listed);
    auto found = subscriptions_.find(nodePath);
    if (found == subscriptions_.end()) {
      found = subscriptions_.emplace(nodePath, SubscribedNode(nodePath)).first;
      changed = true;
    }
    SubscribedNode& node = found->second;
    std::optional<std::shared_ptr<ModuleSigInfo>> accepted =
        onSubscribe(PathSignalPair(nodePath, request.signalText), internal);
    // A rejected node is skipped and the rest of the request goes on, so a wildcard can succeed in
    // part.
    if (!accepted) {
      logging::LogRecord(logging::warning)
          << "Subscription to " << request.toString() << " rejected by the module.";
      continue;
    }
    SignalSubscription& signal = node.signals[request.signalText];
    signal.signal = request.signalText;
    const int state = withInterest(signal.state, side);
    // The handler is replaced only when this side's interest is new. Subscribing to the same
    // signal again keeps the first handler and causes no restart on its account.
    if (state != signal.state) {
      signal.state = state;
      signal.handler = std::move(*accepted);
      changed = true;
    }
    node.rebuild();
  }
  // One restart for the whole request, after the loop, however many nodes it added.
  if (changed && !finished_) {
    onExecute();
  }
}

// Takes back one side's interest, so a node that the module and the user both want survives until
// both have let go.
void BasicCoreModule::performUnsubscribe(const std::string& path, bool internal) {
  logging::LogRecord(logging::debug) << "Module: unsubscribed to " << path;
  const PathSignalPair request(boost::algorithm::to_lower_copy(path));
  const int side = internal ? SignalSubscription::kInternal : SignalSubscription::kUser;
  // Everything is released from the module's own table without a listing, and the hook hears of it
  // once, with no handler.
  if (isRootWildcard(request.toString())) {
    releaseAll(side);
    std::shared_ptr<ModuleSigInfo> none;
    onUnsubscribe(request, none, internal);
  } else {
    bool anyEntry = false;
    for (const std::string& listed :
         session_.listNodes(NodePaths(NodePath(request.path)), kAbsolutePaths)) {
      // Looked up afresh for each listed node, since releaseSignal and its hooks may erase
      // entries. Nodes the module does not hold are skipped.
      const auto found = subscriptions_.find(boost::algorithm::to_lower_copy(listed));
      if (found == subscriptions_.end()) {
        continue;
      }
      anyEntry = true;
      releaseSignal(found, request.signalText, side, internal);
    }
    if (!anyEntry) {
      // The module still hears of the caller's request, so that it can say
      // what it could not release; nothing was held, nothing restarts.
      if (!internal) {
        std::shared_ptr<ModuleSigInfo> none;
        onUnsubscribe(request, none, false);
      }
      return;
    }
  }
  if (!finished_) {
    onExecute();
  }
}

void BasicCoreModule::releaseSignal(Subscriptions::iterator entry, const std::string& signalName,
                                    int side, bool internal) {
  // A hook may release nodes of its own, this one among them: the entry is
  // looked up again after every hook.
  const std::string path = entry->first;
  std::shared_ptr<ModuleSigInfo> handler;
  // The signal without a name is the node itself: the module hears of the
  // node's release once.
  bool nodeTold = false;
  SubscribedNode& node = entry->second;
  const auto signal = node.signals.find(signalName);
  if (signal != node.signals.end()) {
    // Shares ownership, so the handler stays alive through the hooks even if its entry is erased
    // meanwhile.
    handler = signal->second.handler;
    const int state = withoutInterest(signal->second.state, side);
    if (state != signal->second.state) {
      signal->second.state = state;
      onUnsubscribe(PathSignalPair(path, signalName), handler, internal);
      nodeTold = signalName.empty();
    }
  }
  entry = subscriptions_.find(path);
  if (entry == subscriptions_.end()) {
    return;
  }
  // Another signal, or the other side, still wants the node, so the session keeps its
  // subscription.
  if (entry->second.anySignalWanted()) {
    entry->second.rebuild();
    return;
  }
  // Releasing a named signal, say "x", as the last one tells the module twice: first of "x", then
  // of the node with an empty name. If the released signal was the unnamed one, the first call has
  // said it all.
  if (!internal && !nodeTold) {
    onUnsubscribe(PathSignalPair(path, ""), handler, false);
    entry = subscriptions_.find(path);
    if (entry == subscriptions_.end()) {
      return;
    }
  }
  session_.unsubscribe(NodePath(path));
  subscriptions_.erase(entry);
}

// Drops one side's interest in every signal. It calls no hook itself; performUnsubscribe tells the
// module once afterwards.
void BasicCoreModule::releaseAll(int side) {
  for (auto entry = subscriptions_.begin(); entry != subscriptions_.end();) {
    SubscribedNode& node = entry->second;
    for (auto& signal : node.signals) {
      signal.second.state = withoutInterest(signal.second.state, side);
    }
    if (node.anySignalWanted()) {
      node.rebuild();
      ++entry;
      continue;
    }
    // Comes before the erase, which destroys the node and the path that is read here. The erase
    // returns the next entry, so the loop does not advance a dead iterator.
    session_.unsubscribe(NodePath(node.path));
    entry = subscriptions_.erase(entry);
  }
}

// Built at the first use from the parameters as they are then, so parameters_ must be complete
// before anyone lists nodes or sets a keyword.
const ModuleParamDescriptions& BasicCoreModule::descriptions() {
  if (!descriptions_) {
    descriptions_ =
        std::make_unique<ModuleParamDescriptions>(name(), makeDescriptionEntries(parameters_));
  }
  return *descriptions_;
}

std::vector<std::string> BasicCoreModule::doListNodes(const std::string& path,
                                                      std::uint32_t flags) {
  return descriptions().listNodes(path, flags);
}

std::string BasicCoreModule::doListNodesJSON(const std::string& path, std::uint32_t flags) {
  return descriptions().listNodesJSON(path, flags);
}

// Collects first, so the failure of an earlier set is raised at the next one, before that is
// queued.
std::shared_ptr<ModuleParam> BasicCoreModule::paramForSet(const std::string& path) {
  collectFinishedSets();
  const auto found = parameters_.find(makeModuleParamPath(name(), path));
  if (found == parameters_.end()) {
    BOOST_THROW_EXCEPTION(QVAPIException("Path " + path + " not found."));
  }
  return found->second;
}

template <class T>
void BasicCoreModule::setIfPathIsNotReadOnly(const std::shared_ptr<ModuleParam>& param,
                                             const std::string& path, T value) {
  queueSet(param, path, makeModuleParamSetter(param, std::move(value)));
}

// Refuses on the caller's thread what can be known at once, a read-only parameter or an ended
// worker. Whatever goes wrong while the set is applied shows at a later collection.
void BasicCoreModule::queueSet(const std::shared_ptr<ModuleParam>& param, const std::string& path,
                               std::unique_ptr<threading::Task> set) {
  if (param->isReadOnly()) {
    BOOST_THROW_EXCEPTION(QVAPIException("Path " + path + " is read-only."));
  }
  if (isStopped()) {
    threadEnded("set");
  }
  // Raises cancelRequested_: the running work ends early for the set.
  setQueue_->addTask(std::move(set));
  wakeWorker();
}

void BasicCoreModule::doSet(const std::string& path, const CoreVectorData& value) {
  setIfPathIsNotReadOnly(paramForSet(path), path, value);
}

void BasicCoreModule::doSet(const std::string& path, std::complex<double> value) {
  setIfPathIsNotReadOnly(paramForSet(path), path, value);
}

void BasicCoreModule::doSet(const std::string& path, double value) {
  setIfPathIsNotReadOnly(paramForSet(path), path, value);
}

void BasicCoreModule::doSet(const std::string& path, std::int64_t value) {
  setIfPathIsNotReadOnly(paramForSet(path), path, value);
}

// Text goes as it is to a string parameter; for an integer parameter it must be a keyword, which
// is turned into its number. Other parameter types refuse text.
void BasicCoreModule::doSet(const std::string& path, const std::string& value) {
  const std::shared_ptr<ModuleParam> param = paramForSet(path);
  if (std::dynamic_pointer_cast<ModuleParamString>(param)) {
    setIfPathIsNotReadOnly(param, path, value);
    return;
  }
  if (!std::dynamic_pointer_cast<ModuleParamInt>(param)) {
    BOOST_THROW_EXCEPTION(QVAPIException("Path " + path + " is not a string parameter."));
  }
  const std::optional<int> number = descriptions().resolveKeywordValue(path, value);
  if (!number) {
    logging::LogRecord(logging::debug) << "no matching keyword found";
    BOOST_THROW_EXCEPTION(ApiInvalidKeywordException(value));
  }
  logging::LogRecord(logging::debug) << "calling set with value = " << *number;
  // Widened to the type of the integer overload, so a keyword is queued just as its number would
  // be.
  setIfPathIsNotReadOnly(param, path, static_cast<std::int64_t>(*number));
}

// Waits for the caller's own sets before it looks, so a get after a set sees the new value. A path
// that matches nothing gives an empty map, not an error.
PathNodeMap BasicCoreModule::doGet(const std::string& path) {
  collectAndFlush();
  const std::string key = makeModuleParamPath(name(), path);
  PathNodeMap result;
  std::lock_guard<std::recursive_mutex> publication(publicationMutex_);
  std::lock_guard<std::mutex> lock(parameterMutex_);
  if (containsWildcard(key)) {
    const boost::regex pattern = makeWildcardPattern(key, true);
    for (const auto& [paramKey, param] : parameters_) {
      if (boost::regex_match(paramKey, pattern)) {
        result.emplace(paramKey, param->makeNode());
      }
    }
  } else if (const auto found = parameters_.find(key); found != parameters_.end()) {
    result.emplace(key, found->second->makeNode());
  }
  return result;
}

std::shared_ptr<QvNode> BasicCoreModule::nodeForGet(const std::string& path) {
  PathNodeMap nodes = get(path);
  // Turns the empty result into an error. A wildcard path ends here too, since the map is keyed by
  // the parameters' own names.
  const auto found = nodes.find(makeModuleParamPath(name(), path));
  if (found == nodes.end()) {
    BOOST_THROW_EXCEPTION(ApiNotFoundException(path));
  }
  return found->second;
}

std::int64_t BasicCoreModule::doGetInt(const std::string& path) {
  const std::shared_ptr<QvNode> node = nodeForGet(path);
  if (const CoreInteger* value = newestValue<CoreInteger>(*node)) {
    return value->value;
  }
  if (const CoreDouble* value = newestValue<CoreDouble>(*node)) {
    // 2^63: the first double no int64 holds.
    constexpr double kBeyond = 9223372036854775808.0;
    // Written as a negated range so that NaN, which fails both comparisons, is refused too. -2^63
    // passes and 2^63 does not; converting a double beyond the range would be undefined behaviour.
    if (!(value->value >= -kBeyond && value->value < kBeyond)) {
      std::ostringstream text;
      text << value->value;
      BOOST_THROW_EXCEPTION(QVAPIException("Cannot get the value '" + text.str() + "' of path '" +
                                           path + "' as an integer."));
    }
    // Cuts towards zero: 2.9 gives 2 and -2.9 gives -2.
    return static_cast<std::int64_t>(value->value);
  }
  illegalGetType();
}

double BasicCoreModule::doGetDouble(const std::string& path) {
  const std::shared_ptr<QvNode> node = nodeForGet(path);
  if (const CoreDouble* value = newestValue<CoreDouble>(*node)) {
    return value->value;
  }
  if (const CoreInteger* value = newestValue<CoreInteger>(*node)) {
    // Exact up to 2^53; beyond that neighbouring integers can share a double, so 9007199254740993
    // becomes 9007199254740992.
    return static_cast<double>(value->value);
  }
  illegalGetType();
}

// Accepts complex nodes alone: a real or integer value is refused, not widened.
std::complex<double> BasicCoreModule::doGetComplex(const std::string& path) {
  const std::shared_ptr<QvNode> node = nodeForGet(path);
  if (const CoreComplex* value = newestValue<CoreComplex>(*node)) {
    return value->value;
  }
  illegalGetType();
}

// Text may be stored in either of two node types, so both are tried. The result is a copy, as the
// node may go when this returns.
std::string BasicCoreModule::doGetString(const std::string& path) {
  const std::shared_ptr<QvNode> node = nodeForGet(path);
  if (const std::string* value = newestValue<std::string>(*node)) {
    return *value;
  }
  if (const CoreString* value = newestValue<CoreString>(*node)) {
    return value->value;
  }
  illegalGetType();
}

CoreVectorData BasicCoreModule::doGetVector(const std::string& path) {
  const std::shared_ptr<QvNode> node = nodeForGet(path);
  if (const CoreVectorData* value = newestValue<CoreVectorData>(*node)) {
    return *value;
  }
  illegalGetType();
}

void BasicCoreModule::doRead(PathNodeMap& out) {
  // The normal path would throw here for each set left in the queue of the ended worker, and the
  // results could not be read.
  if (keepsResultsAfterEnd() && endedByError() && isStopped()) {
    // The worker's error is the one failure of the sets it never applied:
    // once that is raised, the read hands over what was measured.
    discardUnappliedSets();
  } else {
    collectAndFlush();
  }
  // Called before the two locks are taken, so a module that has to wait for its worker here does
  // not hold them meanwhile.
  readSpecifics(out);
  std::lock_guard<std::recursive_mutex> publication(publicationMutex_);
  std::lock_guard<std::mutex> lock(parameterMutex_);
  for (const auto& entry : parameters_) {
    entry.second->readIfChanged(out);
  }
}

// A named path replaces the buffer with that path's nodes, while an empty one merges a full read
// into it. Either way the iteration starts over.
void BasicCoreModule::doReadForIteration(const std::string& path) {
  if (!path.empty()) {
    iterationBuffer_ = get(path);
  } else {
    // Modules hand their results over by replacing the map they are given;
    // the iteration buffer keeps what earlier reads brought, newer nodes win.
    PathNodeMap fresh;
    read(fresh);
    for (auto& [nodePath, node] : fresh) {
      iterationBuffer_.insert_or_assign(nodePath, std::move(node));
    }
  }
  // Makes the next selection begin at the first node. The old position must not be used again, as
  // replacing the buffer invalidates it.
  iterationState_ = 1;
}

// State 1 means a fresh buffer, state 2 a position within it. With two nodes, the first call gives
// the first, the second call the second, and the third runs into the end and throws.
void BasicCoreModule::doSelectNextNode(std::string& path, int& valueType,
                                       std::uint64_t& chunkCount) {
  if (iterationState_ == 1) {
    iterationState_ = 2;
    iterationPosition_ = iterationBuffer_.begin();
  } else if (iterationState_ != 2 || iterationPosition_ == iterationBuffer_.end()) {
    BOOST_THROW_EXCEPTION(ApiNotFoundException(path));
  } else {
    ++iterationPosition_;
  }
  if (iterationPosition_ == iterationBuffer_.end()) {
    BOOST_THROW_EXCEPTION(ApiNotFoundException(path));
  }
  path = iterationPosition_->first;
  valueType = valueTypeCode(*iterationPosition_->second);
  chunkCount = iterationPosition_->second->chunkCount();
}

// The reference leads into the iteration buffer, so it holds until a later read replaces that
// buffer.
const CoreModule::NodeEntry& BasicCoreModule::doCurrentNode() {
  if (iterationState_ != 2 || iterationPosition_ == iterationBuffer_.end()) {
    BOOST_THROW_EXCEPTION(ApiNotFoundException("current node"));
  }
  return *iterationPosition_;
}

}  // namespace qvn
