#pragma once

#include <string>
#include <utility>
#include <vector>

#include "paths/node_path.hpp"

namespace qvn {

// The paths of one listing or multi-node request, in the caller's order.
class NodePaths {
 public:
  NodePaths() = default;
  explicit NodePaths(NodePath path);
  // Each comma-separated piece becomes a NodePath; throws as NodePath does.
  explicit NodePaths(const std::string& text);
  explicit NodePaths(std::vector<NodePath> paths) : paths_(std::move(paths)) {}

  const std::vector<NodePath>& paths() const { return paths_; }
  auto begin() const { return paths_.begin(); }
  auto end() const { return paths_.end(); }
  // The paths joined by ","; "/" when there is none.
  std::string str() const;

 private:
  std::vector<NodePath> paths_;
};

}  // namespace qvn
