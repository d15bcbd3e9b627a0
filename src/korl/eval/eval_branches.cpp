#include "korl/eval/compiler.hpp"
#include "korl/eval/eval_internal.hpp"

namespace qvn::korl {

Compiler::Results Compiler::evaluateIf(const ExprPtr&, const Scope&) {
  eval_detail::notBuilt("evaluateIf");
}

Compiler::Results Compiler::evaluateIfElse(const ExprPtr&, const Scope&) {
  eval_detail::notBuilt("evaluateIfElse");
}

Compiler::Results Compiler::evaluateConditional(const ExprPtr&, const Scope&) {
  eval_detail::notBuilt("evaluateConditional");
}

Compiler::Commands Compiler::branchIfFalse(const Results&, const std::string&) {
  eval_detail::notBuilt("branchIfFalse");
}

}  // namespace qvn::korl
