#pragma once

#include <string_view>

namespace qvn {

// The module parameter descriptions built into the library (the rule set
// whose override file is "module_node_props.xml"). Constant data that lives
// as long as the process.
std::string_view builtinModuleNodeProps();

}  // namespace qvn
