#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "foundation/exception.hpp"
#include "nodedata/chunk_status.hpp"

namespace qvn {

// Missing timestamps collected in one vector at the most: as many records
// as the largest event holds, so that timestamps from a server never make
// filling allocate without bound.
inline constexpr std::size_t kMaxMissingTimestamps = 262144;

namespace detail {

// A timestamp step that cannot be filled: not a whole multiple of the
// spacing, or going backwards. Carries the missing timestamps collected
// before it and the index of the timestamp whose step failed.
class InvalidTimeDeltaException : public Exception {
 public:
  InvalidTimeDeltaException(std::vector<std::uint64_t> missingTimestamps, std::uint64_t index)
      : missingTimestamps(std::move(missingTimestamps)), index(index) {}

  std::vector<std::uint64_t> missingTimestamps;
  std::uint64_t index;
};

}  // namespace detail

// The timestamps of a run of records, read where they lie: every `stride`
// bytes from `first`, each record starting with its timestamp.
class StampView {
 public:
  StampView(const std::uint8_t* first, std::size_t stride, std::size_t count)
      : first_(first), stride_(stride), count_(count) {}
  explicit StampView(const std::vector<std::uint64_t>& stamps)
      : StampView(reinterpret_cast<const std::uint8_t*>(stamps.data()), sizeof(std::uint64_t),
                  stamps.size()) {}

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  std::uint64_t operator[](std::size_t index) const {
    std::uint64_t stamp;
    std::memcpy(&stamp, first_ + index * stride_, sizeof(stamp));
    return stamp;
  }
  std::uint64_t front() const { return (*this)[0]; }
  std::uint64_t back() const { return (*this)[count_ - 1]; }

 private:
  const std::uint8_t* first_;
  std::size_t stride_;
  std::size_t count_;
};

// Finds lost and re-spaced samples of a stream from its timestamps alone,
// with the spacing and the findings kept in a ChunkStatus. The detector
// keeps the newest timestamp it has taken in and counts the gaps it has
// confirmed, so that callers can tell a new loss from one found earlier.
struct SampleLossDetector {
  std::uint64_t lastTimestamp = 0;
  bool hasLastTimestamp = false;
  std::uint64_t confirmedLosses = 0;
  // The newest record dropped as off the grid while no record has been kept
  // after it: a stream whose phase shifted goes on from there.
  std::uint64_t offGridTimestamp = 0;
  bool hasOffGridTimestamp = false;
  // The deviating step that ended the last call while filling and was left
  // unfilled there: if the next call shows it was a gap, its fill records
  // belong before the record at its end.
  std::uint64_t pendingGapStart = 0;
  std::uint64_t pendingGapEnd = 0;
  bool hasPendingGap = false;

  // A gap between two records already taken in, confirmed by a later call.
  struct EarlierGap {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    bool found = false;
  };

  // Judges the steps of `timestamps` (arrival order) when detection or
  // filling is on, and with filling on after a loss returns the timestamps
  // of the missing samples, ascending. Throws InvalidTimeDeltaException at
  // the first step that cannot be filled, without taking the timestamps in.
  // A first timestamp before the last one is reported and neither judged
  // nor filled from it. When the step that ended the previous call was left
  // unfilled and this call confirms it as a gap while filling applies, it is
  // reported in `earlier` (when given) for the caller to fill.
  std::vector<std::uint64_t> detect(const StampView& timestamps, ChunkStatus& status,
                                    EarlierGap* earlier = nullptr);
  std::vector<std::uint64_t> detect(const std::vector<std::uint64_t>& timestamps,
                                    ChunkStatus& status) {
    return detect(StampView(timestamps), status);
  }
  // Missing timestamps of the steps from `previous` to timestamps[first] and
  // on to the end, for resuming after a step that could not be filled
  // (thrown as by detect, with the index into `timestamps`).
  std::vector<std::uint64_t> fillFrom(const StampView& timestamps, std::size_t first, std::uint64_t previous,
                                      ChunkStatus& status) const;
  // Where a record at `timestamp` after a dropped one is measured from: the
  // last record kept while it lies on that one's grid, else the dropped
  // record when on its grid (the phase shifted: flagged, and true returned in
  // `shifted`), else the last record kept (it is dropped in turn).
  std::uint64_t resumeFrom(std::uint64_t lastKept, std::uint64_t timestamp, ChunkStatus& status,
                           bool& shifted) const;
  // Checks one block of `count` samples `spacing` apart from `start`.
  void checkBlock(std::uint64_t start, std::uint64_t spacing, std::uint64_t count,
                  ChunkStatus& status);

 private:
  // Updates the status for one step judged regular or deviating.
  void judgeStep(bool regular, std::uint64_t step, ChunkStatus& status);
  // Appends the missing timestamps of the steps up to each timestamp from
  // index `first` on, the first step starting at `previous`.
  static void fillSteps(const StampView& timestamps, std::size_t first,
                        std::uint64_t previous, ChunkStatus& status,
                        std::vector<std::uint64_t>& missing);
};

// Appends to `missing` the timestamps between `previous` and `current` at
// the status's spacing (at most 9,999, and none once `missing` holds
// kMaxMissingTimestamps). A step that is not a whole multiple
// of the spacing, or goes backwards, sets invalidtimestamp and throws
// InvalidTimeDeltaException with `missing` and `index`.
void fillMissingTimestamps(std::uint64_t current, std::uint64_t previous, ChunkStatus& status,
                           std::vector<std::uint64_t>& missing, std::uint64_t index);

// Sets continuousTime, warning first when `timestamp` lies before it.
void updateContinuousTime(ChunkStatus& status, std::uint64_t timestamp);

// Warns "Illegal timestamp 0x<new> < 0x<last> (last) detected.".
void logIllegalTimestamp(std::uint64_t newTimestamp, std::uint64_t lastTimestamp);

}  // namespace qvn
