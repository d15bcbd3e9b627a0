/*
 * Joins JSON listings as plain text, without parsing them, by searching for closing braces from
 * the end.
 */
#include "connection/json_string.hpp"

#include <utility>

namespace qvn {
namespace {

// The closing brace of the last member: the last '}' before the final one.
std::string::size_type lastMemberEnd(const std::string& text) {
  const auto last = text.rfind('}');
  // With last at 0, last - 1 would wrap round.
  if (last == std::string::npos || last == 0) {
    return std::string::npos;
  }
  return text.rfind('}', last - 1);
}

}  // namespace

JsonString::JsonString() : text_("{\n}\n") {}

JsonString::JsonString(std::string text) : text_(std::move(text)) {}

void JsonString::append(const JsonString& other) {
  if (lastMemberEnd(other.text_) == std::string::npos) {
    return;
  }
  const auto memberEnd = lastMemberEnd(text_);
  if (memberEnd == std::string::npos) {
    text_ = other.text_;
    return;
  }
  const auto open = other.text_.find('{');
  // This text's final brace goes, as the other brings its own: {"a":{}} and {"b":{}} give
  // {"a":{},"b":{}}.
  text_.erase(memberEnd + 1);
  text_ += ',';
  text_.append(other.text_, open == std::string::npos ? 0 : open + 1);
}

}  // namespace qvn
