/*
 * Compiles if, if-else and the conditional expression along two paths chosen by the condition's
 * type. A run-time var condition puts both parts into the program, with a conditional jump, labels
 * and a placeholder node that collects the alternatives. A const or cvar condition is settled
 * during compilation, and only the chosen part's commands join the result, after any plays of the
 * condition. Beside the commands, the evaluators build the flow graph from cond, join or inst
 * elements, so the order in which links are opened, parts evaluated and links closed follows the
 * shape of the construct.
 */
#include <optional>
#include <string>

#include "korl/common/error_messages.hpp"
#include "korl/eval/compiler.hpp"
#include "korl/eval/operands.hpp"

namespace qvn::korl {
namespace {

Compiler::ExprPtr branchChild(const Compiler::ExprPtr& node, std::size_t i) {
  return node && i < node->children.size() ? node->children[i] : nullptr;
}

std::int32_t lineOrCurrent(const Compiler::ExprPtr& node, std::int32_t current) {
  return node && node->line >= 0 ? node->line : current;
}

// With isDecidedNow this sorts conditions into run-time, compile-time and the rest, which the
// evaluators report. Both dereference r, so null has to be ruled out first.
bool isRunTime(const Compiler::Results& r) { return r->hasVarType(var_type::var); }
bool isDecidedNow(const Compiler::Results& r) {
  return r->hasOneOfVarTypes(var_type::constType, var_type::cvar);
}

// A label whose commands belong to the join element of the construct.
AsmCommand joinLabel(const AsmCommands& a, const std::string& name, const Element& join) {
  AsmCommand label = a.label(name);
  label.scopeId = join.id;
  return label;
}

// The condition of an if or if-else, evaluated in its own scope, with the
// construct's cond element entered and its join element made.
struct BranchStart {
  Compiler::Results condition;
  Element cond;
  Element join;
};

// Without a condition result the error is reported here and nullopt tells the caller to return at
// once. The links out of cond are left to the caller, as their order and flags depend on the form.
std::optional<BranchStart> startBranch(Compiler& compiler, const Compiler::ExprPtr& node,
                                       const Compiler::Scope& scope, EvalResults& result,
                                       bool dropConditionElement) {
  Compiler::Results condition =
      compiler.evaluate(branchChild(node, 0), scope->createChild("if-args"));
  if (!condition) {
    compiler.reportError(ErrorMessages::format(38, "if"));
    return std::nullopt;
  }
  result.text = "if (" + condition->text + ")";
  BranchStart start{condition,
                    Element(element_type::cond, result.text, scope->name, compiler.currentLine),
                    Element(element_type::join, "", scope->name, 0)};
  if (dropConditionElement) compiler.flowGraph.removeElement(condition->flowId);
  compiler.flowGraph.closeLink(start.cond, false);
  compiler.flowGraph.addElement(start.cond);
  return start;
}

// A condition or a part decided while compiling still plays what the
// function it called plays: those commands and nodes stay in the program
// instead of being lost with the rest of its code.
void keepDecidedPlays(EvalResults& result, const Compiler::Results& decided) {
  if (!decided->node) return;
  result.appendAsmList(decided->commands);
  result.setNode(decided->node);
}

}  // namespace

// A var is tested at run time by brz on its register. A compile-time 0 gives an unconditional jump
// to label and any other number gives no command, as the code simply runs on.
Compiler::Commands Compiler::branchIfFalse(const Results& condition, const std::string& label) {
  if (!condition || condition->valueCount() == 0) return {};
  if (condition->hasVarType(var_type::var)) {
    return {asmCommands->brz(operand::reg(condition), label, false)};
  }
  if (isDecidedNow(condition)) {
    if (operand::value(condition).toInt() == 0) return {asmCommands->branch(label, false)};
    return {};
  }
  reportError(ErrorMessages::get(123));
  return {};
}

Compiler::Results Compiler::evaluateIf(const ExprPtr& node, const Scope& scope) {
  const auto& a = *asmCommands;
  auto result = shape::empty();
  const std::string endLabel = Resources::makeLabel("end");
  const auto start = startBranch(*this, node, scope, *result, true);
  if (!start) return result;
  const Results& condition = start->condition;
  const Element& cond = start->cond;
  const Element& join = start->join;
  const Scope ifScope = scope->createChild("if");
  // Both flags stay false for a run-time condition, and a decided one sets just one: a condition
  // of 1 sets taken, 0 sets never. They are then passed on with the links into join.
  bool taken = false;
  bool never = false;
  if (isRunTime(condition)) {
    flowGraph.openLink(cond, "true", false);
    result->appendAsmList(condition->commands);
    result->setNode(condition->node);
    const AsmCommand placeholder = a.placeholderBranch();
    result->appendAsm(placeholder);
    result->setNode(placeholder.node);
    // With no else there is always a way through that plays nothing, and the node has to record it
    // beside the body's branch.
    placeholder.node->hasEmptyAlternative = true;
    result->appendAsmList(branchIfFalse(condition, endLabel));
    result->setFlowNode(cond.id);
    result->appendAsm(a.label(Resources::makeLabel("if")));
    ifScope->markScope(scope_kind::Branch);
    const Results body = evaluate(branchChild(node, 1), ifScope->createChild("if-body"));
    if (body) {
      result->appendAsmList(body->commands);
      placeholder.node->branches.push_back(body->node);
    }
    // The brz above aims at this label, so it is emitted even when the body gave no result.
    result->appendAsm(joinLabel(a, endLabel, join));
  } else if (isDecidedNow(condition)) {
    keepDecidedPlays(*result, condition);
    if (operand::value(condition).toInt() != 0) {
      const Results body = evaluate(branchChild(node, 1), ifScope);
      if (body) {
        result->appendAsmList(body->commands);
        // The body surely runs here, so its value, returns flag and node become those of the if.
        // The run-time path passes on no value or returns flag, since its body may be skipped.
        result->setValue(body->getValue());
        result->returns = body->returns;
        result->setNode(body->node);
      }
      taken = true;
    } else {
      never = true;
    }
    flowGraph.openLink(cond, "true", never);
  } else {
    reportError(ErrorMessages::format(38, "if"), lineOrCurrent(branchChild(node, 0), currentLine));
  }
  flowGraph.openLink(cond, "false", false);
  flowGraph.closeLink(join, taken);
  flowGraph.closeLink(join, never);
  flowGraph.enterElement(join);
  return result;
}

Compiler::Results Compiler::evaluateIfElse(const ExprPtr& node, const Scope& scope) {
  const auto& a = *asmCommands;
  auto result = shape::empty();
  const auto start = startBranch(*this, node, scope, *result, false);
  if (!start) return result;
  const Results& condition = start->condition;
  const Element& cond = start->cond;
  const Element& join = start->join;
  if (isRunTime(condition)) {
    flowGraph.openLink(cond, "true", false);
    result->appendAsmList(condition->commands);
    const std::string ifLabel = Resources::makeLabel("if");
    const std::string elseLabel = Resources::makeLabel("else");
    const std::string endLabel = Resources::makeLabel("end");
    const AsmCommand placeholder = a.placeholderBranch();
    // The node is shared with the placeholder command, so the alternatives can be added after that
    // command has been appended.
    const std::shared_ptr<Node> branch = placeholder.node;
    result->appendAsm(placeholder);
    result->setNode(condition->node);
    result->setNode(branch);
    result->appendAsmList(branchIfFalse(condition, elseLabel));
    result->setFlowNode(cond.id);
    const Scope trueScope = scope->createChild("if-true");
    trueScope->markScope(scope_kind::Branch);
    const Results then = evaluate(branchChild(node, 1), trueScope->createChild("if-true-body"));
    flowGraph.openLink(cond, "false", false);
    const Scope falseScope = scope->createChild("if-false");
    falseScope->markScope(scope_kind::Branch);
    const Results otherwise =
        evaluate(branchChild(node, 2), falseScope->createChild("if-false-body"));
    const auto appendPath = [&](const Results& path) {
      if (path) {
        result->appendAsmList(path->commands);
        branch->branches.push_back(path->node);
      } else {
        branch->hasEmptyAlternative = true;
      }
    };
    // The order is true part, jump to end, else label, false part, end label. Without the jump a
    // true condition would run on into the else part.
    result->appendAsm(a.label(ifLabel));
    appendPath(then);
    asmCommands->line = lineOrCurrent(branchChild(node, 0), currentLine);
    result->appendAsm(a.branch(endLabel, false));
    result->appendAsm(a.label(elseLabel));
    appendPath(otherwise);
    result->appendAsm(joinLabel(a, endLabel, join));
    // One part that is missing or does not return leaves a way past the construct, so both must
    // return.
    if (then && otherwise) result->returns = then->returns && otherwise->returns;
    flowGraph.closeLink(join, false);
    flowGraph.closeLink(join, false);
  } else if (isDecidedNow(condition)) {
    keepDecidedPlays(*result, condition);
    const bool chooseThen = operand::value(condition).toInt() != 0;
    Results then;
    Results otherwise;
    if (chooseThen) {
      flowGraph.openLink(cond, "false", true);
      {
        // The block ends the lookahead's lifetime before the selected part is evaluated, which
        // must take place outside it.
        ScopedLookahead unselected(*scope, true, *wavetable);
        otherwise = evaluate(branchChild(node, 2), scope->createChild("if-false"));
      }
      flowGraph.openLink(cond, "true", false);
      then = evaluate(branchChild(node, 1), scope->createChild("if-true"));
    } else {
      flowGraph.openLink(cond, "true", true);
      {
        ScopedLookahead unselected(*scope, true, *wavetable);
        then = evaluate(branchChild(node, 1), scope->createChild("if-true"));
      }
      flowGraph.openLink(cond, "false", false);
      otherwise = evaluate(branchChild(node, 2), scope->createChild("if-false"));
    }
    const Results& chosen = chooseThen ? then : otherwise;
    if (chosen) {
      result->appendAsmList(chosen->commands);
      result->setValue(chosen->getValue());
      result->returns = chosen->returns;
      result->setNode(chosen->node);
    }
    // While a function is being defined, the condition may rest on a parameter not bound yet, so
    // the chosen part's flag is replaced: returns holds only if both parts return.
    if (inFunctionDefinition) {
      result->returns = then && otherwise && then->returns && otherwise->returns;
    }
    flowGraph.closeLink(join, false);
    flowGraph.closeLink(join, true);
  } else {
    reportError(ErrorMessages::format(38, "if"), lineOrCurrent(branchChild(node, 0), currentLine));
  }
  flowGraph.addElement(join);
  flowGraph.openLink(join, "", false);
  return result;
}

namespace {

// The value of one part of a conditional expression in register r:
// false when the part cannot be held in a register.
bool copyIntoRegister(const AsmCommands& a, EvalResults& into, const Compiler::Results& part,
                      std::int32_t r) {
  // Both parts have to end in the same register r, so even a part that already has a register is
  // copied.
  if (part->hasVarType(var_type::var)) {
    into.appendAsmList(part->commands);
    into.appendAsmList(a.addi(r, operand::reg(part), 0));
    return true;
  }
  if (isDecidedNow(part)) {
    // A const function's plays stay in front of its value.
    if (part->node) into.appendAsmList(part->commands);
    into.appendAsmList(a.addi(r, 0, operand::value(part).toInt()));
    return true;
  }
  return false;
}

std::string textOf(const Compiler::Results& r) { return r ? r->text : std::string(); }

}  // namespace

// A run-time condition needs its value in one register, so parts such as strings are refused with
// error 223. A decided condition hands on the chosen part's own type and value, which may then be
// a string or wave.
Compiler::Results Compiler::evaluateConditional(const ExprPtr& node, const Scope& scope) {
  const auto& a = *asmCommands;
  auto result = shape::empty();
  const Results condition = evaluate(branchChild(node, 0), scope);
  if (!condition) {
    reportError(ErrorMessages::get(31));
    return result;
  }
  flowGraph.removeElement(condition->flowId);
  // Each part is evaluated in a scope of its own; its element gives way to
  // the expression's.
  const auto part = [&](std::size_t child, const char* suffix) {
    Results r = evaluate(branchChild(node, child), scope->createChild(suffix));
    if (r) flowGraph.removeElement(r->flowId);
    return r;
  };
  Results then;
  Results otherwise;
  if (isRunTime(condition)) {
    const std::string elseLabel = Resources::makeLabel("else");
    const std::string endLabel = Resources::makeLabel("end");
    result->appendAsmList(condition->commands);
    result->setNode(condition->node);
    const AsmCommand placeholder = a.placeholderBranch();
    result->appendAsm(placeholder);
    result->setNode(placeholder.node);
    result->appendAsmList(branchIfFalse(condition, elseLabel));
    then = part(1, "if");
    otherwise = part(2, "else");
    // If either part has a node, both entries are pushed, with null for the part that has none, so
    // that index 0 stays the true part and index 1 the false one.
    if ((then && then->node) || (otherwise && otherwise->node)) {
      for (const Results* each : {&then, &otherwise}) {
        placeholder.node->branches.push_back(*each ? (*each)->node : nullptr);
      }
    }
    const std::int32_t r = Resources::nextRegister();
    result->setValue(var_type::var, value_kind::none, Value(), r);
    for (const Results* each : {&then, &otherwise}) {
      if (*each && !copyIntoRegister(a, *result, *each, r)) {
        reportError(ErrorMessages::format(223, operand::typeName(*each)));
        return shape::empty();
      }
      // The addresses are compared, not the results, so the jump and the else label are emitted
      // even when the true part is null; the brz above needs that label.
      if (each == &then) {
        result->appendAsm(a.branch(endLabel, false));
        result->appendAsm(a.label(elseLabel));
      }
    }
    result->appendAsm(a.label(endLabel));
    result->text = "(" + condition->text + ") ? " + textOf(then) + " : " + textOf(otherwise);
  } else if (isDecidedNow(condition)) {
    keepDecidedPlays(*result, condition);
    // Both parts keep their compile-time effects; the unselected one first.
    const bool chooseThen = operand::value(condition).toInt() != 0;
    // The chosen part goes last so that its effects prevail: for a cvar c, 1 ? (c = 2) : (c = 3)
    // sets c to 3 and then to 2.
    if (chooseThen) {
      otherwise = part(2, "else");
      then = part(1, "if");
    } else {
      then = part(1, "if");
      otherwise = part(2, "else");
    }
    const Results& chosen = chooseThen ? then : otherwise;
    if (chosen) {
      if (chosen->hasVarType(var_type::var)) {
        result->appendAsmList(chosen->commands);
        result->setNode(chosen->node);
        // A copy in a fresh register keeps the value apart from later changes to the variable it
        // was read from.
        const std::int32_t r = Resources::nextRegister();
        result->setValue(var_type::var, value_kind::none, Value(), r);
        result->appendAsmList(a.addi(r, operand::reg(chosen), 0));
      } else {
        keepDecidedPlays(*result, chosen);
        // Chosen by a parameter not bound yet, the value stays unbound too.
        const ValueKind kind =
            operand::isArg(condition) ? value_kind::arg : operand::kind(chosen);
        result->setValue(operand::type(chosen), kind, chosen->getValue());
      }
      result->text = "(" + condition->text + ") ? " + textOf(then) + " : " + textOf(otherwise);
    }
  } else {
    reportError(ErrorMessages::get(31));
  }
  // The element is made last because it takes the finished text; it stands for the whole
  // expression in place of the removed ones.
  const Element element(element_type::inst, result->text, scope->name, currentLine);
  result->setFlowNode(element.id);
  flowGraph.closeLink(element, false);
  flowGraph.enterElement(element);
  return result;
}

}  // namespace qvn::korl
