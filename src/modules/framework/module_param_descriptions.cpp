/*
 * Answers which parameters of a module a path or pattern names, and describes them as JSON. The
 * entries are a sorted snapshot of the parameter map; listNodes turns the caller's path into a key
 * and either finds that key or matches a pattern against the entries. listNodesJSON runs on top of
 * listNodes, maps each result back to its key and adds texts from the node properties that all
 * instances share.
 */
#include "modules/framework/module_param_descriptions.hpp"

#include <algorithm>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/regex.hpp>
#include <sstream>
#include <utility>

#include "foundation/logging/log_record.hpp"
#include "modules/framework/builtin_module_node_props.hpp"
#include "paths/generic_node_props_context.hpp"
#include "paths/node_props.hpp"
#include "paths/path_helpers.hpp"

namespace qvn {
namespace {

constexpr std::uint32_t kRecursive = 1;
// Contains bit 0, the only bit listNodes reads, so the JSON listing is recursive even when the
// caller passes flags 0.
constexpr std::uint32_t kJsonListFlags = 7;

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

std::vector<ModuleParamDescriptionEntry> makeDescriptionEntries(const ModuleParamMap& parameters) {
  std::vector<ModuleParamDescriptionEntry> entries;
  entries.reserve(parameters.size());
  for (const auto& [path, param] : parameters) {
    // Copies the names and the read-only flag, so an entry stays usable without the parameter. The
    // map's order is kept because find does a binary search.
    entries.push_back({path, param->typeName(), param->isReadOnly()});
  }
  return entries;
}

std::shared_ptr<NodeProps> moduleNodeProps() {
  // A function-local static is initialised once even when several threads arrive together; later
  // calls share the same object.
  static const std::shared_ptr<NodeProps> props = std::make_shared<NodeProps>(
      std::make_shared<GenericNodePropsContext>("module_node_props.xml", builtinModuleNodeProps()));
  return props;
}

ModuleParamDescriptions::ModuleParamDescriptions(std::string moduleName,
                                                 std::vector<ModuleParamDescriptionEntry> entries)
    : moduleName_(std::move(moduleName)),
      entries_(std::move(entries)),
      nodeProps_(moduleNodeProps()) {}

std::string ModuleParamDescriptions::relativePath(const std::string& path) const {
  return makeModuleParamPath(moduleName_, path);
}

const ModuleParamDescriptionEntry* ModuleParamDescriptions::find(const std::string& key) const {
  // The comparison must match the order the entries are sorted in, or existing paths would be
  // missed. lower_bound gives the first path not below the key, so equality still has to be
  // tested.
  const auto found = std::lower_bound(entries_.begin(), entries_.end(), key,
                                      [](const ModuleParamDescriptionEntry& entry,
                                         const std::string& k) { return entry.path < k; });
  return found != entries_.end() && found->path == key ? &*found : nullptr;
}

std::vector<std::string> ModuleParamDescriptions::listNodes(const std::string& path,
                                                            std::uint32_t flags) const {
  std::string key = relativePath(path);
  std::string prefix;
  if (path == moduleName_) {
    prefix = moduleName_;
    key.clear();
  } else if (startsWith(path, moduleName_ + "/")) {
    prefix = moduleName_;
  }
  const bool recursive = (flags & kRecursive) != 0;
  if (containsWildcard(key)) {
    return wildcardListing(key, prefix, recursive);
  }
  if (find(key) != nullptr) {
    return {path};
  }
  if (recursive) {
    return wildcardListing(key + "/*", prefix, recursive);
  }
  return {};
}

std::vector<std::string> ModuleParamDescriptions::wildcardListing(const std::string& pattern,
                                                                  const std::string& prefix,
                                                                  bool recursive) const {
  // Checked before the regex is built, so an invalid expression never reaches makeWildcardPattern.
  if (!isValidPathExpression(pattern)) {
    logging::LogRecord(logging::warning)
        << "Invalid path expression in listNodes(). Returning empty node list.";
    return {};
  }
  const boost::regex matcher = makeWildcardPattern(pattern, recursive);
  std::vector<std::string> listed;
  for (const ModuleParamDescriptionEntry& entry : entries_) {
    if (boost::regex_match(entry.path, matcher)) {
      listed.push_back(prefix + entry.path);
    }
  }
  return listed;
}

std::string ModuleParamDescriptions::listNodesJSON(const std::string& path,
                                                   std::uint32_t flags) const {
  namespace pt = boost::property_tree;
  pt::ptree tree;
  for (const std::string& listed : listNodes(path, flags | kJsonListFlags)) {
    // A listed path may carry the module name, while entries and rules are looked up by the
    // parameter key.
    const std::string key = relativePath(listed);
    const ModuleParamDescriptionEntry* entry = find(key);
    if (entry == nullptr) {
      continue;
    }
    const std::string rule = nodeProps_->resolveNodeKey(key, moduleName_);
    const pt::ptree options = nodeProps_->getOptionsPTree(rule, "");
    std::string unit = nodeProps_->getProperty(rule, "unit");
    // Without a "unit" property, a "unitattr" of "input" gives "Dependent" and anything else gives
    // "None".
    if (unit.empty()) {
      unit = nodeProps_->getProperty(rule, "unitattr") == "input" ? "Dependent" : "None";
    }
    pt::ptree node;
    node.put("Node", listed);
    node.put("Description", nodeProps_->getProperty(rule, "desc"));
    node.put("Properties", entry->readOnly ? "Read" : "Read, Write");
    node.put("Unit", unit);
    node.put("Type", options.empty() ? entry->typeName : "Integer (enumerated)");
    if (!options.empty()) {
      node.add_child("Options", options);
    }
    // With '.' as the separator the slashes do not nest: the whole path "/a/b" is one key.
    tree.put_child(pt::ptree::path_type(listed, '.'), node);
  }
  std::ostringstream out;
  // The writer would report running out of memory as a write error.
  out.exceptions(std::ios::badbit);
  pt::write_json(out, tree, true);
  return out.str();
}

std::optional<int> ModuleParamDescriptions::resolveKeywordValue(const std::string& path,
                                                                const std::string& keyword) const {
  return nodeProps_->resolveKeywordValue(relativePath(path), "", keyword, moduleName_);
}

}  // namespace qvn
