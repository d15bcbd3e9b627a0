#pragma once

#include "korl/front/expression.hpp"
#include "korl/front/korl_scanner.hpp"

namespace qvn::korl {

// Parses the scanner's input: 0 accepted, 1 a syntax error, 2 the parse
// stack's limit reached ("memory exhausted"). Every message goes to the
// context's report, which then has its error flag set. The root, null for an
// empty program, is written on success only; whatever was built before a
// failure is freed.
int korlParse(ParserContext& context, Expression** root, KorlScanner scanner);

}  // namespace qvn::korl
