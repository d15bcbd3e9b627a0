#pragma once

#include <string_view>

namespace qvn {

// The node-properties document built into the library for the rule set whose
// override file is "node_props.xml" (the client session's). Constant data
// that lives as long as the process.
std::string_view builtinClientNodeProps();

}  // namespace qvn
