/*
 * Creates a ModuleSave with the module type fixed to "sweeper" and gives the caller sole
 * ownership; the base directory goes in as a pointer, not a copy.
 */
#include "modules/sweeper/sweeper_save.hpp"

namespace qvn {

std::unique_ptr<ModuleSave> makeSweeperSave(BasicCoreModule& module,
                                            threading::ExceptionCarrier& carrier,
                                            const std::string& saveText,
                                            std::string* baseDirectory,
                                            const std::string& name) {
  return std::make_unique<ModuleSave>(carrier, saveText, module, baseDirectory, name, "sweeper");
}

}  // namespace qvn
