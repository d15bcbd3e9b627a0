/*
 * Checks how loops are turned into play-tree nodes and flow-graph elements. Loops decided at run
 * time become one loop node with the heads and the body chained below it, while loops over cvar
 * values are unrolled into copies whose nodes join the surrounding chain. Most tests declare their
 * variables with one evaluateProgram call and then evaluate loops in the same scope, so the flow
 * graph and the messages grow over the rows of a test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "korl/eval/compiler.hpp"
#include "korl/eval/evaluator_fixture.hpp"

namespace qvn::korl::loops_test {

using Results = Compiler::Results;

class LoopsTest : public eval_testing::EvaluatorFixture {
 protected:
  // The nodes of a program's play-tree chain, in order.
  std::vector<std::shared_ptr<Node>> chainOf(const std::string& source) {
    std::vector<std::shared_ptr<Node>> found;
    const Results program = evaluateProgram(source);
    // A null program gives an empty chain. Only the next links are followed, so nodes inside a
    // loop body are not listed.
    for (auto node = program ? program->node : nullptr; node; node = node->next) {
      found.push_back(node);
    }
    return found;
  }

  // Returns the first loop node on the top level of the chain, or null when there is none, which
  // callers must check before using it.
  std::shared_ptr<Node> loopNodeOf(const std::string& source) {
    for (const auto& node : chainOf(source)) {
      if (node->type == NodeType::loop) return node;
    }
    return nullptr;
  }

  std::size_t elementsCoded(const std::string& code) const {
    const auto& elements = compiler.flowGraph.elements;
    return static_cast<std::size_t>(std::count_if(
        elements.begin(), elements.end(), [&](const Element& e) { return e.code == code; }));
  }
};

// The flag may be true only if the body is certain to run at least once. A literal count or
// condition settles that while compiling, and so do a do-while and a for without a condition. A
// var does not: n holds 2 here, yet repeat (n) counts as possibly skipped.
TEST_F(LoopsTest, BodyAlwaysRunsWhenNoBranchBypassesIt) {
  const struct {
    const char* program;
    bool bodyAlwaysRuns;
  } rows[] = {
      {"while (x) x = x - 1;\n", false},
      {"while (1) x = x - 1;\n", true},
      {"while (0) x = 1;\n", false},
      {"do x = x - 1; while (x);\n", true},
      {"for (;;) x = 1;\n", true},
      {"for (i = 0; i < x; i++) x = 1;\n", false},
      {"repeat (5) x = 1;\n", true},
      {"repeat (n) x = 1;\n", false},
  };
  // Declared once for all rows, because every row is evaluated in this same scope.
  evaluateProgram("var x = 1;\nvar i;\nvar n = 2;\n");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.program);
    const auto loop = loopNodeOf(row.program);
    ASSERT_TRUE(loop);
    EXPECT_EQ(loop->bodyAlwaysRuns, row.bodyAlwaysRuns);
  }
  EXPECT_TRUE(errors().empty());
}

TEST_F(LoopsTest, LoopContentHoldsTheHeadsThenTheBody) {
  const auto loop = loopNodeOf(
      "var n = 3;\nvar y;\nvar i;\n"
      "for (i = 0; i < n; i = i + 1) y = 1;\n");
  ASSERT_TRUE(loop);
  std::vector<std::shared_ptr<Node>> content;
  for (auto node = loop->loopBody; node; node = node->next) content.push_back(node);
  // The three nodes are, in order, i = 0, i = i + 1 and y = 1. The step is chained before the body
  // although it runs after it.
  ASSERT_EQ(content.size(), 3u);
  // Initialisation and step run where the loop node stands; the body keeps
  // its own place.
  EXPECT_EQ(content[0]->asmID, loop->asmID);
  EXPECT_EQ(content[1]->asmID, loop->asmID);
  EXPECT_NE(content[2]->asmID, loop->asmID);
  // Both heads write i and so share a register, while the body writes y.
  EXPECT_EQ(content[0]->indexRegister, content[1]->indexRegister);
  EXPECT_NE(content[2]->indexRegister, content[0]->indexRegister);
}

TEST_F(LoopsTest, AttachingToALoopNode) {
  const auto loop = std::make_shared<Node>(10, NodeType::loop);
  const auto head = std::make_shared<Node>(3, NodeType::setvar);
  const auto second = std::make_shared<Node>(4, NodeType::setvar);
  const auto body = std::make_shared<Node>(5, NodeType::play);
  // A null loop or a null head must change nothing, so the loop is still empty afterwards.
  attachLoopHead(loop, nullptr);
  attachLoopHead(nullptr, head);
  EXPECT_FALSE(loop->loopBody);
  attachLoopHead(loop, head);
  attachLoopHead(loop, second);
  attachLoopBody(loop, body);
  EXPECT_EQ(loop->loopBody, head);
  EXPECT_EQ(head->next, second);
  EXPECT_EQ(second->next, body);
  // Attaching a head gives it the loop's asmID, so 3 and 4 both become 10. A body keeps its own,
  // here 5.
  EXPECT_EQ(head->asmID, 10);
  EXPECT_EQ(second->asmID, 10);
  EXPECT_EQ(body->asmID, 5);

  // Without any heads the body becomes the first node below the loop.
  const auto bodyOnly = std::make_shared<Node>(20, NodeType::loop);
  const auto first = std::make_shared<Node>(21, NodeType::play);
  attachLoopBody(bodyOnly, first);
  EXPECT_EQ(bodyOnly->loopBody, first);
  EXPECT_EQ(first->asmID, 21);
}

TEST_F(LoopsTest, EveryUnrolledCopyWithNodesJoinsTheChain) {
  // The middle copy has no node: the third copy's must not fall out.
  const auto chain = chainOf(
      "cvar i = 0;\nvar y;\n"
      "while (i < 3) {\n  if (i != 1) y = i;\n  i = i + 1;\n}\n");
  // The copies for i = 0 and i = 2 each assign y and give one setvar node. The copy for i = 1
  // skips the assignment, so a chain linked only from copy to neighbouring copy would end after
  // the first node.
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0]->type, NodeType::setvar);
  EXPECT_EQ(chain[1]->type, NodeType::setvar);
  EXPECT_TRUE(errors().empty());
}

// The outer loop makes three copies, and recording is suspended after the first. The inner
// condition fails at once, since j starts at 5, so that loop makes no copy and must not lift the
// outer suspension.
TEST_F(LoopsTest, TheFlowGraphRecordsTheFirstCopyOnly) {
  evaluateProgram(
      "cvar i = 0;\nvar y = 0;\n"
      "while (i < 3) {\n"
      "  cvar j = 5;\n"
      "  while (j < 3) {\n    y = y + 1;\n  }\n"
      "  y = y + 2;\n"
      "  i = i + 1;\n"
      "}\n"
      "y = 7;\n");
  EXPECT_TRUE(errors().empty());
  // An inner loop without copies leaves the outer suspension in place.
  EXPECT_EQ(elementsCoded("y = y + 2"), 1u);
  EXPECT_EQ(elementsCoded("y = y + 1"), 0u);
  EXPECT_EQ(elementsCoded("y = 7"), 1u);
  // Each suspension has to be matched by a resume, or statements after the loop, such as y = 7,
  // would be missing from the graph.
  EXPECT_EQ(compiler.flowGraph.suspendCount, 0);
}

TEST_F(LoopsTest, TheLoopElementOpensItsLabelledLinks) {
  const struct {
    const char* program;
    const char* code;
    std::vector<std::string> labels;
  } rows[] = {
      {"while (x) x = x - 1;\n", "while (x)", {"true", "false"}},
      {"do x = x - 1; while (x);\n", "while (x)", {"true", "false"}},
      {"for (i = 0; i < x; i++) x = 1;\n", "for (i = 0; i < x; i++)", {"true", "false"}},
      {"repeat (n) x = 1;\n", "repeat(n)", {"repeat", "done"}},
  };
  evaluateProgram("var x = 1;\nvar i;\nvar n = 2;\n");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.program);
    evaluateProgram(row.program);
    const auto& elements = compiler.flowGraph.elements;
    // Searched from the back because elements of earlier rows remain in the graph, and the first
    // two rows both have the code while (x).
    const auto loop = std::find_if(elements.rbegin(), elements.rend(),
                                   [&](const Element& e) { return e.code == row.code; });
    ASSERT_NE(loop, elements.rend());
    EXPECT_EQ(loop->type, element_type::cond);
    std::vector<std::string> labels;
    // A link is either already connected to a target or still open, so both lists are needed to
    // find all labels of the loop. Connected links are collected first.
    for (const Link& link : compiler.flowGraph.links) {
      if (link.source == loop->id) labels.push_back(link.label);
    }
    for (const Link& link : compiler.flowGraph.openLinks) {
      if (link.source == loop->id) labels.push_back(link.label);
    }
    EXPECT_EQ(labels, row.labels);
  }
  // The do-while's true link goes back to its "do" element.
  const auto& links = compiler.flowGraph.links;
  // A target id below the source id means that the link points to an element made earlier.
  const auto back = std::find_if(links.begin(), links.end(), [&](const Link& link) {
    return link.label == "true" && link.target < link.source;
  });
  EXPECT_NE(back, links.end());
  EXPECT_TRUE(errors().empty());
}

TEST_F(LoopsTest, ARepeatCountThatIsNotANumberEmitsNoLoop) {
  evaluateProgram("wave w;\nvar y;\n");
  for (const char* count : {"\"a\"", "w"}) {
    SCOPED_TRACE(count);
    const Results program = evaluateProgram(std::string("repeat (") + count + ") y = 1;\n");
    ASSERT_TRUE(program);
    EXPECT_TRUE(program->commands.empty());
    EXPECT_FALSE(program->node);
  }
  // The string and the wave are both refused, yet the two programs together leave a single error
  // entry.
  EXPECT_EQ(errors(), std::vector<std::string>{"repeat expects a var or const argument"});
}

}  // namespace qvn::korl::loops_test
