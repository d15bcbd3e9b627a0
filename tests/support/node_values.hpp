#pragma once

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

#include "modules/framework/core_module.hpp"
#include "nodedata/path_node_map.hpp"
#include "nodedata/qv_data.hpp"
#include "support/eventually.hpp"

namespace qvn::test {

// The newest value of an integer or double node in a module's get, as a double.
inline double numberAt(const PathNodeMap& nodes, const std::string& path) {
  const std::shared_ptr<QvNode>& node = nodes.at(path);
  if (auto integer = std::dynamic_pointer_cast<qvData<CoreInteger>>(node)) {
    return static_cast<double>(integer->lastChunk().samples.back().value);
  }
  if (auto number = std::dynamic_pointer_cast<qvData<CoreDouble>>(node)) {
    return number->lastChunk().samples.back().value;
  }
  throw std::logic_error("'" + path + "' holds no number");
}

// Asks a running trigger module (parameters under `prefix`) for a found level
// `requests` times as a caller would: "level" set apart from the found level
// near 0, "findlevel" set, then gets of everything until one shows "findlevel" 0.
// Counts the gets that showed it 0 with the level still the one set; a
// request never answered counts as all of them.
inline int foundLevelsReadStale(CoreModule& m, const std::string& prefix, int requests) {
  int stale = 0;
  for (int request = 0; request < requests; ++request) {
    m.setDouble(prefix + "level", 0.5);
    m.setInt(prefix + "findlevel", 1);
    PathNodeMap all;
    if (!busyUntil([&] {
          all = m.get("*");
          return numberAt(all, "/" + prefix + "findlevel") == 0;
        })) {
      return requests;
    }
    stale += std::abs(numberAt(all, "/" + prefix + "level")) > 1e-5 ? 1 : 0;
  }
  return stale;
}

}  // namespace qvn::test
