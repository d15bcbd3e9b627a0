#pragma once

#include <cstdint>

#include "modules/sweeper/event_statistics.hpp"

// The general sweeper's statistics entry of one node, per value type of the
// node's samples. Instantiated in the library for double, std::int64_t,
// CoreCounterSample, CoreAuxInSample, CoreDemodSample and
// CoreImpedanceSample, which are averaged, and for CorePwaWave,
// CoreScopeWave, CoreDioSample, std::string, CoreString, CoreTreeChange,
// CoreAsyncReply and CoreVectorData, which are not: their entries never
// complete a point.

namespace qvn {

template <class T>
class BasicEventStatistics : public EventStatistics {
 public:
  // Starts with fresh statistics.
  BasicEventStatistics(bool timestamped, std::uint64_t deviceIndex, std::uint64_t unitIndex,
                       bool unwrapPhase);

  // Fresh statistics of T's kind (0 scalar, 1 demodulator, 3 auxiliary
  // input as the scalar statistic of channel 0, 4 impedance), with a fresh
  // phase unwrapper where unwrapPhase() asks for one.
  void reset() override;

  // Before each value from eventPosition() on: when sampleCount() has reached
  // `requiredCount`, stores that value's index as the event position and
  // returns true. Timestamped samples are taken when stamped after
  // `settledAfter` and move lastTimestamp() to their stamp (a NaN double is
  // neither taken nor moves it; a demodulator or impedance sample with a NaN
  // part is not taken but moves it). Plain values (codes 1 and 2) are taken
  // while lastTimestamp() is after `settledAfter`. An event that does not
  // complete the point leaves lastTimestamp() at least at the stamp of the
  // sample at the event position. Throws std::bad_variant_access when the
  // statistics are of another kind, QVAPIException for an event whose value
  // type is not T's.
  bool accumulate(const QVEvent& event, std::uint64_t settledAfter,
                  std::uint64_t requiredCount) override;
};

}  // namespace qvn
