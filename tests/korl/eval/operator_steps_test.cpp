/*
 * Calls the operator, array and argument-list evaluators one step at a time and checks what each
 * returns and what it changes on the way. Arithmetic on waves is followed through the wavetable,
 * where generated waveforms are stored and shared by name, and sample writes through both the
 * wavetable and the scope's wave variable. Most trees are built by hand, which also allows shapes
 * such as a null argument or an operator node without an operator. The last test compiles a whole
 * program to see which operators reach the flow graph.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "korl/common/compiler_exceptions.hpp"
#include "korl/eval/compiler.hpp"
#include "korl/waves/wavetable.hpp"
#include "korl/eval/evaluator_fixture.hpp"

namespace qvn::korl::operator_steps_test {

using eval_testing::constant;
using eval_testing::numberNode;
using eval_testing::treeNode;
using eval_testing::variableNode;
using Results = Compiler::Results;

class OperatorStepsTest : public eval_testing::EvaluatorFixture {};

TEST_F(OperatorStepsTest, ArithmeticWithConstantsGeneratesWaveforms) {
  // Eight samples of 0.5, so that each result below is again a constant of length 8 that can be
  // worked out in the head.
  const Results w = rect(8, 0.5);

  EXPECT_EQ(samplesOf(compiler.evaluateAdd(w, constant(1.0), scope)),
            std::vector<double>(8, 1.5));
  // The added constant is a rect of w's length.
  EXPECT_TRUE(wavetable->findGeneratedWaveform("rect", {Value(8u), Value(1.0)}));

  const Results doubled = compiler.evaluateMultiply(w, constant(2), scope);
  const Results doubledToo = compiler.evaluateMultiply(constant(2), w, scope);
  EXPECT_EQ(samplesOf(doubled), std::vector<double>(8, 1.0));
  // Equal names mean that both operand orders lead to the same waveform in the wavetable.
  EXPECT_EQ(doubledToo->getValue().toString(), doubled->getValue().toString());

  // Subtraction depends on the order of its operands: 5 - 0.5 gives 4.5, while 0.5 - 1 below gives
  // -0.5.
  EXPECT_EQ(samplesOf(compiler.evaluateSubtract(constant(5), w, scope)),
            std::vector<double>(8, 4.5));
  EXPECT_EQ(samplesOf(compiler.evaluateSubtract(w, constant(1), scope)),
            std::vector<double>(8, -0.5));
  EXPECT_EQ(samplesOf(compiler.evaluateDivide(w, constant(4), scope)),
            std::vector<double>(8, 0.125));
  EXPECT_TRUE(errors().empty());
}

TEST_F(OperatorStepsTest, DivisionByZeroGeneratesNothing) {
  const Results w = rect(8, 0.5);
  // Counted after w was generated, so that anything the division adds would show.
  const std::size_t before = wavetable->waveforms().size();

  const Results quotient = compiler.evaluateDivide(w, constant(0), scope);

  // The caller still gets a result object, but one that holds no value.
  EXPECT_EQ(quotient->valueCount(), 0u);
  EXPECT_EQ(errors(), std::vector<std::string>{"division by zero"});
  EXPECT_EQ(wavetable->waveforms().size(), before);
}

TEST_F(OperatorStepsTest, AWaveParameterPassesThroughUnchanged) {
  // Stands for a wave argument whose samples are not known: p is not in the wavetable, so there is
  // nothing to calculate with. The evaluators are expected to return this very object, whichever
  // side it is on.
  auto parameter = std::make_shared<EvalResults>();
  parameter->setValue(var_type::wave, value_kind::arg, Value("p"));
  const Results w = rect(8, 0.5);

  EXPECT_EQ(compiler.evaluateAdd(parameter, constant(1), scope), parameter);
  EXPECT_EQ(compiler.evaluateAdd(constant(1), parameter, scope), parameter);
  EXPECT_EQ(compiler.evaluateMultiply(constant(2), parameter, scope), parameter);
  EXPECT_EQ(compiler.evaluateAdd(w, parameter, scope), parameter);
  // The one waveform is w. No rect was generated for the constants 1 and 2 either.
  EXPECT_EQ(wavetable->waveforms().size(), 1u);
}

TEST_F(OperatorStepsTest, ElementsReadTheInterleavedSamples) {
  // Channel 0 holds k, channel 1 holds 10 + k.
  std::vector<double> pairs;
  for (int k = 0; k < 8; ++k) {
    pairs.push_back(k);
    pairs.push_back(10 + k);
  }
  // Two channels of 8 samples give 16 interleaved values, so index 2k reads channel 0 and index 2k
  // + 1 reads channel 1 at position k. Index 1 is therefore 10, and index 15 is 10 + 7 = 17.
  wavetable->newWaveform("pair", Signal(pairs, 2), "fixture", {});
  scope->addWave("w", "pair");
  wavetable->newWaveform("empty", Signal::placeholder(8, {0}), "placeholder", {});
  scope->addWave("p", "empty");

  const Results second = compiler.evaluateArrayAccess(element("w", 1), scope);
  EXPECT_EQ(second->getVarType(), var_type::cvar);
  EXPECT_EQ(second->getValue().toDouble(), 10.0);
  // Besides the value, the result carries the element it was read from, and with it the waveform
  // that an assignment to the element would have to change.
  ASSERT_TRUE(second->element);
  EXPECT_EQ(second->element->getValueKind(), value_kind::vect);
  EXPECT_EQ(second->element->waveform, wavetable->getWaveform("pair"));
  EXPECT_EQ(compiler.evaluateArrayAccess(element("w", 15), scope)->getValue().toDouble(), 17.0);

  // A placeholder reads as 0, and after the read its signal has all 8 samples.
  const Results placeholder = compiler.evaluateArrayAccess(element("p", 3), scope);
  EXPECT_EQ(placeholder->getValue().toDouble(), 0.0);
  EXPECT_EQ(wavetable->getWaveform("empty")->signal.samples.size(), 8u);
  EXPECT_TRUE(errors().empty());

  // 16 is the first index past the end, since the 16 values are numbered 0 to 15. The access gives
  // an error and no value.
  EXPECT_EQ(compiler.evaluateArrayAccess(element("w", 16), scope)->valueCount(), 0u);
  EXPECT_EQ(errors(), std::vector<std::string>{"the array index is out of the array range"});
}

TEST_F(OperatorStepsTest, ASampleWriteCopiesASharedWaveformFirst) {
  const Results once = rect(8, 0.5);
  const auto single = waveformOf(once);
  scope->addWave("a", single->name);
  // This waveform was requested once, so it may be changed in place and the variable keeps its
  // name.
  compiler.evaluateOperator(assignment(element("a", 2), numberNode(0.25)), scope);
  EXPECT_EQ(single->signal.samples[2], 0.25);
  EXPECT_TRUE(single->modified);
  EXPECT_EQ(scope->getWave("a", true).value.toString(), single->name);

  const Results first = rect(4, 1.0);
  const auto shared = waveformOf(first);
  // Asking for the same rect again gives no second waveform but raises the use count of the first
  // to 2. That sharing is what forces the copy below.
  rect(4, 1.0);
  ASSERT_EQ(shared->useCount, 2);
  scope->addWave("b", shared->name);
  compiler.evaluateOperator(assignment(element("b", 2), numberNode(0.75)), scope);

  EXPECT_EQ(shared->signal.samples, std::vector<double>(4, 1.0));
  // The variable now refers to the copy, so the shared waveform loses one user and keeps its
  // samples and its unmodified state.
  EXPECT_EQ(shared->useCount, 1);
  EXPECT_FALSE(shared->modified);
  // Looked up through the scope again, because the write has made b refer to another waveform
  // name.
  const auto copy = wavetable->getWaveform(scope->getWave("b", true).value.toString());
  ASSERT_TRUE(copy);
  EXPECT_NE(copy, shared);
  EXPECT_EQ(copy->signal.samples, (std::vector<double>{1.0, 1.0, 0.75, 1.0}));
  EXPECT_TRUE(copy->modified);
  EXPECT_TRUE(errors().empty());
}

// An element accepts neither a string nor a whole wave, and a wave variable does not accept a
// single sample. The errors are expected in the order of the three assignments.
TEST_F(OperatorStepsTest, AssigningAroundWaveSamplesIsRefused) {
  const Results w = rect(4, 1.0);
  scope->addWave("w", waveformOf(w)->name);
  auto text = treeNode(eVALUE);
  text->varType = var_type::string;
  text->text = "\"x\"";
  compiler.evaluateOperator(assignment(element("w", 1), text), scope);
  compiler.evaluateOperator(assignment(element("w", 1), variableNode("w")), scope);
  compiler.evaluateOperator(assignment(variableNode("w"), element("w", 1)), scope);

  EXPECT_EQ(errors(), (std::vector<std::string>{"can't assign a string to a const variable",
                                                "can't assign a wave to a const variable",
                                                "can't assign a cvar to a wave variable"}));
  // The refused writes must not have reached the samples, which are all still 1.
  EXPECT_EQ(waveformOf(w)->signal.samples, std::vector<double>(4, 1.0));
}

TEST_F(OperatorStepsTest, ArgumentListsKeepTheirOrderAndRefuseStatements) {
  auto add = treeNode(eOPERATOR, {numberNode(1), numberNode(2)});
  add->op = operator_code::add;
  const Results list =
      compiler.evaluateArgumentList(treeNode(eARGLIST, {numberNode(4), add, numberNode(0.5)}), scope);
  ASSERT_EQ(list->valueCount(), 3u);
  EXPECT_EQ(list->values[0].value.toDouble(), 4.0);
  // The nested operator is evaluated before it is stored, so the list holds 1 + 2 as 3, while the
  // text keeps the expression.
  EXPECT_EQ(list->values[1].value.toDouble(), 3.0);
  EXPECT_EQ(list->values[2].value.toDouble(), 0.5);
  EXPECT_EQ(list->text, "4, 1 + 2, 0.5");

  // The list ends at the null entry: 4 is kept, and the 5 behind it is not evaluated into the
  // list. This is a warning and not an error.
  const Results cut =
      compiler.evaluateArgumentList(treeNode(eARGLIST, {numberNode(4), nullptr, numberNode(5)}), scope);
  EXPECT_EQ(cut->valueCount(), 1u);
  EXPECT_EQ(messagesOf(message_kind::warning),
            std::vector<std::string>{"broken or empty argument list detected"});

  // A statement list here can only come from a faulty tree, so it is reported by an exception and
  // not by a message. FAIL is reached only if nothing was thrown.
  try {
    compiler.evaluateArgumentList(treeNode(eARGLIST, {treeNode(eSTMTLIST)}), scope);
    FAIL() << "a statement list was taken as an argument";
  } catch (const CompilerException& e) {
    EXPECT_STREQ(e.what(),
                 "Internal compiler error: type eSTMTLIST should never appear in an argument list.");
  }
}

TEST_F(OperatorStepsTest, OperatorNodesThatCannotBeEvaluated) {
  auto missing = treeNode(eOPERATOR, {numberNode(1), numberNode(2)});
  missing->op = operator_code::none;
  missing->line = 9;
  // Three bad inputs in turn: no node at all, a node that is not an operator, and an operator node
  // whose operator is none. Each adds exactly one message, in this order.
  compiler.evaluateOperator(nullptr, scope);
  compiler.evaluateOperator(numberNode(1), scope);
  compiler.evaluateOperator(missing, scope);

  ASSERT_EQ(compiler.messages.size(), 3u);
  EXPECT_EQ(compiler.messages[0].text, "empty operation, something went wrong");
  EXPECT_EQ(compiler.messages[1].text, "no valid operation type");
  // 7 is the line treeNode gives every node, while the last message must report the 9 set above.
  // Both lines come from the node itself.
  EXPECT_EQ(compiler.messages[1].line, 7);
  EXPECT_EQ(compiler.messages[2].text, "operation without operator, something went wrong");
  EXPECT_EQ(compiler.messages[2].line, 9);
}

// The flow-graph code of each statement's one element.
TEST_F(OperatorStepsTest, OnlyTheOutermostOperatorBecomesAFlowElement) {
  compiler.compile(
      "var a = 1;\n"
      "var y;\n"
      "y = (a + 1) * 2;\n"
      "++a;\n"
      "var c = a <= y;\n");
  std::vector<std::pair<std::int32_t, std::string>> codes;
  for (const Element& e : compiler.flowGraph.elements) {
    if (e.type == element_type::inst) codes.emplace_back(e.lineNr, e.code);
  }
  EXPECT_EQ(codes, (std::vector<std::pair<std::int32_t, std::string>>{
                       {1, "a = 1"}, {3, "y = a + 1 * 2"}, {4, "a++"}, {5, "c = a <= y"}}));
}

}  // namespace qvn::korl::operator_steps_test
