#pragma once

namespace qvn::korl {

struct Expression;

// The value of a token or grammar symbol: the number of a CONSTANT, the
// text of an IDENTIFIER or STRING_LITERAL (inside the scanner's buffer,
// valid until the next token is read), the node of a nonterminal.
struct TokenValue {
  double number;
  const char* text;
  Expression* node;
};

}  // namespace qvn::korl
