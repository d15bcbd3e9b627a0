#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qvn {

// One node of a walk over a path tree: its depth below the root, its own
// level name and its full path.
struct PathTreeEntry {
  std::int64_t depth = 0;
  std::string name;
  std::string path;
};

// The child of parent named levelName: one level deeper, path parent.path + "/" + levelName.
PathTreeEntry makeChildPathEntry(const PathTreeEntry& parent, std::string_view levelName);

}  // namespace qvn
