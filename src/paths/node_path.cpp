#include "paths/node_path.hpp"

#include <cstdio>
#include <locale>
#include <utility>

#include "foundation/exception.hpp"
#include "foundation/logging/log_record.hpp"
#include "foundation/unicode.hpp"
#include "paths/detail/node_path_check.hpp"

namespace qvn {
namespace {

void toLowerInPlace(std::string& path) {
  const std::locale locale;
  std::use_facet<std::ctype<char>>(locale).tolower(path.data(), path.data() + path.size());
}

// A zero byte written as a backslash and "0" (C callers and Python read the
// text only up to its first zero byte), a byte that starts no UTF-8
// character as "\x" and two hexadecimal digits, so that the error text is
// valid UTF-8.
std::string visibleText(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = utf8CharacterLength(text.substr(i));
    if (text[i] == '\0') {
      out += "\\0";
    } else if (length == 0) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(text[i]));
      out += escaped;
    } else {
      out.append(text, i, length);
    }
    i += length == 0 ? 1 : length;
  }
  return out;
}

// The illegal part widened to the whole character it starts: quoting only the
// first byte of "ä" would cut the character in two.
std::string_view wholeCharacter(const std::string& path, std::string_view illegal) {
  if (illegal.empty()) {
    return illegal;
  }
  const std::size_t at = static_cast<std::size_t>(illegal.data() - path.data());
  const std::size_t length = utf8CharacterLength(std::string_view(path).substr(at));
  return length > illegal.size() ? std::string_view(path).substr(at, length) : illegal;
}

void refuseIllegalCharacters(const std::string& path) {
  const std::string_view illegal = wholeCharacter(path, detail::findIllegalPathPart(path));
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
