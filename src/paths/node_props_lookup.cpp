/*
 * Answers the queries about properties, options and preprocessors on top of the cached items. A
 * query typically settles on a node key with resolveNodeKey, fetches the item, and then prefers a
 * text for the device type over one for its family over the general one. forEachOption is the
 * common walk over an option table; resolveKeywordValue and getOptionsPTree only supply callbacks
 * to it. Registered preprocessors are separate state with a reader-writer lock of their own.
 */
#include <algorithm>
#include <stdexcept>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/property_tree/ptree.hpp>

#include "foundation/exception.hpp"
#include "foundation/logging/log_record.hpp"
#include "paths/device_family.hpp"
#include "paths/keyword_text.hpp"
#include "paths/node_props.hpp"

namespace qvn {
namespace {

std::string familyText(const std::string& deviceType) {
  return deviceFamilyName(familyFromName(deviceType));
}

// Callers cannot tell an absent property from an empty one; both give an empty string.
std::string property(const NodePropsItem& item, const std::string& key) {
  auto found = item.properties.find(key);
  return found == item.properties.end() ? std::string() : found->second;
}

// The keyword text of an option for the device type, its family or all.
const std::string* optionVariant(const std::map<std::string, std::string>& variants,
                                 const std::string& deviceType, const std::string& family) {
  // The result points into variants, so it is valid only as long as that map.
  for (const std::string& key : {deviceType, family, std::string("all")}) {
    if (auto found = variants.find(key); found != variants.end()) {
      return &found->second;
    }
  }
  return nullptr;
}

}  // namespace

// The test looks at the text alone. An item without "desc" counts as known, so an unmatched path
// is unknown only if the default rule carries "[empty]".
bool NodeProps::existingNode(const std::string& path) const {
  return property(lookup(path, false), "desc") != "[empty]";
}

std::string NodeProps::resolveNodeKey(const std::string& path, const std::string& prefix) const {
  const std::string rooted = !path.empty() && path.front() == '/' ? path : "/" + path;
  // Path "a/b" with prefix "p" tries "/a/b", "p/a/b" and "common/a/b". A candidate that no rule
  // matches still leaves a default-rule item in the cache.
  for (const std::string& candidate : {rooted, prefix + rooted, "common" + rooted}) {
    if (existingNode(candidate)) {
      return candidate;
    }
  }
  return path;
}

std::string NodeProps::lookupVariant(const std::string& key, const std::string& name,
                                     const std::string& deviceType) const {
  const NodePropsItem& item = getItem(key);
  const std::string family = familyText(deviceType);
  // The suffix is appended without a separator: name "unit" with device type "X1" reads "unitX1".
  // An empty suffix is skipped because it would read the plain property, which is the last resort
  // below.
  for (const std::string* suffix : {&deviceType, &family}) {
    if (!suffix->empty()) {
      if (std::string value = property(item, name + *suffix); !value.empty()) {
        return value;
      }
    }
  }
  return property(item, name);
}

void NodeProps::forEachOption(const std::string& path, const std::string& deviceType,
                              const OptionCallback& callback, const std::string& prefix) const {
  const std::string key = resolveNodeKey(path, prefix);
  const NodePropsItem& item = getItem(key);
  if (!item.extras) {
    return;
  }
  const std::string family = familyText(deviceType);
  // options() returns the table by value; the loop keeps that copy alive, and text points into it.
  for (const auto& [value, variants] : item.extras->options()) {
    const std::string* text = optionVariant(variants, deviceType, family);
    if (text == nullptr) {
      continue;
    }
    const KeywordText parsed = parseKeywordText(*text);
    const std::string valueText = std::to_string(value);
    // The item lock is already released here, so the callback may query this object itself.
    if (!callback(valueText, filterKeywords(key, deviceType, parsed.keywords, valueText),
                  parsed.description)) {
      return;
    }
  }
}

// Each keyword is also looked up as a property of the node, whose text must be the option's value.
// Keyword "auxin0" listed under option 1 is kept only if the property "auxin0", or its variant for
// the device, reads "1". The comparison is textual, so "01" would drop it.
std::vector<std::string> NodeProps::filterKeywords(const std::string& key,
                                                   const std::string& deviceType,
                                                   const std::vector<std::string>& keywords,
                                                   const std::string& valueText) const {
  std::vector<std::string> kept;
  for (const std::string& keyword : keywords) {
    if (resolveKeywordText(key, keyword, deviceType) == valueText) {
      kept.push_back(keyword);
    }
  }
  return kept;
}

// Treats the keyword as a property name, which is why getPreprocessor can use it with
// "preprocessor".
std::string NodeProps::resolveKeywordText(const std::string& path, const std::string& keyword,
                                          const std::string& deviceType) const {
  const std::string key = resolveNodeKey(path, "");
  std::string value = lookupVariant(key, keyword, deviceType);
  logging::LogRecord record(logging::debug);
  record << "prop = " << keyword << ", value = " << value << ", totalPath = " << key;
  if (!deviceType.empty()) {
    record << ", deviceType = " << deviceType;
  }
  return value;
}

std::optional<int> NodeProps::resolveKeywordValue(const std::string& path,
                                                  const std::string& deviceType,
                                                  const std::string& keyword,
                                                  const std::string& prefix) const {
  std::optional<int> result;
  forEachOption(
      path, deviceType,
      [&](const std::string& valueText, const std::vector<std::string>& keywords,
          const std::string&) {
        // The keywords arrive filtered, so an option that lists the keyword while its property
        // holds another value is passed over. Returning true moves on to the next option; if none
        // fits, result stays empty.
        if (std::find(keywords.begin(), keywords.end(), keyword) == keywords.end()) {
          return true;
        }
        try {
          result = std::stoi(valueText);
        } catch (const std::logic_error&) {
          BOOST_THROW_EXCEPTION(QVInternalException("Keyword value could not be cast to int."));
        }
        return false;
      },
      prefix);
  return result;
}

boost::property_tree::ptree NodeProps::getOptionsPTree(const std::string& path,
                                                       const std::string& deviceType) const {
  boost::property_tree::ptree options;
  forEachOption(
      path, deviceType,
      [&](const std::string& valueText, const std::vector<std::string>& keywords,
          const std::string& description) {
        options.push_back({valueText, boost::property_tree::ptree(
                                          joinKeywordText(description, keywords))});
        return true;
      },
      "");
  return options;
}

std::string NodeProps::getProperty(const std::string& path, const std::string& key) const {
  return property(getItem(path), key);
}

bool NodeProps::hasPropertyPrefix(const std::string& path, const std::string& text) const {
  const PropertyMap& properties = getItem(boost::algorithm::to_lower_copy(path)).properties;
  // Keys that begin with text sort directly from its lower bound, so checking one key is enough:
  // among "desc", "unit" and "unitX1", the text "un" lands on "unit". An empty text is found
  // whenever the item has a property.
  auto candidate = properties.lower_bound(text);
  return candidate != properties.end() && candidate->first.compare(0, text.size(), text) == 0;
}

const ValuePreprocessor* NodeProps::getPreprocessor(const std::string& path,
                                                    const std::string& deviceType) const {
  // Resolved before preprocessorsMutex_ is taken, so the item lock inside this call is never
  // nested in that one.
  const std::string name =
      resolveKeywordText(boost::algorithm::to_lower_copy(path), "preprocessor", deviceType);
  if (name.empty()) {
    return &defaultValuePreprocessor();
  }
  std::shared_lock<std::shared_mutex> lock(preprocessorsMutex_);
  for (const ValuePreprocessor* preprocessor : preprocessors_) {
    if (preprocessor->name() == name) {
      return preprocessor;
    }
  }
  BOOST_THROW_EXCEPTION(QVAPIException("Value preprocessor '" + name + "' for '" + path +
                                       "' is not registered."));
}

void NodeProps::addPreprocessor(const ValuePreprocessor* preprocessor) {
  // A null entry would be dereferenced by the next search that calls name() on it.
  if (preprocessor == nullptr) {
    BOOST_THROW_EXCEPTION(QVAPIException("A null value preprocessor cannot be registered."));
  }
  // The check and the insertion share one exclusive lock; otherwise two threads could both find a
  // name absent and add it twice.
  std::unique_lock<std::shared_mutex> lock(preprocessorsMutex_);
  const bool known = std::any_of(
      preprocessors_.begin(), preprocessors_.end(),
      [&](const ValuePreprocessor* p) { return p->name() == preprocessor->name(); });
  if (!known) {
    preprocessors_.push_back(preprocessor);
  }
}

}  // namespace qvn
