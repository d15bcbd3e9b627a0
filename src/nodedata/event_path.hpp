#pragma once

#include <string>

#include "qvn/qv_types.h"

namespace qvn {

// The event's path as it stands (no case conversion), ending at its first NUL
// or at the end of the path field when a sender left out the NUL.
std::string eventPath(const QVEvent& event);
// The same in lower case (default locale).
std::string eventPathLowerCase(const QVEvent& event);

}  // namespace qvn
