/*
 * Checks what evaluating function calls leaves behind: the flow-graph elements of a call, the
 * nesting depth after an error inside nested calls, and the text recorded for a
 * waveform-generating call. Source text runs through the parser and the evaluators in the
 * fixture's global scope, and the tests then read the compiler's own messages, flow graph and
 * depth counter.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "korl/eval/compiler.hpp"
#include "korl/eval/evaluator_fixture.hpp"

namespace qvn::korl::functions_test {

using Results = Compiler::Results;

class FunctionsTest : public eval_testing::EvaluatorFixture {
 protected:
  // The flow-graph elements of a type, as "code @ line".
  std::vector<std::string> elementsOf(std::int32_t type) const {
    std::vector<std::string> found;
    for (const Element& e : compiler.flowGraph.elements) {
      if (e.type == type) found.push_back(e.code + " @ " + std::to_string(e.lineNr));
    }
    return found;
  }
};

TEST_F(FunctionsTest, EachCallIsOneElementAndItsBodyIsHidden) {
  const Results program = evaluateProgram(
      "void pause(var a, const b) {\n"
      "  wait(b);\n"
      "  return;\n"
      "}\n"
      "var x = 1;\n"
      "pause(x, 2);\n"
      "pause(3, 4);\n"
      "wait(9);\n");
  ASSERT_TRUE(program);
  EXPECT_TRUE(errors().empty());
  EXPECT_EQ(elementsOf(element_type::func),
            (std::vector<std::string>{"pause(x, 2) @ 6", "pause(3, 4) @ 7"}));
  // The builtin call and the return inside the bodies make no element.
  EXPECT_EQ(elementsOf(element_type::inst),
            (std::vector<std::string>{"x = 1 @ 5", "wait(9) @ 8"}));
}

TEST_F(FunctionsTest, AnErrorPassedUpThroughCallsLeavesTheNestingDepthAsItWas) {
  const Results program = evaluateProgram(
      "void g(const t) {\n"
      "  wait(t);\n"
      "}\n"
      "void f(const u) {\n"
      "  g(u);\n"
      "}\n"
      "f(-5);\n"
      "f(-6);\n");
  ASSERT_TRUE(program);
  // f(-5) reaches wait two calls deep, through f and g. The second entry shows that the first
  // error did not stop the next statement.
  EXPECT_EQ(errors(), (std::vector<std::string>{"wait expects a positive argument",
                                                "wait expects a positive argument"}));
  // A level not taken back on the error path would add up from call to call, so the counter has to
  // be 0 again here.
  EXPECT_EQ(compiler.evaluationDepth, 0u);
}

TEST_F(FunctionsTest, AWaveformKeepsTheFirstTenArgumentsOfItsCall) {
  struct Case {
    int arguments;
    std::string function;
  };
  // With 11 or 12 arguments everything after the tenth is replaced by one ellipsis, so the last
  // two rows expect the same text.
  const std::vector<Case> cases = {
      {10, "vect(0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1)"},
      {11, "vect(0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1 ...)"},
      {12, "vect(0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1 ...)"},
  };
  const std::vector<std::string> values = {"0.1", "0.2", "0.3", "0.4", "0.5", "0.6",
                                           "0.7", "0.8", "0.9", "1",   "0",   "0.5"};
  for (const Case& c : cases) {
    std::string call = "vect(";
    for (int i = 0; i < c.arguments; ++i) call += (i > 0 ? ", " : "") + values[i];
    const Results result = compiler.evaluate(compiler.parse(call + ");\n"), scope);
    ASSERT_TRUE(result && result->waveform) << c.arguments;
    EXPECT_EQ(result->waveform->function, c.function) << c.arguments;
    // Unlike the waveform's function text, the text of the result keeps every argument.
    EXPECT_EQ(result->text, call + ")") << c.arguments;
  }
  EXPECT_TRUE(errors().empty());
}

}  // namespace qvn::korl::functions_test
