#pragma once

#include <string>
#include <utility>
#include <vector>

namespace qvn {

// Values for the "$name$" placeholders of node-path templates such as
// "/$device$/demods/$demod$/rate". resolve leaves placeholders without a value
// in place (NodePath refuses the '$' later) and never reinterprets a value.
// resolve may run on several threads at once; set must run alone.
class PathSubstitutions {
 public:
  PathSubstitutions(const std::string& name, const std::string& value);

  // Sets or replaces the value of "$name$"; names are case-sensitive.
  void set(const std::string& name, const std::string& value);
  std::string resolve(const std::string& pathTemplate) const;

 private:
  // (placeholder with its dollar signs, value), in the order first set.
  std::vector<std::pair<std::string, std::string>> substitutions_;
};

}  // namespace qvn
