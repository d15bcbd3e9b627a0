/*
 * Keeps pairs of placeholder and value and fills them into path templates. set stores the name
 * with its dollar signs, so resolve can compare a whole match with the stored key; setting a name
 * again replaces its value.
 */
#include "foundation/path_substitutions.hpp"

#include <algorithm>

#include <boost/regex.hpp>

namespace qvn {

PathSubstitutions::PathSubstitutions(const std::string& name, const std::string& value) {
  set(name, value);
}

void PathSubstitutions::set(const std::string& name, const std::string& value) {
  const std::string placeholder = "$" + name + "$";
  auto it = std::find_if(substitutions_.begin(), substitutions_.end(),
                         [&](const auto& entry) { return entry.first == placeholder; });
  if (it != substitutions_.end()) {
    it->second = value;
  } else {
    substitutions_.emplace_back(placeholder, value);
  }
}

std::string PathSubstitutions::resolve(const std::string& pathTemplate) const {
  // The lazy match stops at the next dollar sign, so "$a$/$b$" gives two placeholders, not one.
  static const boost::regex placeholderPattern(R"(\$.+?\$)");
  std::string result;
  auto copied = pathTemplate.begin();
  for (boost::sregex_iterator it(pathTemplate.begin(), pathTemplate.end(), placeholderPattern), end;
       it != end; ++it) {
    const auto& match = (*it)[0];
    result.append(copied, match.first);
    auto found = std::find_if(substitutions_.begin(), substitutions_.end(),
                              [&](const auto& entry) { return match == entry.first; });
    // An unknown placeholder stays as written: with root set to "/data", "$root$/x/$y$" becomes
    // "/data/x/$y$". Inserted values are not searched again.
    result.append(found != substitutions_.end() ? found->second : match.str());
    copied = match.second;
  }
  result.append(copied, pathTemplate.end());
  return result;
}

}  // namespace qvn
