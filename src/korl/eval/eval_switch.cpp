#include <optional>
#include <string>
#include <vector>

#include "korl/asm/asm_instruction.hpp"
#include "korl/common/compiler_exceptions.hpp"
#include "korl/common/error_messages.hpp"
#include "korl/eval/compiler.hpp"
#include "korl/eval/operands.hpp"
#include "korl/eval/operator_folding.hpp"

namespace qvn::korl {
namespace {

Compiler::ExprPtr switchChild(const Compiler::ExprPtr& node, std::size_t i) {
  return node && i < node->children.size() ? node->children[i] : nullptr;
}

bool isCaseLabel(const Compiler::ExprPtr& node) {
  return node && node->kind == eCOMMAND && node->command == eCASE;
}

std::vector<Compiler::ExprPtr> switchStatements(const Compiler::ExprPtr& body) {
  if (body && body->kind == eSTMTLIST) return body->children;
  return {body};
}

bool isDefault(const Compiler::Results& section) { return section->valueCount() == 0; }

bool decidedNow(const Compiler::Results& selector) {
  return selector->hasOneOfVarTypes(var_type::constType, var_type::cvar);
}

// Only the section a compile-time selector selects is live; a run-time
// switch compiles every section.
bool isLive(const Compiler::ExprPtr& label, const Compiler::Results& selector,
            const Expression* selected) {
  return !decidedNow(selector) || label.get() == selected;
}

// A section's chain of play-tree nodes, with more appended behind it.
void appendNode(EvalResults& section, const std::shared_ptr<Node>& more) {
  if (!more) return;
  if (!section.node) {
    section.node = more;
    return;
  }
  std::shared_ptr<Node> last = section.node;
  while (last->next) last = last->next;
  last->next = more;
}

}  // namespace

Compiler::Results Compiler::evaluateCaseValue(const ExprPtr& label, const Scope& switchScope,
                                              const Element& switchElement) {
  const std::int32_t link = flowGraph.openLink(switchElement, "", false);
  const Results value = evaluate(switchChild(label, 0), switchScope);
  if (!value) {
    flowGraph.setLinkLabel(link, "default");
    return shape::empty();
  }
  if (!value->hasVarType(var_type::constType)) {
    BOOST_THROW_EXCEPTION(CompilerException(ErrorMessages::get(23)));
  }
  const Value& v = operand::value(value);
  const double exact = v.toDouble();
  const std::int32_t whole = v.toInt();
  if (exact != whole) reportWarning(ErrorMessages::format(28, exact, whole));
  if (whole < 0) BOOST_THROW_EXCEPTION(CompilerException(ErrorMessages::format(27, whole)));
  flowGraph.removeElement(value->flowId);
  flowGraph.setLinkLabel(link, "case " + v.toString());
  return shape::of(var_type::constType, value_kind::none, v);
}

void Compiler::evaluateCase(const ExprPtr& label, std::vector<Results>& sections,
                            const Scope& switchScope, const Element& switchElement,
                            const Results& selector) {
  const Results section = evaluateCaseValue(label, switchScope, switchElement);
  const std::int32_t labelLine = label && label->line >= 0 ? label->line : -1;
  for (const Results& earlier : sections) {
    if (!isDefault(section) && earlier->hasVarType(var_type::constType) &&
        operand::value(earlier).toInt() == operand::value(section).toInt()) {
      reportError(ErrorMessages::format(24, operand::value(section).toInt()), labelLine);
      break;
    }
    if (isDefault(section) && isDefault(earlier)) {
      reportError(ErrorMessages::get(25), labelLine);
      break;
    }
  }
  const bool live = isLive(label, selector, selectedCase_);
  if (live && decidedNow(selector)) switchScope->caseMatched = true;
  const Results statement = evaluate(switchChild(label, 1), switchScope);
  if (statement) {
    if (live) {
      section->appendAsmList(statement->commands);
      section->node = statement->node;
    }
    section->returns = statement->returns;
  }
  sections.push_back(section);
}

std::vector<Compiler::Results> Compiler::evaluateCaseList(const ExprPtr& body,
                                                          const Scope& switchScope,
                                                          const Element& switchElement,
                                                          const Element& joinElement,
                                                          const Results& selector) {
  std::vector<Results> sections;
  // The sections a constant does not select are looked at as a dead branch
  // is: the flag sits on the scope around the switch, so that what they
  // declare in the switch's own scope keeps its value, and one region spans
  // each run of them, so that a wave declared in one statement reaches the
  // next. The selected section runs outside any region: a region would take
  // back its waves, random draws and sample-rate read.
  std::optional<ScopedLookahead> unselected;
  const auto enter = [&](const ExprPtr& label) {
    if (isLive(label, selector, selectedCase_)) {
      unselected.reset();
    } else if (!unselected) {
      unselected.emplace(*switchScope->parent.lock(), true, *wavetable);
    }
  };
  if (!body || body->kind != eSTMTLIST) {
    enter(body);
    evaluateCase(body, sections, switchScope, switchElement, selector);
    return sections;
  }
  for (std::size_t i = 0; i < body->children.size(); ++i) {
    const ExprPtr& statement = body->children[i];
    if (isCaseLabel(statement)) {
      if (i > 0) flowGraph.closeLink(joinElement, false);
      // The statements after a label share its section's liveness.
      enter(statement);
      try {
        evaluateCase(statement, sections, switchScope, switchElement, selector);
      } catch (const CompilerException& e) {
        reportError(e.what());
      }
      continue;
    }
    if (sections.empty()) {
      reportError(ErrorMessages::get(26));
      return sections;
    }
    EvalResults& section = *sections.back();
    // A section returns once any of its statements returns; what follows
    // never runs, as in a statement list. Requiring every statement to
    // return lost the value of a return placed after other statements.
    if (section.returns) continue;
    const Results more = evaluate(statement, switchScope);
    if (!more) continue;
    section.appendAsmList(more->commands);
    appendNode(section, more->node);
    section.returns = more->returns;
  }
  return sections;
}

// The label a compile-time selector selects: the last case whose value
// equals the selector's, else the last default. Numbers compare by value
// whatever their type tags, so a folded selector (1 << 1) selects case 2,
// while case 2.5 is not selected by 2. Found before the sections are
// compiled, so that exactly this one is compiled live.
const Expression* Compiler::selectCase(const ExprPtr& body, const Scope& switchScope,
                                       const Results& selector) {
  const Value& wanted = operand::value(selector);
  const Expression* match = nullptr;
  const Expression* fallback = nullptr;
  flowGraph.suspend();
  ScopedLookahead probing(*switchScope, true, *wavetable);
  for (const ExprPtr& statement : switchStatements(body)) {
    if (!isCaseLabel(statement)) continue;
    const ExprPtr valueNode = switchChild(statement, 0);
    if (!valueNode) {
      fallback = statement.get();
      continue;
    }
    try {
      const Results value = evaluate(valueNode, switchScope);
      if (value && value->hasVarType(var_type::constType) &&
          compileTimeEqual(operand::value(value), wanted)) {
        match = statement.get();
      }
    } catch (const CompilerException&) {
      // The label is refused when its section is compiled.
    }
  }
  flowGraph.resume();
  return match ? match : fallback;
}

Compiler::Results Compiler::evaluateSwitch(const ExprPtr& node, const Scope& scope) {
  auto result = shape::empty();
  const Scope switchScope = scope->createChild("switch");
  const Results selector = evaluate(switchChild(node, 0), switchScope);
  if (!selector) {
    reportError(ErrorMessages::format(38, "switch"));
    return result;
  }
  result->text = "switch (" + selector->text + ")";
  const Element cond(element_type::cond, result->text, scope->name, currentLine);
  flowGraph.addElement(cond);
  flowGraph.closeLink(cond, false);
  const Element join(element_type::join, "", "global", 0);
  const ExprPtr body = switchChild(node, 1);
  if (selector->hasVarType(var_type::var)) {
    switchScope->markScope(scope_kind::Branch);
    if (!body) {
      reportWarning(ErrorMessages::get(209));
      return result;
    }
    const std::vector<Results> sections =
        evaluateCaseList(body, switchScope, cond, join, selector);
    flowGraph.closeLink(join, false);
    result->appendAsmList(selector->commands);
    result->setNode(selector->node);
    result->setFlowNode(cond.id);
    compileCaseChain(*result, sections, operand::reg(selector), scope);
  } else if (decidedNow(selector)) {
    if (!body) {
      reportWarning(ErrorMessages::get(209));
      return result;
    }
    const Expression* outerSelection = selectedCase_;
    selectedCase_ = selectCase(body, switchScope, selector);
    const std::vector<Results> sections =
        evaluateCaseList(body, switchScope, cond, join, selector);
    selectedCase_ = outerSelection;
    flowGraph.closeLink(join, false);
    if (selectWithConstant(*result, sections, selector, switchScope)) return result;
  } else {
    reportError(ErrorMessages::format(38, "switch"));
  }
  flowGraph.openLink(join, "", false);
  flowGraph.addElement(join);
  return result;
}

// The run-time switch: a compare chain into the sections, each of which
// waits for the trigger and jumps to the end; no fall-through.
void Compiler::compileCaseChain(EvalResults& result, const std::vector<Results>& sections,
                                std::int32_t selectorRegister, const Scope& scope) {
  const auto& a = *asmCommands;
  const AsmCommand placeholder = a.placeholderBranch();
  const std::shared_ptr<Node> branch = placeholder.node;
  result.appendAsm(placeholder);
  result.setNode(branch);
  branch->hasEmptyAlternative = true;
  const auto n = static_cast<std::int32_t>(sections.size());
  // The chain's run time, which a sequencer reads from user register 26.
  const std::int32_t counter = Resources::nextRegister();
  Commands dispatch =
      a.addi(counter, 0, (cycleCount(opcode::brz) + cycleCount(opcode::addi)) * (n + 1) - 4);
  dispatch.push_back(a.suser(counter, 26));
  result.returns = true;
  const std::string endLabel = Resources::makeLabel("end");
  const std::int32_t trigger =
      scope->getConst("AWG_WAIT_TRIGGER", true).value.toInt();
  bool defaultReturns = false;
  Commands cases;
  Commands fallback;
  const auto appendSection = [&](Commands& into, const Results& section) {
    const std::int32_t u = Resources::nextRegister();
    const Commands load = a.addi(u, 0, trigger);
    into.insert(into.end(), load.begin(), load.end());
    into.push_back(a.wtrig(u, u));
    into.insert(into.end(), section->commands.begin(), section->commands.end());
    into.push_back(a.brz(0, endLabel, true));
    branch->branches.push_back(section->node);
  };
  for (const Results& section : sections) {
    if (section->hasVarType(var_type::constType)) {
      const std::int32_t t = Resources::nextRegister();
      const std::string caseLabel = Resources::makeLabel("case");
      const Commands test =
          a.addi(t, selectorRegister, negatedImmediate(operand::value(section)));
      dispatch.insert(dispatch.end(), test.begin(), test.end());
      dispatch.push_back(a.brz(t, caseLabel, false));
      cases.push_back(a.label(caseLabel));
      appendSection(cases, section);
      result.returns = result.returns && section->returns;
    } else if (isDefault(section)) {
      branch->hasEmptyAlternative = false;
      appendSection(fallback, section);
      defaultReturns = section->returns;
    } else {
      reportError(ErrorMessages::get(23));
    }
  }
  dispatch.push_back(a.nop());
  const std::string defaultLabel = fallback.empty() ? "" : Resources::makeLabel("default");
  dispatch.push_back(a.brz(0, fallback.empty() ? endLabel : defaultLabel, false));
  dispatch.insert(dispatch.end(), cases.begin(), cases.end());
  if (!fallback.empty()) {
    dispatch.push_back(a.label(defaultLabel));
    dispatch.insert(dispatch.end(), fallback.begin(), fallback.end());
  }
  dispatch.push_back(a.label(endLabel));
  result.appendAsmList(dispatch);
  result.returns = result.returns && defaultReturns;
}

// The compile-time switch takes the selected section's commands; true when
// the switch returned from the enclosing code.
bool Compiler::selectWithConstant(EvalResults& result, const std::vector<Results>& sections,
                                  const Results& selector, const Scope& switchScope) {
  if (inFunctionDefinition) result.returns = true;
  const Value& wanted = operand::value(selector);
  Results matched;
  Results fallback;
  for (const Results& section : sections) {
    if (section->hasVarType(var_type::constType)) {
      if (compileTimeEqual(operand::value(section), wanted)) matched = section;
      result.returns = result.returns && section->returns;
    } else if (isDefault(section)) {
      fallback = section;
    }
  }
  // A selector decided while compiling still plays what the function it
  // called plays.
  if (selector->node) {
    result.appendAsmList(selector->commands);
    result.setNode(selector->node);
  }
  const Results& chosen = matched ? matched : fallback;
  if (chosen) {
    result.appendAsmList(chosen->commands);
    // A section that returns keeps its plays too.
    result.setNode(chosen->node);
    if (chosen->returns) {
      result.setValue(switchScope->getReturnValue());
      if (!inFunctionDefinition) {
        result.returns = true;
        return true;
      }
    }
  }
  if (inFunctionDefinition) result.returns = result.returns && fallback && fallback->returns;
  return false;
}

}  // namespace qvn::korl
