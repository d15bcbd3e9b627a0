#pragma once

#include <string_view>

namespace qvn {

// The node-properties documents built into the library, for the rule sets
// whose override files are "node_props.xml" (the client session's) and
// "module_node_props.xml" (the module parameter descriptions). Constant data
// that lives as long as the process.
std::string_view builtinClientNodeProps();
std::string_view builtinModuleNodeProps();

}  // namespace qvn
