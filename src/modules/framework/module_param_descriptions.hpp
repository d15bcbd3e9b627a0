#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "modules/framework/module_param.hpp"

namespace qvn {

class NodeProps;

// What the descriptions know of one parameter.
struct ModuleParamDescriptionEntry {
  std::string path;
  std::string typeName;
  bool readOnly;
};

// The entries of a module's parameters, in the map's (byte-wise) order.
std::vector<ModuleParamDescriptionEntry> makeDescriptionEntries(const ModuleParamMap& parameters);

// The module parameter descriptions of every module: built in, or from a
// file "module_node_props.xml" in the current working directory. Loaded on
// first use, once per process, read-only afterwards.
std::shared_ptr<NodeProps> moduleNodeProps();

// Answers a module's list calls and keyword lookups about its own parameters
// from their entries and the shared descriptions. Read-only after
// construction, so calls may come from any thread.
class ModuleParamDescriptions {
 public:
  // The entries must be sorted by path.
  ModuleParamDescriptions(std::string moduleName, std::vector<ModuleParamDescriptionEntry> entries);

  // The parameter key of a path given to a module call (makeModuleParamPath).
  std::string relativePath(const std::string& path) const;
  // An exact parameter as the caller wrote it, or the parameters a pattern
  // ("*" per level) names; bit 0 of flags lists recursively. An invalid
  // pattern gives an empty list and a warning.
  std::vector<std::string> listNodes(const std::string& path, std::uint32_t flags) const;
  // The recursive listing as pretty JSON: per parameter its node, description,
  // properties, unit, type and options.
  std::string listNodesJSON(const std::string& path, std::uint32_t flags) const;
  // The value of the option of the parameter's rule whose keyword matches.
  std::optional<int> resolveKeywordValue(const std::string& path, const std::string& keyword) const;

 private:
  const ModuleParamDescriptionEntry* find(const std::string& key) const;
  std::vector<std::string> wildcardListing(const std::string& pattern, const std::string& prefix,
                                           bool recursive) const;

  std::string moduleName_;
  std::vector<ModuleParamDescriptionEntry> entries_;
  std::shared_ptr<NodeProps> nodeProps_;
};

}  // namespace qvn
