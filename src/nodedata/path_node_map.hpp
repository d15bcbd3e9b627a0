#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "nodedata/qv_node.hpp"

namespace qvn {

// A tree of node data: one node per lower-case path, in byte-wise path order.
// Modules keep every node of a tree at the same number of chunks (one per
// result row, trigger or recording); these operations keep it so. They take
// no lock: the caller guards the maps and their nodes.
using PathNodeMap = std::map<std::string, std::shared_ptr<QvNode>>;

// Gives every node one more empty chunk.
void growAllNodes(const PathNodeMap& nodes);

// Recycles the oldest chunk of every node as its newest.
void shiftAllBuffers(const PathNodeMap& nodes);

// The chunk count of the first node (0 for an empty map): the tree's rows.
std::uint64_t firstNodeChunkCount(const PathNodeMap& nodes);

// Both merges walk the source in path order. A destination node without a
// source node is brought along as told below when its path sorts before a
// source path; destination nodes after the last source path are not
// visited. The node operations' refusals (a source node whose chunk count
// does not fit, a destination node of another type) are thrown as they are,
// as is a null node met on the walk, and the paths already merged stay
// merged. An empty source changes nothing.

// Appends copies of the chunks of every source node to the destination node
// of its path (an empty clone of the source node where the path is new);
// every other visited destination node gets as many empty chunks. Every
// source node must hold as many chunks as the first one.
void copyNodes(const PathNodeMap& source, PathNodeMap& destination);

// Moves `count` chunks of every source node to the destination node of its
// path (an empty clone where the path is new); every other visited
// destination node is dropped when it holds no chunk, or else gets `count`
// empty chunks. Every source node must hold at least `count` chunks.
void transferNodes(const PathNodeMap& source, PathNodeMap& destination, std::uint64_t count);

}  // namespace qvn
