/*
 * Checks how the result tree collects sweep points into waves. addPoint() creates a node for a new
 * path, picks the wave kind from the statistics, fills one grid index and updates the chunk
 * header. A chunk stands for one loop of the sweep: newChunks() opens the next one on the nodes
 * present, finishChunks() closes the current one, and resizeHistory() drops the oldest.
 * transferTo() hands the nodes over to a map of the caller and can keep the last chunk for a sweep
 * still in progress.
 */
#include "modules/sweeper/sweep_result_tree.hpp"

#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/time/chunk_name_generator.hpp"
#include "modules/sweeper/basic_event_statistics.hpp"
#include "modules/sweeper/sweep_events.hpp"
#include "nodedata/sample_records.hpp"
#include "support/log_capture.hpp"

namespace qvn {
namespace {

using test::demodSample;
using test::makeEvent;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsNan;
using ::testing::Not;

using test::kPi;

// An entry holding statistics of any kind, as the WMB sink hands them over.
class HeldStatistics : public EventStatistics {
 public:
  explicit HeldStatistics(NodeStatistics statistics) : EventStatistics(true, 0, 0, false) {
    statistics_ = std::move(statistics);
  }
  // Left empty, so that the given statistics cannot be wiped.
  void reset() override {}
};

RunningStatistic scalarOf(std::initializer_list<double> values) {
  // For 1, 2, 3 this gives mean 2, standard deviation 1 (dividing by n - 1) and mean square 14 /
  // 3, the numbers the tests expect.
  RunningStatistic s;
  for (double v : values) {
    s.add(v);
  }
  return s;
}

SweepPointRecord pointAt(std::uint64_t index, std::uint64_t gridSize = 4) {
  // The times follow from the index so that they can be told apart: index 1 settles at 901 and has
  // its last sample at 1001, with a grid value of 10.
  SweepPointRecord record;
  record.timeBase = 1e-6;
  record.gridValue = 10.0 * static_cast<double>(index);
  record.bandwidth = 5.0;
  record.lastSampleTimestamp = 1000 + index;
  record.settledTimestamp = 900 + index;
  record.gridSize = gridSize;
  record.gridIndex = index;
  return record;
}

// A demodulator entry whose samples all lie at `angle`.
std::unique_ptr<BasicEventStatistics<CoreDemodSample>> demodAt(double angle) {
  auto entry = std::make_unique<BasicEventStatistics<CoreDemodSample>>(true, 0, 0, true);
  // Cosine and sine give a sample of magnitude 1, whose phase is the angle itself as long as it
  // lies between -pi and pi.
  const auto event = makeEvent<QVDemodSample>(
      QV_VALUE_TYPE_DEMOD_SAMPLE, {demodSample(2000, std::cos(angle), std::sin(angle))});
  entry->accumulate(*event, 0, 5);
  return entry;
}

class SweepResultTreeTest : public ::testing::Test {
 protected:
  // A copy: its signal lookups are not const.
  CoreSweeperWave lastWave(const std::string& path) {
    // The cast is unchecked and relies on the tree storing its own Node type behind the map's
    // pointers. An unknown path throws at at().
    return std::static_pointer_cast<SweepResultTree::Node>(tree.nodes().at(path))
        ->lastChunk()
        .samples.back();
  }
  std::shared_ptr<SweepResultTree::Node> node(const std::string& path) {
    return std::static_pointer_cast<SweepResultTree::Node>(tree.nodes().at(path));
  }

  ChunkNameGenerator names;
  SweepResultTree tree{names};
  HeldStatistics scalar{scalarOf({1.0, 2.0, 3.0})};
};

TEST_F(SweepResultTreeTest, ANewWaveIsFilledWithNaNAndZeroBesideThePointWritten) {
  tree.addPoint("/dev1/demods/0/sample", scalar, pointAt(1));
  const auto n = node("/dev1/demods/0/sample");
  EXPECT_EQ(n->chunkCount(), 1u);
  EXPECT_TRUE(n->isMultiChunk());
  EXPECT_TRUE(n->isTimestamped());
  EXPECT_DOUBLE_EQ(n->timeBase(), 1e-6);
  // A reference to the header object, so a later rename would show through it; the name is
  // therefore copied before the second point.
  const auto& header = *n->lastChunkHeader();
  EXPECT_TRUE(header.hasHeaderInfo());
  // Both times are the settled timestamp, 900 + 1; the wave itself carries the last sample's, 1000
  // + 1.
  EXPECT_EQ(header.createdtimestamp, 901u);
  EXPECT_EQ(header.changedtimestamp, 901u);
  EXPECT_FALSE(header.name.empty());
  EXPECT_DOUBLE_EQ(header.bandwidth, 5.0);
  EXPECT_EQ(n->lastChunk().continuousTime, 901u);

  CoreSweeperWave wave = lastWave("/dev1/demods/0/sample");
  EXPECT_EQ(wave.sampleformat, 0);
  EXPECT_EQ(wave.samplecount, 4u);
  EXPECT_EQ(wave.timestamp, 1001u);
  EXPECT_THAT(wave.doubleSignal("grid"), ElementsAre(IsNan(), 10.0, IsNan(), IsNan()));
  // Integers have no NaN, so unmeasured points count 0 samples.
  EXPECT_THAT(wave.integerSignal("count"), ElementsAre(0u, 3u, 0u, 0u));
  EXPECT_DOUBLE_EQ(wave.doubleSignal("value")[1], 2.0);
  EXPECT_DOUBLE_EQ(wave.doubleSignal("stddev")[1], 1.0);
  EXPECT_DOUBLE_EQ(wave.doubleSignal("pwr")[1], 14.0 / 3.0);

  // The next point goes into the same wave; the header keeps its name.
  const std::string name = header.name;
  tree.addPoint("/dev1/demods/0/sample", scalar, pointAt(2));
  EXPECT_EQ(n->lastChunk().samples.size(), 1u);
  EXPECT_EQ(n->lastChunkHeader()->name, name);
  EXPECT_EQ(n->lastChunkHeader()->changedtimestamp, 902u);
  EXPECT_THAT(lastWave("/dev1/demods/0/sample").doubleSignal("grid"),
              ElementsAre(IsNan(), 10.0, 20.0, IsNan()));
  // Index 4 is one past the four points of the wave and must be refused, not written.
  EXPECT_THROW(tree.addPoint("/dev1/demods/0/sample", scalar, pointAt(4)), std::out_of_range);
}

TEST_F(SweepResultTreeTest, TheWaveKindAndHeaderFollowTheStatisticsAndTheRecord) {
  struct Case {
    NodeStatistics statistics;
    bool center;
    int kind;
    const char* signal;
  };
  // The kind follows the type of statistics. Complex samples are the exception: with a centre
  // frequency in the record they become kind 3, without one kind 4. Both scalar types share kind
  // 0.
  const Case cases[] = {
      {RunningStatistic{}, false, 0, "value"},
      {WrappedScalarStatistic{}, false, 0, "value"},
      {DemodSampleStatistics(false), false, 1, "auxin1"},
      {ImpedanceSampleStatistics(false), false, 2, "phasez"},
      {ComplexSampleStatistics(false), true, 3, "centerfrequency"},
      {ComplexSampleStatistics(false), false, 4, "phase"},
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string path = "/dev1/node" + std::to_string(i++);
    SweepPointRecord record = pointAt(0);
    record.sinc = true;
    record.scanMode = 3;
    record.bandwidthMode = 1;
    if (c.center) {
      record.centerFrequency = 1e9;
    }
    tree.addPoint(path, HeldStatistics(c.statistics), record);
    CoreSweeperWave wave = lastWave(path);
    EXPECT_EQ(wave.sampleformat, c.kind) << path;
    EXPECT_EQ(wave.flags, 2) << path;
    EXPECT_EQ(wave.sweepmode, 3) << path;
    EXPECT_EQ(wave.bandwidthmode, 1) << path;
    EXPECT_EQ(wave.signalMap.count(c.signal), 1u) << path;
  }
  // node4 is the fifth row, the one with the centre frequency.
  EXPECT_DOUBLE_EQ(lastWave("/dev1/node4").signalMap.at("centerfrequency")[0], 1e9);

  SweepPointRecord uncontrolled = pointAt(0);
  uncontrolled.bandwidthMode = 2;
  uncontrolled.timeConstant = 0.5;
  tree.addPoint("/dev1/demods/1/sample", HeldStatistics(DemodSampleStatistics(false)),
                uncontrolled);
  // The record's bandwidth is 5, yet bandwidth mode 2 leaves the header's at NaN; the time
  // constant still reaches the wave.
  EXPECT_THAT(node("/dev1/demods/1/sample")->lastChunkHeader()->bandwidth, IsNan());
  CoreSweeperWave wave = lastWave("/dev1/demods/1/sample");
  EXPECT_DOUBLE_EQ(wave.doubleSignal("tc")[0], 0.5);
  EXPECT_THAT(wave.doubleSignal("settling")[0], IsNan());
  EXPECT_EQ(wave.integerSignal("nexttimestamp")[0], 900u);
}

TEST_F(SweepResultTreeTest, AnAuxInputNodeShowsChannelZero) {
  BasicEventStatistics<CoreAuxInSample> entry(true, 0, 0, false);
  // Channel 1 holds hundredfold values, so a mix-up of the channels would give 200 instead of 2.
  const auto event = makeEvent<QVAuxInSample>(QV_VALUE_TYPE_AUXIN_SAMPLE,
                                              {{1, 1.0, 100.0}, {2, 2.0, 200.0}, {3, 3.0, 300.0}});
  entry.accumulate(*event, 0, 10);
  tree.addPoint("/dev1/auxins/0/sample", entry, pointAt(0));
  CoreSweeperWave wave = lastWave("/dev1/auxins/0/sample");
  EXPECT_EQ(wave.sampleformat, 0);
  EXPECT_DOUBLE_EQ(wave.doubleSignal("value")[0], 2.0);
  EXPECT_DOUBLE_EQ(wave.doubleSignal("stddev")[0], 1.0);
  EXPECT_DOUBLE_EQ(wave.doubleSignal("pwr")[0], 14.0 / 3.0);
  EXPECT_EQ(wave.integerSignal("count")[0], 3u);
}

TEST_F(SweepResultTreeTest, PhaseIsUnwrappedAcrossTheGridSkippingUnmeasuredPoints) {
  SweepPointRecord record = pointAt(0, 5);
  record.demodulatorKind = true;
  record.unwrap = true;
  // From 3.0 to -3.0 the phase falls by 6, more than pi, so 2 pi is added: about 3.283. Back to
  // 3.0 is a fall of 0.283 and needs no correction. The NaN at indices 1 and 3 must be stepped
  // over, since a difference with NaN is NaN and would defeat the unwrapping.
  for (const auto& [index, angle] : {std::pair{0, 3.0}, {2, -3.0}, {4, 3.0}}) {
    record.gridIndex = static_cast<std::uint64_t>(index);
    tree.addPoint("/dev1/demods/0/sample", *demodAt(angle), record);
  }
  EXPECT_THAT(lastWave("/dev1/demods/0/sample").signalMap.at("phase"),
              ElementsAre(::testing::DoubleNear(3.0, 1e-12), IsNan(),
                          ::testing::DoubleNear(2 * kPi - 3.0, 1e-12), IsNan(),
                          ::testing::DoubleNear(3.0, 1e-12)));

  // Without unwrap the phases stay as measured.
  record.unwrap = false;
  for (const auto& [index, angle] : {std::pair{0, 3.0}, {1, -3.0}}) {
    record.gridIndex = static_cast<std::uint64_t>(index);
    tree.addPoint("/dev1/demods/1/sample", *demodAt(angle), record);
  }
  EXPECT_THAT(lastWave("/dev1/demods/1/sample").signalMap.at("phase"),
              ElementsAre(::testing::DoubleNear(3.0, 1e-12), ::testing::DoubleNear(-3.0, 1e-12),
                          IsNan(), IsNan(), IsNan()));
}

TEST_F(SweepResultTreeTest, ImpedanceResultsUnwrapPhasezWithoutMissingSignalErrors) {
  test::LogCapture log(logging::error);
  SweepPointRecord record = pointAt(0, 2);
  record.demodulatorKind = true;
  record.unwrap = true;
  for (const auto& [index, angle] : {std::pair{0, 3.0}, {1, -3.0}}) {
    auto entry = std::make_unique<BasicEventStatistics<CoreImpedanceSample>>(true, 0, 0, true);
    QVImpedanceSample z{};
    z.timestamp = 2000;
    z.realz = std::cos(angle);
    z.imagz = std::sin(angle);
    entry->accumulate(*makeEvent<QVImpedanceSample>(QV_VALUE_TYPE_IMPEDANCE_SAMPLE, {z}), 0, 5);
    record.gridIndex = static_cast<std::uint64_t>(index);
    tree.addPoint("/dev1/imps/0/sample", *entry, record);
  }
  EXPECT_THAT(lastWave("/dev1/imps/0/sample").signalMap.at("phasez"),
              ElementsAre(::testing::DoubleNear(3.0, 1e-12),
                          ::testing::DoubleNear(2 * kPi - 3.0, 1e-12)));
  // Unwrapping has to pick the signal by wave kind: asking an impedance wave for "phase" logs an
  // error, and phasez would stay wrapped.
  EXPECT_THAT(log.messages(), Not(Contains(HasSubstr("not found"))));
  // The capture sees such an error: an impedance wave has no "phase".
  CoreSweeperWave wave = lastWave("/dev1/imps/0/sample");
  wave.doubleSignal("phase");
  EXPECT_THAT(log.messages(), Contains(HasSubstr("Signal 'phase' not found.")));
}

TEST_F(SweepResultTreeTest, ANodeJoiningInTheThirdLoopHasThreeChunks) {
  tree.addPoint("/dev1/a", scalar, pointAt(0));
  tree.finishChunks();
  tree.newChunks();
  tree.addPoint("/dev1/a", scalar, pointAt(0));
  tree.finishChunks();
  tree.newChunks();
  // Empty means a node without chunks. Node a has three, the last of them without samples, so no
  // node is empty and yet not every last chunk has started.
  EXPECT_TRUE(tree.anyNodeEmpty() == false);
  EXPECT_FALSE(tree.allChunksStarted());
  tree.addPoint("/dev1/b", scalar, pointAt(1));
  const auto b = node("/dev1/b");
  // The late node gets two empty chunks in front, so that a chunk's position means the same loop
  // in both nodes.
  ASSERT_EQ(b->chunkCount(), 3u);
  auto chunk = b->chunks().begin();
  EXPECT_TRUE((*chunk++)->samples.empty());
  EXPECT_TRUE((*chunk++)->samples.empty());
  EXPECT_EQ((*chunk)->samples.size(), 1u);
  EXPECT_TRUE(node("/dev1/a")->chunkHeader(0)->isFinished());
  EXPECT_FALSE(node("/dev1/a")->lastChunkHeader()->isFinished());

  // "a" has not started its third chunk: clearing keeps b's.
  EXPECT_FALSE(tree.allChunksStarted());
  tree.clearUnheadedChunks();
  EXPECT_EQ(node("/dev1/b")->lastChunk().samples.size(), 1u);
  tree.addPoint("/dev1/a", scalar, pointAt(0));
  EXPECT_TRUE(tree.allChunksStarted());

  tree.setLastTimestamp("/dev1/b", 4242);
  EXPECT_EQ(node("/dev1/b")->continuousTime(), 4242u);
  // An unknown path is ignored and must not create a node.
  tree.setLastTimestamp("/dev1/none", 1);
  EXPECT_EQ(tree.nodes().size(), 2u);
}

TEST_F(SweepResultTreeTest, ClearingUnheadedChunksEmptiesOnlyThose) {
  tree.addPoint("/dev1/a", scalar, pointAt(0));
  const auto a = node("/dev1/a");
  // Takes the flag away by hand: a chunk with samples but no header information is the state to be
  // cleared. The samples go, the chunk stays.
  a->lastChunk().header->setFlag(ChunkHeader::kHeaderInfo, false);
  tree.clearUnheadedChunks();
  EXPECT_TRUE(a->lastChunk().samples.empty());
  EXPECT_EQ(a->chunkCount(), 1u);
}

TEST_F(SweepResultTreeTest, HistoryIsCutFromTheOldestEndOnlyWhenLongEnough) {
  for (int loop = 0; loop < 3; ++loop) {
    tree.addPoint("/dev1/a", scalar, pointAt(static_cast<std::uint64_t>(loop)));
    tree.addPoint("/dev1/b", scalar, pointAt(0));
    tree.newChunks();
  }
  // Three loops leave three filled chunks, and the last newChunks() an empty fourth.
  ASSERT_EQ(node("/dev1/a")->chunkCount(), 4u);
  tree.resizeHistory(5);
  EXPECT_EQ(node("/dev1/a")->chunkCount(), 4u);
  tree.resizeHistory(4);
  EXPECT_EQ(node("/dev1/a")->chunkCount(), 4u);
  // Keeps the chunk of the third loop and the empty one after it.
  tree.resizeHistory(2);
  EXPECT_EQ(node("/dev1/a")->chunkCount(), 2u);
  EXPECT_EQ(node("/dev1/b")->chunkCount(), 2u);
  // The loop of grid index 2 is the older one kept.
  EXPECT_EQ(node("/dev1/a")->chunks().front()->samples.front().doubleSignal("grid")[2], 20.0);
  // Cutting to 0 leaves the nodes in place without chunks; the next point has to open one again.
  tree.resizeHistory(0);
  EXPECT_TRUE(tree.anyNodeEmpty());
  tree.addPoint("/dev1/a", scalar, pointAt(0));
  EXPECT_EQ(node("/dev1/a")->chunkCount(), 1u);
}

TEST_F(SweepResultTreeTest, TransferHandsOverEveryNodeAndKeepsTheLastChunkOnRequest) {
  tree.addPoint("/dev1/a", scalar, pointAt(0));
  tree.newChunks();
  tree.addPoint("/dev1/a", scalar, pointAt(1));
  tree.addPoint("/dev1/b", scalar, pointAt(2));

  // The stale entry shows that the target's content is replaced and not added to.
  PathNodeMap out{{"/stale", nullptr}};
  tree.transferTo(out, true);
  EXPECT_EQ(out.size(), 2u);
  EXPECT_EQ(out.count("/stale"), 0u);
  EXPECT_EQ(out.at("/dev1/a")->chunkCount(), 2u);
  ASSERT_EQ(tree.nodes().size(), 2u);
  // What stays is a new node with the last chunk alone; the history of two went to the caller, so
  // the two sides do not share a node.
  EXPECT_EQ(node("/dev1/a")->chunkCount(), 1u);
  EXPECT_NE(tree.nodes().at("/dev1/a"), out.at("/dev1/a"));
  EXPECT_EQ(lastWave("/dev1/a").doubleSignal("grid")[1], 10.0);

  PathNodeMap second;
  tree.transferTo(second, false);
  // With false nothing is kept, and a path added later starts with a single chunk.
  EXPECT_TRUE(tree.empty());
  EXPECT_EQ(second.size(), 2u);
  tree.addPoint("/dev1/c", scalar, pointAt(0));
  EXPECT_EQ(node("/dev1/c")->chunkCount(), 1u);
}

}  // namespace
}  // namespace qvn
