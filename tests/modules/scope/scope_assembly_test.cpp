/*
 * Feeds hand-made scope events and vectors straight into a NodeDataProcessor and checks the
 * records it leaves in the node. A rig binds one processor to one path. Blocks go in through push
 * in order of arrival, and the returned boolean, the log text and the node's last wave show how
 * the segment ended. The processor keeps state between pushes, such as the open segment, the
 * record count and the kind of data seen, so cases that must not affect one another take a fresh
 * rig.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <complex>
#include <string>
#include <vector>

#include "modules/scope/node_data_processor.hpp"
#include "modules/scope/scope_events.hpp"
#include "modules/scope/scope_shots.hpp"
#include "support/log_capture.hpp"

namespace qvn::test {
namespace {

using Int16s = std::vector<std::int16_t>;
using Results = std::vector<bool>;

// The processor is given the addresses of settings and deviceTimes, so both must outlive it:
// settings sits in the base, and deviceTimes is declared before processor, which is therefore
// destroyed first.
struct AssemblyRig : ScopeRig {
  detail::DeviceTimes deviceTimes;
  std::unique_ptr<detail::NodeDataProcessor> processor;

  // The mode is stored before the processor is made, so the processor finds it from the start.
  // Weight 1 keeps earlier shots out of averaged values.
  explicit AssemblyRig(std::int32_t mode, std::int32_t apiLevel = 6) {
    settings.mode = mode;
    settings.averagerWeight = 1;
    processor = std::make_unique<detail::NodeDataProcessor>(detail::ScopePathContext{
        kScopePath, node, &settings, &deviceTimes, apiLevel, tracker, namer, kScopeTimeBase});
  }
  // For a block, true can also come back when the segment ended badly, as with a lost block, so a
  // test has to look at the record as well.
  bool push(const QVEvent& event) {
    QvEventHolder holder(event);
    return processor->process(holder);
  }
  Results pushAll(const std::vector<std::unique_ptr<QVEvent>>& events) {
    Results results;
    for (const auto& event : events) {
      results.push_back(push(*event));
    }
    return results;
  }
};

// Blocks 0 and 1 carry end marker 0 and block 2 carries 1, each with two of the six samples. Their
// timestamps are 100032, 100064 and 100096, which shows whose time the joined wave took.
std::vector<std::unique_ptr<QVEvent>> threeBlocks(std::uint32_t valueType) {
  std::vector<std::unique_ptr<QVEvent>> events;
  events.push_back(scopeEvent(blockHead(0, 0, 2, 6), Int16s{1, 2}, valueType));
  events.push_back(scopeEvent(blockHead(1, 0, 2, 6), Int16s{3, 4}, valueType));
  events.push_back(scopeEvent(blockHead(2, 1, 2, 6), Int16s{5, 6}, valueType));
  return events;
}

TEST(ScopeAssembly, JoinsTheBlocksOfASegment) {
  for (std::uint32_t type : {QV_VALUE_TYPE_SCOPE_WAVE, QV_VALUE_TYPE_SCOPE_WAVE_EX}) {
    AssemblyRig rig(0);
    EXPECT_EQ(rig.pushAll(threeBlocks(type)), (Results{false, false, true})) << "type " << type;
    ASSERT_EQ(rig.node->chunkCount(), 1U);
    const CoreScopeWave& wave = rig.lastWave();
    EXPECT_EQ(wave.int16Samples, (ScopeSamples<std::int16_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(wave.samplecount, 6U);
    // 100096 is the time of the last block; the first block's would be 100032.
    EXPECT_EQ(wave.timestamp, 100000U + 16 * 3 * 2);
    EXPECT_EQ(wave.channelscaling[0], 0.5f);
    EXPECT_TRUE(rig.node->lastChunk().header->isFinished());
    EXPECT_EQ(rig.processor->records(), 1);
  }
}

// In mode 0 the first block already opens a record in the node, so a segment that breaks later
// leaves that record behind, unfinished and with the first two samples. The cases differ in how
// the break is found and in whether the last block still reports true.
TEST(ScopeAssembly, BrokenSequencesAreDroppedOrInvalidated) {
  struct Case {
    std::string name;
    std::vector<QVScopeWave> heads;
    std::vector<Int16s> samples;
    Results results;
    std::string message;
    bool recordFinished;
  };
  // blockHead uses sequence number 7, so 8 breaks the sequence at block 1. Blocks are skipped from
  // there on, which is why block 2 reports false despite its end marker.
  QVScopeWave otherSequence = blockHead(1, 0, 2, 6);
  otherSequence.sequencenumber = 8;
  // Enables channel 1 too, while the segment was begun with channel 0 alone. The counts per
  // channel would fit, 2 + 2 of 4, so it is the changed channels that invalidate the shot.
  QVScopeWave otherChannels = blockHead(1, 1, 2, 4);
  otherChannels.channelenable[1] = 1;
  // By the numbers, the lost block leaves 2 + 2 of 6 samples at the end marker, and the overlong
  // one brings 2 + 3 into a segment of 4.
  const std::vector<Case> cases{
      {"block 1 lost",
       {blockHead(0, 0, 2, 6), blockHead(2, 1, 2, 6)},
       {{1, 2}, {5, 6}},
       {false, true},
       "Inconsistent segment assembly detected, ignoring segment.",
       false},
      {"sequence mismatch",
       {blockHead(0, 0, 2, 6), otherSequence, blockHead(2, 1, 2, 6)},
       {{1, 2}, {3, 4}, {5, 6}},
       {false, false, false},
       "Detected non-matching sequence in continuation scope block. Lost data? Skip until next "
       "segment.",
       false},
      {"too many samples",
       {blockHead(0, 0, 2, 4), blockHead(1, 1, 3, 4)},
       {{1, 2}, {3, 4, 5}},
       {false, true},
       "Actual number of samples in scope blocks exceeds 'totalSamples'. Invalidating scope shot.",
       false},
      {"channels change within the segment",
       {blockHead(0, 0, 2, 4), otherChannels},
       {{1, 2}, {3, 4, 5, 6}},
       {false, true},
       "Scope block of '/dev1234/scopes/0/wave' does not match the channels, sample type or "
       "sample count of its segment. Invalidating scope shot.",
       false},
  };
  for (const Case& c : cases) {
    AssemblyRig rig(0);
    LogCapture log(logging::warning);
    Results results;
    for (std::size_t i = 0; i < c.heads.size(); ++i) {
      results.push_back(rig.push(*scopeEvent(c.heads[i], c.samples[i])));
    }
    EXPECT_EQ(results, c.results) << c.name;
    EXPECT_TRUE(log.contains(c.message)) << c.name << "\n" << log.text();
    ASSERT_EQ(rig.node->chunkCount(), 1U) << c.name;
    EXPECT_EQ(rig.node->lastChunk().header->isFinished(), c.recordFinished) << c.name;
    EXPECT_EQ(rig.lastWave().samplecount, 2U) << c.name << ": nothing past the first block";
  }
}

// The float block must not land in the int16 segment. Its end marker still makes it report true,
// but mode 1 opened no record for the first block and adds none for a short segment, so the node
// stays empty.
TEST(ScopeAssembly, BlockOfAnotherSampleTypeIsNotCopied) {
  AssemblyRig rig(1);
  QVScopeWave second = blockHead(1, 1, 2, 4);
  second.sampleformat = 2;
  EXPECT_FALSE(rig.push(*scopeEvent(blockHead(0, 0, 2, 4), Int16s{1, 2})));
  EXPECT_TRUE(rig.push(*scopeEvent(second, std::vector<float>{3, 4})));
  EXPECT_EQ(rig.node->chunkCount(), 0U) << "a segment short of samples is ignored";
  // Carries an end marker but is numbered 2 with no open segment before it, so there is nothing to
  // continue.
  QVScopeWave late = blockHead(2, 1, 2, 2);
  EXPECT_FALSE(rig.push(*scopeEvent(late, Int16s{1, 2}))) << "no segment was begun";
}

// A block of an unknown format whose low bits match the segment's type still
// counts its samples, so the segment completes and reaches the processor
// flagged invalid instead of ending as an inconsistent assembly. (The
// pass-through processor, which finishes its record: the in-place ones log a
// throttled warning that another test counts.)
TEST(ScopeAssembly, BlockOfAnUnsupportedFormatInvalidatesItsSegment) {
  const auto twoChannels = [](QVScopeWave head) {
    head.channelenable[1] = 1;
    return head;
  };
  struct Case {
    std::string name;
    std::vector<QVScopeWave> heads;
    ScopeSamples<std::int16_t> segment;
  };
  // In the second case the first block brings 10, 11 for channel 0 and 12, 13 for channel 1. Each
  // channel has room for four samples, so channel 1 starts at index 4, and zeros stand where the
  // values 20 to 23 of the refused block would have gone.
  const std::vector<Case> cases{
      {"format 8 alone", {twoChannels(blockHead(0, 1, 2, 2, 8))}, {0, 0, 0, 0}},
      {"format 8 after an int16 block",
       {twoChannels(blockHead(0, 0, 2, 4)), twoChannels(blockHead(1, 1, 2, 4, 8))},
       {10, 11, 0, 0, 12, 13, 0, 0}},
  };
  for (const Case& c : cases) {
    AssemblyRig rig(0);
    LogCapture log(logging::warning);
    Results results;
    std::int16_t base = 10;
    for (const QVScopeWave& head : c.heads) {
      results.push_back(rig.push(*scopeEvent(
          head, Int16s{base, static_cast<std::int16_t>(base + 1),
                       static_cast<std::int16_t>(base + 2), static_cast<std::int16_t>(base + 3)})));
      base = static_cast<std::int16_t>(base + 10);
    }
    EXPECT_TRUE(results.back()) << c.name;
    const std::vector<std::string> messages = log.messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(),
                         "Not supported scope sample format, scope block ignored."),
              2)
        << c.name << ": once per channel\n"
        << log.text();
    EXPECT_FALSE(log.contains("Inconsistent segment assembly")) << c.name << "\n" << log.text();
    ASSERT_EQ(rig.node->chunkCount(), 1U) << c.name;
    EXPECT_TRUE(rig.node->lastChunk().header->isFinished()) << c.name << ": processed";
    const CoreScopeWave& wave = rig.lastWave();
    EXPECT_EQ(wave.flags & 4, 4) << c.name;
    EXPECT_EQ(wave.samplecount, wave.totalsamples) << c.name;
    EXPECT_EQ(wave.timestamp, c.heads.back().timestamp) << c.name;
    EXPECT_EQ(wave.int16Samples, c.segment) << c.name << ": nothing copied from the block";
  }
}

// The samples arrive interleaved, with 10 and 20 as the first sample of each channel, and are
// stored as one run per channel: 10, 11, then 20, 21.
TEST(ScopeAssembly, InterleavedBlocksAreStoredInChannelBlocks) {
  for (std::uint8_t format : {4, 5, 6}) {
    AssemblyRig rig(0);
    QVScopeWave head = blockHead(0, 1, 2, 2, format);
    // Channel 2 rather than 1 leaves a gap between the enabled channels: the second run must
    // follow the first directly, with no space kept for channel 1.
    head.channelenable[2] = 1;
    head.channelscaling[2] = 0.5f;
    bool done = false;
    if (format == 4) {
      done = rig.push(*scopeEvent(head, Int16s{10, 20, 11, 21}));
      EXPECT_EQ(rig.lastWave().int16Samples, (ScopeSamples<std::int16_t>{10, 11, 20, 21}));
    } else if (format == 5) {
      done = rig.push(*scopeEvent(head, std::vector<std::int32_t>{10, 20, 11, 21}));
      EXPECT_EQ(rig.lastWave().int32Samples, (ScopeSamples<std::int32_t>{10, 11, 20, 21}));
    } else {
      done = rig.push(*scopeEvent(head, std::vector<float>{10, 20, 11, 21}));
      EXPECT_EQ(rig.lastWave().floatSamples, (ScopeSamples<float>{10, 11, 20, 21}));
    }
    EXPECT_TRUE(done);
    // The stored wave is no longer interleaved, so its format keeps the type bits alone: 4, 5 and
    // 6 become 0, 1 and 2.
    EXPECT_EQ(rig.lastWave().sampleformat, format & 3);
  }
}

// The events carry two samples whatever their heads claim, so the refusal has to come from the
// head. It comes before a record is opened, even in mode 0, where a good first block opens one.
TEST(ScopeAssembly, RefusedBlocksStartNoSegment) {
  struct Case {
    std::string name;
    std::string message;
    // Last: the record ends in a flexible array.
    QVScopeWave head;
  };
  QVScopeWave unknown = blockHead(0, 1, 2, 2, 3);
  QVScopeWave noChannel = blockHead(0, 1, 2, 2);
  noChannel.channelenable[0] = 0;
  // The shift is done in 64 bits because a 32-bit int cannot be shifted by 40.
  QVScopeWave huge = blockHead(0, 1, 2, std::uint64_t{1} << 40);
  // 2^20 samples in each of 2^10 segments would make a record of 2^30 samples.
  QVScopeWave manySegments = blockHead(0, 1, 2, 1 << 20);
  manySegments.totalsegments = 1 << 10;
  const std::vector<Case> cases{
      {"sample format 3", "Unknown scope sample format 3", unknown},
      {"samples without a channel",
       "Scope block of '/dev1234/scopes/0/wave' refused: its 1 enabled channels do not match its "
       "channel enable bytes.",
       noChannel},
      {"segment too large",
       "Scope block of '/dev1234/scopes/0/wave' refused: a segment of '1099511627776' samples",
       huge},
      {"record too large",
       "Scope block of '/dev1234/scopes/0/wave' refused: a record of '1024' segments",
       manySegments},
  };
  for (const Case& c : cases) {
    AssemblyRig rig(0);
    LogCapture log(logging::warning);
    EXPECT_FALSE(rig.push(*scopeEvent(c.head, Int16s{1, 2})));
    EXPECT_TRUE(log.contains(c.message)) << c.name << "\n" << log.text();
    EXPECT_EQ(rig.node->chunkCount(), 0U) << c.name;
  }
}

// The old events are built without a time, so the processor stamps them with the last device time
// pushed on the status path. Before one has come, it logs a warning and still takes the shot.
TEST(ScopeAssembly, OldWavesAtApiLevelOneTakeTheDeviceTime) {
  AssemblyRig rig(0, 1);
  LogCapture log(logging::warning);
  EXPECT_TRUE(rig.push(*oldScopeEvent({1, 2, 3})));
  EXPECT_TRUE(log.contains("Unknown approximate TS for device dev1234"));
  rig.push(*integerEvent(5000, "/dev1234/status/time"));
  std::vector<std::uint64_t> stamps;
  // Shots at one device time must not share a stamp, so it counts up by one per shot until a newer
  // device time, 9000 below, takes over.
  for (int i = 0; i < 3; ++i) {
    rig.push(*oldScopeEvent({1, 2, 3}));
    stamps.push_back(rig.lastWave().firstsampletimestamp);
  }
  EXPECT_EQ(stamps, (std::vector<std::uint64_t>{5000, 5001, 5002}));
  rig.push(*integerEvent(9000, "/dev1234/status/time"));
  rig.push(*oldScopeEvent({1, 2, 3}));
  EXPECT_EQ(rig.lastWave().timestamp, 9000U);
  EXPECT_EQ(rig.lastWave().channelscaling[0], 1.0f / 32768);
}

// Value i has real part i and imaginary part -i, so a sample tells its own index. Sample k lies at
// time 2000 + 4 * k.
WmbScopeVectorData complexVector(std::size_t count, std::uint32_t segments) {
  std::vector<std::complex<double>> values;
  for (std::size_t i = 0; i < count; ++i) {
    values.emplace_back(static_cast<double>(i), -static_cast<double>(i));
  }
  WmbScopeVectorData vector;
  vector.assignComplexDouble(values);
  vector.properties().segments = segments;
  vector.properties().dt = 4;
  vector.properties().sampletimestamp = 2000;
  return vector;
}

// A vector holds a complete shot, so one process call finishes a record. Ten values in three
// segments give 10 / 3 = 3 columns, and the end time counts just the nine values used: 2000 + 36.
TEST(ScopeAssembly, WmbVectorsBecomeFinishedRecords) {
  for (std::uint64_t history : {1, 3}) {
    AssemblyRig rig(1);
    rig.settings.historylength = history;
    for (int shot = 0; shot < 5; ++shot) {
      NodeDataHolder<WmbScopeVectorData> holder(kScopePath, {complexVector(10, 3)});
      EXPECT_TRUE(rig.processor->process(holder));
    }
    // A history length of 1 leaves all five records in the node, whereas 3 trims them to three.
    // The record counter reads 5 either way.
    EXPECT_EQ(rig.node->chunkCount(), history == 1 ? 5U : 3U);
    EXPECT_EQ(rig.processor->records(), 5);
    const ChunkHeader& header = *rig.node->lastChunk().header;
    EXPECT_TRUE(header.isFinished());
    EXPECT_EQ(header.gridrows, 3U);
    EXPECT_EQ(header.gridcols, 3U);
    EXPECT_EQ(rig.node->continuousTime(), 2000U + 4 * 9);
    const auto [re, count] = rig.lastWave().floatChannelSamples(0);
    ASSERT_EQ(count, 9U) << "the tenth value belongs to no segment";
    EXPECT_EQ(re[8], 8.0f);
  }
  AssemblyRig empty(1);
  // With zero segments there is nothing to divide the values by; the vector still makes a record,
  // with no columns.
  NodeDataHolder<WmbScopeVectorData> none(kScopePath, {complexVector(10, 0)});
  EXPECT_TRUE(empty.processor->process(none));
  EXPECT_EQ(empty.node->lastChunk().header->gridcols, 0U);
}

// The first data on a path settles whether it takes scope events or vectors, and the other kind is
// dropped afterwards. The two rigs cover both orders.
TEST(ScopeAssembly, DataThePathCannotTakeIsLoggedAndDropped) {
  AssemblyRig rig(1);
  LogCapture log(logging::warning);
  EXPECT_TRUE(rig.push(*oldScopeEvent({1, 2})));
  NodeDataHolder<WmbScopeVectorData> vectors(kScopePath, {complexVector(4, 1)});
  EXPECT_FALSE(rig.processor->process(vectors));
  EXPECT_TRUE(log.contains("Scope vector of '/dev1234/scopes/0/wave' dropped"));

  AssemblyRig wmb(1);
  WmbScopeVectorData floats;
  floats.assign(CoreVectorData(std::vector<float>{1, 2}));
  NodeDataHolder<WmbScopeVectorData> wrongType(kScopePath, {floats});
  // Though refused for its element type, this vector still settles the path on vectors, so the
  // scope event below is dropped.
  EXPECT_FALSE(wmb.processor->process(wrongType));
  EXPECT_TRUE(log.contains("Scope vector of '/dev1234/scopes/0/wave' with element type '4'"));
  EXPECT_FALSE(wmb.push(*oldScopeEvent({1, 2})));
  EXPECT_TRUE(log.contains("Scope event of '/dev1234/scopes/0/wave' dropped"));
}

// The values are exact in float, so the widened ones compare equal. A real vector is not
// converted: the result is empty.
TEST(ScopeAssembly, ComplexFloatVectorsWidenToComplexDouble) {
  CoreVectorData floats(std::vector<std::complex<float>>{{1.5f, -2}, {3, 4}});
  EXPECT_EQ(floats.toComplexDouble(),
            (std::vector<std::complex<double>>{{1.5, -2}, {3, 4}}));
  CoreVectorData doubles(std::vector<std::complex<double>>{{1, 2}});
  EXPECT_EQ(doubles.toComplexDouble(), (std::vector<std::complex<double>>{{1, 2}}));
  EXPECT_TRUE(CoreVectorData(std::vector<double>{1, 2}).toComplexDouble().empty());
}

}  // namespace
}  // namespace qvn::test
