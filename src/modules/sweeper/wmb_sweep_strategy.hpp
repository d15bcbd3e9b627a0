#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>

#include "foundation/threading/task_queue.hpp"
#include "modules/sweeper/data_stream.hpp"
#include "modules/sweeper/sweep_result_tree.hpp"
#include "modules/sweeper/wmb_node_data_processing.hpp"

// How the WMB sweeper measures one sweep: a strategy builds the chain from
// the module's session to the statistics sink and polls, one poll task per
// work step of the module, until every grid point is measured. Module
// thread only.

namespace qvn {

class ChunkNameGenerator;
class ClientSession;

using WmbTaskQueue = std::deque<std::unique_ptr<threading::Task>>;

class WmbSweepStrategy {
 public:
  virtual ~WmbSweepStrategy() = default;
  // Always after stop(); the plan and parameters outlive the sweep.
  virtual void start(const ConstWmbSweeperParameters& plan, WmbSweeperParameters& parameters) = 0;
  virtual void stop() = 0;
};

class StatisticsSink {
 public:
  virtual ~StatisticsSink() = default;
  virtual void onStatistics(const NodePath& path, const NodeStatistics& statistics) = 0;
};

// One poll of the session per run; queues its successor while points remain.
class PollSource : public threading::Task {
 public:
  struct Stage {
    ClientSession* session;
    std::shared_ptr<data_stream::SourceDefinition<NodeDataPtr>> output;
    std::uint64_t pollTimeout;
  };
  PollSource(Stage stage, WmbTaskQueue& queue, const std::uint64_t& remainingPoints);
  void run() override;

 private:
  Stage stage_;
  WmbTaskQueue& queue_;
  const std::uint64_t& remainingPoints_;
};

// The far end of the chain: collects one statistics item per subscribed path
// for the current point, hands them on in path order and moves the sweep on.
class WmbliStatisticsSink {
 public:
  WmbliStatisticsSink(std::uint64_t expectedCount, StatisticsSink& sink,
                      std::uint64_t& remainingPoints, std::unique_ptr<GridPointStepper> stepper);
  void operator()(StatisticsItem item);

 private:
  std::map<std::string, StatisticsItem> pending_;
  std::uint64_t expectedCount_;
  StatisticsSink& sink_;
  std::uint64_t& remainingPoints_;
  std::unique_ptr<GridPointStepper> stepper_;
};

class WmbliSweepStrategy : public WmbSweepStrategy {
 public:
  WmbliSweepStrategy(ClientSession& session, WmbTaskQueue& queue, StatisticsSink& sink);
  ~WmbliSweepStrategy() override;
  void start(const ConstWmbSweeperParameters& plan, WmbSweeperParameters& parameters) override;
  void stop() override;
  std::uint64_t remainingPoints() const { return remainingPoints_; }

 private:
  std::uint64_t remainingPoints_ = 0;
  ClientSession& session_;
  WmbTaskQueue& queue_;
  StatisticsSink& sink_;
  data_stream::ScopedConnection pipeline_;
};

// The centre frequency the current grid point sets, carried from point to
// point; NaN until a point sets one.
class CenterFrequencyTracker {
 public:
  CenterFrequencyTracker(const ConstWmbSweeperParameters& plan, WmbSweeperParameters& parameters);
  double centerFrequency() const { return centerFrequency_; }

 private:
  void onGridPointIndex(std::uint64_t index);

  const ConstWmbSweeperParameters& plan_;
  double centerFrequency_;
  ScopedSubscription subscription_;
};

// Adds the point's context to each path's statistics and stores the point.
class WmbSweeperStatisticsSink : public StatisticsSink {
 public:
  WmbSweeperStatisticsSink(const ConstWmbSweeperParameters& plan, WmbSweeperParameters& parameters,
                           ChunkNameGenerator& names);
  void onStatistics(const NodePath& path, const NodeStatistics& statistics) override;
  // The record stored with the statistics.
  SweepPointRecord pointRecord(const NodePath& path, const NodeStatistics& statistics) const;
  SweepResultTree& results() { return results_; }

 private:
  const ConstWmbSweeperParameters& plan_;
  WmbSweeperParameters& parameters_;
  SweepResultTree results_;
  CenterFrequencyTracker centerFrequency_;
};

}  // namespace qvn
