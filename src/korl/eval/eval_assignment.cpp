#include "korl/eval/compiler.hpp"
#include "korl/eval/eval_internal.hpp"

namespace qvn::korl {

Compiler::Results Compiler::evaluateAssignment(const Results&, const Results&, const ExprPtr&,
                                               const Scope&) {
  eval_detail::notBuilt("evaluateAssignment");
}

Compiler::Results Compiler::evaluateIncrement(const Results&, const Results&, const Scope&) {
  eval_detail::notBuilt("evaluateIncrement");
}

Compiler::Results Compiler::evaluateDecrement(const Results&, const Results&, const Scope&) {
  eval_detail::notBuilt("evaluateDecrement");
}

}  // namespace qvn::korl
