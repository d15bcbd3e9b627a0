/*
 * Checks that the samples of a time window are copied from one node to another, either into a new
 * chunk (makeDataChunk) or behind the samples of the last chunk (appendToDataChunk). A window
 * includes its start and excludes its end; widening adds neighbouring samples. ChunkWindowTest
 * runs for every value type and expects types without timestamps to be left alone, while
 * TimedChunkWindowTest runs only for types that have them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "foundation/exception.hpp"
#include "nodedata/chunk_test_fixture.hpp"
#include "nodedata/node_test_support.hpp"

// Cutting time windows out of a source node into chunks, for every value type.

namespace qvn {
namespace {

using test::kTop;

using test::messageOf;

using Samples = std::vector<std::vector<std::string>>;


class ChunkWindowTest : public test::ChunkTest {
 protected:
  bool timed() const { return GetParam().samplesStamped; }
};

TEST_P(ChunkWindowTest, MakeDataChunkCutsEachSourceChunkByTheWindow) {
  struct Case {
    std::vector<Ids> source;
    std::uint64_t start;
    std::uint64_t end;
    bool widen;
    Ids taken;
  };
  // Widening adds the sample before the window and the first one at or after its end: 22-28 holds
  // nothing itself but takes 20 and 30. It adds nothing when the window lies wholly before or
  // after the samples, as with 0-5 or 50-60. Cuts from several source chunks are joined in one new
  // chunk, which is made even if it stays empty.
  const Case cases[] = {
      {{{10, 20, 30, 40}}, 20, 40, false, {20, 30}},
      {{{10, 20, 30, 40}}, 20, 40, true, {10, 20, 30, 40}},
      {{{10, 20, 30, 40}}, 15, 35, true, {10, 20, 30, 40}},
      {{{10, 20, 30, 40}}, 15, 35, false, {20, 30}},
      {{{10, 20, 30, 40}}, 50, 60, true, {}},
      {{{10, 20, 30, 40}}, 0, 5, true, {}},
      {{{10, 20, 30, 40}}, 22, 28, true, {20, 30}},
      {{{10, 20, 30, 40}}, 22, 28, false, {}},
      {{{10, 20, 30, 40}}, 0, 100, true, {10, 20, 30, 40}},
      {{{10, 20}, {30, 40}}, 15, 35, true, {10, 20, 30, 40}},
      {{{10, 20}, {}, {30, 40}}, 15, 35, false, {20, 30}},
      {{}, 0, 100, true, {}},
      // The counter wrapped inside the chunk.
      {{{kTop - 19, kTop - 9, 0, 10}}, kTop - 14, 5, false, {kTop - 9, 0}},
      {{{kTop - 19, kTop - 9, 0, 10}}, kTop - 14, 5, true, {kTop - 19, kTop - 9, 0, 10}},
  };
  for (const Case& c : cases) {
    auto source = nodeOf(c.source);
    const auto before = samplesOf(*source);
    auto destination = nodeOf({{1}});
    destination->setLastSample(2);
    const bool made =
        destination->node().makeDataChunk(&source->node(), c.start, c.end, 77, c.widen);
    EXPECT_EQ(samplesOf(*source), before);
    // Without timestamps there is nothing to compare with the window, so the call returns false
    // and adds no chunk.
    if (!timed()) {
      EXPECT_FALSE(made);
      EXPECT_EQ(samplesOf(*destination), Samples{idsOf({1})});
      continue;
    }
    EXPECT_TRUE(made);
    const auto chunks = destination->view();
    ASSERT_EQ(chunks.size(), 2U);
    EXPECT_EQ(chunks[0].samples, idsOf({1}));
    EXPECT_EQ(chunks[1].samples, idsOf(c.taken)) << c.start << "-" << c.end << " " << c.widen;
    EXPECT_EQ(chunks[1].status.trigger, 77U);
    EXPECT_EQ(chunks[1].status.continuousTime + chunks[1].status.mindelta, 0U);
    EXPECT_EQ(chunks[1].header->flags + chunks[1].header->createdtimestamp, 0U);
    // The node's last sample stays 2 even when newer samples are copied in.
    EXPECT_EQ(destination->lastSample(), "2");
  }
}

using TimedChunkWindowTest = test::ChunkTest;

TEST_P(TimedChunkWindowTest, MakeDataChunkRefusesAnotherTypeAndCutsItselfOnce) {
  auto destination = nodeOf({{1}});
  const auto other = otherTypeNode();
  const QvNode* const sources[] = {&other->node(), nullptr};
  for (const QvNode* source : sources) {
    EXPECT_EQ(messageOf<QVAPIException>(
                  [&] { destination->node().makeDataChunk(source, 0, 10, 0, false); }),
              "Nodes of different types cannot be transferred.");
    // A refusal adds no chunk, for a null source too.
    EXPECT_EQ(destination->node().chunkCount(), 1U);
  }
  auto node = nodeOf({{10, 20}, {30}});
  // Source and destination are the same node. The new chunk must not be read as a source in turn,
  // or samples would appear twice.
  EXPECT_TRUE(node->node().makeDataChunk(&node->node(), 0, 100, 0, false));
  EXPECT_EQ(samplesOf(*node), (Samples{idsOf({10, 20}), idsOf({30}), idsOf({10, 20, 30})}));
}

TEST_P(ChunkWindowTest, AppendToDataChunkContinuesTheLastChunkOrStartsANewOne) {
  struct Case {
    std::vector<Ids> destination;
    std::vector<Ids> source;
    bool widen;
    bool result;
    Samples after;
  };
  const Ids source = {600, 700, 800, 900, 1000};
  // The result is true when a new chunk was started. Continuing takes only samples later than the
  // last one held: with 700 held, 800 is added, and 900 only when widening. In the third case the
  // 650 of the second source chunk is passed over, as the destination already holds it. With 500
  // held, which is before the start at 600, the window gets its own chunk.
  const Case cases[] = {
      {{{700}}, {source}, false, false, {idsOf({700, 800})}},
      {{{700}}, {source}, true, false, {idsOf({700, 800, 900})}},
      {{{600, 650}}, {{600, 700}, {650, 800, 900}}, false, false, {idsOf({600, 650, 700, 800})}},
      {{{700}}, {}, true, false, {idsOf({700})}},
      // Nothing to continue: a new chunk for the window.
      {{}, {source}, false, true, {idsOf({600, 700, 800})}},
      {{{1}, {}}, {source}, false, true, {idsOf({1}), {}, idsOf({600, 700, 800})}},
      {{{500}}, {source}, true, true, {idsOf({500}), idsOf({600, 700, 800, 900})}},
  };
  for (const Case& c : cases) {
    auto destination = nodeOf(c.destination);
    auto from = nodeOf(c.source);
    const bool result = destination->node().appendToDataChunk(from->node(), 600, 900, 5, c.widen);
    if (!timed()) {
      EXPECT_FALSE(result);
      EXPECT_EQ(destination->node().chunkCount(), c.destination.size());
      continue;
    }
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(samplesOf(*destination), c.after);
    EXPECT_EQ(destination->node().lastMinDelta(), 0U);
  }
}

TEST_P(TimedChunkWindowTest, AppendToDataChunkLeavesTheLastChunksStatusAlone) {
  auto destination = nodeOf({{700}});
  destination->status(0).trigger = 3;
  destination->status(0).continuousTime = 700;
  auto source = nodeOf({{800}});
  // Continuing a chunk does not apply the trigger argument 5, so the 3 set above stays.
  EXPECT_FALSE(destination->node().appendToDataChunk(source->node(), 600, 900, 5, false));
  EXPECT_EQ(destination->view()[0].status.trigger, 3U);
  EXPECT_EQ(destination->node().continuousTime(), 700U);
  EXPECT_EQ(messageOf<QVAPIException>([&] {
              destination->node().appendToDataChunk(otherTypeNode()->node(), 600, 900, 5, false);
            }),
            "Nodes of different types cannot be transferred.");

  auto node = nodeOf({{600, 700}, {650}});
  // In the node's own first chunk only 700 is later than 650, so it alone is added to the last
  // chunk.
  EXPECT_FALSE(node->node().appendToDataChunk(node->node(), 600, 900, 5, false));
  EXPECT_EQ(samplesOf(*node), (Samples{idsOf({600, 700}), idsOf({650, 700})}));
}

QVN_CHUNK_TEST_FOR_ALL_TYPES(ChunkWindowTest);
// The alias above gives these tests a suite name of their own, so they can be run for the timed
// types only.
QVN_CHUNK_TEST_FOR_TIMED_TYPES(TimedChunkWindowTest);

}  // namespace
}  // namespace qvn
