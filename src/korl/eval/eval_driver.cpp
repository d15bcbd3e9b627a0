/*
 * Drives the evaluation of the expression tree and collects the messages it causes. evaluate
 * dispatches a node of nearly any kind and guards the recursion depth, while evaluateStatement
 * takes the kinds that may stand in a statement list; both charge a step against the configured
 * limit and set the current line first. evaluateStatementList runs its children in order, joins
 * their commands, values and node chains, and ends early at a statement that returns. Messages
 * pass through addMessage, which drops repeats.
 */
#include <algorithm>
#include <iterator>
#include <string>

#include "korl/common/compiler_exceptions.hpp"
#include "korl/common/error_messages.hpp"
#include "korl/common/state_changes.hpp"
#include "korl/eval/compiler.hpp"
#include "korl/waves/wavetable.hpp"

namespace qvn::korl {

namespace {

constexpr int kBrokenList = 18;
constexpr int kUnreachable = 34;
constexpr std::uint64_t kDepthLimit = 500;

}  // namespace

void Compiler::addMessage(std::int32_t kind, std::int32_t line, const std::string& text) {
  std::string stored = text;
  if (!stored.empty() && stored.back() == '\n') stored.pop_back();
  if (knownMessages_.insert(std::to_string(line) + '\n' + stored).second) {
    messages.push_back({kind, line, std::move(stored)});
  }
}

void Compiler::reportError(const std::string& text, std::int32_t line) {
  addMessage(message_kind::error, line < 0 ? currentLine : line, text);
  // Set even when addMessage drops the text as a repeat.
  hasError = true;
}

void Compiler::reportWarning(const std::string& text, std::int32_t line) {
  addMessage(message_kind::warning, line < 0 ? currentLine : line, text);
}

void Compiler::reportInfo(const std::string& text, std::int32_t line) {
  addMessage(message_kind::info, line < 0 ? currentLine : line, text);
}

void Compiler::setCurrentLine(std::int32_t line) {
  // The assembler and the wavetable hold their own copies of the line, so a change has to go
  // through here to keep the three equal.
  currentLine = line;
  asmCommands->line = line;
  wavetable->setCurrentLine(line);
}

void Compiler::chargeEvaluationStep() {
  // The step is counted before the test: with a limit of 100, step 100 still passes and step 101
  // throws.
  if (++evaluationSteps_ > config.maxEvaluationSteps) {
    BOOST_THROW_EXCEPTION(CompilerException(
        "the program needs more than " + std::to_string(config.maxEvaluationSteps) +
        " evaluation steps (each unrolled loop iteration and inlined call "
        "counts), compilation stopped"));
  }
}

Compiler::Results Compiler::evaluate(const ExprPtr& node, const Scope& scope) {
  if (!node) return nullptr;
  chargeEvaluationStep();
  if (++evaluationDepth >= kDepthLimit) {
    BOOST_THROW_EXCEPTION(CompilerException("Internal compiler error: Recursion depth limit (" +
                                            std::to_string(kDepthLimit) +
                                            ") exceeded during program evaluation"));
  }
  if (cancelled()) return nullptr;
  setCurrentLine(node->line);
  Results result;
  switch (node->kind) {
    case eCOMMAND: result = evaluateCommand(node, scope); break;
    case eFUNCTION: result = evaluateFunctionDefinition(node, scope); break;
    case eFUNCTIONCALL: result = evaluateFunctionCall(node, scope); break;
    case eVARIABLE: result = evaluateVariable(node, scope); break;
    case eOPERATOR: result = evaluateOperator(node, scope); break;
    case eARRAY: result = evaluateArrayAccess(node, scope); break;
    case eARGLIST: result = evaluateArgumentList(node, scope); break;
    case eDECLLIST: result = evaluateDeclarationList(node, scope); break;
    case eSTMTLIST: result = evaluateStatementList(node, scope); break;
    case eLABEL: {
      result = std::make_shared<EvalResults>();
      const ExprPtr& name = node->children.empty() ? nullptr : node->children.front();
      result->appendAsm(asmCommands->label(name ? name->text : std::string()));
      break;
    }
    case eVARIABLETYPE: break;
    case eVALUE: result = evaluateValue(node); break;
    default:
      BOOST_THROW_EXCEPTION(CompilerException("Internal compiler error: type " +
                                              expressionKindToString(node->kind) +
                                              " should never need to be evaluated."));
  }
  // An exception skips this line, so code that catches one and goes on must restore the depth
  // itself, as inlineBody does.
  --evaluationDepth;
  return result;
}

// Like evaluate, but without the depth count and the cancellation check, and for fewer kinds: a
// bare value or array access throws here. The null answer for a null node is what
// evaluateStatementList takes for an empty statement.
Compiler::Results Compiler::evaluateStatement(const ExprPtr& node, const Scope& scope) {
  if (!node) return nullptr;
  chargeEvaluationStep();
  setCurrentLine(node->line);
  switch (node->kind) {
    case eCOMMAND: return evaluateCommand(node, scope);
    case eFUNCTION: return evaluateFunctionDefinition(node, scope);
    case eFUNCTIONCALL: return evaluateFunctionCall(node, scope);
    case eVARIABLE: return evaluateVariable(node, scope);
    case eOPERATOR: return evaluateOperator(node, scope);
    case eDECLLIST: return evaluateDeclarationList(node, scope);
    case eSTMTLIST: return evaluateStatementList(node, scope);
    default:
      BOOST_THROW_EXCEPTION(CompilerException("Internal compiler error: type " +
                                              expressionKindToString(node->kind) +
                                              " should never appear in a statement list."));
  }
}

Compiler::Results Compiler::evaluateCountingStep(const ExprPtr& node, const Scope& scope,
                                                 bool asStatement) {
  const state_changes::Aside step;
  Results result = asStatement ? evaluateStatement(node, scope) : evaluate(node, scope);
  // The step may be evaluated more than once, so the oldest change seen over the runs is kept, not
  // that of the last run.
  countingStepChanged = std::min(countingStepChanged, step.oldestChanged());
  return result;
}

Compiler::Results Compiler::evaluateStatementList(const ExprPtr& node, const Scope& scope) {
  auto list = std::make_shared<EvalResults>();
  // The end of the list's node chain, so that a long list is not walked
  // again for every statement.
  Node* tail = nullptr;
  const auto& children = node->children;
  for (std::size_t i = 0; i < children.size(); ++i) {
    const Results child = children[i].get() == countingStep
                              ? evaluateCountingStep(children[i], scope, true)
                              : evaluateStatement(children[i], scope);
    // A stop answered: the compile returns nothing, so the rest need not run.
    if (stopAnswered()) return list;
    if (!child) {
      // An empty statement ends nothing: the statements after it still count.
      // A run of them warns once per line without formatting the text again.
      if (currentLine != brokenStatementLine_) {
        static const std::string text = ErrorMessages::format(kBrokenList, "statement");
        reportWarning(text);
        brokenStatementLine_ = currentLine;
      }
      continue;
    }
    // The commands alone are moved; the child's values, node and text are still read below.
    if (child.use_count() == 1) {
      // Nobody else holds the statement's result: its commands move.
      list->commands.insert(list->commands.end(), std::make_move_iterator(child->commands.begin()),
                            std::make_move_iterator(child->commands.end()));
    } else {
      list->appendAsmList(child->commands);
    }
    list->values.insert(list->values.end(), child->values.begin(), child->values.end());
    // A statement that returns (a branch ending in a return) keeps its plays.
    if (child->node) {
      // A child can bring a chain of several nodes, so its end is looked for before linking. After
      // A1-A2, tail is A1; the walk reaches A2, links B1 behind it, and tail becomes B1.
      if (tail) {
        while (tail->next) tail = tail->next.get();
        tail->next = child->node;
      } else {
        list->setNode(child->node);
      }
      tail = child->node.get();
    }
    if (child->returns) {
      const ExprPtr& statement = children[i];
      // The warning is for a plain return with something after it. A branch that returns also ends
      // the list, but without a warning.
      if (statement && statement->kind == eCOMMAND && statement->command == eRETURN &&
          i + 1 < children.size()) {
        const ExprPtr& next = children[i + 1];
        const std::int32_t line = next ? next->line : -1;
        reportWarning(ErrorMessages::get(kUnreachable), line < 0 ? currentLine : line);
      }
      // The last value of the returning statement becomes the scope's return value. A return
      // through a register leaves no value in its result, so a default Value is stored and the
      // register carries the number.
      scope->setReturnValue(child->values.empty() ? Value() : child->values.back().value);
      list->returns = true;
      return list;
    }
    if (i > 0) list->text += ", ";
    list->text += child->text;
  }
  return list;
}

}  // namespace qvn::korl
