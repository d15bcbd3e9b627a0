#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "paths/node_props_context.hpp"

namespace qvn {

// The standard source of a rule set: the document comes from the file of the
// rule set's name in the current working directory when it can be opened,
// else from the built-in text. Property elements "desc", "preprocessor",
// "unit" and "option" become the rules' properties and option tables.
// Keeps no mutable state.
class GenericNodePropsContext : public NodePropsContextBase {
 public:
  using Translator = std::function<std::string(const std::string&)>;
  using PlainPropertyPredicate =
      std::function<bool(const std::string& name, const boost::property_tree::ptree& child)>;

  // source is not copied: it must live as long as the context (built-in texts
  // live in the library's constant data).
  GenericNodePropsContext(std::string fileName, std::string_view source, Translator translator = {},
                          PlainPropertyPredicate plainProperty = {});

  // "nodeProps" for every context.
  std::string name() const override;
  std::shared_ptr<NodeRuleExtrasBase> makeRuleExtras() const override;
  std::shared_ptr<NodePropsItemExtrasBase> makeItemExtras(const NodeRule& rule,
                                                          const std::string& path,
                                                          const Captures& captures) const override;
  std::string translate(const std::string& path) const override;
  // A warning: No entry for <path> in "<file name>".
  void reportMissingEntry(const std::string& path) const override;
  // The override file wins over the built-in text; a file that is not
  // well-formed fails (no fallback). Which of the two is read is logged.
  void loadPropertyTree(boost::property_tree::ptree& tree) const override;

  const std::string& fileName() const { return fileName_; }

 private:
  std::string fileName_;
  std::string_view source_;
  Translator translator_;
  PlainPropertyPredicate plainProperty_;
};

}  // namespace qvn
