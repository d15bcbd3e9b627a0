#pragma once

// The compiler of one Korl program for one AWG core.
//
// Files per family of evaluators; each family edits only its own files and
// the declarations of its block below:
//   pass, driver, outputs, declarations: compile_pass.cpp,
//     eval_driver.cpp, eval_outputs.cpp, eval_declarations.cpp
//   commands and unary operators:        eval_commands.cpp
//   operators, arithmetic, conditions:   eval_operators.cpp, eval_arithmetic.cpp,
//                                        eval_conditions.cpp
//   argument lists and wave elements:    eval_arguments.cpp
//   assignment, increment, decrement:    eval_assignment.cpp
//   branches (if, if-else, ?:):          eval_branches.cpp
//   switch:                              eval_switch.cpp
//   loops:                               eval_loops.cpp
//   functions, calls, return:            eval_functions.cpp

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "foundation/transfer_callbacks.hpp"
#include "korl/asm/asm_commands.hpp"
#include "korl/asm/asm_instruction.hpp"
#include "korl/common/awg_compiler_config.hpp"
#include "korl/common/device_constants.hpp"
#include "korl/front/expression.hpp"
#include "korl/front/parser_context.hpp"
#include "korl/scope/eval_results.hpp"
#include "korl/scope/flow_graph.hpp"
#include "korl/scope/resources.hpp"

namespace qvn::korl {

class CustomFunctions;
class CustomFunctionsValueException;
class Wavetable;
class WaveformGenerator;

namespace message_kind {
enum MessageKind : std::int32_t { error = 0, warning = 1, info = 2 };
}  // namespace message_kind
using message_kind::MessageKind;

// One diagnostic of a compile; a line of 0 or below refers to no line.
struct CompilerMessage {
  std::int32_t kind = message_kind::error;
  std::int32_t line = 0;
  std::string text;

  bool operator==(const CompilerMessage& other) const {
    return kind == other.kind && line == other.line && text == other.text;
  }
};

// "\r\n" becomes "\n" where the text has such pairs (lone "\r" then stay);
// otherwise every "\r" becomes "\n".
std::string normaliseLineEndings(const std::string& text);

// Compiles one program once: build, compile, read the outputs, discard.
// The configuration and device constants are referenced and must outlive
// the compiler; the wavetable is shared with the caller. User errors are
// collected as messages and end the compile with a CompilerException after
// evaluation or after assembly. Used by one thread.
class Compiler {
 public:
  using Results = std::shared_ptr<EvalResults>;
  using ExprPtr = std::shared_ptr<Expression>;
  using Scope = std::shared_ptr<Resources>;
  using Commands = std::vector<AsmCommand>;

  Compiler(const AWGCompilerConfig& config, const DeviceConstants& constants,
           std::shared_ptr<Wavetable> wavetable);
  ~Compiler();
  Compiler(const Compiler&) = delete;
  Compiler& operator=(const Compiler&) = delete;

  // ---- pass, driver, outputs (compile_pass.cpp, eval_driver.cpp, eval_outputs.cpp)
  // The instructions of the program without placeholders; empty for a text
  // without program or a cancelled compile. A cancel callback's exception
  // passes through, except during evaluation: CompilerException "Error in
  // sequence" with the callback's text as an error message.
  std::vector<Assembler> compile(const std::string& source);
  ExprPtr parse(const std::string& source);

  void addMessage(std::int32_t kind, std::int32_t line, const std::string& text);
  // A negative line stands for the current line.
  void reportError(const std::string& text, std::int32_t line = -1);
  void reportWarning(const std::string& text, std::int32_t line = -1);
  void reportInfo(const std::string& text, std::int32_t line = -1);

  Results evaluate(const ExprPtr& node, const Scope& scope);
  Results evaluateStatement(const ExprPtr& node, const Scope& scope);
  // The step of a counting while loop, with what it reads and changes set
  // aside from its body's (see countingStep); as a statement of a list, or
  // as the whole body.
  Results evaluateCountingStep(const ExprPtr& node, const Scope& scope, bool asStatement);
  Results evaluateStatementList(const ExprPtr& node, const Scope& scope);

  std::vector<CompilerMessage> getMessages() const { return messages; }
  std::vector<std::uint32_t> getLineTable(std::int32_t base) const;
  std::vector<std::uint32_t> getNodeWords() const;
  std::vector<std::uint32_t> getChannelInfo() const;
  std::string getTimingJson() const;
  bool usesDeviceSampleRate() const { return sampleRateUsed; }
  void setCancelCallback(const std::shared_ptr<CancelCallback>& callback);
  void printCommandListing(const Commands& list, bool showPlaceholders) const;
  void printCommandListing(const Commands& list, bool showPlaceholders, std::ostream& out) const;

  // The text of its source line on the first instruction of each run of
  // instructions from that line.
  void addSourceLineComments();

  // Shown the framed command list before the back end runs (probe and tests).
  std::function<void(const Commands&)> onFramedCommands;

  // ---- declarations (eval_declarations.cpp)
  Results evaluateDeclarationList(const ExprPtr& node, const Scope& scope);
  Results evaluateVariable(const ExprPtr& node, const Scope& scope);
  Results evaluateValue(const ExprPtr& node);

  // ---- commands and unary operators (eval_commands.cpp)
  Results evaluateCommand(const ExprPtr& node, const Scope& scope);
  Results evaluateNegate(const ExprPtr& node, const Scope& scope);
  Results evaluateInvert(const ExprPtr& node, const Scope& scope);
  Results evaluateNot(const ExprPtr& node, const Scope& scope);

  // ---- operators (eval_operators.cpp), arithmetic (eval_arithmetic.cpp)
  Results evaluateOperator(const ExprPtr& node, const Scope& scope);
  Results evaluateAdd(const Results& left, const Results& right, const Scope& scope);
  Results evaluateSubtract(const Results& left, const Results& right, const Scope& scope);
  Results evaluateMultiply(const Results& left, const Results& right, const Scope& scope);
  Results evaluateDivide(const Results& left, const Results& right, const Scope& scope);
  Results evaluateModulo(const Results& left, const Results& right, const Scope& scope);
  Results evaluateBitAnd(const Results& left, const Results& right, const Scope& scope);
  Results evaluateBitOr(const Results& left, const Results& right, const Scope& scope);
  Results evaluateShift(const Results& left, const Results& right, const Scope& scope, bool toLeft);
  Results combineWaves(const std::string& builtin, const Results& left, const Results& right);
  Results makeConstantWave(std::uint32_t length, double value);
  Results scaleWave(const Results& factor, const Results& wave);
  Results scaleWaveByInt(std::int32_t factor, const Results& wave);
  Results multiplyByNatural(const Results& var, const Results& constant);

  // ---- conditions (eval_conditions.cpp)
  Results compareEqual(const Results& left, const Results& right, const Scope& scope);
  Results compareGreater(const Results& left, const Results& right, const Scope& scope);
  Results compareLess(const Results& left, const Results& right, const Scope& scope);
  Results logicalNegate(const Results& operand, const Scope& scope);
  Results toBoolean(const Results& operand, const Scope& scope);
  Results logicalAnd(const Results& left, const Results& right, const Scope& scope);
  Results logicalOr(const Results& left, const Results& right, const Scope& scope);

  // ---- argument lists and wave elements (eval_arguments.cpp)
  Results evaluateArgumentList(const ExprPtr& node, const Scope& scope);
  Results evaluateArgument(const ExprPtr& node, const Scope& scope);
  Results evaluateArrayAccess(const ExprPtr& node, const Scope& scope);

  // ---- assignment (eval_assignment.cpp)
  Results evaluateAssignment(const Results& left, const Results& right, const ExprPtr& node,
                             const Scope& scope);
  Results evaluateIncrement(const Results& left, const Results& right, const Scope& scope);
  Results evaluateDecrement(const Results& left, const Results& right, const Scope& scope);

  // ---- branches (eval_branches.cpp)
  Results evaluateIf(const ExprPtr& node, const Scope& scope);
  Results evaluateIfElse(const ExprPtr& node, const Scope& scope);
  Results evaluateConditional(const ExprPtr& node, const Scope& scope);
  Commands branchIfFalse(const Results& condition, const std::string& label);

  // ---- switch (eval_switch.cpp)
  Results evaluateSwitch(const ExprPtr& node, const Scope& scope);
  std::vector<Results> evaluateCaseList(const ExprPtr& body, const Scope& switchScope,
                                        const Element& switchElement, const Element& joinElement,
                                        const Results& selector);
  void evaluateCase(const ExprPtr& label, std::vector<Results>& sections, const Scope& switchScope,
                    const Element& switchElement, const Results& selector);
  Results evaluateCaseValue(const ExprPtr& label, const Scope& switchScope,
                            const Element& switchElement);

  // ---- loops (eval_loops.cpp)
  Results evaluateWhile(const ExprPtr& node, const Scope& scope);
  Results evaluateDoWhile(const ExprPtr& node, const Scope& scope);
  Results evaluateFor(const ExprPtr& node, const Scope& scope);
  Results evaluateRepeat(const ExprPtr& node, const Scope& scope);
  Commands branchIfTrue(const Results& condition, const std::string& label);

  // ---- functions, calls and return (eval_functions.cpp)
  Results evaluateFunctionDefinition(const ExprPtr& node, const Scope& scope);
  Results evaluateFunctionCall(const ExprPtr& node, const Scope& scope);
  Results evaluateReturn(const ExprPtr& node, const Scope& scope);

  // ---- state shared by every evaluator
  const AWGCompilerConfig& config;
  const DeviceConstants& constants;
  std::int32_t currentLine = 0;
  bool hasError = false;
  bool inFunctionCall = false;
  bool inFunctionDefinition = false;
  std::uint64_t evaluationDepth = 0;
  std::uint32_t channelWord = 0;
  bool channelFlag = false;
  bool sampleRateUsed = false;
  std::shared_ptr<Node> mainEntry;
  std::vector<CompilerMessage> messages;
  std::vector<std::string> returnLabels;
  std::vector<std::string> sourceLines;
  Commands commands;
  std::shared_ptr<Wavetable> wavetable;
  std::shared_ptr<AsmCommands> asmCommands;
  std::shared_ptr<WaveformGenerator> waveformGenerator;
  std::shared_ptr<CustomFunctions> customFunctions;
  FlowGraph flowGraph;
  std::weak_ptr<CancelCallback> cancelCallback;
  std::weak_ptr<ProgressCallback> progressCallback;
  ParserContext parserContext;

 private:
  // ---- helpers of the operator steps (eval_arithmetic.cpp, eval_conditions.cpp,
  // eval_assignment.cpp)
  Results evaluateBitwise(bool isOr, const Results& left, const Results& right,
                          const Scope& scope);
  Results shiftByRegister(const Results& left, const Results& right, ValueKind kind,
                          bool toLeft);
  Results generateWave(const std::string& builtin, const std::vector<Value>& args);
  Results compareOrdered(const Results& left, const Results& right, const Results& larger,
                         const Results& smaller);
  Results comparisonTail(Results result, std::int32_t tested, bool greater, bool trueWhenTaken);
  Results assignTo(const Results& target, const Results& value, const std::string& name,
                   const Scope& scope);
  void writeSample(const Results& element, const Results& value, const std::string& name,
                   const Scope& scope);
  Results incrementBy(const Results& left, const Results& right, const Scope& scope,
                      std::int32_t by);

  // ---- helpers of calls and return (eval_functions.cpp)
  // "main" compiled into the definition's result, any other body only
  // checked (and stored for its calls).
  Results evaluateFunctionBody(Resources::Function& function, const ExprPtr& body,
                               const Scope& scope, EvalResults& definition);
  Results callUserFunction(const ExprPtr& node, const std::string& name, const Scope& scope);
  Results callBuiltin(const ExprPtr& node, const std::string& name, const Scope& scope);
  // A fresh copy of the body in the function's scope, hidden from the flow
  // graph; a builtin's bad value either reported here or passed on.
  Results inlineBody(const Resources::Function& function, const Scope& functionScope,
                     const ExprPtr& argumentList);
  // True when the bad value came through the caller's own variable (its name
  // then set), else reported.
  bool passValueErrorOn(CustomFunctionsValueException& e, const Resources::Function& function,
                        const ExprPtr& argumentList, bool outerCall, std::int32_t callLine);
  // False when an argument's type is refused (the call then ends).
  bool bindArguments(EvalResults& result, Resources::Function& function,
                     const std::vector<EvalResultValue>& values);
  // False when the value is refused (the return then ends).
  bool storeReturnValue(EvalResults& result, const Results& value, VarType returnType,
                        const Scope& scope);

  // ---- helpers of the switch (eval_switch.cpp)
  const Expression* selectCase(const ExprPtr& body, const Scope& switchScope,
                               const Results& selector);
  void compileCaseChain(EvalResults& result, const std::vector<Results>& sections,
                        std::int32_t selectorRegister, const Scope& scope);
  bool selectWithConstant(EvalResults& result, const std::vector<Results>& sections,
                          const Results& selector, const Scope& switchScope);
  // The case label of the compile-time switch being compiled that its
  // selector selects.
  const Expression* selectedCase_ = nullptr;
  // The user functions whose bodies are being evaluated, outermost first.
  std::vector<const Resources::Function*> expanding_;
  // Holds a function in expanding_ while its body is evaluated.
  class Expanding {
   public:
    Expanding(std::vector<const Resources::Function*>& stack, const Resources::Function* f)
        : stack_(stack) {
      stack_.push_back(f);
    }
    ~Expanding() { stack_.pop_back(); }
    Expanding(const Expanding&) = delete;
    Expanding& operator=(const Expanding&) = delete;

   private:
    std::vector<const Resources::Function*>& stack_;
  };

  // ---- helpers of the loops (eval_loops.cpp)
  // Reports the limit when copies beyond the first uncounted ones pass it.
  bool unrollLimitPassed(std::uint64_t copies, std::uint64_t uncounted);
  // Reports the limit at the line (the current line when negative).
  void refuseUnrolling(std::int32_t line = -1);
  // A re-evaluated condition that gives nothing (38, at the line given) or
  // the limit passed ends the unrolling.
  bool unrolledConditionFails(const Results& condition, const char* loop, std::int32_t line,
                              std::uint64_t copies, std::uint64_t uncounted);
  // A repeat body that gives commands even in lookahead stays a run-time loop.
  bool repeatProbeEmitsCode(const ExprPtr& body, const Scope& loopScope);
  // A run-time loop's body, only looked at when the loop never enters it.
  Results evaluateLoopBody(const ExprPtr& body, const Scope& loopScope, const char* name,
                           bool enters);

  class CancelWatch;

  // The warning function handed to the other stages (text at the current line).
  std::function<void(const std::string&)> warningSink();
  // Sets the current line of the compiler, the builders and the wavetable.
  void setCurrentLine(std::int32_t line);
  bool cancelled() const;
  // Counts one step of the work budget; CompilerException once it is spent.
  void chargeEvaluationStep();
  // Some stage was told to stop during this compile.
  bool stopAnswered() const;

  std::shared_ptr<CancelWatch> cancelWatch_;
  // Line and text of every message stored, so that a repeat is dropped
  // without scanning the list.
  std::unordered_set<std::string> knownMessages_;
  // The line whose empty statement was last reported.
  std::int32_t brokenStatementLine_ = -1;
  std::uint64_t evaluationSteps_ = 0;
  // Unrolled loops refused for passing the unroll limit.
  std::uint64_t unrollRefusals_ = 0;

 public:
  // The step statement of a while loop that counts, in the body being
  // unrolled, and the oldest scope it changed (the largest number when none).
  const Expression* countingStep = nullptr;
  std::uint64_t countingStepChanged = ~std::uint64_t{0};
};

// Hang the play-tree node of a loop's condition, count, initialisation or
// step (head) or of its body under the loop node; a null either side does
// nothing. A head takes over the asm id of the node it follows.
void attachLoopHead(const std::shared_ptr<Node>& loop, const std::shared_ptr<Node>& node);
void attachLoopBody(const std::shared_ptr<Node>& loop, const std::shared_ptr<Node>& node);

// Signatures of user functions and calls: "(" + type names joined by ", " +
// ")". A call without argument list has the empty signature.
std::vector<std::string> parameterTypeNames(const std::shared_ptr<Expression>& parameters);
std::string functionSignature(const std::shared_ptr<Expression>& parameters);
std::string callSignature(const std::shared_ptr<EvalResults>& arguments);
// One text per argument: a variable's name, else empty.
std::vector<std::string> argumentNames(const std::shared_ptr<Expression>& arguments);

}  // namespace qvn::korl
