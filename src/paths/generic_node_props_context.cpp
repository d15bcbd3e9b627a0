/*
 * Loads the node property document from an override file or the built-in text, and supplies the
 * objects that turn its elements into properties. Each call for rule extras gives a new
 * GenericNodeRuleExtras, whose addChild writes to the property map it is handed and keeps the
 * option descriptions in a table of its own. makeItemExtras later passes that same object on to an
 * item, so the options are shared and not collected again.
 */
#include "paths/generic_node_props_context.hpp"

#include <fstream>
#include <utility>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "foundation/filesystem/read_xml.hpp"
#include "foundation/logging/log_record.hpp"
#include "paths/keyword_text.hpp"
#include "paths/node_rule.hpp"

namespace qvn {
namespace {

namespace fs = boost::filesystem;
using boost::property_tree::ptree;

// The attribute split at '|', empty pieces kept; no pieces for an empty text.
std::vector<std::string> readListAttribute(const ptree& element, const std::string& attribute) {
  const std::string text = element.get<std::string>("<xmlattr>." + attribute, "");
  std::vector<std::string> pieces;
  // Splitting an empty text would give one empty piece, which callers would take for a device with
  // an empty name instead of for no device restriction.
  if (!text.empty()) {
    boost::algorithm::split(pieces, text, boost::algorithm::is_any_of("|"));
  }
  return pieces;
}

// properties[key] without devices, else properties[key + device] for each.
void storeVariants(const std::string& key, const std::string& text, PropertyMap& properties,
                   const std::vector<std::string>& devices) {
  if (devices.empty()) {
    properties[key] = text;
  }
  for (const std::string& device : devices) {
    properties[key + device] = text;
  }
}

class GenericNodeRuleExtras final : public NodeRuleExtrasBase {
 public:
  explicit GenericNodeRuleExtras(GenericNodePropsContext::PlainPropertyPredicate plainProperty)
      : plainProperty_(std::move(plainProperty)) {}

  bool isPlainProperty(const std::string& name, const ptree& child) const override {
    // An empty std::function throws when called, so without a predicate no element is plain.
    return plainProperty_ && plainProperty_(name, child);
  }

  void addChild(const std::string& name, const ptree& child, PropertyMap& properties) override {
    if (name == "option") {
      addOption(child, properties);
      return;
    }
    if (name != "desc" && name != "preprocessor" && name != "unit") {
      return;
    }
    storeVariants(name, child.data(), properties, readListAttribute(child, "device"));
    if (name == "unit") {
      // Stored under one key without a device suffix, even when the unit text is per device, so
      // the last unit element wins.
      properties["unitattr"] = child.get<std::string>("<xmlattr>.unit", "");
    }
  }

  const OptionTable& options() const override { return options_; }

 private:
  // Throws std::invalid_argument or std::out_of_range for a value that is
  // missing or not an int, which fails the document.
  void addOption(const ptree& option, PropertyMap& properties) {
    const std::string valueText = option.get<std::string>("<xmlattr>.value", "");
    // Parsed before any description is stored, so a value that throws adds nothing from this
    // option. stoi reads base 10 and stops at the first character that does not fit, while the
    // keyword properties get valueText unchanged.
    const int value = std::stoi(valueText);
    for (const auto& [name, desc] : option) {
      if (name != "desc") {
        continue;
      }
      // For value 1, devices A and B and keyword x, the table gets a text for A and one for B
      // under 1, and the properties xA and xB become "1". Without devices the text goes under
      // "all" and the property is plain x.
      const std::vector<std::string> devices = readListAttribute(desc, "device");
      const std::vector<std::string> keywords = readListAttribute(desc, "keyword");
      const std::string text = joinKeywordText(desc.data(), keywords);
      if (devices.empty()) {
        options_[value]["all"] = text;
      }
      for (const std::string& device : devices) {
        options_[value][device] = text;
      }
      for (const std::string& keyword : keywords) {
        storeVariants(keyword, valueText, properties, devices);
      }
    }
  }

  GenericNodePropsContext::PlainPropertyPredicate plainProperty_;
  OptionTable options_;
};

class GenericNodePropsItemExtras final : public NodePropsItemExtrasBase {
 public:
  explicit GenericNodePropsItemExtras(std::shared_ptr<NodeRuleExtrasBase> ruleExtras)
      : ruleExtras_(std::move(ruleExtras)) {}

  // A rule without extras (the initial default rule) has no options.
  OptionTable options() const override {
    return ruleExtras_ ? ruleExtras_->options() : OptionTable();
  }

 private:
  // Shared, so the option table stays alive as long as an item needs it.
  std::shared_ptr<NodeRuleExtrasBase> ruleExtras_;
};

// Without no_comments the XML comments would become children in the tree. Both sources are read
// with these flags.
constexpr int kPropsXmlFlags =
    boost::property_tree::xml_parser::trim_whitespace | boost::property_tree::xml_parser::no_comments;

// The reader takes a text without any element for an empty document; XML
// requires a root element, so that fails like any other malformed text.
void requireRoot(const ptree& tree) {
  namespace xml = boost::property_tree::xml_parser;
  if (tree.empty()) {
    BOOST_THROW_EXCEPTION(xml::xml_parser_error("no root element", "", 1));
  }
}

}  // namespace

GenericNodePropsContext::GenericNodePropsContext(std::string fileName, std::string_view source,
                                                 Translator translator,
                                                 PlainPropertyPredicate plainProperty)
    : fileName_(std::move(fileName)),
      source_(source),
      translator_(std::move(translator)),
      plainProperty_(std::move(plainProperty)) {}

std::string GenericNodePropsContext::name() const {
  return "nodeProps";
}

std::shared_ptr<NodeRuleExtrasBase> GenericNodePropsContext::makeRuleExtras() const {
  // A new object per call keeps the option tables of different rules apart.
  return std::make_shared<GenericNodeRuleExtras>(plainProperty_);
}

std::shared_ptr<NodePropsItemExtrasBase> GenericNodePropsContext::makeItemExtras(
    const NodeRule& rule, const std::string&, const Captures&) const {
  return std::make_shared<GenericNodePropsItemExtras>(rule.extras);
}

std::string GenericNodePropsContext::translate(const std::string& path) const {
  return translator_ ? translator_(path) : path;
}

void GenericNodePropsContext::reportMissingEntry(const std::string& path) const {
  logging::LogRecord(logging::warning)
      << "No entry for " << path << " in " << fs::path(fileName_).filename();
}

void GenericNodePropsContext::loadPropertyTree(ptree& tree) const {
  boost::system::error_code error;
  // Used for the log line only; the file is opened by fileName_. The error code keeps a failed
  // lookup from throwing.
  const fs::path absolute = fs::current_path(error) / fileName_;
  logging::LogRecord(logging::debug) << "Try to load node properties from file " << absolute;
  std::ifstream file;
  // A directory opens as a stream on Linux but cannot be read.
  if (!fs::is_directory(fileName_, error)) {
    file.open(fileName_);
  }
  if (!file.is_open()) {
    logging::LogRecord(logging::info)
        << "Using node properties from array (size: " << source_.size() << ")";
    // tree is replaced before the root check, so its old content is gone when that check throws.
    tree = readXmlText(source_, kPropsXmlFlags, "The built-in node properties");
    requireRoot(tree);
    return;
  }
  logging::LogRecord(logging::status)
      << "Using node properties from file " << fs::path(fileName_).filename();
  // The stream only tested whether the file can be opened; readXml takes the name.
  file.close();
  tree = readXml(fileName_, kPropsXmlFlags);
  requireRoot(tree);
}

}  // namespace qvn
