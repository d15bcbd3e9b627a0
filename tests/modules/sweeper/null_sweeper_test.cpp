/*
 * Checks the sweeper that stands in when no device is set. Its parameter table can be listed and
 * its thread can be started, but the operations called in the second test throw one fixed text.
 * Each test builds its own exception carrier ahead of the sweeper, so the carrier is destroyed
 * after it.
 */
#include "modules/sweeper/null_sweeper.hpp"

#include <algorithm>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/exception.hpp"

namespace qvn {
namespace {

using ::testing::HasSubstr;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Compared as a whole with StrEq, so a change to a single space or quote here or in the module
// fails the test.
const char* const kEmptySweeper =
    "Device has not been set. The parameter 'device' must be set to a device ID in order for "
    "the sweeper module to work.";

TEST(NullSweeper, ListsTheThirtyFiveSweeperParametersSorted) {
  threading::ExceptionCarrier carrier(16);
  auto sweeper = std::make_shared<NullSweeper>(carrier);
  const auto listed = sweeper->listNodes("sweep", 1);
  ASSERT_EQ(listed.size(), 35u);
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
  EXPECT_EQ(listed.front(), "sweep/averaging/sample");
  // is_sorted accepts equal neighbours, so a name listed twice would pass it; the count rules that
  // out for this node.
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "sweep/remainingtime"), 1);
  EXPECT_EQ(sweeper->listNodes("*", 0).size(), 22u);
  EXPECT_EQ(sweeper->listNodes("save/*", 0).size(), 7u);
  EXPECT_THAT(sweeper->listNodesJSON("remainingtime", 0),
              HasSubstr("\"Properties\": \"Read\","));
  EXPECT_THAT(sweeper->listNodesJSON("start", 0), HasSubstr("\"Properties\": \"Read, Write\","));
  // The same table at the second listing.
  EXPECT_EQ(sweeper->listNodes("sweep", 1), listed);
}

TEST(NullSweeper, RefusesEveryOtherOperationWithTheEmptySweeperText) {
  threading::ExceptionCarrier carrier(16);
  auto sweeper = std::make_shared<NullSweeper>(carrier);
  PathNodeMap out;
  std::uint64_t stamp = 0;
  std::string path;
  int type = 0;
  std::uint64_t chunks = 0;
  // Setting 'device' is among the refused calls, so setString cannot turn this object into a
  // working sweeper.
  const std::function<void()> calls[] = {
      [&] { sweeper->execute(); },
      [&] { sweeper->trigger(); },
      [&] { sweeper->finish(); },
      [&] { sweeper->finished(); },
      [&] { sweeper->progress(); },
      [&] { sweeper->hasChangedSince(stamp); },
      [&] { sweeper->subscribe("/dev2345/demods/0/sample"); },
      [&] { sweeper->unsubscribe("*"); },
      [&] { sweeper->setVector("start", CoreVectorData()); },
      [&] { sweeper->setComplex("start", {1.0, 2.0}); },
      [&] { sweeper->setDouble("start", 1.0); },
      [&] { sweeper->setInt("samplecount", 5); },
      [&] { sweeper->setString("device", "dev2345"); },
      [&] { sweeper->get("*"); },
      [&] { sweeper->getInt("samplecount"); },
      [&] { sweeper->getDouble("start"); },
      [&] { sweeper->getComplex("start"); },
      [&] { sweeper->getString("device"); },
      [&] { sweeper->getVector("start"); },
      [&] { sweeper->save("file"); },
      [&] { sweeper->read(out); },
      [&] { sweeper->readForIteration("*"); },
      [&] { sweeper->selectNextNode(path, type, chunks); },
      [&] { sweeper->currentNode(); },
      [&] { sweeper->pointerRepository(); },
  };
  for (std::size_t i = 0; i < std::size(calls); ++i) {
    // ThrowsMessage invokes the callable itself; the streamed index tells which entry of the table
    // failed.
    EXPECT_THAT(calls[i], ThrowsMessage<QVAPIException>(StrEq(kEmptySweeper))) << i;
  }
}

TEST(NullSweeper, ItsStartEndsItsOwnLoopAtOnce) {
  threading::ExceptionCarrier carrier(16);
  auto sweeper = std::make_shared<NullSweeper>(carrier);
  ASSERT_TRUE(sweeper->start());
  // Joining first lets the loop's thread end, so the two checks below do not race with it.
  sweeper->join();
  EXPECT_FALSE(sweeper->isRunning());
  EXPECT_FALSE(sweeper->threw());
}

}  // namespace
}  // namespace qvn
