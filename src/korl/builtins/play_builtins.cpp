/*
 * Turns play calls into placeholder plays and the instructions around them. A wave builtin lets
 * PlayArguments sort its arguments, reads the rate, returns empty results while an argument is
 * unbound, merges the waves of a core through combineCoreWaves or auxiliaryWave, checks the
 * outcome and emits a node. What is emitted depends on the compiled core, config.coreNumber: if it
 * has no wave, devices with a waveform cache still get a play node, others a dummy play and a
 * timed wait. playHoldOrZero plays without a waveform, while playWaveDIO and playWaveVorta emit a
 * wvft instruction instead.
 */
#include <algorithm>
#include <cstdint>
#include <string>

#include "korl/builtins/builtin_support.hpp"
#include "korl/builtins/custom_functions.hpp"
#include "korl/builtins/play_arguments.hpp"

namespace qvn::korl {

namespace {

using namespace builtin_support;

// Where emitPlayWait stores the number of cycles.
constexpr std::int32_t kPlayWaitAddress = 30;
// 14 set bits, the same value PlayArguments::playMask starts from. It stays in use when the
// compiled core has no wave.
constexpr std::int32_t kFullMask = 0x3FFF;
// kFullMask with bits 2 to 5 cleared, whichever auxiliary channels the call names.
constexpr std::int32_t kAuxMask = 0x3FC3;
// Compared with the rate after the offset of 2 is taken off, so the lowest rate a call can write
// is 7.
constexpr std::int32_t kLowestAuxRate = 5;
// Lies above the -1 that parsePlayRate returns for a missing rate, so playDIOWave refuses a call
// that gives none.
constexpr std::int32_t kLowestDioRate = 2;

}  // namespace

// Decides what happens without a wave on the compiled core: true leads to a play node with a null
// waveform, false to emitNothingToPlay. Prefetching needs it to be true.
bool CustomFunctions::hasWaveformCache() const {
  const AwgDeviceType type = config.deviceType;
  return type == awg_device_type::norax || type == awg_device_type::wmbsg ||
         type == awg_device_type::wmbqc;
}

// Reduces the waves of one core to a single waveform: one wave that is long enough is used as it
// is, a shorter one goes through grow, several are interleaved. The auxiliary and indexed calls
// pass a playLength of 0, so a single wave comes back unchanged there. otherCore is true for waves
// of a core that is not the compiled one.
std::shared_ptr<Waveform> CustomFunctions::combineCoreWaves(
    const std::vector<EvalResultValue>& values, std::uint16_t channelsPerCore, bool auxiliary,
    const std::string& name, std::int32_t playLength, bool otherCore) {
  try {
    std::vector<Value> list;
    std::int32_t longest = 0;
    for (const EvalResultValue& value : values) {
      const std::string text = textOf(value);
      // Empty slots drop out here, so ("", w) counts as one wave. Which slot it belongs to
      // survives in the caller's mask and firstSlotEmpty.
      if (text.empty()) continue;
      longest = std::max(longest, wavetable->getWaveformLength(text));
      list.emplace_back(text);
    }
    // Happens when the names are all empty, and also when the core holds nothing but fillers,
    // which waveValues leaves out.
    if (list.empty()) refuseValue(0, kNoWaveform, name);
    const std::size_t named = list.size();
    // named is taken before this, because the list now ends in a length. For waves of length 1000
    // and 1600, a playLength of 2000 is passed on, while 1600 turns into 0 since the longest wave
    // already reaches it.
    list.emplace_back(static_cast<std::uint32_t>(playLength > longest ? playLength : 0));

    WaveformGenerator& generator = *waveformGenerator;
    std::shared_ptr<Waveform> result;
    if (named == 1 && wavetable->getWaveformLength(list[0].toString()) >= playLength) {
      result = wavetable->getWaveform(list[0].toString());
    } else {
      const bool grow = named == 1;
      const std::string generatorName = auxiliary && !grow ? "playWaveI" : "playWave";
      WaveformGenerator::Builtin combine;
      if (grow) {
        combine = [&generator](const std::vector<Value>& args) { return generator.grow(args); };
      } else if (auxiliary && !otherCore) {
        combine = [&generator](const std::vector<Value>& args) {
          return generator.interleave(args);
        };
      } else {
        combine = [&generator](const std::vector<Value>& args) {
          return generator.interleaveChannels(args);
        };
      }
      // Waves for other cores are kept in scratchWavetable, apart from those of the compiled core.
      // The lookup there goes by generator name and list, length included, so the same waves with
      // another length entry are a separate waveform.
      if (!otherCore) {
        result = generator.findOrGenerate(generatorName, list, combine);
      } else {
        result = scratchWavetable->findGeneratedWaveform(generatorName, list);
        if (!result) {
          result = scratchWavetable->newGeneratedWaveform(combine(list), generatorName, list);
        }
      }
    }
    // Can be tested only after merging, because a named wave may itself have several channels and
    // so exceed the core even when the number of names fits.
    if (result->signal.channels > channelsPerCore) {
      refuseValue(0, kTooManyChannels, name, channelsPerCore, result->signal.channels);
    }
    return result;
  } catch (const WaveformGeneratorValueException& e) {
    // Its position is one in the combined list, not in the call.
    throw CustomFunctionsValueException(e.what(), kNoArgument);
  } catch (const WaveformGeneratorException& e) {
    throw CustomFunctionsValueException(e.what(), 0);
  } catch (const WavetableException& e) {
    throw CustomFunctionsValueException(e.what(), 0);
  }
}

// Warns but neither changes the waveform nor stops the call. A waveform below the minimum gets
// that warning alone, without the one about granularity. Null, for a core without waves, is
// accepted.
void CustomFunctions::checkPlayedWaveform(const std::shared_ptr<Waveform>& waveform,
                                          std::uint32_t minimum) {
  if (!waveform) return;
  const std::size_t length = waveform->signal.length;
  const std::size_t granularity = deviceConstants.waveformGranularity;
  if (length < minimum) {
    warningCallback(ErrorMessages::format(kWaveTooShort, waveform->name,
                                          static_cast<std::uint64_t>(length), minimum));
  } else if (length % granularity != 0) {
    // Rounds up: length 1000 with granularity 16 gives 1015 / 16 = 63, and 63 * 16 = 1008. The
    // warning names minLength instead if that is larger.
    const std::size_t rounded = (length + granularity - 1) / granularity * granularity;
    warningCallback(ErrorMessages::format(
        kWaveUnaligned, waveform->name, static_cast<std::uint64_t>(length),
        static_cast<std::uint64_t>(granularity),
        static_cast<std::uint64_t>(std::max<std::size_t>(waveform->minLength, rounded))));
  }
}

// Unlike checkPlayedWaveform, this changes what is played: the caller goes on with the raised
// length.
std::uint32_t CustomFunctions::applyMinPlayLength(std::uint32_t length) {
  const std::uint32_t minimum = deviceConstants.minWaveformLength;
  if (length >= minimum) return length;
  warningCallback(ErrorMessages::format(kPlayTooShort, length, minimum));
  return minimum;
}

// granularity is held in 64 bits so that the sum is 64-bit too and adding granularity - 1 cannot
// wrap. Length 40 with granularity 16 becomes 55 / 16 * 16 = 48.
std::uint32_t CustomFunctions::alignPlayLength(std::uint32_t length) {
  const std::uint64_t granularity = deviceConstants.waveformGranularity;
  if (length % granularity == 0) return length;
  const std::uint64_t rounded = (length + granularity - 1) / granularity * granularity;
  warningCallback(ErrorMessages::format(kPlayUnaligned, length, granularity, rounded));
  return static_cast<std::uint32_t>(rounded);
}

// Turns a play length into wait cycles, doubled for each step of the rate; rate -1 counts as 0.
// Length 1600 at rate 0 gives 1607 / 8 - 3 = 197 on norax and 1603 >> 2 = 400 on the other
// devices.
std::int32_t CustomFunctions::playCycles(std::int64_t length, std::int32_t rate) const {
  const std::int32_t r = std::max(rate, 0);
  if (config.deviceType == awg_device_type::norax) {
    const std::int64_t c = (length + 7) * (std::int64_t{1} << r) / 8 - 3;
    // The 3 cycles taken off can be more than a short play has: length 16 at rate 0 gives 23 / 8 -
    // 3 = -1, which is returned as 0.
    return c > 0 ? static_cast<std::int32_t>(c) : 0;
  }
  const auto scaled = static_cast<std::uint32_t>((length + 3) * (std::int64_t{1} << r));
  return static_cast<std::int32_t>(scaled >> 2);
}

// The count is loaded into a fresh register and that register is then stored, so the two
// instructions must stay in this order.
CustomFunctions::Results CustomFunctions::emitPlayWait(std::int32_t cycles, const Scope& /*scope*/) {
  auto results = voidResults();
  const std::int32_t r = Resources::nextRegister();
  results->appendAsmList(asmCommands->addi(r, 0, cycles));
  results->appendAsm(asmCommands->suser(r, kPlayWaitAddress));
  return results;
}

void CustomFunctions::emitNode(EvalResults& results, const AsmCommand& placeholder) {
  results.setNode(placeholder.node);
  results.appendAsm(placeholder);
}

// Used when the compiled core has no wave and the device no waveform cache. The wait after the
// dummy play takes up the time of the play.
void CustomFunctions::emitNothingToPlay(EvalResults& results, std::uint32_t length,
                                        std::int32_t cycles, const Scope& scope) {
  // A pass that is only looking does not ask the generator for a zero wave.
  if (!asmCommands->lookingOnly) waveformGenerator->prepareZeroWave(length);
  emitNode(results, asmCommands->placeholderDummyPlay());
  results.appendAsmList(emitPlayWait(cycles, scope)->commands);
}

// Shared by the plain, immediate, triggered and prefetch modes. Waves of the other cores are
// merged too, because the node carries one waveform per core in coreWaveforms, with null for a
// core the call does not use.
CustomFunctions::Results CustomFunctions::playWaveCommon(const Arguments& callArgs,
                                                         const Scope& scope, PlayMode mode) {
  // Indexed by mode, so the order has to follow the values of PlayMode. Index 2 is left blank.
  static const char* const kNames[] = {"prefetch", "playWave", "", "playWaveNow",
                                       "playWaveDigTrigger"};
  const std::string name = kNames[mode];
  if (callArgs.empty()) refuse(kAtLeastArguments, name, 1, 0);
  // A copy, because the trigger index is taken off the front below; collect judges the form of the
  // call by its first argument.
  Arguments args = callArgs;
  std::int32_t trigger = 0;
  bool unboundTrigger = false;
  if (mode == CustomFunctions::modeDigTrigger) {
    if (!isNumber(args[0])) refuse(kExpectsOneConst, name);
    trigger = args[0].value.toInt();
    unboundTrigger = dependsOnVar(args[0]);
    if (!unboundTrigger && trigger != 1 && trigger != 2) refuse(kIndexRange, name, "1 or 2");
    // playWaveDigTrigger(1) has no arguments left after this, and collect refuses it.
    args.erase(args.begin());
  }
  PlayArguments waves(config, wavetable, warningCallback, name, false);
  const std::size_t waveEnd = waves.collect(args);
  const std::int32_t rate = parsePlayRate(args, waveEnd, name, false);
  auto results = voidResults();
  // The argument checks are done by now. Lengths and merged waveforms need bound values, so the
  // results stay empty.
  if (waves.varDependent || unboundTrigger) return results;
  // Taken over the waves of all cores so that they play equally long: with a wave of 1000 on core
  // 0 and one of 1600 on core 1, the first is grown to 1600.
  const std::int32_t length = waves.longestWaveLength();

  const std::size_t compiled = config.coreNumber;
  std::vector<std::shared_ptr<Waveform>> coreWaves(waves.entries.size());
  std::int32_t mask = kFullMask;
  bool firstSlotEmpty = false;
  for (std::size_t core = 0; core < waves.entries.size(); ++core) {
    if (waves.entries[core].empty()) continue;
    const auto values = waves.waveValues(core);
    coreWaves[core] = combineCoreWaves(values, waves.channelsPerCore, false, name, length,
                                       core != compiled);
    // The play node takes one mask and one firstSlotEmpty, and both describe the compiled core.
    if (core == compiled) {
      mask = waves.playMask(core, false);
      firstSlotEmpty = firstWaveSlotEmpty(values);
    }
  }
  // Null means that the call has no wave for the compiled core; the trigger length test and
  // checkPlayedWaveform then have nothing to do.
  const std::shared_ptr<Waveform> played = compiled < coreWaves.size() ? coreWaves[compiled] : nullptr;
  if (mode == CustomFunctions::modeDigTrigger && played &&
      played->signal.length < deviceConstants.minDigTriggerWaveformLength) {
    refuse(kDigTriggerLength, deviceConstants.minDigTriggerWaveformLength);
  }
  checkPlayedWaveform(played, deviceConstants.minWaveformLength);

  const auto playLength = static_cast<std::uint32_t>(length);
  // Without a wave for this core the prefetch ends quietly, before the cache test, so kNoPrefetch
  // is raised only when there is something to load.
  if (mode == CustomFunctions::modePrefetch) {
    if (!played) return results;
    if (!hasWaveformCache()) refuse(kNoPrefetch);
    AsmCommand load = asmCommands->placeholderPlainLoad(played, 0, playLength);
    load.node->coreWaveforms = coreWaves;
    emitNode(*results, load);
    return results;
  }
  if (hasWaveformCache() || played) {
    AsmCommand play = asmCommands->placeholderPlay(played, firstSlotEmpty, mode == CustomFunctions::modeNow,
                                                   false, rate, mask, false, 0, playLength, -1,
                                                   trigger);
    play.node->coreWaveforms = coreWaves;
    emitNode(*results, play);
    return results;
  }
  emitNothingToPlay(*results, playLength, playCycles(length, rate), scope);
  // Works only after emitNothingToPlay, which sets the node. The waveforms of the other cores are
  // attached even though this core plays none.
  results->node->coreWaveforms = coreWaves;
  return results;
}

CustomFunctions::Results CustomFunctions::playWave(const Arguments& args, Scope scope) {
  return playWaveCommon(args, scope, CustomFunctions::modePlay);
}

CustomFunctions::Results CustomFunctions::playWaveNow(const Arguments& args, Scope scope) {
  return playWaveCommon(args, scope, CustomFunctions::modeNow);
}

// Groups of more than one core are refused before an argument is read.
CustomFunctions::Results CustomFunctions::playWaveDigTrigger(const Arguments& args, Scope scope) {
  if (config.coreCount > 1) refuse(kMultiCore, "playWaveDigTrigger");
  return playWaveCommon(args, scope, CustomFunctions::modeDigTrigger);
}

// Needs at least one entry on the compiled core, since entries.front() is read. Waves are placed
// by local channel, not by order: playAuxWave(2, w) fills the second slot and leaves the first one
// empty.
std::shared_ptr<Waveform> CustomFunctions::auxiliaryWave(const PlayArguments& waves,
                                                         const std::string& name) {
  const std::uint16_t slotsPerCore = config.maxAuxPlayChannels;
  const auto& entries = waves.entries[config.coreNumber];
  std::vector<EvalResultValue> slots(
      slotsPerCore, EvalResultValue{var_type::string, value_kind::none, Value(""), -1});
  for (const auto& entry : entries) {
    if (entry.value.type == var_type::constType) continue;
    wavetable->checkWaveform(textOf(entry.value));
    for (std::int32_t c : entry.channels) slots[static_cast<std::size_t>(c - 1)] = entry.value;
  }
  // Unused slots are filled with zeros as long as the first wave. With two slots per core, a lone
  // two-channel wave already has two entries, itself and its filler, so no zeros are added and it
  // goes on as a single wave.
  if (entries.size() != slotsPerCore) {
    const std::int32_t firstLength = wavetable->getWaveformLength(textOf(entries.front().value));
    const auto zeros =
        waveformGenerator->evaluate("zeros", {Value(static_cast<std::uint32_t>(firstLength))});
    for (EvalResultValue& slot : slots) {
      if (textOf(slot).empty()) slot = {var_type::wave, value_kind::none, Value(zeros->name), -1};
    }
  }
  return combineCoreWaves(slots, slotsPerCore, true, name, 0, false);
}

CustomFunctions::Results CustomFunctions::playAuxWave(const Arguments& args, Scope scope) {
  const std::string name = "playAuxWave";
  if (args.empty()) refuse(kAtLeastArguments, name, 1, 0);
  PlayArguments waves(config, wavetable, warningCallback, name, true);
  const std::size_t waveEnd = waves.collect(args);
  const std::int32_t rate = parsePlayRate(args, waveEnd, name, true);
  // An unbound rate has no usable value yet, so this limit is left out for it.
  if (rate < kLowestAuxRate && !unboundRate(args, waveEnd)) refuse(kAuxRateTooHigh, name);
  auto results = voidResults();
  if (waves.varDependent) return results;
  const std::int32_t length = waves.longestWaveLength();
  std::shared_ptr<Waveform> played;
  std::int32_t mask = kFullMask;
  if (!waves.entries[config.coreNumber].empty()) {
    played = auxiliaryWave(waves, name);
    mask = kAuxMask;
  }
  checkPlayedWaveform(played, deviceConstants.minWaveformLength);
  if (hasWaveformCache() || played) {
    emitNode(*results, asmCommands->placeholderPlay(played, false, false, false, rate, mask, true,
                                                    0, 0, -1, 0));
    return results;
  }
  // An auxiliary wait is four times the plain one: length 1600 at rate 5 gives 1603 * 32 / 4 =
  // 12824 on devices other than norax, so 51296 cycles are waited.
  emitNothingToPlay(*results, static_cast<std::uint32_t>(length), 4 * playCycles(length, rate),
                    scope);
  return results;
}

// Expects the waves, then offset, length and an optional rate. In playWaveIndexed(w, 16, 1024, 2)
// waveEnd is 1, so the offset is at 1, the length at 2 and the rate at 3. The length has to be a
// number, while the offset may be a var. Unlike playWaveCommon, this merges the waves of the
// compiled core alone.
CustomFunctions::Results CustomFunctions::playIndexedCommon(const Arguments& args,
                                                            const Scope& scope,
                                                            IndexedKind kind) {
  // Indexed by kind, so the order has to follow the values of IndexedKind. Index 0 is left blank.
  static const char* const kNames[] = {"", "playWaveIndexed", "playAuxWaveIndexed",
                                       "playWaveIndexedNow"};
  const std::string name = kNames[kind];
  const bool auxiliary = kind == CustomFunctions::indexedAux;
  const auto count = static_cast<std::int32_t>(args.size());
  if (count < 3) refuse(kAtLeastArguments, name, 3, count);
  PlayArguments waves(config, wavetable, warningCallback, name, auxiliary);
  const std::size_t waveEnd = waves.collect(args);
  if (args.size() - waveEnd < 2) refuse(kOffsetAndLength, name);
  const std::size_t offsetAt = waveEnd;
  const std::size_t lengthAt = waveEnd + 1;
  const EvalResultValue& offset = args[offsetAt];
  const EvalResultValue& lengthArg = args[lengthAt];
  // A var passes for both arguments here. For the length it is refused further down with a message
  // of its own, after the rate has been checked.
  for (const EvalResultValue* arg : {&offset, &lengthArg}) {
    if (arg->type != var_type::var && !isNumber(*arg)) refuse(kOffsetAndLength, name);
  }
  const std::int32_t rate = parsePlayRate(args, waveEnd + 2, name, auxiliary);
  if (auxiliary && rate < kLowestAuxRate && !unboundRate(args, waveEnd + 2)) {
    refuse(kAuxRateTooHigh, name);
  }
  if (!isNumber(lengthArg)) refuse(kLengthNotConst, name);

  auto results = voidResults();
  // 64 bits: offset + length never wraps.
  const std::int64_t length = lengthArg.value.toInt();
  // A bound length of 0 is not an error: it gives a warning and empty results. An unbound length
  // skips this test and the one for negative values.
  if (length == 0 && !dependsOnVar(lengthArg)) {
    warningCallback(ErrorMessages::format(kZeroLength, name));
    return results;
  }
  if (length < 0 && !dependsOnVar(lengthArg)) refuseValue(lengthAt, kLengthTooLong, name);
  if (waves.varDependent) return results;

  std::shared_ptr<Waveform> played;
  std::int32_t mask = kFullMask;
  std::int32_t offsetRegister = 0;
  bool firstSlotEmpty = false;
  if (!waves.entries[config.coreNumber].empty()) {
    if (auxiliary) {
      played = auxiliaryWave(waves, name);
      mask = kAuxMask;
    } else {
      const auto values = waves.waveValues(config.coreNumber);
      played = combineCoreWaves(values, waves.channelsPerCore, false, name, 0, false);
      mask = waves.playMask(config.coreNumber, false);
      firstSlotEmpty = firstWaveSlotEmpty(values);
    }
    const auto available = static_cast<std::int64_t>(played->signal.length);
    // Comes before the offset is looked at, so it applies to a var offset as well, whose value is
    // not known at this point.
    if (available < length) refuseValue(lengthAt, kLengthTooLong, name);
    wavetable->loadWaveform(played);
    if (offset.type == var_type::var) {
      // A var already has a register, which the play uses directly.
      offsetRegister = offset.reg;
    } else {
      const std::int64_t start = offset.value.toInt();
      // Two tests, so that the refusal names the right argument. With 1600 available and a length
      // of 1024, a start of 1700 is refused at the offset and 600 at the length, because 600 +
      // 1024 = 1624 runs past the end; 576 is the highest start that passes.
      if (start < 0 || available < start) refuseValue(offsetAt, kOffsetTooHigh, name);
      if (available < start + length) refuseValue(lengthAt, kLengthTooLong, name);
      // A constant start needs a register of its own, and it has to be loaded before the play that
      // takes its offset from there.
      offsetRegister = Resources::nextRegister();
      results->appendAsmList(asmCommands->addi(offsetRegister, 0, static_cast<std::int32_t>(start)));
      emitNode(*results, asmCommands->placeholderSetVar(offsetRegister));
    }
  }
  checkPlayedWaveform(played, deviceConstants.minWaveformLength);
  if (hasWaveformCache() || played) {
    emitNode(*results, asmCommands->placeholderPlay(
                           played, firstSlotEmpty, kind == CustomFunctions::indexedNow, false, rate, mask,
                           auxiliary, offsetRegister, static_cast<std::uint32_t>(length), -1, 0));
    return results;
  }
  // The wait is three cycles longer than for a plain play, and auxiliary plays take four times the
  // sum. On devices other than norax, length 1024 gives 256 + 3 = 259 at rate 0, and 4 * 8216 + 12
  // = 32876 for an auxiliary play at rate 5.
  const std::int32_t cycles = playCycles(length, rate);
  emitNothingToPlay(*results, static_cast<std::uint32_t>(length),
                    auxiliary ? 4 * cycles + 12 : cycles + 3, scope);
  return results;
}

CustomFunctions::Results CustomFunctions::playWaveIndexed(const Arguments& args, Scope scope) {
  return playIndexedCommon(args, scope, CustomFunctions::indexedPlain);
}

CustomFunctions::Results CustomFunctions::playAuxWaveIndexed(const Arguments& args, Scope scope) {
  return playIndexedCommon(args, scope, CustomFunctions::indexedAux);
}

CustomFunctions::Results CustomFunctions::playWaveIndexedNow(const Arguments& args, Scope scope) {
  return playIndexedCommon(args, scope, CustomFunctions::indexedNow);
}

// The play length covers the waves of all cores, but only those of the compiled core are merged,
// and the node gets no coreWaveforms.
CustomFunctions::Results CustomFunctions::playDIOWave(const Arguments& args, Scope scope) {
  const std::string name = "playDIOWave";
  claimExternalTriggering(1, scope);
  checkDeviceSupport(name, devices::plx);
  if (args.empty()) refuse(kAtLeastArguments, name, 1, 0);
  PlayArguments waves(config, wavetable, warningCallback, name, false);
  const std::size_t waveEnd = waves.collect(args);
  const std::int32_t rate = parsePlayRate(args, waveEnd, name, false);
  if (rate < kLowestDioRate && !unboundRate(args, waveEnd)) refuse(kDioRateTooHigh);
  auto results = voidResults();
  if (waves.varDependent) return results;
  const std::int32_t length = waves.longestWaveLength();
  std::shared_ptr<Waveform> played;
  std::int32_t mask = kFullMask;
  bool firstSlotEmpty = false;
  if (!waves.entries[config.coreNumber].empty()) {
    const auto values = waves.waveValues(config.coreNumber);
    played = combineCoreWaves(values, waves.channelsPerCore, false, name, length, false);
    // The DIO layout goes by channel instead of entry: channel 1 clears bit 6, channel 2 bit 13,
    // and higher channels fall outside the 14 bits.
    mask = waves.playMask(config.coreNumber, true);
    firstSlotEmpty = firstWaveSlotEmpty(values);
  }
  checkPlayedWaveform(played, deviceConstants.minWaveformLength);
  const auto playLength = static_cast<std::uint32_t>(length);
  if (hasWaveformCache() || played) {
    emitNode(*results, asmCommands->placeholderPlay(played, firstSlotEmpty, false, false, rate,
                                                    mask, false, 0, playLength, -1, 0));
    return results;
  }
  emitNothingToPlay(*results, playLength, playCycles(length, rate), scope);
  return results;
}

// Both builtins emit a play with a null waveform and a full mask; the hold flag tells them apart.
// The length is given either as a number or through a register, and the one not used stays 0.
CustomFunctions::Results CustomFunctions::playHoldOrZero(const Arguments& args, bool hold) {
  const std::string name = hold ? "playHold" : "playZero";
  const auto count = static_cast<std::int32_t>(args.size());
  if (count == 0) refuse(kAtLeastArguments, name, 1, 0);
  if (count >= 3) refuse(kExpectsAtMost, name, 2, count);
  auto results = voidResults();
  // Returns before the second argument is read, so the rate is checked once the length is bound.
  if (dependsOnVar(args[0])) return results;
  std::uint32_t length = 0;
  std::int32_t lengthRegister = 0;
  const bool pellaro =
      config.deviceType == awg_device_type::plxli || config.deviceType == awg_device_type::plxqa;
  if (args[0].type == var_type::var) {
    if (!hold && config.deviceType == awg_device_type::plxli) refuse(kNoVarArguments, name);
    lengthRegister = args[0].reg;
  } else {
    // Both steps only ever raise the length, and alignment comes last so that the result meets
    // both rules. With a minimum of 32 and a granularity of 16, 20 becomes 32 and 40 becomes 48.
    length = alignPlayLength(applyMinPlayLength(args[0].value.toUint()));
    // Tests the adjusted length, so a value just below the limit can be refused because rounding
    // took it there.
    if (!hold && pellaro && length >= deviceConstants.cacheSizeBytes) {
      refuse(kArgumentLimit, name, 1, deviceConstants.cacheSizeBytes);
    }
  }
  const std::int32_t rate = count == 2 ? playRateOf(args[1], name, false, 1) : -1;
  emitNode(*results, asmCommands->placeholderPlay(nullptr, false, false, hold, rate, kFullMask,
                                                  false, 0, length, lengthRegister, 0));
  return results;
}

CustomFunctions::Results CustomFunctions::playHold(const Arguments& args, Scope /*scope*/) {
  return playHoldOrZero(args, true);
}

CustomFunctions::Results CustomFunctions::playZero(const Arguments& args, Scope /*scope*/) {
  return playHoldOrZero(args, false);
}

// Takes no arguments, since the data code is fixed at 1; it is shifted into place just like the
// codes in playWaveVorta.
CustomFunctions::Results CustomFunctions::playWaveDIO(const Arguments& args, Scope scope) {
  claimExternalTriggering(1, scope);
  checkDeviceSupport("playWaveDIO", devices::noraxAndSg);
  if (!args.empty()) refuse(kExpectsNoArguments, "playWaveDIO");
  auto results = voidResults();
  results->appendAsm(asmCommands->wvft(0, 1 << deviceConstants.vortaDataShift));
  return results;
}

// Compares the value of the first argument with the constants named in kVortaDataTypes and emits
// the code of the match. While that argument is unbound, the results stay empty.
CustomFunctions::Results CustomFunctions::playWaveVorta(const Arguments& args, Scope scope) {
  const std::string name = "playWaveVorta";
  claimExternalTriggering(2, scope);
  const auto count = static_cast<std::int32_t>(args.size());
  if (count != 1 && count != 2) refuse(kExpectsCountRange, name, 1, 2, count);
  if (args[0].type != var_type::constType) refuse(kExpectsOneConst, name);
  if (dependsOnVar(args[0])) return std::make_shared<EvalResults>();
  const std::int32_t d = args[0].value.toInt();
  std::int32_t code = 0;
  // A code of 0 means no match so far. The first match wins and ends the constant lookups, and a
  // table entry with code 0 would count as no match.
  for (const VortaDataType& dataType : kVortaDataTypes) {
    if (code == 0 && d == constantValue(*scope, dataType.name)) code = dataType.code;
  }
  if (code == 0) refuse(kInvalidVortaDataType);
  // Runs before the wvft is appended, so whatever it adds to the results comes ahead of that
  // instruction.
  Results results = storeFeedbackArgument(args, std::make_shared<EvalResults>(), scope);
  results->appendAsm(asmCommands->wvft(0, code << deviceConstants.vortaDataShift));
  return results;
}

}  // namespace qvn::korl
