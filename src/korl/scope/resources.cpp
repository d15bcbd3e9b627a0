/*
 * Holds the names of a program in a tree of scopes, with their types, compile-time values and
 * registers. A lookup asks the own entries, then the parents, and at the root the static scope;
 * definitions pass through define and value changes through write, which check the rules and
 * report changes under the serial of the owning scope. Functions sit in a list of their own, each
 * with a scope that resetScope replaces. Registers and labels come from per-thread counters that a
 * new GlobalResources restarts, so it has to exist before any are handed out.
 */
#include "korl/scope/resources.hpp"

#include <cstring>
#include <iostream>
#include <sstream>

#include "korl/common/compiler_exceptions.hpp"
#include "korl/common/error_messages.hpp"
#include "korl/common/predefined_names.hpp"
#include "korl/common/random_engine.hpp"
#include "korl/common/state_changes.hpp"

namespace qvn::korl {

namespace {

constexpr int kConstModified = 32;
constexpr int kDeprecatedConstant = 50;
constexpr int kInvalidArgumentType = 67;
constexpr int kVarArgumentOfValueFunction = 167;
constexpr int kAlreadyDefined = 168;
constexpr int kReturnOutsideFunction = 170;
constexpr int kCannotRead = 171;
constexpr int kCannotWrite = 172;
constexpr int kUninitialised = 173;
constexpr int kUnknownVariable = 174;
constexpr int kModifiedAcrossControl = 223;

// Does not return, so the code behind a failed null test may go on to use the pointer it tested.
template <typename... Args>
[[noreturn]] void fail(int id, Args... args) {
  throw ResourcesException(ErrorMessages::format(id, args...));
}

struct ThreadCounters {
  // Starts at 1 because getRegister takes a number below 1 as not assigned yet.
  std::int32_t registerCounter = 1;
  std::uint32_t labelCounter = 0;
};

ThreadCounters& counters() {
  thread_local ThreadCounters perThread;
  return perThread;
}

// Bit for bit: values that merely compare equal can still steer a
// compile-time loop apart.
bool sameValue(const Value& a, const Value& b) {
  if (a.tag() != b.tag()) return false;
  if (a.tag() == ValueTag::none) return true;
  if (a.tag() != ValueTag::number) return a == b;
  const double x = a.toDouble();
  const double y = b.toDouble();
  // Tells 0.0 from -0.0 and finds a NaN unchanged against the same bits, where == would answer the
  // other way in both cases.
  return std::memcmp(&x, &y, sizeof x) == 0;
}

// "(cvar)" and "(const)" read as "(var)".
std::string normalisedSignature(std::string signature) {
  auto replaceAll = [&signature](const std::string& from, const std::string& to) {
    for (std::size_t at = signature.find(from); at != std::string::npos;
         at = signature.find(from, at + to.size())) {
      signature.replace(at, from.size(), to);
    }
  };
  // This order matters: (cvar,const) becomes (const,const) and then (var,var). The other way round
  // a cvar would end as const and no longer match a var, so overloads differing only in these
  // types would stop clashing.
  replaceAll("cvar", "const");
  replaceAll("const", "var");
  return signature;
}

}  // namespace

Resources::Resources(std::string name, std::weak_ptr<Resources> parent)
    : serial(state_changes::nextScopeSerial()), name(std::move(name)), parent(std::move(parent)) {
  // The member needs this->, as the parameter of the same name has been moved from. The static
  // scope is taken over once, here; a later setParent leaves it as it is.
  if (auto alive = this->parent.lock()) staticScope = alive->staticScope;
}

Resources::Entry* Resources::findOwn(const std::string& wanted) {
  // A scope may hold thousands of names: the index catches up with the
  // entries appended since the last lookup, and starts over when the list
  // was replaced.
  if (indexed_ > entries.size()) {
    entryIndex_.clear();
    indexed_ = 0;
  }
  for (; indexed_ < entries.size(); ++indexed_) entryIndex_.emplace(entries[indexed_].name, indexed_);
  const auto found = entryIndex_.find(wanted);
  if (found == entryIndex_.end()) return nullptr;
  Entry& entry = entries[found->second];
  if (entry.name == wanted) return &entry;
  // The length test above misses a list replaced by one of equal or greater length, but a wrong
  // name at the found position shows it. The index is rebuilt from scratch, after which the second
  // call finds a fitting entry or none, so this recurses once.
  entryIndex_.clear();
  indexed_ = 0;
  return findOwn(wanted);
}

const Resources::Entry* Resources::findOwn(const std::string& wanted) const {
  // Looking up brings the index up to date, which is why the const overload has to cast const
  // away.
  return const_cast<Resources*>(this)->findOwn(wanted);
}

Resources::Entry* Resources::lookup(const std::string& wanted) {
  if (Entry* own = findOwn(wanted)) {
    // The owning scope overwrites the flag, and each scope the search came through then adds its
    // own lookahead. An entry found from a lookahead child is thus marked true and the same entry
    // found directly is marked by its own scope alone. write relies on the flag of the lookup just
    // made.
    own->viaLookahead = lookahead;
    state_changes::noteRead(own);
    return own;
  }
  if (auto up = parent.lock()) {
    Entry* found = up->lookup(wanted);
    if (found) found->viaLookahead = found->viaLookahead || lookahead;
    return found;
  }
  // Reached only without a living parent, so the root's static scope answers last and once.
  return staticScope ? staticScope->lookup(wanted) : nullptr;
}

bool Resources::isDefined(const std::string& wanted) const {
  // Parents are left out on purpose of shadowing: an inner scope may reuse an outer name, but not
  // one the static scope has.
  return findOwn(wanted) != nullptr || (staticScope && staticScope->exists(wanted));
}

bool Resources::exists(const std::string& wanted) const {
  // Unlike lookup, this records no read and leaves the lookahead flag alone, so asking has no
  // effect on later writes.
  if (findOwn(wanted)) return true;
  if (auto up = parent.lock()) return up->exists(wanted);
  return staticScope && staticScope->exists(wanted);
}

StaticResources* Resources::predefinedScope() {
  Resources* root = this;
  for (auto up = parent.lock(); up; up = up->parent.lock()) root = up.get();
  return dynamic_cast<StaticResources*>(root->staticScope.get());
}

bool Resources::inLookahead() const {
  if (lookahead) return true;
  const auto up = parent.lock();
  return up && up->inLookahead();
}

bool Resources::crossesControlScope(const std::string& wanted) const {
  // The kind of the owning scope counts too, not just those passed on the way. A name defined in a
  // plain function scope and written from a Branch child gives true by the child's kind.
  if (findOwn(wanted)) return scopeKind != scope_kind::none;
  if (auto up = parent.lock()) {
    return up->crossesControlScope(wanted) || scopeKind != scope_kind::none;
  }
  return false;
}

VarType Resources::getVarType(const std::string& wanted) {
  const Entry* entry = lookup(wanted);
  if (!entry) fail(kUnknownVariable, wanted);
  return entry->type;
}

void Resources::define(Entry entry) {
  if (isDefined(entry.name)) fail(kAlreadyDefined, entry.name);
  entry.scopeSerial = serial;
  state_changes::note(serial);
  entries.push_back(std::move(entry));
}

void Resources::addVar(const std::string& varName, ValueKind kind) {
  // define tests this again, but its argument is built first: without the early test a refused
  // name would use up a register number.
  if (isDefined(varName)) fail(kAlreadyDefined, varName);
  define({var_type::var, value_kind::none, Value(std::int32_t{0}), nextRegister(), varName,
          kind == value_kind::arg, false});
}

// The 0 is a placeholder. Except for an argument, the entry counts as uninitialised until it is
// written, and getConst refuses it by default of its flag until then.
void Resources::addConst(const std::string& constName, ValueKind kind) {
  define({var_type::constType, kind, Value(std::int32_t{0}), -1, constName,
          kind == value_kind::arg, false});
}

void Resources::addCvar(const std::string& cvarName, ValueKind kind) {
  define({var_type::cvar, kind, Value(std::int32_t{0}), -1, cvarName, kind == value_kind::arg,
          false});
}

void Resources::addString(const std::string& stringName, ValueKind kind) {
  define({var_type::string, kind, Value(std::string()), -1, stringName, kind == value_kind::arg,
          false});
}

// Initialised from the start whatever the kind, unlike strings and consts, so a wave may be read
// before it is written.
void Resources::addEmptyWave(const std::string& waveName, ValueKind kind) {
  define({var_type::wave, kind, Value(std::string()), -1, waveName, true, false});
}

void Resources::addWave(const std::string& symbol, const std::string& waveName) {
  define({var_type::wave, value_kind::none, Value(waveName), -1, symbol, true, false});
}

void Resources::addConstValue(const std::string& constName, double value, ValueKind kind) {
  define({var_type::constType, kind, Value(value), -1, constName, true, false});
}

EvalResultValue Resources::read(const std::string& wanted, VarType type, const char* typeName,
                                bool requireInitialised, bool asText) {
  const Entry* entry = lookup(wanted);
  // An unknown name and an uninitialised one give the same message. Waiving the initialised test
  // waives neither existence nor type.
  if (!entry || (!entry->initialised && requireInitialised)) fail(kUninitialised, wanted);
  if (entry->type != type) fail(kCannotWrite, typeName, varTypeToString(entry->type));
  return {type, entry->valueKind, asText ? Value(entry->value.toString()) : entry->value, -1};
}

EvalResultValue Resources::getConst(const std::string& wanted, bool requireInitialised) {
  return read(wanted, var_type::constType, "const", requireInitialised, false);
}

EvalResultValue Resources::getCvar(const std::string& wanted, bool requireInitialised) {
  return read(wanted, var_type::cvar, "CVAR", requireInitialised, false);
}

EvalResultValue Resources::getString(const std::string& wanted, bool requireInitialised) {
  return read(wanted, var_type::string, "string", requireInitialised, true);
}

EvalResultValue Resources::getWave(const std::string& wanted, bool requireInitialised) {
  return read(wanted, var_type::wave, "wave", requireInitialised, true);
}

void Resources::checkVarReadable(const std::string& wanted) {
  const Entry* entry = lookup(wanted);
  if (!entry || !entry->initialised) fail(kUninitialised, wanted);
  if (entry->type == var_type::string) fail(kCannotRead, "string", "var");
}

std::int32_t Resources::getRegister(const std::string& wanted) {
  Entry* entry = lookup(wanted);
  if (!entry) fail(kUninitialised, wanted);
  // Entries other than vars start with -1 and get a register at the first request; later calls
  // return the same one. The entry has changed by that, so its owning scope is noted.
  if (entry->reg < 1) {
    entry->reg = nextRegister();
    state_changes::note(entry->scopeSerial);
  }
  return entry->reg;
}

void Resources::write(const std::string& wanted, VarType type, Value value, ValueKind kind,
                      bool allowOverwrite) {
  Entry* entry = lookup(wanted);
  if (!entry) fail(kUninitialised, wanted);
  const std::string typeName = varTypeToString(type);
  if (entry->type != type) fail(kCannotWrite, typeName, varTypeToString(entry->type));
  if (crossesControlScope(wanted)) fail(kModifiedAcrossControl, typeName);
  if (type == var_type::constType && entry->initialised && !allowOverwrite) fail(kConstModified);
  // Worked out before the value is moved in. Writing the same value and kind again to an
  // initialised entry is not noted as a change.
  const bool changes =
      !entry->initialised ||
      (!entry->viaLookahead && (entry->valueKind != kind || !sameValue(entry->value, value)));
  // Through a lookahead scope the value stays as it was and just the initialised flag is set. For
  // a const this means that a later write has to pass allowOverwrite.
  if (!entry->viaLookahead) {
    entry->value = std::move(value);
    entry->valueKind = kind;
  }
  entry->initialised = true;
  if (changes) state_changes::note(entry->scopeSerial);
}

void Resources::setConst(const std::string& constName, double value, ValueKind kind,
                         bool allowOverwrite) {
  write(constName, var_type::constType, Value(value), kind, allowOverwrite);
}

void Resources::setCvar(const std::string& cvarName, double value, ValueKind kind) {
  write(cvarName, var_type::cvar, Value(value), kind, true);
}

void Resources::setString(const std::string& stringName, const std::string& value,
                          ValueKind kind) {
  write(stringName, var_type::string, Value(value), kind, true);
}

void Resources::setWave(const std::string& symbol, const std::string& waveName, ValueKind kind) {
  write(symbol, var_type::wave, Value(waveName), kind, true);
}

void Resources::markVarInitialised(const std::string& varName) {
  Entry* entry = lookup(varName);
  if (!entry) fail(kUninitialised, varName);
  if (entry->type != var_type::var) fail(kCannotWrite, "var", varTypeToString(entry->type));
  if (!entry->initialised) state_changes::note(entry->scopeSerial);
  // No value is stored; the entry's compile-time value stays what it was.
  entry->initialised = true;
}

const Resources& Resources::functionScope() const {
  const Resources* scope = this;
  // Block scopes have notype, so the climb ends at the nearest scope given a return type. void
  // counts as one; reaching the root without any throws.
  while (scope->returnType == var_type::notype) {
    auto up = scope->parent.lock();
    if (!up) fail(kReturnOutsideFunction);
    // The parent outlives this walk: its children, or the evaluator, hold
    // the scopes below it.
    scope = up.get();
  }
  return *scope;
}

VarType Resources::getReturnType() const { return functionScope().returnType; }

Value Resources::getReturnValue() const { return functionScope().returnValue; }

std::uint32_t Resources::getReturnRegister() const { return functionScope().returnRegister; }

void Resources::setReturnRegister(std::uint32_t reg) {
  // Called for its exception alone: outside a function it throws before a scope is changed. After
  // it, the loop stamps the register on each scope from here up to and including the function's,
  // so blocks in between agree with it.
  functionScope();
  for (Resources* scope = this; scope; scope = scope->parent.lock().get()) {
    scope->returnRegister = reg;
    if (scope->returnType != var_type::notype) break;
  }
}

void Resources::setReturnValue(const Value& value) {
  if (lookahead) return;
  if (returnType == var_type::notype) {
    auto up = parent.lock();
    if (!up) fail(kReturnOutsideFunction);
    // The parent goes first, so when the climb fails at the root none of the scopes below has
    // stored the value.
    up->setReturnValue(value);
  }
  // A function's scope hands its return value on to the next call's.
  if (!sameValue(returnValue, value)) state_changes::note(0);
  returnValue = value;
}

// name is copied, not moved, because the scope is built from it as well. The scope's parent is the
// defining scope, so the body sees the names around its definition, not those of the caller. Its
// return type is what stops functionScope there.
Resources::Function::Function(std::string name, std::string signature, VarType returnType,
                              std::weak_ptr<Resources> definingScope)
    : name(name),
      signature(std::move(signature)),
      returnType(returnType),
      scope(std::make_shared<Resources>(name, std::move(definingScope))) {
  scope->returnType = returnType;
}

void Resources::Function::addArgument(const std::string& parameter, VarType type) {
  switch (type) {
    case var_type::var:
      // A function with a var parameter has to return void or var; one returning a const, for
      // example, is refused here.
      if (returnType != var_type::voidType && returnType != var_type::var) {
        fail(kVarArgumentOfValueFunction, name, varTypeToString(returnType));
      }
      scope->addVar(parameter, value_kind::arg);
      break;
    case var_type::string:
      scope->addString(parameter, value_kind::arg);
      break;
    case var_type::constType:
      scope->addConst(parameter, value_kind::arg);
      break;
    case var_type::wave:
      scope->addEmptyWave(parameter, value_kind::arg);
      break;
    case var_type::cvar:
      scope->addCvar(parameter, value_kind::arg);
      break;
    default:
      fail(kInvalidArgumentType, varTypeToString(type), name, parameter,
           "const, cvar, string, wave or var");
  }
  // Kept beside the scope's own entry as the pattern resetScope starts from. It has no register,
  // so after a reset a var parameter gets a new one when getRegister is first asked.
  parameters.push_back({type, value_kind::none, Value(), -1, parameter, true, false});
}

void Resources::Function::addArguments(const std::shared_ptr<Expression>& list) {
  if (!list) return;
  // A single parameter comes as a bare node without a list around it.
  if (list->kind != ePARAMLIST) {
    addArgument(list->text, static_cast<VarType>(list->varType));
    return;
  }
  for (const auto& parameter : list->children) {
    addArgument(parameter->text, static_cast<VarType>(parameter->varType));
  }
}

void Resources::Function::resetScope() {
  const VarType keptType = scope->returnType;
  const Value keptValue = scope->returnValue;
  const std::uint32_t keptRegister = scope->returnRegister;
  // A new scope instead of a cleared one: locals, children and scope kind of the last call are
  // gone, while anyone still holding the old scope keeps it intact. Parent and return type, value
  // and register carry over.
  auto fresh = std::make_shared<Resources>(name + signature, scope->parent);
  fresh->entries = parameters;
  // The entries were copied in without define, so the owner's serial has to be set here; later
  // writes are noted under it.
  for (Entry& parameter : fresh->entries) parameter.scopeSerial = fresh->serial;
  fresh->returnType = keptType;
  fresh->returnValue = keptValue;
  fresh->returnRegister = keptRegister;
  scope = std::move(fresh);
}

bool Resources::Function::matches(const std::string& other) const {
  // Both \"\" and \"()\" mean no parameters, so texts of up to two characters match each other.
  if (other.size() <= 2 && signature.size() <= 2) return true;
  return normalisedSignature(signature) == normalisedSignature(other);
}

std::shared_ptr<Resources::Function> Resources::addFunction(const std::string& functionName,
                                                            const std::string& signature,
                                                            VarType type) {
  auto self = shared_from_this();
  // Looks at this scope alone, so an inner scope may define a function that hides an outer one of
  // the same signature.
  for (const std::size_t i : functionsNamed(functionName)) {
    if (functions[i]->matches(signature)) fail(kAlreadyDefined, functionName);
  }
  functions.push_back(std::make_shared<Function>(functionName, signature, type, self));
  return functions.back();
}

std::shared_ptr<Resources::Function> Resources::findFunction(const std::string& functionName,
                                                             const std::string& signature) const {
  for (const std::size_t i : functionsNamed(functionName)) {
    if (functions[i]->matches(signature)) return functions[i];
  }
  auto up = parent.lock();
  return up ? up->findFunction(functionName, signature) : nullptr;
}

bool Resources::functionExists(const std::string& functionName,
                               const std::string& signature) const {
  // An empty signature asks for the name with any parameters, whereas findFunction would take it
  // as a function without parameters.
  if (!signature.empty()) return findFunction(functionName, signature) != nullptr;
  if (!functionsNamed(functionName).empty()) return true;
  auto up = parent.lock();
  return up && up->functionExists(functionName, signature);
}

std::vector<std::string> Resources::functionAlternatives(const std::string& functionName) const {
  std::vector<std::string> result;
  for (const std::size_t i : functionsNamed(functionName)) {
    result.push_back(functions[i]->name + functions[i]->signature);
  }
  if (auto up = parent.lock()) {
    const auto outer = up->functionAlternatives(functionName);
    result.insert(result.end(), outer.begin(), outer.end());
  }
  return result;
}

bool Resources::hasMain() const { return !functionsNamed("main").empty(); }

const std::vector<std::size_t>& Resources::functionsNamed(const std::string& wanted) const {
  // Programs may define hundreds of functions: like the entries, the index
  // catches up with the functions appended since it was last read.
  if (functionsIndexed_ > functions.size()) {
    functionIndex_.clear();
    functionsIndexed_ = 0;
  }
  for (; functionsIndexed_ < functions.size(); ++functionsIndexed_) {
    functionIndex_[functions[functionsIndexed_]->name].push_back(functionsIndexed_);
  }
  static const std::vector<std::size_t> kNone;
  // find adds no key for an unknown name, which gets the shared empty list.
  const auto found = functionIndex_.find(wanted);
  return found == functionIndex_.end() ? kNone : found->second;
}

std::shared_ptr<Resources> Resources::createChild(const std::string& suffix) {
  // The parent owns its children and they refer back weakly, so there is no cycle. This scope must
  // itself be held by a shared pointer.
  children.push_back(std::make_shared<Resources>(name + ":" + suffix, shared_from_this()));
  return children.back();
}

void Resources::setParent(const std::shared_ptr<Resources>& newParent) { parent = newParent; }

void Resources::markScope(ScopeKind kind) {
  // A second mark gives LoopedBranch even when it repeats the first kind.
  scopeKind = scopeKind == scope_kind::none ? kind : scope_kind::LoopedBranch;
}

std::int32_t Resources::nextRegister() { return counters().registerCounter++; }

std::string Resources::makeLabel(const std::string& prefix) {
  // One counter serves all prefixes: labels a and b made in turn read a0 and b1.
  return (prefix.empty() ? "label" : prefix) + std::to_string(counters().labelCounter++);
}

std::string Resources::toString() const {
  static const char* const kKindNames[] = {"", "Loop", "Branch", "LoopedBranch"};
  std::ostringstream text;
  text << "scope " << name << " (" << static_cast<const void*>(this) << ", ";
  if (scopeKind >= scope_kind::Loop && scopeKind <= scope_kind::LoopedBranch) {
    text << kKindNames[scopeKind];
  }
  text << (lookahead ? " L" : "") << ")\n" << std::string(36, '-') << "\n";
  // Only the entries behind the first one named "false" are listed: those
  // the static scope holds after its predefined constants. A user scope
  // cannot hold that name, so its dump lists only its functions.
  auto entry = entries.begin();
  // The step sits in the test, so the loop ends one past the matching entry, or at the end if
  // there is none.
  while (entry != entries.end() && (entry++)->name != "false") {
  }
  for (; entry != entries.end(); ++entry) {
    switch (entry->type) {
      case var_type::var:
        text << "v: " << entry->name << "(Reg: " << entry->reg << ")\n";
        break;
      case var_type::constType:
        text << "c: " << entry->name << " -> " << entry->value.toDouble() << "\n";
        break;
      case var_type::cvar:
        text << "cv:" << entry->name << " -> " << entry->value.toDouble() << "\n";
        break;
      case var_type::string:
        text << "s: " << entry->name << " -> " << entry->value.toString() << "\n";
        break;
      case var_type::wave:
        text << "w: " << entry->name << " -> " << entry->value.toString() << "\n";
        break;
      default:
        text << "?: " << entry->name << "\n";
    }
  }
  for (const auto& function : functions) {
    text << "f: " << function->name << function->signature << "\n";
  }
  text << "\n";
  return text.str();
}

void Resources::printScopeChain() const {
  if (auto up = parent.lock()) up->printScopeChain();
  std::cout << toString();
}

void Resources::printAll() const {
  std::cout << toString();
  printChildren();
}

void Resources::printChildren() const {
  for (const auto& child : children) {
    std::cout << child->toString();
    child->printChildren();
  }
}

GlobalResources::GlobalResources(std::shared_ptr<Resources> staticResources)
    : Resources("global", {}) {
  staticScope = std::move(staticResources);
  // Registers start again at 1, labels at 0 and random numbers at the default seed, so a program
  // compiled again gets the same ones. A second global scope made on this thread during a
  // compilation would make its register numbers repeat.
  counters() = ThreadCounters();
  randomEngine().seed(std::mt19937_64::default_seed);
}

StaticResources::StaticResources(std::function<void(const std::string&)> sink)
    : Resources("static", {}), warningSink(std::move(sink)) {}

Resources::Entry* StaticResources::lookup(const std::string& wanted) {
  // Set by the request itself, before the name is known to exist. A lookup that an inner scope
  // answers does not get here.
  if (wanted == kDeviceSampleRate) sampleRateUsed = true;
  Entry* found = Resources::lookup(wanted);
  // Warns at each lookup that finds the name. exists and isDefined do not pass through here and
  // stay silent.
  if (found && (wanted == kAwgMonitorTrigger || wanted == kAwgIntegrationTrigger ||
                wanted == kAwgIntegrationArm)) {
    warningSink(ErrorMessages::format(kDeprecatedConstant, wanted, "'startQA' function"));
  }
  return found;
}

}  // namespace qvn::korl
