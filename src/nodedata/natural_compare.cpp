#include "nodedata/natural_compare.hpp"

#include <cstring>
#include <string_view>

namespace qvn {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Compares the digit runs at the front of a and b by value and consumes them.
// Leading zeros are skipped and the remaining runs compared by length first,
// so that runs of any length keep their numeric order.
int compareDigitRuns(std::string_view& a, std::string_view& b) {
  auto takeRun = [](std::string_view& text) {
    std::size_t end = 0;
    while (end < text.size() && isDigit(text[end])) {
      ++end;
    }
    std::string_view run = text.substr(0, end);
    text.remove_prefix(end);
    const std::size_t firstSignificant = run.find_first_not_of('0');
    return firstSignificant == std::string_view::npos ? std::string_view() : run.substr(firstSignificant);
  };
  const std::string_view runA = takeRun(a);
  const std::string_view runB = takeRun(b);
  if (runA.size() != runB.size()) {
    return runA.size() < runB.size() ? -1 : 1;
  }
  const int order = runA.compare(runB);
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

std::string_view upToNul(const std::string& text) {
  return std::string_view(text.data(), strnlen(text.data(), text.size()));
}

}  // namespace

int naturalCompare(const std::string& left, const std::string& right) {
  std::string_view a = upToNul(left);
  std::string_view b = upToNul(right);
  while (!a.empty() && !b.empty()) {
    const bool digitA = isDigit(a.front());
    const bool digitB = isDigit(b.front());
    if (digitA && digitB) {
      if (const int order = compareDigitRuns(a, b); order != 0) {
        return order;
      }
      continue;
    }
    if (digitA != digitB) {
      return digitA ? -1 : 1;
    }
    if (a.front() != b.front()) {
      return static_cast<signed char>(a.front()) - static_cast<signed char>(b.front());
    }
    a.remove_prefix(1);
    b.remove_prefix(1);
  }
  if (a.empty()) {
    return b.empty() ? 0 : -1;
  }
  return 1;
}

}  // namespace qvn
