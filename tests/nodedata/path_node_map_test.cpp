/*
 * Tests the operations that work on a whole map of paths to nodes: growing, shifting, counting,
 * and merging by copy or by transfer. node() builds a node from a list of sample counts, and
 * rows() reduces a map to chunk counts by path, so that an expected result is one small map. The
 * merge cases run through a single loop that compares these counts, also after a refusal. The last
 * test adds what counts cannot show, namely that merged nodes are separate objects and do hold
 * samples.
 */
#include "nodedata/path_node_map.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "foundation/exception.hpp"
#include "nodedata/node_test_support.hpp"
#include "nodedata/qv_data.hpp"

namespace qvn {
namespace {

using test::messageOf;

// A demodulator node with one chunk per entry, each holding that many samples.
std::shared_ptr<QvNode> node(std::initializer_list<std::size_t> chunks) {
  auto made = std::make_shared<qvData<CoreDemodSample>>(true);
  for (std::size_t samples : chunks) {
    // The chunk has to be appended first, since lastChunk() then refers to this new chunk.
    // node({2, 3}) ends with two chunks of 2 and 3 samples, and node({}) has no chunk.
    made->growBy(1);
    made->lastChunk().samples.resize(samples);
  }
  return made;
}

// Chunk counts by path.
std::map<std::string, std::uint64_t> rows(const PathNodeMap& nodes) {
  std::map<std::string, std::uint64_t> counts;
  for (const auto& [path, n] : nodes) {
    // The node is dereferenced without a check, so the map passed in must not hold a null pointer.
    counts[path] = n->chunkCount();
  }
  return counts;
}

TEST(PathNodeMapTest, WholeTreeGrowShiftAndRowCount) {
  PathNodeMap nodes{{"/b", node({1})}, {"/a", node({2, 3})}, {"/c", node({})}};
  // The count comes from "/a", which sorts first and has 2 chunks, although "/b" is listed first.
  EXPECT_EQ(firstNodeChunkCount(nodes), 2U);
  EXPECT_EQ(firstNodeChunkCount({}), 0U);
  growAllNodes(nodes);
  EXPECT_EQ(rows(nodes), (std::map<std::string, std::uint64_t>{{"/a", 3}, {"/b", 2}, {"/c", 1}}));
  shiftAllBuffers(nodes);
  EXPECT_EQ(firstNodeChunkCount(nodes), 3U);
  // Growing left "/b" with chunks of 1 and 0 samples and "/a" with 2, 3 and 0. The shift drops the
  // oldest samples but keeps the number of chunks, so "/b" has no samples left while "/a" still
  // has some.
  EXPECT_TRUE(nodes["/b"]->allChunksEmpty());
  EXPECT_FALSE(nodes["/a"]->allChunksEmpty());
}

using Rows = std::map<std::string, std::uint64_t>;

// A merge of `source` into `destination`: a copy, or a transfer of `count`
// chunks; `message` is the refusal expected ("" for none). A refusal leaves
// the paths merged before it merged.
struct MergeCase {
  const char* name;
  PathNodeMap source;
  PathNodeMap destination;
  // Without a value the case runs copyNodes; with one it runs transferNodes for that many chunks.
  std::optional<std::uint64_t> count;
  Rows after;
  std::string message;
};

// Nodes sorted before the last source path are kept in step with the merge, and later ones stay
// untouched. In the first case "/b" has 1 chunk and gains 2 for the 2 copied around it, which
// gives 3. A transfer drops such a node when it has no chunks.
TEST(PathNodeMapTest, MergesWalkTheDestinationUpToTheLastSourcePath) {
  const std::shared_ptr<QvNode> other = std::make_shared<qvData<CoreDouble>>(true);
  const MergeCase cases[] = {
      {"copy fills the nodes between", {{"/a", node({1, 2})}, {"/c", node({3, 4})}},
       {{"/b", node({5})}}, std::nullopt, {{"/a", 2}, {"/b", 3}, {"/c", 2}}, ""},
      {"copy leaves the nodes after", {{"/a", node({1})}}, {{"/a", node({2, 3})}, {"/z", node({4})}},
       std::nullopt, {{"/a", 3}, {"/z", 1}}, ""},
      {"copy of nothing", {}, {{"/a", node({1})}}, std::nullopt, {{"/a", 1}}, ""},
      {"transfer drops an empty node before, grows a full one",
       {{"/c", node({1, 2})}}, {{"/a", node({})}, {"/b", node({3})}}, 1,
       {{"/b", 2}, {"/c", 1}}, ""},
      {"transfer leaves the nodes after", {{"/b", node({1})}},
       {{"/a", node({})}, {"/y", node({2})}, {"/z", node({})}}, 1,
       {{"/b", 1}, {"/y", 1}, {"/z", 0}}, ""},
      {"transfer of nothing", {}, {{"/a", node({})}}, 1, {{"/a", 0}}, ""},
      {"copy of a short node", {{"/a", node({1})}, {"/c", node({1, 2})}},
       {{"/a", node({1})}, {"/b", node({})}, {"/e", node({2})}}, std::nullopt,
       {{"/a", 2}, {"/b", 1}, {"/c", 0}, {"/e", 1}},
       "Not enough or too many chunks available to copy."},
      {"transfer from a short node", {{"/a", node({1})}, {"/c", node({})}},
       {{"/a", node({1})}, {"/b", node({})}, {"/e", node({2})}}, 1,
       {{"/a", 2}, {"/c", 0}, {"/e", 1}}, "Not enough chunks available to transfer."},
      {"copy onto another type", {{"/a", node({1})}, {"/b", node({2})}},
       {{"/a", node({1})}, {"/b", other}, {"/e", node({2})}}, std::nullopt,
       {{"/a", 2}, {"/b", 0}, {"/e", 1}}, "Nodes of different types cannot be transferred."},
      // A null node would crash the node call made on it.
      {"transfer from a null node", {{"/a", node({1})}, {"/d", nullptr}},
       {{"/a", node({1})}, {"/b", node({})}, {"/e", node({2})}}, 1, {{"/a", 2}, {"/e", 1}},
       "Node tree has no node at path '/d'."},
  };
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // This copies the map but not the nodes, which both maps then share. A merge therefore alters
    // the nodes of the case itself, and a case can be run only once.
    PathNodeMap destination = c.destination;
    const auto merge = [&] {
      c.count ? transferNodes(c.source, destination, *c.count) : copyNodes(c.source, destination);
    };
    if (c.message.empty()) {
      merge();
    } else {
      EXPECT_EQ(messageOf<QVAPIException>(merge), c.message);
    }
    EXPECT_EQ(rows(destination), c.after);
  }
}

TEST(PathNodeMapTest, MergedNodesAreNewClonesHoldingTheSourceData) {
  const PathNodeMap source{{"/a", node({1, 2})}, {"/b", node({3, 4})}};
  PathNodeMap copies;
  copyNodes(source, copies);
  EXPECT_NE(copies["/a"], source.at("/a"));
  EXPECT_FALSE(copies["/a"]->allChunksEmpty());
  EXPECT_EQ(source.at("/a")->chunkCount(), 2U);

  PathNodeMap moved;
  // Uses the same source as the copy above, which has to leave its 2 chunks in place. Moving both
  // empties the source nodes, yet their paths stay in the source map.
  transferNodes(source, moved, 2);
  EXPECT_EQ(rows(moved), (Rows{{"/a", 2}, {"/b", 2}}));
  EXPECT_NE(moved["/b"], source.at("/b"));
  EXPECT_FALSE(moved["/b"]->allChunksEmpty());
  EXPECT_TRUE(source.at("/b")->empty());
}

}  // namespace
}  // namespace qvn
