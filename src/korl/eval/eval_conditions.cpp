#include "korl/eval/compiler.hpp"
#include "korl/eval/eval_internal.hpp"

namespace qvn::korl {

Compiler::Results Compiler::compareEqual(const Results&, const Results&, const Scope&) {
  eval_detail::notBuilt("compareEqual");
}

Compiler::Results Compiler::compareGreater(const Results&, const Results&, const Scope&) {
  eval_detail::notBuilt("compareGreater");
}

Compiler::Results Compiler::compareLess(const Results&, const Results&, const Scope&) {
  eval_detail::notBuilt("compareLess");
}

Compiler::Results Compiler::logicalNegate(const Results&, const Scope&) {
  eval_detail::notBuilt("logicalNegate");
}

Compiler::Results Compiler::toBoolean(const Results&, const Scope&) {
  eval_detail::notBuilt("toBoolean");
}

Compiler::Results Compiler::logicalAnd(const Results&, const Results&, const Scope&) {
  eval_detail::notBuilt("logicalAnd");
}

Compiler::Results Compiler::logicalOr(const Results&, const Results&, const Scope&) {
  eval_detail::notBuilt("logicalOr");
}

}  // namespace qvn::korl
