/*
 * Cuts a path at its slashes in one pass and turns the elements into branch steps. An index is
 * held back until the next name takes it: with parseIndices, "dev1/2/demods" gives (dev1, 0),
 * (demods, 2).
 */
#include "nodedata/path_branch.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace qvn {
namespace {

// Also true for an empty string, so empty elements must be skipped before this test or they would
// count as index 0.
bool allDigits(const std::string& element) {
  return std::all_of(element.begin(), element.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::uint64_t cellIndex(const std::string& element, const std::string& path) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  std::uint64_t value = 0;
  for (char c : element) {
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so value stays far below the 64-bit limit however long the element
    // is.
    if (value > kMax) {
      throw std::out_of_range("Cell index '" + element + "' of path '" + path +
                              "' is out of range.");
    }
  }
  return value;
}

}  // namespace

Branch pathToBranch(const std::string& path, bool parseIndices, bool dotsToUnderscores) {
  Branch branch;
  std::uint64_t pending = 0;
  bool indexSeen = false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) {
      end = path.size();
    }
    std::string element = path.substr(start, end - start);
    start = end + 1;
    if (element.empty()) {
      continue;
    }
    if (parseIndices && allDigits(element)) {
      // Of several indices in a row the last one counts: "a/1/2/b" ends in (b, 2).
      pending = cellIndex(element, path);
      indexSeen = true;
      continue;
    }
    if (dotsToUnderscores) {
      std::replace(element.begin(), element.end(), '.', '_');
    }
    branch.push_back({std::move(element), pending});
    pending = 0;
    indexSeen = false;
  }
  // The flag tells a trailing index 0 from no index, which pending alone cannot.
  if (indexSeen) {
    branch.push_back({"value", pending});
  }
  return branch;
}

}  // namespace qvn
