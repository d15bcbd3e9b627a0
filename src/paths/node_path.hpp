#pragma once

#include <string>

namespace qvn {

// A node path in canonical form: lower case, only 'a' to 'z', '0' to '9',
// '/', '.', '*' and '_', a leading '/' and no trailing one (the texts "/" and
// "*" stand alone), no "//", and dots only in the last level. Construction
// lower-cases the text, repairs a missing leading or an extra trailing slash
// with one debug log record each, and throws QVIllegalPathException naming the
// path for anything else. Wildcards pass unchanged. An immutable value that any
// thread may read.
class NodePath {
 public:
  explicit NodePath(std::string path);
  explicit NodePath(const char* path);

  const std::string& str() const noexcept { return path_; }

  friend bool operator==(const NodePath& a, const NodePath& b) { return a.path_ == b.path_; }
  friend bool operator!=(const NodePath& a, const NodePath& b) { return a.path_ != b.path_; }
  friend bool operator<(const NodePath& a, const NodePath& b) { return a.path_ < b.path_; }

 private:
  std::string path_;
};

}  // namespace qvn
