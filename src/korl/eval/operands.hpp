#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "korl/common/error_messages.hpp"
#include "korl/common/random_engine.hpp"
#include "korl/scope/eval_results.hpp"
#include "korl/scope/resources.hpp"
#include "korl/waves/wavetable.hpp"

namespace qvn::korl {

// What the operator steps read of an operand: its single value. An operand
// without exactly one value is notype with kind none.
namespace operand {

using Ptr = std::shared_ptr<EvalResults>;

inline VarType type(const Ptr& r) { return r ? r->getVarType() : var_type::notype; }
inline ValueKind kind(const Ptr& r) { return r ? r->getValueKind() : value_kind::none; }
// Only for an operand whose type is not notype.
inline const Value& value(const Ptr& r) { return r->values.front().value; }
inline std::int32_t reg(const Ptr& r) { return r->values.front().reg; }

inline bool isCompileTime(VarType t) { return t == var_type::constType || t == var_type::cvar; }
inline bool isCompileTime(const Ptr& r) { return isCompileTime(type(r)); }
inline bool isVar(const Ptr& r) { return type(r) == var_type::var; }
inline bool isWave(const Ptr& r) { return type(r) == var_type::wave; }
// A function's wave parameter, whose waveform is unknown while compiling.
inline bool isArg(const Ptr& r) { return kind(r) == value_kind::arg; }
inline bool isTruthValue(const Ptr& r) {
  return r && r->valueCount() == 1 && r->getValueKind() == value_kind::boolean;
}

inline std::string typeName(const Ptr& r) { return varTypeToString(type(r)); }
// A catalogue text naming the types of two operands, left first.
inline std::string typesMessage(int id, const Ptr& left, const Ptr& right) {
  return ErrorMessages::format(id, typeName(left), typeName(right));
}

inline void appendCommands(EvalResults& to, const Ptr& from) {
  if (from) to.appendAsmList(from->commands);
}

// An operand that plays (it called a function that plays) runs ahead of the
// step, its plays in the play tree: every step dropped the operands' nodes,
// and a step folding compile-time operands their commands too, so the
// called function's waves were left without an address or not played at
// all. A step that kept an operand's commands, or handed the operand itself
// on, keeps them once.
inline void keepOperandCode(EvalResults& result, const Ptr& left, const Ptr& right) {
  // Behind the code of the operand before it, in program order.
  std::size_t at = 0;
  for (const Ptr* operand : {&left, &right}) {
    if (operand->get() == &result) at = result.commands.size();
    if (!*operand || operand->get() == &result || (*operand)->commands.empty()) continue;
    const std::vector<AsmCommand>& code = (*operand)->commands;
    const auto last = std::find_if(result.commands.begin(), result.commands.end(),
                                   [&code](const AsmCommand& command) {
                                     return command.asmID == code.back().asmID;
                                   });
    if (last != result.commands.end()) {
      at = static_cast<std::size_t>(last - result.commands.begin()) + 1;
    } else if ((*operand)->node) {
      result.commands.insert(result.commands.begin() + static_cast<std::ptrdiff_t>(at),
                             code.begin(), code.end());
      at += code.size();
    }
  }

  std::shared_ptr<Node> own = std::move(result.node);
  result.node = nullptr;
  const auto holds = [&own](const Node* node) {
    for (const Node* n = own.get(); n != nullptr; n = n->next.get()) {
      if (n == node) return true;
    }
    return false;
  };
  bool ownPlaced = false;
  for (const Ptr* operand : {&left, &right}) {
    if (operand->get() == &result) {
      result.setNode(std::move(own));
      ownPlaced = true;
    } else if (*operand && (*operand)->node && !holds((*operand)->node.get())) {
      result.setNode((*operand)->node);
    }
  }
  if (!ownPlaced) result.setNode(std::move(own));
}

}  // namespace operand

// The shapes of the operator steps' results.
namespace shape {

inline operand::Ptr empty() { return std::make_shared<EvalResults>(); }

// A fresh register for the step's value, behind the commands of the operands
// it reads.
inline operand::Ptr inFreshRegister(ValueKind kind, const operand::Ptr& first,
                                    const operand::Ptr& second = nullptr) {
  auto r = empty();
  operand::appendCommands(*r, first);
  operand::appendCommands(*r, second);
  r->setValue(var_type::var, kind, Value(), Resources::nextRegister());
  return r;
}

inline Value truth(bool b) { return Value(std::int32_t{b ? 1 : 0}); }

inline operand::Ptr of(VarType type, ValueKind kind, const Value& value) {
  auto r = empty();
  r->setValue(type, kind, value);
  return r;
}

// The folded value of two compile-time operands: cvar when either is one.
inline operand::Ptr folded(const operand::Ptr& left, const operand::Ptr& right,
                           const Value& value) {
  return of(combineVarTypes(operand::type(left), operand::type(right)),
            combineValueKinds(operand::kind(left), operand::kind(right)), value);
}

}  // namespace shape

// A scope's lookahead flag set or cleared while the guard lives: statements
// evaluated in lookahead leave compile-time values as they are. The flag
// comes back as it was, so that a construct inside code that is itself in
// lookahead does not make the rest of that code live. While on, the
// wavetable keeps nothing that code makes or shares, random waveforms it
// draws or seeds leave the engine as it was, and a read of the device's
// sample rate does not make the image require it.
class ScopedLookahead {
 public:
  ScopedLookahead(Resources& scope, bool on, Wavetable& waves)
      : scope_(scope),
        before_(scope.lookahead),
        waves_(on ? &waves : nullptr),
        constants_(on ? scope.predefinedScope() : nullptr),
        sampleRateUsed_(constants_ && constants_->sampleRateUsed) {
    scope_.lookahead = on;
    if (waves_) waves_->beginLookingOnly();
    if (on) engine_ = randomEngine();
  }
  ~ScopedLookahead() {
    scope_.lookahead = before_;
    if (waves_) waves_->endLookingOnly();
    if (constants_) constants_->sampleRateUsed = sampleRateUsed_;
    if (engine_) randomEngine() = *engine_;
  }
  ScopedLookahead(const ScopedLookahead&) = delete;
  ScopedLookahead& operator=(const ScopedLookahead&) = delete;

 private:
  Resources& scope_;
  bool before_;
  Wavetable* waves_;
  StaticResources* constants_;
  bool sampleRateUsed_;
  std::optional<std::mt19937_64> engine_;
};

}  // namespace qvn::korl
