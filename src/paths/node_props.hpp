#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/property_tree/ptree_fwd.hpp>

#include "paths/node_props_context.hpp"
#include "paths/value_preprocessor.hpp"

namespace qvn {

// What the rules say about one path: made on its first lookup, never changed.
struct NodePropsItem {
  std::string path;
  Captures captures;
  // The rule's plain properties with their expressions evaluated, then its
  // stored properties whose keys are not taken yet.
  PropertyMap properties;
  std::shared_ptr<NodePropsItemExtrasBase> extras;
};

// Answers questions about node paths from a node-properties document: whether
// a path is known, its description, unit, options with their keywords, and
// its value preprocessor, each possibly per device type. A device type text
// is a device type or family name, or empty.
//
// The rules are built by the constructor and never change; items are made
// and cached on first lookup under a lock, so every query may run on any
// thread. References to items stay valid for the life of the object.
class NodeProps {
 public:
  // (value text, keywords, description) -> whether to go on.
  using OptionCallback = std::function<bool(
      const std::string&, const std::vector<std::string>&, const std::string&)>;

  // Throws what the context's loadPropertyTree throws. A document that fails
  // later (wrong root, bad pattern, bad option value) leaves the rules read
  // before the failure and a warning.
  explicit NodeProps(std::shared_ptr<NodePropsContextBase> context);
  ~NodeProps();
  NodeProps(const NodeProps&) = delete;
  NodeProps& operator=(const NodeProps&) = delete;

  // A path that no rule matches gets the default rule and is reported once.
  const NodePropsItem& getItem(const std::string& path) const;

  // Whether a rule other than the default one describes the path (its plain
  // description is not "[empty]"); never reports the path.
  bool existingNode(const std::string& path) const;
  // The first known of: path, prefix + path, "common" + path (each with a
  // leading '/'); else path as given.
  std::string resolveNodeKey(const std::string& path, const std::string& prefix) const;
  // The first non-empty of the property's variants for the device type, for
  // its family, and the plain property; empty when none.
  std::string lookupVariant(const std::string& key, const std::string& name,
                            const std::string& deviceType) const;
  // The options of the node for the device type in ascending value order,
  // each with the keywords that belong to it for that device.
  void forEachOption(const std::string& path, const std::string& deviceType,
                     const OptionCallback& callback, const std::string& prefix) const;
  std::vector<std::string> filterKeywords(const std::string& key, const std::string& deviceType,
                                          const std::vector<std::string>& keywords,
                                          const std::string& valueText) const;
  std::string resolveKeywordText(const std::string& path, const std::string& keyword,
                                 const std::string& deviceType) const;
  // The value of the first option whose keywords hold the keyword.
  std::optional<int> resolveKeywordValue(const std::string& path, const std::string& deviceType,
                                         const std::string& keyword,
                                         const std::string& prefix) const;
  // One child per option, named by its value, holding its keyword text.
  boost::property_tree::ptree getOptionsPTree(const std::string& path,
                                              const std::string& deviceType) const;
  // A property of the path exactly as given; no variants, empty when absent.
  std::string getProperty(const std::string& path, const std::string& key) const;
  // Whether a property key of the lower-cased path begins with text.
  bool hasPropertyPrefix(const std::string& path, const std::string& text) const;

  // The preprocessor the rules name for the lower-cased path and device
  // type: the default one when they name none, else the first registered
  // one of that name. Throws QVAPIException when that name is not
  // registered.
  const ValuePreprocessor* getPreprocessor(const std::string& path,
                                           const std::string& deviceType) const;
  // Registers a preprocessor, which must outlive this object. A name that is
  // registered already is not added again (the first one of a name serves).
  void addPreprocessor(const ValuePreprocessor* preprocessor);

 private:
  struct Rules;

  const NodePropsItem& lookup(const std::string& path, bool reportMissing) const;
  std::shared_ptr<const NodePropsItem> makeItem(const NodeRule& rule, const std::string& key) const;

  std::shared_ptr<NodePropsContextBase> context_;
  std::unique_ptr<Rules> rules_;

  mutable std::mutex itemsMutex_;
  mutable std::map<std::string, std::shared_ptr<const NodePropsItem>> items_;

  mutable std::shared_mutex preprocessorsMutex_;
  std::vector<const ValuePreprocessor*> preprocessors_;
};

}  // namespace qvn
