#include "nodedata/path_node_map.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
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
    made->growBy(1);
    made->lastChunk().samples.resize(samples);
  }
  return made;
}

// Chunk counts by path.
std::map<std::string, std::uint64_t> rows(const PathNodeMap& nodes) {
  std::map<std::string, std::uint64_t> counts;
  for (const auto& [path, n] : nodes) {
    counts[path] = n->chunkCount();
  }
  return counts;
}

TEST(PathNodeMapTest, WholeTreeGrowShiftAndRowCount) {
  PathNodeMap nodes{{"/b", node({1})}, {"/a", node({2, 3})}, {"/c", node({})}};
  EXPECT_EQ(firstNodeChunkCount(nodes), 2U);
  EXPECT_EQ(firstNodeChunkCount({}), 0U);
  growAllNodes(nodes);
  EXPECT_EQ(rows(nodes), (std::map<std::string, std::uint64_t>{{"/a", 3}, {"/b", 2}, {"/c", 1}}));
  shiftAllBuffers(nodes);
  EXPECT_EQ(firstNodeChunkCount(nodes), 3U);
  EXPECT_TRUE(nodes["/b"]->allChunksEmpty());
  EXPECT_FALSE(nodes["/a"]->allChunksEmpty());
}

TEST(PathNodeMapTest, CopyNodesKeepsEveryDestinationNodeAligned) {
  const PathNodeMap source{{"/a", node({1, 2})}, {"/c", node({3, 4})}};
  PathNodeMap destination{{"/b", node({5})}, {"/z", node({6})}};
  copyNodes(source, destination);
  EXPECT_EQ(rows(destination),
            (std::map<std::string, std::uint64_t>{{"/a", 2}, {"/b", 3}, {"/c", 2}, {"/z", 3}}));
  EXPECT_NE(destination["/a"], source.at("/a"));
  EXPECT_FALSE(destination["/a"]->allChunksEmpty());
  EXPECT_EQ(source.at("/a")->chunkCount(), 2U);

  copyNodes({}, destination);
  EXPECT_EQ(destination["/z"]->chunkCount(), 3U);
}

TEST(PathNodeMapTest, TransferNodesDropsEmptyBystandersAndGrowsTheOthers) {
  const PathNodeMap source{{"/b", node({1, 2, 3})}, {"/d", node({4})}};
  PathNodeMap destination{
      {"/a", node({})}, {"/c", node({5})}, {"/d", node({6})}, {"/e", node({})}, {"/f", node({7})}};
  transferNodes(source, destination, 1);
  EXPECT_EQ(rows(destination),
            (std::map<std::string, std::uint64_t>{{"/b", 1}, {"/c", 2}, {"/d", 2}, {"/f", 2}}));
  EXPECT_EQ(source.at("/b")->chunkCount(), 2U);
  EXPECT_TRUE(source.at("/d")->empty());
}

TEST(PathNodeMapTest, RefusedMergesChangeNothing) {
  struct Case {
    PathNodeMap source;
    bool transfer;
    const char* message;
  };
  const Case cases[] = {
      {{{"/a", node({1})}, {"/c", node({1, 2})}},
       false,
       "Not enough or too many chunks available to copy. Path: '/c'."},
      {{{"/a", node({1})}, {"/c", node({})}},
       true,
       "Not enough chunks available to transfer. Path: '/c'."},
      {{{"/a", node({1})}, {"/b", std::make_shared<qvData<CoreDouble>>(true)}},
       false,
       "Nodes of different types cannot be transferred. Path: '/b'."},
      {{{"/a", node({1})}, {"/d", nullptr}}, true, "Node tree has no node at path '/d'."},
  };
  for (const Case& c : cases) {
    PathNodeMap destination{{"/a", node({1})}, {"/b", node({})}, {"/e", node({2})}};
    const auto before = rows(destination);
    EXPECT_EQ(messageOf<QVAPIException>([&] {
                c.transfer ? transferNodes(c.source, destination, 1)
                           : copyNodes(c.source, destination);
              }),
              c.message);
    EXPECT_EQ(rows(destination), before);
    EXPECT_EQ(c.source.at("/a")->chunkCount(), 1U);
  }
}

}  // namespace
}  // namespace qvn
