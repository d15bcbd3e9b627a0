/*
 * Sorts trigger frames into result grids, one per subscribed signal. DaqResultGrids::assemble
 * picks the grid row of a frame, fetches the signal's statistics from GridStore and opens a chunk
 * when a new grid begins. It then writes the row, for spectra through writeSpectrumRow; both ways
 * call selectOutputRow once and then writeGridCell per column, in that order, because the first
 * counts the frame the second relies on. Statistics live apart from the samples shown, so a
 * waterfall can shift its rows without disturbing them. At the end the row position advances, and
 * markGridFinished closes a full grid.
 */
#include "modules/daq/daq_result_grids.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>

#include "dsp/demodulator_filter.hpp"
#include "foundation/exception.hpp"
#include "foundation/logging/log_record.hpp"

namespace qvn {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Per cell: the statistics, its time stamp and the result chunk's sample.
constexpr std::uint64_t kBytesPerCell =
    sizeof(StatisticsCell) + sizeof(std::uint64_t) + sizeof(CoreDouble);

[[noreturn]] void throwGridTooLarge(std::uint64_t rows, std::uint64_t cols) {
  BOOST_THROW_EXCEPTION(QVAPIException("A grid of '" + std::to_string(rows) + "' rows by '" +
                                       std::to_string(cols) +
                                       "' columns does not fit in memory."));
}

std::uint64_t physicalMemory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  // When the system does not tell its memory the limit is practically lifted, and a failing
  // allocation is what still reports a grid too large.
  if (pages <= 0 || pageSize <= 0) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

void logUnknownIndex() {
  logging::LogRecord(logging::error) << "Unknown signal index, using first registered signal.";
}

// An unknown index falls back to position 0. That position need not exist when the row has no
// values, so the caller still checks it.
std::uint64_t positionOf(const std::vector<std::uint64_t>& indices, std::int64_t index) {
  const auto found =
      std::find(indices.begin(), indices.end(), static_cast<std::uint64_t>(index));
  if (found == indices.end()) {
    logUnknownIndex();
    return 0;
  }
  return static_cast<std::uint64_t>(found - indices.begin());
}

void clearOutputRow(qvDataChunk<CoreDouble>& chunk, std::uint64_t row, std::uint64_t cols) {
  // Both ends are held to the chunk's size, so a row beyond it clears nothing.
  const std::uint64_t begin = std::min<std::uint64_t>(row * cols, chunk.size());
  const std::uint64_t end = std::min<std::uint64_t>(begin + cols, chunk.size());
  std::fill(chunk.samples.begin() + static_cast<std::ptrdiff_t>(begin),
            chunk.samples.begin() + static_cast<std::ptrdiff_t>(end), CoreDouble(0, kNaN));
}

}  // namespace

void checkGridFitsMemory(std::uint64_t rows, std::uint64_t cols) {
  const std::uint64_t limit = physicalMemory() / kBytesPerCell;
  // Dividing the limit avoids the product, which could overflow: if 1000 cells fit, 10 rows allow
  // up to 100 columns. Only this one grid is weighed, not those already held.
  if (rows != 0 && cols > limit / rows) {
    throwGridTooLarge(rows, cols);
  }
}

// An existing grid keeps the dimensions it was made with, whatever rows and cols now say; only
// clear makes room for another size. The reference is used after the lock is released, so the
// store must not be cleared while a frame is being written.
StatisticsGrid& GridStore::lookup(const std::string& name, std::uint64_t rows, std::uint64_t cols,
                                  bool reset) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = grids_.find(name);
  if (found == grids_.end()) {
    checkGridFitsMemory(rows, cols);
    // Filled as a local and stored last, so a failed allocation leaves no half-made grid behind.
    StatisticsGrid grid;
    grid.rows = rows;
    grid.cols = cols;
    // Cannot overflow, since the check above has bounded the product.
    grid.cellCount = rows * cols;
    try {
      grid.timestamps.assign(grid.cellCount, 0);
      grid.cells.assign(grid.cellCount, StatisticsCell{});
      grid.rowFrames.assign(rows, 0);
    } catch (const std::bad_alloc&) {
      throwGridTooLarge(rows, cols);
    } catch (const std::length_error&) {
      throwGridTooLarge(rows, cols);
    }
    return grids_.emplace(name, std::move(grid)).first->second;
  }
  StatisticsGrid& grid = found->second;
  if (reset) {
    std::fill(grid.timestamps.begin(), grid.timestamps.end(), 0);
    std::fill(grid.cells.begin(), grid.cells.end(), StatisticsCell{});
    std::fill(grid.rowFrames.begin(), grid.rowFrames.end(), 0);
  }
  return grid;
}

void GridStore::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  grids_.clear();
}

std::size_t GridStore::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return grids_.size();
}

const DemodFilterResponse* TransferFunctionRepo::response(double binSpacing, std::uint64_t bins,
                                                          std::uint64_t order,
                                                          double timeConstant) {
  // A value that is no number never equals itself and so cannot serve as part of a key.
  if (std::isnan(timeConstant)) {
    return nullptr;
  }
  // All responses kept belong to one bin spacing, and a change drops them together. A pointer
  // returned earlier is then no longer valid.
  if (!(binSpacing == binSpacing_)) {
    responses_.clear();
    binSpacing_ = binSpacing;
  }
  DemodFilterResponse& response = responses_[{bins, order, timeConstant}];
  response.update(timeConstant, order, binSpacing, bins);
  return &response;
}

// Prepares the row for one frame and returns where its samples go: row 0 in a waterfall, otherwise
// the frame's own row. Call it exactly once per signal and frame, because it also counts the
// frame.
std::uint64_t selectOutputRow(bool waterfall, const GridRowTarget& target, std::uint64_t rows,
                              std::uint64_t cols) {
  StatisticsGrid& grid = target.grid;
  const std::uint64_t first = target.rowIndex * cols;
  // Stands in as the counter when the row index lies outside the grid, so the code below needs no
  // further test.
  std::uint64_t outside = 0;
  // Counted per frame, not per value: a row whose frames hold no values
  // still completes, and is not written on by the frames that follow.
  std::uint64_t& frames =
      target.rowIndex < grid.rowFrames.size() ? grid.rowFrames[target.rowIndex] : outside;
  const auto counted = [&](std::uint64_t output) {
    // A preview is a partly filled row and must not use up a repetition.
    if (!target.row.preview) {
      ++frames;
    }
    return output;
  };
  // The row was completed by an earlier frame, so this one starts its statistics anew. With 3
  // repetitions the fourth frame finds a count of 3, sets it to 0 and is then counted as the
  // first.
  if (frames == target.repetitions && first < grid.cellCount) {
    frames = 0;
    const std::uint64_t end = std::min(first + cols, grid.cellCount);
    std::fill(grid.cells.begin() + static_cast<std::ptrdiff_t>(first),
              grid.cells.begin() + static_cast<std::ptrdiff_t>(end), StatisticsCell{});
    std::fill(grid.timestamps.begin() + static_cast<std::ptrdiff_t>(first),
              grid.timestamps.begin() + static_cast<std::ptrdiff_t>(end), 0);
    // Without a waterfall the finished samples sit in the very row about to be refilled. In a
    // waterfall they stay visible and are shifted below.
    if (!waterfall) {
      clearOutputRow(target.chunk, target.rowIndex, cols);
      return counted(target.rowIndex);
    }
  }
  if (!waterfall) {
    return counted(target.rowIndex);
  }
  // Counted after the reset above: with one repetition every frame completes its row.
  if (rows > 1 && !target.row.preview && !target.writeAlways &&
      frames + 1 == target.repetitions) {
    // Moves all rows down by one just as the current row completes, and the last one falls out.
    // With 3 rows of 4 columns samples 0 to 7 go to 4 to 11. The copy runs backward because the
    // ranges overlap, and a forward one would overwrite samples not yet moved.
    auto& samples = target.chunk.samples;
    const std::uint64_t keep = std::min<std::uint64_t>(samples.size(), (rows - 1) * cols);
    std::copy_backward(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(keep),
                       samples.begin() + static_cast<std::ptrdiff_t>(keep + std::min<std::uint64_t>(cols, samples.size() - keep)));
    clearOutputRow(target.chunk, 0, cols);
  }
  return counted(0);
}

// Adds the value to the statistics under the frame's row and shows the outcome in the output row;
// the two rows differ in a waterfall. Returns whether the row has all its repetitions, which
// requires that selectOutputRow has counted this frame.
bool writeGridCell(std::uint64_t outputRow, std::uint64_t cols, std::uint64_t column,
                   const GridRowTarget& target, double x) {
  std::uint64_t placed = column;
  if (target.direction == 1 || (target.direction == 2 && outputRow % 2 == 1)) {
    // Mirrors the column: 2 of 8 becomes 5. A column past the end wraps to a huge number, which
    // the bounds test below rejects.
    placed = cols - 1 - column;
  }
  StatisticsGrid& grid = target.grid;
  const std::uint64_t index = target.rowIndex * cols + placed;
  if (placed >= cols || index >= grid.cellCount) {
    logging::LogRecord(logging::error)
        << "Access out of bounds in data acquisition. This should never happen.";
    return false;
  }
  StatisticsCell& cell = grid.cells[index];
  const bool reached = !target.row.preview && target.rowIndex < grid.rowFrames.size() &&
                       grid.rowFrames[target.rowIndex] >= target.repetitions;
  // A missing value adds nothing to the statistics and leaves the earlier time stamp.
  if (!std::isnan(x)) {
    grid.timestamps[index] =
        column < target.row.timestamps.size() ? target.row.timestamps[column] : 0;
    // Squared before it is added, so mean and deviation are those of the power.
    if (target.signal.pwr) {
      x *= x;
    }
    cell.add(x);
  }
  const std::uint64_t out = outputRow * cols + placed;
  if (out < target.chunk.size()) {
    CoreDouble& sample = target.chunk.samples[out];
    sample.timestamp = grid.timestamps[index];
    // While repetitions are still to come the sample keeps its former value, though its time stamp
    // already moves on.
    if (reached || target.writeAlways) {
      // The mean takes precedence over the deviation; with neither flag the latest value is shown,
      // not a statistic.
      sample.value = target.signal.avg   ? cell.sampleMean()
                     : target.signal.std ? cell.sampleStdDev()
                                         : x;
    }
  }
  if (target.row.preview) {
    cell = StatisticsCell{};
  }
  return reached;
}

bool writeSpectrumRow(const GridRowTarget& target, const FftEntry& entry, bool waterfall,
                      TransferFunctionRepo& repository, SpectrumAxis& axis) {
  const auto size = static_cast<std::uint64_t>(entry.output.size());
  // The bin spacing is the inverse of the time transformed: columns of 1/1024 s and a length of
  // 1024 give 1 Hz.
  const double df = 1.0 / (static_cast<double>(entry.ticksPerColumn) * entry.timeBase *
                           static_cast<double>(entry.fftLength));
  const std::uint64_t segments = std::max<std::uint64_t>(entry.segments, 1);
  // A preview has fewer, wider bins, and dividing by the segments gives back the column spacing of
  // the full row: 256 of 1024 points have bins of 4 Hz in 4 segments, hence columns of 1 Hz.
  axis.columnSpacing = df / static_cast<double>(segments);
  // The complex spectrum starts at its lowest negative frequency: 1024 bins of 1 Hz give 1 - 512 =
  // -511 Hz.
  axis.firstFrequency =
      entry.mode == kComplexValue
          ? (1.0 - std::floor(static_cast<double>(segments * size) / 2.0)) * axis.columnSpacing
          : 0.0;
  const std::int32_t selector = target.signal.complexSelector;
  const bool wantReal = selector == kSelectReal || selector == kSelectAbs || selector == kSelectPhase;
  const bool wantImag = selector == kSelectImag || selector == kSelectAbs || selector == kSelectPhase;
  const DemodFilterResponse* response = nullptr;
  if (selector == kSelectFilter) {
    // Uses the bin spacing of the transform rather than that of the columns, because the response
    // is looked up by bin.
    response = repository.response(df, size, entry.filterOrder, entry.timeConstant);
  }
  StatisticsGrid& grid = target.grid;
  // Leaves before the frame is counted. The axis is already filled in by then, as the caller needs
  // it for the chunk header.
  if (target.rowIndex >= grid.rows) {
    return false;
  }
  const std::uint64_t cols = grid.cols;
  const std::uint64_t outputRow = selectOutputRow(waterfall, target, grid.rows, cols);
  bool reached = false;
  const auto write = [&](std::uint64_t k, std::uint64_t column, double factor, bool negative) {
    const double re = wantReal ? entry.scale * entry.output[k].real() * factor : kNaN;
    const double im = wantImag ? entry.scale * entry.output[k].imag() * factor : kNaN;
    double value = kNaN;
    switch (selector) {
      case kSelectReal:
        value = re;
        break;
      case kSelectImag:
        value = im;
        break;
      case kSelectAbs:
        value = std::sqrt(re * re + im * im);
        break;
      case kSelectPhase:
        value = std::atan2(im, re);
        break;
      case kSelectFilter:
        // Without the demodulator's time constant there is no response to show.
        if (response != nullptr) {
          // A bin of the upper half stands for a negative frequency and takes the response at its
          // magnitude: of 8 bins, bin 5 reads bin 3.
          const std::uint64_t bin = negative ? size - k : k;
          value = bin < response->size() ? response->at(bin) : kNaN;
        }
        break;
      default:
        break;
    }
    // The call stands first so that a row already reached does not stop the remaining cells from
    // being written.
    reached = writeGridCell(outputRow, cols, column, target, value) || reached;
  };
  if (entry.mode == kComplexValue) {
    // Puts the frequencies in rising order: of 8 bins, 5, 6 and 7 go to columns 0 to 2 and 0 to 3
    // to columns 3 to 6, while bin 4 is left out. With 2 segments the columns are 1, 3, 5 and so
    // on, which keeps bin 0 where the full row has it.
    const std::uint64_t half = size / 2;
    std::uint64_t position = 0;
    for (std::uint64_t k = half + 1; k < size; ++k) {
      write(k, ++position * segments - 1, 1.0, true);
    }
    for (std::uint64_t k = 0; k < half; ++k) {
      write(k, ++position * segments - 1, 1.0, false);
    }
  } else {
    for (std::uint64_t k = 0; k < size; ++k) {
      // Every bin but the first is doubled, since a real transform yields only one side of the
      // spectrum.
      double factor = k > 0 ? 2.0 : 1.0;
      if (entry.mode == kPhaseDerivative) {
        // Differentiating in time multiplies each bin by its frequency; without the factor 2 pi, a
        // phase in radians comes out in hertz.
        factor *= static_cast<double>(k) * df;
      }
      // Spreads a preview's bins over the full width: with 4 segments bin 3 lands in column 12,
      // and the columns between are not touched.
      write(k, k * segments, factor, false);
    }
  }
  return reached;
}

// Only the counters are cleared; the settings taken over by takeSettings stay.
void DaqProgress::clear() {
  completedGrids = 0;
  rowsInGrid = 0;
  previewFraction = 0.0;
  gridsForProgress = 0;
}

void DaqProgress::takeSettings(const TriggerSettings& settings) {
  gridRows = settings.gridRows;
  gridRepetitions = settings.gridRepetitions;
  count = settings.count;
  endless = settings.endless;
}

// With 10 rows, 2 repetitions and 5 rows taken the current grid stands at 5 / 20 = 0.25; as the
// second of 2 grids that makes (1 + 0.25) / 2 = 0.625. An endless run shows the current grid
// alone. The lower limits of 1 prevent a division by zero.
double DaqProgress::fraction() const {
  const double cells = static_cast<double>(std::max<std::uint32_t>(gridRows, 1)) *
                       static_cast<double>(std::max<std::uint32_t>(gridRepetitions, 1));
  const double p = (static_cast<double>(rowsInGrid.load()) + previewFraction.load()) / cells;
  const double total =
      endless ? p
              : (static_cast<double>(gridsForProgress.load()) + p) /
                    static_cast<double>(std::max<std::uint64_t>(count, 1));
  return std::min(total, 1.0);
}

// Takes one frame into the grids of all its subscribed signals, then advances the row position.
// Returns true when this frame closed a grid and the requested number of grids has been reached,
// which never happens in an endless run.
bool DaqResultGrids::assemble(const TriggerMetaData& frame, const DaqGridSettings& settings,
                              const SubscriptionTable& subscriptions,
                              std::uint64_t lastTimestamp) {
  const TriggerSettings& trigger = settings.trigger;
  const std::uint64_t rows = trigger.gridRows;
  const auto delayTicks = static_cast<std::int64_t>(frame.delay / settings.timeBase);
  // A negative delay works through unsigned wraparound: -2 ticks from time stamp 100 give 98.
  const std::uint64_t frameStart =
      frame.trigger.timestamp + static_cast<std::uint64_t>(delayTicks);
  if (settings.awgControl) {
    // The row comes from the trigger word, from bit 18 upward: 786432 means row 3. This replaces
    // the position advanced at the end of the previous frame.
    rowIndex_ = frame.trigger.trigger >> 18;
  }
  if (rows != 0 && rowIndex_ >= rows) {
    // A row past the end folds back into the grid, so 12 of 10 rows becomes 2.
    rowIndex_ %= rows;
  }
  bool newGrid = false;
  if (rowIndex_ == 0 && gridComplete_) {
    progress_.rowsInGrid = 0;
    gridComplete_ = false;
    // An endless run that overwrites goes on in the same chunk, and its statistics are not reset
    // here.
    newGrid = !(trigger.endless && settings.overwrite);
  } else if (rowIndex_ != 0) {
    gridComplete_ = false;
  }
  const bool hadNodes = !results_.empty();
  // Taken before the loop, which may add results and lengthen their histories.
  const std::uint64_t firstCount = firstNodeChunkCount(results_);
  bool reached = false;
  bool preview = false;
  for (const auto& framed : frame.nodes) {
    const auto subscribed = subscriptions.find(framed.first);
    if (subscribed == subscriptions.end()) {
      continue;
    }
    const SubscribedNode& node = subscribed->second;
    const NodeTrigMetaData& row = *framed.second;
    preview = row.preview;
    std::map<std::string, const SignalSubscription*> signals;
    for (const auto& entry : node.signals) {
      if ((entry.second.state & SignalSubscription::kUser) != 0) {
        signals.emplace(entry.first, &entry.second);
      }
    }
    for (const auto& named : signals) {
      const std::string& text = named.second->signal;
      const std::string name = text.empty() ? framed.first : framed.first + "." + text;
      const DataAcquisitionModuleSigInfo& signal = *get(named.second->handler);
      std::uint64_t cols = trigger.gridCols;
      const FftEntry* fft = nullptr;
      if (signal.fft) {
        const auto found = row.ffts.find(text);
        if (found == row.ffts.end()) {
          logging::LogRecord(logging::error) << "No fft result found for frequency domain signal";
        } else {
          fft = &found->second;
          cols = fft->bins;
        }
      }
      auto result = results_.find(name);
      if (result == results_.end()) {
        // The flag stays set for the signals that follow in this frame.
        newGrid = true;
      }
      StatisticsGrid& grid = store_.lookup(name, rows, cols, newGrid);
      if (result == results_.end()) {
        auto made = std::make_shared<qvData<CoreDouble>>(true);
        made->setPath(name);
        made->setMultiChunk(true);
        made->setEquisampled(true);
        made->setTimeBase(settings.timeBase);
        if (hadNodes && firstCount > 0) {
          // A signal that joins late is padded to the history of the first node: with 3 chunks
          // there it gets 2, and the chunk added below makes 3.
          made->ensureChunkCount(firstCount - 1);
        }
        result = results_.emplace(name, std::move(made)).first;
      }
      auto& data = static_cast<qvData<CoreDouble>&>(*result->second);
      bool added = false;
      if (newGrid || data.empty()) {
        const std::uint64_t history = static_cast<std::uint64_t>(std::max<std::int64_t>(settings.historyLength, 0));
        if (history > 1 && data.chunkCount() >= history) {
          // Makes room before adding, so a full history of 5 goes down to 4 and back to 5.
          data.ensureChunkCount(history - 1);
        }
        data.ensureChunkCount(data.chunkCount() + 1);
        added = true;
      }
      qvDataChunk<CoreDouble>& chunk = data.lastChunk();
      try {
        // Only a new or shorter chunk gains cells, marked as having no value; what earlier frames
        // wrote stays.
        chunk.samples.resize(grid.cellCount, CoreDouble(0, kNaN));
      } catch (const std::bad_alloc&) {
        throwGridTooLarge(grid.rows, grid.cols);
      }
      // With row repetition a row is shown once all its repetitions are in. The first row of an
      // unfinished chunk is the exception, as no completed row precedes it there.
      const bool writeAlways =
          !trigger.gridRowRepetition || (rowIndex_ == 0 && !chunk.header->isFinished());
      const GridRowTarget target{chunk,           grid,
                                 row,             signal,
                                 rowIndex_,       trigger.gridRepetitions,
                                 trigger.gridDirection, writeAlways};
      SpectrumAxis axis;
      if (fft != nullptr) {
        reached = writeSpectrumRow(target, *fft, settings.waterfall, repository_, axis) || reached;
      } else if (rowIndex_ < grid.rows) {
        const std::uint64_t s = positionOf(node.signalSelectors, signal.sampleIndex);
        const std::uint64_t outputRow = selectOutputRow(settings.waterfall, target, grid.rows, grid.cols);
        for (std::uint64_t i = 0; i < grid.cols; ++i) {
          // Columns the row does not have are written as missing values and leave the statistics
          // alone.
          const double value =
              s < row.values.size() && i < row.values[s].size() ? row.values[s][i] : kNaN;
          reached = writeGridCell(outputRow, grid.cols, i, target, value) || reached;
        }
      }
      chunk.trigger = frame.trigger.timestamp;
      // Differs when the settings changed size while the store still holds the old grid; reset
      // clears the store.
      if (grid.cellCount != rows * cols) {
        logging::LogRecord(logging::error)
            << "Illegal size in data acquisition (" << rows << " * " << cols
            << " != " << grid.cellCount << ").";
      }
      if (newGrid || added) {
        // One header per chunk, made by the frame that opens it; the fields set further down are
        // refreshed by every frame.
        auto header = std::make_shared<ChunkHeader>(frameStart, names_->makeHistoryEntryName(frameStart));
        header->setFlag(ChunkHeader::kFinished, false);
        header->triggernumber = progress_.completedGrids;
        header->setFlag(grid_flags::spectrum, signal.fft);
        header->setFlag(grid_flags::spectrumEnabled, settings.spectrumEnable);
        header->setFlag(grid_flags::overlapped, settings.overlapped);
        header->setFlag(grid_flags::rowRepetition, trigger.gridRowRepetition);
        // Keeps the lowest two bits only, so a window number of 5 is recorded as 1.
        header->moduleflags = signal.fft ? static_cast<std::uint32_t>(settings.fftWindow & 3) : 0;
        header->gridrows = static_cast<std::uint32_t>(rows);
        header->gridcols = static_cast<std::uint32_t>(cols);
        header->gridmode = static_cast<std::uint32_t>(trigger.gridMode);
        header->gridoperation = static_cast<std::uint32_t>(trigger.gridOperation);
        header->griddirection = static_cast<std::uint32_t>(trigger.gridDirection);
        header->gridrepetitions = trigger.gridRepetitions;
        header->gridrowdelta = 1.0;
        header->gridrowoffset = 0.0;
        data.setLastChunkHeader(header);
      }
      ChunkHeader& header = *data.lastChunkHeader();
      const double tickSeconds = static_cast<double>(frame.ticksPerColumn) * settings.timeBase;
      if (fft != nullptr) {
        header.gridcoldelta = axis.columnSpacing;
        // The axis is relative to the demodulation frequency unless absolute values are asked for:
        // a first column at -511 Hz around 100000 Hz then starts at 99489 Hz.
        header.gridcoloffset =
            axis.firstFrequency + (settings.fftAbsolute ? fft->centerFrequency : 0.0);
        header.bandwidth = DemodulatorFilter{fft->filterOrder}.timeConstantToBandwidthNep(fft->timeConstant);
        header.center = fft->centerFrequency;
        header.nenbw = fft->enbw;
      } else {
        header.gridcoldelta = tickSeconds;
        header.gridcoloffset = frame.delayColumns * tickSeconds;
        header.bandwidth = kNaN;
        header.center = 0.0;
        header.nenbw = kNaN;
      }
      header.changedtimestamp = lastTimestamp;
      std::uint64_t active = rowIndex_;
      if (settings.waterfall) {
        active = 0;
      } else if (!writeAlways && !(gridComplete_ || reached)) {
        // While a row is still collecting unseen repetitions, the row before it is the latest one
        // shown: 3 while row 4 is under way. Row 0 points back to the last row, and the test for
        // no rows keeps the subtraction from wrapping.
        active = rowIndex_ == 0 ? (rows == 0 ? 0 : rows - 1) : rowIndex_ - 1;
      }
      header.activerow = static_cast<std::uint32_t>(active);
      header.setFlag(grid_flags::complete, gridComplete_ || reached);
      header.setFlag(grid_flags::exact, row.exact);
      header.setFlag(grid_flags::preview, row.preview);
      if (!data.empty()) {
        data.setContinuousTime(lastTimestamp);
      }
      // 300 of 1000 columns count as 0.3 of a row; a complete row sets it back to 0 because
      // rowsInGrid counts it instead.
      progress_.previewFraction =
          row.preview && cols != 0 ? static_cast<double>(row.filledCount) / static_cast<double>(cols)
                                   : 0.0;
    }
  }
  gridComplete_ = gridComplete_ || reached;
  if (!preview) {
    ++progress_.rowsInGrid;
  }
  bool finish = false;
  if (!trigger.gridRowRepetition) {
    // Here every full frame moves down one row, so 3 rows with 2 repetitions run 0, 1, 2, 0, 1, 2.
    // The wrap ends the grid only if its last row had all its repetitions.
    if (!preview) {
      ++rowIndex_;
    }
    if (rowIndex_ >= rows) {
      rowIndex_ = 0;
      finish = gridComplete_;
    }
  } else if (gridComplete_) {
    // Here a row is repeated until complete, giving 0, 0, 1, 1, 2, 2.
    ++rowIndex_;
    if (rowIndex_ < rows) {
      // The next row starts incomplete. After the last row the flag is left set, and that is how
      // the next frame at row 0 knows to begin a new grid.
      gridComplete_ = false;
    } else {
      rowIndex_ = 0;
      finish = true;
    }
  }
  return finish && markGridFinished(frameStart, trigger);
}

// Marks the last chunk of each result as finished and counts the grid only if every one was still
// open. An empty or already finished result ends the loop, with the marks made before it left in
// place. A grid that an endless run overwrites is therefore counted once.
bool DaqResultGrids::markGridFinished(std::uint64_t timestamp, const TriggerSettings& settings) {
  bool all = !results_.empty();
  for (auto& entry : results_) {
    QvNode& node = *entry.second;
    if (node.empty() || node.lastChunkHeader()->isFinished()) {
      all = false;
      break;
    }
    ChunkHeader& header = *node.lastChunkHeader();
    header.setFlag(ChunkHeader::kFinished, true);
    header.changedtimestamp = timestamp;
  }
  if (all) {
    progress_.rowsInGrid = 0;
    ++progress_.completedGrids;
    // Moves up by at most one per grid and does not pass the number of completed grids.
    if (progress_.gridsForProgress < progress_.completedGrids) {
      ++progress_.gridsForProgress;
    }
  }
  return !settings.endless && progress_.gridsForProgress >= settings.count;
}

// Empties the results but keeps their nodes. Since the store is cleared too, the next frame finds
// empty data, opens a new chunk and makes its grids in the size then set.
void DaqResultGrids::reset() {
  for (auto& entry : results_) {
    entry.second->ensureChunkCount(0);
  }
  store_.clear();
  restartFill();
}

}  // namespace qvn
