#include "nodedata/path_node_map.hpp"

#include <typeinfo>

#include "foundation/exception.hpp"

namespace qvn {
namespace {

// Refuses the merge before anything changes when a source node has the wrong
// number of chunks or a destination node of its path another type, so that
// a refused merge never leaves the destination tree half aligned.
void checkNodesPresent(const PathNodeMap& nodes) {
  for (const auto& [path, node] : nodes) {
    if (node == nullptr) {
      BOOST_THROW_EXCEPTION(QVAPIException("Node tree has no node at path '" + path + "'."));
    }
  }
}

template <class CountFits>
void checkMerge(const PathNodeMap& source, const PathNodeMap& destination, CountFits countFits,
                const char* countMessage) {
  checkNodesPresent(source);
  checkNodesPresent(destination);
  for (const auto& [path, node] : source) {
    const auto found = destination.find(path);
    const QvNode& other = found == destination.end() ? *node : *found->second;
    const QvNode& own = *node;
    if (typeid(own) != typeid(other)) {
      BOOST_THROW_EXCEPTION(
          QVAPIException("Nodes of different types cannot be transferred. Path: '" + path + "'."));
    }
    if (!countFits(node->chunkCount())) {
      BOOST_THROW_EXCEPTION(QVAPIException(std::string(countMessage) + " Path: '" + path + "'."));
    }
  }
}

// Walks both maps in path order: `merge` takes each source node and its
// destination node (inserted as an empty clone where missing), `other` each
// destination node without a source node and returns the position after it.
template <class Merge, class Other>
void mergeTrees(const PathNodeMap& source, PathNodeMap& destination, Merge merge, Other other) {
  auto cursor = destination.begin();
  for (const auto& [path, node] : source) {
    while (cursor != destination.end() && cursor->first < path) {
      cursor = other(cursor);
    }
    if (cursor == destination.end() || cursor->first != path) {
      cursor = destination.emplace_hint(cursor, path, node->cloneEmpty());
    }
    merge(node, cursor->second);
    ++cursor;
  }
  while (cursor != destination.end()) {
    cursor = other(cursor);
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
  const std::uint64_t rows = firstNodeChunkCount(source);
  checkMerge(
      source, destination, [rows](std::uint64_t chunks) { return chunks == rows; },
      "Not enough or too many chunks available to copy.");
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
  if (source.empty()) {
    return;
  }
  checkMerge(
      source, destination, [count](std::uint64_t chunks) { return chunks >= count; },
      "Not enough chunks available to transfer.");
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
