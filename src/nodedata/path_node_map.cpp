#include "nodedata/path_node_map.hpp"

#include "foundation/exception.hpp"

namespace qvn {
namespace {

// A null entry would crash the node call made on it; it is refused instead,
// at the point the walk reaches it like any other refusal.
const std::shared_ptr<QvNode>& presentNode(const PathNodeMap::value_type& entry) {
  if (entry.second == nullptr) {
    BOOST_THROW_EXCEPTION(QVAPIException("Node tree has no node at path '" + entry.first + "'."));
  }
  return entry.second;
}

// Walks the source in path order with a cursor in the destination: `merge`
// takes each source node and its destination node (inserted as an empty clone
// where missing), `other` each destination node met before a source path and
// returns the position after it. Destination nodes after the last source path
// are not visited. A refusal leaves what was already merged as it is.
template <class Merge, class Other>
void mergeTrees(const PathNodeMap& source, PathNodeMap& destination, Merge merge, Other other) {
  auto cursor = destination.begin();
  for (const auto& entry : source) {
    while (cursor != destination.end() && cursor->first < entry.first) {
      presentNode(*cursor);
      cursor = other(cursor);
    }
    const std::shared_ptr<QvNode>& node = presentNode(entry);
    if (cursor == destination.end() || cursor->first != entry.first) {
      cursor = destination.emplace_hint(cursor, entry.first, node->cloneEmpty());
    }
    merge(node, presentNode(*cursor));
    ++cursor;
  }
}

}  // namespace

void growAllNodes(const PathNodeMap& nodes) {
  for (const auto& entry : nodes) {
    entry.second->growBy(1);
  }
}

void shiftAllBuffers(const PathNodeMap& nodes) {
  for (const auto& entry : nodes) {
    entry.second->shiftBuffer();
  }
}

std::uint64_t firstNodeChunkCount(const PathNodeMap& nodes) {
  return nodes.empty() ? 0 : nodes.begin()->second->chunkCount();
}

void copyNodes(const PathNodeMap& source, PathNodeMap& destination) {
  if (source.empty()) {
    return;
  }
  const std::uint64_t rows = presentNode(*source.begin())->chunkCount();
  mergeTrees(
      source, destination,
      [rows](const std::shared_ptr<QvNode>& from, const std::shared_ptr<QvNode>& to) {
        from->copyTo(to, rows);
      },
      [rows](PathNodeMap::iterator other) {
        other->second->growBy(rows);
        return std::next(other);
      });
}

void transferNodes(const PathNodeMap& source, PathNodeMap& destination, std::uint64_t count) {
  mergeTrees(
      source, destination,
      [count](const std::shared_ptr<QvNode>& from, const std::shared_ptr<QvNode>& to) {
        from->transfer(to, count);
      },
      [&destination, count](PathNodeMap::iterator other) {
        if (other->second->empty()) {
          return destination.erase(other);
        }
        other->second->growBy(count);
        return std::next(other);
      });
}

}  // namespace qvn
