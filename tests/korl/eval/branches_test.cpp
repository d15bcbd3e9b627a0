/*
 * Checks how conditions turn into branches: which alternatives a run-time if records in the play
 * tree, what an if decided at compile time leaves behind, and which conditions branchIfFalse
 * takes. The first two compile small programs through the fixture, while the last calls the
 * compiler directly with hand-made results.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "korl/eval/compiler.hpp"
#include "korl/eval/evaluator_fixture.hpp"

namespace qvn::korl::branches_test {

using Results = Compiler::Results;

class BranchesTest : public eval_testing::EvaluatorFixture {
 protected:
  // The branch nodes of a program's play-tree chain, in order.
  std::vector<std::shared_ptr<Node>> branchNodes(const std::string& source) {
    // Follows the next links alone, so a branch nested inside an alternative is not listed. A
    // program without a result gives an empty list.
    std::vector<std::shared_ptr<Node>> found;
    const Results program = evaluateProgram(source);
    for (auto node = program ? program->node : nullptr; node; node = node->next) {
      if (node->type == NodeType::branch) found.push_back(node);
    }
    return found;
  }
};

TEST_F(BranchesTest, APathWithoutBodyMarksTheBranchNode) {
  const auto nodes = branchNodes(
      "var x = 1;\n"
      "var y = 0;\n"
      "if (x) y = 1;\n"
      "if (x) y = 2; else y = 3;\n"
      "if (x) {} else y = 4;\n");
  // x is a var, so no condition is decided at compile time and each if keeps its node. A missing
  // else and an empty {} both set the flag, and neither adds an entry to branches.
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_TRUE(nodes[0]->hasEmptyAlternative);
  EXPECT_EQ(nodes[0]->branches.size(), 1u);
  EXPECT_FALSE(nodes[1]->hasEmptyAlternative);
  EXPECT_EQ(nodes[1]->branches.size(), 2u);
  EXPECT_TRUE(nodes[2]->hasEmptyAlternative);
  EXPECT_EQ(nodes[2]->branches.size(), 1u);
  EXPECT_TRUE(errors().empty());
}

TEST_F(BranchesTest, AnIfDecidedNowHasTheValueOfItsStatement) {
  const Results taken = evaluateProgram("if (1) 7;\n");
  ASSERT_TRUE(taken);
  ASSERT_EQ(taken->valueCount(), 1u);
  EXPECT_EQ(taken->values[0].type, var_type::constType);
  EXPECT_EQ(taken->values[0].value.toDouble(), 7.0);
  EXPECT_TRUE(taken->commands.empty());
  // A branch not taken still gives a result, just one without values.
  EXPECT_EQ(evaluateProgram("if (0) 7;\n")->valueCount(), 0u);
}

TEST_F(BranchesTest, BranchIfFalseByConditionType) {
  auto textCondition = std::make_shared<EvalResults>();
  textCondition->setValue(var_type::string, "a");
  auto twoValues = eval_testing::constant(1);
  twoValues->values.push_back(twoValues->values.front());
  auto inRegister = std::make_shared<EvalResults>();
  inRegister->setValue(var_type::var, value_kind::none, Value(), 4);

  const auto opcodes = [&](const Results& condition) {
    std::vector<std::string> lines;
    for (const AsmCommand& c : compiler.branchIfFalse(condition, "skip")) {
      lines.push_back(c.instruction.toString());
    }
    return lines;
  };
  // A register needs one test at run time. A constant 0 takes one command to skip the body, a
  // constant 2 none, and a condition without a value passes silently.
  EXPECT_EQ(opcodes(inRegister).size(), 1u);
  EXPECT_EQ(opcodes(eval_testing::constant(0)).size(), 1u);
  EXPECT_TRUE(opcodes(eval_testing::constant(2)).empty());
  EXPECT_TRUE(opcodes(std::make_shared<EvalResults>()).empty());
  EXPECT_TRUE(errors().empty());
  EXPECT_TRUE(opcodes(textCondition).empty());
  EXPECT_TRUE(opcodes(twoValues).empty());
  // Both the string and the pair of values are refused, but the same text at the same line is
  // stored once.
  EXPECT_EQ(errors(), std::vector<std::string>{"no valid argument for branch command"});
}

}  // namespace qvn::korl::branches_test
