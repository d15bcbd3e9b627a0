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
#include "korl/builtins/node_table.hpp"
#include "korl/common/awg_compiler_config.hpp"
#include "korl/common/device_constants.hpp"
#include "korl/common/math_compiler.hpp"
#include "korl/scope/eval_results.hpp"
#include "korl/scope/resources.hpp"
#include "korl/waves/waveform_generator.hpp"
#include "korl/waves/wavetable.hpp"

namespace qvn::korl {

class PlayArguments;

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
  // generate on args, whose first is the builtin's name; written is the
  // position of the first waveform argument in the call as written.
  Results generateWaveform(const Arguments& args, std::size_t written);
  // Appends the store of a feedback call's second argument on the Vandor
  // core; an argument of any kind but var is read with Value::toUint.
  Results storeFeedbackArgument(const Arguments& args, Results results, const Scope& scope);
  // The text of error() and info(): a format text and the values it shows.
  std::string formatMessage(const Arguments& args, const std::string& name) const;

  // Node registers. Message 128 (naming the path) for an unknown path.
  NodeRegisterEntry lookupNodeRegister(const std::string& path);
  // The first word count recorded for an address stays.
  void markNodeUsed(std::int32_t address, std::int32_t words);

  // Who writes a node value: the builtin and the value's position in its
  // messages 107.
  struct NodeWriter {
    std::string builtin;
    std::int32_t valuePosition;
  };
  // Writes value (and, for trap writes, third) to the node of path.
  Results setNode(const EvalResultValue& path, const EvalResultValue& value,
                  const EvalResultValue& third, const Scope& scope, const NodeWriter& writer);
  // The device's synchronisation of grouped cores.
  Results emitSync(Results results, const Scope& scope);
  // Loads value into a fresh register and stores it to the wait register.
  Results emitWait(std::int32_t value, Results results, const Scope& scope);
  // Low and high words through one fresh register.
  Results writeUserReg64(std::uint64_t value, std::int32_t lowAddress, std::int32_t highAddress,
                         Results results, const Scope& scope);
  // DEVICE_SAMPLE_RATE when defined, else the device's sample clock.
  double sampleRate() const;
  // Whether the device has the option; a found option becomes required.
  bool hasDeviceOption(const std::string& name);

  // Node writes.
  Results setInt(const Arguments& args, Scope scope);
  Results setDouble(const Arguments& args, Scope scope);
  Results setDIO(const Arguments& args, Scope scope);

  // Waits.
  Results wait(const Arguments& args, Scope scope);
  Results waitTrigger(const Arguments& args, Scope scope);
  Results waitAnaTrigger(const Arguments& args, Scope scope);
  Results waitDigTrigger(const Arguments& args, Scope scope);
  Results waitDIOTrigger(const Arguments& args, Scope scope);
  Results waitVortaTrigger(const Arguments& args, Scope scope);
  Results waitCntTrigger(const Arguments& args, Scope scope);
  Results waitDemodOscPhase(const Arguments& args, Scope scope);
  Results waitDemodSample(const Arguments& args, Scope scope);
  Results waitSineOscPhase(const Arguments& args, Scope scope);
  Results waitTimestamp(const Arguments& args, Scope scope);

  // Input reads; each yields a var in a fresh register.
  Results getTrigger(const Arguments& args, Scope scope);
  Results getAnaTrigger(const Arguments& args, Scope scope);
  Results getDigTrigger(const Arguments& args, Scope scope);
  Results getDIO(const Arguments& args, Scope scope);
  Results getDIOTriggered(const Arguments& args, Scope scope);
  Results getCnt(const Arguments& args, Scope scope);
  Results getSweeperLength(const Arguments& args, Scope scope);
  Results getVortaData(const Arguments& args, Scope scope);
  Results getFeedback(const Arguments& args, Scope scope);
  Results sync(const Arguments& args, Scope scope);

  // Oscillators and sines.
  Results setOscFreq(const Arguments& args, Scope scope);
  Results configFreqSweep(const Arguments& args, Scope scope);
  Results setSweepStep(const Arguments& args, Scope scope);
  Results setSinePhase(const Arguments& args, Scope scope);
  Results incrementSinePhase(const Arguments& args, Scope scope);
  Results resetOscPhase(const Arguments& args, Scope scope);
  // NORAX: whether the mask resets only oscillators of this core group.
  bool isValidOscResetMask(std::uint32_t mask);

  // User registers, identification, triggers, pseudo-random numbers, rate.
  Results setUserReg(const Arguments& args, Scope scope);
  Results getUserReg(const Arguments& args, Scope scope);
  Results setID(const Arguments& args, Scope scope);
  Results setTrigger(const Arguments& args, Scope scope);
  Results setPRNGSeed(const Arguments& args, Scope scope);
  Results setPRNGRange(const Arguments& args, Scope scope);
  Results getPRNGValue(const Arguments& args, Scope scope);
  // Reseeds the calling thread's random engine from the system's source.
  Results randomSeed(const Arguments& args, Scope scope);
  Results setRate(const Arguments& args, Scope scope);
  Results setPrecompClear(const Arguments& args, Scope scope);
  Results resetRTLoggerTimestamp(const Arguments& args, Scope scope);

  // Quantum analyzer.
  Results startQA(const Arguments& args, Scope scope);
  Results startQAMonitor(const Arguments& args, Scope scope);
  Results startQAResult(const Arguments& args, Scope scope);
  Results getQAResult(const Arguments& args, Scope scope);
  Results waitQAResultTrigger(const Arguments& args, Scope scope);

  // Plays. The common bodies of the play and indexed-play families.
  enum PlayMode : int { modePrefetch = 0, modePlay = 1, modeNow = 3, modeDigTrigger = 4 };
  enum IndexedKind : int { indexedPlain = 1, indexedAux = 2, indexedNow = 3 };
  Results playWaveCommon(const Arguments& args, const Scope& scope, PlayMode mode);
  Results playIndexedCommon(const Arguments& args, const Scope& scope, IndexedKind kind);
  Results playWave(const Arguments& args, Scope scope);
  Results playWaveNow(const Arguments& args, Scope scope);
  Results playWaveDigTrigger(const Arguments& args, Scope scope);
  Results playWaveIndexed(const Arguments& args, Scope scope);
  Results playAuxWaveIndexed(const Arguments& args, Scope scope);
  Results playWaveIndexedNow(const Arguments& args, Scope scope);
  Results playAuxWave(const Arguments& args, Scope scope);
  Results playDIOWave(const Arguments& args, Scope scope);
  Results playHold(const Arguments& args, Scope scope);
  Results playZero(const Arguments& args, Scope scope);
  Results playWaveDIO(const Arguments& args, Scope scope);
  Results playWaveVorta(const Arguments& args, Scope scope);

  // The one waveform a core plays: a wave as it is, grown to playLength, or
  // several interleaved; identical combinations are reused. Other cores'
  // waveforms go to the scratch wavetable.
  std::shared_ptr<Waveform> combineCoreWaves(const std::vector<EvalResultValue>& values,
                                             std::uint16_t channelsPerCore, bool auxiliary,
                                             const std::string& name, std::int32_t playLength,
                                             bool otherCore);
  // Warnings 241 and 225 for a waveform that will be zero-extended.
  void checkPlayedWaveform(const std::shared_ptr<Waveform>& waveform, std::uint32_t minimum);
  std::uint32_t applyMinPlayLength(std::uint32_t length);
  std::uint32_t alignPlayLength(std::uint32_t length);
  // Sequencer cycles a play of length samples at rate takes.
  std::int32_t playCycles(std::int64_t length, std::int32_t rate) const;
  // Loads cycles and stores them to the play wait register.
  Results emitPlayWait(std::int32_t cycles, const Scope& scope);

  // Wave indices, prefetch and the play queue.
  Results assignWaveIndex(const Arguments& args, Scope scope);
  Results prefetch(const Arguments& args, Scope scope);
  Results prefetchIndexed(const Arguments& args, Scope scope);
  Results setWaveDIO(const Arguments& args, Scope scope);
  Results waitWave(const Arguments& args, Scope scope);
  Results waitPlayQueueEmpty(const Arguments& args, Scope scope);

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
  // Built on the first lookup.
  std::unique_ptr<NodeTable> nodeTable;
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
  // Sets the program's external triggering, 1 DIO or 2 Vorta; message 76
  // when the other kind is in use. Code only looked at claims nothing.
  void claimExternalTriggering(std::int32_t kind, const Scope& scope);
  // NORAX, WMBSG and WMBQC keep waveforms in a cache.
  bool hasWaveformCache() const;
  // The placeholder's node into the node slot, the command appended.
  void emitNode(EvalResults& results, const AsmCommand& placeholder);
  // A zero waveform, a dummy play and a timed wait.
  void emitNothingToPlay(EvalResults& results, std::uint32_t length, std::int32_t cycles,
                         const Scope& scope);
  // The single-channel interleave of the compiled core's auxiliary slots,
  // empty slots zero-filled.
  std::shared_ptr<Waveform> auxiliaryWave(const PlayArguments& waves,
                                          const std::string& name);
  Results playHoldOrZero(const Arguments& args, bool hold);
  // The trap that hands a prepared request to the instrument.
  void appendTrap(EvalResults& results);
  Results waitMapTrigger(const Scope& scope);
  Results waitDemodTrigger(const Arguments& args, const Scope& scope, const std::string& name,
                           const char* maskPrefix, bool sample);
  // The trigger inputs ANDed with a mask: the argument itself, or the
  // constant maskPrefix + index (1 to highestIndex) reduced to 0 or 1 behind
  // a label.
  Results readTrigger(const Arguments& args, const Scope& scope, const std::string& name,
                      const char* maskPrefix, const char* labelPrefix, std::int32_t highestIndex);
  Results readDio(const Arguments& args, const Scope& scope, bool triggered);
  // Message 107 for an index outside the target's oscillators.
  void checkOscillatorIndex(const EvalResultValue& index, const std::string& name) const;
  // Message 107 at position when the frequency has no word.
  std::uint64_t oscillatorFrequencyWord(const EvalResultValue& frequency, std::int32_t position,
                                        const std::string& name) const;
  void markFrequencyNode(const EvalResultValue& index);
  void selectOscillator(const EvalResultValue& index, EvalResults& results);
  Results writeSinePhase(const Arguments& args, const std::string& name,
                         std::int32_t baseAddress);
  // One const or var stored to address; the refusal for anything else.
  Results storeValue(const Arguments& args, std::int32_t address, Results results,
                     const std::string& refusal);
  Results readFeedback(const Arguments& args, const Scope& scope, const std::string& name,
                       bool qaData);
};

// The phase word of an angle in degrees: a 23-bit two's-complement
// fraction of a turn, +180 degrees as 0x400000. Angles whose word would pass
// 32 bits are first reduced modulo 360.
std::int32_t phaseToRegister(float degrees);

// The 64-bit fixed-point word of a frequency (Hz x 2^48 / sample rate,
// truncated); false when it is not finite or does not fit 64 bits.
bool frequencyWord(double frequency, double sampleRate, std::int64_t& word);

}  // namespace qvn::korl
