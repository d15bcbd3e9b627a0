#pragma once

#include <string>

#include "nodedata/mattree.hpp"

namespace qvn {

// Splits a slash-separated path into the steps of a Mattree branch; empty
// elements (leading, trailing, doubled slashes) add nothing. Without options
// every element is one step (element, 0). With `parseIndices` an element of
// decimal digits only is the cell index of the next name, and a path ending
// in such an element gets a last step ("value", index); an index above
// 4294967295 throws std::out_of_range naming it. With `dotsToUnderscores`
// every '.' of a name becomes '_'.
Branch pathToBranch(const std::string& path, bool parseIndices, bool dotsToUnderscores);

}  // namespace qvn
