#pragma once

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "korl/asm/asm_instruction.hpp"
#include "korl/common/awg_compiler_interface.hpp"

namespace qvn::korl {

// The compiler of one Korl program for one AWG core, from waveform files to
// the ELF image: it owns the compiler stages, the wavetable and the
// assembler of the configuration's core kind. The configuration is
// referenced, not copied: it must outlive the object unchanged.
//
// Calling order: optionally setCancelCallback; loadWaveFiles any number of
// times; one compileFile or compileString; writeElfFile or writeElf;
// messages at any time. Every failure of its own is a
// QVAWGCompilerException; what a cancel callback throws passes through
// unchanged, except while the program is evaluated: then the compilation
// fails with "Error in sequence" and the callback's text is in messages().
// Used by one thread at a time.
// The largest program file compileFile reads, far above any real program:
// a core's instruction memory holds some thousands of instructions.
inline constexpr std::size_t kMaxProgramFileBytes = std::size_t{64} << 20;

class AWGCompiler final : public AWGCompilerInterface {
 public:
  // QVAWGCompilerException for a configuration of no known core kind.
  explicit AWGCompiler(const AWGCompilerConfig& config);
  // A temporary configuration would dangle.
  explicit AWGCompiler(AWGCompilerConfig&&) = delete;
  ~AWGCompiler() override;
  AWGCompiler(const AWGCompiler&) = delete;
  AWGCompiler& operator=(const AWGCompiler&) = delete;

  // Asked before each waveform file and between the compiler's stages.
  void setCancelCallback(const std::shared_ptr<CancelCallback>& callback) override;
  // Files and folders (searched recursively, never inside the configured
  // waveform cache folder) of ".csv", ".txt", ".bin" and ".wave" waveforms,
  // each named after its file's stem. Missing paths are warnings on the
  // standard error stream; a raw file that cannot be read throws.
  void loadWaveFiles(const std::vector<std::string>& paths) override;
  // A file over kMaxProgramFileBytes is refused before it is read.
  void compileFile(const std::string& path) override;
  // Compiles and assembles. A failed compilation throws with the first
  // stage's text; the messages that explain it are in messages().
  void compileString(const std::string& source) override;
  void writeElfFile(const std::string& path) override;
  // The image of the last compilation into out; name is the destination it
  // records. Throws, writing nothing, when the last compilation failed.
  void writeElf(std::ostream& out, const std::string& name);
  // One line per message of the compiler, then of the assembler. When a
  // step failed while they held only warnings or notes, the failure's text
  // follows them as a "Compiler Error" line.
  std::string messages() const override;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

struct CompilerMessage;

// One line per message: its kind, " (line: <line>): " or ": ", its text.
std::string compilerMessageText(const std::vector<CompilerMessage>& messages);

// The assembly listing of an instruction list: a label continues its line
// with the next instruction, aligned at column 8.
std::string assemblyListing(const std::vector<Assembler>& instructions);

// The maker drivers use unless given another: an AWGCompiler for each
// configuration.
AWGCompilerMaker defaultAWGCompilerMaker();

}  // namespace qvn::korl
