#include "korl/eval/compiler.hpp"
#include "korl/eval/eval_internal.hpp"

namespace qvn::korl {

Compiler::Results Compiler::evaluateOperator(const ExprPtr&, const Scope&) {
  eval_detail::notBuilt("evaluateOperator");
}

}  // namespace qvn::korl
