#include "korl/eval/compiler.hpp"
#include "korl/eval/eval_internal.hpp"

namespace qvn::korl {

Compiler::Results Compiler::evaluateFunctionDefinition(const ExprPtr&, const Scope&) {
  eval_detail::notBuilt("evaluateFunctionDefinition");
}

Compiler::Results Compiler::evaluateFunctionCall(const ExprPtr&, const Scope&) {
  eval_detail::notBuilt("evaluateFunctionCall");
}

Compiler::Results Compiler::evaluateReturn(const ExprPtr&, const Scope&) {
  eval_detail::notBuilt("evaluateReturn");
}

}  // namespace qvn::korl
