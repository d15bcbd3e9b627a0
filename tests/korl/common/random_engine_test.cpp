/*
 * Checks that randomEngine() hands each thread a generator of its own, which starts with the same
 * draws as a 64-bit Mersenne Twister seeded with 5489.
 */
#include <gtest/gtest.h>

#include <thread>

#include "korl/common/random_engine.hpp"

namespace qvn::korl {
namespace {

TEST(RandomEngineTest, EachThreadStartsFromTheDefaultSeed) {
  std::mt19937_64 reference(5489);
  const auto first = reference();
  randomEngine().seed(5489);
  EXPECT_EQ(randomEngine()(), first);
  // This thread has drawn; another starts afresh.
  std::uint64_t other = 0;
  std::thread([&] { other = randomEngine()(); }).join();
  EXPECT_EQ(other, first);
  EXPECT_EQ(randomEngine()(), reference());
}

}  // namespace
}  // namespace qvn::korl
