/*
 * Turns the node-properties document into a tree of rules and answers path lookups from it. The
 * constructor builds the rules once. A lookup translates the path, splits it into levels and tries
 * the top-level rules in document order; makeItem then derives an item from the first match or,
 * failing that, from the default rule. The item cache is shared between threads and guarded by
 * itemsMutex_.
 */
#include "paths/node_props.hpp"

#include <utility>

#include <boost/property_tree/ptree.hpp>

#include "foundation/logging/log_record.hpp"
#include "paths/expression_substitution.hpp"
#include "paths/node_rule.hpp"

namespace qvn {
namespace {

// Matches nothing, because more text would have to follow the end of the line. An element without
// a match attribute gets this pattern too.
const char* const kNoMatch = "$-NO-MATCH-";

bool isRuleElement(const std::string& name) {
  return name == "branchRule" || name == "leafRule";
}

NodeRule initialDefaultRule() {
  NodeRule rule;
  rule.levelPattern = boost::regex(kNoMatch);
  rule.pathPattern = boost::regex(kNoMatch);
  return rule;
}

// Builds a rule and, recursively, its children. An element's match attribute describes the path
// from the root, not just its own level: at level 1, "/[a-z]+/rate" gives the levelPattern "rate",
// while pathPattern keeps the whole text for the captures. A pattern with too few levels leaves
// levelPattern empty, and NodeRule::match refuses such a rule.
NodeRule buildRule(const NodePropsContextBase& context, const boost::property_tree::ptree& element,
                   unsigned level) {
  NodeRule rule;
  rule.level = level;
  rule.extras = context.makeRuleExtras();
  const std::string pattern = element.get<std::string>("<xmlattr>.match", kNoMatch);
  const std::vector<std::string> pieces = splitRuleLevels(pattern);
  if (level < pieces.size()) {
    rule.levelPattern = boost::regex(pieces[level]);
    rule.pathPattern = boost::regex(pattern);
  }
  for (const auto& [name, child] : element) {
    if (isRuleElement(name)) {
      rule.children.push_back(buildRule(context, child, level + 1));
    } else if (rule.extras->isPlainProperty(name, child)) {
      rule.plainProperties[name] = child.data();
    } else {
      // The loop also meets the "<xmlattr>" child, so the extras are asked about it as they are
      // about property elements.
      rule.extras->addChild(name, child, rule.properties);
    }
  }
  return rule;
}

Captures captureGroups(const NodeRule& rule, const std::string& path) {
  Captures captures;
  boost::smatch match;
  if (!rule.pathPattern.empty() && boost::regex_match(path, match, rule.pathPattern)) {
    for (const auto& group : match) {
      captures.push_back(group.matched ? group.str() : std::string());
    }
  }
  return captures;
}

}  // namespace

// "/a//b/" gives "a", "b" and "": a run of slashes counts as one, the empty piece before a leading
// slash is dropped, and a trailing slash leaves an empty last level.
std::vector<std::string> splitRuleLevels(const std::string& text) {
  std::vector<std::string> levels;
  std::string::size_type start = 0;
  while (true) {
    const auto slash = text.find('/', start);
    levels.push_back(text.substr(start, slash - start));
    if (slash == std::string::npos) {
      break;
    }
    start = text.find_first_not_of('/', slash);
    if (start == std::string::npos) {
      levels.emplace_back();
      break;
    }
  }
  if (levels.front().empty()) {
    levels.erase(levels.begin());
  }
  return levels;
}

// Succeeds only with a rule exactly as deep as the path; fitting the first levels is not enough
// without a fitting child. found is written on success only.
bool NodeRule::match(const std::vector<std::string>& levels, const NodeRule*& found) const {
  if (level >= levels.size() || levelPattern.empty() ||
      !boost::regex_match(levels[level], levelPattern)) {
    return false;
  }
  if (level + 1 >= levels.size()) {
    found = this;
    return true;
  }
  for (const NodeRule& child : children) {
    if (child.match(levels, found)) {
      return true;
    }
  }
  return false;
}

struct NodeProps::Rules {
  std::vector<NodeRule> topLevel;
  NodeRule defaultRule = initialDefaultRule();
};

NodeProps::NodeProps(std::shared_ptr<NodePropsContextBase> context)
    : context_(std::move(context)), rules_(std::make_unique<Rules>()) {
  boost::property_tree::ptree document;
  context_->loadPropertyTree(document);
  try {
    for (const auto& [name, child] : document.get_child(context_->name())) {
      if (name == "defaultNodeRule") {
        rules_->defaultRule = buildRule(*context_, child, 0);
      } else if (isRuleElement(name)) {
        rules_->topLevel.push_back(buildRule(*context_, child, 0));
      }
    }
  } catch (...) {
    logging::LogRecord(logging::warning)
        << "Can't parse node properties data - node properties will not be available.";
  }
}

// Defined here, where Rules is complete, because unique_ptr needs the full type to delete it.
NodeProps::~NodeProps() = default;

const NodePropsItem& NodeProps::getItem(const std::string& path) const {
  return lookup(path, true);
}

const NodePropsItem& NodeProps::lookup(const std::string& path, bool reportMissing) const {
  // The mutex is not recursive and stays locked during the context calls below, so a context must
  // not query this object from them.
  std::lock_guard<std::mutex> lock(itemsMutex_);
  const std::string key = context_->translate(path);
  if (auto cached = items_.find(key); cached != items_.end()) {
    return *cached->second;
  }
  const std::vector<std::string> levels = splitRuleLevels(key);
  const NodeRule* chosen = nullptr;
  for (const NodeRule& rule : rules_->topLevel) {
    if (rule.match(levels, chosen)) {
      break;
    }
  }
  if (chosen == nullptr) {
    if (reportMissing) {
      context_->reportMissingEntry(key);
    }
    chosen = &rules_->defaultRule;
  }
  // If makeItem throws, nothing is cached and the next lookup of the path tries again.
  return *items_.emplace(key, makeItem(*chosen, key)).first->second;
}

std::shared_ptr<const NodePropsItem> NodeProps::makeItem(const NodeRule& rule,
                                                         const std::string& key) const {
  auto item = std::make_shared<NodePropsItem>();
  item->path = key;
  item->captures = captureGroups(rule, key);
  item->properties = substituteExpressions(rule.plainProperties, item->captures);
  item->properties.insert(rule.properties.begin(), rule.properties.end());
  item->extras = context_->makeItemExtras(rule, key, item->captures);
  return item;
}

}  // namespace qvn
