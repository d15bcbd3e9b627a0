#include "nodedata/sample_loss_detector.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "foundation/logging/log_record.hpp"
#include "foundation/time/time_utils.hpp"

namespace qvn {
namespace {

// Steps judged as a whole at the junction deviate from 16 ticks on, steps
// inside an event from 17 ticks on.
constexpr std::uint64_t kJunctionTolerance = 15;
constexpr std::uint64_t kInnerTolerance = 16;
// A step yields at most this many spacings, so at most one less missing sample.
constexpr std::uint64_t kMaxFillSpacings = 10000;

// |step - spacing| read as a signed distance.
std::uint64_t deviation(std::uint64_t spacing, std::uint64_t step) {
  const std::int64_t delta = timestampDelta(spacing, step);
  return delta < 0 ? 0 - static_cast<std::uint64_t>(delta) : static_cast<std::uint64_t>(delta);
}

// Whether `timestamp` lies a whole number of spacings after `previous`.
bool onGrid(std::uint64_t previous, std::uint64_t timestamp, std::uint64_t spacing) {
  return timestampDelta(previous, timestamp) >= 0 && (timestamp - previous) % spacing == 0;
}

}  // namespace

std::uint64_t SampleLossDetector::resumeFrom(std::uint64_t lastKept, std::uint64_t timestamp,
                                             ChunkStatus& status, bool& shifted) const {
  shifted = false;
  const std::uint64_t spacing = status.mindelta;
  if (!hasOffGridTimestamp || spacing == 0 || onGrid(lastKept, timestamp, spacing) ||
      !onGrid(offGridTimestamp, timestamp, spacing)) {
    return lastKept;
  }
  shifted = true;
  status.invalidtimestamp = true;
  return offGridTimestamp;
}

std::vector<std::uint64_t> SampleLossDetector::detect(const StampView& timestamps,
                                                      ChunkStatus& status, EarlierGap* earlier) {
  if (timestamps.empty()) {
    return {};
  }
  const std::uint64_t first = timestamps.front();
  const std::uint64_t last = timestamps.back();
  const std::uint64_t steps = timestamps.size() - 1;
  const bool gapPending = hasPendingGap && hasLastTimestamp && pendingGapEnd == lastTimestamp &&
                          status.deviationPending;
  const std::uint64_t earlierGapStart = pendingGapStart;
  hasPendingGap = false;
  bool earlierGapConfirmed = false;
  // The newest step judged as deviating, for a gap left pending at the end.
  bool deviated = false;
  const auto judge = [&](bool regular, std::uint64_t from, std::uint64_t to) {
    const bool pendingBefore = status.deviationPending;
    judgeStep(regular, to - from, status);
    if (!pendingBefore && status.deviationPending) {
      deviated = true;
      pendingGapStart = from;
      pendingGapEnd = to;
    }
  };
  if (status.detectSampleLoss || status.fillMissingSamples) {
    if (hasLastTimestamp && lastTimestamp > first) {
      logIllegalTimestamp(first, lastTimestamp);
    } else if (hasLastTimestamp && status.mindelta == 0) {
      status.mindelta = first - lastTimestamp;
    } else if (hasLastTimestamp) {
      const std::uint64_t lossesBefore = confirmedLosses;
      judge(deviation(status.mindelta, first - lastTimestamp) <= kJunctionTolerance,
            lastTimestamp, first);
      earlierGapConfirmed = gapPending && confirmedLosses != lossesBefore;
    }
    if (steps > 0) {
      if (status.mindelta == 0) {
        status.mindelta = timestamps[1] - first;
      }
      if (status.mindelta * steps == last - first) {
        judge(true, first, last);
      } else {
        for (std::size_t i = 1; i < timestamps.size(); ++i) {
          const std::uint64_t step = timestamps[i] - timestamps[i - 1];
          judge(deviation(status.mindelta, step) <= kInnerTolerance, timestamps[i - 1],
                timestamps[i]);
        }
      }
    }
  }
  std::vector<std::uint64_t> missing;
  const bool filling =
      status.fillMissingSamples && status.dataloss && status.mindelta != 0 && !status.ratechange;
  if (filling && earlierGapConfirmed && earlier != nullptr) {
    *earlier = EarlierGap{earlierGapStart, lastTimestamp, true};
  }
  if (status.fillMissingSamples && status.dataloss && status.mindelta != 0) {
    if (status.ratechange) {
      status.invalidtimestamp = true;
    } else if (hasLastTimestamp && lastTimestamp <= first) {
      fillSteps(timestamps, 0, lastTimestamp, status, missing);
    } else {
      // After a junction going backwards (already reported) the stream
      // starts afresh from its first new timestamp.
      fillSteps(timestamps, 1, first, status, missing);
    }
  }
  // Without a fill now, a deviating last step can only be filled once the
  // next call shows it was a gap.
  hasPendingGap = status.fillMissingSamples && !filling && status.deviationPending && deviated &&
                  pendingGapEnd == last;
  lastTimestamp = last;
  hasLastTimestamp = true;
  return missing;
}

std::vector<std::uint64_t> SampleLossDetector::fillFrom(const StampView& timestamps,
                                                        std::size_t first, std::uint64_t previous,
                                                        ChunkStatus& status) const {
  std::vector<std::uint64_t> missing;
  fillSteps(timestamps, first, previous, status, missing);
  return missing;
}

void SampleLossDetector::checkBlock(std::uint64_t start, std::uint64_t spacing,
                                    std::uint64_t count, ChunkStatus& status) {
  if (count == 0) {
    return;
  }
  if (status.detectSampleLoss) {
    if (hasLastTimestamp && lastTimestamp + spacing != start) {
      status.dataloss = true;
      status.blockloss = true;
      ++confirmedLosses;
    }
    if (status.mindelta != 0 && status.mindelta != spacing) {
      status.deviationPending = false;
      status.ratechange = true;
    }
    status.mindelta = spacing;
  }
  lastTimestamp = start + spacing * (count - 1);
  hasLastTimestamp = true;
}

void SampleLossDetector::judgeStep(bool regular, std::uint64_t step, ChunkStatus& status) {
  if (regular) {
    if (status.deviationPending) {
      // A single deviation followed by a regular step was a gap.
      status.deviationPending = false;
      status.dataloss = true;
      status.blockloss = true;
      ++confirmedLosses;
    }
  } else if (!status.deviationPending) {
    status.deviationPending = true;
  } else {
    // Two deviations in a row: the second step is the new spacing.
    status.deviationPending = false;
    status.mindelta = step;
    status.ratechange = true;
  }
}

void SampleLossDetector::fillSteps(const StampView& timestamps, std::size_t first, std::uint64_t previous, ChunkStatus& status,
                                   std::vector<std::uint64_t>& missing) {
  for (std::size_t i = first; i < timestamps.size(); ++i) {
    fillMissingTimestamps(timestamps[i], previous, status, missing, i);
    previous = timestamps[i];
  }
}

void fillMissingTimestamps(std::uint64_t current, std::uint64_t previous, ChunkStatus& status,
                           std::vector<std::uint64_t>& missing, std::uint64_t index) {
  const std::uint64_t spacing = status.mindelta;
  if (spacing == 0) {
    return;
  }
  const std::uint64_t step = current - previous;
  // A step backwards would read as a huge forward step: never a gap to fill.
  // A counter that wraps past 2^64 still steps forward.
  if (timestampDelta(previous, current) < 0 || step % spacing != 0) {
    status.invalidtimestamp = true;
    BOOST_THROW_EXCEPTION(detail::InvalidTimeDeltaException(missing, index));
  }
  const std::uint64_t spacings = std::min(step / spacing, kMaxFillSpacings);
  for (std::uint64_t j = 1; j < spacings && missing.size() < kMaxMissingTimestamps; ++j) {
    missing.push_back(previous + j * spacing);
  }
}

void updateContinuousTime(ChunkStatus& status, std::uint64_t timestamp) {
  if (timestamp < status.continuousTime) {
    logIllegalTimestamp(timestamp, status.continuousTime);
  }
  status.continuousTime = timestamp;
}

void logIllegalTimestamp(std::uint64_t newTimestamp, std::uint64_t lastTimestamp) {
  char text[64];
  std::snprintf(text, sizeof(text), "0x%016" PRIx64 " < 0x%016" PRIx64, newTimestamp,
                lastTimestamp);
  logging::LogRecord(logging::warning) << "Illegal timestamp " << text << " (last) detected.";
}

}  // namespace qvn
