/*
 * Routes a command node to its evaluator and implements the unary operators. evaluateCommand first
 * settles in a switch the kinds that have no evaluator, then calls the others through a table of
 * member pointers indexed by the command, and turns a null result into an empty one. The unary
 * evaluators fetch their operand through unaryOperand and mostly rewrite that same result in
 * place: a run-time var gains commands and a new register, and a compile-time value is folded into
 * a const.
 */
#include <string>

#include "korl/common/compiler_exceptions.hpp"
#include "korl/eval/compiler.hpp"
#include "korl/eval/operands.hpp"

namespace qvn::korl {
namespace {

using CommandEvaluator = Compiler::Results (Compiler::*)(const Compiler::ExprPtr&,
                                                         const Compiler::Scope&);

// The evaluator of each command kind that has one, by kind.
const CommandEvaluator kCommandEvaluators[] = {
    &Compiler::evaluateIf,          // eIF
    &Compiler::evaluateIfElse,      // eIFELSE
    &Compiler::evaluateSwitch,      // eSWITCH
    nullptr,                        // eCASE
    &Compiler::evaluateFor,         // eFOR
    &Compiler::evaluateWhile,       // eWHILE
    &Compiler::evaluateDoWhile,     // eDOWHILE
    &Compiler::evaluateRepeat,      // eREPEAT
    &Compiler::evaluateConditional, // eCONDEXPR
    nullptr,                        // eCONTINUE
    nullptr,                        // eBREAK
    &Compiler::evaluateReturn,      // eRETURN
    &Compiler::evaluateNegate,      // eNEG
    nullptr,                        // ePOS
    &Compiler::evaluateInvert,      // eINV
    &Compiler::evaluateNot,         // eNOT
    nullptr,                        // eNOCMD
};
// Only the number of entries is checked. A new kind needs its entry at the same position as in the
// enum, with eNOCMD staying last.
static_assert(sizeof(kCommandEvaluators) / sizeof(kCommandEvaluators[0]) == eNOCMD + 1);

Compiler::Results orEmpty(Compiler::Results r) { return r ? r : shape::empty(); }

}  // namespace

Compiler::Results Compiler::evaluateCommand(const ExprPtr& node, const Scope& scope) {
  if (!node) return shape::empty();
  // Kinds with a null table entry must all be handled in this switch, since calling through a null
  // member pointer is undefined.
  switch (node->command) {
    case eCASE:
      BOOST_THROW_EXCEPTION(CompilerException(ErrorMessages::get(29)));
    case eCONTINUE:
    case eBREAK:
      reportError(ErrorMessages::format(208, node->command == eBREAK ? "break" : "continue"),
                  node->line);
      return shape::empty();
    case eNOCMD:
      reportError(ErrorMessages::get(33));
      return shape::empty();
    // Unary plus changes nothing, so the operand's own result is passed on.
    case ePOS:
      return orEmpty(evaluate(node->children.empty() ? nullptr : node->children.front(), scope));
    default:
      break;
  }
  // Keeps the index inside the table, whose last entry is eNOCMD.
  if (node->command < 0 || node->command > eNOCMD) return shape::empty();
  return orEmpty((this->*kCommandEvaluators[node->command])(node, scope));
}

namespace {

Compiler::ExprPtr firstChild(const Compiler::ExprPtr& node) {
  return node && !node->children.empty() ? node->children.front() : nullptr;
}

// The evaluated operand of a unary operator; a missing one is reported with
// the operator's message.
Compiler::Results unaryOperand(Compiler& compiler, const Compiler::ExprPtr& node,
                               const Compiler::Scope& scope, int errorId) {
  // The null is returned after the report, and the callers turn it into an empty result.
  Compiler::Results x = compiler.evaluate(firstChild(node), scope);
  if (!x) compiler.reportError(ErrorMessages::format(errorId, "none"));
  return x;
}

// A value made from a parameter that is not bound yet (a body checked at
// its definition) stays unbound, as under the binary operators: builtins
// check it at each call, not the placeholder 0 the parameter reads.
ValueKind compileTimeKind(const Compiler::Results& x) {
  return operand::isArg(x) ? value_kind::arg : value_kind::none;
}

}  // namespace

Compiler::Results Compiler::evaluateNegate(const ExprPtr& node, const Scope& scope) {
  const Results x = unaryOperand(*this, node, scope, 121);
  if (!x) return shape::empty();
  const VarType type = operand::type(x);
  if (type == var_type::var) {
    // Starting from 0, subr takes x away: 5 becomes 0 - 5 = -5. The operand's register is read
    // before setValue replaces it with reg, and the variable itself stays unchanged.
    const std::int32_t reg = Resources::nextRegister();
    x->appendAsm(asmCommands->loadZero(reg));
    x->appendAsm(asmCommands->subr(reg, operand::reg(x)));
    x->setValue(var_type::var, value_kind::none, Value(), reg);
  } else if (operand::isCompileTime(type)) {
    x->setValue(var_type::constType, compileTimeKind(x), Value(-operand::value(x).toDouble()));
    // The text quotes the call in the waveform index: the sign belongs to it.
    x->text = "-" + x->text;
  } else if (type == var_type::wave) {
    return scaleWaveByInt(-1, x);
  } else {
    reportError(ErrorMessages::format(121, varTypeToString(type)));
  }
  return x;
}

Compiler::Results Compiler::evaluateInvert(const ExprPtr& node, const Scope& scope) {
  const Results x = unaryOperand(*this, node, scope, 116);
  if (!x) return shape::empty();
  const VarType type = operand::type(x);
  if (type == var_type::var) {
    // -1 - x is the complement of x.
    const std::int32_t reg = Resources::nextRegister();
    // For x = 5 this gives -1 - 5 = -6, the bit pattern of ~5.
    x->appendAsmList(asmCommands->addi(reg, 0, -1));
    x->appendAsm(asmCommands->subr(reg, operand::reg(x)));
    x->setValue(var_type::var, value_kind::none, Value(), reg);
  } else if (operand::isCompileTime(type)) {
    // The inverted value is kept unsigned: 5 becomes 4294967290, the same 32 bits as the run-time
    // -6.
    x->setValue(var_type::constType, compileTimeKind(x),
                Value(static_cast<std::uint32_t>(~operand::value(x).toUint())));
  } else {
    reportError(ErrorMessages::format(116, varTypeToString(type)));
  }
  return x;
}

Compiler::Results Compiler::evaluateNot(const ExprPtr& node, const Scope& scope) {
  const Results x = unaryOperand(*this, node, scope, 131);
  if (!x) return shape::empty();
  const VarType type = operand::type(x);
  const auto& a = *asmCommands;
  if (type == var_type::var) {
    // The new register starts at 0. A nonzero x takes the branch to end and keeps 0; x = 0 jumps
    // to the label in zero, where the register becomes 1.
    const std::int32_t reg = Resources::nextRegister();
    const std::string zero = Resources::makeLabel("nzero");
    const std::string end = Resources::makeLabel("end");
    x->appendAsm(a.loadZero(reg));
    x->appendAsm(a.brz(operand::reg(x), zero, false));
    x->appendAsm(a.branch(end, false));
    x->appendAsm(a.label(zero));
    x->appendAsm(a.loadOne(reg));
    x->appendAsm(a.label(end));
    x->setValue(var_type::var, value_kind::none, Value(), reg);
  } else if (operand::isCompileTime(type)) {
    x->setValue(var_type::constType, compileTimeKind(x),
                Value(std::int32_t{operand::value(x).toInt() == 0 ? 1 : 0}));
  } else if (type == var_type::string || type == var_type::wave) {
    // Only emptiness counts for text: an empty string gives 1 and any other gives 0, whatever
    // digits it holds.
    x->setValue(var_type::constType, compileTimeKind(x),
                Value(std::int32_t{operand::value(x).toString().empty() ? 1 : 0}));
  } else {
    reportError(ErrorMessages::format(131, varTypeToString(type)));
  }
  return x;
}

}  // namespace qvn::korl
