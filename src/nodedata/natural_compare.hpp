#pragma once

#include <string>

namespace qvn {

// Orders names so that runs of digits compare by their value: "dev2" before
// "dev10", "a07" equivalent to "a7". Negative, zero or positive as a sorts
// before, with or after b; only the sign is meaningful. A NUL byte ends a
// string.
int naturalCompare(const std::string& a, const std::string& b);

}  // namespace qvn
