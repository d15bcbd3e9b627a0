/*
 * Implements sequencer builtins that bind waveforms to table indices, along with prefetch and two
 * wait instructions. assignWaveIndex and setWaveDIO take a similar path: they separate the index
 * from the waves, let PlayArguments collect the waves, and merge those of the compiled core into
 * one waveform. That waveform or its size is registered with the shared wavetable, and a
 * placeholder instruction carrying it is emitted. Both return without an instruction when an
 * argument they need depends on a variable. Bad arguments end the call through refuse.
 */
#include <regex>
#include <string>

#include "korl/builtins/builtin_support.hpp"
#include "korl/builtins/custom_functions.hpp"
#include "korl/builtins/play_arguments.hpp"

namespace qvn::korl {

namespace {

using namespace builtin_support;

bool isWaveformName(const std::string& name) {
  // Static, so the pattern is compiled once. regex_match must cover the whole text: "w_1" passes,
  // while "1w", "a-b" and the empty text fail.
  static const std::regex pattern("[a-zA-Z_][a-zA-Z0-9_]*");
  return std::regex_match(name, pattern);
}

}  // namespace

CustomFunctions::Results CustomFunctions::assignWaveIndex(const Arguments& callArgs,
                                                          Scope scope) {
  const std::string builtin = "assignWaveIndex";
  if (callArgs.empty()) refuse(kAtLeastArguments, builtin, 2, 0);
  // Code only looked at takes no name and no index: the code that runs
  // would find them taken. It takes and checks them itself.
  const bool lookingOnly = scope && scope->inLookahead();
  Arguments args = callArgs;
  std::string newName;
  bool unboundName = false;
  // A trailing string is the optional new name. It is removed so that the index becomes the last
  // argument: (w, 3, "pulse") leaves (w, 3).
  if (args.back().type == var_type::string) {
    newName = textOf(args.back());
    unboundName = dependsOnVar(args.back());
    args.pop_back();
  }
  // The shorter list shows that a name was given, even an empty one, which the pattern then
  // refuses. An empty newName further down therefore means that the call had no name.
  if (!unboundName && args.size() < callArgs.size()) {
    if (!isWaveformName(newName)) refuse(kWaveNameInvalid);
    if (!lookingOnly) {
      if (assignedWaveNames.count(newName) != 0) refuse(kWaveNameUsed, newName);
      // Reserved even when the call fails later.
      assignedWaveNames.insert(newName);
    }
  }
  PlayArguments waves(config, wavetable, warningCallback, builtin, false);
  const std::size_t waveEnd = waves.collect(args);
  // waveEnd is where the waves stop, and the index must stand there. For (w, 3) it is 1. The
  // bounds test comes first because without an index waveEnd can equal the size, and args[waveEnd]
  // would read past the end.
  if (waveEnd >= args.size() || !isNumber(args[waveEnd])) refuse(kIndexNotConst, builtin);
  const std::int32_t index = args[waveEnd].value.toInt();
  if (waveEnd + 1 < args.size()) refuse(kUnexpectedArguments, builtin);
  auto results = voidResults();
  // This return follows the argument checks, so a call with unbound values is still refused for a
  // missing index or surplus arguments.
  if (waves.varDependent || unboundName) return results;

  const std::int32_t length = waves.longestWaveLength();
  const std::size_t compiled = config.coreNumber;
  const auto values = waves.waveValues(compiled);
  std::shared_ptr<Waveform> waveform;
  // With no values for this core the waveform stays null, and the registration below is skipped.
  if (!values.empty()) {
    waveform = combineCoreWaves(values, waves.channelsPerCore, false, builtin, length, false);
  }
  // A lookahead pass must leave the wavetable as it is, so it builds the waveform and emits the
  // load but assigns neither index nor name.
  if (waveform && !lookingOnly) {
    waveform->markedForLoad = true;
    const PlayConfig playConfig = asmCommands->buildPlayConfig(
        waveform.get(), firstWaveSlotEmpty(values), true, false, false, -1,
        waves.playMask(compiled, false), false, 0);
    waveform->playConfig = playConfigWord(playConfig, -1);
    wavetable->assignWaveIndex(waveform, index);
    if (!newName.empty()) wavetable->renameWaveform(waveform, newName);
    waveform->minLength = deviceConstants.minIndexedWaveformLength;
  }
  checkPlayedWaveform(waveform, deviceConstants.minIndexedWaveformLength);
  AsmCommand load = asmCommands->placeholderLoad();
  load.node->waveform = waveform;
  emitNode(*results, load);
  return results;
}

CustomFunctions::Results CustomFunctions::prefetch(const Arguments& args, Scope scope) {
  // Shares its whole evaluation with the other wave-playing builtins; only the mode differs.
  return playWaveCommon(args, scope, CustomFunctions::modePrefetch);
}

CustomFunctions::Results CustomFunctions::prefetchIndexed(const Arguments& /*args*/,
                                                          Scope /*scope*/) {
  // Supported nowhere.
  checkDeviceSupport("prefetchIndexed", devices::unchecked);
  return std::make_shared<EvalResults>();
}

CustomFunctions::Results CustomFunctions::setWaveDIO(const Arguments& args, Scope scope) {
  const std::string builtin = "setWaveDIO";
  claimExternalTriggering(1, scope);
  checkDeviceSupport(builtin, devices::norax);
  const auto count = static_cast<std::int32_t>(args.size());
  if (count < 2) refuse(kAtLeastArguments, builtin, 2, count);
  if (args[0].type != var_type::constType) refuse(kDioIndexNotConst);
  const std::int32_t tableIndex = args[0].value.toInt();
  // The table index is cut off so that collecting starts at the first wave. waveEnd then counts
  // within rest, which is why the rate is parsed from rest too: (3, w, 2) gives rest (w, 2) and
  // waveEnd 1.
  const Arguments rest(args.begin() + 1, args.end());
  PlayArguments waves(config, wavetable, warningCallback, builtin, false);
  const std::size_t waveEnd = waves.collect(rest);
  const std::int32_t rate = parsePlayRate(rest, waveEnd, builtin, false);
  auto results = voidResults();
  // An unbound table index would claim cache room for the wrong entry.
  if (waves.varDependent || dependsOnVar(args[0])) return results;
  const std::int32_t length = waves.longestWaveLength();
  const std::size_t compiled = config.coreNumber;
  // No waves for this core means that neither cache room is claimed nor a table instruction
  // emitted.
  if (waves.entries[compiled].empty()) return results;
  const auto values = waves.waveValues(compiled);
  const auto waveform =
      combineCoreWaves(values, waves.channelsPerCore, false, builtin, length, false);
  // The size comes from the combined waveform's own length, padded as in memory, not from the
  // longest input length passed to the instruction below.
  const std::uint32_t bytes = waveformSizeInBytes(
      waveform->signal.channels, static_cast<std::uint32_t>(waveform->signal.length),
      deviceConstants.minWaveformLength, deviceConstants);
  // Room is claimed before the instruction is emitted, so a full cache refuses the call instead of
  // yielding an entry that does not fit.
  if (!wavetable->setDioWaveSize(static_cast<std::size_t>(tableIndex), bytes)) {
    refuse(kDioCacheFull);
  }
  emitNode(*results, asmCommands->placeholderTable(
                         tableIndex, waveform, firstWaveSlotEmpty(values), false, rate,
                         waves.playMask(compiled, false), false, 0,
                         static_cast<std::uint32_t>(length)));
  return results;
}

CustomFunctions::Results CustomFunctions::waitWave(const Arguments& args, Scope /*scope*/) {
  if (!args.empty()) refuse(kExpectsNoArguments, "waitWave");
  auto results = voidResults();
  results->appendAsm(asmCommands->wwvf());
  return results;
}

CustomFunctions::Results CustomFunctions::waitPlayQueueEmpty(const Arguments& args,
                                                             Scope /*scope*/) {
  if (!args.empty()) refuse(kExpectsNoArguments, "waitPlayQueueEmpty");
  auto results = voidResults();
  // The queue wait shares its opcode with the prefetch wait.
  results->appendAsm(asmCommands->wprf());
  return results;
}

}  // namespace qvn::korl
