#include "paths/node_path.hpp"

#include <locale>
#include <utility>

#include "foundation/exception.hpp"
#include "foundation/logging/log_record.hpp"
#include "paths/detail/node_path_check.hpp"

namespace qvn {
namespace {

void toLowerInPlace(std::string& path) {
  const std::locale locale;
  std::use_facet<std::ctype<char>>(locale).tolower(path.data(), path.data() + path.size());
}

// A zero byte written as a backslash and "0": C callers and Python read the
// text only up to its first zero byte.
std::string visibleText(std::string_view text) {
  std::string out;
  for (const char c : text) {
    out += c == '\0' ? std::string("\\0") : std::string(1, c);
  }
  return out;
}

void refuseIllegalCharacters(const std::string& path) {
  const std::string_view illegal = detail::findIllegalPathPart(path);
  if (!illegal.empty()) {
    BOOST_THROW_EXCEPTION(QVIllegalPathException("Path: '" + visibleText(path) +
                                                 "' is an illegal node path. '" +
                                                 visibleText(illegal) + "' is disallowed."));
  }
}

void repairSlashes(std::string& path) {
  if ((path.empty() || path.front() != '/') && path != "*") {
    logging::LogRecord(logging::debug) << "Paths should start with leading '/': " << path;
    path.insert(path.begin(), '/');
  }
  if (path.size() > 1 && path.back() == '/') {
    logging::LogRecord(logging::debug) << "Paths should not end with a trailing '/': " << path;
    path.pop_back();
  }
}

void refuseDotsBeforeLeaf(const std::string& path) {
  const std::size_t dot = path.find('.');
  if (dot != std::string::npos && path.find('/', dot) != std::string::npos) {
    BOOST_THROW_EXCEPTION(QVIllegalPathException(
        "Path: '" + path + "' is an illegal node path: Dots are only allowed in leaf nodes"));
  }
}

std::string textOf(const char* path) {
  if (path == nullptr) {
    BOOST_THROW_EXCEPTION(QVIllegalPathException("Path: a null pointer is not a node path."));
  }
  return path;
}

}  // namespace

NodePath::NodePath(std::string path) : path_(std::move(path)) {
  toLowerInPlace(path_);
  refuseIllegalCharacters(path_);
  repairSlashes(path_);
  refuseDotsBeforeLeaf(path_);
}

NodePath::NodePath(const char* path) : NodePath(textOf(path)) {}

}  // namespace qvn
