/*
 * Runs sweeps on a worker thread in short steps and hands the results to readers on other threads.
 * A step handles commands, starts or stops the strategy as the flags ask, runs at most one queued
 * poll and then serves a waiting read. Parameter changes, a new execution and the end of a grid
 * leave flags behind for the next step to act on. A reader posts a task under readMutex_ and waits
 * for the worker to run it; it takes the results itself only when an error has ended the worker.
 */
#include "modules/sweeper/wmb_sweeper.hpp"

#include <algorithm>
#include <thread>

#include "foundation/exception.hpp"
#include "foundation/logging/log_record.hpp"
#include "foundation/threading/interruption.hpp"
#include "modules/sweeper/sweeper_save.hpp"
#include "paths/device_serial.hpp"
#include "paths/path_helpers.hpp"
#include "session/client_command.hpp"
#include "session/client_session.hpp"

namespace qvn {
namespace {

// Polls are short so that commands and sets reach the worker at once.
constexpr std::uint64_t kWorkStepPollMs = 10;
// Drains the data of a finished sweep.
constexpr std::uint64_t kDrainPollMs = 20;
// Waits for a read in slices so that Ctrl-C and the worker's end reach the
// reader.
constexpr std::chrono::milliseconds kReadWaitSlice{10};

}  // namespace

// The default strategy keeps references to queue_ and sink_, and sink_ to the parameters inside
// nodes_, so these have to outlive their users.
WmbSweeper::WmbSweeper(const std::string& name, threading::ExceptionCarrier& carrier,
                       ClientSession& session, const std::string& baseDirectory,
                       const std::string& saveText, const StrategyMaker& makeStrategy)
    : BasicCoreModule(name, carrier, session, baseDirectory, saveText),
      moduleName_(name),
      nodes_(paramFactory(), name, session, [this] { onParameterChange(); }),
      sink_(nodes_.constParameters(), nodes_.parameters(), *chunkNameGenerator_),
      strategy_(makeStrategy ? makeStrategy(session, queue_, sink_)
                             : std::make_unique<WmbliSweepStrategy>(session, queue_, sink_)) {
  nodes_.setPollTimeout(kWorkStepPollMs);
  WmbSweeperParameters& parameters = nodes_.parameters();
  // With 20 points, index 5 gives 0.25, and the index one past the last point gives 1.
  progressSubscription_ = parameters.gridPointIndex.subscribe([this](const std::uint64_t& n) {
    const auto size = nodes_.constParameters().gridPoints.size();
    // An empty grid has no progress to show.
    progress_ = size == 0 ? 0.0 : static_cast<double>(n) / static_cast<double>(size);
  });
  timestampSubscription_ =
      parameters.latestTimestamp.subscribe([this](const std::uint64_t& t) { timestamp_ = t; });
  gridPointSubscription_ = parameters.gridPointIndex.subscribe(
      [this](const std::uint64_t& n) { onGridPointIndex(n); });
  moduleSave_ = makeSweeperSave(*this, carrier, saveText_, &baseDirectory_, name);
}

WmbSweeper::~WmbSweeper() = default;

void WmbSweeper::onStart() { moduleSave_->start(); }

// Leaves finished_ and newRun_ alone: the restarted sweep belongs to the same run, and after a
// finished sweep the change waits until onExecute() clears finished_.
void WmbSweeper::onParameterChange() {
  restart_ = true;
  loopCount_ = 0;
  progress_ = 0.0;
}

void WmbSweeper::onExecute() {
  finished_ = false;
  restart_ = true;
  newRun_ = true;
  loopCount_ = 0;
  progress_ = 0.0;
}

// The index equals the grid size once the last point is done. With a loop count of 3, the first
// two ends ask for a restart and the third finishes. The restart is left to run(), because the
// index moves on inside a call of the chain that a restart replaces.
void WmbSweeper::onGridPointIndex(std::uint64_t index) {
  if (index != nodes_.constParameters().gridPoints.size()) {
    return;
  }
  ++loopCount_;
  SweepResultTree& results = sink_.results();
  results.finishChunks();
  if (loopCount_ < nodes_.loopCount() || nodes_.isEndless()) {
    results.newChunks();
    restart_ = true;
  } else {
    finished_ = true;
  }
}

LazyDeviceType WmbSweeper::firstDeviceType() {
  const auto& devices = nodes_.constParameters().devices;
  if (devices.empty()) {
    return LazyDeviceType(DeviceType());
  }
  // The smallest serial makes the choice independent of the order in which the devices are stored.
  const auto first = std::min_element(devices.begin(), devices.end());
  return LazyDeviceType(session(), first->toLowercaseString());
}

void WmbSweeper::run() {
  processCommands();
  SweepResultTree& results = sink_.results();
  bool polled = false;
  if (nodes_.consumeClearHistory()) {
    results.resizeHistory(0);
  }
  // Repeats at each step until a sweep has started, since restart_ is cleared only after start().
  if (restart_) {
    results.resizeHistory(nodes_.historyLength());
    results.clearUnheadedChunks();
  }
  if (!nodes_.constParameters().devices.empty()) {
    // Reached at each step after the end, so stop() has to accept repeated calls.
    if (finished_) {
      strategy_->stop();
      queue_.clear();
    } else {
      if (restart_) {
        strategy_->stop();
        queue_.clear();
        if (newRun_) {
          // The runs before stay in the history, as loops of one run do.
          results.startRun(nodes_.historyLength());
          newRun_ = false;
        }
        // Comes before start(), whose stepper sets the index to 0 for the new sweep.
        nodes_.parameters().gridPointIndex.forget();
        strategy_->start(nodes_.constParameters(), nodes_.parameters());
        restart_ = false;
      }
      if (!queue_.empty()) {
        // Taken off the queue before it runs, because a poll appends its successor to the same
        // queue.
        std::unique_ptr<threading::Task> task = std::move(queue_.front());
        queue_.pop_front();
        task->run();
        polled = true;
      }
    }
    LazyDeviceType deviceType = firstDeviceType();
    results.saveIfRequested(*moduleSave_, deviceType);
  }
  runPendingRead();
  // Data polled here is discarded, and the poll also paces the loop while there is nothing to
  // measure.
  if (finished_) {
    PollNodeData drain(kDrainPollMs);
    session().processCommand(drain);
  } else if (!polled) {
    // Nothing to sweep yet (no device): no busy loop.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Runs on the worker. Saving comes before the transfer, which hands the results over to the
// reader. A history length of 0 is raised to 1 for the read.
void WmbSweeper::readBody(PathNodeMap& out) {
  SweepResultTree& results = sink_.results();
  LazyDeviceType deviceType = firstDeviceType();
  results.saveOnRead(*moduleSave_, deviceType);
  results.resizeHistory(std::max<std::uint64_t>(nodes_.historyLength(), 1));
  results.transferTo(out, !finished_);
}

// The lock is held while the task runs, so a reader that gives up waits here until its output is
// no longer being written. An exception from readBody() goes into the future, not into the worker.
// The empty task afterwards marks that no read is pending.
void WmbSweeper::runPendingRead() {
  std::lock_guard<std::mutex> lock(readMutex_);
  if (readTask_.valid()) {
    readTask_();
    readTask_ = std::packaged_task<void()>();
  }
}

bool WmbSweeper::takeSweepLeftByError(PathNodeMap& out) {
  if (!endedLeavingResults()) {
    return false;
  }
  // No worker will hand the sweep over: the caller takes it as it stands,
  // once the error that ended the worker is raised, as for any call after it.
  checkStateQuery("read");
  sink_.results().transferTo(out, false);
  return true;
}

void WmbSweeper::readSpecifics(PathNodeMap& out) {
  if (takeSweepLeftByError(out)) {
    return;
  }
  if (!isRunning()) {
    return;
  }
  std::future<void> done;
  {
    std::lock_guard<std::mutex> lock(readMutex_);
    // The task refers to the caller's map, so this call must not return before the task was served
    // or withdrawn.
    readTask_ = std::packaged_task<void()>([this, &out] { readBody(out); });
    done = readTask_.get_future();
  }
  const auto deadline = std::chrono::steady_clock::now() + readTimeout_;
  bool abandoned = false;
  try {
    // With 4 ms left the wait is 4 ms instead of the full slice, and past the deadline it is 0
    // instead of negative.
    while (done.wait_for(std::min<std::chrono::steady_clock::duration>(
               kReadWaitSlice, std::max<std::chrono::steady_clock::duration>(
                                   deadline - std::chrono::steady_clock::now(),
                                   std::chrono::steady_clock::duration::zero()))) !=
           std::future_status::ready) {
      // A worker that has ended serves no read: waiting for it would cost
      // the whole time-out.
      if (workerEnded() || std::chrono::steady_clock::now() >= deadline) {
        abandoned = handleReadSpecificsTimeout();
        break;
      }
      threading::checkInterruption();
    }
  } catch (...) {
    // The tree must not be written once the reader has left.
    std::lock_guard<std::mutex> lock(readMutex_);
    readTask_ = std::packaged_task<void()>();
    throw;
  }
  // A withdrawn task has broken its promise, so done.get() would throw here.
  if (abandoned) {
    // The worker ended before it served the read.
    takeSweepLeftByError(out);
    return;
  }
  // Raises in the reader whatever readBody() threw on the worker.
  done.get();
}

bool WmbSweeper::workerEnded() const { return !isRunning() || (isStopped() && endedByError()); }

// True when the read was withdrawn because the worker has ended, false when it was served after
// all. With a live worker it withdraws the read and throws.
bool WmbSweeper::handleReadSpecificsTimeout() {
  {
    std::lock_guard<std::mutex> lock(readMutex_);
    if (!readTask_.valid()) {
      // Served while the deadline passed.
      return false;
    }
    readTask_ = std::packaged_task<void()>();
  }
  if (!workerEnded()) {
    BOOST_THROW_EXCEPTION(QVAPIException("Timeout while reading the " + moduleName_ + " results."));
  }
  logging::LogRecord(logging::debug) << "Timeout while reading the " << moduleName_
                                     << " results, the execution thread exited during the "
                                        "operation.";
  return true;
}

std::optional<std::shared_ptr<ModuleSigInfo>> WmbSweeper::onSubscribe(const PathSignalPair& pair,
                                                                      bool internal) {
  // Internal subscriptions do not add a path to the sweep.
  if (!internal) {
    nodes_.addSubscribedPath(pair.toString());
  }
  return std::shared_ptr<ModuleSigInfo>();
}

void WmbSweeper::onUnsubscribe(const PathSignalPair& pair, std::shared_ptr<ModuleSigInfo>&,
                               bool) {
  const std::string path = pair.toString();
  // The root wildcard drops the whole list, whichever paths were subscribed one by one.
  if (isRootWildcard(path)) {
    nodes_.clearSubscribedPaths();
  } else {
    nodes_.removeSubscribedPath(path);
  }
}

void WmbSweeper::saveHook(const std::string& fileName) { requestSave(fileName); }

void WmbSweeper::saveResultsHook(const PathNodeMap& results, const std::string& fileName,
                                 const SaveSettings& settings, const DeviceType& deviceType) {
  moduleSave_->saveResults(results, fileName, settings, deviceType);
}

bool WmbSweeper::doChangedSince(std::uint64_t& lastTimestamp) {
  return changedSince(lastTimestamp, timestamp_);
}

}  // namespace qvn
