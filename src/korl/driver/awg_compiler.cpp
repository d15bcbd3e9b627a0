/*
 * Takes one program from source text to an ELF image for a single core. Waveform files fill a
 * wavetable shared with the compiler; compiling yields an instruction list, which becomes a
 * listing and then machine words, and writing gathers these results into a program image. Compiler
 * messages pile up beside the assembler's own error text, and loading, compiling and writing run
 * inside one wrapper that keeps a failure visible among them. A flag raised at the start of a
 * compilation and lowered at its end decides whether the result may be written, so compiling has
 * to come before writing.
 */
#include "korl/driver/awg_compiler.hpp"

#include <fstream>
#include <iostream>
#include <iterator>
#include <new>
#include <sstream>
#include <string>

#include <boost/filesystem/operations.hpp>

#include "foundation/exception.hpp"
#include "foundation/filesystem/file_replacement.hpp"
#include "foundation/filesystem/filesystem_locale.hpp"
#include "foundation/input_bounds.hpp"
#include "korl/asm/awg_assembler.hpp"
#include "korl/builtins/custom_functions.hpp"
#include "korl/common/compiler_exceptions.hpp"
#include "korl/common/device_constants.hpp"
#include "korl/common/error_messages.hpp"
#include "korl/elf/program_image.hpp"
#include "korl/eval/compiler.hpp"
#include "korl/waves/waveform_files.hpp"
#include "korl/waves/wavetable.hpp"

namespace qvn::korl {
namespace {

namespace fs = boost::filesystem;

// Ids of message texts handed to ErrorMessages, not limits: 12 selects the text for too many
// instructions, while the limit itself comes from the device constants.
constexpr int kTooManyInstructions = 12;
constexpr int kEmptyProgram = 42;
constexpr int kInputMissing = 110;
constexpr int kCannotWrite = 145;
constexpr int kFifoNotSupported = 213;
constexpr int kFifoRequired = 214;
constexpr int kTooManyWaveforms = 236;
constexpr std::size_t kLabelColumn = 8;
constexpr std::uint32_t kPrintMachineCode = 0x20;

// An unknown kind gives an empty name, so its message line starts directly with the line number or
// the colon.
const char* kindName(std::int32_t kind) {
  switch (kind) {
    case message_kind::error: return "Compiler Error";
    case message_kind::warning: return "Warning";
    case message_kind::info: return "Info";
    default: return "";
  }
}

[[noreturn]] void fail(const std::string& text) {
  BOOST_THROW_EXCEPTION(QVAWGCompilerException(text));
}

}  // namespace

std::string assemblyListing(const std::vector<Assembler>& instructions) {
  std::string listing;
  // True while the current line holds a label and still waits for its instruction. Placeholders
  // are skipped without touching it, so a label before a placeholder still joins the next real
  // instruction.
  bool afterLabel = false;
  for (const Assembler& instruction : instructions) {
    if (instruction.opcode == opcode::placeholder) continue;
    const std::string text = instruction.toString();
    if (instruction.opcode == opcode::labelDefinition) {
      listing += text;
      // A label of 5 characters gets 3 spaces. The size test keeps the unsigned subtraction from
      // wrapping for labels longer than the column.
      if (text.size() < kLabelColumn) listing.append(kLabelColumn - text.size(), ' ');
      afterLabel = true;
      continue;
    }
    if (!afterLabel) listing.append(kLabelColumn, ' ');
    listing += text + "\n";
    afterLabel = false;
  }
  return listing;
}

std::string compilerMessageText(const std::vector<CompilerMessage>& messages) {
  std::string text;
  for (const CompilerMessage& m : messages) {
    text += kindName(m.kind);
    text += m.line > 0 ? " (line: " + std::to_string(m.line) + "): " : std::string(": ");
    text += m.text + "\n";
  }
  return text;
}

// State behind AWGCompiler. Members are initialised in the order they are declared, so the
// constants have to stay ahead of the wavetable, the compiler and the assembler, which are built
// from them. The compiler holds the same wavetable as this class, which is how waveforms loaded
// earlier reach the compilation and later the image.
class AWGCompiler::Impl {
 public:
  explicit Impl(const AWGCompilerConfig& config)
      : config(config),
        constants(getDeviceConstants(config.deviceType)),
        wavetable(std::make_shared<Wavetable>(constants,
                                              static_cast<std::int32_t>(config.baseAddress),
                                              config.waveformCacheSize,
                                              config.waveformCacheDirectory)),
        compiler(config, constants, wavetable),
        assembler(constants) {}

  // The configuration and the device must agree in both directions: FIFO play on a device that is
  // not FIFO-only fails, and so does a FIFO-only device configured without it.
  void checkFifoPlay() const {
    const std::string kind = deviceTypeToString(config.deviceType);
    if (config.fifoPlay && !constants.fifoPlayOnly) {
      fail(ErrorMessages::format(kFifoNotSupported, kind));
    }
    if (!config.fifoPlay && constants.fifoPlayOnly) {
      fail(ErrorMessages::format(kFifoRequired, kind));
    }
  }

  // Compiles and assembles text; throws with the first failing stage's text.
  void compile(const std::string& text);

  // Appends without clearing; compile empties the list first and calls this once on either its
  // success or its failure path, so no message appears twice.
  void appendCompilerMessages() {
    const std::vector<CompilerMessage> found = compiler.getMessages();
    messageList.insert(messageList.end(), found.begin(), found.end());
  }

  // The numbers go into the message list, the exception carries just a general text. Because the
  // list then holds an error, refusing adds no second line for it.
  void failAssembly(int id, std::uint64_t count, std::uint64_t limit) {
    messageList.push_back(
        {message_kind::error, 0, ErrorMessages::format(id, count, limit)});
    fail("Compiler error while generating assembly");
  }

  // Words and waveforms must fit the core.
  void checkLimits() {
    // Needs the assembled words, so it runs after assemble. A program that fills the instruction
    // memory exactly still passes.
    const std::uint64_t words = assembler.words().size();
    if (words > constants.instructionMemoryWords) {
      failAssembly(kTooManyInstructions, words, constants.instructionMemoryWords);
    }
    std::uint64_t waves = 0;
    for (const auto& wave : wavetable->waveforms()) {
      // Waveforms that are not marked for loading, or have no samples, do not count towards the
      // limit.
      if (wave->markedForLoad && wave->signal.length != 0) ++waves;
    }
    if (waves > constants.maxWaveforms) {
      failAssembly(kTooManyWaveforms, waves, constants.maxWaveforms);
    }
  }

  // A failed compilation leaves no program, or one the core cannot hold:
  // writing it would pass the failure off as success.
  void checkWritable(const std::string& messages) const {
    // The failed flag is still false before the first compilation; that case is left to the test
    // for an empty program below.
    if (compiler.parserContext.hasError() || failed) {
      fail(messages.empty() ? std::string("Compilation failed") : messages);
    }
    if (assembler.words().empty()) fail(ErrorMessages::get(kEmptyProgram));
  }

  // Collects the results of the stages for the image writer. It checks nothing itself, so writeElf
  // calls checkWritable first.
  CompiledProgram program() const {
    CompiledProgram p;
    p.instructions = assembler.words();
    p.source = source;
    if (!sourcePath.empty()) p.sourcePath = sourcePath;
    p.listing = listing;
    p.lineTable = compiler.getLineTable(0);
    p.nodes = compiler.getNodeWords();
    p.channels = compiler.getChannelInfo();
    p.usesSampleRate = compiler.usesDeviceSampleRate();
    p.timing = compiler.getTimingJson();
    p.externalTrigger = compiler.customFunctions->externalTriggering;
    p.requiredOptions.assign(compiler.customFunctions->requiredOptions.begin(),
                             compiler.customFunctions->requiredOptions.end());
    p.waveFileNames = waveNames;
    p.waveforms = wavetable->waveforms();
    p.waveformsJson = wavetable->getJsonIndex(config.sampleFormat);
    return p;
  }

  // What stopped a step is kept as an error line when the messages hold
  // only warnings or notes: else a refusal would read as warnings alone.
  // Without any message the callers show the failure's own text instead.
  template <class Step>
  void refusing(Step&& step) {
    try {
      step();
    } catch (const std::bad_alloc&) {
      // Passed on before the handler below, which would have to allocate for another message.
      throw;
    } catch (const std::exception& e) {
      // With one warning in the list and a failure "x", the line "Compiler Error: x" is added.
      // Wrapped steps may nest, as writeElfFile calls writeElf: the inner one adds the line, and
      // the outer one then finds an error and adds nothing.
      if (!messageList.empty() && !holdsError()) {
        messageList.push_back({message_kind::error, 0, e.what()});
      }
      throw;
    }
  }

  bool holdsError() const {
    for (const CompilerMessage& m : messageList) {
      if (m.kind == message_kind::error) return true;
    }
    // Assembler errors are kept outside the message list, so their text has to be asked for
    // separately.
    return !assembler.errorText().empty();
  }

  std::string messageText() const {
    return compilerMessageText(messageList) + assembler.errorText();
  }

  const AWGCompilerConfig& config;
  const DeviceConstants constants;
  std::shared_ptr<Wavetable> wavetable;
  Compiler compiler;
  std::string sourcePath;
  std::string source;
  std::string listing;
  std::vector<CompilerMessage> messageList;
  AWGAssembler assembler;
  std::vector<std::string> waveNames;
  // Weak, so that this object does not keep the callback alive; once its owner drops it, lock
  // gives a null pointer.
  std::weak_ptr<CancelCallback> cancel;
  // The last compileString threw.
  bool failed = false;
};

AWGCompiler::AWGCompiler(const AWGCompilerConfig& config) : impl_(std::make_unique<Impl>(config)) {}

// Defined here because destroying the unique_ptr needs the complete Impl, which the header merely
// declares.
AWGCompiler::~AWGCompiler() = default;

// Kept in two places: loading waveform files uses the copy here, the compiler's stages use their
// own.
void AWGCompiler::setCancelCallback(const std::shared_ptr<CancelCallback>& callback) {
  impl_->cancel = callback;
  impl_->compiler.setCancelCallback(callback);
}

void AWGCompiler::loadWaveFiles(const std::vector<std::string>& paths) {
  Impl& d = *impl_;
  d.refusing([&] {
    // The names are recorded before loading starts and add up over several calls, so they stay
    // even when loading throws.
    d.waveNames.insert(d.waveNames.end(), paths.begin(), paths.end());
    loadWaveforms(*d.wavetable, paths, fs::path(d.config.waveformCacheDirectory),
                  d.cancel.lock());
  });
}

void AWGCompiler::compileFile(const std::string& path) {
  initFilesystemLocale();
  boost::system::error_code error;
  // The error_code overload reports through the status instead of throwing, so a missing path ends
  // in this class's own message.
  const fs::file_status status = fs::status(path, error);
  if (!fs::exists(status)) fail(ErrorMessages::format(kInputMissing, path));
  // Tested separately because opening a folder as a stream can succeed on Linux and fail at the
  // first read.
  if (fs::is_directory(status)) fail("Input file '" + path + "' is a folder");
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) fail("Input file '" + path + "' cannot be read");
  std::string text;
  try {
    text = readBounded(in, "Input file '" + path + "'", kMaxProgramFileBytes);
  } catch (const Exception& e) {
    // Rethrown as the compiler's exception type, so callers see an oversized file like the other
    // input failures.
    fail(e.what());
  }
  // Set once the text has been read, so a file that could not be read does not become the recorded
  // source path.
  impl_->sourcePath = path;
  compileString(text);
}

void AWGCompiler::compileString(const std::string& source) {
  impl_->refusing([&] { impl_->compile(source); });
}

void AWGCompiler::Impl::compile(const std::string& text) {
  checkFifoPlay();
  source = text;
  listing.clear();
  messageList.clear();
  // Raised before the first stage and lowered after the last check, so an exception of whatever
  // type in between leaves the program unwritable.
  failed = true;
  std::vector<Assembler> instructions;
  try {
    instructions = compiler.compile(text);
  } catch (const CompilerException& e) {
    // Collected before fail leaves the function; otherwise the messages explaining the failure
    // would be lost.
    appendCompilerMessages();
    fail(e.what());
  }
  listing = assemblyListing(instructions);
  appendCompilerMessages();
  assembler.assemble(instructions);
  // Printed before the limits are checked, so a program too large for the core can still be
  // inspected.
  if (config.debugFlags & kPrintMachineCode) {
    std::cout << "Generated machine code:\n"
              << "-----------------------------------------------\n";
    assembler.printListing(0);
  }
  checkLimits();
  failed = false;
}

void AWGCompiler::writeElfFile(const std::string& path) {
  impl_->refusing([&] {
    // Checked before the file is opened: a refused program leaves an older
    // image of that name as it was.
    impl_->checkWritable(messages());
    std::ostringstream image(std::ios::binary);
    // Running out of memory while writing passes as itself, not as a
    // failed write.
    image.exceptions(std::ios::badbit);
    // Builds the whole image in memory; the path serves here as the name recorded in it, and no
    // file is touched yet.
    writeElf(image, path);
    const std::string bytes = std::move(image).str();
    // The image replaces an older one only once it is whole on the disk:
    // written in place, a full disk left the older image cut short.
    try {
      FileReplacement file(path);
      file.write(bytes.data(), bytes.size());
      file.commit();
    } catch (const Exception&) {
      fail(ErrorMessages::format(kCannotWrite, path));
    }
  });
}

void AWGCompiler::writeElf(std::ostream& out, const std::string& name) {
  impl_->refusing([&] {
    // Repeats the check made by writeElfFile because this method can also be called on its own.
    impl_->checkWritable(messages());
    writeProgramImage(impl_->config, name, impl_->program(), out);
  });
}

std::string AWGCompiler::messages() const { return impl_->messageText(); }

AWGCompilerMaker defaultAWGCompilerMaker() {
  // The compiler keeps a reference to the configuration given to the maker, so that object must
  // outlive the compiler returned.
  return [](const AWGCompilerConfig& config) -> std::unique_ptr<AWGCompilerInterface> {
    return std::make_unique<AWGCompiler>(config);
  };
}

}  // namespace qvn::korl
