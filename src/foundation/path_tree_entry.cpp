/*
 * Derives a child entry from its parent; an empty parent path gives "/name".
 */
#include "foundation/path_tree_entry.hpp"

namespace qvn {

PathTreeEntry makeChildPathEntry(const PathTreeEntry& parent, std::string_view levelName) {
  PathTreeEntry child{parent.depth + 1, std::string(levelName), parent.path};
  child.path += '/';
  child.path += levelName;
  return child;
}

}  // namespace qvn
