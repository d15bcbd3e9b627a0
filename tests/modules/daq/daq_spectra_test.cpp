/*
 * Follows a captured frame through the spectrum stages, feeding each with hand-made data.
 * transformFrame turns the source rows of a node into the output bins of an FftEntry, and
 * writeSpectrumRow turns those bins into grid samples and a frequency axis. RawFFT is also driven
 * directly for phase handling and window scaling. The last tests cover the queue that holds frames
 * for processing and the store that keeps grids between lookups.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <complex>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "foundation/logging/severity.hpp"
#include "modules/daq/daq_fft.hpp"
#include "modules/daq/daq_result_grids.hpp"
#include "session/path_signal_pair.hpp"
#include "support/log_capture.hpp"

namespace qvn {
namespace {

constexpr double kSpectrumPi = 3.14159265358979323846;

// One node row with a spectrum entry of the mode, its source values filled.
std::shared_ptr<TriggerMetaData> spectrumFrame(std::uint64_t columns, std::int32_t mode,
                                               bool preview, std::uint64_t filled) {
  // The node gets two value rows, a cosine and a sine of the same angle, which serve as the real
  // and imaginary parts of one rotating signal.
  auto frame = std::make_shared<TriggerMetaData>(TriggerQueueEntry{1000, 0}, 4, 0.0, 0.0);
  NodeTrigMetaData& row = frame->node("/dev1/demods/0/sample", 2, columns);
  row.preview = preview;
  row.filledCount = filled;
  for (std::uint64_t i = 0; i < columns; ++i) {
    row.values[0][i] = std::cos(0.1 * static_cast<double>(i));
    row.values[1][i] = std::sin(0.1 * static_cast<double>(i));
  }
  FftEntry entry;
  entry.mode = mode;
  // Points at the sine row. The source field keeps its default here, and one test overwrites it to
  // leave the range.
  entry.imagSource = 1;
  row.addFft("x", entry);
  return frame;
}

TEST(DaqSpectraTest, TransformLengthBinsAndPreviewSegments) {
  struct Case {
    std::uint64_t columns;
    std::int32_t mode;
    bool preview;
    std::uint64_t filled;
    std::uint64_t length;
    std::uint64_t bins;
    std::uint64_t segments;
    std::size_t outputs;
  };
  // The length is the largest power of two that fits: 1000 columns give 512 and 512 / 2 + 1 = 257
  // bins. Mode 1 keeps all 512 outputs but counts 511 bins, as the lowest negative frequency is
  // left out. The preview row transforms 64 of its 100 filled values into 33 outputs, while its
  // 513 bins still describe the full 1024 columns, hence 1024 / 64 = 16 segments.
  const Case cases[] = {
      {1000, 0, false, 0, 512, 257, 1, 257},
      {1000, 1, false, 0, 512, 511, 1, 512},
      {1024, 0, true, 100, 64, 513, 16, 33},
      {1, 0, false, 0, 1, 1, 1, 1},
  };
  // Shared by the four cases, whose node path and entry name are the same. One RawFFT therefore
  // has to cope with changing lengths and modes, and the size check at the end proves it was
  // reused.
  std::map<std::string, std::shared_ptr<RawFFT>> work;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.columns);
    auto frame = spectrumFrame(c.columns, c.mode, c.preview, c.filled);
    transformFrame(*frame, work);
    const FftEntry& entry = frame->nodes.begin()->second->ffts.at("x");
    EXPECT_EQ(entry.fftLength, c.length);
    EXPECT_EQ(entry.bins, c.bins);
    EXPECT_EQ(entry.segments, c.segments);
    EXPECT_EQ(entry.output.size(), c.outputs);
  }
  EXPECT_EQ(work.size(), 1u);
}

TEST(DaqSpectraTest, AnOutOfRangeSourceSkipsTheTransform) {
  test::LogCapture log(logging::error);
  auto frame = spectrumFrame(16, 0, false, 0);
  // The node has rows 0 and 1, so 2 is the first index out of range.
  frame->nodes.begin()->second->ffts.at("x").source = 2;
  std::map<std::string, std::shared_ptr<RawFFT>> work;
  transformFrame(*frame, work);
  EXPECT_TRUE(frame->nodes.begin()->second->ffts.at("x").output.empty());
  EXPECT_TRUE(log.contains("Source signal index out of bounds. Skipped FFT calculation."));
}

TEST(DaqSpectraTest, PhaseIsUnwrappedAndDetrended) {
  RawFFT fft;
  const std::uint64_t n = 64;
  // A ramp that wraps at +pi: after unwrapping a straight line, which the
  // detrending removes entirely.
  std::vector<double> ramp(n);
  for (std::uint64_t k = 0; k < n; ++k) {
    // remainder folds the phase into -pi to pi: 3.0 stays, but the next value, 3.3, becomes about
    // -2.98.
    ramp[k] = std::remainder(3.0 + 0.3 * static_cast<double>(k), 2 * kSpectrumPi);
  }
  std::vector<std::complex<double>> bins;
  fft.compute(n, ramp, ramp, false, true, 0, bins);
  ASSERT_EQ(bins.size(), n / 2 + 1);
  for (const auto& bin : bins) {
    EXPECT_NEAR(std::abs(bin), 0.0, 1e-9);
  }
  // Without unwrapping the jumps stay in the spectrum.
  fft.compute(n, ramp, ramp, false, false, 0, bins);
  // The counterpart of the check above: at least one bin has to be large, or the near-zero result
  // would prove nothing about unwrapping.
  double largest = 0.0;
  for (const auto& bin : bins) {
    largest = std::max(largest, std::abs(bin));
  }
  EXPECT_GT(largest, 1.0);
  const RawFFT::Result hann = fft.compute(n, ramp, ramp, false, false, 1, bins);
  // The cache is a temporary that dies with this statement; the shared pointer keeps the window
  // alive for the comparisons.
  const std::shared_ptr<FftWindow> window = FftWindowCache().getWindow(1, n);
  EXPECT_DOUBLE_EQ(hann.scale, 1.0 / (window->coherentGain() * n));
  EXPECT_DOUBLE_EQ(hann.enbw, window->equivalentNoiseBandwidth());
}

// A one-row grid for one spectrum signal.
struct SpectrumGrid {
  // The selection has to be one that makeSignalInfo accepts, because write dereferences signal
  // without a check.
  explicit SpectrumGrid(const std::string& selection)
      : signal(makeSignalInfo(PathSignalPair("/dev1/demods/0/sample", selection))),
        row(2, 8) {}

  std::vector<double> write(const FftEntry& entry) {
    // A new store for each call keeps the statistics of an earlier write out of this one.
    GridStore store;
    StatisticsGrid& grid = store.lookup("s", 1, entry.bins, false);
    qvDataChunk<CoreDouble> chunk;
    // The samples are sized to the grid's cells before the writer runs, one cell per bin as the
    // grid has a single row.
    chunk.samples.resize(grid.cellCount);
    const GridRowTarget target{chunk, grid, row, *signal, 0, 1, 0, true};
    writeSpectrumRow(target, entry, false, repository, axis);
    std::vector<double> values;
    for (const CoreDouble& sample : chunk.samples) {
      values.push_back(sample.value);
    }
    return values;
  }

  std::shared_ptr<DataAcquisitionModuleSigInfo> signal;
  NodeTrigMetaData row;
  TransferFunctionRepo repository;
  // Filled by write and read by the tests afterwards, so it describes the latest call.
  SpectrumAxis axis;
};

// Bin k holds the real value k, so the written row shows directly which bin landed in which
// column. The spacing is 1 / (0.5 x count), for example 0.5 for four bins.
FftEntry binsOf(std::int32_t mode, std::size_t count) {
  FftEntry entry;
  entry.mode = mode;
  entry.timeBase = 0.5;
  entry.ticksPerColumn = 1;
  entry.fftLength = count;
  entry.bins = mode == 1 ? count - 1 : count;
  entry.scale = 1.0;
  for (std::size_t k = 0; k < count; ++k) {
    entry.output.emplace_back(static_cast<double>(k), 0.0);
  }
  return entry;
}

TEST(DaqSpectraTest, ComplexBinsRunFromNegativeToPositiveFrequencies) {
  SpectrumGrid grid("xiy.fft.real");
  // Bins 5, 6, 7 are -3, -2, -1 df; bin 4 (-4 df) is left out.
  EXPECT_EQ(grid.write(binsOf(1, 8)), (std::vector<double>{5, 6, 7, 0, 1, 2, 3}));
  // df = 1 / (1 tick x 0.5 s x 8).
  EXPECT_DOUBLE_EQ(grid.axis.columnSpacing, 0.25);
  EXPECT_DOUBLE_EQ(grid.axis.firstFrequency, -0.75);
}

TEST(DaqSpectraTest, RealBinsAreOneSidedAndModeThreeWeighsByFrequency) {
  SpectrumGrid grid("theta.fft.real");
  // One-sided bins come out doubled: 0, 1, 2, 3 become 0, 2, 4, 6.
  EXPECT_EQ(grid.write(binsOf(2, 4)), (std::vector<double>{0, 2, 4, 6}));
  EXPECT_DOUBLE_EQ(grid.axis.firstFrequency, 0.0);
  // df = 0.5: factor 2 x k x df on top of the bin.
  EXPECT_EQ(grid.write(binsOf(3, 4)), (std::vector<double>{0, 1 * 2 * 0.5 * 1, 2 * 2 * 0.5 * 2,
                                                           3 * 2 * 0.5 * 3}));
}

TEST(DaqSpectraTest, FilterRowFollowsTheDemodulatorResponse) {
  SpectrumGrid grid("xiy.fft.abs.filter");
  FftEntry entry = binsOf(0, 4);
  entry.filterOrder = 2;
  entry.timeConstant = 0.1;
  // Selecting the filter writes the demodulator's response in place of the bins. For order 2 the
  // magnitude is 1 / (1 + w^2); at k = 1, w is about 0.314 and the value about 0.910.
  const std::vector<double> response = grid.write(entry);
  for (std::size_t k = 0; k < response.size(); ++k) {
    const double w = 2 * kSpectrumPi * 0.1 * 0.5 * static_cast<double>(k);
    EXPECT_NEAR(response[k], 1.0 / (1.0 + w * w), 1e-12) << k;
  }
  // Without the demodulator's time constant the row is empty, not garbage.
  entry.timeConstant = std::numeric_limits<double>::quiet_NaN();
  for (double value : grid.write(entry)) {
    EXPECT_TRUE(std::isnan(value));
  }
}

TEST(DaqSpectraTest, ProcessingQueueDropsTheOldestAndStops) {
  // Run again within 5 s, the test found the warning's window shut.
  test::endThrottleWindows();
  test::LogCapture log(logging::warning);
  MetaDataProcessingQueue queue;
  std::vector<TriggerFrame> frames;
  for (std::uint64_t i = 0; i < 8; ++i) {
    frames.push_back(std::make_shared<TriggerMetaData>(TriggerQueueEntry{i, 0}, 1, 0.0, 0.0));
    // The bound of 5 is passed with each push. Eight pushes drop frames 0, 1 and 2, so timestamp 3
    // is the oldest one left.
    queue.push(frames.back(), 5);
  }
  EXPECT_EQ(queue.size(), 5u);
  TriggerFrame first;
  // waitPop returns false when it delivers a frame and true once the queue is stopped.
  ASSERT_FALSE(queue.waitPop(first));
  EXPECT_EQ(first->trigger.timestamp, 3u);
  int warnings = 0;
  for (const std::string& message : log.messages()) {
    warnings += message.find("Too many triggers accumulated on processing queue.") == 0 ? 1 : 0;
  }
  // Three drops within 5 s: one warning.
  EXPECT_EQ(warnings, 1);
  // Stopping discards the four frames still waiting, and a later waitPop returns at once with its
  // argument left null.
  queue.stop();
  EXPECT_EQ(queue.size(), 0u);
  TriggerFrame none;
  EXPECT_TRUE(queue.waitPop(none));
  EXPECT_EQ(none, nullptr);
}

TEST(DaqSpectraTest, QueueBoundSaturates) {
  // Small or zero inputs are raised to a minimum of 5. The next line gives 3 x 2 x 100 x 0.5 =
  // 300, and the last one, about 7 x 10^19, exceeds 64 bits and saturates instead of wrapping to a
  // small bound.
  EXPECT_EQ(processingQueueBound(1, 1, 1, 1.0), 5u);
  EXPECT_EQ(processingQueueBound(3, 2, 100, 0.5), 300u);
  EXPECT_EQ(processingQueueBound(0, 0, 1, 1.0), 5u);
  EXPECT_EQ(processingQueueBound(16381, 4294967295u, 1000000, 1.0),
            std::numeric_limits<std::uint64_t>::max());
}

TEST(DaqSpectraTest, GridStoreKeepsDimensionsAndResets) {
  GridStore store;
  StatisticsGrid& grid = store.lookup("a", 1, 8, false);
  grid.cells[3].add(2.0);
  grid.timestamps[3] = 7;
  // Asking for two rows returns the existing grid with its 1 x 8 cells and contents untouched; the
  // dimensions count only when the grid is first made.
  StatisticsGrid& again = store.lookup("a", 2, 8, false);
  EXPECT_EQ(&again, &grid);
  EXPECT_EQ(again.cellCount, 8u);
  EXPECT_EQ(again.cells[3].count, 1u);
  // The reset flag empties cells and timestamps in place, so the earlier reference sees the
  // change, and the dimensions still do not follow the request.
  store.lookup("a", 2, 8, true);
  EXPECT_EQ(grid.cellCount, 8u);
  EXPECT_EQ(grid.cells[3].count, 0u);
  EXPECT_EQ(grid.timestamps[3], 0u);
  store.clear();
  EXPECT_EQ(store.size(), 0u);
}

}  // namespace
}  // namespace qvn
