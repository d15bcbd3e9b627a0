/*
 * Takes a sequence program from source text to the final instruction list. The text is parsed into
 * a tree, and evaluation turns that into commands, a play tree and a flow graph; the prefetch,
 * wavetable and optimizer stages then rework the command list in turn. The stages share the
 * compiler's command list, messages, error flag and current line, so their order in compile()
 * matters. Some failures throw at once, others are only reported and stop the compile at a later
 * check of the error flag. A stop request yields an empty list instead of an exception.
 */
#include <algorithm>
#include <new>
#include <boost/numeric/conversion/converter_policies.hpp>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

#include "foundation/exception.hpp"
#include "korl/backend/asm_optimizer.hpp"
#include "korl/backend/prefetch.hpp"
#include "korl/builtins/custom_functions.hpp"
#include "korl/common/compiler_exceptions.hpp"
#include "korl/common/error_messages.hpp"
#include "korl/eval/compiler.hpp"
#include "korl/front/korl_parse.hpp"
#include "korl/front/korl_scanner.hpp"
#include "korl/timing/timing_analysis.hpp"
#include "korl/waves/waveform_generator.hpp"
#include "korl/waves/wavetable.hpp"

namespace qvn::korl {

namespace {

constexpr int kInvalidDevice = 39;
constexpr int kUnexpectedError = 250;
constexpr const char* kDashLine = "-----------------------------------------------\n";

// Bits of config.debugFlags, which can be combined: 5 prints both the listing and the play tree.
constexpr std::uint32_t kPrintListing = 1;
constexpr std::uint32_t kPrintSyntaxTree = 2;
constexpr std::uint32_t kPrintPlayTree = 4;
constexpr std::uint32_t kPrintScopes = 8;
constexpr std::uint32_t kPrintFlowGraph = 16;

// Stands in when the caller has set no progress callback or it is already gone, so that compile()
// can report without a null check.
class SilentProgress : public ProgressCallback {
 public:
  void onProgress(double) override {}
};

}  // namespace

// Every stage asks the caller's callback through this one, so the pass
// knows afterwards whether any of them was told to stop.
class Compiler::CancelWatch : public CancelCallback {
 public:
  // A callback that is unset or already destroyed counts as "go on". Once a stop has been
  // answered, answeredTrue stays set until the next compile() clears it, even if the callback
  // later says otherwise.
  bool isCancelled() override {
    std::shared_ptr<CancelCallback> callback = target.lock();
    if (!callback || !callback->isCancelled()) return false;
    answeredTrue = true;
    return true;
  }

  // Weak, so the watch does not keep the caller's callback alive; it is locked for the length of
  // each question.
  std::weak_ptr<CancelCallback> target;
  bool answeredTrue = false;
};

Compiler::Compiler(const AWGCompilerConfig& config, const DeviceConstants& constants,
                   std::shared_ptr<Wavetable> wavetable)
    : config(config),
      constants(constants),
      wavetable(std::move(wavetable)),
      flowGraph(constants),
      cancelWatch_(std::make_shared<CancelWatch>()) {
  // The wavetable parameter has been moved from by now and is null, so the body has to reach the
  // member through this->.
  asmCommands = std::make_shared<AsmCommands>(config.deviceType, warningSink());
  waveformGenerator = std::make_shared<WaveformGenerator>(this->wavetable, warningSink());
  customFunctions = std::make_shared<CustomFunctions>(
      config, constants, this->wavetable, waveformGenerator, asmCommands, warningSink());
  this->wavetable->setWarningCallback(
      [this](const std::string& text, int line) { reportWarning(text, line); });
  // A syntax error is both kept as a message and flagged in the parser context; parse() looks at
  // that flag once the parser returns.
  parserContext.setMessageHandler([this](int line, const std::string& text) {
    addMessage(message_kind::error, line, text);
    parserContext.setError();
  });
}

Compiler::~Compiler() {
  // The wavetable outlives the compiler; its callback must not call back in.
  if (wavetable) wavetable->setWarningCallback({});
}

// The function holds a bare pointer to this compiler, so whoever receives it must not call it
// after the compiler is destroyed.
std::function<void(const std::string&)> Compiler::warningSink() {
  return [this](const std::string& text) { reportWarning(text); };
}

// Asks the callback anew, whereas stopAnswered() only tells whether some earlier question was
// answered with a stop.
bool Compiler::cancelled() const { return cancelWatch_->isCancelled(); }

bool Compiler::stopAnswered() const { return cancelWatch_->answeredTrue; }

// If the text contains any "\r\n", only those pairs are changed and a lone "\r" stays: "a\r\nb\rc"
// becomes "a\nb\rc". Without such pairs, each "\r" is taken as a line end, so "a\rb" becomes
// "a\nb". Neither case changes the number of lines that the pairs or lone returns stood for.
std::string normaliseLineEndings(const std::string& text) {
  if (text.find("\r\n") != std::string::npos) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      // Drops just the "\r"; the "\n" behind it is copied in the next round.
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
      out += text[i];
    }
    return out;
  }
  if (text.find('\r') != std::string::npos) {
    std::string out = text;
    for (char& c : out) {
      if (c == '\r') c = '\n';
    }
    return out;
  }
  return text;
}

// Returns the syntax tree, or throws CompilerException after the details have gone into the
// messages. The source lines are stored only once parsing has succeeded.
Compiler::ExprPtr Compiler::parse(const std::string& source) {
  parserContext.reset();
  // The scanner stops at the first NUL byte: the text behind it would be
  // dropped without a word.
  const std::size_t nul = source.find('\0');
  if (nul != std::string::npos) {
    const auto line = std::count(source.begin(), source.begin() + nul, '\n') + 1;
    addMessage(message_kind::error, static_cast<std::int32_t>(line), "Unexpected character '\\0'");
    BOOST_THROW_EXCEPTION(CompilerException("Syntax error while parsing sequence"));
  }
  KorlScanner scanner = nullptr;
  Expression* root = nullptr;
  if (korlLexInit(parserContext, &scanner) != 0) {
    // The owner further down does not exist yet, so a handle set by a failed start has to be
    // released here.
    if (scanner) korlLexDestroy(scanner);
    BOOST_THROW_EXCEPTION(CompilerException("Lexer error while parsing sequence"));
  }
  {
    // Destroyed however the parse ends (running out of memory throws).
    const std::unique_ptr<void, void (*)(KorlScanner)> owned(scanner, korlLexDestroy);
    korlScanString(source.c_str(), scanner);
    korlParse(parserContext, &root, scanner);
  }
  // Takes ownership before the error check, so that a tree built before a syntax error is freed
  // when the exception leaves.
  ExprPtr tree(root);
  if (parserContext.hasError())
    BOOST_THROW_EXCEPTION(CompilerException("Syntax error while parsing sequence"));
  std::size_t start = 0;
  // Line n ends up at index n - 1 of what this loop adds. Empty lines inside the text are kept,
  // which preserves the numbering, but a final newline adds no extra line: "a\n\nb\n" gives "a",
  // "" and "b".
  while (start < source.size()) {
    std::size_t end = source.find('\n', start);
    if (end == std::string::npos) end = source.size();
    sourceLines.push_back(source.substr(start, end - start));
    start = end + 1;
  }
  return tree;
}

// Returns the finished instructions, or an empty list when there is no tree or a stop was
// answered. Errors leave as CompilerException with a general text, mostly with the details in the
// messages; running out of memory during evaluation passes through as std::bad_alloc.
std::vector<Assembler> Compiler::compile(const std::string& source) {
  hasError = false;
  messages.clear();
  knownMessages_.clear();
  brokenStatementLine_ = -1;
  evaluationSteps_ = 0;
  // Core numbers start at 0: with a count of 2, 0 and 1 are accepted and 2 is refused.
  if (config.coreNumber >= config.coreCount) {
    BOOST_THROW_EXCEPTION(CompilerException(
        ErrorMessages::format(kInvalidDevice, config.coreNumber, config.coreCount)));
  }
  resetCommandIds();
  cancelWatch_->target = cancelCallback;
  // A stop left over from an earlier compile would otherwise make this one return nothing.
  cancelWatch_->answeredTrue = false;
  std::shared_ptr<ProgressCallback> progress = progressCallback.lock();
  if (!progress) progress = std::make_shared<SilentProgress>();
  progress->onProgress(0.0);

  ExprPtr root = parse(normaliseLineEndings(source));
  if (!root) return {};
  // What the callback throws here reaches the caller unchanged; only during
  // evaluation does it become a failed evaluation.
  if (cancelled()) return {};
  if (config.debugFlags & kPrintSyntaxTree) {
    std::cout << "Generated Abstract Syntax Tree:\n" << kDashLine;
    dumpSyntaxTree(root.get(), "");
  }

  // The static scope sits beneath the global one and is shared with the custom functions. It is
  // kept to the end, where its sampleRateUsed flag is read.
  auto staticScope = std::make_shared<StaticResources>(warningSink());
  staticScope->addPredefinedConstants(config, constants);
  auto globalScope = std::make_shared<GlobalResources>(staticScope);
  customFunctions->staticResources = staticScope;

  // This element's id later becomes the scopeId of the start command, as endElement's does for the
  // end command; that ties the command list to the flow graph used by the timing analysis.
  const Element startElement(element_type::start);
  flowGraph.enterElement(startElement);

  evaluationDepth = 0;
  Results program;
  // C++ takes the first handler that matches, so the specific ones must stand before
  // std::exception. std::bad_alloc derives from it and would otherwise be reported as an error in
  // the program.
  try {
    program = evaluate(root, globalScope);
  } catch (const ResourcesException& e) {
    reportError(e.what(), currentLine);
    BOOST_THROW_EXCEPTION(CompilerException("Internal compiler error"));
  } catch (const boost::numeric::bad_numeric_cast& e) {
    reportError(e.what());
    BOOST_THROW_EXCEPTION(CompilerException("Numeric error in sequence"));
  } catch (const std::bad_alloc&) {
    // Memory running out is no error in the program.
    throw;
  } catch (const std::exception& e) {
    reportError(e.what());
    BOOST_THROW_EXCEPTION(CompilerException("Error in sequence"));
  } catch (...) {
    reportError(ErrorMessages::get(kUnexpectedError));
    BOOST_THROW_EXCEPTION(CompilerException("Error in sequence"));
  }
  // A stop answered during evaluation leaves a partial program: none is
  // returned, as for a stop before evaluation.
  if (!program || cancelWatch_->answeredTrue) return {};
  // Evaluation can also record errors and carry on, which brings several messages in one run; this
  // is where such a program is stopped.
  if (hasError)
    BOOST_THROW_EXCEPTION(CompilerException("Compiler error while evaluating sequence"));
  // The back end needs no syntax tree (function bodies stay with their
  // scopes): freeing it now lowers the compile's peak memory.
  root.reset();

  const Element endElement(element_type::end);
  flowGraph.closeLink(endElement, false);
  flowGraph.addElement(endElement);

  asmCommands->line = 0;
  commands.clear();
  commands.push_back(asmCommands->label(Resources::makeLabel("start")));

  Prefetch prefetch(config, constants, asmCommands, globalScope, warningSink());
  prefetch.setCancelCallback(cancelWatch_);
  AsmCommand start = asmCommands->placeholderLoad();
  start.scopeId = startElement.id;
  // The play tree normally starts at the program's own node. With a main function it starts at
  // that function's entry, and the start command takes over the entry's asmID so that the two
  // still match.
  std::shared_ptr<Node> entry = program->node;
  if (globalScope->hasMain() && mainEntry) {
    entry = mainEntry;
    start.asmID = mainEntry->asmID;
  }
  prefetch.buildRoot(entry, start);
  // The 5 covers the label already in the list plus start, wwvf, nop and end: 100 evaluated
  // commands make 105, without the list growing again.
  commands.reserve(program->commands.size() + 5);
  commands.push_back(start);
  commands.insert(commands.end(), std::make_move_iterator(program->commands.begin()),
                  std::make_move_iterator(program->commands.end()));
  // The moved-from commands would otherwise stay allocated through the back end.
  Commands().swap(program->commands);
  AsmCommand end = asmCommands->end();
  const AsmCommand wwvf = asmCommands->wwvf();
  const AsmCommand nop = asmCommands->nop();
  end.scopeId = endElement.id;
  commands.push_back(wwvf);
  commands.push_back(nop);
  commands.push_back(end);
  // An observer sees the framed list here before any optimisation or prefetch work has touched it.
  if (onFramedCommands) onFramedCommands(commands);

  // Used twice: here for removing dead code, and again after emission for the full optimisation.
  // In between, it keeps the callbacks and the cancel watch.
  AsmOptimizer optimizer(
      constants, static_cast<std::int32_t>(config.optimizerFlags),
      [this](const std::string& text, std::int32_t line) { reportError(text, line); },
      [this](const std::string& text, std::int32_t line) { reportInfo(text, line); }, cancelWatch_);
  commands = optimizer.removeDeadCode(std::move(commands));

  // The cache model's refusal is a failure of the same stage.
  auto runTreeStage = [&](auto&& stage) {
    try {
      stage();
    } catch (const QVAWGCompilerException& e) {
      reportError(e.what(), currentLine);
    } catch (const CacheException& e) {
      reportError(e.what(), currentLine);
    }
  };
  runTreeStage([&] { prefetch.prepare(); });

  try {
    // The set of used waveforms comes from the prefetch tree, so this has to follow prepare().
    // Indices, sizes and memory are then settled before the tree is optimised and emitted.
    wavetable->setUsedWaveforms(prefetch.usedWaveforms(config.coreNumber));
    wavetable->assignWaveIndexImplicit();
    wavetable->alignWaveformSizes();
    if (config.fifoPlay) {
      wavetable->assignWaveformAllocationSizes();
      prefetch.markFixedAllocations();
    }
    wavetable->allocateMemory(config.unmanagedCache && config.fifoPlay, constants.noWaveDirectory);
  } catch (const WavetableException& e) {
    // Unlike a failed tree stage, a wavetable failure ends the compile here, before anything is
    // emitted.
    reportError(e.what());
    BOOST_THROW_EXCEPTION(CompilerException("Error updating waveforms"));
  }

  runTreeStage([&] { prefetch.optimize(); });
  if (config.debugFlags & kPrintPlayTree) {
    std::cout << "Generated Tree:\n" << kDashLine;
    prefetch.dump(std::cout);
  }
  try {
    // The list is moved into the call, so after a failure there is nothing to carry on with; the
    // error's text becomes that of the exception.
    commands = prefetch.emit(std::move(commands));
  } catch (const QVAWGCompilerException& e) {
    BOOST_THROW_EXCEPTION(CompilerException(e.what()));
  }
  try {
    // A failed optimisation leaves the list as it was, which only the debug
    // listing shows: only then is it copied.
    const bool keepInput = (config.debugFlags & kPrintListing) != 0;
    commands = optimizer.optimize(keepInput ? Commands(commands) : std::move(commands));
  } catch (const OptimizeException& e) {
    // A negative line means that the optimizer knows none, and the last evaluated line is used in
    // its place.
    reportError(e.what(), e.line() < 0 ? currentLine : e.line());
  }
  // Only these two device types get the preamble. It goes in front of the whole list after
  // optimisation, so the optimizer does not see it.
  if (config.deviceType == awg_device_type::plxli || config.deviceType == awg_device_type::plxqa) {
    // The preamble belongs to no source line; the emission left the line of
    // its last play in the builder.
    asmCommands->line = 0;
    const Commands preamble = asmCommands->syncPreamble();
    // Inserting in front would grow the list to twice its size.
    Commands framed;
    framed.reserve(preamble.size() + commands.size());
    framed.insert(framed.end(), preamble.begin(), preamble.end());
    framed.insert(framed.end(), std::make_move_iterator(commands.begin()),
                  std::make_move_iterator(commands.end()));
    commands = std::move(framed);
  }
  // Runs before the listing is printed, so the listing shows the source text as well.
  if (config.sourceLineComments) addSourceLineComments();
  if (config.debugFlags & kPrintListing) {
    std::cout << "\nOutput file:\n" << kDashLine;
    printCommandListing(commands, false);
  }
  // Placed behind the listing, so that a failed compile can still show what it had produced.
  if (hasError)
    BOOST_THROW_EXCEPTION(CompilerException("Compiler error while assembling output file"));

  // Works on the final commands, preamble included. A failed analysis costs only a warning: the
  // instructions are still returned.
  if (config.timingAnalysis) {
    flowGraph.collapseScopes("-args");
    try {
      TimingAnalysis analysis(constants, commands);
      analysis.simulate(flowGraph, 0, Delay{0, 0, delay_kind::exact, 0}, -1);
      if (config.debugFlags & kPrintFlowGraph) std::cout << flowGraph.toJson(true);
    } catch (const TimingAnalysisException& e) {
      reportWarning(e.what(), currentLine);
    }
  }
  if (config.debugFlags & kPrintScopes) globalScope->printAll();
  // A stage told to stop has left out part of the program.
  if (cancelWatch_->answeredTrue) return {};

  std::vector<Assembler> result;
  result.reserve(commands.size());
  for (const AsmCommand& command : commands) {
    // Placeholders only served the earlier stages and are no instructions; the others keep their
    // order.
    if (command.instruction.opcode != opcode::placeholder) result.push_back(command.instruction);
  }
  // These results are set only when the compile has come all the way through; after an exception
  // or an empty result they keep their previous values.
  channelWord = static_cast<std::uint32_t>(prefetch.playMaskUnion());
  channelFlag = prefetch.anyRepeatChannelMask();
  sampleRateUsed = staticScope->sampleRateUsed;
  return result;
}

// Gives the first real instruction of each run of commands from one source line a comment such as
// "12: wait(5);". The list is walked in its final order, so a line whose commands are split up by
// those of another line is quoted again.
void Compiler::addSourceLineComments() {
  std::int32_t last = 0;
  for (AsmCommand& command : commands) {
    const std::int32_t line = command.line;
    if (line == 0) {
      last = 0;
      continue;
    }
    const std::int32_t op = command.instruction.opcode;
    if (line < 0 || line == last || static_cast<std::size_t>(line) > sourceLines.size()) continue;
    const std::string& text = sourceLines[static_cast<std::size_t>(line) - 1];
    if (text.empty() || op == opcode::placeholder || op == opcode::nop ||
        op == opcode::labelDefinition) {
      continue;
    }
    command.instruction.comment = std::to_string(line) + ": " + text;
    last = line;
  }
}

}  // namespace qvn::korl
