#pragma once

#include <atomic>
#include <chrono>
#include <complex>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/threading/task_queue.hpp"
#include "foundation/time/chunk_name_generator.hpp"
#include "foundation/utils/observer_ptr.hpp"
#include "modules/framework/core_module.hpp"
#include "modules/framework/device_clocks.hpp"
#include "modules/framework/module_param.hpp"
#include "modules/framework/module_param_descriptions.hpp"
#include "modules/framework/module_subscriptions.hpp"
#include "modules/framework/pointer_repository.hpp"
#include "session/path_signal_pair.hpp"

namespace qvn {

class ClientSession;
class ModuleSave;

// A command that an API thread hands to the worker thread and waits for.
struct CommandChannel {
  CommandChannel(std::string name, std::function<void()> callback)
      : name(std::move(name)), callback(std::move(callback)) {}

  const std::string name;
  // Run by the waiting API thread after every wait, served or not.
  const std::function<void()> callback;
  std::exception_ptr error;
  std::atomic<bool> pending{false};
  std::condition_variable condition;
  std::mutex mutex;
};

// The same with a path argument.
struct PathCommandChannel : CommandChannel {
  using CommandChannel::CommandChannel;
  std::string argument;
};

// The same with the caller's map, filled on the worker thread.
struct ReadCommandChannel : CommandChannel {
  using CommandChannel::CommandChannel;
  ObserverPtr<PathNodeMap> argument;
};

// What ends the worker thread's pause. Shared, so that a helper thread of a
// module may wake it even after the module is gone.
struct WorkerWake {
  // Any thread.
  void wake();

  // Set by wake, cleared when the worker starts serving, so that a hand-off
  // made after the worker looked at its channels still ends the pause.
  bool woken = false;
  std::mutex mutex;
  std::condition_variable condition;
};

// How long API threads wait for the worker thread.
struct ModuleTimeLimits {
  // A command hand-over.
  std::chrono::milliseconds handOver{5000};
  // Applying the queued parameter sets.
  std::chrono::milliseconds setQueue{5000};
};

// The generic module every concrete module derives from. API threads (one at
// a time, under the module mutex) queue parameter sets and hand commands to
// the worker thread, which serves them at the start of each work step
// (processCommands) in the order finish, sets, subscribe, unsubscribe,
// execute. Gets and reads first wait for the queued sets, so a get after a
// set sees the new value; a failed set is rethrown at a later call. The
// worker thread owns the hooks' state; lock order there is a channel's mutex,
// commandMutex (execute only), then parameterMutex.
class BasicCoreModule : public CoreModule {
 public:
  ~BasicCoreModule() override;
  // The save parameters of the data modules declare themselves in the
  // module's table and reset "save/save" under commandMutex_.
  friend class ModuleSave;

  // Applies the queued sets (throwing their time-out), cancels long
  // operations, then stops the runnable.
  void requestStop() override;
  // Raises the cancel flag first: long steps (a tune, a calibration, an
  // upload) end at that flag, never at the stop request a join makes.
  void join() override;

  ClientSession& session() { return session_; }
  // Tests shorten the waits; call before the module is used.
  void setTimeLimits(const ModuleTimeLimits& limits) { limits_ = limits; }

 protected:
  // An empty baseDirectory means the suite's user folder of the "WebServer"
  // application below the user's documents.
  BasicCoreModule(std::string name, threading::ExceptionCarrier& carrier, ClientSession& session,
                  const std::string& baseDirectory, const std::string& saveText,
                  std::int64_t joinTimeoutMs = kJoinTimeoutMs);

  // The first thing of every concrete module's work step, on the worker thread.
  void processCommands();
  // Hand a command to the worker thread and wait for it. A command that
  // fails on the worker thread, or a queued set that failed, is rethrown; so
  // is a time-out, and a command that no thread will serve because the
  // worker thread has ended.
  void execLocked(CommandChannel& channel);
  void execLocked(PathCommandChannel& channel, const std::string& path);
  void execLocked(ReadCommandChannel& channel, PathNodeMap& out);
  // Waits until the worker thread has applied every queued set.
  void flushSetQueue();
  // On the worker thread: a running measurement starts over.
  void restartIfRunning();
  // On the worker thread: starts a measurement as execute() does, with its
  // refusals; the module stays finished when onExecute throws.
  void startAsExecute();
  // Whether a set, a command or a stop waits for the worker thread: a worker that
  // sleeps between steps wakes for it.
  bool wakeRequested() const;
  // On the worker thread: waits at most time, ending as soon as a set, a
  // hand-off, a stop or a wakeWorker arrives, so that no caller waits for the
  // rest of a step.
  void pause(std::chrono::steady_clock::duration time);
  // Ends the worker thread's pause; any thread.
  void wakeWorker() { wake_->wake(); }
  // On the worker thread, around the sets of one publication of several results
  // (its done flag last): gets and reads wait until it ends, so they never see
  // half of it. Hold it for the sets only, never for a computation.
  std::unique_lock<std::recursive_mutex> publicationLock() {
    return std::unique_lock<std::recursive_mutex>(publicationMutex_);
  }
  std::shared_ptr<WorkerWake> workerWake() const { return wake_; }
  // On the worker thread: runs a pending command's action under the
  // channel's mutex, keeping an std::exception for the waiter.
  void serve(CommandChannel& channel, const std::function<void()>& action);
  // The data modules' save hook: sets "save/filename", then "save/save" to
  // 1, as a caller would, but a running measurement is not restarted for the
  // name.
  void requestSave(const std::string& fileName);
  // On the worker thread, before a measurement that places the samples of
  // the devices (each named once, in the order given) on one time axis
  // starts: when their clocks are not one time base, the module finishes,
  // logs the refusal as an error and throws it as a QVAPIException. Fewer
  // than two devices, or a clock that cannot be read, pass.
  void requireOneTimeBase(const std::vector<std::string>& serials,
                          const ClockRefusalWording& wording);
  // Inside onExecute, for a triggered measurement without a trigger node:
  // execute() refuses it, naming the parameter; a restart between two sets
  // only warns, and the measurement records nothing until the node comes.
  void reportMissingTriggerNode(std::uint64_t type, const std::string& parameter);
  // Sorted, each once: the devices of the nodes the caller subscribed, but
  // for those `skip` tells, and the device of the trigger node when there is one.
  std::vector<std::string> subscribedDevices(
      const std::string& triggerNode, const std::function<bool(const std::string&)>& skip) const;
  // On the worker thread: an error that leaves the worker running reaches
  // the session's next API call, as one that ended a worker would.
  void passToCaller(const std::exception_ptr& error) { carrier_.handleException(error); }
  // The data modules' change test against their data time stamp.
  bool changedSince(std::uint64_t& lastTimestamp, std::uint64_t dataTimestamp);
  // Collects the results of applied sets, rethrowing the first failure.
  void collectFinishedSets();
  // Collects, waits for the queued sets, and collects what they left.
  void collectAndFlush();

  ModuleParamFactory paramFactory() { return ModuleParamFactory(&parameters_, &parameterMutex_); }

  // Hooks of the concrete modules.
  virtual void readSpecifics(PathNodeMap& out);
  virtual void onFinish() {}
  virtual void onBeforeSubscribe(const std::string& path, bool internal);
  // Accepts a node (with a handler, or none) or rejects it (empty result).
  virtual std::optional<std::shared_ptr<ModuleSigInfo>> onSubscribe(const PathSignalPair& pair,
                                                                    bool internal);
  virtual void onUnsubscribe(const PathSignalPair& pair, std::shared_ptr<ModuleSigInfo>& handler,
                             bool internal);
  virtual void onExecute() {}
  virtual void saveHook(const std::string& fileName);
  // On the worker thread, the caller waiting; the results are the caller's.
  virtual void saveResultsHook(const PathNodeMap& results, const std::string& fileName,
                               const SaveSettings& settings, const DeviceType& deviceType);

  void onStop() override;
  // A worker that ended by an error during a measurement updates nothing any
  // more: finished, progress and reads raise its error, then the ended-worker
  // error.
  void checkStateQuery(const std::string& call) override;
  // True once the worker, or a thread it cannot work without, ended by an
  // error.
  virtual bool endedByError() const { return threw(); }
  // Modules whose results outlive their worker: once it ended by an error, a
  // read raises that error once and then hands over what was measured.
  virtual bool keepsResultsAfterEnd() const { return false; }
  // On a caller's thread: true once the worker ended by an error and has
  // left its loop for good, so that what it measured is the caller's to take.
  bool endedLeavingResults() const;

  // On the worker thread: subscribes device nodes at the data server for
  // the user or (internal) for the module itself, and releases them; each
  // side's interest is counted apart. A change restarts a running
  // measurement.
  void performSubscribe(const std::string& path, bool internal);
  void performUnsubscribe(const std::string& path, bool internal);

  std::atomic<bool> finished_{true};
  bool transferRequested_ = false;
  bool transferDone_ = false;
  std::string baseDirectory_;
  std::string saveText_;
  std::atomic<bool> cancelRequested_{false};
  // While onExecute runs for execute(), not for a restart after a change:
  // only a start may refuse settings a caller is still completing set by set.
  bool executeRequested_ = false;
  // While the worker applies the file name that save() set for the caller.
  bool savingUnderName_ = false;
  std::uint64_t historyLength_ = 100000;
  std::mutex commandMutex_;
  std::mutex transferMutex_;
  std::condition_variable transferCondition_;
  std::shared_ptr<ChunkNameGenerator> chunkNameGenerator_;
  // Device nodes by lower-case path; the worker thread's alone.
  using Subscriptions = std::unordered_map<std::string, SubscribedNode>;
  Subscriptions subscriptions_;
  std::mutex parameterMutex_;
  ModuleParamMap parameters_;

 private:
  void doExecute() override;
  void doTrigger() override {}
  void doFinish() override;
  bool doFinished() override { return finished_; }
  bool doChangedSince(std::uint64_t& lastTimestamp) override;
  void doSubscribe(const std::string& path) override;
  void doUnsubscribe(const std::string& path) override;
  std::vector<std::string> doListNodes(const std::string& path, std::uint32_t flags) override;
  std::string doListNodesJSON(const std::string& path, std::uint32_t flags) override;
  void doSet(const std::string& path, const CoreVectorData& value) override;
  void doSet(const std::string& path, std::complex<double> value) override;
  void doSet(const std::string& path, double value) override;
  void doSet(const std::string& path, std::int64_t value) override;
  void doSet(const std::string& path, const std::string& value) override;
  PathNodeMap doGet(const std::string& path) override;
  std::int64_t doGetInt(const std::string& path) override;
  double doGetDouble(const std::string& path) override;
  std::complex<double> doGetComplex(const std::string& path) override;
  std::string doGetString(const std::string& path) override;
  CoreVectorData doGetVector(const std::string& path) override;
  void doSave(const std::string& fileName) override { saveHook(fileName); }
  void doSaveResults(const PathNodeMap& results, const std::string& fileName,
                     const SaveSettings& settings, const DeviceType& deviceType) override;
  void doRead(PathNodeMap& out) override;
  void doReadForIteration(const std::string& path) override;
  void doSelectNextNode(std::string& path, int& valueType, std::uint64_t& chunkCount) override;
  const NodeEntry& doCurrentNode() override;
  PointerRepository& doGetPointerRepository() override { return pointerRepository_; }

  void handOver(CommandChannel& channel);
  [[noreturn]] void threadEnded(const std::string& command);
  // Rethrows the error the ended worker left in the carrier, if it is still there.
  void rethrowEscapedError();
  // Drops, with a warning, the sets that the ended worker will never apply.
  void discardUnappliedSets();
  const ModuleParamDescriptions& descriptions();
  std::shared_ptr<ModuleParam> paramForSet(const std::string& path);
  // Queues the set unless the parameter is read-only.
  template <class T>
  void setIfPathIsNotReadOnly(const std::shared_ptr<ModuleParam>& param, const std::string& path,
                              T value);
  void queueSet(const std::shared_ptr<ModuleParam>& param, const std::string& path,
                std::unique_ptr<threading::Task> set);
  // The newest value of the parameter a typed get names.
  std::shared_ptr<QvNode> nodeForGet(const std::string& path);
  void dispatchSubscription(PathCommandChannel& channel, const std::string& path,
                            void (ModuleParam::*mark)(), const char* logPrefix);
  // Drops the side's interest in one signal of a node; a node left without
  // interest is released at the server and leaves the table.
  void releaseSignal(Subscriptions::iterator entry, const std::string& signalName, int side,
                     bool internal);
  // The same for every signal of every node.
  void releaseAll(int side);

  threading::ExceptionCarrier& carrier_;
  ClientSession& session_;
  ModuleTimeLimits limits_;
  PointerRepository pointerRepository_;
  std::unique_ptr<ModuleParamDescriptions> descriptions_;
  PathNodeMap iterationBuffer_;
  int iterationState_ = 0;
  PathNodeMap::iterator iterationPosition_;
  CommandChannel finishChannel_;
  PathCommandChannel subscribeChannel_;
  PathCommandChannel unsubscribeChannel_;
  CommandChannel executeChannel_;
  CommandChannel saveResultsChannel_;
  std::function<void()> saveResultsCall_;
  std::unique_ptr<threading::TaskQueue> setQueue_;
  std::shared_ptr<WorkerWake> wake_ = std::make_shared<WorkerWake>();
  // Taken before parameterMutex_; recursive, so that a change callback run inside a
  // publication may publish too.
  std::recursive_mutex publicationMutex_;
};

}  // namespace qvn
