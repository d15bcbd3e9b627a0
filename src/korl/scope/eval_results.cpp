/*
 * Fills and queries the outcome of one evaluation. The setters for a single value narrow down to
 * the overload taking a whole EvalResultValue, which drops whatever values were there, and the
 * type queries answer for that one value. Commands pile up in the order they are appended, and a
 * flow id reaches those present when it is set, so it has to come after the appends it should
 * cover.
 */
#include "korl/scope/eval_results.hpp"

#include <iterator>
#include <utility>

namespace qvn::korl {

EvalResults::EvalResults(VarType type) { setVarType(type); }

void EvalResults::setNode(std::shared_ptr<Node> added) {
  if (!node) {
    node = std::move(added);
    return;
  }
  // Goes behind the end of the chain, so nodes already there keep their order and an added node
  // brings its own successors along.
  Node* last = node.get();
  while (last->next) last = last->next.get();
  last->next = std::move(added);
}

void EvalResults::setValue(const EvalResultValue& v) { values.assign(1, v); }

void EvalResults::setValue(const Value& v) { setValue(var_type::constType, value_kind::none, v); }

void EvalResults::setValue(double x) { setValue(Value(x)); }

void EvalResults::setValue(VarType type, const std::string& text) {
  setValue(type, value_kind::none, Value(text));
}

void EvalResults::setValue(VarType type, const Value& v) { setValue(type, value_kind::none, v); }

void EvalResults::setValue(VarType type, ValueKind kind, const Value& v) {
  setValue(type, kind, v, -1);
}

void EvalResults::setValue(VarType type, ValueKind kind, const Value& v, std::int32_t reg) {
  setValue(EvalResultValue{type, kind, v, reg});
}

void EvalResults::setVarType(VarType type) { setValue(type, value_kind::none, Value()); }

void EvalResults::setRegister(VarType type, std::int32_t reg) {
  setValue(type, value_kind::none, Value(), reg);
}

VarType EvalResults::getVarType() const {
  return values.size() == 1 ? values.front().type : var_type::notype;
}

ValueKind EvalResults::getValueKind() const {
  return values.size() == 1 ? values.front().kind : value_kind::none;
}

// With two values getVarType gives notype, yet this still returns the second one's content.
Value EvalResults::getValue() const { return values.empty() ? Value() : values.back().value; }

bool EvalResults::hasVarType(VarType type) const {
  return values.size() == 1 ? values.front().type == type : type == var_type::notype;
}

bool EvalResults::hasOneOfVarTypes(VarType first, VarType second) const {
  return values.size() == 1 && (values.front().type == first || values.front().type == second);
}

void EvalResults::appendAsm(const AsmCommand& command) { commands.push_back(command); }

void EvalResults::appendAsm(AsmCommand&& command) { commands.push_back(std::move(command)); }

void EvalResults::appendAsmList(const std::vector<AsmCommand>& more) {
  commands.insert(commands.end(), more.begin(), more.end());
}

void EvalResults::appendAsmList(std::vector<AsmCommand>&& more) {
  // With nothing to keep in front, the whole buffer is taken over; otherwise the commands are
  // moved one by one behind the present ones.
  if (commands.empty()) {
    commands = std::move(more);
    return;
  }
  commands.insert(commands.end(), std::make_move_iterator(more.begin()),
                  std::make_move_iterator(more.end()));
}

void EvalResults::setFlowNode(std::int32_t id) {
  flowId = id;
  for (AsmCommand& command : commands) command.scopeId = id;
}

}  // namespace qvn::korl
