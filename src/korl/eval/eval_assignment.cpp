/*
 * Evaluates assignments, increments and decrements by operand type: a run-time var gets register
 * commands, while const, cvar, string and wave targets are changed in the scope during
 * compilation. evaluateAssignment finds the target and its name, assignTo takes the first branch
 * that fits the pair of types, and a number aimed at a wave element goes on to writeSample.
 * incrementBy serves both step operators, which differ in the sign of the step. Mismatches and
 * refused writes are reported and still give the caller a result object, so evaluation can
 * continue.
 */
#include <string>

#include "korl/common/compiler_exceptions.hpp"
#include "korl/eval/compiler.hpp"
#include "korl/eval/operands.hpp"
#include "korl/waves/wavetable.hpp"

namespace qvn::korl {
namespace {

// The name the assignment writes: the target variable, or the wave whose
// element is the target.
std::string assignedName(const Compiler::ExprPtr& node) {
  if (!node || node->children.empty() || !node->children.front()) return {};
  const Compiler::ExprPtr& target = node->children.front();
  // For an indexed target such as w[3] the name is that of the first child, w, because it is the
  // wave variable that writeSample may have to rebind.
  if (target->kind == eARRAY && !target->children.empty() && target->children.front()) {
    return target->children.front()->text;
  }
  return target->text;
}

}  // namespace

Compiler::Results Compiler::evaluateAssignment(const Results& left, const Results& right,
                                               const ExprPtr& node, const Scope& scope) {
  // An element on the left result takes the place of the result itself, so w[i] is judged by its
  // element's type and kind.
  const Results target = left && left->element ? left->element : left;
  const std::string name = assignedName(node);
  try {
    return assignTo(target, right, name, scope);
  } catch (const ResourcesException& e) {
    reportError(e.what());
    auto result = shape::empty();
    if (operand::type(right) != var_type::notype) {
      result->setValue(operand::type(right), operand::kind(right), operand::value(right));
    }
    return result;
  }
}

Compiler::Results Compiler::assignTo(const Results& target, const Results& value,
                                     const std::string& name, const Scope& scope) {
  const auto& a = *asmCommands;
  const VarType to = operand::type(target);
  const VarType from = operand::type(value);
  const auto rejected = [&](const std::string& valueType, const std::string& targetType) {
    reportError(ErrorMessages::format(136, valueType, targetType));
    return shape::empty();
  };
  // The var's own register x receives the value: a var source runs its commands first and is then
  // copied by adding 0, while a compile-time source is added to register 0, which reads as zero.
  if (to == var_type::var && (operand::isCompileTime(from) || from == var_type::var)) {
    scope->markVarInitialised(name);
    auto result = shape::empty();
    const std::int32_t x = operand::reg(target);
    if (from == var_type::var) {
      operand::appendCommands(*result, value);
      result->appendAsmList(a.addi(x, operand::reg(value), 0));
    } else {
      result->appendAsmList(a.addiValue(x, 0, operand::value(value)));
    }
    const AsmCommand placeholder = a.placeholderSetVar(x);
    result->appendAsm(placeholder);
    result->node = placeholder.node;
    return result;
  }
  const ValueKind kind = operand::kind(value);
  if (to == var_type::constType && operand::isCompileTime(from)) {
    scope->setConst(name, operand::value(value).toDouble(), kind, false);
    return shape::of(var_type::constType, kind, operand::value(value));
  }
  if (to == var_type::cvar && operand::isCompileTime(from)) {
    scope->setCvar(name, operand::value(value).toDouble(), kind);
    return shape::of(var_type::cvar, kind, operand::value(value));
  }
  if (to == var_type::string && from == var_type::string) {
    scope->setString(name, operand::value(value).toString(), kind);
    return shape::of(var_type::string, kind, operand::value(value));
  }
  // Both w and w[i] have type wave; the kind vect marks the element and alone tells the two
  // targets apart below.
  const bool toElement = operand::kind(target) == value_kind::vect;
  if (to == var_type::wave && from == var_type::string) {
    if (toElement) return rejected("string", "const");
    // An arg string comes from a parameter not bound yet, so there is no name to look up; a new
    // empty waveform stands in and the result stays arg.
    if (kind == value_kind::arg) {
      const auto waveform = wavetable->newEmptyWaveform(name);
      scope->setWave(name, waveform->name, value_kind::none);
      return shape::of(var_type::wave, value_kind::arg, Value(waveform->name));
    }
    const std::string waveName = operand::value(value).toString();
    if (!wavetable->hasWaveform(waveName)) {
      reportError(ErrorMessages::format(228, waveName));
      return shape::empty();
    }
    scope->setWave(name, waveName, kind);
    return shape::of(var_type::wave, kind, operand::value(value));
  }
  if (to == var_type::wave && from == var_type::wave) {
    if (toElement) return rejected("wave", "const");
    if (kind == value_kind::vect) return rejected("const", "wave");
    scope->setWave(name, operand::value(value).toString(), kind);
    return shape::of(var_type::wave, kind, operand::value(value));
  }
  if (to == var_type::wave && operand::isCompileTime(from)) {
    if (!toElement) return rejected(operand::typeName(value), operand::typeName(target));
    writeSample(target, value, name, scope);
    return shape::empty();
  }
  if (to != var_type::notype && from != var_type::notype) {
    return rejected(operand::typeName(value), operand::typeName(target));
  }
  return shape::empty();
}

// A waveform that several uses share is copied before the write, so that
// only this wave variable sees the new sample.
void Compiler::writeSample(const Results& element, const Results& value, const std::string& name,
                           const Scope& scope) {
  std::shared_ptr<Waveform> waveform = element->waveform;
  if (!waveform) return;  // an element of an unbound wave parameter
  // Rebinding the name is what makes the variable see the copy. With useCount 2 the old waveform
  // drops to 1; with useCount 1 the copy is skipped.
  if (waveform->useCount >= 2) {
    const std::shared_ptr<Waveform> copy = wavetable->copyWaveform(waveform);
    waveform->useCount -= 1;
    scope->setWave(name, copy->name, operand::kind(value));
    waveform = copy;
  }
  const auto i = static_cast<std::size_t>(operand::value(element).toInt());
  Signal& signal = waveform->signal;
  signal.expandPlaceholder();
  // The index is checked against the expanded samples, so expansion has to come first; -1 turns
  // into the largest size_t and at() throws std::out_of_range.
  signal.samples.at(i) = operand::value(value).toDouble();
  if (i < signal.markers.size()) signal.markers[i] = 0;
  waveform->modified = true;
}

Compiler::Results Compiler::evaluateIncrement(const Results& left, const Results& right,
                                              const Scope& scope) {
  return incrementBy(left, right, scope, 1);
}

Compiler::Results Compiler::evaluateDecrement(const Results& left, const Results& right,
                                              const Scope& scope) {
  return incrementBy(left, right, scope, -1);
}

// The side of the operand picks the value: left is postfix and yields the old value, right is
// prefix and yields the new one. With by = 1 and a value of 5, they give 5 and 6, and the variable
// holds 6 both times.
Compiler::Results Compiler::incrementBy(const Results& left, const Results& right,
                                        const Scope& scope, std::int32_t by) {
  const auto& a = *asmCommands;
  const int errorId = by > 0 ? 108 : 109;
  const auto refused = [&](const Results& x) {
    reportError(ErrorMessages::format(errorId, operand::typeName(x), x->text));
  };
  if (operand::isVar(left)) {
    auto result = shape::empty();
    operand::appendCommands(*result, left);
    const std::int32_t r = Resources::nextRegister();
    const std::int32_t x = operand::reg(left);
    result->setValue(var_type::var, value_kind::none, Value(), r);
    // The copy into r must precede the step, or the postfix result would be the new value.
    result->appendAsmList(a.addi(r, x, 0));
    result->appendAsmList(a.addi(x, x, by));
    return result;
  }
  if (operand::isVar(right)) {
    auto result = shape::empty();
    operand::appendCommands(*result, right);
    const std::int32_t y = operand::reg(right);
    result->setValue(var_type::var, value_kind::none, Value(), y);
    result->appendAsmList(a.addi(y, y, by));
    return result;
  }
  if (operand::type(left) == var_type::cvar) {
    const double v = operand::value(left).toDouble();
    auto result = shape::of(var_type::cvar, value_kind::none, Value(v));
    try {
      scope->setCvar(left->text, v + by, value_kind::none);
    } catch (const ResourcesException&) {
      refused(left);
    }
    return result;
  }
  if (operand::type(right) == var_type::cvar) {
    const double v = operand::value(right).toDouble() + by;
    try {
      scope->setCvar(right->text, v, value_kind::none);
    } catch (const ResourcesException&) {
      refused(right);
      // The new value was not stored, so an empty result is returned, unlike the postfix case
      // above, which still has the old value to give.
      return shape::empty();
    }
    return shape::of(var_type::cvar, value_kind::none, Value(v));
  }
  if (operand::type(left) != var_type::notype) {
    refused(left);
  } else if (operand::type(right) != var_type::notype) {
    refused(right);
  }
  return shape::empty();
}

}  // namespace qvn::korl
