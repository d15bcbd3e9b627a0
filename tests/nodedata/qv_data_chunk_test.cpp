/*
 * Tests a single chunk through construction, copying and resizing, and then a header shared by two
 * chunks of a node. A chunk holds its header through a shared pointer, so the tests check both
 * when a new header is made and how long a shared one lives.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "nodedata/qv_data.hpp"

namespace qvn {
namespace {

TEST(QvDataChunkTest, NewChunksAreZeroWithAHeaderOfTheirOwn) {
  const qvDataChunk<CoreDouble> chunk;
  EXPECT_TRUE(chunk.samples.empty());
  EXPECT_FALSE(chunk.detectSampleLoss || chunk.fillMissingSamples || chunk.throwOnSampleLoss ||
               chunk.deviationPending || chunk.dataloss || chunk.blockloss || chunk.ratechange ||
               chunk.invalidtimestamp);
  EXPECT_EQ(chunk.mindelta + chunk.trigger + chunk.continuousTime, 0U);
  ASSERT_TRUE(chunk.header);
  EXPECT_EQ(chunk.header->createdtimestamp, 0U);
  EXPECT_EQ(chunk.header->flags, 0U);
  EXPECT_EQ(chunk.header->name, "");

  CoreTreeChange change;
  change.name = "/dev1/x";
  const qvDataChunk<CoreTreeChange> single(change);
  ASSERT_EQ(single.size(), 1U);
  EXPECT_EQ(single.samples[0].name, "/dev1/x");
  EXPECT_EQ(single.header->flags, 0U);
}

TEST(QvDataChunkTest, CopyWithoutHeaderGetsANewOne) {
  qvDataChunk<CoreInteger> source;
  source.samples = {CoreInteger(1), CoreInteger(2)};
  // With no header to copy from, the copy still has to end up with one, or reading its flags would
  // go through a null pointer.
  source.header.reset();
  const qvDataChunk<CoreInteger> copy(source);
  ASSERT_TRUE(copy.header);
  EXPECT_EQ(copy.header->flags, 0U);
  EXPECT_EQ(copy.samples[1].value, 2);
}

TEST(QvDataChunkTest, ResizeCutsOrAppendsDefaultSamples) {
  qvDataChunk<CoreDouble> chunk;
  for (int i = 0; i < 5; ++i) {
    chunk.samples.emplace_back(static_cast<std::uint64_t>(i), i * 1.5);
  }
  const auto capacity = chunk.samples.capacity();
  chunk.resize(3);
  EXPECT_EQ(chunk.size(), 3U);
  EXPECT_EQ(chunk.samples.capacity(), capacity);
  EXPECT_EQ(chunk.samples[2].value, 3.0);
  // Positions 3 and 4 held samples before the cut. They must come back as defaults, with timestamp
  // 0 and a NaN value, not with the old contents.
  chunk.resize(6);
  ASSERT_EQ(chunk.size(), 6U);
  for (std::size_t i = 3; i < 6; ++i) {
    EXPECT_EQ(chunk.samples[i].timestamp, 0U);
    EXPECT_TRUE(std::isnan(chunk.samples[i].value));
  }
}

TEST(QvDataChunkTest, SharedHeaderOutlivesTheChunkItCameFrom) {
  auto node = std::make_shared<qvData<CoreDouble>>(false);
  node->growBy(2);
  const auto header = node->chunkHeader(0);
  node->setLastChunkHeader(header);
  header->name = "both";
  node->ensureChunkCount(1);
  EXPECT_EQ(node->lastChunkHeader()->name, "both");
  // Trimming removed the first chunk and its reference, which leaves the local variable and the
  // remaining chunk.
  EXPECT_EQ(header.use_count(), 2);
}

}  // namespace
}  // namespace qvn
