#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/regex.hpp>

#include "paths/node_props_context.hpp"

namespace qvn {

// One rule element of a node-properties document. A rule at depth `level`
// matches path level `level` with its own piece of the match pattern; its
// children lie one level deeper. Immutable once built.
struct NodeRule {
  unsigned level = 0;
  // Empty when the match pattern has no piece at the rule's depth; such a
  // rule never matches.
  boost::regex levelPattern;
  boost::regex pathPattern;
  PropertyMap plainProperties;
  PropertyMap properties;
  std::shared_ptr<NodeRuleExtrasBase> extras;
  std::vector<NodeRule> children;

  // Whether this rule or one of its descendants (first in document order)
  // lies at the depth of the last level, with every level on the way
  // matching; found is set to that rule.
  bool match(const std::vector<std::string>& levels, const NodeRule*& found) const;
};

// The levels of a path or match pattern: split at runs of '/', with an empty
// first piece (a leading '/') dropped; a trailing '/' leaves an empty level.
std::vector<std::string> splitRuleLevels(const std::string& text);

}  // namespace qvn
