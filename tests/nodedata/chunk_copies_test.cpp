/*
 * Checks what a copied chunk shares with its origin, which node settings travel with it, and which
 * wrong argument is reported first. Each test builds nodes from lists of sample ids, runs one
 * clone or copy operation, and reads the result back through a harness view. Clones come back as
 * plain node pointers, so they are adopted into a harness before their samples can be inspected.
 * Independence is shown by changing one side afterwards and looking at the other.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/exception.hpp"
#include "nodedata/chunk_test_fixture.hpp"
#include "nodedata/node_test_support.hpp"

// Clones and copies of chunks between nodes, for every value type.

namespace qvn {
namespace {

using test::messageOf;
using test::NodeHarness;

// Tests compare the full message text, so rewording it in the node code breaks them.
constexpr const char* kWrongCount = "Not enough or too many chunks available to copy.";
constexpr const char* kWrongType = "Nodes of different types cannot be transferred.";

class ChunkCopiesTest : public test::ChunkTest {
 protected:
  // Prepares both halves of the clone checks: the time base and the two flags must survive a
  // clone, while the path must come out empty.
  static void giveSettings(QvNode& node) {
    node.setPath("/dev1/demods/0/sample");
    node.setTimeBase(1e-8);
    node.setMultiChunk(true);
    node.setEquisampled(true);
  }
};

// The two clones get to an empty node by different routes: cloneEmpty leaves out the two chunks of
// its source, and cloneLastChunk finds no chunk to take. Both must give the same result.
TEST_P(ChunkCopiesTest, CloneEmptyAndCloneLastChunkKeepSettingsButNoPathOrLastSample) {
  auto source = nodeOf({{1, 2}, {3}});
  giveSettings(source->node());
  source->setLastSample(7);
  auto sourceWithoutChunks = nodeOf({});
  giveSettings(sourceWithoutChunks->node());

  for (const auto& clone :
       {source->node().cloneEmpty(), sourceWithoutChunks->node().cloneLastChunk()}) {
    auto harness = adopt(clone);
    // A failed ASSERT leaves the test body, so a clone that cannot be adopted never reaches the
    // dereference below.
    ASSERT_TRUE(harness);
    EXPECT_TRUE(clone->empty());
    EXPECT_TRUE(clone->isTimestamped());
    EXPECT_EQ(clone->timeBase(), 1e-8);
    EXPECT_TRUE(clone->isMultiChunk());
    EXPECT_TRUE(clone->isEquisampled());
    EXPECT_EQ(clone->path(), "");
    // The source had 7 as its last sample; a clone starts again from the default of the value
    // type.
    EXPECT_EQ(harness->lastSample(), GetParam().defaultSampleId);
  }
  // The third argument builds a node without timestamps, which shows that the flag is taken from
  // the source and not simply set to true.
  EXPECT_FALSE(nodeOf({{1}}, {}, false)->node().cloneEmpty()->isTimestamped());
}

TEST_P(ChunkCopiesTest, CloneLastChunkIsADeepCopyOfTheLastChunk) {
  // The second list gives the creation stamps, one per chunk, so the last chunk carries 30.
  auto source = nodeOf({{1}, {2}, {3, 4}}, {10, 20, 30});
  giveSettings(source->node());
  source->status(2).trigger = 9;
  source->status(2).continuousTime = 4;
  source->node().lastChunkHeader()->name = "last";

  auto clone = adopt(source->node().cloneLastChunk());
  const auto chunks = clone->view();
  ASSERT_EQ(chunks.size(), 1U);
  EXPECT_EQ(chunks[0].samples, idsOf({3, 4}));
  EXPECT_EQ(chunks[0].status.trigger, 9U);
  EXPECT_EQ(chunks[0].status.continuousTime, 4U);
  EXPECT_EQ(chunks[0].header->name, "last");
  EXPECT_EQ(chunks[0].header->createdtimestamp, 30U);
  EXPECT_EQ(clone->node().path(), "");
  EXPECT_TRUE(clone->node().isEquisampled());

  // If the clone shared the header object, the source would now read 99 instead of 30.
  chunks[0].header->createdtimestamp = 99;
  EXPECT_EQ(source->node().lastChunkHeader()->createdtimestamp, 30U);
  source->addChunkOf({5});
  EXPECT_EQ(clone->node().chunkCount(), 1U);
}

// The cases follow two rules. If a chunk carries exactly the stamp asked for, everything after the
// last such chunk is taken, whatever its stamp: {10, 40, 20, 30} since 40 gives {20, 30}. If no
// chunk carries it, every chunk with a greater stamp is taken in list order: the same list since
// 25 gives {40, 30}.
TEST_P(ChunkCopiesTest, CloneChunksSinceTakesEveryChunkCreatedLater) {
  struct Case {
    std::vector<std::uint64_t> created;
    std::uint64_t since;
    std::vector<std::uint64_t> taken;
  };
  const Case cases[] = {
      {{10, 20, 30}, 15, {20, 30}},
      {{10, 20, 30}, 30, {}},
      {{10, 20, 30}, 29, {30}},
      {{10, 20, 30}, 0, {10, 20, 30}},
      // Chunks older in the list but created later are not hidden by a
      // chunk that does not qualify, nor by a last chunk without a time.
      {{10, 40, 20, 30}, 25, {40, 30}},
      // A saver that goes on from the last stamp it got gets every chunk
      // after that one once, whatever the stamps.
      {{10, 40, 20, 30}, 30, {}},
      {{10, 40, 20, 30}, 40, {20, 30}},
      {{10, 30, 40, 30, 20}, 30, {20}},
      {{10, 20, 0}, 5, {10, 20}},
      {{0, 0}, 0, {}},
      {{}, 0, {}},
  };
  for (const Case& c : cases) {
    std::vector<Ids> chunks;
    for (std::uint64_t created : c.created) {
      // Deriving the sample id from the stamp lets the loop below prove that samples and header
      // were copied as a pair.
      chunks.push_back({created + 1});
    }
    auto source = nodeOf(chunks, c.created);
    giveSettings(source->node());
    const std::shared_ptr<QvNode> clone = source->node().cloneChunksSince(c.since);
    // With nothing to take, the result is a QvNodeNone with default settings, not an empty node of
    // the source's type as cloneEmpty gives.
    if (c.taken.empty()) {
      EXPECT_TRUE(std::dynamic_pointer_cast<QvNodeNone>(clone)) << c.since;
      EXPECT_FALSE(clone->isTimestamped());
      EXPECT_FALSE(clone->isMultiChunk());
      EXPECT_EQ(clone->timeBase(), QvNode::kDefaultTimeBase);
      continue;
    }
    auto harness = adopt(clone);
    ASSERT_TRUE(harness);
    std::vector<std::uint64_t> taken;
    for (const auto& chunk : harness->view()) {
      taken.push_back(chunk.header->createdtimestamp);
      EXPECT_EQ(chunk.samples, idsOf({chunk.header->createdtimestamp + 1}));
    }
    EXPECT_EQ(taken, c.taken) << c.since;
    EXPECT_EQ(clone->timeBase(), 1e-8);
    EXPECT_TRUE(clone->isMultiChunk());
    EXPECT_EQ(clone->path(), "");
  }
}

TEST_P(ChunkCopiesTest, CloneChunksSinceSkipsChunksWithoutAHeader) {
  auto source = nodeOf({{1}, {2}}, {10, 20});
  // A stamp of 0 would otherwise admit both chunks; without a header the second has no creation
  // time to compare and is left out.
  source->node().setLastChunkHeader(nullptr);
  auto clone = adopt(source->node().cloneChunksSince(0));
  ASSERT_TRUE(clone);
  EXPECT_EQ(samplesOf(*clone), std::vector<std::vector<std::string>>{idsOf({1})});
}

// The source and destination flags are set to differ, so the checks show that multi-chunk and
// equisampled are overwritten by the source's values while timestamped stays the destination's
// own.
TEST_P(ChunkCopiesTest, CopyToAppendsIndependentCopiesAfterTheDestinationsChunks) {
  auto source = nodeOf({{1, 2}, {3}}, {10, 20});
  source->node().setMultiChunk(true);
  source->status(1).dataloss = true;
  auto destination = nodeOf({{9}}, {90}, false);
  destination->node().setEquisampled(true);

  source->node().copyTo(destination->shared(), 2);
  const auto copied = destination->view();
  ASSERT_EQ(copied.size(), 3U);
  EXPECT_EQ(samplesOf(*destination),
            (std::vector<std::vector<std::string>>{idsOf({9}), idsOf({1, 2}), idsOf({3})}));
  EXPECT_EQ(copied[1].header->createdtimestamp, 10U);
  EXPECT_TRUE(copied[2].status.dataloss);
  EXPECT_TRUE(destination->node().isMultiChunk());
  EXPECT_FALSE(destination->node().isEquisampled());
  EXPECT_FALSE(destination->node().isTimestamped());

  const auto originals = source->view();
  // Different header objects are what make the write below harmless to the source.
  EXPECT_NE(copied[1].header, originals[0].header);
  copied[1].header->createdtimestamp = 11;
  EXPECT_EQ(originals[0].header->createdtimestamp, 10U);
  source->addChunkOf({4});
  EXPECT_EQ(destination->node().chunkCount(), 3U);

  // A count of 0 is correct for a node without chunks. No chunk is added, yet the settings are
  // still carried over, so both flags flip.
  auto bare = nodeOf({});
  bare->node().setEquisampled(true);
  bare->node().copySelectedTo(destination->shared(), 0);
  EXPECT_EQ(destination->node().chunkCount(), 3U);
  EXPECT_TRUE(destination->node().isEquisampled());
  EXPECT_FALSE(destination->node().isMultiChunk());
}

// The row with both arguments wrong expects the count message, which fixes the order of the two
// checks. The count must match exactly: with two chunks, 1 is refused just like 3.
TEST_P(ChunkCopiesTest, CopiesRefuseAWrongCountBeforeAWrongTypeAndChangeNothing) {
  struct Case {
    int countOffset;
    int destination;  // 0 same type, 1 other type, 2 no node
    const char* message;
  };
  const Case cases[] = {
      {1, 0, kWrongCount}, {-1, 0, kWrongCount}, {0, 1, kWrongType},
      {1, 1, kWrongCount}, {0, 2, kWrongType},
  };
  for (const Case& c : cases) {
    auto source = nodeOf({{1}, {2}});
    source->node().setMultiChunk(true);
    auto same = nodeOf({{9}});
    const std::shared_ptr<QvNode> destinations[] = {same->shared(), otherTypeNode()->shared(),
                                                    nullptr};
    const std::shared_ptr<QvNode> destination = destinations[c.destination];
    const std::uint64_t count = static_cast<std::uint64_t>(2 + c.countOffset);
    EXPECT_EQ(messageOf<QVAPIException>([&] { source->node().copyTo(destination, count); }),
              c.message);
    EXPECT_EQ(messageOf<QVAPIException>([&] { source->node().copySelectedTo(destination, count); }),
              c.message);
    // The text reported for the throw must mention copyTo, so the place the exception names is
    // fixed along with its message.
    const std::string site = test::throwSiteOf([&] { source->node().copyTo(destination, count); });
    EXPECT_NE(site.find("::copyTo("), std::string::npos) << site;
    if (destination) {
      // The same-type node still has its one chunk and the other-type node still has none. The
      // multi-chunk flag staying false shows that settings are not copied ahead of the checks.
      EXPECT_EQ(destination->chunkCount(), c.destination == 0 ? 1U : 0U);
      EXPECT_FALSE(destination->isMultiChunk());
    }
  }
}

TEST_P(ChunkCopiesTest, CopySelectedToTakesOnlyChunksWithTheSelectedBit) {
  auto source = nodeOf({{1}, {2}, {3}, {4}});
  // The lowest bit decides: 0x1 and 0x81 have it, 0x6 does not. The fourth chunk loses its header
  // below and is skipped as well.
  const std::uint32_t statuses[] = {0x1, 0x6, 0x81};
  for (std::size_t i = 0; i < 3; ++i) {
    source->node().chunkHeader(i)->status = statuses[i];
  }
  source->node().setLastChunkHeader(nullptr);
  auto destination = nodeOf({});
  // The count is the number of chunks in the source, not the number selected, so 4 is accepted
  // though two are copied, and 3 is refused.
  source->node().copySelectedTo(destination->shared(), 4);
  EXPECT_EQ(samplesOf(*destination),
            (std::vector<std::vector<std::string>>{idsOf({1}), idsOf({3})}));
  EXPECT_EQ(
      messageOf<QVAPIException>([&] { source->node().copySelectedTo(destination->shared(), 3); }),
      kWrongCount);
}

// The chunks to copy must be settled before any is appended, or the loop would run on into its own
// copies.
TEST_P(ChunkCopiesTest, CopyOntoItselfCopiesEachChunkOnce) {
  auto node = nodeOf({{1}, {2, 3}});
  node->node().copyTo(node->shared(), 2);
  EXPECT_EQ(samplesOf(*node), (std::vector<std::vector<std::string>>{idsOf({1}), idsOf({2, 3}),
                                                                     idsOf({1}), idsOf({2, 3})}));
  // Set after the first copy, so the duplicate at index 3 lacks the bit and one chunk is added to
  // the four.
  node->node().chunkHeader(1)->status = 1;
  node->node().copySelectedTo(node->shared(), 4);
  EXPECT_EQ(node->node().chunkCount(), 5U);
  EXPECT_NE(node->node().chunkHeader(4), node->node().chunkHeader(1));
}

// Parameterised tests do not run until they are instantiated.
QVN_CHUNK_TEST_FOR_ALL_TYPES(ChunkCopiesTest);

}  // namespace
}  // namespace qvn
