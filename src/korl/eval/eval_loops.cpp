#include "korl/eval/compiler.hpp"
#include "korl/eval/eval_internal.hpp"

namespace qvn::korl {

Compiler::Results Compiler::evaluateWhile(const ExprPtr&, const Scope&) {
  eval_detail::notBuilt("evaluateWhile");
}

Compiler::Results Compiler::evaluateDoWhile(const ExprPtr&, const Scope&) {
  eval_detail::notBuilt("evaluateDoWhile");
}

Compiler::Results Compiler::evaluateFor(const ExprPtr&, const Scope&) {
  eval_detail::notBuilt("evaluateFor");
}

Compiler::Results Compiler::evaluateRepeat(const ExprPtr&, const Scope&) {
  eval_detail::notBuilt("evaluateRepeat");
}

Compiler::Commands Compiler::branchIfTrue(const Results&, const std::string&) {
  eval_detail::notBuilt("branchIfTrue");
}

}  // namespace qvn::korl
