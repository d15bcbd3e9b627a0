/*
 * Pins down how a node that holds no data answers the general node interface. Operations that
 * would change or copy chunks run from a table and must throw a fixed message, while the readers
 * return neutral values. Cloning such a node must give another node of the same kind. Each test
 * builds its own node, so the tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/exception.hpp"
#include "nodedata/node_test_support.hpp"
#include "nodedata/split_marker.hpp"

namespace qvn {
namespace {

using test::messageOf;

TEST(QvNodeNoneTest, OperationsThatThrow) {
  QvNodeNone node;
  auto other = std::make_shared<QvNodeNone>();
  qvData<CoreDouble> source(false, CoreDouble(1.0));
  std::vector<std::shared_ptr<QvNode>> out;
  const auto event = std::make_unique<QVEvent>();
  constexpr const char* kNoChunks = "qvNodeNone does not contain data chunks.";
  struct Case {
    const char* operation;
    std::function<void()> call;
    const char* message;
  };
  // The lambdas capture the locals above by reference, so those objects have to outlive the table.
  // An empty message excuses an entry from the throw site check below.
  const std::vector<Case> cases = {
      {"growBy", [&] { node.growBy(1); }, "qvNodeNone cannot grow."},
      {"push_back", [&] { node.push_back(1.0); }, "Illegal mixing of types."},
      {"appendData", [&] { node.appendData(*event); }, "Cannot assign data to QvNode."},
      {"setLastChunkHeader", [&] { node.setLastChunkHeader(nullptr); }, kNoChunks},
      {"setLastContinuousTime", [&] { node.setLastContinuousTime({}); }, kNoChunks},
      {"shiftBuffer", [&] { node.shiftBuffer(); }, kNoChunks},
      {"clearLastBuffer", [&] { node.clearLastBuffer(); }, kNoChunks},
      {"split", [&] { node.split(out, {}, "dev1"); }, kNoChunks},
      {"copyTo", [&] { node.copyTo(other, 0); }, kNoChunks},
      {"copySelectedTo", [&] { node.copySelectedTo(other, 0); }, kNoChunks},
      {"transfer", [&] { node.transfer(other, 0); }, kNoChunks},
      {"transferRecycle", [&] { node.transferRecycle(other, 0); }, kNoChunks},
      {"transferAndClear", [&] { node.transferAndClear(other, 0); }, kNoChunks},
      {"moveFirstChunkData", [&] { node.moveFirstChunkData(other); }, kNoChunks},
      {"removeEmptyChunks", [&] { node.removeEmptyChunks(); }, kNoChunks},
      {"removeUnfinishedChunks", [&] { node.removeUnfinishedChunks(); }, kNoChunks},
      {"removeChunk", [&] { node.removeChunk(0); }, kNoChunks},
      {"makeDataChunk", [&] { node.makeDataChunk(&source, 0, 10, 0, false); }, kNoChunks},
      {"appendToDataChunk", [&] { node.appendToDataChunk(source, 0, 10, 0, false); }, kNoChunks},
      {"ensureChunkCount", [&] { node.ensureChunkCount(4); }, ""},
      {"setThrowOnSampleLoss", [&] { node.setThrowOnSampleLoss(true); }, ""},
      {"setDetectSampleLoss", [&] { node.setDetectSampleLoss(true); }, ""},
      {"setFillMissingSamples", [&] { node.setFillMissingSamples(true); }, ""},
      {"setLastTimestamp", [&] { node.setLastTimestamp(5); }, ""},
      {"setContinuousTime", [&] { node.setContinuousTime(5); }, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(messageOf<Exception>(c.call), c.message) << c.operation;
    // The call runs a second time here, after messageOf has already run it once, so an entry has
    // to behave the same when repeated.
    if (*c.message != '\0') {
      // The throw site names the operation the caller called.
      const std::string site = test::throwSiteOf(c.call);
      // The leading colons and the opening bracket make the match exact: "::transfer(" is not
      // found in a site that names transferRecycle or transferAndClear.
      EXPECT_NE(site.find("::" + std::string(c.operation) + "("), std::string::npos) << site;
    }
  }
  // split has to throw before it adds anything to the output list.
  EXPECT_TRUE(out.empty());
}

TEST(QvNodeNoneTest, ReadersAnswerAsForNoData) {
  QvNodeNone node;
  EXPECT_FALSE(node.isTimestamped());
  EXPECT_EQ(node.chunkCount(), 0U);
  EXPECT_EQ(node.continuousTime(), 0U);
  EXPECT_EQ(node.lastMinDelta(), 0U);
  EXPECT_TRUE(node.empty());
  EXPECT_TRUE(node.allChunksEmpty());
  EXPECT_TRUE(std::isnan(node.lastValueAsDouble()));
  // Starts away from zero so that a write to the by-reference argument would show. The call
  // returns true here, whereas a data node with one empty chunk returns false.
  std::uint64_t timestamp = 9;
  EXPECT_TRUE(node.dropSamplesBefore(timestamp));
  EXPECT_EQ(timestamp, 9U);

  // Both headers are held at the same time, so different pointers prove two separate objects.
  const auto first = node.lastChunkHeader();
  const auto second = node.lastChunkHeader();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first, second);
  EXPECT_EQ(first->flags, 0U);
  EXPECT_EQ(first->createdtimestamp, 0U);
  EXPECT_EQ(first->name, "");
  // An index beyond the chunk count of zero still yields a header.
  EXPECT_NE(node.chunkHeader(3), nullptr);

  test::SlotRecorder recorder;
  node.accept(recorder);
  EXPECT_EQ(recorder.slot, 24);
}

TEST(QvNodeNoneTest, ClonesAreNodesWithoutData) {
  QvNodeNone node;
  node.setTimeBase(2e-9);
  node.setPath("/dev1/x");
  node.setMultiChunk(true);
  node.setEquisampled(true);
  // These two clones take over the time base and both flags but drop the path. cloneChunksSince
  // below starts from defaults instead, so the multi-chunk flag set above is lost there.
  for (const auto& clone : {node.cloneEmpty(), node.cloneLastChunk()}) {
    ASSERT_NE(dynamic_cast<QvNodeNone*>(clone.get()), nullptr);
    EXPECT_EQ(clone->timeBase(), 2e-9);
    EXPECT_EQ(clone->path(), "");
    EXPECT_TRUE(clone->isMultiChunk());
    EXPECT_TRUE(clone->isEquisampled());
  }
  const auto since = node.cloneChunksSince(0);
  ASSERT_NE(dynamic_cast<QvNodeNone*>(since.get()), nullptr);
  EXPECT_EQ(since->timeBase(), QvNode::kDefaultTimeBase);
  EXPECT_FALSE(since->isTimestamped());
  EXPECT_FALSE(since->isMultiChunk());
}

}  // namespace
}  // namespace qvn
