/*
 * Splits an option text into keywords and description with one regular expression, and builds such
 * a text again.
 */
#include "paths/keyword_text.hpp"

#include <regex>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>

namespace qvn {

KeywordText parseKeywordText(const std::string& text) {
  static const std::regex keywordForm("^(((\"[^\"]+\", )*\"[^\"]+\"): )(.*)");
  std::smatch match;
  // The final group matches no line break, so a description holding one turns the whole text into
  // a plain description.
  if (!std::regex_match(text, match, keywordForm)) {
    return {text, {}};
  }
  KeywordText parsed{match[match.size() - 1].str(), {}};
  // Group 2 is the quoted list without its colon; for "a", "b" the second piece still has a
  // leading space and quotes, which the trim removes.
  boost::algorithm::split(parsed.keywords, match[2].str(), boost::algorithm::is_any_of(","));
  for (std::string& keyword : parsed.keywords) {
    boost::algorithm::trim_if(keyword, boost::algorithm::is_any_of(" \""));
  }
  return parsed;
}

std::string joinKeywordText(const std::string& description,
                            const std::vector<std::string>& keywords) {
  if (keywords.empty()) {
    return description;
  }
  std::string text;
  for (const std::string& keyword : keywords) {
    if (!text.empty()) {
      text += ", ";
    }
    text += '"' + keyword + '"';
  }
  return text + ": " + description;
}

}  // namespace qvn
