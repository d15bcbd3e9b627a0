#pragma once

#include <cstdint>

#include "nodedata/sweep_point_statistics.hpp"

struct QVEvent;

// The statistics a sweeper keeps for one subscribed node while it waits for
// the samples of a grid point, and where that accumulation stands.

namespace qvn {

// The statistics of one node at one grid point, in the shape of its samples:
// 0 scalar, 1 demodulator, 2 WMB demodulator vector, 3 auxiliary input (the
// WMB sweeper never makes it), 4 impedance.
using NodeStatistics = SweepPointStatistics;

// Base of the per-value-type accumulators. Owned and used by the module
// thread only. Per grid point the sweeper calls accumulate with every event
// of the node until it returns true, stores the point, calls reset, advances
// gridIndex and sets eventPosition back to 0.
class EventStatistics {
 public:
  EventStatistics(bool timestamped, std::uint64_t deviceIndex, std::uint64_t channelIndex,
                  bool unwrapPhase);
  virtual ~EventStatistics() = default;

  // Replaces the statistics by fresh ones of the subclass's kind.
  virtual void reset() = 0;
  // Takes the event's samples stamped after `settledAfter`, from
  // eventPosition on, until `requiredCount` are held; true when they are.
  // This base takes nothing and returns false.
  virtual bool accumulate(const QVEvent& event, std::uint64_t settledAfter,
                          std::uint64_t requiredCount);

  // The samples taken so far: the count of the active kind's first statistic.
  // Throws std::bad_variant_access when the statistics are valueless.
  std::uint64_t sampleCount() const;

  const NodeStatistics& statistics() const { return statistics_; }
  std::uint64_t lastTimestamp() const { return lastTimestamp_; }
  void setLastTimestamp(std::uint64_t timestamp) { lastTimestamp_ = timestamp; }
  std::uint64_t gridIndex() const { return gridIndex_; }
  void setGridIndex(std::uint64_t index) { gridIndex_ = index; }
  std::uint64_t eventPosition() const { return eventPosition_; }
  void setEventPosition(std::uint64_t position) { eventPosition_ = position; }
  bool timestamped() const { return timestamped_; }
  bool unwrapPhase() const { return unwrapPhase_; }
  std::uint64_t deviceIndex() const { return deviceIndex_; }
  std::uint64_t channelIndex() const { return channelIndex_; }

 protected:
  NodeStatistics statistics_;
  std::uint64_t lastTimestamp_ = 0;

 private:
  bool timestamped_;
  bool unwrapPhase_;
  std::uint64_t deviceIndex_;
  std::uint64_t channelIndex_;
  std::uint64_t gridIndex_ = 0;
  std::uint64_t eventPosition_ = 0;
};

}  // namespace qvn
