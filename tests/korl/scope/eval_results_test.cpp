/*
 * Checks how EvalResults holds values, commands and a chain of nodes. The value setters replace
 * whatever was there with one entry, while the append calls add to the commands. setFlowNode
 * writes its id into the commands present at that moment, so the order of appending and stamping
 * decides the outcome. Nodes are linked through next, and the result itself keeps the head of the
 * chain.
 */
#include <gtest/gtest.h>

#include "korl/common/compiler_exceptions.hpp"
#include "korl/scope/eval_results.hpp"

namespace qvn::korl {
namespace {

// Joins type, kind, value tag and register: var, arg, the tag of Value(3) and register 7 become
// "2/2/1/7". The content of the value is left out, so text is checked separately below.
std::string describe(const EvalResultValue& v) {
  return std::to_string(v.type) + "/" + std::to_string(v.kind) + "/" +
         std::to_string(static_cast<int>(v.value.tag())) + "/" + std::to_string(v.reg);
}

TEST(EvalResultsTest, EverySetterLeavesExactlyOneValue) {
  using Set = std::function<void(EvalResults&)>;
  // Whatever a call leaves out gets a default: const (4) for the type, none (0) for the kind and
  // -1 for the register. Even Value(true) has kind 0, since the kind is not derived from the
  // value.
  const std::pair<Set, std::string> cases[] = {
      {[](EvalResults& r) { r.setValue(EvalResultValue{var_type::var, value_kind::arg, Value(3), 7}); }, "2/2/1/7"},
      {[](EvalResults& r) { r.setValue(Value(true)); }, "4/0/3/-1"},
      {[](EvalResults& r) { r.setValue(2.5); }, "4/0/4/-1"},
      {[](EvalResults& r) { r.setValue(var_type::wave, std::string("w1")); }, "5/0/5/-1"},
      {[](EvalResults& r) { r.setValue(var_type::cvar, Value(1.0)); }, "6/0/4/-1"},
      {[](EvalResults& r) { r.setValue(var_type::constType, value_kind::boolean, Value(1.0)); }, "4/1/4/-1"},
      {[](EvalResults& r) { r.setValue(var_type::var, value_kind::none, Value(), 4); }, "2/0/0/4"},
      {[](EvalResults& r) { r.setVarType(var_type::voidType); }, "1/0/0/-1"},
      {[](EvalResults& r) { r.setRegister(var_type::var, 9); }, "2/0/0/9"},
  };
  for (const auto& [set, expected] : cases) {
    EvalResults result;
    // Starting with three entries exposes a setter that appends or overwrites only the first one.
    result.values.resize(3);
    set(result);
    ASSERT_EQ(result.valueCount(), 1u);
    EXPECT_EQ(describe(result.values[0]), expected);
    EXPECT_EQ(result.getVarType(), result.values[0].type);
  }
  EvalResults text;
  text.setValue(var_type::string, std::string("abc"));
  EXPECT_EQ(text.getValue().toString(), "abc");
  // A register value has no content to convert.
  EvalResults reg;
  reg.setRegister(var_type::var, 3);
  // Code that wants a number has to look at reg first, because converting the empty value of a
  // register entry throws.
  EXPECT_THROW(reg.getValue().toInt(), ValueException);
}

TEST(EvalResultsTest, ReadersLookAtTheSingleValueOnly) {
  EvalResults empty;
  EXPECT_EQ(empty.getVarType(), var_type::notype);
  EXPECT_EQ(empty.getValueKind(), value_kind::none);
  // Reading from an empty result does not throw but gives a value with the tag none.
  EXPECT_EQ(empty.getValue().tag(), ValueTag::none);
  EXPECT_EQ(empty.flowId, -1);
  EXPECT_FALSE(empty.returns);

  EvalResults two;
  two.values = {{var_type::constType, value_kind::boolean, Value(1.0), -1},
                {var_type::var, value_kind::arg, Value(7), 2}};
  EXPECT_EQ(two.getVarType(), var_type::notype);
  EXPECT_EQ(two.getValueKind(), value_kind::none);
  // With two entries the type and the kind fall back to notype and none, but getValue still
  // returns the content of the last one.
  EXPECT_EQ(two.getValue().toInt(), 7);
}

// Three commands are stamped with 8 and then 9, and the later id wins. The fourth is appended
// afterwards and keeps -1, so a caller has to append before stamping.
TEST(EvalResultsTest, FlowNodeStampsTheCommandsHeldNow) {
  EvalResults result;
  result.setFlowNode(4);
  EXPECT_EQ(result.flowId, 4);
  Assembler nop;
  nop.opcode = opcode::nop;
  const AsmCommand first(nop, 3, false);
  AsmCommand placeholder(5);
  placeholder.node = std::make_shared<Node>(placeholder.asmID, NodeType::play);
  result.appendAsm(first);
  result.appendAsmList({});
  EXPECT_EQ(result.commands.size(), 1u);
  result.appendAsmList({placeholder, first});
  result.setFlowNode(8);
  result.setFlowNode(9);
  result.appendAsm(first);
  ASSERT_EQ(result.commands.size(), 4u);
  EXPECT_EQ(result.commands[0].scopeId, 9);
  EXPECT_EQ(result.commands[2].scopeId, 9);
  EXPECT_EQ(result.commands[3].scopeId, -1);
  EXPECT_EQ(result.flowId, 9);
  // Copies keep the id and share the node.
  EXPECT_EQ(result.commands[1].asmID, placeholder.asmID);
  EXPECT_EQ(result.commands[1].node, placeholder.node);
  // The result holds copies, so stamping them leaves the caller's command as it was.
  EXPECT_EQ(first.scopeId, -1);
}

}  // namespace
}  // namespace qvn::korl

namespace qvn::korl {
namespace {

// Constructing from a type gives the same single entry as setVarType: no register and an empty
// value.
TEST(EvalResultsTest, TypedResultsAndChainedNodes) {
  const EvalResults typed(var_type::voidType);
  ASSERT_EQ(typed.valueCount(), 1u);
  EXPECT_EQ(typed.getVarType(), var_type::voidType);
  EXPECT_EQ(typed.values.front().reg, -1);
  EXPECT_EQ(typed.getValue().tag(), ValueTag::none);

  EvalResults results;
  auto first = std::make_shared<Node>(1, NodeType::lock);
  auto second = std::make_shared<Node>(2, NodeType::unlock);
  auto third = std::make_shared<Node>(3, NodeType::play);
  results.setNode(first);
  results.setNode(second);
  results.setNode(third);
  // Each setNode call hangs its node on the end, 1 to 2 to 3, and node stays at the first.
  EXPECT_EQ(results.node, first);
  EXPECT_EQ(first->next, second);
  // A third node never replaces the second.
  EXPECT_EQ(second->next, third);
}

}  // namespace
}  // namespace qvn::korl
