/*
 * Evaluates comparisons, truth conversion and the logical operators on operands that were
 * evaluated before. A comparison starts from the commands of both operands and then picks a case
 * by their kinds. With a register on at least one side and a register or constant on the other, it
 * emits a difference and hands it to comparisonTail; two compile-time operands are folded without
 * a branch; other pairs are reported as message 143. Greater and less share compareOrdered, which
 * gets the operands both in source order and as larger and smaller. The logical operators reduce
 * each side to 0 or 1 through toBoolean before they work on bits.
 */
#include <string>

#include "korl/eval/compiler.hpp"
#include "korl/eval/operands.hpp"
#include "korl/eval/operator_folding.hpp"

namespace qvn::korl {

// Only "brz" and "brgz" branch on a register, so every run-time comparison
// ends in one of two tails that leave 1 or 0 in a fresh register Q: the
// "true" tail sets 1 when the branch on `tested` is taken, the "false" tail
// 0.
Compiler::Results Compiler::comparisonTail(Results result, std::int32_t tested, bool greater,
                                           bool trueWhenTaken) {
  const auto& a = *asmCommands;
  const std::string label = Resources::makeLabel(trueWhenTaken ? "true" : "false");
  const std::int32_t q = Resources::nextRegister();
  // Loaded before the branch, because a taken branch jumps past the second load to the label. With
  // trueWhenTaken set and brz, a `tested` of 0 keeps this 1, while a `tested` of 3 falls through
  // and the second load makes q 0.
  result->appendAsm(trueWhenTaken ? a.loadOne(q) : a.loadZero(q));
  result->appendAsm(greater ? a.brgz(tested, label, false) : a.brz(tested, label, false));
  result->appendAsm(trueWhenTaken ? a.loadZero(q) : a.loadOne(q));
  result->appendAsm(a.label(label));
  result->setValue(var_type::var, value_kind::boolean, Value(std::int32_t{0}), q);
  return result;
}

namespace {

// A truth value folded from a parameter that is not bound yet (a body
// checked where it is defined) stays unbound, as under the arithmetic
// operators: builtins check it at each call, not the placeholder's truth.
ValueKind foldedKind(ValueKind kind, const Compiler::Results& left,
                     const Compiler::Results& right = nullptr) {
  return operand::isArg(left) || operand::isArg(right) ? value_kind::arg : kind;
}

// The commands of both operands, left first, that every comparison starts
// with.
Compiler::Results comparisonStart(const Compiler::Results& left, const Compiler::Results& right) {
  auto result = shape::empty();
  operand::appendCommands(*result, left);
  operand::appendCommands(*result, right);
  return result;
}

}  // namespace

Compiler::Results Compiler::compareEqual(const Results& left, const Results& right,
                                         const Scope& scope) {
  (void)scope;
  const auto& a = *asmCommands;
  auto result = comparisonStart(left, right);
  if (operand::isVar(left) && operand::isCompileTime(right)) {
    const std::int32_t t = Resources::nextRegister();
    const Value& c = operand::value(right);
    const double wide = c.toDouble();
    if (wide > 2147483647.0 && wide < 4294967295.0) {
      // Beyond the signed immediate: compare with the loaded bit pattern.
      result->appendAsmList(a.addi(t, operand::reg(left), 0));
      const std::int32_t u = Resources::nextRegister();
      result->appendAsmList(a.addi(u, 0, c.toInt()));
      // subr works in place on its first register, hence the copy of the operand in t: the
      // variable's own register must keep its value.
      result->appendAsm(a.subr(t, u));
    } else {
      // x == 5 becomes t = x - 5, which is zero just when x is 5, so the branch on zero is the
      // true case.
      result->appendAsmList(a.addi(t, operand::reg(left), negatedImmediate(c)));
    }
    return comparisonTail(result, t, false, true);
  }
  if (operand::isCompileTime(left) && operand::isVar(right)) {
    const std::int32_t t = Resources::nextRegister();
    result->appendAsmList(a.addi(t, operand::reg(right), negatedImmediate(operand::value(left))));
    return comparisonTail(result, t, false, true);
  }
  if (operand::isVar(left) && operand::isVar(right)) {
    const std::int32_t t = Resources::nextRegister();
    result->appendAsmList(a.addi(t, operand::reg(left), 0));
    result->appendAsm(a.subr(t, operand::reg(right)));
    return comparisonTail(result, t, false, true);
  }
  if (operand::isCompileTime(left) && operand::isCompileTime(right)) {
    // The folded result is a cvar even for two const operands, unlike in compareOrdered, which
    // combines the operand types.
    result->setValue(var_type::cvar, foldedKind(value_kind::boolean, left, right),
                     shape::truth(compileTimeEqual(operand::value(left), operand::value(right))));
    return result;
  }
  reportError(operand::typesMessage(143, left, right));
  return result;
}

Compiler::Results Compiler::compareGreater(const Results& left, const Results& right,
                                           const Scope& scope) {
  (void)scope;
  return compareOrdered(left, right, left, right);
}

// a < b is b > a, except that the commands and the message keep the source
// order.
Compiler::Results Compiler::compareLess(const Results& left, const Results& right,
                                        const Scope& scope) {
  (void)scope;
  return compareOrdered(left, right, right, left);
}

// larger > smaller, where larger and smaller are left and right in some
// order.
Compiler::Results Compiler::compareOrdered(const Results& left, const Results& right,
                                           const Results& larger, const Results& smaller) {
  const auto& a = *asmCommands;
  auto result = comparisonStart(left, right);
  // For x > 5 the value tested is x - 5: x = 6 gives 1 and takes the branch, x = 5 gives 0 and
  // falls through to the load of 0.
  if (operand::isVar(larger) && operand::isCompileTime(smaller)) {
    const std::int32_t t = Resources::nextRegister();
    result->appendAsmList(
        a.addi(t, operand::reg(larger), negatedImmediate(operand::value(smaller))));
    return comparisonTail(result, t, true, true);
  }
  if (operand::isCompileTime(larger) && operand::isVar(smaller)) {
    // y + 1 - c > 0 exactly when y >= c, that is when c > y is false.
    const std::int32_t t = Resources::nextRegister();
    result->appendAsmList(
        a.addi(t, operand::reg(smaller), offsetImmediate(operand::value(larger))));
    // The branch proves the opposite here, so the tail is the "false" one. For 5 > y the tested
    // value is y - 4: y = 5 gives 1, the branch is taken and q stays 0; y = 4 gives 0 and q
    // becomes 1.
    return comparisonTail(result, t, true, false);
  }
  if (operand::isVar(larger) && operand::isVar(smaller)) {
    const std::int32_t t = Resources::nextRegister();
    result->appendAsmList(a.addi(t, operand::reg(larger), 0));
    result->appendAsm(a.subr(t, operand::reg(smaller)));
    return comparisonTail(result, t, true, true);
  }
  if (operand::isCompileTime(larger) && operand::isCompileTime(smaller)) {
    result->setValue(combineVarTypes(operand::type(left), operand::type(right)),
                     foldedKind(value_kind::boolean, left, right),
                     shape::truth(operand::value(larger).toDouble() >
                                  operand::value(smaller).toDouble()));
    return result;
  }
  reportError(operand::typesMessage(143, left, right));
  return result;
}

// A subject that already is a truth value comes back as the same shared object, not a copy, so
// writing to the answer also changes the operand; logicalNegate does this. Other subjects get a
// new result that starts with their commands.
Compiler::Results Compiler::toBoolean(const Results& subject, const Scope& scope) {
  (void)scope;
  if (!subject) return shape::empty();
  if (operand::isTruthValue(subject)) return subject;
  auto result = shape::empty();
  operand::appendCommands(*result, subject);
  const VarType type = operand::type(subject);
  if (type == var_type::var) {
    const auto& a = *asmCommands;
    const std::int32_t q = Resources::nextRegister();
    const std::string label = Resources::makeLabel("bool");
    // q starts at 0 and brz skips the 1 when the subject is zero: a register holding 7 leaves 1,
    // one holding 0 leaves 0.
    result->appendAsm(a.loadZero(q));
    result->appendAsm(a.brz(operand::reg(subject), label, false));
    result->appendAsm(a.loadOne(q));
    result->appendAsm(a.label(label));
    result->setValue(var_type::var, value_kind::boolean, Value(), q);
  } else if (operand::isCompileTime(type)) {
    result->setValue(type, foldedKind(value_kind::none, subject),
                     shape::truth(operand::value(subject).toInt() != 0));
  } else if (type == var_type::string) {
    result->setValue(var_type::constType, foldedKind(value_kind::none, subject),
                     shape::truth(!operand::value(subject).toString().empty()));
  } else {
    reportError(ErrorMessages::format(17, operand::typeName(subject)));
  }
  return result;
}

Compiler::Results Compiler::logicalNegate(const Results& subject, const Scope& scope) {
  if (!subject) return shape::empty();
  Results x = operand::isTruthValue(subject) ? subject : toBoolean(subject, scope);
  const VarType type = operand::type(x);
  if (type == var_type::var) {
    // For x in {0, 1}, xnor with -2 leaves 1 - x.
    const std::int32_t q = Resources::nextRegister();
    // -2 has every bit set but the lowest: 1 xor -2 is -1, whose complement is 0, and 0 xor -2 is
    // -2, whose complement is 1.
    x->appendAsmList(asmCommands->xnori(q, operand::reg(x), -2));
    x->setValue(var_type::var, value_kind::none, Value(), q);
  } else if (operand::isCompileTime(type)) {
    // The xor swaps 0 and 1 but negates no other number, an unreduced 4 would become 5, so x has
    // to be a truth value by now.
    x->setValue(type, foldedKind(value_kind::none, x),
                Value(std::int32_t{operand::value(x).toInt() ^ 1}));
  } else {
    reportError(ErrorMessages::format(16, operand::typeName(x)));
  }
  return x;
}

Compiler::Results Compiler::logicalAnd(const Results& left, const Results& right,
                                       const Scope& scope) {
  // Both sides must be 0 or 1 before the bitwise step: 2 & 1 is 0, though both are true, while the
  // reduced 1 & 1 is 1. Both operands were evaluated before this call, so nothing is
  // short-circuited here.
  const Results l = operand::isTruthValue(left) ? left : toBoolean(left, scope);
  const Results r = operand::isTruthValue(right) ? right : toBoolean(right, scope);
  return evaluateBitAnd(l, r, scope);
}

Compiler::Results Compiler::logicalOr(const Results& left, const Results& right,
                                      const Scope& scope) {
  const Results l = operand::isTruthValue(left) ? left : toBoolean(left, scope);
  const Results r = operand::isTruthValue(right) ? right : toBoolean(right, scope);
  return evaluateBitOr(l, r, scope);
}

}  // namespace qvn::korl
