#pragma once

#include <string>

#include "paths/node_paths.hpp"

namespace qvn {

// The pieces of a comma-separated path list as validated paths. A run of
// commas separates once; pieces are not trimmed, so " /a" is refused. The
// first illegal piece throws its QVIllegalPathException.
NodePaths splitPathList(const std::string& text);

// The help text of a JSON node listing: per node its path, the wrapped
// description, properties, type, unit and options. A node without one of
// the four texts, or a text that is not JSON, throws the property tree's
// error; an empty listing says that no node was found.
std::string formatNodeHelp(const std::string& json);

}  // namespace qvn
