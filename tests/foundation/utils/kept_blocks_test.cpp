/*
 * Checks a pool that keeps memory blocks for reuse, looked up by exact size and bounded by block
 * count, total bytes and number of warm blocks. Without a release function a block over a bound is
 * refused; with one, the oldest blocks are handed to it to make room.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <utility>
#include <vector>

#include "foundation/utils/kept_blocks.hpp"

namespace qvn {
namespace {

// Stand-ins for blocks: the pool never touches what it keeps.
char blocks[8];

// Shared by the tests and filled by release(), so a test must clear it before use.
std::vector<std::pair<void*, std::size_t>> released;

void release(void* memory, std::size_t bytes) { released.emplace_back(memory, bytes); }

TEST(KeptBlocks, TakesTheLastOfTheSizeWarmFirstWithinItsBounds) {
  // At most three blocks, 100 bytes and one warm block.
  KeptBlocks kept({3, 100, 1});
  EXPECT_EQ(kept.take(10), nullptr);
  EXPECT_TRUE(kept.keep(&blocks[0], 10, false));
  EXPECT_TRUE(kept.keep(&blocks[1], 10, true));
  EXPECT_FALSE(kept.keep(&blocks[2], 10, true)) << "a second warm one";
  EXPECT_TRUE(kept.keep(&blocks[3], 10, false));
  EXPECT_FALSE(kept.keep(&blocks[4], 10, false)) << "a fourth one";
  // The warm block goes first although block 3 was kept later; among the cold ones the latest
  // wins.
  EXPECT_EQ(kept.take(10), &blocks[1]);
  EXPECT_EQ(kept.take(10), &blocks[3]);
  EXPECT_EQ(kept.take(20), nullptr);
  // Block 0 still holds 10 bytes, so 91 more makes 101, while 90 fits exactly.
  EXPECT_FALSE(kept.keep(&blocks[5], 91, false)) << "past the bytes";
  EXPECT_TRUE(kept.keep(&blocks[5], 90, false));
  EXPECT_EQ(kept.take(10), &blocks[0]);
  EXPECT_EQ(kept.take(10), nullptr);
}

TEST(KeptBlocks, WithAReleaseTheOldestMakeRoomForTheNewest) {
  released.clear();
  KeptBlocks kept({~std::size_t{0}, 100, ~std::size_t{0}});
  EXPECT_TRUE(kept.keep(&blocks[0], 40, true, release));
  EXPECT_TRUE(kept.keep(&blocks[1], 40, true, release));
  EXPECT_TRUE(kept.keep(&blocks[2], 20, true, release));
  EXPECT_TRUE(released.empty());
  // The pool is full at 100 bytes. Dropping block 0 leaves 60 + 50, still too much; dropping block
  // 1 as well leaves 20 + 50 = 70.
  EXPECT_TRUE(kept.keep(&blocks[3], 50, true, release));
  const std::vector<std::pair<void*, std::size_t>> oldestTwo{{&blocks[0], 40}, {&blocks[1], 40}};
  EXPECT_EQ(released, oldestTwo);
  // It could not fit even in an empty pool, so it is refused before anything is released.
  EXPECT_FALSE(kept.keep(&blocks[4], 101, true, release)) << "larger than the bound";
  EXPECT_EQ(released.size(), 2u);
  EXPECT_EQ(kept.take(40), nullptr);
  EXPECT_EQ(kept.take(20), &blocks[2]);
  EXPECT_EQ(kept.take(50), &blocks[3]);
}

}  // namespace
}  // namespace qvn
