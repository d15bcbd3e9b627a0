/*
 * Checks how nodes without their own time get a stamp from a table that holds one entry per
 * device. Polled and read nodes go through separate functions: polled demodulator samples move the
 * entry, while a read moves it just when its last argument says so. Server paths take the local
 * clock instead, and neither they nor paths without a device leave an entry.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "nodedata/make_empty_node.hpp"
#include "session/device_timestamp_table.hpp"
#include "session/session_log.hpp"

namespace qvn {
namespace {

const std::string kPath = "/dev8/sigins/0/range";

// A node of doubles without time stamps; appending such values leaves its
// continuous time alone, so the stamps alone move it.
std::unique_ptr<QvNode> untimedNode() {
  return makeEmptyNodeWithChunk(QV_VALUE_TYPE_DOUBLE_DATA, 6);
}

std::unique_ptr<QvNode> demodNode(std::uint64_t continuousTime) {
  auto node = makeEmptyNodeWithChunk(QV_VALUE_TYPE_DEMOD_SAMPLE, 6);
  node->setContinuousTime(continuousTime);
  return node;
}

TEST(DeviceTimestampTable, UntimedValuesOfADeviceGetRisingStampsAndFollowItsSamples) {
  DeviceTimestampTable table;
  test::LogCapture log(logging::debug);
  auto node = untimedNode();
  // The same node is stamped three times. The entry advances when the node already carries its
  // stamp, which gives 1, 2, 3; a node that is behind just gets the current stamp.
  std::vector<std::uint64_t> stamps;
  for (int i = 0; i < 3; ++i) {
    stampPolledNode(kPath, *node, table);
    stamps.push_back(node->continuousTime());
  }
  EXPECT_EQ(stamps, (std::vector<std::uint64_t>{1, 2, 3}));

  auto fresh = untimedNode();
  stampPolledNode(kPath, *fresh, table);
  EXPECT_EQ(fresh->continuousTime(), 3u) << "a fresh node does not advance the entry";

  auto samples = demodNode(5000);
  stampPolledNode("/dev8/demods/0/sample", *samples, table);
  // Both paths belong to dev8 and share one entry. The size is asserted first because the next
  // line indexes it.
  ASSERT_EQ(table.entries().size(), 1u);
  EXPECT_EQ(table.entries()[0].timestamp, 5000u);
  stampPolledNode(kPath, *node, table);
  EXPECT_EQ(node->continuousTime(), 5000u);

  // A node ahead of the entry is set back from 9000 to 5000 and logged as an inversion; the entry
  // does not follow it.
  auto ahead = untimedNode();
  ahead->setContinuousTime(9000);
  stampPolledNode(kPath, *ahead, table);
  EXPECT_EQ(ahead->continuousTime(), 5000u);
  EXPECT_EQ(table.entries()[0].timestamp, 5000u);
  EXPECT_EQ(test::messagesAt(log, "status"),
            std::vector<std::string>{"Timestamp inversion on path " + kPath});
}

TEST(DeviceTimestampTable, ServerAndDevicelessPathsLeaveTheTableAlone) {
  DeviceTimestampTable table;
  auto first = untimedNode();
  auto second = untimedNode();
  stampPolledNode("/qv/about/revision", *first, table);
  stampPolledNode("/QV/about/revision", *second, table);
  // Server stamps are local microseconds. Two may fall in the same microsecond, so the chain of
  // comparisons allows equality.
  EXPECT_LE(first->continuousTime(), second->continuousTime());
  const std::uint64_t server = table.currentTimestamp("/qv/x");
  EXPECT_LE(second->continuousTime(), server);
  EXPECT_LE(server, static_cast<std::uint64_t>(localMicroseconds()));

  auto local = untimedNode();
  local->setContinuousTime(7);
  stampPolledNode("/local/x", *local, table);
  EXPECT_EQ(local->continuousTime(), 1u);
  table.setTimestamp("/qv/x", 99);
  EXPECT_TRUE(table.entries().empty());

  auto stamped = demodNode(40);
  stampPolledNode("/dev3/demods/0/sample", *stamped, table);
  // This type has time stamps of its own, yet its 80 leaves the entry at the 40 set by the
  // samples.
  auto other = makeEmptyNodeWithChunk(QV_VALUE_TYPE_DOUBLE_DATA_TS, 6);
  other->setContinuousTime(80);
  stampPolledNode("/dev3/pids/0/value", *other, table);
  EXPECT_EQ(table.currentTimestamp("/dev3/x"), 40u) << "only demodulator samples move the entry";
}

TEST(DeviceTimestampTable, ReadsStampUntimedNodesAndMoveOnlyWhenAsked) {
  DeviceTimestampTable table;
  // Set in upper case and found through the lower-case path below: the device name is matched
  // without regard to case.
  table.setTimestamp("/DEV8/demods/0/sample", 300);
  auto node = untimedNode();
  stampReadNode(kPath, *node, table, false);
  EXPECT_EQ(node->continuousTime(), 300u);
  EXPECT_EQ(table.entries()[0].timestamp, 300u) << "a read does not advance the entry";

  auto samples = demodNode(700);
  stampReadNode("/dev8/demods/0/sample", *samples, table, false);
  EXPECT_EQ(table.currentTimestamp(kPath), 300u);
  // The same samples as before; the last argument alone lets their 700 replace the 300.
  stampReadNode("/dev8/demods/0/sample", *samples, table, true);
  EXPECT_EQ(table.currentTimestamp(kPath), 700u);
  table.clear();
  EXPECT_EQ(table.currentTimestamp(kPath), 1u);
}

}  // namespace
}  // namespace qvn
