#pragma once

#include <string>
#include <vector>

namespace qvn {

// An option's description with the keywords that name it, stored as one
// text: "\"auxin0\", \"auxiliary_input0\": Aux In 1", or the description
// alone when there are no keywords.
struct KeywordText {
  std::string description;
  std::vector<std::string> keywords;
};

// A text that does not have the keyword form is a description without
// keywords.
KeywordText parseKeywordText(const std::string& text);
// Nothing is escaped: a keyword holding a double quote or ", " does not
// survive parseKeywordText.
std::string joinKeywordText(const std::string& description,
                            const std::vector<std::string>& keywords);

}  // namespace qvn
