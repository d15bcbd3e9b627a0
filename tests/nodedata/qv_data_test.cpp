/*
 * Runs the same checks on a node of each value type, reaching the typed parts through NodeHarness
 * and the rest through the QvNode interface. The test parameter is a ValueType, whose functions
 * build the node and whose flags say where the types differ, such as in stamping. A test sets up
 * chunks, calls the node, and then takes a fresh view() to compare samples, status and headers.
 * Chunks are mostly told apart by the createdtimestamp of their header, so a list of these numbers
 * shows which chunks remain and in what order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "foundation/exception.hpp"
#include "nodedata/node_harness.hpp"
#include "nodedata/node_test_support.hpp"

// The behaviour every value type shares, run once per value type.

namespace qvn {
namespace {

using test::kNoChunk;

using test::ChunkView;
using test::messageOf;
using test::NodeHarness;
using test::ValueType;


class QvDataTest : public ::testing::TestWithParam<ValueType> {
 protected:
  // A timestamped node whose chunks hold the given numbers of samples, chunk i
  // with header createdtimestamp created[i] (0 when not given).
  std::unique_ptr<NodeHarness> nodeWith(const std::vector<std::size_t>& sampleCounts,
                                        const std::vector<std::uint64_t>& created = {}) const {
    auto harness = GetParam().makeEmpty(true);
    // The ids run on from one chunk to the next, so no two samples of a node look alike:
    // nodeWith({2, 2}) holds 100 and 101, then 102 and 103.
    std::uint64_t firstId = 100;
    for (std::size_t i = 0; i < sampleCounts.size(); ++i) {
      harness->addChunk(sampleCounts[i], i < created.size() ? created[i] : 0, firstId);
      firstId += sampleCounts[i];
    }
    return harness;
  }

  static std::vector<std::uint64_t> createdOf(const NodeHarness& harness) {
    std::vector<std::uint64_t> created;
    for (const ChunkView& chunk : harness.view()) {
      // Needs a header on each chunk. Tests that set a null header look at chunkCount() instead.
      created.push_back(chunk.header->createdtimestamp);
    }
    return created;
  }
};

TEST_P(QvDataTest, EmptyFormHasNoChunkAndRefusesLastChunkAccess) {
  auto harness = GetParam().makeEmpty(true);
  QvNode& node = harness->node();
  EXPECT_EQ(node.chunkCount(), 0U);
  EXPECT_TRUE(node.empty());
  EXPECT_TRUE(node.allChunksEmpty());
  EXPECT_TRUE(node.isTimestamped());
  EXPECT_FALSE(GetParam().makeEmpty(false)->node().isTimestamped());
  EXPECT_EQ(node.timeBase(), 4.761904761904762e-09);
  EXPECT_EQ(node.path(), "");
  EXPECT_FALSE(node.isMultiChunk());
  EXPECT_FALSE(node.isEquisampled());
  EXPECT_EQ(harness->lastSample(), GetParam().defaultSampleId);

  // Each call is stored as a function so that the loop can run it inside messageOf and expect the
  // same refusal from all five.
  const std::vector<std::function<void()>> lastChunkUsers = {
      [&] { node.lastChunkHeader(); },
      [&] { node.lastMinDelta(); },
      [&] { node.continuousTime(); },
      [&] { node.setLastChunkHeader(std::make_shared<ChunkHeader>()); },
      [&] { node.setLastTimestamp(1); },
  };
  for (const auto& use : lastChunkUsers) {
    EXPECT_EQ(messageOf<QVAPIException>(use), kNoChunk);
  }
  // A refused call must not have created the chunk it was missing.
  EXPECT_EQ(node.chunkCount(), 0U);
}

TEST_P(QvDataTest, CopyFormCopiesChunkWithHeaderOfItsOwn) {
  ChunkView source;
  source.samples = {"5", "6"};
  source.status.mindelta = 3;
  source.status.trigger = 9;
  source.status.dataloss = true;
  source.status.continuousTime = 6;
  source.header = std::make_shared<ChunkHeader>();
  source.header->name = "run";
  source.header->flags = 0x39;
  std::shared_ptr<ChunkHeader> sourceHeader;
  // The typed source chunk is built inside makeCopy, so its header has to be handed back here for
  // the comparisons below.
  auto harness = GetParam().makeCopy(false, source, sourceHeader);

  const auto chunks = harness->view();
  ASSERT_EQ(chunks.size(), 1U);
  const ChunkView& copy = chunks.front();
  const std::vector<std::string> expectedSamples{"5", "6"};
  EXPECT_EQ(copy.samples, expectedSamples);
  EXPECT_EQ(copy.status.mindelta, 3U);
  EXPECT_EQ(copy.status.trigger, 9U);
  EXPECT_TRUE(copy.status.dataloss);
  EXPECT_EQ(copy.status.continuousTime, 6U);
  ASSERT_NE(copy.header, sourceHeader);
  EXPECT_EQ(copy.header->name, "run");
  EXPECT_EQ(copy.header->flags, 0x39U);
  // Writing to the copy's header and finding the source's status still 0 shows that the contents
  // are separate, not only the pointers.
  copy.header->status = 1;
  EXPECT_EQ(sourceHeader->status, 0U);
  // The last sample is kept apart from the chunks: copying a chunk with samples 5 and 6 leaves it
  // at the default of the type.
  EXPECT_EQ(harness->lastSample(), GetParam().defaultSampleId);
}

TEST_P(QvDataTest, ValueFormHoldsOneSampleAndKeepsLastSampleDefault) {
  auto harness = GetParam().makeWithValue(false, 42);
  const auto chunks = harness->view();
  ASSERT_EQ(chunks.size(), 1U);
  EXPECT_EQ(chunks.front().samples, std::vector<std::string>{"42"});
  EXPECT_EQ(chunks.front().header->flags, 0U);
  EXPECT_EQ(harness->lastSample(), GetParam().defaultSampleId);
  EXPECT_FALSE(harness->node().allChunksEmpty());
}

TEST_P(QvDataTest, AcceptCallsTheVisitorOperationOfTheType) {
  auto harness = GetParam().makeEmpty(false);
  test::SlotRecorder recorder;
  harness->node().accept(recorder);
  EXPECT_EQ(recorder.slot, GetParam().visitorSlot);
}

TEST_P(QvDataTest, GrowByHandsOnSettingsAndContinuousTimeOnly) {
  auto harness = nodeWith({2});
  // The source chunk mixes what a grown chunk takes over with what it must not. fillMissingSamples
  // stays false, so that a grown chunk with all three settings switched on would be noticed.
  ChunkStatus& last = harness->status(0);
  last.detectSampleLoss = true;
  last.throwOnSampleLoss = true;
  last.continuousTime = 12345;
  last.mindelta = 7;
  last.trigger = 9;
  last.dataloss = true;

  harness->node().growBy(0);
  EXPECT_EQ(harness->node().chunkCount(), 1U);
  harness->node().growBy(3);
  const auto chunks = harness->view();
  ASSERT_EQ(chunks.size(), 4U);
  EXPECT_EQ(chunks[0].samples.size(), 2U);
  EXPECT_EQ(chunks[0].status.mindelta, 7U);
  // Collects the header addresses of the old chunk and the three new ones. A set drops duplicates,
  // so a size of 4 proves that no two chunks share a header.
  std::set<ChunkHeader*> headers{chunks[0].header.get()};
  for (std::size_t i = 1; i < chunks.size(); ++i) {
    const ChunkView& grown = chunks[i];
    EXPECT_TRUE(grown.status.detectSampleLoss);
    EXPECT_FALSE(grown.status.fillMissingSamples);
    EXPECT_TRUE(grown.status.throwOnSampleLoss);
    EXPECT_EQ(grown.status.continuousTime, 12345U);
    EXPECT_EQ(grown.status.mindelta, 0U);
    EXPECT_EQ(grown.status.trigger, 0U);
    EXPECT_FALSE(grown.status.dataloss);
    EXPECT_TRUE(grown.samples.empty());
    EXPECT_EQ(grown.header->systemtime, 0U);
    EXPECT_EQ(grown.header->createdtimestamp, 0U);
    EXPECT_EQ(grown.header->changedtimestamp, 0U);
    EXPECT_EQ(grown.header->flags, 0U);
    EXPECT_EQ(grown.header->name, "");
    headers.insert(grown.header.get());
  }
  EXPECT_EQ(headers.size(), 4U);
}

TEST_P(QvDataTest, SettersReachEveryChunkAndNoLaterChunkOfAnEmptyNode) {
  auto bare = GetParam().makeEmpty(false);
  bare->node().setDetectSampleLoss(true);
  bare->node().setFillMissingSamples(true);
  bare->node().setThrowOnSampleLoss(true);
  // The settings live in the chunks and the node had none when they were set, so nothing was
  // stored and the new chunks start with the defaults.
  bare->node().growBy(2);
  for (const ChunkView& chunk : bare->view()) {
    EXPECT_FALSE(chunk.status.detectSampleLoss || chunk.status.fillMissingSamples ||
                 chunk.status.throwOnSampleLoss);
    EXPECT_EQ(chunk.status.continuousTime, 0U);
  }

  auto harness = nodeWith({1, 0, 2});
  QvNode& node = harness->node();
  node.setDetectSampleLoss(true);
  node.setFillMissingSamples(true);
  node.setThrowOnSampleLoss(true);
  node.setFillMissingSamples(false);
  // Adds a fourth chunk to the three that were set, which takes its settings from the last of
  // them.
  node.ensureChunkCount(4);
  for (const ChunkView& chunk : harness->view()) {
    EXPECT_TRUE(chunk.status.detectSampleLoss);
    EXPECT_FALSE(chunk.status.fillMissingSamples);
    EXPECT_TRUE(chunk.status.throwOnSampleLoss);
  }
}

TEST_P(QvDataTest, EnsureChunkCountGrowsAtTheBackAndTrimsTheOldest) {
  auto harness = nodeWith({1, 1, 1, 1, 1}, {1, 2, 3, 4, 5});
  QvNode& node = harness->node();
  node.ensureChunkCount(5);
  EXPECT_EQ(createdOf(*harness), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  // Trimming from 5 chunks to 2 removes the three oldest, so those created at 4 and 5 remain.
  node.ensureChunkCount(2);
  EXPECT_EQ(createdOf(*harness), (std::vector<std::uint64_t>{4, 5}));
  // Index 1 is now the last chunk, the one from which a grown chunk takes its continuous time. The
  // new chunk therefore reports 77, while its header starts with a created timestamp of 0.
  harness->status(1).continuousTime = 77;
  node.ensureChunkCount(3);
  EXPECT_EQ(createdOf(*harness), (std::vector<std::uint64_t>{4, 5, 0}));
  EXPECT_EQ(node.continuousTime(), 77U);
  node.ensureChunkCount(0);
  EXPECT_TRUE(node.empty());
  // The missing chunk is what gets reported here, even though the header passed in is null as
  // well.
  EXPECT_EQ(messageOf<QVAPIException>([&] { node.setLastChunkHeader(nullptr); }), kNoChunk);
}

TEST_P(QvDataTest, HeadersAreSharedNotCopied) {
  auto harness = nodeWith({1, 1}, {10, 20});
  QvNode& node = harness->node();
  EXPECT_EQ(node.chunkHeader(1), node.lastChunkHeader());
  node.lastChunkHeader()->createdtimestamp = 21;
  EXPECT_EQ(harness->view().back().header->createdtimestamp, 21U);

  auto shared = std::make_shared<ChunkHeader>(5, "shared");
  node.setLastChunkHeader(shared);
  // Changed only after the header was handed over, so the node can show the new color only if it
  // kept the pointer itself.
  shared->color = 3;
  EXPECT_EQ(node.lastChunkHeader()->color, 3U);
  EXPECT_EQ(node.chunkHeader(0)->createdtimestamp, 10U);
  // Index 2 is the first invalid one for 2 chunks, which tests the edge of the range.
  EXPECT_EQ(messageOf<QVAPIException>([&] { node.chunkHeader(2); }),
            "Chunk index '2' is out of range; the node holds 2 chunks.");
}

TEST_P(QvDataTest, AllChunksEmptyLooksAtEveryChunk) {
  EXPECT_TRUE(nodeWith({0, 0})->node().allChunksEmpty());
  EXPECT_FALSE(nodeWith({1, 0})->node().allChunksEmpty());
  // empty() asks whether there are chunks, allChunksEmpty() whether they hold samples. Two chunks
  // without samples are therefore all empty, but the node is not.
  EXPECT_FALSE(nodeWith({0, 0})->node().empty());
}

TEST_P(QvDataTest, RemoveEmptyChunksKeepsTheOrderOfTheRest) {
  auto harness = nodeWith({3, 0, 2, 0}, {1, 2, 3, 4});
  harness->node().removeEmptyChunks();
  EXPECT_EQ(createdOf(*harness), (std::vector<std::uint64_t>{1, 3}));
  auto onlyEmpty = nodeWith({0, 0});
  onlyEmpty->node().removeEmptyChunks();
  EXPECT_TRUE(onlyEmpty->node().empty());
}

TEST_P(QvDataTest, RemoveUnfinishedChunksLooksAtTheLastChunkOnce) {
  auto harness = nodeWith({1, 1, 1}, {1, 2, 3});
  QvNode& node = harness->node();
  // Only the first chunk is finished. Each call below may remove one chunk from the back: the
  // first takes 3 and leaves 2, although 2 is unfinished too, the second takes 2, and the third
  // stops at the finished chunk 1.
  node.chunkHeader(0)->setFlag(ChunkHeader::kFinished, true);
  node.removeUnfinishedChunks();
  EXPECT_EQ(createdOf(*harness), (std::vector<std::uint64_t>{1, 2}));
  node.removeUnfinishedChunks();
  EXPECT_EQ(createdOf(*harness), (std::vector<std::uint64_t>{1}));
  node.removeUnfinishedChunks();
  EXPECT_EQ(createdOf(*harness), (std::vector<std::uint64_t>{1}));

  node.growBy(1);
  node.setLastChunkHeader(nullptr);
  // A last chunk without a header counts as unfinished and is removed, which leaves the finished
  // one.
  node.removeUnfinishedChunks();
  EXPECT_EQ(node.chunkCount(), 1U);

  auto bare = GetParam().makeEmpty(false);
  bare->node().removeUnfinishedChunks();
  bare->node().removeEmptyChunks();
  EXPECT_FALSE(bare->node().removeChunk(0));
}

TEST_P(QvDataTest, RemoveChunkByCreatedTimestamp) {
  struct Case {
    std::vector<std::uint64_t> created;
    std::uint64_t remove;
    // The expected return value: whether the chunk that was found stood last in the list.
    bool wasLast;
    std::vector<std::uint64_t> left;
  };
  // With equal timestamps the first match goes, so {7, 7} loses its front entry and the answer is
  // false although the last chunk matches too. A timestamp that is not found, such as 25, also
  // gives false and removes nothing.
  const Case cases[] = {
      {{10, 20, 30}, 30, true, {10, 20}},
      {{10, 20, 30}, 20, false, {10, 30}},
      {{10, 20, 30}, 25, false, {10, 20, 30}},
      {{7, 7}, 7, false, {7}},
      {{0, 5, 0}, 0, false, {5, 0}},
  };
  for (const Case& c : cases) {
    auto harness = nodeWith(std::vector<std::size_t>(c.created.size(), 1), c.created);
    EXPECT_EQ(harness->node().removeChunk(c.remove), c.wasLast) << c.remove;
    EXPECT_EQ(createdOf(*harness), c.left) << c.remove;
  }

  // The same chunk twice in the list: the first entry was found, both go.
  auto twice = nodeWith({1, 1}, {4, 8});
  // The list is now A, B, A. The search for 4 stops at the first A, which is not last, but the
  // removal covers each entry that is the same chunk object.
  twice->repeatFirstChunk();
  EXPECT_FALSE(twice->node().removeChunk(4));
  EXPECT_EQ(createdOf(*twice), std::vector<std::uint64_t>{8});

  auto headerless = nodeWith({1, 1}, {0, 0});
  headerless->node().setLastChunkHeader(nullptr);
  // A timestamp of 0 matches the first chunk. The second has no header to compare and must stay.
  EXPECT_FALSE(headerless->node().removeChunk(0));
  EXPECT_EQ(headerless->node().chunkCount(), 1U);
}

TEST_P(QvDataTest, SetLastTimestampStampsTheLastChunkOnly) {
  auto harness = nodeWith({2, 2});
  // Gives the separately kept last sample an id of its own, so that the check for "3" below shows
  // that stamping the chunk leaves it alone.
  harness->setLastSample(3);
  const auto before = harness->view();
  harness->node().setLastTimestamp(1000);

  const auto after = harness->view();
  const ChunkView& last = after.back();
  EXPECT_EQ(last.status.continuousTime, 1000U);
  // Only the final sample of the chunk is stamped, and only for types whose samples carry a
  // timestamp. For the others it must keep the id it had before.
  EXPECT_EQ(last.samples.back(),
            GetParam().samplesStamped ? "1000" : before.back().samples.back());
  EXPECT_EQ(last.samples.front(), before.back().samples.front());
  EXPECT_EQ(last.header->changedtimestamp, GetParam().headerStamped ? 1000U : 0U);
  EXPECT_EQ(after.front().header->changedtimestamp, 0U);
  EXPECT_EQ(after.front().status.continuousTime, 0U);
  EXPECT_EQ(after.front().samples, before.front().samples);
  EXPECT_EQ(harness->lastSample(), "3");

  // The new last chunk has no samples, so there is none to stamp. The continuous time and, where
  // the type has it, the header stamp must be set all the same.
  harness->node().growBy(1);
  harness->node().setLastTimestamp(2000);
  EXPECT_EQ(harness->node().continuousTime(), 2000U);
  EXPECT_EQ(harness->node().lastChunkHeader()->changedtimestamp,
            GetParam().headerStamped ? 2000U : 0U);
}

TEST_P(QvDataTest, TypedAppendsAreRefused) {
  auto harness = nodeWith({1});
  QvNode& node = harness->node();
  // The appends are refused for each value type, even where the value would seem to fit, such as a
  // double on a node of doubles. The sample count after the loop shows that nothing was added.
  const std::vector<std::function<void()>> appends = {
      [&] { node.push_back(1.5); },
      [&] { node.push_back(std::int64_t{2}); },
      [&] { node.push_back(std::complex<double>(1, 2)); },
      [&] { node.push_back(std::string("x")); },
  };
  for (const auto& append : appends) {
    EXPECT_EQ(messageOf<Exception>(append), "Illegal mixing of types.");
  }
  EXPECT_EQ(harness->view().front().samples.size(), 1U);
}

TEST_P(QvDataTest, OnlyScalarNodesHaveALastValueAndOnlyDemodulatorNodesDrop) {
  auto harness = nodeWith({2});
  if (!GetParam().scalar) {
    EXPECT_TRUE(std::isnan(harness->node().lastValueAsDouble()));
  }
  // Demodulator nodes are left out because they do drop samples. On other nodes the call reports
  // true, leaves the timestamp at 0 and keeps both samples.
  if (GetParam().visitorSlot != test::visitorSlot<qvData<CoreDemodSample>>()) {
    std::uint64_t timestamp = 0;
    EXPECT_TRUE(harness->node().dropSamplesBefore(timestamp));
    EXPECT_EQ(timestamp, 0U);
    EXPECT_EQ(harness->view().front().samples.size(), 2U);
  }
}

INSTANTIATE_TEST_SUITE_P(AllValueTypes, QvDataTest, ::testing::ValuesIn(test::allValueTypes()),
                         [](const ::testing::TestParamInfo<ValueType>& info) {
                           // GoogleTest builds the test names from this text, so the names of the
                           // value types must be unique and consist of letters, digits and
                           // underscores.
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace qvn
