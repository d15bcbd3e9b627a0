#pragma once

#include <string>

namespace qvn {

// The JSON result of a node listing: one object whose members are node paths,
// each with an object of properties. Texts are kept as the server sent them.
class JsonString {
 public:
  // The empty object, as a server with nothing to list answers.
  JsonString();
  explicit JsonString(std::string text);

  // Merges the members of the other listing into this one. A text without
  // members on either side leaves the other side's text as the result, so the
  // result stays valid JSON.
  void append(const JsonString& other);

  const std::string& str() const { return text_; }

 private:
  std::string text_;
};

}  // namespace qvn
