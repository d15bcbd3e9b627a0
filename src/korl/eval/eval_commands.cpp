#include "korl/eval/compiler.hpp"
#include "korl/eval/eval_internal.hpp"

namespace qvn::korl {

Compiler::Results Compiler::evaluateCommand(const ExprPtr&, const Scope&) {
  eval_detail::notBuilt("evaluateCommand");
}

Compiler::Results Compiler::evaluateNegate(const ExprPtr&, const Scope&) {
  eval_detail::notBuilt("evaluateNegate");
}

Compiler::Results Compiler::evaluateInvert(const ExprPtr&, const Scope&) {
  eval_detail::notBuilt("evaluateInvert");
}

Compiler::Results Compiler::evaluateNot(const ExprPtr&, const Scope&) {
  eval_detail::notBuilt("evaluateNot");
}

}  // namespace qvn::korl
