#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "korl/common/awg_compiler_config.hpp"
#include "korl/common/device_constants.hpp"
#include "korl/common/value.hpp"
#include "korl/front/expression.hpp"
#include "korl/scope/eval_results.hpp"

namespace qvn::korl {

namespace scope_kind {
// A scope's control-flow role; a scope marked twice is a LoopedBranch.
enum ScopeKind : std::int32_t { none = 0, Loop = 1, Branch = 2, LoopedBranch = 3 };
}  // namespace scope_kind
using scope_kind::ScopeKind;

class StaticResources;

// One scope of the Korl symbol table: its symbols, its user functions, its
// child scopes and the bookkeeping of the function it belongs to. Scopes form
// a tree (children owned, parents weak) and are always owned by shared_ptr.
// Names are looked up from the innermost scope outwards; a scope without
// parent falls back to the static scope of the predefined constants.
// Failures throw ResourcesException with a catalogue text and change
// nothing. Registers and labels are numbered by counters of the calling
// thread, which a new global scope resets: a compilation stays on one
// thread, and scopes are never shared between threads.
class Resources : public std::enable_shared_from_this<Resources> {
 public:
  struct Entry {
    VarType type = var_type::notype;
    ValueKind valueKind = value_kind::none;
    Value value;
    // Below 1: no register.
    std::int32_t reg = -1;
    std::string name;
    bool initialised = false;
    // Whether the latest lookup of the entry passed a lookahead scope.
    bool viaLookahead = false;
    // The serial of the scope that holds the entry.
    std::uint64_t scopeSerial = 0;
  };

  // A user function; its scope is made afresh for every call.
  struct Function : std::enable_shared_from_this<Function> {
    Function(std::string name, std::string signature, VarType returnType,
             std::weak_ptr<Resources> definingScope);

    // Declares a parameter in the function's scope.
    void addArgument(const std::string& name, VarType type);
    // Each parameter of a parameter list, or the one node.
    void addArguments(const std::shared_ptr<Expression>& parameters);
    // A fresh scope holding the parameters, with the same parent and return
    // bookkeeping.
    void resetScope();
    // var, const and cvar parameters are interchangeable; "()" and "" match.
    bool matches(const std::string& otherSignature) const;

    std::string name;
    // "(" + parameter type names joined by ", " + ")".
    std::string signature;
    VarType returnType;
    std::vector<Entry> parameters;
    std::shared_ptr<Resources> scope;
    std::shared_ptr<Expression> body;
  };

  Resources(std::string name, std::weak_ptr<Resources> parent);
  virtual ~Resources() = default;
  Resources(const Resources&) = delete;
  Resources& operator=(const Resources&) = delete;

  // The visible entry or null; valid until its scope gets a new entry.
  virtual Entry* lookup(const std::string& name);

  // Whether a definition here would repeat a name of this scope or a
  // predefined one.
  bool isDefined(const std::string& name) const;
  bool exists(const std::string& name) const;
  // Whether this scope or one above it is in lookahead: its code is only
  // looked at (a body checked where it is defined, a branch not taken, a loop
  // probe) and leaves nothing behind that later code would find.
  bool inLookahead() const;
  // The predefined constants below the scope chain; null when there are none.
  StaticResources* predefinedScope();
  // Whether the way from here to the name's scope has a loop or branch.
  bool crossesControlScope(const std::string& name) const;
  VarType getVarType(const std::string& name);

  void addVar(const std::string& name, ValueKind kind);
  void addConst(const std::string& name, ValueKind kind);
  void addCvar(const std::string& name, ValueKind kind);
  void addString(const std::string& name, ValueKind kind);
  void addEmptyWave(const std::string& name, ValueKind kind);
  void addWave(const std::string& name, const std::string& waveName);
  void addConstValue(const std::string& name, double value, ValueKind kind);

  EvalResultValue getConst(const std::string& name, bool requireInitialised);
  EvalResultValue getCvar(const std::string& name, bool requireInitialised);
  EvalResultValue getString(const std::string& name, bool requireInitialised);
  EvalResultValue getWave(const std::string& name, bool requireInitialised);
  void checkVarReadable(const std::string& name);
  // A var without register gets one now.
  std::int32_t getRegister(const std::string& name);

  // A write found through a lookahead scope marks the symbol initialised
  // and keeps its value.
  void setConst(const std::string& name, double value, ValueKind kind, bool allowOverwrite);
  void setCvar(const std::string& name, double value, ValueKind kind);
  void setString(const std::string& name, const std::string& value, ValueKind kind);
  void setWave(const std::string& name, const std::string& waveName, ValueKind kind);
  void markVarInitialised(const std::string& name);

  // Answered by the nearest function scope.
  VarType getReturnType() const;
  Value getReturnValue() const;
  std::uint32_t getReturnRegister() const;
  void setReturnRegister(std::uint32_t reg);
  // Stored from here up to the function scope; a lookahead scope stops it.
  void setReturnValue(const Value& value);

  std::shared_ptr<Function> addFunction(const std::string& name, const std::string& signature,
                                        VarType returnType);
  std::shared_ptr<Function> findFunction(const std::string& name,
                                         const std::string& signature) const;
  bool functionExists(const std::string& name, const std::string& signature) const;
  // name + signature of every function of the name, inner scopes first.
  std::vector<std::string> functionAlternatives(const std::string& name) const;
  bool hasMain() const;

  std::shared_ptr<Resources> createChild(const std::string& suffix);
  void setParent(const std::shared_ptr<Resources>& newParent);
  void markScope(ScopeKind kind);

  static std::int32_t nextRegister();
  // The prefix ("label" when empty) and the thread's running label number.
  static std::string makeLabel(const std::string& prefix);

  // The device's predefined constants, entered into an empty static scope.
  void addPredefinedConstants(const AWGCompilerConfig& config, const DeviceConstants& constants);

  std::string toString() const;
  void printScopeChain() const;
  void printAll() const;
  void printChildren() const;

  std::shared_ptr<Resources> staticScope;
  // Scopes made later have larger serials (state_changes.hpp).
  const std::uint64_t serial;
  std::string name;
  std::weak_ptr<Resources> parent;
  ScopeKind scopeKind = scope_kind::none;
  // Not 0: the scope of a function with this return type.
  VarType returnType = var_type::notype;
  Value returnValue{std::int32_t{0}};
  std::uint32_t returnRegister = 0;
  // Statements evaluated here leave compile-time values alone.
  bool lookahead = false;
  bool caseMatched = false;
  std::vector<Entry> entries;
  std::vector<std::shared_ptr<Function>> functions;
  std::vector<std::shared_ptr<Resources>> children;

 private:
  Entry* findOwn(const std::string& name);
  const Entry* findOwn(const std::string& name) const;
  void define(Entry entry);
  EvalResultValue read(const std::string& name, VarType type, const char* typeName,
                       bool requireInitialised, bool asText);
  void write(const std::string& name, VarType type, Value value, ValueKind kind,
             bool allowOverwrite);
  const Resources& functionScope() const;
  // Positions in functions of those with the name, in definition order.
  const std::vector<std::size_t>& functionsNamed(const std::string& name) const;

  // Position of each name in entries, for the first indexed_ entries.
  std::unordered_map<std::string, std::size_t> entryIndex_;
  std::size_t indexed_ = 0;
  // Positions in functions per name, for the first functionsIndexed_.
  mutable std::unordered_map<std::string, std::vector<std::size_t>> functionIndex_;
  mutable std::size_t functionsIndexed_ = 0;
};

// The scope of the program's top-level statements. Making one resets the
// thread's register and label counters and reseeds its random engine.
class GlobalResources : public Resources {
 public:
  explicit GlobalResources(std::shared_ptr<Resources> staticScope);
};

// The scope of the predefined constants, below every other scope.
class StaticResources : public Resources {
 public:
  explicit StaticResources(std::function<void(const std::string&)> warningSink);

  // Also notes a use of DEVICE_SAMPLE_RATE (found or not) and warns about
  // the deprecated trigger constants on every lookup.
  Entry* lookup(const std::string& name) override;

  bool sampleRateUsed = false;
  std::function<void(const std::string&)> warningSink;
};

}  // namespace qvn::korl
