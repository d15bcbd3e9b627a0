/*
 * Checks function definitions and expands calls. A user function has no code of its own: its
 * definition stores a copy of the body and checks it, and each call evaluates a fresh copy in the
 * function's scope and splices the commands in, with a label at the end for its returns. The body
 * of "main" is compiled where it is defined. Names without a user function go to the builtins. A
 * builtin's complaint about a value travels outwards through the inlined calls until it reaches
 * the place that supplied the value. Returns leave their value in the scope or in the call's
 * return register.
 */
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "korl/builtins/custom_functions.hpp"
#include "korl/common/compiler_exceptions.hpp"
#include "korl/common/error_messages.hpp"
#include "korl/eval/compiler.hpp"
#include "korl/eval/operands.hpp"
#include "korl/waves/wavetable.hpp"

namespace qvn::korl {

namespace {
namespace calls {

constexpr int kEmptyFunction = 57;
constexpr int kBadArgumentType = 67;
constexpr int kNoName = 68;
constexpr int kNoReturn = 69;
constexpr int kPredefined = 72;
constexpr int kNotFound = 73;
constexpr int kArgumentCount = 74;
constexpr int kNoReturnValue = 175;
constexpr int kEmptyLabelStack = 176;
constexpr int kUnexpectedReturnValue = 177;
constexpr int kWrongReturnType = 178;
constexpr int kInvalidReturn = 179;
constexpr int kNoWaveform = 228;
// A waveform's call text shows this many arguments at most.
constexpr std::size_t kShownArguments = 10;

Compiler::ExprPtr child(const Compiler::ExprPtr& node, std::size_t i) {
  return node && i < node->children.size() ? node->children[i] : nullptr;
}

std::int32_t lineOf(const Compiler::ExprPtr& node, std::int32_t current) {
  return node && node->line >= 0 ? node->line : current;
}

std::string joinedSignature(const std::vector<std::string>& typeNames) {
  std::string text = "(";
  for (std::size_t i = 0; i < typeNames.size(); ++i) {
    if (i > 0) text += ", ";
    text += typeNames[i];
  }
  return text + ")";
}

std::string callText(const std::string& name, const Compiler::Results& arguments) {
  return name + "(" + (arguments ? arguments->text : std::string()) + ")";
}

// The waveform index shows the first ten arguments of a long call.
std::string shortenedCallText(const std::string& text) {
  std::size_t commas = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The text is cut at the tenth comma: ten plain arguments have nine commas and stay whole, an
    // eleventh becomes " ...)". Commas inside nested calls or strings count too.
    if (text[i] == ',' && ++commas == kShownArguments) return text.substr(0, i) + " ...)";
  }
  return text;
}

bool isNumberType(VarType type) {
  return type == var_type::var || operand::isCompileTime(type);
}

// Pops the call's return label however the call ends.
class ReturnLabel {
 public:
  // The depth is the stack size just after the push. release pops only while the stack is back at
  // that size, so it cannot take the label of another call, and it clears the depth so that the
  // destructor does nothing after an explicit release.
  explicit ReturnLabel(std::vector<std::string>& stack) : stack_(stack) {
    stack_.push_back(Resources::makeLabel("ret"));
    depth_ = stack_.size();
  }
  ~ReturnLabel() { release(); }
  ReturnLabel(const ReturnLabel&) = delete;
  ReturnLabel& operator=(const ReturnLabel&) = delete;
  void release() {
    if (depth_ != 0 && stack_.size() == depth_) stack_.pop_back();
    depth_ = 0;
  }

 private:
  std::vector<std::string>& stack_;
  std::size_t depth_ = 0;
};

}  // namespace calls
}  // namespace

std::vector<std::string> parameterTypeNames(const Compiler::ExprPtr& parameters) {
  std::vector<std::string> names;
  if (!parameters) return names;
  // A single parameter may stand without a list around it and then gives one name.
  if (parameters->kind != ePARAMLIST) return {varTypeToString(parameters->varType)};
  for (const auto& parameter : parameters->children) {
    names.push_back(varTypeToString(parameter ? parameter->varType : var_type::notype));
  }
  return names;
}

std::string functionSignature(const Compiler::ExprPtr& parameters) {
  return calls::joinedSignature(parameterTypeNames(parameters));
}

std::string callSignature(const Compiler::Results& arguments) {
  // Without an argument node the signature is an empty string, whereas functionSignature gives
  // "()" for missing parameters.
  if (!arguments) return {};
  std::vector<std::string> names;
  for (const EvalResultValue& v : arguments->values) names.push_back(varTypeToString(v.type));
  return calls::joinedSignature(names);
}

// Lists are flattened, and an argument that is no plain variable leaves an empty name to hold its
// place: f(x, 3, y) gives "x", "", "y". Callers index the answer by argument position, so dropping
// the empty ones would name the wrong variable.
std::vector<std::string> argumentNames(const Compiler::ExprPtr& arguments) {
  std::vector<std::string> names;
  if (!arguments) return names;
  switch (arguments->kind) {
    case eVARIABLE:
      names.push_back(arguments->text);
      break;
    case eARGLIST:
    case eDECLLIST:
    case ePARAMLIST:
    case eSTMTLIST:
      for (const auto& item : arguments->children) {
        const auto inner = argumentNames(item);
        names.insert(names.end(), inner.begin(), inner.end());
      }
      break;
    default:
      names.emplace_back();
  }
  return names;
}

Compiler::Results Compiler::evaluateFunctionDefinition(const ExprPtr& node, const Scope& scope) {
  auto result = shape::empty();
  if (!node || node->children.empty()) {
    reportError(ErrorMessages::get(calls::kNoName));
    return result;
  }
  const ExprPtr nameNode = calls::child(calls::child(node, 0), 0);
  const std::string name = nameNode ? nameNode->text : std::string();
  // User functions are looked up before builtins in evaluateFunctionCall, so one with a builtin's
  // name would hide it.
  if (customFunctions->isFunction(name)) {
    reportError(ErrorMessages::format(calls::kPredefined, name));
    return result;
  }
  const ExprPtr parameters = calls::child(node, 1);
  const ExprPtr body = calls::child(node, 2);
  const ExprPtr returnTypeNode = calls::child(node, 3);
  const std::string signature = functionSignature(parameters);
  // A definition without a return type node counts as void, and the check for a missing return
  // below is then left out.
  const VarType returnType = returnTypeNode ? static_cast<VarType>(returnTypeNode->varType)
                                            : var_type::voidType;
  std::shared_ptr<Resources::Function> function;
  try {
    function = scope->addFunction(name, signature, returnType);
  } catch (const ResourcesException& e) {
    reportError(e.what());
    return result;
  }
  try {
    function->addArguments(parameters);
  } catch (const ResourcesException& e) {
    reportError(e.what(), calls::lineOf(parameters, currentLine));
    return result;
  }
  const std::string emptyWarning = ErrorMessages::format(
      calls::kEmptyFunction, varTypeToString(returnType), name, signature);
  if (!body) {
    reportWarning(emptyWarning);
    return result;
  }
  function->scope->setParent(scope);
  const Results checked = evaluateFunctionBody(*function, body, scope, *result);
  if (!checked) {
    reportWarning(emptyWarning);
    return shape::empty();
  }
  // `returns` comes up from the statement list of the body, set where a statement in it was found
  // to return.
  if (returnType != var_type::voidType && !checked->returns) {
    reportError(ErrorMessages::format(calls::kNoReturn, name, varTypeToString(returnType)),
                calls::lineOf(node, currentLine));
    return shape::empty();
  }
  return result;
}

Compiler::Results Compiler::evaluateFunctionBody(Resources::Function& function,
                                                 const ExprPtr& body, const Scope& scope,
                                                 EvalResults& definition) {
  // A recursive call inside the body replaces the function's scope.
  const Scope functionScope = function.scope;
  // "main" is not called but compiled on the spot: its commands go into the definition's result
  // and its node becomes the entry. Other functions add no commands here, since `definition` is
  // left alone and the checked result goes back just for its `returns`.
  if (function.name == "main") {
    const Results compiled = evaluate(body, functionScope);
    if (compiled) {
      mainEntry = compiled->node;
      definition.appendAsmList(compiled->commands);
    }
    return compiled;
  }
  flowGraph.suspend();
  // Stored before the check, so that a call to the function from within its own body already finds
  // one, and as a copy, so that nothing the check writes into the nodes gets into later calls.
  function.body = copyExpressionTree(body);
  const Expanding expanding(expanding_, &function);
  inFunctionDefinition = true;
  Results checked;
  {
    // Only checked here: the body must not change the compile-time values of
    // the code around it, which runs whether or not it is called.
    ScopedLookahead checking(*scope, true, *wavetable);
    checked = evaluate(body, functionScope);
  }
  inFunctionDefinition = false;
  flowGraph.resume();
  return checked;
}

Compiler::Results Compiler::evaluateFunctionCall(const ExprPtr& node, const Scope& scope) {
  const ExprPtr callee = calls::child(node, 0);
  const std::string name = callee ? callee->text : std::string();
  // The arguments are not evaluated yet, so the lookup is by name with an empty signature. Once a
  // user function is found there is no way back to a builtin: arguments that do not fit are an
  // error in callUserFunction.
  if (scope->functionExists(name, "")) return callUserFunction(node, name, scope);
  return callBuiltin(node, name, scope);
}

Compiler::Results Compiler::callUserFunction(const ExprPtr& node, const std::string& name,
                                             const Scope& scope) {
  auto result = shape::empty();
  calls::ReturnLabel label(returnLabels);
  const ExprPtr argumentList = calls::child(node, 1);
  // The arguments come before resetScope, because they may call the same function. In f(f(1)) the
  // inner call binds and uses f's scope first; a reset made earlier would leave the outer call
  // with what the inner one bound.
  const Results arguments = evaluate(argumentList, scope);
  const std::string signature = callSignature(arguments);
  const std::shared_ptr<Resources::Function> function = scope->findFunction(name, signature);
  if (!function) {
    reportError(ErrorMessages::format(calls::kNotFound, name + signature));
    for (const std::string& alternative : scope->functionAlternatives(name)) {
      reportError("\t" + alternative);
    }
    return result;
  }
  function->resetScope();
  if (arguments) {
    result->appendAsmList(arguments->commands);
    result->setNode(arguments->node);
    if (!bindArguments(*result, *function, arguments->values)) return shape::empty();
  }
  // A call inside the body replaces the function's scope: this call keeps
  // its own.
  const Scope functionScope = function->scope;
  // A fresh register for each expansion, set before the body is evaluated because storeReturnValue
  // writes to it from each return inside.
  if (function->returnType == var_type::var) {
    functionScope->setReturnRegister(static_cast<std::uint32_t>(Resources::nextRegister()));
  }
  // Only looked at, a recursive call is not expanded again: the body was
  // checked where it is defined, and a branch a constant does not take went
  // on recursing past the condition that ends the recursion where it runs,
  // up to the depth limit. Its value is unbound, as a parameter's there.
  if (scope->inLookahead() &&
      std::find(expanding_.begin(), expanding_.end(), function.get()) != expanding_.end()) {
    const VarType type = function->returnType;
    result->setValue(EvalResultValue{
        type, type == var_type::voidType || type == var_type::var ? value_kind::none : value_kind::arg,
        type == var_type::wave || type == var_type::string ? Value("") : Value(0.0),
        static_cast<std::int32_t>(functionScope->getReturnRegister())});
    result->text = calls::callText(name, arguments);
    return result;
  }
  const Expanding expanding(expanding_, function.get());

  Results body;
  {
    // Called from code only looked at, the body is only looked at, as where
    // it is defined: it must leave nothing behind for the code that runs.
    const Scope defining = functionScope->parent.lock();
    Resources& outer = defining ? *defining : *functionScope;
    ScopedLookahead looking(outer, outer.lookahead || (defining && scope->inLookahead()),
                            *wavetable);
    body = inlineBody(*function, functionScope, argumentList);
  }
  // No body comes back when inlineBody has reported a value error. The call then keeps the
  // commands of its arguments but gets no value and no flow element.
  if (!body) return result;

  result->appendAsmList(body->commands);
  result->setNode(body->node);
  result->text = calls::callText(name, arguments);
  // The graph was suspended while the body was evaluated, so the call enters it as one element.
  const Element element(element_type::func, result->text, scope->name, node->line);
  result->setFlowNode(element.id);
  flowGraph.closeLink(element, false);
  flowGraph.enterElement(element);

  if (returnLabels.empty()) {
    BOOST_THROW_EXCEPTION(CompilerException(ErrorMessages::get(calls::kEmptyLabelStack)));
  }
  // The returns in the body branch to this label, so it has to follow the body's commands. Calls
  // nested in the body have popped their own labels by now, which leaves this call's at the back;
  // release must come after this use.
  result->appendAsm(asmCommands->label(returnLabels.back()));
  label.release();
  // A body that ended without a return leaves the call without a value, except for void, whose
  // result carries the void type.
  if (function->returnType == var_type::voidType || body->returns) {
    result->setValue(EvalResultValue{function->returnType, value_kind::none,
                                     functionScope->getReturnValue(),
                                     static_cast<std::int32_t>(functionScope->getReturnRegister())});
  }
  return result;
}

Compiler::Results Compiler::inlineBody(const Resources::Function& function,
                                       const Scope& functionScope, const ExprPtr& argumentList) {
  flowGraph.suspend();
  const std::int32_t callLine = currentLine;
  const bool outerCall = inFunctionCall;
  inFunctionCall = true;
  const std::uint64_t depth = evaluationDepth;
  Results body;
  try {
    // Each call evaluates its own copy, so what evaluation writes into the nodes does not reach
    // the stored body or the next call.
    body = evaluate(copyExpressionTree(function.body), functionScope);
  } catch (CustomFunctionsValueException& e) {
    // The evaluations the exception passed through never ended.
    evaluationDepth = depth;
    inFunctionCall = outerCall;
    // True means the error belongs to an outer call: it is rethrown, after the resume that matches
    // the suspend above. False means it was reported, and the common path below resumes once and
    // returns a null body.
    if (passValueErrorOn(e, function, argumentList, outerCall, callLine)) {
      flowGraph.resume();
      throw;
    }
  }
  inFunctionCall = outerCall;
  flowGraph.resume();
  // What follows the call belongs to the call's line, not to the body's last.
  setCurrentLine(callLine);
  return body;
}

bool Compiler::passValueErrorOn(CustomFunctionsValueException& e,
                                const Resources::Function& function,
                                const ExprPtr& argumentList, bool outerCall,
                                std::int32_t callLine) {
  const auto& parameters = function.parameters;
  const auto parameter =
      std::find_if(parameters.begin(), parameters.end(),
                   [&e](const Resources::Entry& p) { return p.name == e.variableName(); });
  // The value did not come in through a parameter, so the fault lies in the body, and the message
  // keeps the line that was current when the exception was thrown.
  if (parameter == parameters.end()) {
    reportError(e.what());
    return false;
  }
  const auto k = static_cast<std::size_t>(parameter - parameters.begin());
  const std::vector<std::string> names = argumentNames(argumentList);
  // Say g's body calls f(3, x), and the error names f's second parameter: k is 1, the names are ""
  // and "x", so the exception now names x and goes on to the expansion of g, which looks for x
  // among its own parameters. A literal argument, or a call not itself inside an expansion, ends
  // the search, and the error is reported at this call's line.
  if (outerCall && k < names.size() && !names[k].empty()) {
    // The value came in through the caller's own variable: the caller's call
    // site is where the program can be mended.
    e.setVariableName(names[k]);
    return true;
  }
  setCurrentLine(callLine);
  reportError(e.what());
  return false;
}

bool Compiler::bindArguments(EvalResults& result, Resources::Function& function,
                             const std::vector<EvalResultValue>& values) {
  const auto& parameters = function.parameters;
  if (values.size() != parameters.size()) {
    reportError(ErrorMessages::format(calls::kArgumentCount, function.name, parameters.size(),
                                      values.size()));
    return false;
  }
  Resources& scope = *function.scope;
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    const Resources::Entry& p = parameters[i];
    const EvalResultValue& a = values[i];
    const bool number = operand::isCompileTime(a.type);
    const char* expected = nullptr;
    try {
      switch (p.type) {
        case var_type::var: {
          const std::int32_t r = scope.getRegister(p.name);
          // The parameter has a register of its own, loaded with the number or copied from the
          // caller's register, so a body that writes to its parameter leaves the caller's variable
          // as it was.
          result.appendAsmList(number ? asmCommands->addiValue(r, 0, a.value)
                                      : asmCommands->addi(r, a.reg, 0));
          break;
        }
        case var_type::string:
          if (a.type != var_type::string) expected = "string";
          else scope.setString(p.name, a.value.toString(), a.kind);
          break;
        case var_type::constType:
          if (!number) expected = "const";
          else scope.setConst(p.name, a.value.toDouble(), a.kind, true);
          break;
        case var_type::cvar:
          if (!number) expected = "const";
          else scope.setCvar(p.name, a.value.toDouble(), a.kind);
          break;
        case var_type::wave:
          if (a.type != var_type::wave) expected = "wave";
          else scope.setWave(p.name, a.value.toString(), a.kind);
          break;
        default:
          break;
      }
    } catch (const ResourcesException& e) {
      // A refused parameter does not stop the binding, so the ones after it are still bound and
      // checked; a wrong type does stop it and makes the call fail.
      reportError(e.what());
      continue;
    }
    if (expected) {
      reportError(ErrorMessages::format(calls::kBadArgumentType, varTypeToString(a.type),
                                        function.name, p.name, expected));
      return false;
    }
  }
  return true;
}

Compiler::Results Compiler::callBuiltin(const ExprPtr& node, const std::string& name,
                                        const Scope& scope) {
  auto result = shape::empty();
  const ExprPtr argumentList = calls::child(node, 1);
  const Results arguments = evaluate(argumentList, scope->createChild(name));
  std::vector<EvalResultValue> values;
  if (arguments) {
    result->appendAsmList(arguments->commands);
    result->setNode(arguments->node);
    values = arguments->values;
  }
  try {
    const Results called = customFunctions->call(name, values, scope);
    result->appendAsmList(called->commands);
    result->values = called->values;
    result->setNode(called->node);
    result->waveform = called->waveform;
  } catch (const CustomFunctionsException& e) {
    reportError(e.what(), calls::lineOf(calls::child(node, 0), currentLine));
    return result;
  } catch (CustomFunctionsValueException& e) {
    // Inside an expansion the value may come from a caller, so the exception is given the
    // variable's name as the body spells it and is rethrown to inlineBody, which matches that name
    // against the parameters. An argument that is no plain variable gives an empty name. Outside,
    // there is nobody to pass it to and it is reported here.
    if (inFunctionCall) {
      const std::vector<std::string> names = argumentNames(argumentList);
      e.setVariableName(e.index() < names.size() ? names[e.index()] : std::string());
      throw;
    }
    reportError(e.what(), calls::lineOf(node, currentLine));
    return result;
  } catch (const WavetableException& e) {
    reportError(e.what());
    return result;
  }
  result->text = calls::callText(name, arguments);
  const Element element(element_type::inst, result->text, scope->name, node->line);
  result->setFlowNode(element.id);
  flowGraph.closeLink(element, false);
  flowGraph.enterElement(element);
  if (result->waveform) result->waveform->function = calls::shortenedCallText(result->text);
  return result;
}

Compiler::Results Compiler::evaluateReturn(const ExprPtr& node, const Scope& scope) {
  auto result = shape::empty();
  const VarType returnType = scope->getReturnType();
  const std::string returnTypeName = varTypeToString(returnType);
  const ExprPtr returned = calls::child(node, 0);
  if (!returned) {
    if (returnType != var_type::voidType) {
      reportError(ErrorMessages::format(calls::kNoReturnValue, returnTypeName));
      return shape::empty();
    }
    result->text = "return";
  } else {
    const Results v = evaluate(returned, scope);
    if (!v) {
      reportError(ErrorMessages::get(calls::kInvalidReturn));
      return result;
    }
    result->appendAsmList(v->commands);
    result->setNode(v->node);
    result->text = "return " + v->text;
    // The return's own element, added below, has the expression's text in its label and takes the
    // place of the expression's element.
    flowGraph.removeElement(v->flowId);
    if (!storeReturnValue(*result, v, returnType, scope)) return shape::empty();
  }
  // With no label on the stack there is nowhere to branch to, as for a return in "main" outside of
  // any call.
  if (!returnLabels.empty()) result->appendAsm(asmCommands->branch(returnLabels.back(), false));
  result->returns = true;
  const Element element(element_type::inst, result->text, scope->name, node->line);
  result->setFlowNode(element.id);
  flowGraph.closeLink(element, false);
  flowGraph.enterElement(element);
  return result;
}

// Checks the value's type against the declared one and stores it where callUserFunction picks it
// up: numbers for a var function in the return register, other kinds in the scope. False means the
// type was refused, and evaluateReturn then drops the commands as well.
bool Compiler::storeReturnValue(EvalResults& result, const Results& v, VarType returnType,
                                const Scope& scope) {
  const VarType type = operand::type(v);
  const auto refuse = [&](int id) {
    if (id == calls::kUnexpectedReturnValue) {
      reportError(ErrorMessages::format(id, varTypeToString(type)));
    } else {
      reportError(ErrorMessages::format(id, varTypeToString(returnType), varTypeToString(type)));
    }
    return false;
  };
  const auto keep = [&] {
    result.setValue(operand::value(v));
    scope->setReturnValue(operand::value(v));
    return true;
  };
  switch (returnType) {
    case var_type::var: {
      if (!calls::isNumberType(type)) return refuse(calls::kWrongReturnType);
      // In an expansion this is the register callUserFunction set, so several returns in one body
      // all write to the same place.
      const auto r = static_cast<std::int32_t>(scope->getReturnRegister());
      result.appendAsmList(type == var_type::var ? asmCommands->addi(r, operand::reg(v), 0)
                                                 : asmCommands->addiValue(r, 0, v->getValue()));
      return true;
    }
    case var_type::constType:
    case var_type::cvar:
      return operand::isCompileTime(type) ? keep() : refuse(calls::kWrongReturnType);
    case var_type::string:
      return type == var_type::string ? keep() : refuse(calls::kWrongReturnType);
    case var_type::wave:
      // An unbound parameter holds a placeholder, not a waveform's name, so it is accepted without
      // asking the wavetable; the real value is checked when a call binds it.
      if (operand::isArg(v)) return type == var_type::wave ? keep() : true;
      if (type == var_type::wave) return keep();
      if (type != var_type::string) return refuse(calls::kWrongReturnType);
      // A string is accepted as the name of a waveform the wavetable knows, and the result then
      // changes its type to wave. An unknown name is reported, yet the answer stays true, so the
      // return still ends the body.
      if (wavetable->hasWaveform(operand::value(v).toString())) {
        result.setValue(var_type::wave, operand::kind(v), operand::value(v));
        scope->setReturnValue(operand::value(v));
      } else {
        reportError(ErrorMessages::format(calls::kNoWaveform, operand::value(v).toString()));
      }
      return true;
    // Mainly for void, where any value is too much; this message names the value's type alone.
    default:
      return refuse(calls::kUnexpectedReturnValue);
  }
}

}  // namespace qvn::korl
