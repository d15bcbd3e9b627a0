#include "korl/eval/compiler.hpp"
#include "korl/eval/eval_internal.hpp"

namespace qvn::korl {

Compiler::Results Compiler::evaluateArgumentList(const ExprPtr&, const Scope&) {
  eval_detail::notBuilt("evaluateArgumentList");
}

Compiler::Results Compiler::evaluateArgument(const ExprPtr&, const Scope&) {
  eval_detail::notBuilt("evaluateArgument");
}

Compiler::Results Compiler::evaluateArrayAccess(const ExprPtr&, const Scope&) {
  eval_detail::notBuilt("evaluateArrayAccess");
}

}  // namespace qvn::korl
