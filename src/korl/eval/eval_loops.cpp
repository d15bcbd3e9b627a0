#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "korl/common/compiler_exceptions.hpp"
#include "korl/common/error_messages.hpp"
#include "korl/common/state_changes.hpp"
#include "korl/eval/compiler.hpp"
#include "korl/eval/operands.hpp"
#include "korl/waves/wavetable.hpp"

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

// Whether a run-time loop can run its body: an exit that is a branch on no
// register is a constant condition that never holds.
bool entersBody(const Compiler::Results& condition, const Compiler::Commands& exit) {
  return exit.empty() || condition->hasVarType(var_type::var);
}

// A run-time loop returns only when its body runs for certain and returns:
// else the statements after the loop were dropped though they run whenever
// the body is skipped.
bool returnsAlways(const Compiler::Results& body, bool bodyAlwaysRuns) {
  return body && body->returns && bodyAlwaysRuns;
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
                 const std::uint64_t& refusals, std::uint64_t refusalsBefore,
                 const bool& compileFailed)
      : flow_(flow),
        result_(result),
        loopScope_(loopScope),
        refusals_(refusals),
        refusalsBefore_(refusalsBefore),
        compileFailed_(compileFailed) {}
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
    // Nobody else holds the copy's result: its commands can move.
    const bool sole = copy.use_count() == 1;
    dropScopeOnceFailed();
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
    if (appendCommands) append(*copy, sole);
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

  // Copies that only a counter ran past, each doing what the last one did.
  void skipTo(std::uint64_t count) { count_ = count; }

  // The fresh scope of the next copy.
  Compiler::Scope nextScope() {
    copyScope_ = loopScope_->createChild("unroll");
    return copyScope_;
  }

 private:
  void append(EvalResults& copy, bool sole) {
    // A compile that already failed makes no image: the copies only carry
    // compile-time values and messages on, and a later copy's commands are
    // never read. Whether the loop made any command is still told, as a
    // repeat asks it of its probe.
    if (compileFailed_ && !result_.commands.empty()) return;
    if (sole) {
      result_.appendAsmList(std::move(copy.commands));
    } else {
      result_.appendAsmList(copy.commands);
    }
  }

  // No name declared in a finished copy is seen again; a compile that holds
  // an error reads no scope after its copy.
  void dropScopeOnceFailed() {
    if (!compileFailed_ || !copyScope_) return;
    auto& children = loopScope_->children;
    const auto own = std::find(children.rbegin(), children.rend(), copyScope_);
    if (own != children.rend()) children.erase(std::next(own).base());
    copyScope_ = nullptr;
  }

  FlowGraph& flow_;
  EvalResults& result_;
  const Compiler::Scope loopScope_;
  const std::uint64_t& refusals_;
  const std::uint64_t refusalsBefore_;
  const bool& compileFailed_;
  Compiler::Scope copyScope_;
  Compiler::Results last_;
  std::shared_ptr<Node> start_;
  Node* tail_ = nullptr;
  std::uint64_t count_ = 0;
  bool suspended_ = false;
};

// A for loop whose step moves one cvar by one ("k++", "--k") and whose
// condition compares that cvar with a number ("k < 8", "0 <= k"). Once a
// copy of its body neither read the counter nor left anything behind outside
// its own scope (no change, message or waveform), every later copy does just
// the same, and the counter alone decides where the loop ends: the loop can
// run the counter ahead instead of unrolling copy by copy. It does so only
// where the copies' commands are not kept: for a loop that runs to the
// unroll limit, or for any loop once the compile holds an error. A program
// with many runaway counters otherwise spends seconds on each of them.
class CountingLoop {
 public:
  CountingLoop(Compiler& compiler, const Compiler::ExprPtr& step,
               const Compiler::ExprPtr& condition, Compiler::Scope loopScope)
      : compiler_(compiler), loopScope_(std::move(loopScope)) {
    on_ = readStep(step, name_, by_) && readCondition(condition);
  }

  // A while loop with the step as one statement of its body.
  struct StepInBody {};
  CountingLoop(Compiler& compiler, StepInBody, const Compiler::ExprPtr& body,
               const Compiler::ExprPtr& condition, Compiler::Scope loopScope)
      : compiler_(compiler), loopScope_(std::move(loopScope)) {
    if (!readCondition(condition)) return;
    const auto take = [this](const Compiler::ExprPtr& statement) {
      std::string name;
      double by = 0.0;
      if (!readStep(statement, name, by) || name != name_) return true;
      // Two steps: a copy moves the counter by their sum.
      if (step_) return false;
      step_ = statement.get();
      by_ = by;
      return true;
    };
    if (body && body->kind == eSTMTLIST) {
      for (const Compiler::ExprPtr& statement : body->children) {
        if (!take(statement)) {
          step_ = nullptr;
          break;
        }
      }
    } else {
      take(body);
    }
    on_ = step_ != nullptr;
  }

  // The statement of the body that is the step, if any.
  const Expression* stepInBody() const { return on_ ? step_ : nullptr; }

  // Watches one copy of the body.
  class Copy {
   public:
    Copy(CountingLoop& loop, const Compiler::Scope& copyScope)
        : loop_(loop),
          counter_(loop.counterEntry()),
          reads_(counter_),
          messages_(loop.compiler_.messages.size()),
          waves_(loop.compiler_.wavetable->waveforms().size()),
          serial_(copyScope->serial),
          before_(counter_ ? counter_->value.toDouble() : 0.0) {}

    // After the body: whether it left nothing for the next copy to differ by.
    void end(const Compiler::Results& body) {
      loop_.quiet_ = loop_.on_ && counter_ && !reads_.read() &&
                     changes_.oldestChanged() >= serial_ &&
                     loop_.compiler_.messages.size() == messages_ &&
                     loop_.compiler_.wavetable->waveforms().size() == waves_ &&
                     !(body && body->returns);
      loop_.copyCounter_ = counter_;
      loop_.before_ = before_;
    }

   private:
    CountingLoop& loop_;
    Resources::Entry* const counter_;
    const state_changes::Window changes_;
    const state_changes::ReadWatch reads_;
    const std::size_t messages_;
    const std::size_t waves_;
    const std::uint64_t serial_;
    const double before_;
  };

  // After the copy's step and condition. copies: the copies made so far.
  // Returns the number of copies the loop now counts as made.
  std::uint64_t runAhead(std::uint64_t copies, bool conditionHolds) {
    if (!on_ || !quiet_ || copies < 2 || !conditionHolds) return copies;
    Resources::Entry* const counter = counterEntry();
    // What the step and the condition just did must be what is run ahead.
    if (!counter || counter != copyCounter_ || counter->value.tag() != ValueTag::number ||
        !sameBits(counter->value.toDouble(), before_ + by_) ||
        holds(counter->value.toDouble()) != conditionHolds) {
      on_ = false;
      return copies;
    }
    const std::uint64_t limit = compiler_.config.maxUnrollIterations;
    double k = counter->value.toDouble();
    std::uint64_t made = copies;
    bool ends = false;
    while (made <= limit) {
      const double next = k + by_;
      if (!holds(next)) {
        ends = true;
        break;
      }
      k = next;
      ++made;
    }
    on_ = false;
    // The copies of a loop that ends are the program's, unless it is refused.
    if ((ends && !compiler_.hasError) || made == copies) return copies;
    try {
      loopScope_->setCvar(name_, k, value_kind::none);
    } catch (const ResourcesException&) {
      return copies;
    }
    return made;
  }

 private:
  static bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

  static bool isName(const Compiler::ExprPtr& e) {
    return e && e->kind == eVARIABLE && e->children.empty() && !e->text.empty();
  }

  static bool isLiteral(const Compiler::ExprPtr& e) {
    return e && e->kind == eVALUE && e->varType == var_type::notype && e->children.empty();
  }

  // A number as written, or its negation ("-2").
  static bool isNumber(const Compiler::ExprPtr& e) {
    return isLiteral(e) || (e && e->kind == eCOMMAND && e->command == eNEG &&
                            e->children.size() == 1 && isLiteral(e->children[0]));
  }

  static double numberOf(const Compiler::ExprPtr& e) {
    return isLiteral(e) ? e->number : -e->children[0]->number;
  }

  static bool isOperator(const Compiler::ExprPtr& e) {
    return e && e->kind == eOPERATOR && e->children.size() == 2;
  }

  // "k++", "++k", "k--", "--k", "k += 2", "k -= 2", "k = k + 2", "k = 2 + k"
  // and "k = k - 2": each adds one number to k.
  static bool readStep(const Compiler::ExprPtr& step, std::string& name, double& by) {
    if (!isOperator(step)) return false;
    const Compiler::ExprPtr& left = step->children[0];
    const Compiler::ExprPtr& right = step->children[1];
    if (step->op == operator_code::increment || step->op == operator_code::decrement) {
      const Compiler::ExprPtr& target = left ? left : right;
      if ((left && right) || !isName(target)) return false;
      name = target->text;
      by = step->op == operator_code::increment ? 1.0 : -1.0;
      return true;
    }
    if (step->op != operator_code::assign || !isName(left) || !isOperator(right)) return false;
    name = left->text;
    const Compiler::ExprPtr& a = right->children[0];
    const Compiler::ExprPtr& b = right->children[1];
    const auto counter = [&name](const Compiler::ExprPtr& e) {
      return isName(e) && e->text == name;
    };
    // x - y is x + (-y), bit for bit.
    if (right->op == operator_code::subtract && counter(a) && isNumber(b)) {
      by = -numberOf(b);
      return true;
    }
    if (right->op != operator_code::add) return false;
    if (counter(a) && isNumber(b)) {
      by = numberOf(b);
      return true;
    }
    if (isNumber(a) && counter(b)) {
      by = numberOf(a);
      return true;
    }
    return false;
  }

  bool readCondition(const Compiler::ExprPtr& condition) {
    if (!isOperator(condition)) return false;
    switch (condition->op) {
      case operator_code::greater:
      case operator_code::less:
      case operator_code::greaterEqual:
      case operator_code::lessEqual:
        break;
      default:
        return false;
    }
    const Compiler::ExprPtr& left = condition->children[0];
    const Compiler::ExprPtr& right = condition->children[1];
    // A while loop learns its counter here.
    if (name_.empty() && isName(left) && isNumber(right)) name_ = left->text;
    if (name_.empty() && isNumber(left) && isName(right)) name_ = right->text;
    if (isName(left) && left->text == name_ && isNumber(right)) {
      counterLeft_ = true;
      bound_ = numberOf(right);
    } else if (isNumber(left) && isName(right) && right->text == name_) {
      counterLeft_ = false;
      bound_ = numberOf(left);
    } else {
      return false;
    }
    op_ = condition->op;
    return true;
  }

  // The condition as the operators fold it: "a >= b" is "!(a < b)".
  bool holds(double k) const {
    const double a = counterLeft_ ? k : bound_;
    const double b = counterLeft_ ? bound_ : k;
    switch (op_) {
      case operator_code::greater:
        return a > b;
      case operator_code::less:
        return a < b;
      case operator_code::greaterEqual:
        return !(a < b);
      default:
        return !(a > b);
    }
  }

  Resources::Entry* counterEntry() const {
    if (!on_) return nullptr;
    Resources::Entry* entry = loopScope_->lookup(name_);
    return entry && entry->type == var_type::cvar && entry->initialised ? entry : nullptr;
  }

  Compiler& compiler_;
  const Compiler::Scope loopScope_;
  bool on_ = false;
  std::string name_;
  double by_ = 0.0;
  const Expression* step_ = nullptr;
  std::int32_t op_ = operator_code::none;
  bool counterLeft_ = true;
  double bound_ = 0.0;
  bool quiet_ = false;
  Resources::Entry* copyCounter_ = nullptr;
  double before_ = 0.0;
};

// Marks the step of a counting while loop for one copy of its body: the
// statement list sets it aside (see CountingLoop).
class StepMark {
 public:
  StepMark(Compiler& compiler, const Expression* step)
      : compiler_(compiler),
        outerStep_(compiler.countingStep),
        outerChanged_(compiler.countingStepChanged) {
    compiler.countingStep = step;
    compiler.countingStepChanged = ~std::uint64_t{0};
  }
  ~StepMark() {
    compiler_.countingStep = outerStep_;
    compiler_.countingStepChanged = outerChanged_;
  }
  StepMark(const StepMark&) = delete;
  StepMark& operator=(const StepMark&) = delete;

  std::uint64_t changed() const { return compiler_.countingStepChanged; }

 private:
  Compiler& compiler_;
  const Expression* const outerStep_;
  const std::uint64_t outerChanged_;
};

}  // namespace

void attachLoopHead(const std::shared_ptr<Node>& loop, const std::shared_ptr<Node>& node) {
  if (!loop || !node) return;
  const bool keep = node->type == node_type::play;
  if (!loop->loopBody) {
    loop->loopBody = node;
    if (!keep) node->asmID = loop->asmID;
    return;
  }
  Node* last = lastOfLoopChain(loop->loopBody.get());
  if (!keep) node->asmID = last->asmID;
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

// The body of a run-time loop, only looked at when it never runs: its waves
// were marked for loading though its commands are jumped over and dropped.
Compiler::Results Compiler::evaluateLoopBody(const ExprPtr& body, const Scope& loopScope,
                                             const char* name, bool enters) {
  std::optional<ScopedLookahead> never;
  if (!enters) never.emplace(*loopScope, true, *wavetable);
  return evaluate(body, loopScope->createChild(name));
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
    UnrolledCopies copies(flowGraph, *result, loopScope, unrollRefusals_, refusalsBefore, hasError);
    const ExprPtr bodyNode = loopPart(node, 1);
    CountingLoop counting(*this, CountingLoop::StepInBody{}, bodyNode, conditionNode, loopScope);
    for (Results latest = condition; latest->getValue().toInt() != 0;) {
      const state_changes::Window copy;
      const Scope copyScope = copies.nextScope();
      Results body;
      std::uint64_t stepChanged = 0;
      {
        CountingLoop::Copy watched(counting, copyScope);
        StepMark step(*this, counting.stepInBody());
        body = bodyNode.get() == countingStep ? evaluateCountingStep(bodyNode, copyScope, false)
                                              : evaluate(bodyNode, copyScope);
        stepChanged = step.changed();
        watched.end(body);
      }
      // The step's changes count for the copy, not for its body.
      state_changes::note(stepChanged);
      if (!copies.add(body)) break;
      latest = evaluate(conditionNode, loopScope);
      if (unrolledConditionFails(latest, "while", conditionNode->line, copies.count(), 1)) {
        return result;
      }
      const bool holds = latest->getValue().toInt() != 0;
      if (repeatsItself(copy, loopScope, holds)) {
        refuseUnrolling();
        return result;
      }
      copies.skipTo(counting.runAhead(copies.count(), holds));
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
    const bool enters = entersBody(condition, exit);
    const Results body = evaluateLoopBody(loopPart(node, 1), loopScope, "while-body", enters);
    if (enters) operand::appendCommands(*result, body);
    result->appendAsm(a.branch(whileLabel, false));
    result->appendAsm(a.label(endLabel));
    attachLoopHead(result->node, condition->node);
    if (body && enters) attachLoopBody(result->node, body->node);
    result->returns = returnsAlways(body, exit.empty());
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
    // A condition that plays takes the evaluation that kept its waves: the
    // first one only looked.
    const Results& test = first->node && latest ? latest : first;
    result->appendAsmList(test->commands);
    const AsmCommand placeholder = loopPlaceholder(a, *result, true);
    result->appendAsm(placeholder);
    result->appendAsmList(branchIfTrue(test, doLabel));
    result->appendAsm(a.label(endLabel));
    attachLoopHead(placeholder.node, test->node);
    if (body) attachLoopBody(placeholder.node, body->node);
    result->returns = body && body->returns;
  } else {
    UnrolledCopies copies(flowGraph, *result, loopScope, unrollRefusals_, refusalsBefore, hasError);
    bool more = copies.add(body, false);
    while (more && latest && latest->getValue().toDouble() != 0.0) {
      const state_changes::Window copy;
      more = copies.add(evaluate(loopPart(node, 0), copies.nextScope()));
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
    UnrolledCopies copies(flowGraph, *result, loopScope, unrollRefusals_, refusalsBefore, hasError);
    CountingLoop counting(*this, loopPart(node, 2), loopPart(node, 1), loopScope);
    for (Results latest = condition; latest->getValue().toDouble() != 0.0;) {
      const state_changes::Window copy;
      const Scope copyScope = copies.nextScope();
      Results body;
      {
        CountingLoop::Copy watched(counting, copyScope);
        body = evaluate(loopPart(node, 3), copyScope);
        watched.end(body);
      }
      if (!copies.add(body)) break;
      evaluate(loopPart(node, 2), loopScope);
      if (unrollLimitPassed(copies.count(), 1)) return result;
      // The limit is checked after the step: the step's line is reported.
      const std::int32_t stepLine = currentLine;
      latest = evaluate(loopPart(node, 1), loopScope);
      if (!latest) return result;
      const bool holds = latest->getValue().toDouble() != 0.0;
      if (repeatsItself(copy, loopScope, holds)) {
        refuseUnrolling(stepLine);
        return result;
      }
      copies.skipTo(counting.runAhead(copies.count(), holds));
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
    const bool enters = entersBody(condition, exit);
    const Results body = evaluateLoopBody(loopPart(node, 3), loopScope, "for-body", enters);
    if (enters) operand::appendCommands(*result, body);
    result->appendAsmList(step->commands);
    result->appendAsm(a.branch(forLabel, false));
    result->appendAsm(a.label(endLabel));
    for (const Results* head : {&init, &condition, &step}) {
      attachLoopHead(placeholder.node, (*head)->node);
    }
    if (body && enters) attachLoopBody(placeholder.node, body->node);
    result->returns = returnsAlways(body, noCondition || exit.empty());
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
    UnrolledCopies copies(flowGraph, *result, loopScope, unrollRefusals_, refusalsBefore, hasError);
    const std::int32_t n = operand::value(count).toInt();
    for (std::int32_t i = 0; i < n; ++i) {
      if (!copies.add(evaluate(loopPart(node, 1), copies.nextScope()))) break;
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
    result->returns = returnsAlways(body, !zeroCheck);
  }
  flowGraph.closeLink(cond, false);
  flowGraph.openLink(cond, "done", false);
  return result;
}

}  // namespace qvn::korl
