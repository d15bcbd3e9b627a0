#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/property_tree/ptree_fwd.hpp>

namespace qvn {

struct NodeRule;

// Option value -> device type or family name, or "all" -> keyword text.
using OptionTable = std::map<int, std::map<std::string, std::string>>;
// Property name (with its device variants) -> text.
using PropertyMap = std::map<std::string, std::string>;
// Group 0 (the whole path) and the groups of a rule's path pattern; a group
// that took no part in the match is empty. Empty when the pattern failed.
using Captures = std::vector<std::string>;

// What a rule keeps of the property elements of its document element.
// Filled while the rules are built, read-only afterwards.
class NodeRuleExtrasBase {
 public:
  virtual ~NodeRuleExtrasBase() = default;
  // Whether a child element is stored as a plain property (its text, with
  // ${...} expressions evaluated per path) instead of going to addChild.
  virtual bool isPlainProperty(const std::string& name,
                               const boost::property_tree::ptree& child) const = 0;
  // Stores what it takes from a child element into the rule's properties and
  // its own state; throws to fail the document.
  virtual void addChild(const std::string& name, const boost::property_tree::ptree& child,
                        PropertyMap& properties) = 0;
  virtual const OptionTable& options() const = 0;
};

// What an item (one path) keeps beyond its properties.
class NodePropsItemExtrasBase {
 public:
  virtual ~NodePropsItemExtrasBase() = default;
  // The option table that applies to the item; empty when there is none.
  virtual OptionTable options() const = 0;
};

// The source of one rule set: its document, the extras it makes, path
// translation and the report of unmatched paths. loadPropertyTree and
// makeRuleExtras run only while the rule set is built, in the thread that
// builds it; the others run under the rule set's item lock, one call at a time.
class NodePropsContextBase {
 public:
  virtual ~NodePropsContextBase() = default;
  // The root element of the document.
  virtual std::string name() const = 0;
  virtual std::shared_ptr<NodeRuleExtrasBase> makeRuleExtras() const = 0;
  virtual std::shared_ptr<NodePropsItemExtrasBase> makeItemExtras(
      const NodeRule& rule, const std::string& path, const Captures& captures) const = 0;
  // The path text used for matching and caching.
  virtual std::string translate(const std::string& path) const = 0;
  virtual void reportMissingEntry(const std::string& path) const = 0;
  // Fills tree with the parsed document, or throws.
  virtual void loadPropertyTree(boost::property_tree::ptree& tree) const = 0;
};

}  // namespace qvn
