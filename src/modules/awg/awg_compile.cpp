// The compile step of the AWG module: the program, from a file or from the
// parameter text, compiled once for every target core into one ELF file each.

#include <boost/algorithm/string/split.hpp>
#include <boost/filesystem/path.hpp>

#include "foundation/exception.hpp"
#include "foundation/exception_text.hpp"
#include "foundation/logging/log_record.hpp"
#include "foundation/path_substitutions.hpp"
#include "modules/awg/awg_module.hpp"
#include "session/client_session.hpp"

namespace qvn::awg {
namespace {

namespace fs = boost::filesystem;

constexpr std::uint64_t kMaxUnrollIterations = 0x20000;
constexpr std::uint64_t kWaveformCacheSize = 0x8000000;

// The wave folder itself, or the folder joined with each name of a
// ";"-separated list (runs of separators count as one; an empty name at
// either end stands for the folder itself).
std::vector<std::string> waveList(const fs::path& folder, const std::string& names) {
  // An empty parameter gives one entry, the folder. "a;;b" gives two, folder/a and folder/b.
  if (names.empty()) return {folder.string()};
  std::vector<std::string> parts;
  boost::algorithm::split(parts, names, [](char c) { return c == ';'; },
                          boost::algorithm::token_compress_on);
  std::vector<std::string> list;
  for (const std::string& part : parts) list.push_back((folder / part).string());
  return list;
}

// The device's installed options, split at line ends; empty parts stay.
std::vector<std::string> deviceOptions(ClientSession& session, const std::string& device) {
  const std::string text = session.getString(
      NodePath(PathSubstitutions("device", device).resolve("/$device$/features/options")));
  std::vector<std::string> options;
  // Splitting an empty text still yields one empty string, so the list has at least one entry;
  // "A\nB\n" yields three, the last one empty.
  boost::algorithm::split(options, text, [](char c) { return c == '\n'; });
  return options;
}

}  // namespace

// A name that is set wins, a source string gets the fixed default, and a source file lends its
// stem: "x/demo.seq" becomes "demo.elf". Only the last extension is dropped, so "a.b.seq" becomes
// "a.b.elf".
std::string AwgModule::outputNameFor() const {
  if (!targets_.elfFile.empty()) return targets_.elfFile;
  if (!targets_.compileStart) return "awg_default.elf";
  return fs::path(targets_.sourceFile).stem().string() + ".elf";
}

// Holds the settings shared by all cores; compile() adds core number, options, AWG index and
// sample rate for each core. Call it after the detection, which settles coreCount, and expect an
// exception from handleNoValue when no device is selected.
korl::AWGCompilerConfig AwgModule::baseCompilerConfig() {
  const detail::AwgDevice& selected = deviceAccessor_.handleNoValue();
  korl::AWGCompilerConfig config = korl::makeCompilerConfig(selected.props());
  config.maxPlayChannels = 2;
  config.maxAuxPlayChannels = 4;
  config.fifoPlay = selected.fifoPlay();
  config.coreCount = targets_.coreCount;
  config.optimizerFlags = 255;
  config.debugFlags = 0;
  config.maxUnrollIterations = kMaxUnrollIterations;
  config.sourceLineComments = false;
  config.timingAnalysis = false;
  config.compressSections = false;
  config.waveformCacheSize = kWaveformCacheSize;
  config.waveformCacheDirectory = (awgDataPath() / "waves" / ".cache").wstring();
  return config;
}

// Checks the source, detects the target cores, then compiles them one after the other and stops at
// the first that fails. True means that every core was compiled. Standard exceptions do not leave
// this method: they end up in the status text and the log.
bool AwgModule::compile() {
  try {
    const bool fromFile = targets_.compileStart;
    if (fromFile && targets_.sourceFile.empty()) {
      BOOST_THROW_EXCEPTION(QVAPIException("Sequencer file to compile missing."));
    }
    if (!fromFile && targets_.sourceString.empty()) {
      BOOST_THROW_EXCEPTION(QVAPIException("Sequencer string to compile empty."));
    }
    if (targets_.elfFile.empty()) elfFileParam_->setString(outputNameFor());
    if (!detectCores(true)) {
      compileStatus_ = 1;
      return false;
    }
    const std::vector<std::string> waves = waveList(awgDataPath() / "waves", targets_.waveforms);
    korl::AWGCompilerConfig config = baseCompilerConfig();
    // One callback serves the compilers of all cores, so its time of the last check carries over
    // from one core to the next.
    const auto cancel =
        std::make_shared<CompilerCancelCallback>(cancelRequested_, options_.callbackTiming);
    const std::string source = (awgDataPath() / "src" / targets_.sourceFile).string();
    for (std::uint64_t k = 0; k < targets_.coreCount; ++k) {
      detail::AwgDevice& device = *targets_.awgDevices.at(k);
      config.coreNumber = k;
      config.deviceOptions = deviceOptions(session(), device.deviceName());
      // Turns a core index back into the index of its AWG: with two cores per AWG, cores 2 and 3
      // both give 1. In an MDS group each index is below the total core count, so the result is 0.
      config.awgIndex = targets_.coreIndices.at(k) / targets_.coreCount;
      config.sampleRate = device.sampleRate();
      // An empty path tells compileCore to use the source string. A real path cannot be mistaken
      // for it, since it contains at least the "src" folder. A failed core has already reported
      // its reason, so nothing is added here.
      if (!compileCore(config, cancel, waves, fromFile ? source : std::string(), k)) return false;
    }
    return true;
  } catch (const Exception& e) {
    // This handler has to come before the one for std::exception, which would take these
    // exceptions as well and lose the fuller description. Both handlers continue to the common
    // ending below.
    const std::string text = describeException(e);
    logging::LogRecord(logging::error) << "AWG module: compiler failed: " << text;
    appendStatus(text);
  } catch (const std::exception& e) {
    logging::LogRecord(logging::warning) << "AWG module: compiler failed: " << e.what();
    appendStatus(std::string("General error: ") + e.what());
  }
  appendStatus("Compilation failed");
  setStatus(1);
  return false;
}

// Compiles one core with a compiler of its own, so no messages carry over from the core before.
// Compiler exceptions are reported here and give false; other exceptions pass on to the handlers
// in compile().
bool AwgModule::compileCore(const korl::AWGCompilerConfig& config,
                            const std::shared_ptr<CompilerCancelCallback>& cancel,
                            const std::vector<std::string>& waves, const std::string& sourceFile,
                            std::uint64_t k) {
  const std::unique_ptr<korl::AWGCompilerInterface> compiler = options_.compilerMaker(config);
  // Set before the wave files are loaded, so the callback is in place for that step too.
  compiler->setCancelCallback(cancel);
  try {
    compiler->loadWaveFiles(waves);
  } catch (const QVAWGCompilerException& e) {
    // Without compiler messages the exception names the file it could not
    // read.
    const std::string messages = compiler->messages();
    appendStatus(messages.empty() ? std::string(e.what()) : messages);
    setStatus(1);
    return false;
  }
  // Reached only once the wave files are loaded. Both statuses stay at -1 while the outcome for
  // this core is open.
  setStatus(-1);
  elfStatusParam_->setInt(-1);
  try {
    const bool several = targets_.coreCount >= 2;
    const std::string ofCores =
        " for core " + std::to_string(k + 1) + " of " + std::to_string(targets_.coreCount);
    // The core is named only when there are several, counting from 1: k = 0 of 2 gives "Compiling
    // source string for core 1 of 2".
    const std::string line = sourceFile.empty()
                                 ? "Compiling source string" + (several ? ofCores : "")
                                 : "Compiling file " + sourceFile + (several ? ofCores : "");
    appendStatus(line);
    logging::LogRecord(logging::info) << line;
    if (sourceFile.empty()) {
      compiler->compileString(targets_.sourceString);
    } else {
      compiler->compileFile(sourceFile);
    }
    const std::string output = elfOutputPath(k).string();
    compiler->writeElfFile(output);
    // Read after the ELF file is written, so messages from that step count as well. Messages
    // without an exception still mean success: the status becomes 2 instead of 0 and the method
    // returns true.
    const std::string messages = compiler->messages();
    if (messages.empty()) {
      appendStatus("Compilation successful");
      compileStatus_ = 0;
    } else {
      appendStatus(messages);
      compileStatus_ = 2;
    }
    logging::LogRecord(logging::info) << "Sequence successfully compiled and written to " << output;
    return true;
  } catch (const QVAWGCompilerException& e) {
    // Covers compiling and writing the ELF file alike. The compiler's own messages are preferred,
    // and the exception text stands in when there are none.
    const std::string messages = compiler->messages();
    appendStatus(messages.empty() ? std::string(e.what()) : messages);
    appendStatus("Compilation failed");
    setStatus(1);
    return false;
  }
}

}  // namespace qvn::awg
