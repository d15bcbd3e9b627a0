/*
 * Turns the time-stamped samples of one node into the evenly spaced columns of one trigger row.
 * The visit overloads hand their node to resample, which either copies samples that already lie on
 * the grid or works out a value per column from the samples around it. Both ways walk the chunks
 * in order with a column counter that only grows, so chunks and samples must be sorted by time.
 * Columns passed over keep the NaN values the row was made with.
 */
#include "modules/daq/data_resampler.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/exception.hpp"
#include "foundation/logging/log_record.hpp"
#include "nodedata/qv_data.hpp"
#include "nodedata/select_signal.hpp"
#include "nodedata/value_traits.hpp"

namespace qvn {
namespace {

template <class T, class = void>
struct HasSignals : std::false_type {};
// The call inside decltype is not run: a record type without a fitting selectSignal overload drops
// this specialization and falls back to false instead of failing to compile.
template <class T>
struct HasSignals<T, std::void_t<decltype(selectSignal(std::declval<const T&>(), 0ULL))>>
    : std::true_type {};

// Records without numbered signals give NaN for every index.
template <class T>
double signalOf(const T& record, std::uint64_t index) {
  if constexpr (HasSignals<T>::value) {
    return selectSignal(record, index);
  } else {
    return std::numeric_limits<double>::quiet_NaN();
  }
}

template <class T>
std::uint64_t timeOf(const T& record) {
  return ValueTraits<T>::timestampOf(record);
}

// The first sample at or after `reference`, by the sign of the 64-bit
// difference, so that a window across the clock's wrap stays ordered.
template <class It>
It firstNotBefore(It first, It last, std::uint64_t reference) {
  // The binary search needs samples sorted by time. For a reference of 5, a time of 2^64 - 3 gives
  // a difference of -8 and counts as earlier, as it should across the wrap.
  return std::partition_point(first, last, [reference](const auto& record) {
    return static_cast<std::int64_t>(timeOf(record) - reference) < 0;
  });
}

bool interpolates(std::int32_t gridMode) { return gridMode == 2 || gridMode == 4; }

}  // namespace

// The row, the index list and the frequency are held by reference and must outlive the visit. The
// row needs at least grid.columns columns and a value vector per index, since interpolate does not
// check its size.
DataResampler::DataResampler(NodeTrigMetaData& row, const std::vector<std::uint64_t>& signalIndices,
                             const ResampleGrid& grid, double& lastFrequency)
    : row_(row), signalIndices_(signalIndices), grid_(grid), lastFrequency_(lastFrequency) {
  // A step of 0 could make resample divide by zero in its offset test.
  if (grid_.columnStep == 0) {
    BOOST_THROW_EXCEPTION(QVAPIException(
        "The grid's column step is '0' ticks: the duration is too short for the columns of "
        "the device's clock."));
  }
}

template <class T>
void DataResampler::resample(const qvData<T>& node) {
  const auto& chunks = node.chunks();
  const bool rateChanged = std::any_of(chunks.begin(), chunks.end(),
                                       [](const auto& chunk) { return chunk->ratechange; });
  // Copying needs a constant rate, a spacing equal to the column step and samples in phase with
  // the grid. The signed offset allows for times before the grid: start 1000, step 10 and chunk
  // time 970 give -30, a multiple of 10, so the samples are copied.
  bool exact = !rateChanged && !chunks.empty() && chunks.back()->mindelta == grid_.columnStep;
  if (exact) {
    const auto offset = static_cast<std::int64_t>(chunks.back()->continuousTime - grid_.gridStart);
    exact = offset % static_cast<std::int64_t>(grid_.columnStep) == 0;
  }
  if (exact) {
    copyExact(node);
  } else {
    interpolate(node);
  }
}

template <class T>
void DataResampler::copyExact(const qvData<T>& node) {
  const std::uint64_t step = grid_.columnStep;
  std::uint64_t column = 0;
  std::uint64_t t = grid_.gridStart;
  std::uint64_t taken = 0;
  const std::uint64_t end = grid_.gridStart + grid_.columns * step;
  for (const auto& chunk : node.chunks()) {
    const auto& samples = chunk->samples;
    // Searching from t, the next free column, skips samples of a later chunk that overlap columns
    // already filled.
    const auto first = firstNotBefore(samples.begin(), samples.end(), t);
    const auto last = firstNotBefore(first, samples.end(), end);
    taken += static_cast<std::uint64_t>(last - first);
    for (auto s = first; s != last; ++s) {
      // Moves to the first column at or after the sample. With a start of 100 and a step of 10, a
      // sample at 130 following one at 100 goes to column 3, and columns 1 and 2 stay NaN.
      while (column < grid_.columns && t < timeOf(*s)) {
        ++column;
        t = grid_.gridStart + column * step;
      }
      if (column >= row_.columns()) {
        logging::LogRecord(logging::error)
            << "Out of bound access in exact mode due to sudden step size change. "
            << "This should never happen as the chunk should be removed in this case.";
        break;
      }
      row_.timestamps[column] = timeOf(*s);
      for (std::size_t j = 0; j < signalIndices_.size(); ++j) {
        row_.values[j][column] = signalOf(*s, signalIndices_[j]);
      }
      ++column;
      t = grid_.gridStart + column * step;
    }
  }
  row_.preview = grid_.preview;
  row_.filledCount = taken;
  if (!grid_.preview && taken != grid_.columns) {
    logging::LogRecord(logging::warning) << "Missed samples in on grid sampling. Number of samples: "
                                         << taken << ", cols: " << grid_.columns;
  }
}

template <class T>
void DataResampler::interpolate(const qvData<T>& node) {
  row_.exact = false;
  const std::uint64_t step = grid_.columnStep;
  const std::uint64_t half = step / 2;
  // Starts half a step before the first column unless that would wrap below zero. A start of 1000,
  // a step of 100 and 5 columns give 950 to 1450, with the last column at 1400.
  const std::uint64_t windowStart = grid_.gridStart < half ? grid_.gridStart : grid_.gridStart - half;
  const std::uint64_t windowEnd = windowStart + grid_.columns * step;
  const std::size_t signals = signalIndices_.size();
  const bool linear = interpolates(grid_.gridMode);
  std::uint64_t column = 0;
  // Carried across chunks, so that a column between two chunks can be interpolated from the
  // samples on either side.
  const T* previous = nullptr;
  std::optional<std::uint64_t> smallestSpacing;
  std::uint64_t written = 0;
  std::vector<double> sums(signals);

  const auto write = [&](const auto& valueAt) {
    for (std::size_t j = 0; j < signals; ++j) {
      row_.values[j][column] = valueAt(j);
    }
  };

  for (const auto& chunk : node.chunks()) {
    if (column >= grid_.columns) {
      break;
    }
    std::uint64_t losses = 0;
    const auto& samples = chunk->samples;
    const auto begin = samples.begin();
    const auto end = samples.end();
    auto lo = firstNotBefore(begin, end, windowStart);
    auto hi = firstNotBefore(lo, end, windowEnd);
    // One extra sample at each end of the window gives the outer columns a neighbour to
    // interpolate with.
    if (lo != begin && lo != end) {
      --lo;
    }
    if (hi != begin && hi != end) {
      ++hi;
    }
    auto p = lo;
    while (column < grid_.columns) {
      const std::uint64_t t = grid_.gridStart + column * step;
      std::fill(sums.begin(), sums.end(), 0.0);
      std::uint64_t cellCount = 0;
      std::uint64_t visited = 0;
      for (; p != hi && timeOf(*p) <= t; ++p, ++visited) {
        // Sums start at the fourth sample walked for this column and reach back half a step at
        // most. With a step of 100 and samples every 10, the column at 200 that follows one at 100
        // sums 150 to 200 here and 210 to 240 below, ten in all. Samples every 50 sum nothing
        // here, and the column is interpolated.
        if (visited >= 3 && timeOf(*p) + half >= t) {
          for (std::size_t j = 0; j < signals; ++j) {
            sums[j] += signalOf(*p, signalIndices_[j]);
          }
          if (cellCount == 0) {
            row_.timestamps[column] = timeOf(*p);
          }
          ++cellCount;
        }
        previous = &*p;
      }
      if (p == hi) {
        // The chunk is used up unless its first sample lies beyond the
        // column and an earlier chunk left the sample before it.
        if (begin == end) {
          break;
        }
        // Leaving the loop does not advance the column, so the next chunk tries the same one
        // again. If this chunk lies wholly before the window, its last sample can still serve as
        // left neighbour.
        if (p != begin) {
          if (previous == nullptr && p == end) {
            previous = &samples.back();
          }
          break;
        }
        if (previous == nullptr) {
          break;
        }
      }
      if (previous == nullptr || timeOf(*previous) > t) {
        ++column;
        continue;
      }
      const std::uint64_t spacing = timeOf(*p) - timeOf(*previous);
      // A spacing of at least twice the smallest used so far counts as a gap: after samples 10
      // ticks apart, 20 leaves the column NaN. The first pair passes whatever its width.
      if (smallestSpacing && spacing >= 2 * *smallestSpacing) {
        ++losses;
        ++column;
        continue;
      }
      if (cellCount > 0 && linear) {
        // q runs ahead over the second half of the cell while p stays, because the next column
        // must walk these samples too.
        for (auto q = p; q != hi && timeOf(*q) < t + half; ++q, ++cellCount) {
          for (std::size_t j = 0; j < signals; ++j) {
            sums[j] += signalOf(*q, signalIndices_[j]);
          }
        }
        write([&](std::size_t j) { return sums[j] / static_cast<double>(cellCount); });
      } else {
        const auto along = static_cast<std::int64_t>(t - timeOf(*previous));
        const auto apart = static_cast<std::int64_t>(spacing);
        const T& next = *p;
        if (linear) {
          // With values 2 at time 100 and 6 at time 140, a column at 110 gets 2 + 4 * 0.25 = 3.
          // Equal time stamps give the earlier value.
          const double fraction =
              apart != 0 ? static_cast<double>(along) / static_cast<double>(apart) : 0.0;
          write([&](std::size_t j) {
            const double before = signalOf(*previous, signalIndices_[j]);
            return apart != 0 ? before + (signalOf(next, signalIndices_[j]) - before) * fraction
                              : before;
          });
        } else {
          // A tie goes to the earlier sample: for samples 10 apart, an offset of 5 takes the
          // previous one and 6 the next.
          const T& nearest = along > (apart >> 1) ? next : *previous;
          write([&](std::size_t j) { return signalOf(nearest, signalIndices_[j]); });
        }
        row_.timestamps[column] = t;
      }
      ++written;
      smallestSpacing = smallestSpacing ? std::min(*smallestSpacing, spacing) : spacing;
      ++column;
    }
    if (losses > 0) {
      logging::LogRecord(logging::debug)
          << "DataResampler detected sample loss " << losses << " times.";
    }
  }
  row_.preview = grid_.preview;
  row_.filledCount = written;
}

template <class T>
void DataResampler::takeLastFrequency(const qvData<T>& node) {
  for (const auto& chunk : node.chunks()) {
    // A node without samples leaves the caller's frequency as it was.
    if (!chunk->samples.empty()) {
      lastFrequency_ = chunk->samples.back().frequency;
      return;
    }
  }
}

void DataResampler::visit(qvData<CoreTriggerSample>& node) { resample(node); }
void DataResampler::visit(qvData<CoreCounterSample>& node) { resample(node); }
void DataResampler::visit(qvData<CoreImpedanceSample>& node) {
  resample(node);
  takeLastFrequency(node);
}
void DataResampler::visit(qvData<CoreVectorData>& node) { resample(node); }
void DataResampler::visit(qvData<CoreAsyncReply>& node) { resample(node); }
void DataResampler::visit(qvData<CoreAdvisorWave>& node) { resample(node); }
void DataResampler::visit(qvData<CoreSpectrumWave>& node) { resample(node); }
void DataResampler::visit(qvData<CoreSweeperWave>& node) { resample(node); }
void DataResampler::visit(qvData<CoreTreeChange>& node) { resample(node); }
void DataResampler::visit(qvData<CoreScopeWave>& node) { resample(node); }
void DataResampler::visit(qvData<CorePwaWave>& node) { resample(node); }
void DataResampler::visit(qvData<CoreComplex>& node) { resample(node); }
void DataResampler::visit(qvData<CoreDouble>& node) { resample(node); }
void DataResampler::visit(qvData<CoreDioSample>& node) { resample(node); }
void DataResampler::visit(qvData<CoreAuxInSample>& node) { resample(node); }
void DataResampler::visit(qvData<CoreDemodSample>& node) {
  resample(node);
  takeLastFrequency(node);
}
void DataResampler::visit(qvData<CoreInteger>& node) { resample(node); }
void DataResampler::visit(qvData<CoreString>& node) { resample(node); }

}  // namespace qvn
