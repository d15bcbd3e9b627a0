#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "korl/asm/asm_commands.hpp"
#include "korl/common/awg_compiler_config.hpp"
#include "korl/common/device_constants.hpp"
#include "korl/common/math_compiler.hpp"
#include "korl/scope/eval_results.hpp"
#include "korl/scope/resources.hpp"
#include "korl/waves/waveform_generator.hpp"
#include "korl/waves/wavetable.hpp"

namespace qvn::korl {

// The builtin functions of the Korl language for one compiled core: the
// registry the evaluator calls by name, and the builtins themselves, which
// turn their arguments into commands and placeholders of the core.
//
// Contract of every builtin: it checks the target, then its arguments, then
// emits into fresh results. A refused call raises CustomFunctionsException
// (or CustomFunctionsValueException naming the argument) before anything is
// emitted; the results of a failed call are never seen. Warnings go to the
// warning callback and change nothing else. One instance serves one
// compilation on one thread; nothing is locked.
class CustomFunctions {
 public:
  using Arguments = std::vector<EvalResultValue>;
  using Scope = std::shared_ptr<Resources>;
  using Results = std::shared_ptr<EvalResults>;
  using Builtin = std::function<Results(const Arguments&, Scope)>;
  using WarningCallback = std::function<void(const std::string&)>;

  // The configuration and the device constants are kept by reference and
  // must outlive the instance.
  CustomFunctions(const AWGCompilerConfig& config, const DeviceConstants& deviceConstants,
                  std::shared_ptr<Wavetable> wavetable,
                  std::shared_ptr<WaveformGenerator> waveformGenerator,
                  std::shared_ptr<AsmCommands> asmCommands, WarningCallback warningCallback);
  CustomFunctions(const CustomFunctions&) = delete;
  CustomFunctions& operator=(const CustomFunctions&) = delete;

  // Runs the builtin of that name: a deprecated name warns first, a name the
  // waveform FIFO forbids is refused, then the registered builtin, a math
  // function of constants, or else a waveform builtin answers.
  Results call(const std::string& name, const Arguments& args, Scope scope);
  // Whether a user function of that name would hide a builtin.
  bool isFunction(const std::string& name) const;
  // Message 70 unless the target is one of the AwgDeviceType bits of mask.
  void checkDeviceSupport(const std::string& name, std::uint32_t mask) const;

  // (builtin name as string, const arguments...): the waveform builtin's
  // wave value, with the waveform in the waveform slot.
  Results generate(const Arguments& args, Scope scope);
  Results callWaveformBuiltin(const std::string& name, const Arguments& args, Scope scope);
  // Appends the store of a feedback call's second argument on the Vandor
  // core. A second argument that is no number is refused with message 67
  // naming builtin.
  Results storeFeedbackArgument(const Arguments& args, Results results, const Scope& scope,
                                const std::string& builtin);
  // The text of error() and info(): a format text and the values it shows.
  std::string formatMessage(const Arguments& args, const std::string& name) const;

  // Program control.
  Results error(const Arguments& args, Scope scope);
  Results info(const Arguments& args, Scope scope);
  Results now(const Arguments& args, Scope scope);
  Results at(const Arguments& args, Scope scope);
  Results lock(const Arguments& args, Scope scope);
  Results unlock(const Arguments& args, Scope scope);
  Results executeTableEntry(const Arguments& args, Scope scope);

  const AWGCompilerConfig& config;
  const DeviceConstants& deviceConstants;
  // The predefined constants; assigned by the compiler before evaluation.
  std::shared_ptr<Resources> staticResources;
  std::shared_ptr<Wavetable> wavetable;
  // The other cores' waves of a grouped play.
  std::shared_ptr<Wavetable> scratchWavetable;
  std::shared_ptr<WaveformGenerator> waveformGenerator;
  std::shared_ptr<AsmCommands> asmCommands;
  std::unordered_map<std::string, Builtin> functions;
  std::unordered_map<std::string, std::vector<std::string>> deprecatedFunctions;
  std::set<std::string> fifoIncompatibleFunctions;
  MathCompiler mathCompiler;
  // Pairs (register address, word count) of the nodes the program writes.
  std::vector<std::uint32_t> usedNodes;
  std::unordered_set<std::string> assignedWaveNames;
  WarningCallback warningCallback;
  // 0 none yet, 1 DIO, 2 Vorta.
  std::int32_t externalTriggering = 0;
  std::set<std::string> requiredOptions;

 private:
  Results lockOrUnlock(const Arguments& args, bool unlocking);
  Results reportMessage(const Arguments& args, const std::string& name, bool isError);
  Results mathFunction(const std::string& name, const Arguments& args);
  void warnDeprecated(const std::string& name) const;
  bool isVandorCore() const;
};

}  // namespace qvn::korl
