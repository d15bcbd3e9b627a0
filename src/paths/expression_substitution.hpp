#pragma once

#include "paths/node_props_context.hpp"

namespace qvn {

// Replaces every ${expression} in the property values by its result, as
// often as results bring new ones. Before the first expression the captures
// are bound as the variables p0 (the whole path), p1, ...: integers where the
// whole text is a C integer literal, else strings. An expression that fails
// gives "[ERROR]" and an error record. One parser serves the whole process;
// calls from several threads take turns.
PropertyMap substituteExpressions(PropertyMap properties, const Captures& captures);

}  // namespace qvn
