#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "foundation/transfer_callbacks.hpp"
#include "korl/common/awg_compiler_config.hpp"

// One-shot compilation of a Korl program for one AWG core, without a data
// server: what the C export and the Python function call. Each call builds
// and destroys its own configuration and compiler, so calls on several
// threads at once share nothing.

namespace qvn {

// What the device and the keyword options make of one compilation.
struct KorlCompileRequest {
  korl::AWGCompilerConfig config;
  // Files and folders for the compiler's loadWaveFiles.
  std::vector<std::string> waveFiles;
  // The destination name the image records.
  std::string fileName = "output";
  // Bytes; the largest image the core kind takes.
  std::uint32_t maxElfSize = 0;
};

struct CompileKorlSettings {
  // Whose documents folder holds the default wave folder; empty: the user's.
  boost::filesystem::path home;
  // Asked between the compiler's stages; kept alive by the caller.
  std::shared_ptr<CancelCallback> cancel;
};

// Reads the JSON object of keyword options ("sequencer", "samplerate",
// "filename", "wavepath", "waveforms"; other keys are ignored) for the
// device model and its newline-separated options (case does not matter).
// Bad options throw Exception 0x801F naming the option; errors of the device
// type and of the core kind lookup pass unchanged.
KorlCompileRequest makeKorlCompileRequest(std::string deviceType, std::string deviceOptions,
                                          std::size_t awgIndex, const std::string& jsonOptions,
                                          const boost::filesystem::path& home = {});

// One compilation running on a thread of its own, whose stack is large
// enough for the deepest program the compiler accepts whatever the caller's
// own stack. The caller may wait in slices and ask it to stop; the thread
// shares nothing with the caller but the request's copy and the outcome.
class KorlCompilation {
 public:
  // Bad options throw here, as makeKorlCompileRequest; then the thread starts.
  KorlCompilation(const std::string& source, std::string deviceType, std::string deviceOptions,
                  std::size_t awgIndex, const std::string& jsonOptions,
                  const CompileKorlSettings& settings = {});
  // Asks an unfinished compilation to stop and leaves its thread to end on
  // its own, which it does at the compiler's next check.
  ~KorlCompilation();
  KorlCompilation(const KorlCompilation&) = delete;
  KorlCompilation& operator=(const KorlCompilation&) = delete;

  // Whether the compilation has ended, waiting at most timeout for it.
  bool waitFor(std::chrono::milliseconds timeout);
  // The compiler stops at its next check (between statements, builtins and
  // stages); result() then throws threading::InterruptedException.
  void cancel();
  // Waits for the end: as compileKorl.
  std::pair<std::string, std::string> result();

 private:
  struct Outcome;
  std::shared_ptr<Outcome> outcome_;
};

// The ELF image, zero-padded to a multiple of 4 bytes, and the compact JSON
// text {"messages": <compiler messages>, "maxelfsize": <bytes>}. Every failed
// compilation throws Exception 0x8000 "Compilation failed: " + the messages
// (or the compiler's error text when there are none), but memory running
// out throws std::bad_alloc; otherwise as makeKorlCompileRequest. Blocks until the compilation's own thread ends.
std::pair<std::string, std::string> compileKorl(const std::string& source, std::string deviceType,
                                                std::string deviceOptions, std::size_t awgIndex,
                                                const std::string& jsonOptions,
                                                const CompileKorlSettings& settings = {});

}  // namespace qvn
