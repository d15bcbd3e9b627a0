#include <memory>
#include <string>

#include "korl/common/error_messages.hpp"
#include "korl/common/state_changes.hpp"
#include "korl/eval/compiler.hpp"
#include "korl/eval/operands.hpp"

namespace qvn::korl {
namespace {

constexpr int kLoopArgument = 38;
constexpr int kUnrollTooLong = 120;
constexpr int kNoBranchArgument = 123;
constexpr int kNegativeRepeat = 180;

Compiler::ExprPtr loopPart(const Compiler::ExprPtr& node, std::size_t i) {
  return node && i < node->children.size() ? node->children[i] : nullptr;
}

Node* lastOfLoopChain(Node* first) {
  while (first->next) first = first->next.get();
  return first;
}

// Decided while compiling: the loop is unrolled.
bool unrollsOn(const Compiler::Results& condition) {
  return condition->hasVarType(var_type::cvar);
}

AsmCommand loopPlaceholder(const AsmCommands& a, EvalResults& result, bool bodyAlwaysRuns) {
  AsmCommand placeholder = a.placeholderLoop();
  placeholder.node->bodyAlwaysRuns = bodyAlwaysRuns;
  result.node = placeholder.node;
  return placeholder;
}

// Whether the copy just made leaves the next one to do exactly the same:
// it changed no compile-time value of the loop's scope or of one around it
// (nor the random engine), and the condition still holds. Such a loop can
// only end at the unroll limit.
bool repeatsItself(const state_changes::Window& copy, const Compiler::Scope& loopScope,
                   bool conditionHolds) {
  return conditionHolds && copy.oldestChanged() > loopScope->serial;
}

// The copies of an unrolled body, appended to the loop's result one after
// another with their play-tree nodes in one chain. At its end the flow graph
// records again and the result takes the chain and the last copy's return.
// refusals counts the loops refused for their length; refusalsBefore is its
// value before the loop's first copy was evaluated.
class UnrolledCopies {
 public:
  UnrolledCopies(FlowGraph& flow, EvalResults& result, const Compiler::Scope& loopScope,
                 const std::uint64_t& refusals, std::uint64_t refusalsBefore)
      : flow_(flow),
        result_(result),
        loopScope_(loopScope),
        refusals_(refusals),
        refusalsBefore_(refusalsBefore) {}
  ~UnrolledCopies() {
    if (suspended_) flow_.resume();
    if (refusals_ != refusalsBefore_) {
      // The program is refused: nothing will read the copies, and a program
      // with many such loops must not hold them all until the compile ends.
      std::vector<AsmCommand>().swap(result_.commands);
      std::vector<std::shared_ptr<Resources>>().swap(loopScope_->children);
      start_ = nullptr;
    }
    result_.node = start_;
    result_.returns = last_ && last_->returns;
  }
  UnrolledCopies(const UnrolledCopies&) = delete;
  UnrolledCopies& operator=(const UnrolledCopies&) = delete;

  // False when the copy returned, or when a loop inside it was refused for
  // its length: the program is refused, and each further copy would unroll
  // that loop again to its limit. No copy may follow.
  bool add(const Compiler::Results& copy, bool appendCommands = true) {
    ++count_;
    last_ = copy;
    if (!copy) return refusals_ == refusalsBefore_;
    // Every node-bearing copy joins the chain, also behind a copy without
    // nodes, so that no play of a later copy falls out of the play tree.
    if (copy->node) {
      if (tail_) {
        tail_->next = copy->node;
      } else {
        start_ = copy->node;
      }
      tail_ = lastOfLoopChain(copy->node.get());
    }
    if (appendCommands) result_.appendAsmList(copy->commands);
    if (copy->returns) {
      result_.setValue(copy->getValue());
      return false;
    }
    return refusals_ == refusalsBefore_;
  }

  // The flow graph records the first copy only.
  void suspendFlow() {
    if (suspended_) return;
    flow_.suspend();
    suspended_ = true;
  }

  std::uint64_t count() const { return count_; }

 private:
  FlowGraph& flow_;
  EvalResults& result_;
  const Compiler::Scope loopScope_;
  const std::uint64_t& refusals_;
  const std::uint64_t refusalsBefore_;
  Compiler::Results last_;
  std::shared_ptr<Node> start_;
  Node* tail_ = nullptr;
  std::uint64_t count_ = 0;
  bool suspended_ = false;
};

}  // namespace

void attachLoopHead(const std::shared_ptr<Node>& loop, const std::shared_ptr<Node>& node) {
  if (!loop || !node) return;
  if (!loop->loopBody) {
    loop->loopBody = node;
    node->asmID = loop->asmID;
    return;
  }
  Node* last = lastOfLoopChain(loop->loopBody.get());
  node->asmID = last->asmID;
  last->next = node;
}

void attachLoopBody(const std::shared_ptr<Node>& loop, const std::shared_ptr<Node>& node) {
  if (!loop || !node) return;
  if (!loop->loopBody) {
    loop->loopBody = node;
    return;
  }
  lastOfLoopChain(loop->loopBody.get())->next = node;
}

Compiler::Commands Compiler::branchIfTrue(const Results& condition, const std::string& label) {
  if (!condition || condition->valueCount() == 0) return {};
  if (condition->hasVarType(var_type::var)) {
    return {asmCommands->brnz(operand::reg(condition), label, false)};
  }
  if (condition->hasOneOfVarTypes(var_type::constType, var_type::cvar)) {
    if (operand::value(condition).toInt() != 0) return {asmCommands->branch(label, false)};
    return {};
  }
  reportError(ErrorMessages::get(kNoBranchArgument));
  return {};
}

bool Compiler::unrollLimitPassed(std::uint64_t copies, std::uint64_t uncounted) {
  if (copies - uncounted <= config.maxUnrollIterations) return false;
  refuseUnrolling();
  return true;
}

void Compiler::refuseUnrolling(std::int32_t line) {
  reportError(ErrorMessages::get(kUnrollTooLong), line);
  ++unrollRefusals_;
}

bool Compiler::unrolledConditionFails(const Results& condition, const char* loop,
                                      std::int32_t line, std::uint64_t copies,
                                      std::uint64_t uncounted) {
  if (!condition) {
    reportError(ErrorMessages::format(kLoopArgument, loop), line);
    return true;
  }
  return unrollLimitPassed(copies, uncounted);
}

Compiler::Results Compiler::evaluateWhile(const ExprPtr& node, const Scope& scope) {
  const std::uint64_t refusalsBefore = unrollRefusals_;
  const auto& a = *asmCommands;
  auto result = shape::empty();
  const Scope loopScope = scope->createChild("while");
  const ExprPtr conditionNode = loopPart(node, 0);
  const Results condition = evaluate(conditionNode, loopScope);
  if (!condition) {
    reportError(ErrorMessages::format(kLoopArgument, "while"));
    return result;
  }
  const std::string whileLabel = Resources::makeLabel("while");
  result->appendAsm(a.label(whileLabel));
  result->appendAsmList(condition->commands);
  result->text = "while (" + condition->text + ")";
  const Element cond(element_type::cond, result->text, scope->name, currentLine);
  flowGraph.addElement(cond);
  flowGraph.closeLink(cond, false);
  flowGraph.openLink(cond, "true", false);

  if (unrollsOn(condition)) {
    UnrolledCopies copies(flowGraph, *result, loopScope, unrollRefusals_, refusalsBefore);
    for (Results latest = condition; latest->getValue().toInt() != 0;) {
      const state_changes::Window copy;
      if (!copies.add(evaluate(loopPart(node, 1), loopScope->createChild("unroll")))) break;
      latest = evaluate(conditionNode, loopScope);
      if (unrolledConditionFails(latest, "while", conditionNode->line, copies.count(), 1)) {
        return result;
      }
      if (repeatsItself(copy, loopScope, latest->getValue().toInt() != 0)) {
        refuseUnrolling();
        return result;
      }
      copies.suspendFlow();
    }
  } else {
    const std::string loopLabel = Resources::makeLabel("loop");
    const std::string endLabel = Resources::makeLabel("end");
    const Commands exit = branchIfFalse(condition, endLabel);
    result->appendAsmList(exit);
    result->setFlowNode(cond.id);
    result->appendAsm(loopPlaceholder(a, *result, exit.empty()));
    result->appendAsm(a.label(loopLabel));
    loopScope->markScope(scope_kind::Loop);
    const Results body = evaluate(loopPart(node, 1), loopScope->createChild("while-body"));
    operand::appendCommands(*result, body);
    result->appendAsm(a.branch(whileLabel, false));
    result->appendAsm(a.label(endLabel));
    attachLoopHead(result->node, condition->node);
    if (body) attachLoopBody(result->node, body->node);
    result->returns = body && body->returns;
  }
  flowGraph.closeLink(cond, false);
  flowGraph.openLink(cond, "false", false);
  return result;
}

Compiler::Results Compiler::evaluateDoWhile(const ExprPtr& node, const Scope& scope) {
  const std::uint64_t refusalsBefore = unrollRefusals_;
  const auto& a = *asmCommands;
  auto result = shape::empty();
  const std::string doLabel = Resources::makeLabel("do");
  const std::string whileLabel = Resources::makeLabel("while");
  const std::string endLabel = Resources::makeLabel("end");
  result->appendAsm(a.label(doLabel));
  const Element entry(element_type::inst, "do", scope->name, currentLine);
  flowGraph.closeLink(entry, false);
  flowGraph.enterElement(entry);

  const Scope loopScope = scope->createChild("dowhile");
  const ExprPtr conditionNode = loopPart(node, 1);
  Results first;
  {
    // Only decides the form and gives the run-time loop its condition.
    ScopedLookahead probe(*loopScope, true, *wavetable);
    first = evaluate(conditionNode, loopScope);
    if (!first) {
      reportError(ErrorMessages::format(kLoopArgument, "do/while"));
      return result;
    }
    if (!unrollsOn(first)) loopScope->markScope(scope_kind::Loop);
  }
  const Results body = evaluate(loopPart(node, 0), loopScope->createChild("dowhile-body"));
  operand::appendCommands(*result, body);
  Results latest = evaluate(conditionNode, loopScope);
  result->appendAsm(a.label(whileLabel));

  Results shown = first;
  if (!unrollsOn(first)) {
    result->appendAsmList(first->commands);
    const AsmCommand placeholder = loopPlaceholder(a, *result, true);
    result->appendAsm(placeholder);
    result->appendAsmList(branchIfTrue(first, doLabel));
    result->appendAsm(a.label(endLabel));
    attachLoopHead(placeholder.node, first->node);
    if (body) attachLoopBody(placeholder.node, body->node);
    result->returns = body && body->returns;
  } else {
    UnrolledCopies copies(flowGraph, *result, loopScope, unrollRefusals_, refusalsBefore);
    bool more = copies.add(body, false);
    while (more && latest && latest->getValue().toDouble() != 0.0) {
      const state_changes::Window copy;
      more = copies.add(evaluate(loopPart(node, 0), loopScope->createChild("unroll")));
      if (!more) break;
      latest = evaluate(conditionNode, loopScope);
      if (unrolledConditionFails(latest, "do/while", -1, copies.count(), 2)) return result;
      if (repeatsItself(copy, loopScope, latest->getValue().toDouble() != 0.0)) {
        refuseUnrolling();
        return result;
      }
      copies.suspendFlow();
    }
    if (latest) shown = latest;
  }
  result->text = "while (" + shown->text + ")";
  flowGraph.removeElement(shown->flowId);
  const Element cond(element_type::cond, result->text, scope->name, currentLine);
  flowGraph.closeLink(cond, false);
  flowGraph.addElement(cond);
  flowGraph.openLink(cond, "true", false);
  flowGraph.closeLink(entry, false);
  flowGraph.openLink(cond, "false", false);
  return result;
}

Compiler::Results Compiler::evaluateFor(const ExprPtr& node, const Scope& scope) {
  const std::uint64_t refusalsBefore = unrollRefusals_;
  const auto& a = *asmCommands;
  auto result = shape::empty();
  Scope loopScope = scope->createChild("for");
  // A part that is there gives way to the loop's own flow element.
  const auto part = [&](std::size_t i) {
    Results r = evaluate(loopPart(node, i), loopScope);
    if (r) flowGraph.removeElement(r->flowId);
    return r;
  };
  Results init = part(0);
  if (init) {
    result->appendAsmList(init->commands);
  } else {
    init = shape::empty();
  }
  const std::string forLabel = Resources::makeLabel("for");
  result->appendAsm(a.label(forLabel));
  Results condition = part(1);
  const bool noCondition = !condition;
  if (noCondition) condition = shape::empty();
  Results step = part(2);
  if (step) {
    step->setFlowNode(-1);
  } else {
    step = shape::empty();
  }
  result->text = "for (" + init->text + "; " + condition->text + "; " + step->text + ")";
  const Element cond(element_type::cond, result->text, scope->name, currentLine);
  flowGraph.closeLink(cond, false);
  flowGraph.addElement(cond);
  flowGraph.openLink(cond, "true", false);
  result->setFlowNode(cond.id);

  if (unrollsOn(condition)) {
    // The step above has moved the loop variable: the copies start afresh.
    result->commands.clear();
    loopScope = scope->createChild("for");
    evaluate(loopPart(node, 0), loopScope);
    UnrolledCopies copies(flowGraph, *result, loopScope, unrollRefusals_, refusalsBefore);
    for (Results latest = condition; latest->getValue().toDouble() != 0.0;) {
      const state_changes::Window copy;
      if (!copies.add(evaluate(loopPart(node, 3), loopScope->createChild("unroll")))) break;
      evaluate(loopPart(node, 2), loopScope);
      if (unrollLimitPassed(copies.count(), 1)) return result;
      // The limit is checked after the step: the step's line is reported.
      const std::int32_t stepLine = currentLine;
      latest = evaluate(loopPart(node, 1), loopScope);
      if (!latest) return result;
      if (repeatsItself(copy, loopScope, latest->getValue().toDouble() != 0.0)) {
        refuseUnrolling(stepLine);
        return result;
      }
      copies.suspendFlow();
    }
  } else {
    const std::string bodyLabel = Resources::makeLabel("body");
    const std::string endLabel = Resources::makeLabel("end");
    result->appendAsmList(condition->commands);
    const Commands exit = branchIfFalse(condition, endLabel);
    result->appendAsmList(exit);
    result->appendAsm(a.label(bodyLabel));
    loopScope->markScope(scope_kind::Loop);
    const AsmCommand placeholder = loopPlaceholder(a, *result, noCondition || exit.empty());
    result->appendAsm(placeholder);
    const Results body = evaluate(loopPart(node, 3), loopScope->createChild("for-body"));
    operand::appendCommands(*result, body);
    result->appendAsmList(step->commands);
    result->appendAsm(a.branch(forLabel, false));
    result->appendAsm(a.label(endLabel));
    for (const Results* head : {&init, &condition, &step}) {
      attachLoopHead(placeholder.node, (*head)->node);
    }
    if (body) attachLoopBody(placeholder.node, body->node);
    result->returns = body && body->returns;
  }
  flowGraph.closeLink(cond, false);
  flowGraph.openLink(cond, "false", false);
  return result;
}

bool Compiler::repeatProbeEmitsCode(const ExprPtr& body, const Scope& loopScope) {
  const std::int32_t line = currentLine;
  Results probe;
  {
    ScopedLookahead lookahead(*loopScope, true, *wavetable);
    probe = evaluate(body, loopScope->createChild("maybe_unroll"));
  }
  setCurrentLine(line);
  return probe && !probe->commands.empty();
}

Compiler::Results Compiler::evaluateRepeat(const ExprPtr& node, const Scope& scope) {
  const std::uint64_t refusalsBefore = unrollRefusals_;
  const auto& a = *asmCommands;
  auto result = shape::empty();
  const Scope loopScope = scope->createChild("repeat");
  const Results count = evaluate(loopPart(node, 0), loopScope);
  const bool constantCount =
      count && count->hasOneOfVarTypes(var_type::constType, var_type::cvar);
  // A count that is not one number would leave the counter unset.
  if (!count || !(constantCount || count->hasVarType(var_type::var))) {
    reportError(ErrorMessages::format(kLoopArgument, "repeat"));
    return result;
  }
  if (constantCount && operand::value(count).toInt() < 0) {
    reportError(ErrorMessages::get(kNegativeRepeat));
    return result;
  }
  result->appendAsmList(count->commands);
  result->text = "repeat(" + count->text + ")";
  flowGraph.removeElement(count->flowId);
  const Element cond(element_type::cond, result->text, scope->name, currentLine);
  flowGraph.closeLink(cond, false);
  flowGraph.addElement(cond);
  flowGraph.openLink(cond, "repeat", false);

  bool zeroCheck = true;
  bool unrolled = false;
  const std::int32_t counter = Resources::nextRegister();
  if (constantCount) {
    const std::uint32_t n = operand::value(count).toUint();
    if (n <= 1) {
      unrolled = true;
    } else {
      zeroCheck = false;
      unrolled = n <= config.maxUnrollIterations &&
                 !repeatProbeEmitsCode(loopPart(node, 1), loopScope);
      if (!unrolled) result->appendAsmList(a.addi(counter, 0, static_cast<std::int32_t>(n)));
    }
  } else {
    result->appendAsmList(a.addi(counter, operand::reg(count), 0));
  }

  if (unrolled) {
    UnrolledCopies copies(flowGraph, *result, loopScope, unrollRefusals_, refusalsBefore);
    const std::int32_t n = operand::value(count).toInt();
    for (std::int32_t i = 0; i < n; ++i) {
      if (!copies.add(evaluate(loopPart(node, 1), loopScope->createChild("unroll")))) break;
      copies.suspendFlow();
    }
  } else {
    const std::string loopLabel = Resources::makeLabel("loop");
    const std::string endLabel = zeroCheck ? Resources::makeLabel("end") : std::string();
    if (zeroCheck) result->appendAsm(a.brz(counter, endLabel, false));
    result->appendAsm(a.label(loopLabel));
    const AsmCommand placeholder = loopPlaceholder(a, *result, !zeroCheck);
    result->appendAsm(placeholder);
    result->setFlowNode(cond.id);
    loopScope->markScope(scope_kind::Loop);
    const Results body = evaluate(loopPart(node, 1), loopScope);
    if (body) {
      result->appendAsmList(body->commands);
      result->setValue(body->getValue());
    }
    result->appendAsmList(a.addi(counter, counter, -1));
    result->appendAsm(a.brgz(counter, loopLabel, false));
    if (zeroCheck) result->appendAsm(a.label(endLabel));
    attachLoopHead(placeholder.node, count->node);
    if (body) attachLoopBody(placeholder.node, body->node);
    result->returns = body && body->returns;
  }
  flowGraph.closeLink(cond, false);
  flowGraph.openLink(cond, "done", false);
  return result;
}

}  // namespace qvn::korl
