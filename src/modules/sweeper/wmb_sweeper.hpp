#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "modules/framework/basic_core_module.hpp"
#include "modules/sweeper/wmb_sweep_strategy.hpp"
#include "modules/sweeper/wmb_sweeper_nodes.hpp"
#include "modules/save/module_save.hpp"

namespace qvn {

// The sweeper of the WMB and DZN lock-ins. A strategy measures the sweep in
// tasks that the work step runs one at a time; the module follows the sweep
// through the grid-point index and the latest time stamp, counts loops and
// serves reads through a task the worker runs under a deadline.
class WmbSweeper : public BasicCoreModule {
 public:
  using StrategyMaker = std::function<std::unique_ptr<WmbSweepStrategy>(
      ClientSession&, WmbTaskQueue&, StatisticsSink&)>;

  // Without a maker the strategy is the lock-ins' own.
  WmbSweeper(const std::string& name, threading::ExceptionCarrier& carrier, ClientSession& session,
             const std::string& baseDirectory, const std::string& saveText,
             const StrategyMaker& makeStrategy = {});
  ~WmbSweeper() override;

  // Tests shorten the read's deadline; call before the module is used.
  void setReadTimeout(std::chrono::nanoseconds timeout) { readTimeout_ = timeout; }

 protected:
  void onStart() override;
  void run() override;
  void readSpecifics(PathNodeMap& out) override;
  bool keepsResultsAfterEnd() const override { return true; }
  std::optional<std::shared_ptr<ModuleSigInfo>> onSubscribe(const PathSignalPair& pair,
                                                            bool internal) override;
  void onUnsubscribe(const PathSignalPair& pair, std::shared_ptr<ModuleSigInfo>& handler,
                     bool internal) override;
  void onExecute() override;
  void saveHook(const std::string& fileName) override;
  void saveResultsHook(const PathNodeMap& results, const std::string& fileName,
                       const SaveSettings& settings, const DeviceType& deviceType) override;

 private:
  double doProgress() override { return progress_; }
  bool doChangedSince(std::uint64_t& lastTimestamp) override;

  void onParameterChange();
  void onGridPointIndex(std::uint64_t index);
  void readBody(PathNodeMap& out);
  void runPendingRead();
  // Once an error ended the worker: raises that error if no call has raised
  // it yet, else hands over the sweep as it stands. False while the worker
  // may still serve reads.
  bool takeSweepLeftByError(PathNodeMap& out);
  // The worker's loop has ended, or an error is ending it: it runs no
  // pending read any more.
  bool workerEnded() const;
  // Takes the pending read out so that the worker never runs it; throws
  // unless the worker has ended. False when the read was served meanwhile.
  bool handleReadSpecificsTimeout();
  LazyDeviceType firstDeviceType();

  const std::string moduleName_;
  // Written by the parameters' callback, which already runs while they are
  // declared.
  bool restart_ = true;
  // An execute came: the restart opens the run's own chunks.
  bool newRun_ = false;
  std::uint64_t loopCount_ = 0;
  std::atomic<double> progress_{0.0};
  std::atomic<std::uint64_t> timestamp_{0};
  std::chrono::nanoseconds readTimeout_{std::chrono::seconds(8)};
  WmbSweeperNodes nodes_;
  WmbSweeperStatisticsSink sink_;
  std::mutex readMutex_;
  std::packaged_task<void()> readTask_;
  WmbTaskQueue queue_;
  std::unique_ptr<WmbSweepStrategy> strategy_;
  ScopedSubscription progressSubscription_;
  ScopedSubscription timestampSubscription_;
  ScopedSubscription gridPointSubscription_;
  std::unique_ptr<ModuleSave> moduleSave_;
};

}  // namespace qvn
