/*
 * Evaluates an operator expression by looking its code up in a table that holds one function
 * pointer and one text pattern per operator. Both operands are evaluated first, with the flow
 * graph suspended; the row's step then computes the value, and the result receives the operands'
 * code, its text and a flow-graph element. The table is indexed directly by operator code, so its
 * order matters as much as its contents.
 */
#include <string>

#include "korl/common/compiler_exceptions.hpp"
#include "korl/eval/compiler.hpp"
#include "korl/eval/operands.hpp"

namespace qvn::korl {
namespace {

using OperatorStep = Compiler::Results (*)(Compiler&, const Compiler::Results&,
                                           const Compiler::Results&, const Compiler::ExprPtr&,
                                           const Compiler::Scope&);

// One row per operator code: its step (none for the refused codes), the
// text joining the operands' texts, and the refusal's message.
struct OperatorRow {
  OperatorStep step;
  const char* text;
  // The text follows both operands ("x++") instead of joining them.
  bool suffix;
  // Zero means the operator is accepted; any other number selects the message from ErrorMessages.
  int errorId;
  bool errorAtNodeLine;
};

// The lambdas capture nothing, which lets them convert to the plain OperatorStep pointer, so a
// call may use only c, l, r, n and s. The cast to void avoids an unused-parameter warning in the
// rows that ignore n.
#define QVN_BINARY_STEP(call)                                                              \
  [](Compiler& c, const Compiler::Results& l, const Compiler::Results& r,                  \
     const Compiler::ExprPtr& n, const Compiler::Scope& s) -> Compiler::Results {          \
    (void)n;                                                                               \
    return call;                                                                           \
  }

// A row's position is its operator code. The <=, >= and != rows negate the opposite comparison:
// for 3 <= 5, compareGreater finds 3 > 5 false and logicalNegate turns that into true.
const OperatorRow kOperatorRows[] = {
    {QVN_BINARY_STEP(c.evaluateAdd(l, r, s)), " + ", false, 0, false},
    {QVN_BINARY_STEP(c.evaluateSubtract(l, r, s)), " - ", false, 0, false},
    {QVN_BINARY_STEP(c.evaluateMultiply(l, r, s)), " * ", false, 0, false},
    {QVN_BINARY_STEP(c.evaluateDivide(l, r, s)), " / ", false, 0, false},
    {QVN_BINARY_STEP(c.evaluateModulo(l, r, s)), " % ", false, 0, false},
    {QVN_BINARY_STEP(c.evaluateShift(l, r, s, false)), " >> ", false, 0, false},
    {QVN_BINARY_STEP(c.evaluateShift(l, r, s, true)), " << ", false, 0, false},
    {QVN_BINARY_STEP(c.compareGreater(l, r, s)), " > ", false, 0, false},
    {QVN_BINARY_STEP(c.compareLess(l, r, s)), " < ", false, 0, false},
    {QVN_BINARY_STEP(c.logicalNegate(c.compareGreater(l, r, s), s)), " <= ", false, 0, false},
    {QVN_BINARY_STEP(c.logicalNegate(c.compareLess(l, r, s), s)), " >= ", false, 0, false},
    {QVN_BINARY_STEP(c.compareEqual(l, r, s)), " == ", false, 0, false},
    {QVN_BINARY_STEP(c.logicalNegate(c.compareEqual(l, r, s), s)), " != ", false, 0, false},
    {QVN_BINARY_STEP(c.evaluateIncrement(l, r, s)), "++", true, 0, false},
    {QVN_BINARY_STEP(c.evaluateDecrement(l, r, s)), "--", true, 0, false},
    {QVN_BINARY_STEP(c.evaluateBitAnd(l, r, s)), " & ", false, 0, false},
    {QVN_BINARY_STEP(c.evaluateBitOr(l, r, s)), " | ", false, 0, false},
    {nullptr, nullptr, false, 237, false},
    {QVN_BINARY_STEP(c.logicalAnd(l, r, s)), " && ", false, 0, false},
    {QVN_BINARY_STEP(c.logicalOr(l, r, s)), " || ", false, 0, false},
    {QVN_BINARY_STEP(c.evaluateAssignment(l, r, n, s)), " = ", false, 0, false},
    {nullptr, nullptr, false, 122, true},
};
#undef QVN_BINARY_STEP
// Stops the build when a row is missing or surplus, but cannot notice two rows that were swapped.
static_assert(sizeof(kOperatorRows) / sizeof(kOperatorRows[0]) == operator_code::none + 1);

// Nested operators add no flow-graph element of their own; the graph resumes
// also when an operand's evaluation throws.
class SuspendedFlow {
 public:
  explicit SuspendedFlow(FlowGraph& graph) : graph_(graph) { graph_.suspend(); }
  ~SuspendedFlow() { graph_.resume(); }
  // A copy would call resume a second time for a single suspend.
  SuspendedFlow(const SuspendedFlow&) = delete;
  SuspendedFlow& operator=(const SuspendedFlow&) = delete;

 private:
  FlowGraph& graph_;
};

Compiler::ExprPtr childAt(const Compiler::ExprPtr& node, std::size_t i) {
  return i < node->children.size() ? node->children[i] : nullptr;
}

}  // namespace

// An absent child is replaced by an empty result and evaluation goes on, whereas a child whose
// evaluation yields null ends the operator early with an empty result.
Compiler::Results Compiler::evaluateOperator(const ExprPtr& node, const Scope& scope) {
  Results result = shape::empty();
  if (!node) {
    reportError(ErrorMessages::get(43));
    return result;
  }
  if (node->kind != eOPERATOR) {
    reportError(ErrorMessages::get(144), node->line);
    return result;
  }
  const ExprPtr first = childAt(node, 0);
  const ExprPtr second = childAt(node, 1);
  // How a declaration with an initialiser reaches its variable node.
  if (node->op == operator_code::assign && node->varType != var_type::notype && first) {
    // Set before first is evaluated below, so that its evaluation already finds the declared type
    // on the node.
    first->varType = node->varType;
  }
  Results left;
  Results right;
  {
    SuspendedFlow suspended(flowGraph);
    left = first ? evaluate(first, scope) : shape::empty();
    right = second ? evaluate(second, scope) : shape::empty();
  }
  if (!left || !right) return result;
  try {
    // This typed placeholder remains the result when the row has no step or the step yields null.
    result->setValue(EvalResultValue{combineVarTypes(operand::type(left), operand::type(right)),
                                     value_kind::none, Value(), -1});
  } catch (const VarTypeException& e) {
    reportError(e.what(), node->line);
    return result;
  }
  if (node->op >= 0 && node->op <= operator_code::none) {
    const OperatorRow& row = kOperatorRows[node->op];
    if (row.errorId != 0) {
      reportError(ErrorMessages::get(row.errorId), row.errorAtNodeLine ? node->line : -1);
    }
    if (row.step) {
      const Results stepped = row.step(*this, left, right, node, scope);
      // The step's result replaces the whole object, so operand code and text are added only
      // afterwards; set earlier, they would be lost.
      if (stepped) result = stepped;
    }
    operand::keepOperandCode(*result, left, right);
    if (row.text) {
      result->text = row.suffix ? left->text + right->text + row.text
                                : left->text + row.text + right->text;
    }
  }
  // Built once the text is final, because the element is constructed from it; the scope may be
  // null here and then gives an empty name.
  const Element element(element_type::inst, result->text, scope ? scope->name : std::string(),
                        node->line);
  result->setFlowNode(element.id);
  flowGraph.closeLink(element, false);
  flowGraph.enterElement(element);
  return result;
}

}  // namespace qvn::korl
