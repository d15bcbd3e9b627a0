/*
 * Feeds hand-made trigger frames to DaqResultGrids without a server and checks the grids that come
 * out. GridBench holds the trigger settings, the grid settings made from them, one subscribed node
 * and the grids; feed() fills a frame with a constant or a slope, feedFrom() cuts one from a
 * sample buffer, and both pass it to assemble(), which returns true when the acquisition
 * completes. The order of the frames matters, since both feeds advance the bench's clock and the
 * grids remember the row they have reached. Results are read back by selection through node(),
 * row() and firstColumn().
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/exception.hpp"
#include "foundation/logging/severity.hpp"
#include "modules/daq/daq_result_grids.hpp"
#include "modules/daq/data_resampler.hpp"
#include "session/path_signal_pair.hpp"
#include "support/log_capture.hpp"

namespace qvn {
namespace {

const std::string kGridPath = "/dev1/demods/0/sample";

// Frames of constant rows fed to the grids without a server.
struct GridBench {
  // The defaults make one acquisition of 3 rows x 2 repetitions = 6 frames, with a delay of -0.5 s
  // / 0.25 s = -2 ticks. Tests override them as needed.
  explicit GridBench(std::vector<std::string> selections) {
    trigger.gridCols = 4;
    trigger.gridRows = 3;
    trigger.gridRepetitions = 2;
    trigger.count = 1;
    trigger.delay = -0.5;
    settings.timeBase = 0.25;
    SubscribedNode& node = subscriptions.try_emplace(kGridPath, kGridPath).first->second;
    for (const std::string& selection : selections) {
      SignalSubscription& signal = node.signals[selection];
      signal.state = SignalSubscription::kUser;
      signal.signal = selection;
      signal.handler = makeSignalInfo(PathSignalPair(kGridPath, selection));
    }
    // Runs after the last selection is added, since the feeds size their rows from the node's
    // signalSelectors.
    node.rebuild();
  }

  // One frame whose columns hold value + column x slope; true when the
  // acquisition completed.
  bool feed(double value, std::uint32_t word = 0, double slope = 0.0, bool preview = false,
            std::uint64_t filled = 0) {
    timestamp += 100;
    TriggerMetaData frame({timestamp, word}, 2, -1.0, trigger.delay);
    const SubscribedNode& node = subscriptions.at(kGridPath);
    NodeTrigMetaData& row = frame.node(kGridPath, node.signalSelectors.size(), trigger.gridCols);
    row.preview = preview;
    row.filledCount = filled;
    // Every selection gets the same numbers, so results that differ come from the operation in the
    // selection's name. The columns are stamped one tick apart here, although the frame declares
    // two ticks per column.
    for (auto& values : row.values) {
      for (std::size_t i = 0; i < values.size(); ++i) {
        values[i] = value + slope * static_cast<double>(i);
        row.timestamps[i] = timestamp + i;
      }
    }
    return grids.assemble(frame, settings, subscriptions, timestamp + 50);
  }

  // One frame cut from the buffer as the recording cuts it, on columns of two
  // ticks from the frame start; true when the acquisition completed.
  bool feedFrom(QvNode& buffer) {
    timestamp += 100;
    TriggerMetaData frame({timestamp, 0}, 2, -1.0, trigger.delay);
    const SubscribedNode& node = subscriptions.at(kGridPath);
    NodeTrigMetaData& row = frame.node(kGridPath, node.signalSelectors.size(), trigger.gridCols);
    double frequency = 0.0;
    DataResampler resampler(row, node.signalSelectors, {frameStart(), 2, trigger.gridCols, 1, false},
                            frequency);
    // The resampler writes into the frame's row, so this has to run before assemble() takes the
    // frame.
    buffer.accept(resampler);
    return grids.assemble(frame, settings, subscriptions, timestamp + 50);
  }
  // Of the trigger last fed: two ticks before it, as the delay gives.
  std::uint64_t frameStart() const { return timestamp - 2; }

  qvData<CoreDouble>& node(const std::string& selection) {
    return static_cast<qvData<CoreDouble>&>(*grids.results().at(kGridPath + "." + selection));
  }
  // The row's values of the newest grid.
  std::vector<double> row(const std::string& selection, std::uint64_t index) {
    const auto& samples = node(selection).lastChunk().samples;
    std::vector<double> values;
    for (std::uint64_t i = 0; i < trigger.gridCols; ++i) {
      // Rows lie one after another in the chunk: with 4 columns, row 2 starts at sample 8.
      values.push_back(samples.at(index * trigger.gridCols + i).value);
    }
    return values;
  }
  std::vector<double> firstColumn(const std::string& selection) {
    std::vector<double> values;
    for (std::uint64_t r = 0; r < trigger.gridRows; ++r) {
      values.push_back(row(selection, r)[0]);
    }
    return values;
  }

  // Declared before settings, which is made from it and has to follow it: tests change trigger
  // after construction, and assemble() is handed settings without trigger.
  TriggerSettings trigger{0};
  DaqGridSettings settings{trigger};
  SubscriptionTable subscriptions;
  DaqResultGrids grids{std::make_shared<ChunkNameGenerator>()};
  std::uint64_t timestamp = 1000;
};

const double kNoValue = std::nan("");

// NaN matches only NaN.
void expectSame(double got, double want) {
  // NaN is unequal to itself, so the comparison below would fail for two cells without a value.
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << got;
  } else {
    EXPECT_DOUBLE_EQ(got, want);
  }
}

TEST(DaqResultGridsTest, RepetitionsFillRowsInTurnOrRowByRow) {
  for (const bool rowRepetition : {false, true}) {
    SCOPED_TRACE(rowRepetition);
    GridBench bench({"x", "x.avg"});
    bench.trigger.gridRowRepetition = rowRepetition;
    std::vector<bool> finished;
    std::vector<std::uint64_t> rows;
    // Row by row, 1 and 2 go to row 0 (mean 1.5); in turn, 1 and 4 do (mean 2.5). The plain "x"
    // keeps the later of the two. rowIndex() is the row of the next frame, so it is back at 0 once
    // the grid is full.
    for (double value : {1, 2, 3, 4, 5, 6}) {
      finished.push_back(bench.feed(value));
      rows.push_back(bench.grids.rowIndex());
    }
    EXPECT_EQ(finished, (std::vector<bool>{false, false, false, false, false, true}));
    const ChunkHeader& header = *bench.node("x.avg").lastChunkHeader();
    EXPECT_TRUE(header.isFinished());
    EXPECT_EQ(bench.node("x.avg").chunkCount(), 1u);
    EXPECT_EQ(bench.grids.progress().completedGrids, 1u);
    if (rowRepetition) {
      EXPECT_EQ(rows, (std::vector<std::uint64_t>{0, 1, 1, 2, 2, 0}));
      EXPECT_EQ(bench.firstColumn("x.avg"), (std::vector<double>{1.5, 3.5, 5.5}));
      EXPECT_EQ(bench.firstColumn("x"), (std::vector<double>{2, 4, 6}));
      EXPECT_NE(header.flags & grid_flags::rowRepetition, 0u);
    } else {
      EXPECT_EQ(rows, (std::vector<std::uint64_t>{1, 2, 0, 1, 2, 0}));
      EXPECT_EQ(bench.firstColumn("x.avg"), (std::vector<double>{2.5, 3.5, 4.5}));
      EXPECT_EQ(bench.firstColumn("x"), (std::vector<double>{4, 5, 6}));
      EXPECT_EQ(header.flags & grid_flags::rowRepetition, 0u);
    }
    EXPECT_NE(header.flags & grid_flags::complete, 0u);
  }
}

// A frame cut where the buffer holds no sample (a gap as long as the frame)
// is a row of NaN. Such a row never completed its grid, so the next trigger
// went on in the same grid and wrote over the rows of the earlier triggers.
TEST(DaqResultGridsTest, AFrameInASampleGapIsStillARowOfItsOwnGrid) {
  struct Case {
    std::uint32_t repetitions;
    bool rowRepetition;
    std::vector<std::uint64_t> gaps;  // triggers (from 0) whose frames lie in a gap
  };
  // Each case puts a gap on the last trigger of a grid, the one that must complete it. In the last
  // case triggers 6 and 7 are both repetitions of row 3 in the first grid, which leaves that row
  // without a value, while 15 shares its row with the valued 14.
  const Case cases[] = {{1, false, {3}},    {1, false, {3, 7}}, {2, false, {7}},
                        {2, false, {3, 7}}, {2, true, {7}},     {2, true, {6, 7, 15}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "repetitions " << c.repetitions << " row repetition "
                                      << c.rowRepetition << " gaps "
                                      << ::testing::PrintToString(c.gaps));
    GridBench bench({"x", "x.avg"});
    bench.trigger.gridRows = 4;
    bench.trigger.gridRepetitions = c.repetitions;
    bench.trigger.gridRowRepetition = c.rowRepetition;
    bench.trigger.count = 2;
    const std::uint64_t perGrid = 4 * c.repetitions;
    const std::uint64_t triggers = 2 * perGrid;
    const std::uint64_t start = bench.timestamp;
    // Matches the bench's frameStart() after k + 1 feeds: trigger 0 lies at 1100 and its frame
    // starts at 1098.
    const auto frameStart = [&](std::uint64_t k) { return start + 100 * (k + 1) - 2; };
    const auto inGap = [&](std::uint64_t k) {
      return std::find(c.gaps.begin(), c.gaps.end(), k) != c.gaps.end();
    };
    // Samples every two ticks, worth their time + 0.5, none within 20 ticks
    // of the frame of a trigger in a gap.
    auto chunk = std::make_shared<qvDataChunk<CoreDouble>>();
    // A frame's columns lie between its start and start + 6, well inside the gap cut around it.
    // Stamps and frame starts are both even, so outside a gap each column falls exactly on a
    // sample. The samples run on past the last frame.
    for (std::uint64_t t = 1000; t <= frameStart(triggers) + 100; t += 2) {
      const bool gap = std::any_of(c.gaps.begin(), c.gaps.end(), [&](std::uint64_t k) {
        return t + 20 >= frameStart(k) && t <= frameStart(k) + 28;
      });
      if (!gap) {
        chunk->samples.push_back(CoreDouble(t, static_cast<double>(t) + 0.5));
      }
    }
    chunk->mindelta = 2;
    chunk->continuousTime = chunk->samples.back().timestamp;
    qvData<CoreDouble> buffer(true);
    buffer.chunks().push_back(chunk);

    std::vector<bool> finished;
    for (std::uint64_t k = 0; k < triggers; ++k) {
      finished.push_back(bench.feedFrom(buffer));
    }
    std::vector<bool> last(triggers, false);
    last.back() = true;
    EXPECT_EQ(finished, last);
    EXPECT_EQ(bench.node("x").chunkCount(), 2u);
    EXPECT_EQ(bench.node("x.avg").chunkCount(), 2u);
    // The checks below step to the second chunk, which has to exist; going on lets the remaining
    // cases run.
    if (bench.node("x").chunkCount() != 2u || bench.node("x.avg").chunkCount() != 2u) {
      continue;
    }
    for (std::uint64_t g = 0; g < 2; ++g) {
      SCOPED_TRACE(::testing::Message() << "grid " << g);
      const ChunkHeader& header = *bench.node("x").chunkHeader(g);
      EXPECT_TRUE(header.isFinished());
      // The second grid has to begin with its own first trigger: with one repetition that is
      // trigger 4, whose frame starts at 1498.
      EXPECT_EQ(header.createdtimestamp, frameStart(g * perGrid));
      // Each row holds the triggers of its own grid: the mean of those with
      // samples, NaN when all of them lay in the gap; "x" holds the last.
      for (std::uint64_t r = 0; r < 4; ++r) {
        double sum = 0.0;
        std::uint64_t valued = 0;
        double latest = kNoValue;
        for (std::uint64_t k = g * perGrid; k < (g + 1) * perGrid; ++k) {
          const std::uint64_t row = c.rowRepetition ? k % perGrid / c.repetitions : k % 4;
          if (row == r) {
            // Triggers come in ascending order, so the last one decides "x" even when it lies in a
            // gap. With 2 repetitions in turn and a gap at 7, row 3 of the first grid averages
            // trigger 3 alone, 1398.5, while "x" is NaN there.
            latest = inGap(k) ? kNoValue : static_cast<double>(frameStart(k)) + 0.5;
            if (!inGap(k)) {
              sum += latest;
              ++valued;
            }
          }
        }
        const double mean = valued == 0 ? kNoValue : sum / static_cast<double>(valued);
        const auto& avg = (*std::next(bench.node("x.avg").chunks().begin(), g))->samples;
        const auto& plain = (*std::next(bench.node("x").chunks().begin(), g))->samples;
        for (std::uint64_t i = 0; i < 4; ++i) {
          SCOPED_TRACE(::testing::Message() << "row " << r << " column " << i);
          // Columns are two ticks apart and a sample is worth its time + 0.5, so column i lies 2 x
          // i above the first one; NaN stays NaN.
          const double shift = 2.0 * static_cast<double>(i);
          expectSame(avg.at(r * 4 + i).value, mean + shift);
          expectSame(plain.at(r * 4 + i).value, latest + shift);
        }
      }
    }
  }
}

TEST(DaqResultGridsTest, ProgressCountsRowsAndGrids) {
  GridBench bench({"x"});
  bench.trigger.gridRows = 4;
  bench.trigger.gridRepetitions = 1;
  bench.trigger.count = 2;
  for (double value : {1, 2, 3, 4, 5, 6}) {
    bench.feed(value);
  }
  // The settings are handed over again after each change, before the fraction is read. 6 of 2 x 4
  // rows give 0.75; an endless run has no total, so the 2 of 4 rows in the open grid give 0.5.
  bench.grids.progress().takeSettings(bench.trigger);
  EXPECT_DOUBLE_EQ(bench.grids.progress().fraction(), 0.75);
  bench.trigger.endless = true;
  bench.grids.progress().takeSettings(bench.trigger);
  EXPECT_DOUBLE_EQ(bench.grids.progress().fraction(), 0.5);
}

TEST(DaqResultGridsTest, AwgControlPicksTheRowFromTheTriggerWord) {
  GridBench bench({"x"});
  bench.trigger.gridRows = 4;
  bench.trigger.gridRepetitions = 1;
  bench.settings.awgControl = true;
  // The 5 exceeds the 4 rows and lands on row 1, which is 5 modulo 4. rowIndex() has then moved on
  // to 2, and row 0, passed over, stays NaN.
  bench.feed(7.0, 5u << 18);
  EXPECT_EQ(bench.grids.rowIndex(), 2u);
  EXPECT_EQ(bench.row("x", 1), (std::vector<double>(4, 7.0)));
  EXPECT_TRUE(std::isnan(bench.row("x", 0)[0]));
}

TEST(DaqResultGridsTest, HistoryLengthAndOverwriteBoundTheChunks) {
  struct Case {
    std::int64_t history;
    bool endless;
    bool overwrite;
    std::uint64_t chunks;
  };
  // With one row and one repetition each feed makes a whole grid. A history of 2 drops the oldest
  // of the three, 1 and 0 keep all three, and overwriting leaves a single grid.
  for (const Case& c : {Case{2, true, false, 2}, Case{1, true, false, 3}, Case{0, true, false, 3},
                        Case{100, true, true, 1}}) {
    SCOPED_TRACE(c.history);
    GridBench bench({"x"});
    bench.trigger.gridRows = 1;
    bench.trigger.gridRepetitions = 1;
    bench.trigger.endless = c.endless;
    bench.settings.overwrite = c.overwrite;
    bench.settings.historyLength = c.history;
    bench.feed(1.0);
    // Holding the pointer keeps the first header alive, so a later header cannot get the same
    // address and pass for it.
    const std::shared_ptr<ChunkHeader> first = bench.node("x").lastChunkHeader();
    bench.feed(2.0);
    bench.feed(3.0);
    EXPECT_EQ(bench.node("x").chunkCount(), c.chunks);
    EXPECT_EQ(bench.row("x", 0)[0], 3.0);
    // Overwriting reuses the grid and its header.
    EXPECT_EQ(bench.node("x").lastChunkHeader() == first, c.overwrite);
  }
}

TEST(DaqResultGridsTest, PreviewRowIsShownButNotCounted) {
  GridBench bench({"x.avg"});
  // 2 of the 4 columns are filled, hence the preview fraction of 0.5.
  bench.feed(4.0, 0, 0.0, true, 2);
  EXPECT_EQ(bench.grids.rowIndex(), 0u);
  EXPECT_EQ(bench.grids.progress().rowsInGrid, 0u);
  EXPECT_DOUBLE_EQ(bench.grids.progress().previewFraction, 0.5);
  EXPECT_NE(bench.node("x.avg").lastChunkHeader()->flags & grid_flags::preview, 0u);
  EXPECT_EQ(bench.row("x.avg", 0), (std::vector<double>(4, 4.0)));
  // The preview value does not enter the average.
  bench.feed(2.0);
  // This frame goes to row 1. Had the preview been counted, row 0 would average (4 + 2) / 2 = 3.
  bench.feed(8.0);
  EXPECT_EQ(bench.row("x.avg", 0), (std::vector<double>(4, 2.0)));
  EXPECT_EQ(bench.node("x.avg").lastChunkHeader()->flags & grid_flags::preview, 0u);
}

TEST(DaqResultGridsTest, StatisticsOfTheSignalOperations) {
  GridBench bench({"x.std", "x.pwr.avg", "x.pwr.std"});
  bench.trigger.gridRows = 1;
  bench.feed(2.0);
  bench.feed(4.0);
  // Values are squared before the mean: (4 + 16) / 2 = 10. The deviations divide by n - 1 = 1,
  // which leaves 1 + 1 = 2 under the root for "x.std" and 36 + 36 = 72 for "x.pwr.std".
  EXPECT_EQ(bench.row("x.pwr.avg", 0)[0], 10.0);
  EXPECT_DOUBLE_EQ(bench.row("x.std", 0)[0], std::sqrt(2.0));
  EXPECT_DOUBLE_EQ(bench.row("x.pwr.std", 0)[0], std::sqrt(72.0));

  GridBench single({"x.std"});
  single.trigger.gridRows = 1;
  single.trigger.gridRepetitions = 1;
  single.feed(2.0);
  // A single value leaves n - 1 = 0, so there is no deviation to give.
  EXPECT_TRUE(std::isnan(single.row("x.std", 0)[0]));
}

TEST(DaqResultGridsTest, DirectionAndWaterfallPlaceTheRows) {
  GridBench bidirectional({"x"});
  bidirectional.trigger.gridRows = 2;
  bidirectional.trigger.gridRepetitions = 1;
  // Direction 2 writes row 0 forwards and row 1 backwards; the slope of 1 makes the order visible.
  bidirectional.trigger.gridDirection = 2;
  bidirectional.feed(0.0, 0, 1.0);
  bidirectional.feed(0.0, 0, 1.0);
  EXPECT_EQ(bidirectional.row("x", 0), (std::vector<double>{0, 1, 2, 3}));
  EXPECT_EQ(bidirectional.row("x", 1), (std::vector<double>{3, 2, 1, 0}));

  GridBench waterfall({"x"});
  waterfall.trigger.gridRepetitions = 1;
  // Setting the module's "grid/waterfall" parameter switches row repetition on as well; the bench
  // has to do it by hand.
  waterfall.trigger.gridRowRepetition = true;
  waterfall.settings.waterfall = true;
  waterfall.feed(1.0);
  waterfall.feed(2.0);
  waterfall.feed(3.0);
  EXPECT_EQ(waterfall.firstColumn("x"), (std::vector<double>{3, 2, 1}));
  EXPECT_EQ(waterfall.node("x").lastChunkHeader()->activerow, 0u);

  // Overwritten rows keep scrolling: a second pass once lost the frame before.
  waterfall.trigger.endless = true;
  waterfall.settings.overwrite = true;
  // The two new frames push 1 and 2 out at the bottom, and 3 moves from the top row to the last.
  waterfall.feed(4.0);
  waterfall.feed(5.0);
  EXPECT_EQ(waterfall.firstColumn("x"), (std::vector<double>{5, 4, 3}));
}

TEST(DaqResultGridsTest, HeaderDescribesTheGrid) {
  GridBench bench({"x"});
  bench.settings.spectrumEnable = true;
  bench.feed(1.0);
  const ChunkHeader& header = *bench.node("x").lastChunkHeader();
  // The first trigger is at 1100 and its frame starts two ticks earlier; the change time is the
  // trigger + 50 that feed() passes on.
  EXPECT_EQ(header.createdtimestamp, 1100u - 2u);
  EXPECT_EQ(header.changedtimestamp, 1150u);
  EXPECT_EQ(header.gridrows, 3u);
  EXPECT_EQ(header.gridcols, 4u);
  EXPECT_EQ(header.gridrepetitions, 2u);
  // The spectrum is switched on, but "x" is not a transform, so of these two flags just the
  // enabled one is set.
  EXPECT_EQ(header.flags & (grid_flags::spectrum | grid_flags::spectrumEnabled),
            grid_flags::spectrumEnabled);
  EXPECT_FALSE(header.isFinished());
  // Two ticks of 0.25 s per column; the frame starts one column early.
  EXPECT_DOUBLE_EQ(header.gridcoldelta, 0.5);
  EXPECT_DOUBLE_EQ(header.gridcoloffset, -0.5);
  EXPECT_DOUBLE_EQ(header.gridrowdelta, 1.0);
  EXPECT_TRUE(std::isnan(header.bandwidth));
  EXPECT_TRUE(std::isnan(header.nenbw));
  EXPECT_EQ(header.center, 0.0);
  EXPECT_EQ(bench.node("x").lastChunk().trigger, 1100u);
  EXPECT_EQ(bench.node("x").lastChunk().samples[1].timestamp, 1101u);
}

TEST(DaqResultGridsTest, SpectrumHeaderCarriesFrequencyAxisAndBandwidth) {
  GridBench bench({"xiy.fft.abs"});
  bench.trigger.gridRows = 1;
  bench.trigger.gridRepetitions = 1;
  bench.settings.fftAbsolute = true;
  bench.settings.fftWindow = 1;
  TriggerMetaData frame({1000, 0}, 2, 0.0, bench.trigger.delay);
  const SubscribedNode& node = bench.subscriptions.at(kGridPath);
  NodeTrigMetaData& row = frame.node(kGridPath, node.signalSelectors.size(), 4);
  FftEntry entry;
  entry.mode = 1;
  entry.timeBase = 0.25;
  entry.ticksPerColumn = 2;
  // A bin is 1 / (4 x 2 x 0.25 s) = 0.5 Hz wide. The 3 bins lie around the centre, so the first is
  // one bin below 100 Hz, and the grid takes its 3 columns from the bins, not the 4 of the trigger
  // settings.
  entry.fftLength = 4;
  entry.bins = 3;
  entry.enbw = 1.5;
  entry.centerFrequency = 100.0;
  entry.filterOrder = 1;
  entry.timeConstant = 0.01;
  entry.output.assign(4, {1.0, 0.0});
  row.addFft("xiy.fft.abs", entry);
  bench.grids.assemble(frame, bench.settings, bench.subscriptions, 1000);
  const ChunkHeader& header = *bench.node("xiy.fft.abs").lastChunkHeader();
  EXPECT_EQ(header.gridcols, 3u);
  EXPECT_EQ(header.moduleflags, 1u);
  EXPECT_NE(header.flags & grid_flags::spectrum, 0u);
  EXPECT_DOUBLE_EQ(header.gridcoldelta, 0.5);
  EXPECT_DOUBLE_EQ(header.gridcoloffset, 100.0 - 0.5);
  EXPECT_EQ(header.center, 100.0);
  EXPECT_EQ(header.nenbw, 1.5);
  // First order: pi / 2 over 2 pi tc.
  EXPECT_NEAR(header.bandwidth, 0.25 / 0.01, 1e-9);
}

TEST(DaqResultGridsTest, AGridMadeEarlierWithOtherDimensionsIsKept) {
  test::LogCapture log(logging::error);
  GridBench bench({"x"});
  bench.trigger.gridRepetitions = 1;
  // Puts a grid of 1 x 4 samples in place, which the 3 x 4 of the settings does not replace. The
  // second frame belongs to row 1, for which there is no room, and must leave row 0 as it was.
  bench.grids.store().lookup(kGridPath + ".x", 1, 4, false);
  bench.feed(1.0);
  bench.feed(2.0);
  EXPECT_TRUE(log.contains("Illegal size in data acquisition (3 * 4 != 4)."));
  EXPECT_EQ(bench.row("x", 0), (std::vector<double>(4, 1.0)));
}

TEST(DaqResultGridsTest, AGridTooLargeForMemoryIsRefusedWhole) {
  GridBench bench({"x"});
  // 16381 x 8388608 is about 1.4e11 samples. The frame itself gets 4 columns, so the test
  // allocates little of its own.
  bench.trigger.gridRows = 16381;
  bench.trigger.gridCols = 8388608;
  TriggerMetaData frame({1000, 0}, 1, 0.0, bench.trigger.delay);
  frame.node(kGridPath, 1, 4);
  try {
    bench.grids.assemble(frame, bench.settings, bench.subscriptions, 1000);
    FAIL() << "no error";
  } catch (const QVAPIException& error) {
    EXPECT_NE(std::string(error.what()).find("'16381' rows by '8388608' columns"),
              std::string::npos)
        << error.what();
  }
  // The refusal must leave no empty or half-made grid behind, neither in the results nor in the
  // store.
  EXPECT_TRUE(bench.grids.results().empty());
  EXPECT_EQ(bench.grids.store().size(), 0u);
}

}  // namespace
}  // namespace qvn
