/*
 * Covers operations that hand chunks to another node or reuse them in place instead of copying
 * them. Comparing header pointers tells whether a chunk object really moved or was given a new
 * header. The other recurring questions are which status fields survive a recycle, whose last
 * sample a node ends up with, and what remains when an operation refuses or runs short. The buffer
 * tests at the end use one value type and follow capacities through the log messages that
 * shrinking writes.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/exception.hpp"
#include "foundation/logging/log_level.hpp"
#include "nodedata/chunk_test_fixture.hpp"
#include "nodedata/node_test_support.hpp"
#include "nodedata/qv_data.hpp"
#include "support/log_capture.hpp"

// Moving chunks between nodes, recycling and emptying the last chunk.

namespace qvn {
namespace {

using test::kNoChunk;

using test::ChunkView;
using test::messageOf;

// Expected from transfer and transferAndClear; transferRecycle makes new chunks instead of
// reporting a shortage.
constexpr const char* kShortage = "Not enough chunks available to transfer.";

using Samples = std::vector<std::vector<std::string>>;

// A status with every field set apart from the default.
ChunkStatus fullStatus() {
  ChunkStatus status;
  status.detectSampleLoss = true;
  status.fillMissingSamples = true;
  status.throwOnSampleLoss = false;
  status.mindelta = 5;
  status.deviationPending = true;
  status.dataloss = true;
  status.blockloss = true;
  status.ratechange = true;
  status.invalidtimestamp = true;
  status.trigger = 3;
  status.continuousTime = 777;
  return status;
}

// Expects the settings and continuous time of `from` and every other status
// field zero.
void expectCarriedOver(const ChunkStatus& status, const ChunkStatus& from) {
  EXPECT_EQ(status.detectSampleLoss, from.detectSampleLoss);
  EXPECT_EQ(status.fillMissingSamples, from.fillMissingSamples);
  EXPECT_EQ(status.throwOnSampleLoss, from.throwOnSampleLoss);
  EXPECT_EQ(status.continuousTime, from.continuousTime);
  // The minimum delta is reset along with the trigger although it was set beside the settings: a
  // chunk recycled under fullStatus loses its 5.
  EXPECT_EQ(status.mindelta + status.trigger, 0U);
  EXPECT_FALSE(status.deviationPending || status.dataloss || status.blockloss ||
               status.ratechange || status.invalidtimestamp);
}

// A recycled chunk gets a new header object instead of having its old one wiped. The callers keep
// the old header alive through an earlier view, so its address cannot be reused and the comparison
// means something.
void expectFreshHeader(const ChunkView& chunk, const std::shared_ptr<ChunkHeader>& old) {
  EXPECT_NE(chunk.header, old);
  EXPECT_EQ(chunk.header->createdtimestamp, 0U);
  EXPECT_EQ(chunk.header->flags, 0U);
  EXPECT_EQ(chunk.header->name, "");
}

using ChunkMovesTest = test::ChunkTest;

// Chunks leave from the front of the source and are appended to the destination in the same order.
TEST_P(ChunkMovesTest, TransferMovesChunkObjectsAndTheLastSample) {
  auto source = nodeOf({{1}, {2}, {3}}, {10, 20, 30});
  source->setLastSample(8);
  auto destination = nodeOf({{9}}, {90});
  const auto headers = source->view();

  source->node().transfer(destination->shared(), 2);
  EXPECT_EQ(samplesOf(*source), Samples{idsOf({3})});
  const auto moved = destination->view();
  ASSERT_EQ(moved.size(), 3U);
  EXPECT_EQ(samplesOf(*destination), (Samples{idsOf({9}), idsOf({1}), idsOf({2})}));
  // Equal pointers show that the chunk moved with its header and was not copied.
  EXPECT_EQ(moved[1].header, headers[0].header);
  EXPECT_EQ(moved[2].header, headers[1].header);
  // The destination takes over the source's last sample, and the source keeps it too.
  EXPECT_EQ(destination->lastSample(), "8");
  EXPECT_EQ(source->lastSample(), "8");

  auto none = nodeOf({});
  source->setLastSample(6);
  // Moving no chunks still passes on the last sample.
  source->node().transfer(none->shared(), 0);
  EXPECT_TRUE(none->node().empty());
  EXPECT_EQ(none->lastSample(), "6");

  // A shortage is not undone: the one remaining chunk moves before the exception, so the source
  // ends up empty and the destination grows from three chunks to four, with the new last sample.
  EXPECT_EQ(messageOf<QVAPIException>([&] { source->node().transfer(destination->shared(), 5); }),
            kShortage);
  EXPECT_TRUE(source->node().empty());
  EXPECT_EQ(destination->node().chunkCount(), 4U);
  EXPECT_EQ(destination->lastSample(), "6");
}

TEST_P(ChunkMovesTest, TransfersRefuseAnotherTypeBeforeMovingAnything) {
  auto source = nodeOf({{1}});
  source->setLastSample(4);
  // A QvNodeNone and a null pointer are refused with the same message as a node of another value
  // type.
  for (const std::shared_ptr<QvNode>& destination :
       {otherTypeNode()->shared(), std::shared_ptr<QvNode>(std::make_shared<QvNodeNone>()),
        std::shared_ptr<QvNode>()}) {
    // Runs the three transfer operations in turn against each destination; the source is checked
    // once at the end, so none of the nine attempts may move its chunk.
    for (int kind = 0; kind < 3; ++kind) {
      EXPECT_EQ(messageOf<QVAPIException>([&] {
                  QvNode& node = source->node();
                  kind == 0   ? node.transfer(destination, 1)
                  : kind == 1 ? node.transferAndClear(destination, 1)
                              : node.transferRecycle(destination, 1);
                }),
                "Nodes of different types cannot be transferred.");
    }
  }
  EXPECT_EQ(samplesOf(*source), Samples{idsOf({1})});
}

// Emptied chunks take their settings and continuous time from the destination's last chunk. The
// first source chunk starts with a full status, so leftovers from its old node would show.
TEST_P(ChunkMovesTest, TransferAndClearMovesEmptiedChunksWithTheDestinationsSettings) {
  auto source = nodeOf({{1, 2}, {3}});
  static_cast<ChunkStatus&>(source->status(0)) = fullStatus();
  const auto before = source->view();
  auto destination = nodeOf({{9}});
  ChunkStatus settings;
  settings.detectSampleLoss = true;
  settings.throwOnSampleLoss = true;
  settings.continuousTime = 777;
  settings.mindelta = 4;
  destination->status(0) = settings;
  destination->setLastSample(5);

  source->node().transferAndClear(destination->shared(), 2);
  const auto after = destination->view();
  ASSERT_EQ(after.size(), 3U);
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_TRUE(after[i].samples.empty());
    expectCarriedOver(after[i].status, settings);
    // Destination index i holds what was source chunk i - 1, because the destination began with
    // one chunk.
    expectFreshHeader(after[i], before[i - 1].header);
  }
  // Unlike transfer, this leaves the destination's last sample alone, since no samples arrive with
  // the chunks.
  EXPECT_EQ(destination->lastSample(), "5");
  EXPECT_TRUE(source->node().empty());

  // With no chunk in the destination to take settings from, the moved chunk falls back to a
  // default status and does not keep its own.
  auto bare = nodeOf({});
  auto single = nodeOf({{1}});
  static_cast<ChunkStatus&>(single->status(0)) = fullStatus();
  single->node().transferAndClear(bare->shared(), 1);
  expectCarriedOver(bare->view()[0].status, ChunkStatus{});

  auto one = nodeOf({{1}});
  EXPECT_EQ(messageOf<QVAPIException>([&] { one->node().transferAndClear(bare->shared(), 3); }),
            kShortage);
  // One chunk had arrived earlier, and the single available one moves before the shortage is
  // reported.
  EXPECT_EQ(bare->node().chunkCount(), 2U);
}

TEST_P(ChunkMovesTest, TransferRecycleMakesUpAShortfallWithNewChunks) {
  auto source = nodeOf({{1}});
  auto destination = nodeOf({{9}});
  destination->status(0).continuousTime = 55;
  // One chunk is recycled and two are created, which with the existing one makes four. Recycled
  // and new chunks alike take the continuous time 55.
  source->node().transferRecycle(destination->shared(), 3);
  EXPECT_TRUE(source->node().empty());
  const auto after = destination->view();
  ASSERT_EQ(after.size(), 4U);
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_TRUE(after[i].samples.empty());
    EXPECT_EQ(after[i].status.continuousTime, 55U);
  }
  // The source is empty now, but asking for nothing is still valid.
  source->node().transferRecycle(destination->shared(), 0);
  EXPECT_EQ(destination->node().chunkCount(), 4U);
}

TEST_P(ChunkMovesTest, TransfersOntoTheSameNodeRotateInsteadOfRunningOn) {
  auto node = nodeOf({{1}, {2}, {3}});
  // The first two chunks go behind the third, giving 3, 1, 2.
  node->node().transfer(node->shared(), 2);
  EXPECT_EQ(samplesOf(*node), (Samples{idsOf({3}), idsOf({1}), idsOf({2})}));
  // Asking for 4 of 3 throws, and the order reads as before, which is also what one full turn of
  // three chunks gives.
  EXPECT_EQ(messageOf<QVAPIException>([&] { node->node().transfer(node->shared(), 4); }),
            kShortage);
  EXPECT_EQ(samplesOf(*node), (Samples{idsOf({3}), idsOf({1}), idsOf({2})}));
  // The node's own three chunks are emptied and two are added, so the total is 5 and not 3 plus 5.
  node->node().transferRecycle(node->shared(), 5);
  EXPECT_EQ(node->node().chunkCount(), 5U);
  EXPECT_TRUE(node->node().allChunksEmpty());
}

// The recycled chunk takes its settings from the chunk that was newest before the shift, here
// index 2, and not from its own earlier use.
TEST_P(ChunkMovesTest, ShiftBufferRecyclesTheOldestChunkAsTheNewest) {
  auto node = nodeOf({{1}, {2}, {3, 4}}, {10, 20, 30});
  static_cast<ChunkStatus&>(node->status(2)) = fullStatus();
  const auto before = node->view();
  node->node().shiftBuffer();
  const auto after = node->view();
  ASSERT_EQ(after.size(), 3U);
  EXPECT_EQ(after[0].header, before[1].header);
  EXPECT_EQ(after[1].header, before[2].header);
  EXPECT_TRUE(after[2].samples.empty());
  expectCarriedOver(after[2].status, fullStatus());
  expectFreshHeader(after[2], before[0].header);
  // The former newest chunk only lends its settings; its own status stays complete.
  EXPECT_EQ(after[1].status.trigger, 3U);

  // A ring of one chunk keeps its chunk, emptied, with its own settings.
  auto single = nodeOf({{1, 2}});
  static_cast<ChunkStatus&>(single->status(0)) = fullStatus();
  single->node().shiftBuffer();
  const auto recycled = single->view();
  ASSERT_EQ(recycled.size(), 1U);
  EXPECT_TRUE(recycled[0].samples.empty());
  expectCarriedOver(recycled[0].status, fullStatus());

  auto bare = nodeOf({});
  EXPECT_EQ(messageOf<QVAPIException>([&] { bare->node().shiftBuffer(); }), kNoChunk);
}

TEST_P(ChunkMovesTest, ContinuousTimeSettersWriteTheLastChunkOnly) {
  auto node = nodeOf({{1}, {2}});
  node->node().setContinuousTime(42);
  EXPECT_EQ(node->node().continuousTime(), 42U);
  EXPECT_EQ(node->view()[0].status.continuousTime, 0U);

  const auto header = node->node().lastChunkHeader();
  ChunkStatus status;
  status.trigger = 8;
  status.ratechange = true;
  // Despite its name, this replaces the whole status of the last chunk: the 42 set above becomes
  // the 0 of the passed status. Header and samples are untouched.
  node->node().setLastContinuousTime(status);
  const auto last = node->view()[1];
  EXPECT_EQ(last.status.trigger, 8U);
  EXPECT_TRUE(last.status.ratechange);
  EXPECT_EQ(last.status.continuousTime, 0U);
  EXPECT_EQ(last.header, header);
  EXPECT_EQ(last.samples, idsOf({2}));

  // With no last chunk to write to, each of these calls throws instead of creating one.
  auto bare = nodeOf({});
  EXPECT_EQ(messageOf<QVAPIException>([&] { bare->node().setContinuousTime(1); }), kNoChunk);
  EXPECT_EQ(messageOf<QVAPIException>([&] { bare->node().setLastContinuousTime(status); }),
            kNoChunk);
  EXPECT_EQ(messageOf<QVAPIException>([&] { bare->node().clearLastBuffer(); }), kNoChunk);
}

// The newest sample, 3, is saved as the node's last sample before the chunk is emptied; otherwise
// it would be lost with the buffer.
TEST_P(ChunkMovesTest, ClearLastBufferKeepsTheNewestSampleAndTheSettings) {
  auto node = nodeOf({{1}, {2, 3}});
  static_cast<ChunkStatus&>(node->status(1)) = fullStatus();
  const auto before = node->view();
  node->node().clearLastBuffer();
  const auto after = node->view();
  EXPECT_EQ(node->lastSample(), "3");
  EXPECT_TRUE(after[1].samples.empty());
  expectCarriedOver(after[1].status, fullStatus());
  expectFreshHeader(after[1], before[1].header);
  EXPECT_EQ(after[0].samples, idsOf({1}));

  // Clearing a chunk that is already empty has no newer sample to save, so the 7 must stay.
  node->setLastSample(7);
  node->node().clearLastBuffer();
  EXPECT_EQ(node->lastSample(), "7");
  EXPECT_EQ(node->node().continuousTime(), 777U);
}

// The source's first chunk takes the place of the target's empty last chunk, header object
// included. Because the target's status is 6, with two bits set, its colour, name and status are
// written into the incoming header.
TEST_P(ChunkMovesTest, MoveFirstChunkDataHandsTheFirstChunkToTheTargetsLastChunk) {
  auto source = nodeOf({{1, 2}, {3}});
  static_cast<ChunkStatus&>(source->status(0)) = fullStatus();
  const auto sourceHeader = source->node().chunkHeader(0);
  sourceHeader->color = 1;
  sourceHeader->name = "source";
  auto target = nodeOf({{8}, {}});
  target->node().lastChunkHeader()->status = 6;
  target->node().lastChunkHeader()->color = 5;
  target->node().lastChunkHeader()->name = "target";

  source->node().moveFirstChunkData(target->shared());
  EXPECT_EQ(samplesOf(*source), Samples{idsOf({3})});
  const auto after = target->view();
  EXPECT_EQ(samplesOf(*target), (Samples{idsOf({8}), idsOf({1, 2})}));
  EXPECT_EQ(after[1].header, sourceHeader);
  // The status travels with the data, so the continuous time and the loss flag are those of the
  // source chunk.
  EXPECT_EQ(after[1].status.continuousTime, 777U);
  EXPECT_TRUE(after[1].status.dataloss);
  EXPECT_EQ(sourceHeader->color, 5U);
  EXPECT_EQ(sourceHeader->name, "target");
  EXPECT_EQ(sourceHeader->status, 6U);

  // Without the colour and name bits the source header stands unchanged.
  auto plain = nodeOf({{4}});
  const auto plainHeader = plain->node().chunkHeader(0);
  plainHeader->name = "kept";
  auto plainTarget = nodeOf({{}});
  plainTarget->node().lastChunkHeader()->name = "replaced";
  plain->node().moveFirstChunkData(plainTarget->shared());
  EXPECT_EQ(plainTarget->node().lastChunkHeader(), plainHeader);
  EXPECT_EQ(plainHeader->name, "kept");
  EXPECT_EQ(plainHeader->status, 0U);
}

TEST_P(ChunkMovesTest, MoveFirstChunkDataKeepsTheTargetsSamples) {
  auto source = nodeOf({{1, 2}});
  auto target = nodeOf({{8, 9}});
  source->node().moveFirstChunkData(target->shared());
  EXPECT_TRUE(source->node().empty());
  // When the target's last chunk already holds samples, the incoming ones are appended behind
  // them.
  EXPECT_EQ(samplesOf(*target), Samples{idsOf({8, 9, 1, 2})});

  auto single = nodeOf({{1}});
  // With one chunk, source and target are the same chunk, and its sample must be neither lost nor
  // doubled.
  single->node().moveFirstChunkData(single->shared());
  EXPECT_EQ(samplesOf(*single), Samples{idsOf({1})});

  auto ring = nodeOf({{1}, {2}, {3}});
  // Within one node the first chunk's samples join the last chunk, so three chunks become two.
  ring->node().moveFirstChunkData(ring->shared());
  EXPECT_EQ(samplesOf(*ring), (Samples{idsOf({2}), idsOf({3, 1})}));
}

// A target of another type, one without chunks, or a null pointer leaves the source as it was
// without an exception, unlike the transfers.
TEST_P(ChunkMovesTest, MoveFirstChunkDataIgnoresTargetsItCannotFill) {
  auto otherType = otherTypeNode();
  otherType->addChunkOf({5});
  auto source = nodeOf({{1}});
  for (const std::shared_ptr<QvNode>& target :
       {otherType->shared(), nodeOf({})->shared(), std::shared_ptr<QvNode>()}) {
    source->node().moveFirstChunkData(target);
    EXPECT_EQ(samplesOf(*source), Samples{idsOf({1})});
  }
  EXPECT_EQ(otherType->view()[0].samples, idsOf({5}));
  auto target = nodeOf({{5}});
  // An empty source has no first chunk to give, so the target is unchanged too.
  nodeOf({})->node().moveFirstChunkData(target->shared());
  EXPECT_EQ(samplesOf(*target), Samples{idsOf({5})});
}

QVN_CHUNK_TEST_FOR_ALL_TYPES(ChunkMovesTest);

// Capacities, which the value types share, on one type.
std::vector<CoreDouble> doubles(std::size_t count, std::size_t capacity) {
  std::vector<CoreDouble> samples;
  samples.reserve(capacity);
  for (std::size_t i = 0; i < count; ++i) {
    samples.emplace_back(i, 0.5 * static_cast<double>(i));
  }
  return samples;
}

class ShrinkBufferTest : public ::testing::Test {
 protected:
  // The shrink messages are captured at debug level. The level is not part of the fixture, so it
  // is put back after each test.
  void SetUp() override { logging::setFileLogLevel(logging::debug); }
  void TearDown() override { logging::setFileLogLevel(logging::status); }
  test::LogCapture log_;
};

// A buffer shrinks when its capacity exceeds twice the expected count and that count is above 20.
// Capacity 80 for 40 stays, 81 for 40 shrinks; 1000 for 20 stays, 1000 for 21 shrinks. Stored
// samples are never dropped: 50 samples with 30 expected end at capacity 50.
TEST_F(ShrinkBufferTest, ShrinksOnlyBeyondTwiceTheExpectedCountAndAbove20) {
  struct Case {
    std::size_t samples;
    std::size_t capacity;
    std::uint64_t expected;
    std::size_t capacityAfter;
  };
  const Case cases[] = {
      {0, 80, 40, 80},   {0, 1000, 20, 1000}, {0, 1000, 21, 21},
      {50, 200, 30, 50}, {0, 81, 40, 40},     {0, 1000, 40, 40},
  };
  for (const Case& c : cases) {
    qvDataChunk<CoreDouble> chunk;
    chunk.samples = doubles(c.samples, c.capacity);
    chunk.shrinkBuffer(c.expected);
    EXPECT_EQ(chunk.samples.capacity(), c.capacityAfter) << c.capacity << " " << c.expected;
    EXPECT_EQ(chunk.samples.size(), c.samples);
    if (c.samples > 0) {
      EXPECT_EQ(chunk.samples.back().value, 0.5 * static_cast<double>(c.samples - 1));
    }
  }
  // Four of the six cases log. The message names the expected count, so the third case reports 30
  // although the capacity ends at 50.
  const auto messages = log_.messages();
  const std::vector<std::string> expected = {
      "Buffer shrinking from 1000 to 21", "Buffer shrinking from 200 to 30",
      "Buffer shrinking from 81 to 40", "Buffer shrinking from 1000 to 40"};
  EXPECT_EQ(messages, expected);
}

TEST_F(ShrinkBufferTest, RecycledAndClearedChunksShrinkToWhatTheyWillReceive) {
  qvData<CoreDouble> ring(true);
  ring.growBy(2);
  ring.chunks().front()->samples = doubles(0, 1000);
  ring.chunks().back()->samples = doubles(40, 40);
  // The recycled chunk is sized for as many samples as the previously newest chunk holds: 1000 is
  // more than twice 40, so it shrinks to 40.
  ring.shiftBuffer();
  EXPECT_EQ(ring.chunks().back()->samples.capacity(), 40U);

  qvData<CoreDouble> node(true);
  node.growBy(1);
  node.lastChunk().samples = doubles(1000, 5000);
  // Here the expected count is twice the number of samples just cleared: 1000 samples give 2000,
  // and 5000 exceeds 4000, so the buffer shrinks to 2000.
  node.clearLastBuffer();
  EXPECT_EQ(node.lastSample().timestamp, 999U);
  EXPECT_EQ(node.lastChunk().samples.capacity(), 2000U);

  node.lastChunk().samples = doubles(10, 1000);
  // Ten samples give an expected count of 20, which is not above the limit, so the capacity stays
  // and nothing is logged.
  node.clearLastBuffer();
  EXPECT_EQ(node.lastChunk().samples.capacity(), 1000U);
  EXPECT_EQ(log_.messages(), (std::vector<std::string>{"Buffer shrinking from 1000 to 40",
                                                       "Buffer shrinking from 5000 to 2000"}));
}

}  // namespace
}  // namespace qvn
