/*
 * Checks how a node's samples are laid onto a grid of equally spaced columns, either copied as
 * they are or resampled by nearest value, averaging or interpolation. nodeOf() builds a node from
 * chunk plans, resampled() lets a DataResampler visit it and packs the row and the log into a Row,
 * and the tests compare that with values worked out by hand. As a CoreDouble sample is worth its
 * time stamp plus 0.5, an expected value follows directly from a time.
 */
#include "modules/daq/data_resampler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/logging/severity.hpp"
#include "nodedata/qv_data.hpp"
#include "nodedata/qv_node_none.hpp"
#include "support/log_capture.hpp"

namespace qvn {
namespace {

using ::testing::ElementsAreArray;

// Kept by columns left empty. A grid that starts at 0 gives its first column the same stamp, so
// the stamp alone does not prove a column empty.
constexpr std::uint64_t kNoStamp = 0;
const double kNaN = std::nan("");

// A chunk of CoreDouble samples whose value is their time stamp plus 0.5.
struct ChunkPlan {
  std::vector<std::uint64_t> times;
  // With a column step of 10, a mindelta of 10 and an aligned continuousTime let the samples be
  // copied; the plans that leave both at 0 are resampled.
  std::uint64_t mindelta = 0;
  std::uint64_t continuousTime = 0;
  bool ratechange = false;
};

template <class T = CoreDouble>
std::unique_ptr<qvData<T>> nodeOf(const std::vector<ChunkPlan>& chunks) {
  auto node = std::make_unique<qvData<T>>(true);
  for (const ChunkPlan& plan : chunks) {
    auto chunk = std::make_shared<qvDataChunk<T>>();
    for (std::uint64_t t : plan.times) {
      T sample;
      sample.timestamp = t;
      // Other sample types keep their default fields, and a test sets those it needs itself.
      if constexpr (std::is_same_v<T, CoreDouble>) {
        sample.value = static_cast<double>(t) + 0.5;
      }
      chunk->samples.push_back(sample);
    }
    chunk->mindelta = plan.mindelta;
    chunk->continuousTime = plan.continuousTime;
    chunk->ratechange = plan.ratechange;
    node->chunks().push_back(chunk);
  }
  return node;
}

std::vector<std::uint64_t> range(std::uint64_t first, std::uint64_t count, std::uint64_t step) {
  std::vector<std::uint64_t> times;
  for (std::uint64_t k = 0; k < count; ++k) {
    times.push_back(first + k * step);
  }
  return times;
}

struct Row {
  std::vector<std::uint64_t> stamps;
  std::vector<double> values;
  bool exact;
  bool preview;
  std::uint64_t filled;
  std::vector<std::string> log;
};

// Resamples the node onto the grid with one signal and keeps what the row and
// the log show.
Row resampled(QvNode& node, const ResampleGrid& grid) {
  // The capture starts before the resampler exists, so an empty log means that neither its
  // construction nor the visit logged anything at trace or above.
  test::LogCapture log(logging::trace);
  NodeTrigMetaData row(1, grid.columns);
  double frequency = 0;
  const std::vector<std::uint64_t> indices{0};
  DataResampler resampler(row, indices, grid, frequency);
  node.accept(resampler);
  return {row.timestamps, row.values[0], row.exact, row.preview, row.filledCount, log.messages()};
}

// NaN compares equal to NaN here.
void expectValues(const std::vector<double>& got, const std::vector<double>& want) {
  // A failed ASSERT ends only this helper, before the loop could index past the shorter vector.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << "column " << i << ": " << got[i];
    } else {
      EXPECT_DOUBLE_EQ(got[i], want[i]) << "column " << i;
    }
  }
}

// Serves for copied and interpolated samples alike, because the value is linear in time: column
// 101 between 100.5 and 104.5 gives 101.5.
std::vector<double> plusHalf(const std::vector<std::uint64_t>& times) {
  std::vector<double> values;
  for (std::uint64_t t : times) {
    values.push_back(static_cast<double>(t) + 0.5);
  }
  return values;
}

const std::string kOutOfBound =
    "Out of bound access in exact mode due to sudden step size change. This should never happen "
    "as the chunk should be removed in this case.";

TEST(DataResamplerTest, SamplesOnTheColumnsAreCopiedInEveryGridMode) {
  const std::vector<std::uint64_t> times = range(1000, 10, 10);
  for (std::int32_t mode : {1, 2, 3, 4}) {
    SCOPED_TRACE(mode);
    // The mindelta equals the column step and continuousTime lies on a column, 1000 plus nine
    // steps of 10, so the samples can be copied.
    auto node = nodeOf({{times, 10, 1090}});
    const Row row = resampled(*node, {1000, 10, 10, mode, false});
    EXPECT_TRUE(row.exact);
    EXPECT_EQ(row.stamps, times);
    expectValues(row.values, plusHalf(times));
    EXPECT_EQ(row.filled, 10U);
    EXPECT_TRUE(row.log.empty());
  }
  // One tick off the alignment: resampled. The last column has no sample after it.
  auto off = nodeOf({{times, 10, 1091}});
  const Row row = resampled(*off, {1000, 10, 10, 2, false});
  EXPECT_FALSE(row.exact);
  EXPECT_EQ(row.filled, 9U);
  std::vector<double> want = plusHalf(times);
  want.back() = kNaN;
  expectValues(row.values, want);
}

TEST(DataResamplerTest, ExactModeRunsOutOfColumnsOnAnOlderFinerChunk) {
  // The newer chunk matches the grid and the row is exact, although the older chunk has a sample
  // every 5 ticks. The first ten samples, 1000 to 1045, use up the ten columns, while the filled
  // count goes on to all 20 samples up to 1095.
  auto node = nodeOf({{range(1000, 20, 5), 5, 1095}, {range(1100, 5, 10), 10, 1140}});
  const Row row = resampled(*node, {1000, 10, 10, 4, false});
  EXPECT_TRUE(row.exact);
  EXPECT_EQ(row.stamps, range(1000, 10, 5));
  EXPECT_EQ(row.filled, 20U);
  EXPECT_THAT(row.log, ElementsAreArray({kOutOfBound, std::string("Missed samples in on grid "
                                                                   "sampling. Number of samples: "
                                                                   "20, cols: 10")}));
}

TEST(DataResamplerTest, ExactModeWarnsOfMissedSamplesOutsidePreviewRows) {
  struct Case {
    std::vector<std::uint64_t> times;
    bool preview;
    std::uint64_t filled;
    bool warned;
  };
  // The first two cases differ only in preview: five samples for ten columns are worth a warning
  // unless the row is a preview. The third ends at 540, before the grid starts at 1000, so nothing
  // is filled.
  const Case cases[] = {{range(1000, 5, 10), false, 5, true},
                        {range(1000, 5, 10), true, 5, false},
                        {range(500, 5, 10), false, 0, true}};
  for (const Case& c : cases) {
    auto node = nodeOf({{c.times, 10, c.times.back()}});
    const Row row = resampled(*node, {1000, 10, 10, 2, c.preview});
    EXPECT_TRUE(row.exact);
    EXPECT_EQ(row.preview, c.preview);
    EXPECT_EQ(row.filled, c.filled);
    EXPECT_EQ(row.log.size(), c.warned ? 1U : 0U);
  }
}

TEST(DataResamplerTest, NearestTakesThePreviousSampleUpToHalfway) {
  // Column 105 is 5 ticks from both samples and the tie goes to the earlier one; at 106 the sample
  // at 110 is nearer. The stamp is the column time, not that of the sample taken.
  for (const auto& [start, value] : {std::pair<std::uint64_t, double>{105, 100.5}, {106, 110.5}}) {
    auto node = nodeOf({{{100, 110}}});
    const Row row = resampled(*node, {start, 10, 1, 1, false});
    expectValues(row.values, {value});
    EXPECT_EQ(row.stamps[0], start);
  }
}

TEST(DataResamplerTest, DenseSamplesAverageOverTheirCell) {
  // Column k collects the samples from 95 + 10k to 104 + 10k, so column 1 averages 105.5 to 114.5
  // and gives 110. Column 0 has only 97 to 104 and gives 101. An averaged column is stamped with
  // the time of its first sample.
  auto node = nodeOf({{range(0, 201, 1)}});
  const Row row = resampled(*node, {100, 10, 5, 2, false});
  EXPECT_FALSE(row.exact);
  // Column 0 leaves out 95 and 96, the first visits of its cell.
  EXPECT_EQ(row.stamps, (std::vector<std::uint64_t>{97, 105, 115, 125, 135}));
  expectValues(row.values, {101.0, 110.0, 120.0, 130.0, 140.0});
  EXPECT_EQ(row.filled, 5U);
}

TEST(DataResamplerTest, SparseSamplesAreInterpolatedAtTheColumnTimes) {
  // With samples 4 ticks apart, column 101 falls between 100 and 104 and gets 101.5. Unlike
  // averaged columns, these are stamped with the column time.
  auto node = nodeOf({{range(0, 60, 4)}});
  const Row row = resampled(*node, {101, 10, 5, 2, false});
  EXPECT_EQ(row.stamps, range(101, 5, 10));
  expectValues(row.values, plusHalf(range(101, 5, 10)));
}

TEST(DataResamplerTest, ColumnsInAHoleStayEmptyAndAreCounted) {
  // Columns 35, 45 and 55 fall into the jump from 30 to 60; they are left empty instead of
  // interpolated, and each counts as one loss.
  auto node = nodeOf({{{0, 10, 20, 30, 60, 70, 80}}});
  const Row row = resampled(*node, {5, 10, 8, 2, false});
  EXPECT_EQ(row.stamps, (std::vector<std::uint64_t>{5, 15, 25, kNoStamp, kNoStamp, kNoStamp, 65,
                                                    75}));
  expectValues(row.values, {5.5, 15.5, 25.5, kNaN, kNaN, kNaN, 65.5, 75.5});
  EXPECT_EQ(row.filled, 5U);
  EXPECT_THAT(row.log, ElementsAreArray({"DataResampler detected sample loss 3 times."}));
}

TEST(DataResamplerTest, ThePreviousSampleCarriesOverToLaterChunks) {
  // The next chunk continues the data; a later one lies wholly after the window.
  for (const std::vector<std::uint64_t>& later :
       {std::vector<std::uint64_t>{30, 40}, std::vector<std::uint64_t>{100, 110}}) {
    auto node = nodeOf({{{0, 10, 20}}, {later}});
    // Column 25 needs the sample at 20 from the first chunk as its left neighbour. In the second
    // round both columns lie between 20 and 100 and are interpolated across the chunk border,
    // although the gap is 80 ticks.
    const Row row = resampled(*node, {25, 10, 2, 2, false});
    EXPECT_EQ(row.stamps, (std::vector<std::uint64_t>{25, 35}));
    expectValues(row.values, {25.5, 35.5});
  }
}

TEST(DataResamplerTest, RecordsWithoutSignalsGiveNaNAndForeignNodesStayAsCreated) {
  // Strings have no signal, so the values stay NaN while stamps and count still advance. Column 30
  // sits on the last sample, with none after it, and stays empty.
  auto text = nodeOf<CoreString>({{range(0, 4, 10)}});
  const Row row = resampled(*text, {0, 10, 4, 2, false});
  EXPECT_EQ(row.stamps, (std::vector<std::uint64_t>{0, 10, 20, 0}));
  expectValues(row.values, {kNaN, kNaN, kNaN, kNaN});
  EXPECT_EQ(row.filled, 3U);

  qvData<std::string> bytes(false, std::string("abc"));
  qvData<WmbDemodulatorVectorData> vectors(true);
  QvNodeNone none;
  // The grid asks for a preview, yet exact stays set and preview clear, so the visit leaves the
  // row alone. The empty CoreDouble node below does change both.
  for (QvNode* node : std::vector<QvNode*>{&bytes, &vectors, &none}) {
    const Row untouched = resampled(*node, {0, 10, 4, 2, true});
    EXPECT_TRUE(untouched.exact);
    EXPECT_FALSE(untouched.preview);
    EXPECT_EQ(untouched.filled, 0U);
  }
  qvData<CoreDouble> empty(true);
  const Row nothing = resampled(empty, {0, 10, 4, 2, true});
  EXPECT_FALSE(nothing.exact);
  EXPECT_TRUE(nothing.preview);
}

TEST(DataResamplerTest, SignalsAndTheLastFrequencyOfDemodulatorNodes) {
  // The empty first chunk must be passed over. Column 5 lies between the samples at 0 and 10, so
  // the frequency is that of the sample at 10 and not the 99 at 20.
  auto node = nodeOf<CoreDemodSample>({{}, {{0, 10}}, {{20}}});
  auto& samples = (*std::next(node->chunks().begin()))->samples;
  samples[0].x = 1.0;
  samples[0].y = 0.0;
  samples[1].x = 3.0;
  samples[1].y = 4.0;
  samples[1].frequency = 1234.0;
  node->chunks().back()->samples[0].frequency = 99.0;
  NodeTrigMetaData row(2, 1);
  double frequency = 0;
  // Rows follow the order of this list: row 0 holds signal 2 and row 1 holds signal 0.
  const std::vector<std::uint64_t> indices{2, 0};
  DataResampler resampler(row, indices, {5, 10, 1, 2, false}, frequency);
  node->accept(resampler);
  EXPECT_DOUBLE_EQ(row.values[0][0], 3.0);  // r halfway from 1 to 5
  EXPECT_DOUBLE_EQ(row.values[1][0], 2.0);  // x
  EXPECT_EQ(frequency, 1234.0);
}

TEST(DataResamplerTest, AColumnStepOfZeroIsRefused) {
  NodeTrigMetaData row(1, 4);
  double frequency = 0;
  const std::vector<std::uint64_t> indices{0};
  // The constructor itself has to throw, before a node is visited, and its text quotes the refused
  // step.
  try {
    DataResampler resampler(row, indices, {0, 0, 4, 2, false}, frequency);
    FAIL() << "accepted";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("'0'"));
  }
}

}  // namespace
}  // namespace qvn
