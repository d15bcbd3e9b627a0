/*
 * Matches level names against '*' patterns and turns a path's levels into a list of views for
 * index walks.
 */
#include "paths/path_index.hpp"

namespace qvn {

// Backtracks only to the latest star: for "a*b" and "abcb", the first 'b' leaves "cb" over, so the
// star grows to "bc".
bool globMatch(std::string_view pattern, std::string_view name) {
  std::size_t p = 0;
  std::size_t n = 0;
  std::size_t star = std::string_view::npos;
  std::size_t resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (p < pattern.size() && pattern[p] == name[n]) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      // The star takes one more byte.
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') {
    ++p;
  }
  return p == pattern.size();
}

std::vector<std::string_view> pathLevelList(std::string_view path) {
  const PathLevels levels = splitPathLevels(path);
  return std::vector<std::string_view>(levels.begin(), levels.end());
}

}  // namespace qvn
