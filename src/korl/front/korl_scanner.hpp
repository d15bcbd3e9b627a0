#pragma once

#include "korl/front/parser_context.hpp"
#include "korl/front/token_value.hpp"

namespace qvn::korl {

// The scanner of one parse, bound to its context.
using KorlScanner = void*;

// 0 on success; nonzero when the scanner cannot be made.
int korlLexInit(ParserContext& context, KorlScanner* scanner);
// The input, up to its first NUL byte; the scanner keeps a copy.
void korlScanString(const char* text, KorlScanner scanner);
// The next token's code (0 at the end) with its value.
int korlLex(TokenValue* value, KorlScanner scanner);
void korlLexDestroy(KorlScanner scanner);

}  // namespace qvn::korl
