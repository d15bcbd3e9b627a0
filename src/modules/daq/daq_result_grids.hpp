#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "dsp/demod_filter_response.hpp"
#include "foundation/running_statistic.hpp"
#include "foundation/time/chunk_name_generator.hpp"
#include "modules/daq/daq_signal_info.hpp"
#include "modules/daq/trigger_metadata.hpp"
#include "modules/framework/module_subscriptions.hpp"
#include "modules/trigger/trigger_settings.hpp"
#include "nodedata/path_node_map.hpp"
#include "nodedata/qv_data.hpp"

// The result grids of the data acquisition module: each trigger frame
// becomes one row of a grid per subscribed signal, averaged over
// repetitions; one chunk per grid. Used on the module thread only, except
// the grid store, which the FFT thread may share.

namespace qvn {

// One grid cell's statistics.
using StatisticsCell = RunningStatistic;

struct StatisticsGrid {
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
  std::uint64_t cellCount = 0;
  std::vector<std::uint64_t> timestamps;
  std::vector<StatisticsCell> cells;
  // Per row, the frames written into it since it was last started, with
  // values or not: a frame cut in a gap of the data is a repetition too.
  std::vector<std::uint64_t> rowFrames;
};

// The statistics grids by result name.
class GridStore {
 public:
  // The name's grid, made with rows x cols cells on the first request and
  // then kept with those dimensions whatever is asked; `reset` zeroes it.
  // Throws QVAPIException naming rows and columns for a grid that cannot be
  // held in memory; nothing is stored then.
  StatisticsGrid& lookup(const std::string& name, std::uint64_t rows, std::uint64_t cols,
                         bool reset);
  void clear();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, StatisticsGrid> grids_;
};

// Throws QVAPIException naming rows and columns when a grid of that size
// (statistics and result chunk) would not fit the machine's memory.
void checkGridFitsMemory(std::uint64_t rows, std::uint64_t cols);

// The demodulator filter responses by (bins, order, time constant) for the
// bin spacing last asked for.
class TransferFunctionRepo {
 public:
  // Null for a time constant that is not a number.
  const DemodFilterResponse* response(double binSpacing, std::uint64_t bins, std::uint64_t order,
                                      double timeConstant);

 private:
  double binSpacing_ = std::numeric_limits<double>::quiet_NaN();
  std::map<std::tuple<std::uint64_t, std::uint64_t, double>, DemodFilterResponse> responses_;
};

// The module's settings the grids follow, read for each frame.
struct DaqGridSettings {
  explicit DaqGridSettings(const TriggerSettings& trigger) : trigger(trigger) {}

  const TriggerSettings& trigger;
  // Seconds per tick of the module's device.
  double timeBase = 1.0;
  std::int64_t historyLength = 100000;
  bool awgControl = false;
  bool waterfall = false;
  bool overwrite = false;
  bool spectrumEnable = false;
  bool overlapped = false;
  bool fftAbsolute = false;
  std::int32_t fftWindow = 1;
};

// Chunk header flag bits of a grid.
namespace grid_flags {
inline constexpr std::uint32_t spectrum = 64;
inline constexpr std::uint32_t spectrumEnabled = 128;
inline constexpr std::uint32_t overlapped = 256;
inline constexpr std::uint32_t complete = 512;
inline constexpr std::uint32_t exact = 1024;
inline constexpr std::uint32_t rowRepetition = 2048;
inline constexpr std::uint32_t preview = 4096;
}  // namespace grid_flags

// Where one row goes, and the output row of the chunk it is written to.
struct GridRowTarget {
  qvDataChunk<CoreDouble>& chunk;
  StatisticsGrid& grid;
  const NodeTrigMetaData& row;
  const DataAcquisitionModuleSigInfo& signal;
  std::uint64_t rowIndex;
  std::uint64_t repetitions;
  std::int32_t direction;
  bool writeAlways;
};

// The output row of the chunk; clears a statistics row that holds a
// completed row and, for waterfalls, shifts the chunk's rows down. Counts
// the frame (unless a preview) as one of the row's repetitions.
std::uint64_t selectOutputRow(bool waterfall, const GridRowTarget& target, std::uint64_t rows,
                              std::uint64_t cols);
// Adds x to the cell of column i (a NaN adds nothing); true when the row
// reached its repetitions, which selectOutputRow counted.
bool writeGridCell(std::uint64_t outputRow, std::uint64_t cols, std::uint64_t column,
                   const GridRowTarget& target, double x);

// The placement of a spectrum row.
struct SpectrumAxis {
  double columnSpacing = 0.0;
  double firstFrequency = 0.0;
};
// Writes the bins of the entry into one row; true when the row reached its
// repetitions.
bool writeSpectrumRow(const GridRowTarget& target, const FftEntry& entry, bool waterfall,
                      TransferFunctionRepo& repository, SpectrumAxis& axis);

// How far the acquisition is; read by API threads.
struct DaqProgress {
  std::atomic<std::uint64_t> completedGrids{0};
  std::atomic<std::uint64_t> rowsInGrid{0};
  std::atomic<double> previewFraction{0.0};
  std::atomic<std::uint64_t> gridsForProgress{0};
  // The settings the fraction depends on, as the worker last applied them.
  std::atomic<std::uint32_t> gridRows{1};
  std::atomic<std::uint32_t> gridRepetitions{1};
  std::atomic<std::uint64_t> count{1};
  std::atomic<bool> endless{false};

  void clear();
  // On the worker thread, once its parameter sets are applied.
  void takeSettings(const TriggerSettings& settings);
  // In [0, 1].
  double fraction() const;
};

using SubscriptionTable = std::unordered_map<std::string, SubscribedNode>;

// The result nodes and the state of the grid being filled.
class DaqResultGrids {
 public:
  explicit DaqResultGrids(std::shared_ptr<ChunkNameGenerator> names)
      : names_(std::move(names)) {}

  // Writes the frame into the grids of the user's signals of its nodes;
  // true when the acquisition is complete.
  bool assemble(const TriggerMetaData& frame, const DaqGridSettings& settings,
                const SubscriptionTable& subscriptions, std::uint64_t lastTimestamp);
  // Closes the open grid of every result node; true when the acquisition is
  // complete.
  bool markGridFinished(std::uint64_t timestamp, const TriggerSettings& settings);
  // Drops every grid; the fill state starts over (progress is kept).
  void reset();

  PathNodeMap& results() { return results_; }
  GridStore& store() { return store_; }
  DaqProgress& progress() { return progress_; }
  const DaqProgress& progress() const { return progress_; }
  std::uint64_t rowIndex() const { return rowIndex_; }
  bool gridComplete() const { return gridComplete_; }
  void restartFill() {
    rowIndex_ = 0;
    gridComplete_ = true;
  }

 private:
  PathNodeMap results_;
  GridStore store_;
  TransferFunctionRepo repository_;
  DaqProgress progress_;
  std::shared_ptr<ChunkNameGenerator> names_;
  std::uint64_t rowIndex_ = 0;
  bool gridComplete_ = true;
};

}  // namespace qvn
