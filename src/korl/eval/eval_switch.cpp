#include "korl/eval/compiler.hpp"
#include "korl/eval/eval_internal.hpp"

namespace qvn::korl {

Compiler::Results Compiler::evaluateSwitch(const ExprPtr&, const Scope&) {
  eval_detail::notBuilt("evaluateSwitch");
}

std::vector<Compiler::Results> Compiler::evaluateCaseList(const ExprPtr&, const Scope&,
                                                          const Element&, const Element&,
                                                          const Results&) {
  eval_detail::notBuilt("evaluateCaseList");
}

void Compiler::evaluateCase(const ExprPtr&, std::vector<Results>&, const Scope&, const Element&,
                            const Results&) {
  eval_detail::notBuilt("evaluateCase");
}

Compiler::Results Compiler::evaluateCaseValue(const ExprPtr&, const Scope&, const Element&) {
  eval_detail::notBuilt("evaluateCaseValue");
}

}  // namespace qvn::korl
