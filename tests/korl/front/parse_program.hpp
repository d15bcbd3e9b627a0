#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "korl/front/expression.hpp"
#include "korl/front/korl_scanner.hpp"
#include "korl/front/korl_parse.hpp"

namespace qvn::korl::test {

// One parse of a program as the compiler runs it: every report is recorded
// with its line and sets the error flag.
struct ParsedProgram {
  int result = -1;
  std::shared_ptr<Expression> root;
  std::vector<std::pair<int, std::string>> messages;
  bool error = false;

  std::string dump() const {
    std::ostringstream out;
    dumpSyntaxTree(root.get(), "", out);
    return out.str();
  }
};

inline ParsedProgram parseProgram(const std::string& source) {
  ParsedProgram parsed;
  ParserContext context;
  context.reset();
  context.setMessageHandler([&](int line, const std::string& message) {
    parsed.messages.emplace_back(line, message);
    context.setError();
  });
  KorlScanner scanner = nullptr;
  if (korlLexInit(context, &scanner) != 0) {
    return parsed;
  }
  korlScanString(source.c_str(), scanner);
  Expression* root = nullptr;
  parsed.result = korlParse(context, &root, scanner);
  korlLexDestroy(scanner);
  parsed.root.reset(root);
  parsed.error = context.hasError();
  return parsed;
}

}  // namespace qvn::korl::test
