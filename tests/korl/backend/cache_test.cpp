/*
 * Checks where a cache places waveforms, how it splits long ones and how playing changes the state
 * of a range. Most placement cases start from a layout of adjacent blocks, some freed or locked,
 * and then ask for one more range. The list of ranges is compared as text to show that a failed
 * request changes nothing. The remaining tests follow single ranges through play, lookup, reuse
 * and cloning.
 */
#include <gtest/gtest.h>

#include <boost/exception/get_error_info.hpp>
#include <boost/throw_exception.hpp>

#include "korl/backend/cache.hpp"
#include "korl/common/compiler_exceptions.hpp"
#include "korl/common/device_constants.hpp"
#include "korl/backend/play_tree_fixture.hpp"

namespace qvn::korl {
namespace {

// Created on first use and alive until the program exits, so the waveforms built from it cannot
// outlast it.
const DeviceConstants& cacheTestConstants() {
  static const DeviceConstants constants = getDeviceConstants(awg_device_type::plxli);
  return constants;
}

std::shared_ptr<Waveform> namedWave(const std::string& name) {
  return std::make_shared<Waveform>(name, 2, cacheTestConstants());
}

// One block of a layout made by appending blocks one after the other.
struct Block {
  std::uint32_t bytes;
  // 0 is a range in use and 3 a freed one, which a later placement may overwrite. Playing sets 1
  // or 2.
  std::int32_t state = 0;
  bool locked = false;
};

// A cache whose ranges are the blocks, back to back from 0.
Cache layout(std::uint32_t size, std::uint32_t granularity, const std::vector<Block>& blocks) {
  // Each block is placed before its state is set, and appending comes before reuse, so a freed
  // block does not attract the next one as long as the blocks fit the size.
  Cache cache(size, granularity, false);
  char name = 'a';
  for (const Block& block : blocks) {
    auto region = cache.place(namedWave(std::string(1, name++)), block.bytes, 0);
    region->state = block.state;
    region->waveform->skipCachePlacement = block.locked;
  }
  return cache;
}

// position:size:state of every range.
std::string ranges(const Cache& cache) {
  std::string text;
  for (const auto& region : cache.regions()) {
    text += std::to_string(region->position) + ":" + std::to_string(region->size) + ":" +
            std::to_string(region->state) + " ";
  }
  return text;
}

// Space behind the last range is used first, even when a freed range would do. After that come an
// exact fit, then the smallest gap that is large enough, the first one among equals.
TEST(CacheTest, PlacementTakesAppendExactFitSmallestGapOrTail) {
  struct Case {
    const char* what;
    std::vector<Block> blocks;
    std::uint32_t bytes;
    std::int64_t position;  // -1: "cache memory full"
  };
  // From the exact fit on, the blocks add up to 1024 and nothing can be appended. In that case the
  // ranges start at 0, 64, 384, 448, 704 and 768, so 256 bytes go to 448 and pass over the
  // 320-byte gap at 64.
  const std::vector<Case> cases = {
      {"first at 0", {}, 100, 0},
      {"append", {{128}}, 64, 128},
      {"append after a freed last range", {{128}, {128, 3}}, 64, 256},
      {"exact fit after a larger gap", {{64}, {320, 3}, {64}, {256, 3}, {64}, {256, 3}}, 256, 448},
      {"smallest larger gap", {{64}, {256, 3}, {64}, {192, 3}, {64}, {160, 3}, {64}, {160}}, 96,
       640},
      {"first of equal smallest gaps", {{64}, {160, 3}, {64}, {160, 3}, {64}, {256}, {256}}, 96,
       64},
      {"tail after the last live range", {{256}, {256}, {512, 3}}, 300, 512},
      // A locked range, freed or not, is never given to another load: the
      // later plays of the locked waveform would play the new one instead.
      {"locked ranges stay taken", {{256, 3, true}, {256, 3}, {512}}, 256, 256},
      {"locked range and no gap", {{256, 0, true}, {256}, {512}}, 256, -1},
      {"full", {{256}, {128, 3}, {512}, {128}}, 160, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Cache cache = layout(1024, 32, c.blocks);
    const std::string before = ranges(cache);
    if (c.position < 0) {
      try {
        cache.place(namedWave("new"), c.bytes, 0);
        ADD_FAILURE() << "no exception";
      } catch (const CacheException& e) {
        EXPECT_STREQ(e.what(), "cache memory full");
        const char* const* function = boost::get_error_info<boost::throw_function>(e);
        // The lookup gives a null pointer when the exception carries no function name, so this
        // must stop the test before the pointer is read.
        ASSERT_NE(function, nullptr);
        EXPECT_NE(std::string(*function).find("getBestPosition"), std::string::npos);
      }
      EXPECT_EQ(ranges(cache), before);
      continue;
    }
    auto region = cache.place(namedWave("new"), c.bytes, 0);
    EXPECT_EQ(region->position, c.position);
    // Sizes are rounded up to the granularity: 100 bytes take 128.
    EXPECT_EQ(region->size % 32, 0u);
    EXPECT_EQ(region->state, 0);
    // The new range replaced whatever it overlapped and the list stays sorted.
    std::uint64_t end = 0;
    // The sum is kept in 64 bits so that position plus size cannot wrap. Each range must start at
    // or after the end of the one before.
    for (const auto& range : cache.regions()) {
      EXPECT_GE(range->position, end) << ranges(cache);
      end = std::uint64_t{range->position} + range->size;
    }
  }
}

TEST(CacheTest, DirectCachePutsEveryWaveformAtZero) {
  Cache cache(1024, 32, true);
  cache.place(namedWave("a"), 100, 0);
  auto second = cache.place(namedWave("b"), 500, 0);
  EXPECT_EQ(second->position, 0u);
  // 500 bytes round up to 512, and the second range has replaced the first instead of joining it.
  EXPECT_EQ(ranges(cache), "0:512:0 ");
}

// The 512 bytes form two halves of 256, and the mask clears the bit that tells them apart. 1000
// bytes need four pieces of 256, as three cover just 768. With the last argument true the waveform
// stays in one piece.
TEST(CacheTest, AllocationSplitsWhatDoesNotFitItsShare) {
  Cache cache(1000, 8, false);
  auto region = cache.allocate(namedWave("long"), 1000, 1, false);
  EXPECT_EQ(region->position, 0u);
  EXPECT_EQ(region->size, 512u);
  EXPECT_EQ(region->mask, ~256u);
  EXPECT_EQ(region->count, 4u);

  Cache whole(1000, 8, false);
  auto kept = whole.allocate(namedWave("long"), 1000, 1, true);
  EXPECT_EQ(kept->size, 1000u);
  EXPECT_EQ(kept->count, 1u);

  // A locked range counts as used.
  Cache locked = layout(1024, 32, {{512, 0, true}});
  // 600 bytes would fit into 1024, but the locked block leaves 512, so the waveform is split.
  auto beside = locked.allocate(namedWave("b"), 600, 1, false);
  EXPECT_GT(beside->count, 1u);
}

// Shares of 0 and caches or regions too small to halve count as a full cache.
TEST(CacheTest, SizesThatCannotBeSplitAreAFullCache) {
  struct Case {
    const char* what;
    std::uint32_t size, granularity, bytes, divisor;
  };
  // The share is an integer division: 64 / 100 gives 0, and 4 / 4 gives a single byte, which has
  // no two halves.
  const std::vector<Case> cases = {
      {"1-byte cache", 1, 1, 1, 1},
      {"divisor above the free space", 64, 8, 40, 100},
      {"split region under 2 bytes", 4, 1, 1, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Cache cache(c.size, c.granularity, false);
    EXPECT_EQ(testing::failureText<CacheException>(
                  [&] { cache.allocate(namedWave("w"), c.bytes, c.divisor, false); }),
              "cache memory full");
    EXPECT_TRUE(cache.regions().empty());
  }
}

// The second argument decides what becomes of a range once the next one plays. With 3 it is marked
// 1 and later freed to 3; with 0 it is marked 2 and later returns to 0, still in use.
TEST(CacheTest, PlayFreesOrKeepsThePreviousRange) {
  Cache cache(1024, 32, false);
  auto a = cache.place(namedWave("a"), 256, 0);
  auto b = cache.place(namedWave("b"), 256, 0);
  auto c = cache.place(namedWave("c"), 256, 0);
  cache.play(a, 3);
  EXPECT_EQ(a->state, 1);
  cache.play(b, 0);
  EXPECT_EQ(a->state, 3);
  EXPECT_EQ(b->state, 2);
  cache.play(c, 3);
  EXPECT_EQ(b->state, 0);
  EXPECT_EQ(c->state, 1);

  EXPECT_EQ(testing::failureText<CacheException>([&] { cache.play(nullptr, 3); }),
            "tried to play a NULL pointer");
  // The null pointer is rejected before the previous range is touched, so c still counts as
  // playing.
  EXPECT_EQ(c->state, 1);
}

TEST(CacheTest, FreedRangesAreFoundUntilOverlapped) {
  Cache cache(512, 32, false);
  auto a = cache.place(namedWave("a"), 256, 0);
  auto b = cache.place(namedWave("b"), 256, 0);
  a->state = 3;
  EXPECT_TRUE(cache.contains(a));
  // Same place, other waveform of the same name: found by name.
  auto twin = std::make_shared<CachePointer>(*a);
  twin->waveform = namedWave("a");
  EXPECT_TRUE(cache.contains(twin));
  // The twin is a separate object, yet keeping it brings the cache's own range back from 3 to 0.
  cache.keep(twin);
  EXPECT_EQ(a->state, 0);
  EXPECT_FALSE(cache.contains(nullptr));

  a->state = 3;
  // The two ranges fill all 512 bytes, so c takes the start of the freed one. The old range is
  // then gone from the list even though c covers just half of it.
  auto c = cache.place(namedWave("c"), 128, 0);
  EXPECT_EQ(c->position, 0u);
  EXPECT_FALSE(cache.contains(a));
  EXPECT_TRUE(cache.contains(b));
}

// A clone copies the list but points to the same ranges. Playing through the copy therefore shows
// in the first cache, while a range placed in the copy does not appear there.
TEST(CacheTest, ClonesShareRangeStatesButNotLists) {
  Cache cache(1024, 32, false);
  auto a = cache.place(namedWave("a"), 256, 0);
  std::shared_ptr<Cache> copy = cache.clone();
  copy->place(namedWave("b"), 256, 0);
  EXPECT_EQ(cache.regions().size(), 1u);
  EXPECT_EQ(copy->regions().size(), 2u);
  copy->play(a, 3);
  EXPECT_EQ(cache.regions().front()->state, 1);
}

}  // namespace
}  // namespace qvn::korl
