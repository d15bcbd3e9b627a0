#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "korl/asm/asm_instruction.hpp"
#include "korl/asm/play_node.hpp"
#include "korl/common/value.hpp"
#include "korl/common/waveform.hpp"
#include "korl/front/expression.hpp"

namespace qvn::korl {

// One value of an evaluation: its Korl type, its kind, its compile-time
// content and the register that holds it at run time (-1: none).
struct EvalResultValue {
  VarType type = var_type::notype;
  ValueKind kind = value_kind::none;
  Value value;
  std::int32_t reg = -1;
};

// What evaluating one syntax-tree node gave: its commands, its values and
// what the enclosing constructs, the flow graph and the play tree need.
// Always held by shared pointer; a null pointer means nothing was evaluated.
// Belongs to the compiling thread.
struct EvalResults {
  EvalResults() = default;
  // One value of that type, empty, register -1.
  explicit EvalResults(VarType type);

  // The single-value setters replace every value by exactly one; register -1
  // and kind none unless given.
  void setValue(const EvalResultValue& v);
  // A const.
  void setValue(const Value& v);
  void setValue(double x);
  void setValue(VarType type, const std::string& text);
  void setValue(VarType type, const Value& v);
  void setValue(VarType type, ValueKind kind, const Value& v);
  void setValue(VarType type, ValueKind kind, const Value& v, std::int32_t reg);
  void setVarType(VarType type);
  void setRegister(VarType type, std::int32_t reg);

  std::size_t valueCount() const { return values.size(); }
  // Of the single value; notype and none unless there is exactly one.
  VarType getVarType() const;
  ValueKind getValueKind() const;
  // The last value's content; empty when there is none.
  Value getValue() const;
  // Exactly one value, of that type; with no or several values only notype
  // matches.
  bool hasVarType(VarType type) const;
  bool hasOneOfVarTypes(VarType first, VarType second) const;

  // Into the node slot, or behind the last node chained there.
  void setNode(std::shared_ptr<Node> added);

  void appendAsm(const AsmCommand& command);
  void appendAsm(AsmCommand&& command);
  void appendAsmList(const std::vector<AsmCommand>& commands);
  // A list built for the call is moved in, not copied.
  void appendAsmList(std::vector<AsmCommand>&& commands);
  // Stamps the id on the result and on the commands it holds now.
  void setFlowNode(std::int32_t id);

  std::vector<EvalResultValue> values;
  std::vector<AsmCommand> commands;
  // Every path through the code ended in a return.
  bool returns = false;
  // First node of the code's play-tree chain.
  std::shared_ptr<Node> node;
  // The waveform an element reference addresses.
  std::shared_ptr<Waveform> waveform;
  // Source text as the evaluators rebuild it.
  std::string text;
  std::int32_t flowId = -1;
  // Of a read of w[i]: the element {wave, vect, index} it addresses.
  std::shared_ptr<EvalResults> element;
};

}  // namespace qvn::korl
