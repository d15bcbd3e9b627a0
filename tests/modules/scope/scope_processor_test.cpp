/*
 * Feeds hand-built scope segments to the moving-average and pass-through processors and checks the
 * records that end up in the result node. A rig supplies the settings, node, namer and clock; the
 * tests fill in the settings before they make the processor, then read the node it writes to. Its
 * feed() calls beginSegment, copies the samples in and calls processSegment. Lost or invalid
 * segments show up as warnings, so those tests capture the log beside the records.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "modules/scope/moving_average_scope_processor.hpp"
#include "modules/scope/scope_shots.hpp"
#include "support/log_capture.hpp"

namespace qvn::test {
namespace {

using detail::MovingAverageScopeProcessor;
using detail::PassThroughScopeProcessor;

// A float segment of one channel whose samples all hold `value`.
CoreScopeWave flatSegment(float value, std::uint32_t segment, std::uint32_t segments,
                          std::uint64_t start = 1000) {
  return makeSegment<float>({std::vector<float>(4, value)}, segment, segments, start);
}

// With a weight of 1 the fed values arrive unaveraged: a record refilled with 5 and 6 reads back 5
// and 6, not a mix with the earlier 1.
struct InPlaceRig : ScopeRig {
  InPlaceRig() { settings.averagerWeight = 1; }
};

TEST(ScopeProcessorHistory, KeepsAtMostHistorylengthRecordsAboveOne) {
  struct Case {
    std::uint64_t history;
    std::uint64_t kept;
  };
  // Limits of 0 and 1 leave all five records in the node, while 3 drops the two oldest.
  for (const Case& c : {Case{0, 5}, Case{1, 5}, Case{3, 3}}) {
    InPlaceRig rig;
    rig.settings.historylength = c.history;
    auto processor = rig.make<MovingAverageScopeProcessor>();
    for (std::uint64_t shot = 0; shot < 5; ++shot) {
      rig.feed(*processor, flatSegment(1.0f, 0, 1, 1000 * (shot + 1)));
    }
    ASSERT_EQ(rig.node->chunkCount(), c.kept) << "historylength " << c.history;
    // Shots start at 1000, 2000 and so on to 5000, so the front record tells which end was
    // trimmed: with three kept it is 1000 * (5 - 3 + 1) = 3000, the third shot.
    EXPECT_EQ(rig.node->chunks().front()->header->createdtimestamp, 1000 * (5 - c.kept + 1));
    EXPECT_EQ(processor->recordCount(), 5);
    for (const auto& record : rig.node->chunks()) {
      EXPECT_TRUE(record->header->isFinished());
      EXPECT_FALSE(record->header->name.empty());
    }
  }
}

TEST(ScopeProcessorSegments, LossRangeAndSkippingFollowTheShot) {
  struct Case {
    std::vector<std::uint32_t> segments;
    std::vector<std::string> warnings;
    std::uint64_t records;
    // Segment values found in the first record (0: not processed).
    std::vector<float> firstRecord;
    bool outOfSequence;
  };
  const std::string range =
      "Scope segment number higher than configured segments - skipping until next record. "
      "Using API level larger than 4 may resolve this issue.";
  // In 0, 5, 1, 2, 3, 0 the 5 exceeds the four configured segments, so 1 to 3 are passed over
  // without further warnings and the last 0 opens a second record. A processor that has seen
  // nothing yet starts its record at whatever segment comes, here 2, but still reports the loss.
  const std::vector<Case> cases{
      {{0, 1, 2, 3}, {}, 1, {1, 2, 3, 4}, false},
      {{0, 1, 3}, {"Segments lost: received segment 3, expected 2"}, 1, {1, 2, 0, 4}, true},
      {{0, 5, 1, 2, 3, 0},
       {"Segments lost: received segment 5, expected 1", range},
       2,
       {1, 0, 0, 0},
       true},
      {{2, 3}, {"Segments lost: received segment 2, expected 0"}, 1, {0, 0, 3, 4}, true},
  };
  for (const Case& c : cases) {
    InPlaceRig rig;
    auto processor = rig.make<MovingAverageScopeProcessor>();
    LogCapture log(logging::warning);
    for (std::uint32_t s : c.segments) {
      // The value is the segment number plus one, so a zero read back cannot come from a fed
      // sample.
      rig.feed(*processor, flatSegment(static_cast<float>(s + 1), s, 4));
    }
    std::vector<std::string> warnings;
    for (const std::string& message : log.messages()) {
      warnings.push_back(message);
    }
    EXPECT_EQ(warnings, c.warnings) << "segments " << ::testing::PrintToString(c.segments);
    ASSERT_EQ(rig.node->chunkCount(), c.records);
    const CoreScopeWave& first = rig.node->chunks().front()->samples.back();
    std::vector<float> values;
    for (std::size_t s = 0; s < 4; ++s) {
      // Segments are four samples long and lie end to end, so this reads indices 0, 4, 8 and 12;
      // at() throws if the record was not sized for all four segments.
      values.push_back(first.floatSamples.at(4 * s));
    }
    EXPECT_EQ(values, c.firstRecord);
    EXPECT_EQ((first.flags & 1U) != 0, c.outOfSequence);
    EXPECT_EQ(rig.node->chunks().front()->header->gridrows, 4U);
    EXPECT_EQ(rig.node->chunks().front()->header->gridcols, 4U);
  }
}

TEST(ScopeProcessorSegments, FlaggedSegmentIsReportedNotProcessed) {
  // Run again within 5 s, the test found the warning's window shut.
  test::endThrottleWindows();
  InPlaceRig rig;
  auto processor = rig.make<MovingAverageScopeProcessor>();
  LogCapture log(logging::warning);
  CoreScopeWave bad = flatSegment(7.0f, 0, 1);
  bad.flags = 2;
  rig.feed(*processor, bad);
  // The repeat opens a second record, but the throttled warning is logged once for both.
  rig.feed(*processor, bad);
  EXPECT_EQ(rig.settings.error, 2);
  EXPECT_TRUE(rig.settings.errorChanged);
  ASSERT_EQ(rig.node->chunkCount(), 2U);
  // The record has the segment's length yet holds zeros instead of the 7s that were fed.
  EXPECT_EQ(rig.channel(0), std::vector<float>(4, 0.0f));
  EXPECT_EQ(rig.lastWave().flags & 3U, 3U);
  EXPECT_FALSE(rig.node->lastChunk().header->isFinished());
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Invalid scope segment - skipping"});
}

TEST(ScopeProcessorSegments, ProgressCountsSegmentsUntilTheFirstRecordAndResetRestarts) {
  InPlaceRig rig;
  auto processor = rig.make<MovingAverageScopeProcessor>();
  std::vector<double> progress;
  for (std::uint32_t s : {0, 1, 2, 0}) {
    rig.feed(*processor, flatSegment(1.0f, s, 3));
    progress.push_back(processor->progress());
  }
  EXPECT_EQ(progress, (std::vector<double>{1.0 / 3, 2.0 / 3, 1.0, 1.0}));
  EXPECT_EQ(processor->recordCount(), 1);
  processor->reset(false, nullptr, true);
  EXPECT_EQ(processor->recordCount(), 0);
  // Segment 1 is the only one fed since the reset, yet progress is (1 + 1) / 3: it follows the
  // segment number, not the number of arrivals. The finished record and the one opened by the last
  // 0 are still in the node, which makes this the third.
  rig.feed(*processor, flatSegment(1.0f, 1, 3));
  EXPECT_DOUBLE_EQ(processor->progress(), 2.0 / 3);
  EXPECT_EQ(rig.node->chunkCount(), 3U) << "a reset opens a record at any segment";
}

TEST(ScopeProcessorSegments, LastReplaceReopensTheLastRecord) {
  InPlaceRig rig;
  rig.settings.lastreplace = true;
  auto processor = rig.make<MovingAverageScopeProcessor>();
  rig.feed(*processor, flatSegment(1.0f, 0, 2));
  rig.feed(*processor, flatSegment(1.0f, 1, 2));
  ASSERT_TRUE(rig.node->lastChunk().header->isFinished());
  // The new shot takes over the finished record instead of adding a chunk, and leaves it
  // unfinished until its own last segment is in.
  rig.feed(*processor, flatSegment(5.0f, 0, 2, 9000));
  EXPECT_EQ(rig.node->chunkCount(), 1U);
  EXPECT_FALSE(rig.node->lastChunk().header->isFinished());
  EXPECT_EQ(rig.lastWave().flags, 8U);
  EXPECT_EQ(rig.lastWave().firstsampletimestamp, 9000U);
  rig.feed(*processor, flatSegment(6.0f, 1, 2, 9064));
  EXPECT_TRUE(rig.node->lastChunk().header->isFinished());
  EXPECT_EQ(rig.channel(0), (std::vector<float>{5, 5, 5, 5, 6, 6, 6, 6}));
  EXPECT_EQ(processor->recordCount(), 2);
}

TEST(ScopeProcessorSegments, InPlaceRecordIsStampedWithEachSegment) {
  InPlaceRig rig;
  auto processor = rig.make<MovingAverageScopeProcessor>();
  rig.feed(*processor, flatSegment(1.0f, 0, 2, 5000));
  // The node takes the segment's end stamp, 5000 + 4 * 16 = 5064, while the header keeps the start
  // stamp.
  EXPECT_EQ(rig.node->continuousTime(), 5000 + 4 * kTicksPerSample);
  const ChunkHeader& header = *rig.node->lastChunk().header;
  EXPECT_EQ(header.createdtimestamp, 5000U);
  EXPECT_EQ(header.chunksizebytes, rig.lastWave().memorySize());
  EXPECT_EQ(rig.lastWave().sampleformat, 2U);
  // Two segments of four samples: the total covers the whole record although one segment has been
  // fed.
  EXPECT_EQ(rig.lastWave().totalsamples, 8U);
}

TEST(PassThroughScopeProcessor, EachSegmentIsARecordInItsOwnFormat) {
  ScopeRig rig;
  rig.settings.externalscaling = 2.0;
  rig.settings.historylength = 2;
  auto processor = rig.make<PassThroughScopeProcessor>();
  for (std::uint32_t s : {0, 1, 2}) {
    rig.feed(*processor,
             makeSegment<std::int16_t>({{1, 2}, {3, static_cast<std::int16_t>(s)}}, s, 3));
  }
  ASSERT_EQ(rig.node->chunkCount(), 2U);
  EXPECT_EQ(processor->recordCount(), 3);
  EXPECT_DOUBLE_EQ(processor->progress(), 1.0);
  const CoreScopeWave& wave = rig.lastWave();
  EXPECT_EQ(wave.int16Samples, (ScopeSamples<std::int16_t>{1, 2, 3, 2}));
  EXPECT_EQ(wave.segmentnumber, 2U);
  // The external scaling of 2 is divided by 32768 for 16-bit samples; the third channel is not
  // enabled and gets NaN.
  EXPECT_FLOAT_EQ(wave.channelscaling[0], 2.0f / 32768);
  EXPECT_FLOAT_EQ(wave.channelscaling[1], 2.0f / 32768);
  EXPECT_TRUE(std::isnan(wave.channelscaling[2]));
  EXPECT_TRUE(rig.node->lastChunk().header->isFinished());
  EXPECT_EQ(rig.node->lastChunk().header->chunksizebytes, wave.memorySize());
}

TEST(PassThroughScopeProcessor, RecordStampMovesAtMostEveryTenSeconds) {
  ScopeRig rig;
  auto processor = rig.make<PassThroughScopeProcessor>();
  CoreScopeWave block = makeSegment<std::int16_t>({{1, 2, 3, 4}});
  block.samplecount = 2;
  detail::ScopeChunkPtr record = processor->beginSegment(block);
  auto append = [&](std::uint64_t timestamp) {
    record->samples.back().timestamp = timestamp;
    processor->blockAppended(record);
    return rig.node->continuousTime();
  };
  EXPECT_EQ(append(100), 0U);
  EXPECT_DOUBLE_EQ(processor->progress(), 0.5);
  *rig.now = 10'000'000'001;
  rig.tracker->update();
  EXPECT_EQ(append(200), 200U);
  // The tracker's time has not moved since 200 was stamped, so 300 is not taken over.
  EXPECT_EQ(append(300), 200U);
  *rig.now = 20'000'000'002;
  EXPECT_EQ(append(400), 200U) << "the clock is read by the module, never by the processor";
  rig.tracker->update();
  EXPECT_EQ(append(500), 500U);
}

TEST(ScopeProcessor, NeedsATrackerOwnedBySharedPointer) {
  ScopeSettings settings;
  TimeTracker unowned;
  // The aliasing constructor with an empty owner gives a pointer that is not null but owns
  // nothing, which the processor's constructor must refuse.
  std::shared_ptr<TimeTracker> alias(std::shared_ptr<TimeTracker>(), &unowned);
  EXPECT_THROW(PassThroughScopeProcessor(&settings, std::make_shared<detail::ScopeNode>(true),
                                         std::make_shared<ChunkNameGenerator>(), alias),
               std::bad_weak_ptr);
}

}  // namespace
}  // namespace qvn::test
