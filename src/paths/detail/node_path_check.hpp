#pragma once

#include <string>
#include <string_view>

namespace qvn::detail {

// The leftmost part of a lower-cased path text that no node path may hold: a
// character other than 'a' to 'z', '0' to '9', '/', '.', '*' and '_', or "//"
// when a doubled slash comes first. Empty when the text has none. The view
// points into the argument.
//
// Both functions give the same answer for every text: the expression is the
// rule as written, the character scan is the fast form that NodePath runs.
std::string_view findIllegalPathPart(std::string_view path) noexcept;
std::string_view findIllegalPathPartByExpression(const std::string& path);

}  // namespace qvn::detail
