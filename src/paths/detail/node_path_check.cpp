/*
 * Finds the leftmost illegal part of a path text in two ways, a table-driven scan and a regular
 * expression, which must be changed together to keep giving the same answer.
 */
#include "paths/detail/node_path_check.hpp"

#include <array>
#include <regex>

namespace qvn::detail {
namespace {

constexpr std::array<bool, 256> makeAllowedTable() {
  std::array<bool, 256> allowed{};
  for (char c = 'a'; c <= 'z'; ++c) {
    allowed[static_cast<unsigned char>(c)] = true;
  }
  for (char c = '0'; c <= '9'; ++c) {
    allowed[static_cast<unsigned char>(c)] = true;
  }
  for (char c : {'/', '.', '*', '_'}) {
    allowed[static_cast<unsigned char>(c)] = true;
  }
  return allowed;
}

constexpr std::array<bool, 256> kAllowed = makeAllowedTable();

}  // namespace

std::string_view findIllegalPathPart(std::string_view path) noexcept {
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    // The cast keeps bytes above 127 from becoming negative indices where char is signed.
    if (!kAllowed[static_cast<unsigned char>(c)]) {
      return path.substr(i, 1);
    }
    // Tested at the first slash, so "a//B" gives "//" while "aB//" gives "B".
    if (c == '/' && i + 1 < path.size() && path[i + 1] == '/') {
      return path.substr(i, 2);
    }
  }
  return {};
}

std::string_view findIllegalPathPartByExpression(const std::string& path) {
  static const std::regex illegalPart(R"([^a-z0-9\/\.\*_]|//)");
  std::smatch match;
  if (!std::regex_search(path, match, illegalPart)) {
    return {};
  }
  // Cut from path and not from match.str(), whose temporary string would leave the view dangling.
  return std::string_view(path).substr(static_cast<std::size_t>(match.position(0)),
                                       static_cast<std::size_t>(match.length(0)));
}

}  // namespace qvn::detail
