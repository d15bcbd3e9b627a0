/*
 * Resamples small hand-made sources onto one row of a grid and checks the cells, their counts, the
 * chunks and the refusals. The grid is a flat run of rows times columns cells in the target's last
 * chunk, with one count per cell kept beside it in a GridResampleState. A Call carries the grid's
 * shape and a GridTarget carries node and state, so repeated calls on one target continue its grid
 * and a new target begins an empty one. Cells are filled either by direct assignment, when the
 * samples lie on the grid's own points, or by a walk that estimates from the samples around each
 * point.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "foundation/exception.hpp"
#include "foundation/logging/log_level.hpp"
#include "nodedata/grid_resample_state.hpp"
#include "nodedata/node_test_support.hpp"
#include "nodedata/qv_data.hpp"
#include "support/log_capture.hpp"

namespace qvn {
namespace {

using test::messageOf;

// The mode picks the estimate between two samples; the operation decides whether a further pass
// replaces a cell or averages into it.
constexpr std::int32_t kNearest = 0;
constexpr std::int32_t kLinear = 2;
constexpr std::int32_t kReplace = 0;
constexpr std::int32_t kAverage = 1;

// One call's grid; the defaults make a single forward row that is replaced.
struct Call {
  // Point i of the row stands for the time start + i * step: start 20 and step 10 give 20, 30 and
  // 40.
  std::uint64_t start = 0;
  std::uint64_t step = 1;
  std::uint64_t columns = 1;
  std::int32_t mode = kNearest;
  std::int32_t operation = kReplace;
  bool forceNewChunk = false;
  std::uint64_t row = 0;
  std::uint64_t rows = 1;
  std::int32_t direction = 0;
};

// A source of one chunk holding `samples`, its last chunk's mindelta and
// continuous time as given.
template <class T>
std::shared_ptr<qvData<T>> sourceOf(std::vector<T> samples, std::uint64_t mindelta = 0,
                                    std::uint64_t continuousTime = 0) {
  auto source = std::make_shared<qvData<T>>(true);
  source->growBy(1);
  source->lastChunk().samples = std::move(samples);
  // The default mindelta of 0 equals no allowed step, so a source built without one is walked and
  // never assigned directly.
  source->lastChunk().mindelta = mindelta;
  source->lastChunk().continuousTime = continuousTime;
  return source;
}

std::vector<CoreDouble> doubles(std::vector<std::pair<std::uint64_t, double>> points) {
  std::vector<CoreDouble> samples;
  for (const auto& [timestamp, value] : points) {
    samples.emplace_back(timestamp, value);
  }
  return samples;
}

// Samples at 0, 1, ... count - 1 whose values are their timestamps.
template <class T>
std::vector<T> ramp(std::uint64_t count) {
  std::vector<T> samples(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    samples[i].timestamp = i;
    if constexpr (std::is_same_v<T, CoreDouble>) {
      samples[i].value = static_cast<double>(i);
    } else if constexpr (std::is_same_v<T, CoreInteger>) {
      samples[i].value = static_cast<std::int64_t>(i);
    } else {
      // Any type other than the two above lands here and needs a dio member.
      samples[i].dio = static_cast<std::uint32_t>(i);
    }
  }
  return samples;
}

// The counts in the state describe the cells of the node's last chunk, so the two must stay
// paired; a test that wants an empty grid makes a new target.
template <class T>
class GridTarget {
 public:
  bool resample(const QvNode& source, const Call& c, std::uint64_t trigger = 0) {
    // The trigger goes between step and columns, unlike the order of Call's fields. These are all
    // integers, so a swap would still compile.
    return node.makeDataChunkResampled(&source, state, c.start, c.step, trigger, c.columns, c.mode,
                                       c.operation, c.forceNewChunk, c.row, c.rows, c.direction);
  }
  // Refers to the chunk that is last at the time of the call, so fetch it again after a pass that
  // may have started a new one.
  const std::vector<T>& cells() { return node.lastChunk().samples; }

  qvData<T> node{true};
  GridResampleState state;
};

class GridResampleTest : public ::testing::Test {
 protected:
  // Set before every test, since tests that look for a log message depend on the level in force.
  void SetUp() override { logging::setFileLogLevel(logging::status); }
  test::LogCapture log_;
};

TEST_F(GridResampleTest, NewGridsStartInNewChunksAndKeepTheirCells) {
  const auto source = sourceOf(doubles({{0, 1.0}, {10, 2.0}}));
  GridTarget<CoreDouble> grid;
  Call call;
  call.start = 5;
  call.step = 8;
  call.columns = 2;
  call.rows = 3;
  EXPECT_TRUE(grid.resample(*source, call, 7));
  EXPECT_EQ(grid.node.chunkCount(), 1U);
  // The points are 5 and 13, the samples lie at 0 and 10. Point 5 has a sample on both sides and
  // is filled; 13 is past the last one, so its count stays 0 and its value NaN.
  EXPECT_EQ(grid.state.cellCounts, (std::vector<std::uint32_t>{1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(grid.state.rowValues.size(), 3U);
  EXPECT_EQ(grid.cells().size(), 6U);
  EXPECT_EQ(grid.node.lastChunk().trigger, 7U);
  EXPECT_TRUE(std::isnan(grid.cells()[1].value));

  // With two columns, row 1 begins at cell 2. The pass reuses the chunk, leaves row 0's count
  // alone and takes over the new trigger.
  call.row = 1;
  EXPECT_FALSE(grid.resample(*source, call, 8));
  EXPECT_EQ(grid.state.cellCounts, (std::vector<std::uint32_t>{1, 0, 1, 0, 0, 0}));
  EXPECT_EQ(grid.node.lastChunk().trigger, 8U);

  // Two rows of three are six cells, just as three rows of two were, so the changed shape alone
  // starts no new chunk.
  call.rows = 2;
  call.columns = 3;
  EXPECT_FALSE(grid.resample(*source, call));
  EXPECT_EQ(grid.node.chunkCount(), 1U);

  // A forced chunk starts with its counts at zero: only cell 3, the first of row 1 at three
  // columns, is filled. The chunk before it keeps its 1.0.
  call.forceNewChunk = true;
  EXPECT_TRUE(grid.resample(*source, call));
  EXPECT_EQ(grid.state.maxCellCount, 1U);
  EXPECT_EQ(grid.state.cellCounts, (std::vector<std::uint32_t>{0, 0, 0, 1, 0, 0}));
  EXPECT_EQ(grid.node.chunks().front()->samples[0].value, 1.0);

  call.forceNewChunk = false;
  // Two rows of four need eight cells instead of six, which starts a third chunk without being
  // forced.
  call.columns = 4;
  EXPECT_TRUE(grid.resample(*source, call));
  EXPECT_EQ(grid.node.chunkCount(), 3U);
  EXPECT_EQ(grid.cells().size(), 8U);
}

TEST_F(GridResampleTest, DirectionsOrderTheColumnsOfARow) {
  struct Case {
    std::int32_t direction;
    std::uint64_t row;
    std::vector<std::uint64_t> cellOfPoint;
  };
  // Forward, point p lands in cell row * 4 + p; backward, in row * 4 + 3 - p, so point 0 of row 2
  // goes to 8 + 3 = 11. Direction 1 runs backward, 2 runs backward in the odd row only, and 7 runs
  // forward like 0.
  const Case cases[] = {
      {1, 2, {11, 10, 9, 8}}, {2, 0, {0, 1, 2, 3}}, {2, 1, {7, 6, 5, 4}},
      {2, 2, {8, 9, 10, 11}}, {0, 1, {4, 5, 6, 7}}, {7, 1, {4, 5, 6, 7}},
  };
  // On the lattice: the direct assignment puts sample i at point i.
  const auto source = sourceOf(doubles({{0, 0.0}, {10, 1.0}, {20, 2.0}, {30, 3.0}}), 10, 30);
  for (const Case& c : cases) {
    GridTarget<CoreDouble> grid;
    Call call;
    call.step = 10;
    call.columns = 4;
    call.rows = 3;
    call.row = c.row;
    call.direction = c.direction;
    grid.resample(*source, call);
    for (std::size_t point = 0; point < 4; ++point) {
      EXPECT_EQ(grid.cells()[c.cellOfPoint[point]].value, static_cast<double>(point))
          << c.direction << " row " << c.row << " point " << point;
    }
  }
}

TEST_F(GridResampleTest, DirectAssignmentOnlyForSourcesOnTheLattice) {
  struct Case {
    std::uint64_t mindelta;
    std::uint64_t continuousTime;
    std::uint64_t start;
    bool direct;
  };
  // Direct assignment needs a mindelta equal to the step of 10 and a continuousTime - start that
  // is a multiple of it: 30 - 20 = 10 passes, 31 - 0 does not. A mindelta of 9 or 11 fails
  // whatever the end time.
  const Case cases[] = {
      {10, 30, 0, true},  {10, 30, 20, true}, {9, 30, 0, false},
      {10, 31, 0, false}, {10, 5, 15, false},  // 5 - 15 wraps to 2^64 - 10, no multiple of 10
      {11, 30, 0, false},
  };
  for (const Case& c : cases) {
    const auto source = sourceOf(doubles({{0, 0.0}, {10, 1.0}, {20, 2.0}, {30, 3.0}}), c.mindelta,
                                 c.continuousTime);
    // A capture of its own for each case, so that the message of an earlier case cannot answer for
    // this one.
    test::LogCapture log;
    GridTarget<CoreDouble> grid;
    Call call;
    call.start = c.start;
    call.step = 10;
    call.columns = 2;
    grid.resample(*source, call);
    // The message shows which way was taken; the cells may come out the same both ways.
    EXPECT_EQ(log.contains("Ultra fast grid assignment possible"), c.direct)
        << c.mindelta << " " << c.continuousTime << " " << c.start;
  }
}

TEST_F(GridResampleTest, DirectAssignmentAveragesOnlyAveragingTypes) {
  Call call;
  call.step = 10;
  call.columns = 2;
  call.operation = kAverage;
  GridTarget<CoreDouble> doubleGrid;
  doubleGrid.resample(*sourceOf(doubles({{0, 1.0}, {10, 5.0}}), 10, 10), call);
  // This pass brings only a sample at 0: cell 0 becomes (1 + 3) / 2 = 2, while cell 1 keeps its
  // 5.0 and its count of 1.
  doubleGrid.resample(*sourceOf(doubles({{0, 3.0}}), 10, 0), call);
  EXPECT_EQ(doubleGrid.cells()[0].value, 2.0);
  EXPECT_EQ(doubleGrid.cells()[1].value, 5.0);
  EXPECT_EQ(doubleGrid.state.cellCounts, (std::vector<std::uint32_t>{2, 1}));
  EXPECT_EQ(doubleGrid.state.maxCellCount, 2U);

  // Types without a mean keep the first value a cell received.
  GridTarget<CoreDioSample> dioGrid;
  std::vector<CoreDioSample> first(1);
  first[0].dio = 4;
  dioGrid.resample(*sourceOf(first, 10, 0), call);
  std::vector<CoreDioSample> second(1);
  second[0].dio = 9;
  dioGrid.resample(*sourceOf(second, 10, 0), call);
  EXPECT_EQ(dioGrid.cells()[0].dio, 4U);
  // The second pass is counted although its 9 was dropped: the count tells how many passes reached
  // the cell, not how many values went into it.
  EXPECT_EQ(dioGrid.state.cellCounts[0], 2U);
}

TEST_F(GridResampleTest, WalkEstimatesBetweenTheNeighbouringSamples) {
  struct Case {
    std::uint64_t start;
    std::int32_t mode;
    double value;
  };
  // At 5 both samples are equally near and the earlier one wins; at 6 the later is nearer, 4 ticks
  // against 6. The linear mode weighs by distance, so 6 gives 0.0 + 1.0 * 6 / 10 = 0.6.
  const Case cases[] = {
      {5, kNearest, 0.0}, {5, kLinear, 0.5}, {6, kNearest, 1.0},
      {6, kLinear, 0.6},  {0, kLinear, 0.0}, {9, kNearest, 1.0},
  };
  const auto source = sourceOf(doubles({{0, 0.0}, {10, 1.0}}));
  for (const Case& c : cases) {
    GridTarget<CoreDouble> grid;
    Call call;
    call.start = c.start;
    call.step = 4;
    call.mode = c.mode;
    grid.resample(*source, call);
    EXPECT_DOUBLE_EQ(grid.cells()[0].value, c.value) << c.start << " mode " << c.mode;
    // The cell carries the time of its grid point, not that of the sample it was taken from.
    EXPECT_EQ(grid.cells()[0].timestamp, c.start);
    EXPECT_EQ(grid.state.cellCounts[0], 1U);
  }
}

TEST_F(GridResampleTest, IntegerEstimatesRoundHalfAwayFromZero) {
  struct Case {
    std::int64_t later;
    std::int32_t mode;
    std::int64_t value;
  };
  // Point 2 lies two thirds of the way from the sample at 0 to the one at 3. So 1 gives 0.67,
  // rounded to 1, and -1 gives -0.67, rounded to -1, where dropping the fraction would leave 0.
  const Case cases[] = {{1, kLinear, 1}, {-1, kLinear, -1}, {1, kNearest, 1}, {3, kLinear, 2}};
  for (const Case& c : cases) {
    std::vector<CoreInteger> samples{CoreInteger(0), CoreInteger(c.later)};
    samples[1].timestamp = 3;
    GridTarget<CoreInteger> grid;
    Call call;
    call.start = 2;
    call.step = 4;
    call.mode = c.mode;
    grid.resample(*sourceOf(samples), call);
    EXPECT_EQ(grid.cells()[0].value, c.value) << c.later << " mode " << c.mode;
    EXPECT_EQ(grid.cells()[0].timestamp, 2U);
  }
}

TEST_F(GridResampleTest, AveragingTypesInterpolateEveryFloatingField) {
  CoreDemodSample p;
  p.x = 1.0;
  p.y = 2.0;
  p.frequency = 100.0;
  p.phase = 0.0;
  p.auxin0 = -1.0;
  p.auxin1 = 4.0;
  p.dio = 5;
  p.trigger = 6;
  CoreDemodSample q = p;
  q.timestamp = 8;
  q.x = 3.0;
  q.y = -2.0;
  q.frequency = 108.0;
  q.phase = 4.0;
  q.auxin0 = 1.0;
  q.auxin1 = 0.0;
  q.dio = 50;
  GridTarget<CoreDemodSample> demod;
  Call call;
  // Point 2 is a quarter of the way from 0 to 8, so a floating field becomes p + (q - p) / 4: x is
  // 1 + 2 / 4 = 1.5, frequency 100 + 8 / 4 = 102.
  call.start = 2;
  call.step = 4;
  call.mode = kLinear;
  demod.resample(*sourceOf(std::vector<CoreDemodSample>{p, q}), call);
  const CoreDemodSample& cell = demod.cells()[0];
  EXPECT_DOUBLE_EQ(cell.x, 1.5);
  EXPECT_DOUBLE_EQ(cell.y, 1.0);
  EXPECT_DOUBLE_EQ(cell.frequency, 102.0);
  EXPECT_DOUBLE_EQ(cell.phase, 1.0);
  EXPECT_DOUBLE_EQ(cell.auxin0, -0.5);
  EXPECT_DOUBLE_EQ(cell.auxin1, 3.0);
  // Integer fields are not interpolated: dio is the 5 of the earlier, nearer sample, where a
  // quarter of the way to 50 would be 16.25.
  EXPECT_EQ(cell.dio, 5U);
  EXPECT_EQ(cell.trigger, 6U);

  std::vector<CoreImpedanceSample> impedance(2);
  impedance[0].z = {1.0, -4.0};
  impedance[0].bias = 0.0;
  impedance[0].flags = 3;
  impedance[1] = impedance[0];
  impedance[1].timestamp = 8;
  impedance[1].z = {5.0, 4.0};
  impedance[1].bias = 8.0;
  GridTarget<CoreImpedanceSample> grid;
  grid.resample(*sourceOf(impedance), call);
  // The complex z is interpolated part by part: 1 + 4 / 4 = 2 and -4 + 8 / 4 = -2.
  EXPECT_DOUBLE_EQ(grid.cells()[0].z.real(), 2.0);
  EXPECT_DOUBLE_EQ(grid.cells()[0].z.imag(), -2.0);
  EXPECT_DOUBLE_EQ(grid.cells()[0].bias, 2.0);
  EXPECT_EQ(grid.cells()[0].flags, 3U);
}

TEST_F(GridResampleTest, GapsTwiceTheNarrowestAreHolesAndEdgesGetNothing) {
  const auto source = sourceOf(doubles({{0, 0.0}, {10, 1.0}, {20, 2.0}, {40, 4.0}, {50, 5.0}}));
  GridTarget<CoreDouble> grid;
  Call call;
  call.step = 5;
  call.columns = 11;
  call.mode = kLinear;
  grid.resample(*source, call);
  // The narrowest gap is 10, and 20 to 40 is twice that, so points 20, 25, 30 and 35 stay empty;
  // 20 counts to the gap that begins there, although a sample lies on it. Point 50 stays empty
  // because no sample follows it.
  const std::vector<std::uint32_t> filled{1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 0};
  EXPECT_EQ(grid.state.cellCounts, filled);
  EXPECT_DOUBLE_EQ(grid.cells()[3].value, 1.5);
  EXPECT_DOUBLE_EQ(grid.cells()[9].value, 4.5);
  EXPECT_TRUE(std::isnan(grid.cells()[4].value));

  // Grid points before the first sample are skipped.
  GridTarget<CoreDouble> early;
  call.columns = 3;
  call.start = 0;
  early.resample(*sourceOf(doubles({{7, 1.0}, {12, 2.0}})), call);
  // Points 0 and 5 come before the sample at 7; only point 10 lies between 7 and 12.
  EXPECT_EQ(early.state.cellCounts, (std::vector<std::uint32_t>{0, 0, 1}));

  // A row wholly between two distant samples is estimated throughout.
  GridTarget<CoreDouble> between;
  call.start = 500;
  call.step = 10;
  call.columns = 5;
  // The single gap of 1000 is itself the narrowest and therefore no hole, however far it exceeds
  // the step. Point 540 gets 100 * 540 / 1000 = 54.
  between.resample(*sourceOf(doubles({{0, 0.0}, {1000, 100.0}})), call);
  EXPECT_EQ(between.state.cellCounts, (std::vector<std::uint32_t>{1, 1, 1, 1, 1}));
  EXPECT_DOUBLE_EQ(between.cells()[4].value, 54.0);
}

TEST_F(GridResampleTest, DenseCellsTakeTheMeanAroundTheirPoint) {
  // Samples every tick: each cell is the mean of [t - 5, t + 5) without the
  // first three samples its pass looked at.
  Call call;
  call.start = 20;
  call.step = 10;
  call.columns = 3;
  GridTarget<CoreDouble> grid;
  grid.resample(*sourceOf(ramp<CoreDouble>(100)), call);
  // The first cell loses 15 and 16 and averages 17 to 24, giving 20.5. The next two average ten
  // samples, 25 to 34 and 35 to 44; the window leaves out its upper end, so their means lie half a
  // tick below the point.
  EXPECT_DOUBLE_EQ(grid.cells()[0].value, 20.5);
  EXPECT_DOUBLE_EQ(grid.cells()[1].value, 29.5);
  EXPECT_DOUBLE_EQ(grid.cells()[2].value, 39.5);
  EXPECT_EQ(grid.cells()[1].timestamp, 30U);

  // Types without a mean hold the sample at the point, never a bare default.
  GridTarget<CoreDioSample> dio;
  dio.resample(*sourceOf(ramp<CoreDioSample>(100)), call);
  GridTarget<CoreInteger> integer;
  integer.resample(*sourceOf(ramp<CoreInteger>(100)), call);
  // Values equal timestamps in the ramp, so the sample at point i must read 20 + 10 * i.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(dio.cells()[i].dio, 20 + 10 * i);
    EXPECT_EQ(dio.cells()[i].timestamp, 20 + 10 * i);
    EXPECT_EQ(integer.cells()[i].value, static_cast<std::int64_t>(20 + 10 * i));
  }
  EXPECT_EQ(dio.state.cellCounts, (std::vector<std::uint32_t>{1, 1, 1}));
}

TEST_F(GridResampleTest, RepeatedPassesAverageAndCountEveryCell) {
  Call call;
  call.start = 5;
  call.step = 10;
  call.columns = 2;
  call.mode = kLinear;
  call.operation = kAverage;
  GridTarget<CoreDouble> doubleGrid;
  doubleGrid.resample(*sourceOf(doubles({{0, 0.0}, {10, 2.0}, {20, 4.0}})), call);
  doubleGrid.resample(*sourceOf(doubles({{0, 2.0}, {10, 4.0}, {20, 6.0}})), call);
  // Point 5 reads 1.0 in the first pass and 3.0 in the second, mean 2.0; point 15 reads 3.0 and
  // 5.0, mean 4.0.
  EXPECT_DOUBLE_EQ(doubleGrid.cells()[0].value, 2.0);
  EXPECT_DOUBLE_EQ(doubleGrid.cells()[1].value, 4.0);
  EXPECT_EQ(doubleGrid.state.maxCellCount, 2U);

  GridTarget<CoreInteger> integerGrid;
  std::vector<CoreInteger> samples{CoreInteger(10), CoreInteger(20), CoreInteger(30)};
  samples[1].timestamp = 10;
  samples[2].timestamp = 20;
  integerGrid.resample(*sourceOf(samples), call);
  integerGrid.resample(*sourceOf(samples), call);
  // Both passes read (10 + 20) / 2 = 15 at point 5, so their average must stay 15.
  EXPECT_EQ(integerGrid.cells()[0].value, 15);
  EXPECT_EQ(integerGrid.state.maxCellCount, 2U);
}

TEST_F(GridResampleTest, RefusalsNameTheOffendingValue) {
  const auto source = sourceOf(doubles({{0, 0.0}, {10, 1.0}}));
  struct Case {
    Call call;
    const char* message;
  };
  Call zeroStep;
  zeroStep.step = 0;
  Call rowPast;
  // Rows count from 0, so a grid of three rows ends at row 2.
  rowPast.row = 3;
  rowPast.rows = 3;
  Call tooLarge;
  // The product is 2^80, which wraps to 0 in 64 bits; a check on the product alone would take this
  // for an empty grid.
  tooLarge.rows = 1ULL << 40;
  tooLarge.columns = 1ULL << 40;
  const Case cases[] = {
      {zeroStep, "Grid step '0' is not allowed: it must be at least 1."},
      {rowPast, "Grid row '3' lies outside the grid of 3 rows."},
      {tooLarge, "Grid of '1099511627776' rows and '1099511627776' columns is too large."},
  };
  for (const Case& c : cases) {
    GridTarget<CoreDouble> grid;
    EXPECT_EQ(messageOf<QVAPIException>([&] { grid.resample(*source, c.call); }), c.message);
    // These refusals come before anything is changed, so node and state are still empty.
    EXPECT_TRUE(grid.node.empty());
    EXPECT_TRUE(grid.state.cellCounts.empty());
  }

  GridTarget<CoreDouble> grid;
  EXPECT_EQ(messageOf<QVAPIException>([&] { grid.resample(qvData<CoreInteger>(true), Call()); }),
            "Nodes of different types cannot be transferred.");
  EXPECT_EQ(messageOf<QVAPIException>([&] { grid.resample(qvData<CoreDouble>(true), Call()); }),
            "Accessing last data chunk on empty data.");
  // Unlike the bad arguments above, a refused source can leave a grid behind: the state holds the
  // single count of the default one by one grid.
  EXPECT_EQ(grid.state.cellCounts.size(), 1U);
}

TEST_F(GridResampleTest, SourcesOnTheLatticeOnlyByTheirLastChunkTakeTheWalk) {
  // Each source's last chunk has the grid's spacing and ends on the lattice,
  // but some sample in the window lies off it.
  const struct {
    const char* how;
    std::vector<std::vector<CoreDouble>> chunks;
    std::uint64_t continuousTime;
  } cases[] = {
      {"the last sample within the last step", {doubles({{0, 0.0}, {10, 1.0}, {15, 1.5}})}, 10},
      {"an earlier, denser chunk",
       {doubles({{0, 0.0}, {5, 0.5}, {10, 1.0}, {15, 1.5}, {20, 2.0}, {25, 2.5}}),
        doubles({{30, 3.0}, {40, 4.0}, {50, 5.0}, {60, 6.0}})},
       60},
  };
  // Placing samples by index would go wrong here: the second case has ten samples for seven
  // points, and its sample at 5 would land on the point at 10.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    // Builds the same source with a chosen mindelta: 10 equals the step and invites the direct
    // way, 0 rules it out and yields the walk's result to compare with.
    const auto sourceWith = [&](std::uint64_t mindelta) {
      auto source = std::make_shared<qvData<CoreDouble>>(true);
      for (const auto& samples : c.chunks) {
        source->growBy(1);
        source->lastChunk().samples = samples;
      }
      source->lastChunk().mindelta = mindelta;
      source->lastChunk().continuousTime = c.continuousTime;
      return source;
    };
    Call call;
    call.step = 10;
    call.columns = 7;
    // Row 1 is never resampled, so a write past the seven cells of row 0 would show up as a
    // differing count.
    call.rows = 2;
    GridTarget<CoreDouble> grid;
    test::LogCapture log;
    EXPECT_NO_THROW(grid.resample(*sourceWith(10), call));
    EXPECT_FALSE(log.contains("Ultra fast grid assignment possible"));
    GridTarget<CoreDouble> walked;
    walked.resample(*sourceWith(0), call);
    EXPECT_EQ(grid.state.cellCounts, walked.state.cellCounts);
    ASSERT_EQ(grid.cells().size(), walked.cells().size());
    for (std::size_t i = 0; i < grid.cells().size(); ++i) {
      // NaN differs from itself, so cells left empty are compared by isnan and only filled ones by
      // value.
      const double value = grid.cells()[i].value;
      EXPECT_TRUE(std::isnan(value) ? std::isnan(walked.cells()[i].value)
                                    : value == walked.cells()[i].value)
          << i;
    }
  }
}

TEST_F(GridResampleTest, ByteArrayTargetsChangeNothing) {
  qvData<std::string> node(false);
  // The source holds a value, so it is not for lack of data that nothing happens.
  qvData<std::string> source(false, std::string("x"));
  GridResampleState state;
  // Step 0 and row 9 of 1 would each be refused for the sample types above, and the forced chunk
  // would add one; for byte arrays the call just returns false.
  EXPECT_FALSE(node.makeDataChunkResampled(&source, state, 0, 0, 0, 4, 0, 0, true, 9, 1, 0));
  EXPECT_TRUE(node.empty());
  EXPECT_TRUE(state.cellCounts.empty());
}

}  // namespace
}  // namespace qvn
