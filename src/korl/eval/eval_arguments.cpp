/*
 * Merges the arguments of a call into one result and reads single wave samples such as w[3] at
 * compile time. The list evaluator takes its children in order through a dispatcher that picks the
 * evaluator by node kind, element access among them. Refused input is reported and leaves an empty
 * or partly filled result, so that evaluation can go on, while a node kind that has no place in a
 * list throws.
 */
#include <string>

#include "korl/common/compiler_exceptions.hpp"
#include "korl/eval/compiler.hpp"
#include "korl/eval/operands.hpp"
#include "korl/waves/wavetable.hpp"

namespace qvn::korl {

Compiler::Results Compiler::evaluateArgumentList(const ExprPtr& node, const Scope& scope) {
  auto result = shape::empty();
  if (!node) return result;
  for (std::size_t i = 0; i < node->children.size(); ++i) {
    const Results argument = evaluateArgument(node->children[i], scope);
    if (!argument) {
      // A missing argument ends the list with a warning; the caller gets what the arguments before
      // it gave, not a null result.
      reportWarning(ErrorMessages::format(18, "argument"));
      return result;
    }
    result->appendAsmList(argument->commands);
    result->setNode(argument->node);
    // One argument may add several values or none, so positions in values need not match positions
    // in the list.
    result->values.insert(result->values.end(), argument->values.begin(), argument->values.end());
    result->returns = result->returns || argument->returns;
    if (i > 0) result->text += ", ";
    result->text += argument->text;
  }
  return result;
}

Compiler::Results Compiler::evaluateArgument(const ExprPtr& node, const Scope& scope) {
  if (!node) return nullptr;
  // Set before the dispatch because messages without a line of their own use the current line.
  setCurrentLine(node->line);
  switch (node->kind) {
    case eCOMMAND:
      return evaluateCommand(node, scope);
    case eFUNCTIONCALL:
      return evaluateFunctionCall(node, scope);
    case eVARIABLE:
      return evaluateVariable(node, scope);
    case eVALUE:
      return evaluateValue(node);
    case eOPERATOR:
      return evaluateOperator(node, scope);
    case eARRAY:
      return evaluateArrayAccess(node, scope);
    default:
      BOOST_THROW_EXCEPTION(CompilerException("Internal compiler error: type " +
                                              expressionKindToString(node->kind) +
                                              " should never appear in an argument list."));
  }
}

Compiler::Results Compiler::evaluateArrayAccess(const ExprPtr& node, const Scope& scope) {
  auto result = shape::empty();
  if (!node || node->children.size() != 2) return result;
  const Results base = evaluate(node->children[0], scope);
  const Results index = evaluate(node->children[1], scope);
  if (!operand::isWave(base)) {
    reportError(ErrorMessages::get(13));
    return result;
  }
  if (!operand::isCompileTime(index)) {
    reportError(ErrorMessages::get(14));
    return result;
  }
  if (operand::isArg(base)) {
    // An unbound wave parameter has no samples yet; each call reads and
    // writes the wave it binds.
    result->element = shape::of(var_type::wave, value_kind::vect, Value(0u));
    result->setValue(var_type::cvar, value_kind::arg, Value(0.0));
    result->text = base->text + "[" + index->text + "]";
    return result;
  }
  const std::string name = operand::value(base).toString();
  const std::shared_ptr<Waveform> waveform = wavetable->getWaveform(name);
  if (!waveform) {
    reportError(ErrorMessages::format(228, name));
    return result;
  }
  const std::uint32_t i = operand::value(index).toUint();
  // A file's samples are read when it is first used: before it played, an
  // element was refused as out of range.
  try {
    wavetable->loadWaveform(waveform);
  } catch (const WavetableException& e) {
    reportError(e.what());
    return result;
  }
  Signal& signal = waveform->signal;
  // Must come before the size check and the read, since both look at the samples themselves. With
  // 8 samples, index 7 is accepted and 8 is refused.
  signal.expandPlaceholder();
  if (i >= signal.samples.size()) {
    reportError(ErrorMessages::get(15));
    return result;
  }
  // The element keeps index and waveform, so that the place can be found again, while the value
  // set below is just the sample as it is now.
  result->element = shape::of(var_type::wave, value_kind::vect, Value(i));
  result->element->waveform = waveform;
  result->setValue(var_type::cvar, value_kind::none, Value(signal.samples[i]));
  result->text = base->text + "[" + index->text + "]";
  return result;
}

}  // namespace qvn::korl
