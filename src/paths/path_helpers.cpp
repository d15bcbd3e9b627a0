/*
 * Tests, rewrites and splits node-path texts, turns wildcard paths into regular expressions and
 * wraps help text. Both pattern makers rewrite '*' into expression pieces and then compile through
 * one helper, so a path that cannot compile gives a pattern that never matches, not an exception.
 * The prefix functions rely on a pattern built during static initialisation, so they must not run
 * from another static initialiser.
 */
#include "paths/path_helpers.hpp"

#include <algorithm>
#include <cctype>
#include <regex>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/regex.hpp>

#include "foundation/logging/log_record.hpp"
#include "paths/path_patterns.hpp"

namespace qvn {
namespace {

const boost::regex& deviceIdPattern() {
  static const boost::regex pattern("dev[0-9]+", boost::regex::perl | boost::regex::icase);
  return pattern;
}

// The path serves only the log line. The fallback is an empty negative lookahead, which fails at
// every position.
boost::regex compileOrMatchNothing(const std::string& expression, const std::string& path) {
  try {
    return boost::regex(expression, boost::regex::perl | boost::regex::icase);
  } catch (const boost::regex_error&) {
    logging::LogRecord(logging::debug)
        << "Wildcard path '" << path << "' makes no valid expression and matches nothing";
    return boost::regex("(?!)");
  }
}

// "*/" is a whole level, a '*' inside a level may be empty, a final '*' is not.
std::string levelWildcardExpression(std::string path) {
  boost::replace_all(path, "*/", "[^/]+/");
  boost::replace_all(path, "*", "[^/]*");
  if (!path.empty() && path.back() == '*') {
    path.back() = '+';
  }
  return path;
}

}  // namespace

std::string firstPathLevel(const std::string& path) {
  if (path.empty()) {
    return {};
  }
  // Without a second '/', find gives npos and substr clamps the count, so "/dev1" gives "dev1".
  // The guard above is needed because substr(1) throws on an empty string.
  return path.substr(1, path.find('/', 1) - 1);
}

std::string joinPath(const std::string& first, const std::string& second) {
  if (!second.empty() && second.front() == '/') {
    return "/" + first + second;
  }
  return "/" + first + "/" + second;
}

std::string normalizePath(const std::string& path) {
  std::string result = boost::algorithm::trim_copy(path);
  // This also catches the empty text, so front() and back() below have a character to read.
  if (result.find_first_not_of('/') == std::string::npos) {
    return {};
  }
  if (result.front() != '/') {
    result.insert(result.begin(), '/');
  }
  if (result.back() == '/') {
    result.pop_back();
  }
  boost::algorithm::to_upper(result);
  return result;
}

std::string stripDevicePrefix(const std::string& path) {
  // The match includes the slash after the prefix, so "/dev1/demods/0" becomes "demods/0", while
  // "/dev1" alone stays as it is.
  return boost::regex_replace(path, deviceOrServerPathPattern, "");
}

bool hasDeviceOrServerPrefix(const std::string& path) {
  return boost::regex_search(path, deviceOrServerPathPattern);
}

bool isDemodPath(const std::string& path) {
  return boost::algorithm::to_upper_copy(path).find("/DEMODS/") != std::string::npos;
}

bool containsWildcard(const std::string& path) { return path.find('*') != std::string::npos; }

bool isRootWildcard(const std::string& path) { return path == "*" || path == "/*"; }

bool hasWildcardInBranch(const std::string& path) {
  static const boost::regex branchWildcard(R"(^\*$|^\/\*$|^\/[^\*]*\*[^\*]*\/)");
  return boost::regex_search(path, branchWildcard);
}

bool isValidPathExpression(const std::string& text) {
  const auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  const std::string trimmed = boost::algorithm::trim_copy_if(text, isSpace);
  return std::all_of(trimmed.begin(), trimmed.end(), [](char c) {
    return c == '/' || c == '_' || c == '*' || std::isalnum(static_cast<unsigned char>(c)) != 0;
  });
}

boost::regex makeWildcardPattern(const std::string& path, bool open) {
  static const std::string kLevel = R"([^\/]+)";
  std::string expression = boost::replace_all_copy(path, "*", kLevel);
  if (open) {
    if (boost::algorithm::ends_with(expression, kLevel)) {
      expression.replace(expression.size() - kLevel.size(), kLevel.size(), ".*");
    } else {
      expression += ".*";
    }
  }
  return compileOrMatchNothing(expression, path);
}

boost::regex makePathOrBelowPattern(const std::string& path) {
  // There is no closing anchor, so callers must match the whole text. "/dev1/demods" then accepts
  // "/dev1/demods/0" but not "/dev1/demods2", as the optional tail must start with '/'.
  return compileOrMatchNothing("^(" + levelWildcardExpression(path) + ")(/.*)?", path);
}

bool isDeviceId(const std::string& text) { return boost::regex_match(text, deviceIdPattern()); }

std::string extractDeviceFromPath(const std::string& path) {
  static const boost::regex pattern("(?:^|/)(dev[0-9][^/]*)",
                                    boost::regex::perl | boost::regex::icase);
  boost::smatch match;
  if (!boost::regex_search(path, match, pattern)) {
    return {};
  }
  return boost::algorithm::to_lower_copy(match.str(1));
}

bool areDeviceIds(const std::vector<std::string>& items) {
  return std::all_of(items.begin(), items.end(), [](const std::string& item) {
    return isDeviceId(boost::algorithm::trim_copy(item));
  });
}

bool isDeviceList(const std::string& text) {
  std::vector<std::string> pieces;
  // Splitting an empty text yields one empty piece, which is no device id, so the split is skipped
  // to keep the result true. Compression accepts "dev1,,dev2", but "dev1," still leaves an empty
  // last piece and fails.
  if (!text.empty()) {
    boost::algorithm::split(pieces, text, boost::algorithm::is_any_of(","),
                            boost::algorithm::token_compress_on);
  }
  return areDeviceIds(pieces);
}

bool isValidDeviceList(const std::string& text) {
  if (text.empty()) {
    return true;
  }
  static const boost::regex kDevice("dev[0-9]+", boost::regex::perl | boost::regex::icase);
  std::vector<std::string> items;
  boost::algorithm::split(items, text, boost::algorithm::is_any_of(","));
  return std::all_of(items.begin(), items.end(), [](const std::string& item) {
    return boost::regex_search(boost::algorithm::trim_copy(item), kDevice);
  });
}

bool isPathList(const std::string& text) { return text.find(',') != std::string::npos; }

std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> pieces;
  boost::algorithm::split(pieces, text, boost::algorithm::is_any_of(",\n"));
  std::vector<std::string> result;
  for (const std::string& piece : pieces) {
    std::string trimmed = boost::algorithm::trim_copy(piece);
    if (!trimmed.empty()) {
      result.push_back(std::move(trimmed));
    }
  }
  return result;
}

std::string wrapText(std::string text, std::size_t width, std::size_t indent,
                     const std::string& label) {
  std::size_t hangingIndent = indent;
  if (!label.empty()) {
    // Searched without the expression's final "[\S\s]*", which matches any
    // rest and would only cost recursion depth on long texts.
    static const std::regex optionText(R"(^("[^"]+")(, "[^"]+")*: )");
    const char* separator = std::regex_search(text, optionText) ? " = " : ": ";
    text = std::string(indent, ' ') + label + separator + text;
    hangingIndent = indent + label.size() + 2;
  }
  // Index 0 stands for "no blank remembered". After a break the scan goes on
  // at the next index of the changed text, so it passes over the blanks just
  // inserted; they are never taken as break points, or a long word would make
  // the scan break inside its own indent again and again without end.
  std::size_t blankIndex = 0;
  std::size_t blankColumn = 0;
  std::size_t insertedEnd = 0;
  // A break is decided at a blank past the width but placed at the blank remembered before it.
  // With width 10 and no indent or label, "aaaa bbbb cccc dddd" has blanks at 4, 9 and 14; at 14,
  // the one at 9 becomes the newline.
  for (std::size_t i = 0, column = 0; i < text.size(); ++i, ++column) {
    if (text[i] != ' ' || i < insertedEnd) {
      continue;
    }
    if (column > width && blankIndex != 0) {
      text.replace(blankIndex, 1, "\n" + std::string(hangingIndent, ' '));
      insertedEnd = blankIndex + 1 + hangingIndent;
      // The index stays put while the text after the break shifts, so the column becomes the
      // distance from the new newline, its indent included: 14 - 9 = 5 above.
      column -= blankColumn;
      blankIndex = 0;
    } else {
      blankIndex = i;
      blankColumn = column;
    }
  }
  return text;
}

}  // namespace qvn
