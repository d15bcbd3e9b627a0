#include "korl/eval/compiler.hpp"
#include "korl/eval/eval_internal.hpp"

namespace qvn::korl {

Compiler::Results Compiler::evaluateAdd(const Results&, const Results&, const Scope&) {
  eval_detail::notBuilt("evaluateAdd");
}

Compiler::Results Compiler::evaluateSubtract(const Results&, const Results&, const Scope&) {
  eval_detail::notBuilt("evaluateSubtract");
}

Compiler::Results Compiler::evaluateMultiply(const Results&, const Results&, const Scope&) {
  eval_detail::notBuilt("evaluateMultiply");
}

Compiler::Results Compiler::evaluateDivide(const Results&, const Results&, const Scope&) {
  eval_detail::notBuilt("evaluateDivide");
}

Compiler::Results Compiler::evaluateModulo(const Results&, const Results&, const Scope&) {
  eval_detail::notBuilt("evaluateModulo");
}

Compiler::Results Compiler::evaluateBitAnd(const Results&, const Results&, const Scope&) {
  eval_detail::notBuilt("evaluateBitAnd");
}

Compiler::Results Compiler::evaluateBitOr(const Results&, const Results&, const Scope&) {
  eval_detail::notBuilt("evaluateBitOr");
}

Compiler::Results Compiler::evaluateShift(const Results&, const Results&, const Scope&, bool) {
  eval_detail::notBuilt("evaluateShift");
}

Compiler::Results Compiler::combineWaves(const std::string&, const Results&, const Results&) {
  eval_detail::notBuilt("combineWaves");
}

Compiler::Results Compiler::makeConstantWave(std::uint32_t, double) {
  eval_detail::notBuilt("makeConstantWave");
}

Compiler::Results Compiler::scaleWave(const Results&, const Results&) {
  eval_detail::notBuilt("scaleWave");
}

Compiler::Results Compiler::scaleWaveByInt(std::int32_t, const Results&) {
  eval_detail::notBuilt("scaleWaveByInt");
}

Compiler::Results Compiler::multiplyByNatural(const Results&, const Results&) {
  eval_detail::notBuilt("multiplyByNatural");
}

}  // namespace qvn::korl
