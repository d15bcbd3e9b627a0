// Resampling the samples of a source node onto one row of a grid held in the
// last chunk of this node.

#include <algorithm>
#include <limits>
#include <string>

#include "foundation/exception.hpp"
#include "foundation/logging/log_record.hpp"
#include "nodedata/detail/grid_value_rules.hpp"
#include "nodedata/detail/same_type_node.hpp"
#include "nodedata/detail/sample_search.hpp"
#include "nodedata/grid_resample_state.hpp"
#include "nodedata/qv_data.hpp"

namespace qvn {
namespace {

using detail::SampleRange;

constexpr std::int32_t kReverse = 1;
constexpr std::int32_t kBidirectional = 2;

// The grid's shape as the caller gave it, checked before anything changes.
struct GridShape {
  std::uint64_t start;
  std::uint64_t step;
  std::uint64_t columns;
  std::uint64_t rows;
  std::uint64_t row;
  std::int32_t direction;

  void check() const {
    if (step == 0) {
      BOOST_THROW_EXCEPTION(QVAPIException("Grid step '0' is not allowed: it must be at least 1."));
    }
    if (row >= rows) {
      BOOST_THROW_EXCEPTION(QVAPIException("Grid row '" + std::to_string(row) +
                                           "' lies outside the grid of " + std::to_string(rows) +
                                           " rows."));
    }
    if (columns > std::numeric_limits<std::uint64_t>::max() / rows) {
      BOOST_THROW_EXCEPTION(QVAPIException("Grid of '" + std::to_string(rows) + "' rows and '" +
                                           std::to_string(columns) + "' columns is too large."));
    }
  }
  std::uint64_t cells() const { return rows * columns; }
  std::uint64_t timeOf(std::uint64_t point) const { return start + point * step; }
  std::uint64_t columnOf(std::uint64_t point) const {
    const bool reversed = direction == kReverse || (direction == kBidirectional && row % 2 == 1);
    return reversed ? columns - 1 - point : point;
  }
};

// Writes values into the cells of one row and counts them.
template <class T>
class GridRowWriter {
 public:
  GridRowWriter(const GridShape& shape, std::vector<T>& cells, GridResampleState& state,
                std::int32_t operation)
      : shape_(shape), cells_(cells), state_(state), replace_(operation == detail::kGridReplace) {}

  // A point past the row has no cell: writing it is refused, never spilled
  // into the next row.
  void put(std::uint64_t point, const T& value) {
    if (point >= shape_.columns) {
      BOOST_THROW_EXCEPTION(QVAPIException(
          "Sample at timestamp '" + std::to_string(ValueTraits<T>::timestampOf(value)) +
          "' has no grid point left in a row of " + std::to_string(shape_.columns) + " columns."));
    }
    const std::uint64_t index = shape_.row * shape_.columns + shape_.columnOf(point);
    std::uint32_t& count = state_.cellCounts[index];
    if (replace_) {
      cells_[index] = value;
    } else {
      detail::mergeIntoCell(cells_[index], value, count);
    }
    ++count;
    if (count > state_.maxCellCount) {
      state_.maxCellCount = count;
    }
  }

 private:
  const GridShape& shape_;
  std::vector<T>& cells_;
  GridResampleState& state_;
  bool replace_;
};

// Whether every sample of the source within the row's window sits on a point
// of the grid's lattice of its own, in every chunk: the last chunk's spacing
// does not tell for an earlier chunk (a rate change).
template <class T>
bool onLattice(const qvData<T>& source, const GridShape& shape) {
  const std::uint64_t windowEnd = shape.timeOf(shape.columns);
  bool any = false;
  std::uint64_t previous = 0;
  for (const auto& chunk : source.chunks()) {
    const auto& samples = chunk->samples;
    const SampleRange range = detail::windowRange(samples, shape.start, windowEnd, false);
    for (std::size_t s = range.first; s < range.last; ++s) {
      const std::uint64_t ts = ValueTraits<T>::timestampOf(samples[s]);
      if ((ts - shape.start) % shape.step != 0 || (any && ts <= previous)) {
        return false;
      }
      previous = ts;
      any = true;
    }
  }
  return true;
}

// Source samples that sit on the grid's lattice: each takes the next grid
// point at or after its own time.
template <class T>
void assignDirectly(const qvData<T>& source, const GridShape& shape, GridRowWriter<T>& row) {
  logging::LogRecord(logging::status) << "Ultra fast grid assignment possible";
  std::uint64_t point = 0;
  std::uint64_t t = shape.start;
  const std::uint64_t windowEnd = shape.timeOf(shape.columns);
  for (const auto& chunk : source.chunks()) {
    const auto& samples = chunk->samples;
    const SampleRange range = detail::windowRange(samples, t, windowEnd, false);
    for (std::size_t s = range.first; s < range.last; ++s) {
      const std::uint64_t ts = ValueTraits<T>::timestampOf(samples[s]);
      while (point < shape.columns && t < ts) {
        t = shape.timeOf(++point);
      }
      row.put(point, samples[s]);
      t = shape.timeOf(++point);
    }
  }
}

// The walk along the grid for samples off the lattice: each grid point gets
// the mean of the samples around it when they are dense, else an estimate
// from the samples on either side; points before the first sample, at or
// after the last one, and in gaps twice as wide as the narrowest seen get
// nothing.
template <class T>
class GridWalk {
 public:
  GridWalk(const GridShape& shape, GridRowWriter<T>& row, std::int32_t mode)
      : shape_(shape), row_(row), mode_(mode), half_(shape.step / 2) {}

  void run(const qvData<T>& source) {
    const std::uint64_t searchStart = shape_.start < half_ ? shape_.start : shape_.start - half_;
    const std::uint64_t searchEnd = searchStart + shape_.columns * shape_.step;
    for (const auto& chunk : source.chunks()) {
      if (point_ >= shape_.columns) {
        return;
      }
      if (!walkChunk(chunk->samples,
                     detail::windowRange(chunk->samples, searchStart, searchEnd, true))) {
        return;
      }
    }
  }

 private:
  static std::uint64_t ts(const T& sample) { return ValueTraits<T>::timestampOf(sample); }

  // Cell passes over one chunk's window; false once the row is full.
  bool walkChunk(const std::vector<T>& samples, SampleRange range) {
    std::size_t lo = range.first;
    const std::size_t hi = range.last;
    for (;;) {
      const std::uint64_t t = shape_.timeOf(point_);
      std::uint64_t meanCount = 0;
      std::uint64_t looked = 0;
      bool dense = false;
      while (lo < hi && ts(samples[lo]) <= t) {
        if (looked >= 3 && ts(samples[lo]) + half_ >= t) {
          detail::addToMean(mean_, samples[lo], meanCount++);
          dense = true;
        }
        earlier_ = &samples[lo];
        ++lo;
        ++looked;
      }
      if (lo == hi) {
        // No later sample in this chunk's window: the point is taken up again
        // in the next chunk, unless this chunk's first sample lies after it.
        if (lo > 0 && lo == samples.size() && earlier_ == nullptr) {
          earlier_ = &samples.back();
        }
        if (samples.empty() || lo > 0 || earlier_ == nullptr) {
          return true;
        }
      }
      evaluate(samples, lo < hi ? lo : 0, hi, t, dense, meanCount);
      if (++point_ >= shape_.columns) {
        return false;
      }
    }
  }

  // The cell of the current point, from the earlier sample and the sample
  // `later` after t.
  void evaluate(const std::vector<T>& samples, std::size_t later, std::size_t hi, std::uint64_t t,
                bool dense, std::uint64_t meanCount) {
    const T& q = samples[later];
    if (earlier_ == nullptr || ts(*earlier_) > t) {
      return;
    }
    const std::uint64_t gap = ts(q) - ts(*earlier_);
    if (haveGap_ && gap / 2 >= smallestGap_) {
      return;
    }
    if constexpr (detail::averages<T>()) {
      if (dense) {
        for (std::size_t s = later; s < hi && ts(samples[s]) < t + half_; ++s) {
          detail::addToMean(mean_, samples[s], meanCount++);
        }
        ValueTraits<T>::stamp(mean_, t);
        row_.put(point_, mean_);
        noteGap(gap);
        return;
      }
    }
    row_.put(point_, detail::estimate(*earlier_, q, t, mode_));
    noteGap(gap);
  }

  void noteGap(std::uint64_t gap) {
    smallestGap_ = haveGap_ ? std::min(smallestGap_, gap) : gap;
    haveGap_ = true;
  }

  const GridShape& shape_;
  GridRowWriter<T>& row_;
  std::int32_t mode_;
  std::uint64_t half_;
  std::uint64_t point_ = 0;
  const T* earlier_ = nullptr;
  bool haveGap_ = false;
  std::uint64_t smallestGap_ = 0;
  T mean_{};
};

// Starts a new grid in a new chunk when asked or when the grid's size
// changed; sizes the state and the chunk's cells. True for a new grid.
template <class T>
bool prepareGrid(typename qvData<T>::ChunkList& chunks, GridResampleState& state,
                 const GridShape& shape, std::uint64_t trigger, bool forceNewChunk) {
  const bool newGrid = chunks.empty() || forceNewChunk || state.cellCounts.size() != shape.cells();
  if (newGrid) {
    chunks.push_back(std::make_shared<qvDataChunk<T>>());
    state.cellCounts.clear();
    state.rowValues.clear();
    state.maxCellCount = 0;
  }
  state.cellCounts.resize(shape.cells());
  state.rowValues.resize(shape.rows);
  qvDataChunk<T>& chunk = *chunks.back();
  chunk.resize(shape.cells());
  chunk.trigger = trigger;
  return newGrid;
}

}  // namespace

template <class T>
bool qvData<T>::makeDataChunkResampled(const QvNode* source, GridResampleState& gridState,
                                       std::uint64_t gridStart, std::uint64_t gridStep,
                                       std::uint64_t trigger, std::uint64_t columns,
                                       std::int32_t gridMode, std::int32_t gridOperation,
                                       bool forceNewChunk, std::uint64_t rowIndex,
                                       std::uint64_t rows, std::int32_t gridDirection) {
  const qvData<T>& from = detail::sameTypeNode<T>(source, BOOST_CURRENT_LOCATION);
  const GridShape shape{gridStart, gridStep, columns, rows, rowIndex, gridDirection};
  shape.check();
  const bool newGrid = prepareGrid<T>(chunks_, gridState, shape, trigger, forceNewChunk);
  GridRowWriter<T> row(shape, chunks_.back()->samples, gridState, gridOperation);
  if (from.lastMinDelta() == gridStep && (from.continuousTime() - gridStart) % gridStep == 0 &&
      onLattice(from, shape)) {
    assignDirectly(from, shape, row);
  } else {
    GridWalk<T>(shape, row, gridMode).run(from);
  }
  return newGrid;
}

#define QVN_INSTANTIATE_GRIDS(T)                                                                   \
  template bool qvData<T>::makeDataChunkResampled(const QvNode*, GridResampleState&,               \
                                                  std::uint64_t, std::uint64_t, std::uint64_t,     \
                                                  std::uint64_t, std::int32_t, std::int32_t, bool, \
                                                  std::uint64_t, std::uint64_t, std::int32_t);
QVN_NODE_VALUE_TYPES_BUT_BYTES(QVN_INSTANTIATE_GRIDS)

}  // namespace qvn
