/*
 * Measures one sweep as a chain: a poll of the session feeds the per-device filter, then one
 * processor per subscribed path, then a sink that collects the point. Once that sink has an item
 * for each path, it hands them on, counts the point off and has the stepper write the next one, so
 * the arriving data drives the grid forward. The poll task and the collecting sink hold references
 * to the strategy's count of remaining points, and polling ends when it is 0. Behind the chain,
 * each path's statistics are joined with the settings of the point and stored.
 */
#include "modules/sweeper/wmb_sweep_strategy.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <utility>

#include "foundation/exception_text.hpp"
#include "modules/sweeper/demodulator_frequencies.hpp"
#include "modules/sweeper/device_paths.hpp"
#include "paths/device_serial.hpp"
#include "session/client_command.hpp"
#include "session/client_session.hpp"

namespace qvn {
namespace {

constexpr double kNoValue = std::numeric_limits<double>::quiet_NaN();

}  // namespace

PollSource::PollSource(Stage stage, WmbTaskQueue& queue, const std::uint64_t& remainingPoints)
    : stage_(std::move(stage)), queue_(queue), remainingPoints_(remainingPoints) {}

// The push can run the chain down to the sink that counts off the last point, so the remaining
// points are tested after it. The successor takes stage_ by move, which leaves this task good for
// one run.
void PollSource::run() {
  PollNodeData poll(stage_.pollTimeout);
  stage_.session->processCommand(poll);
  if (auto data = poll.takeNodeData()) {
    stage_.output->push(std::move(data));
  }
  if (remainingPoints_ != 0) {
    queue_.push_back(std::make_unique<PollSource>(std::move(stage_), queue_, remainingPoints_));
  }
}

WmbliStatisticsSink::WmbliStatisticsSink(std::uint64_t expectedCount, StatisticsSink& sink,
                                         std::uint64_t& remainingPoints,
                                         std::unique_ptr<GridPointStepper> stepper)
    : expectedCount_(expectedCount),
      sink_(sink),
      remainingPoints_(remainingPoints),
      stepper_(std::move(stepper)) {}

// A path that emits again before the point is complete replaces its earlier item. With paths A and
// B, the items A, A, B give sizes 1, 1, 2, so the third completes the point with the second A.
// Items that arrive after the last point are dropped.
void WmbliStatisticsSink::operator()(StatisticsItem item) {
  if (remainingPoints_ == 0) {
    return;
  }
  const std::string key = item.first.str();
  pending_.insert_or_assign(key, std::move(item));
  if (pending_.size() < expectedCount_) {
    return;
  }
  // The statistics go out before the stepper advances, because the receiver reads the current grid
  // index for its record.
  const auto ready = std::move(pending_);
  pending_.clear();
  for (const auto& entry : ready) {
    sink_.onStatistics(entry.second.first, entry.second.second);
  }
  --remainingPoints_;
  stepper_->advance();
}

WmbliSweepStrategy::WmbliSweepStrategy(ClientSession& session, WmbTaskQueue& queue,
                                       StatisticsSink& sink)
    : session_(session), queue_(queue), sink_(sink) {}

WmbliSweepStrategy::~WmbliSweepStrategy() {
  try {
    // An exception that left the destructor would end the program.
    stop();
  } catch (...) {
    logException(std::current_exception(), "WmbliSweepStrategy dtor");
  }
}

void WmbliSweepStrategy::start(const ConstWmbSweeperParameters& plan,
                               WmbSweeperParameters& parameters) {
  // An empty grid leaves this at 0: the first poll still runs, but queues no successor.
  remainingPoints_ = plan.gridPoints.size();
  PollSource::Stage poll{&session_,
                         std::make_shared<data_stream::SourceDefinition<NodeDataPtr>>(),
                         plan.pollTimeout};
  auto filtered = makeMultiDeviceNodeDataSync(poll.output->source(), plan, parameters, session_);
  // The filter already exists here, before the stepper's constructor writes point 0 and sets the
  // index.
  auto sink = std::make_shared<WmbliStatisticsSink>(
      plan.subscribedPaths.size(), sink_, remainingPoints_,
      std::make_unique<GridPointStepper>(session_, plan, parameters));
  data_stream::NodeDataPathDispatcher dispatcher;
  for (const std::string& path : plan.subscribedPaths) {
    auto statistics =
        makeWmbliNodeDataProcessor(dispatcher.sourceFor(path), path, plan, parameters);
    filtered.keepAlive().push_front(
        std::make_shared<data_stream::ScopedConnection>(statistics.connect(std::ref(*sink))));
  }
  // The connections hold the sink by std::ref and do not own it, so the pipeline has to keep it
  // alive after start() returns.
  filtered.keepAlive().push_front(sink);
  pipeline_ = filtered.connect(std::move(dispatcher));
  queue_.push_back(std::make_unique<PollSource>(std::move(poll), queue_, remainingPoints_));
}

// The queue is left as it is, so the caller has to clear it of tasks from the old chain.
void WmbliSweepStrategy::stop() {
  remainingPoints_ = 0;
  pipeline_ = data_stream::ScopedConnection();
}

CenterFrequencyTracker::CenterFrequencyTracker(const ConstWmbSweeperParameters& plan,
                                               WmbSweeperParameters& parameters)
    : plan_(plan),
      centerFrequency_(kNoValue),
      subscription_(parameters.gridPointIndex.subscribe(
          [this](const std::uint64_t& index) { onGridPointIndex(index); }, 0)) {}

// A centre frequency wins over an RF path setting, and a point with neither keeps the value
// before. If point 0 sets 2e9 and point 1 only an offset, point 1 also reports 2e9. An index past
// the last point changes nothing.
void CenterFrequencyTracker::onGridPointIndex(std::uint64_t index) {
  if (index >= plan_.gridNodeAssignments.size()) {
    return;
  }
  const auto& assignments = plan_.gridNodeAssignments[index];
  for (const NodeAssignment& assignment : assignments) {
    if (parseCenterFrequencyChannel(assignment.path)) {
      centerFrequency_ = std::get<double>(assignment.value);
      return;
    }
  }
  for (const NodeAssignment& assignment : assignments) {
    // The path without the synthesizer: the signal is at its offset alone.
    if (parseRfPathChannel(assignment.path) && std::get<std::int64_t>(assignment.value) == 0) {
      centerFrequency_ = 0;
      return;
    }
  }
}

WmbSweeperStatisticsSink::WmbSweeperStatisticsSink(const ConstWmbSweeperParameters& plan,
                                                   WmbSweeperParameters& parameters,
                                                   ChunkNameGenerator& names)
    : plan_(plan), parameters_(parameters), results_(names), centerFrequency_(plan, parameters) {}

// Has to run while the index still names the measured point, as at() throws for an index past the
// grid. The bandwidth stays NaN for a path that is no demodulator sample path or has no entry in
// the properties.
SweepPointRecord WmbSweeperStatisticsSink::pointRecord(const NodePath& path,
                                                       const NodeStatistics& statistics) const {
  const DeviceSerial serial = DeviceSerial::fromPath(path.str());
  const std::uint64_t index = parameters_.gridPointIndex.get();
  SweepPointRecord record;
  record.timeBase = requireTimeBase(plan_.deviceInfo.timeBase(serial), serial);
  record.gridValue = plan_.gridPoints.at(index);
  record.bandwidth = kNoValue;
  if (const auto demodulator = parseDemodulatorSamplePath(path.str())) {
    const auto& properties = parameters_.demodulatorProperties.get();
    const auto found = properties.find({serial, DemodulatorIndex(*demodulator)});
    if (found != properties.end()) {
      record.bandwidth = found->second.bandwidth;
      record.timeConstant = found->second.timeConstant;
      record.measuredTimeConstant = found->second.timeConstant;
    }
  }
  const double settling = parameters_.settlingTime.get();
  const std::uint64_t settled = parameters_.settledTimestamp.get();
  record.settlingTime = settling;
  record.setTimestamp = settled;
  if (plan_.deviceInfo.deviceType(serial).isWmbliModel()) {
    record.centerFrequency = centerFrequency_.centerFrequency();
  }
  record.lastSampleTimestamp = parameters_.latestTimestamp.get();
  // Held at the 64-bit maximum instead of wrapping. A time base of 0.25 s and a wait of 1 s give 4
  // ticks, so a point set at 1000 is settled at 1004.
  const std::uint64_t ticks = settlingTicks(settling, record.timeBase);
  record.settledTimestamp = ticks > std::numeric_limits<std::uint64_t>::max() - settled
                                ? std::numeric_limits<std::uint64_t>::max()
                                : settled + ticks;
  record.gridSize = plan_.gridPoints.size();
  // With scan 1 this is the rank by value, not the order of measurement: in the grid 1, 100, 10
  // the point at index 1 gets 2. Equal values share a rank.
  record.gridIndex = plan_.scan == 1 ? static_cast<std::uint64_t>(std::count_if(
                                           plan_.gridPoints.begin(), plan_.gridPoints.end(),
                                           [&](double v) { return v < record.gridValue; }))
                                     : index;
  record.scanMode = static_cast<int>(plan_.scan);
  record.bandwidthMode = static_cast<int>(plan_.bandwidthControl);
  const std::size_t kind = statistics.index();
  // These are positions among the alternatives of NodeStatistics, so reordering them changes the
  // result.
  record.demodulatorKind = kind == 1 || kind == 2 || kind == 4;
  record.sinc = false;
  record.unwrap = plan_.phaseUnwrap;
  return record;
}

void WmbSweeperStatisticsSink::onStatistics(const NodePath& path,
                                            const NodeStatistics& statistics) {
  results_.addPoint(path.str(), statistics, pointRecord(path, statistics));
}

}  // namespace qvn
