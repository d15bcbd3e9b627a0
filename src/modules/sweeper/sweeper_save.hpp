#pragma once

#include <memory>
#include <string>

#include "modules/save/module_save.hpp"

namespace qvn {

class BasicCoreModule;

// The save helper of either sweeper: its save parameters, its save thread,
// and files that name the module type "sweeper". `baseDirectory` is the
// module's own, which the helper follows.
std::unique_ptr<ModuleSave> makeSweeperSave(BasicCoreModule& module,
                                            threading::ExceptionCarrier& carrier,
                                            const std::string& saveText,
                                            std::string* baseDirectory,
                                            const std::string& name);

}  // namespace qvn
