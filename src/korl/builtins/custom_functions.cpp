/*
 * Holds the table of builtin names and dispatches calls by name. The constructor turns the table
 * into callables that check the target device and then run the member function. call warns about
 * deprecated names, refuses those that do not work with FIFO play, and then tries the builtins,
 * the math functions and finally the waveform generator. Values that depend on an unbound
 * parameter are passed on marked as such, so that checks wait until a call binds them.
 */
#include "korl/builtins/custom_functions.hpp"

#include <set>
#include <string>
#include <utility>

#include "korl/builtins/builtin_support.hpp"

namespace qvn::korl {

namespace {

using namespace builtin_support;

using Member = CustomFunctions::Results (CustomFunctions::*)(const CustomFunctions::Arguments&,
                                                             CustomFunctions::Scope);

// One builtin name: its operation, the targets of its first check
// (devices::unchecked: the builtin treats targets itself) and the name that
// check reports, when an alias shares another builtin's operation.
struct Registration {
  const char* name;
  Member member;
  // A bit set of targets from devices; checkDeviceSupport tests the configured device against it.
  std::uint32_t devices;
  // Null means that the check reports the name itself. It affects only the message of the device
  // check: setSeqIndex, for instance, is refused under the name setID.
  const char* checkedAs;
};

// A new builtin needs an entry here to be callable. Aliases are entries of their own that point to
// the same member, and deprecated names must stay listed for as long as they should still run
// after their warning.
const Registration kRegistrations[] = {
    {"generate", &CustomFunctions::generate, devices::unchecked, nullptr},
    {"now", &CustomFunctions::now, devices::plx, nullptr},
    {"at", &CustomFunctions::at, devices::plx, nullptr},
    {"error", &CustomFunctions::error, devices::unchecked, nullptr},
    {"info", &CustomFunctions::info, devices::unchecked, nullptr},
    {"lock", &CustomFunctions::lock, devices::plx, nullptr},
    {"unlock", &CustomFunctions::unlock, devices::plx, nullptr},
    {"executeTableEntry", &CustomFunctions::executeTableEntry, devices::noraxAndSg, nullptr},
    {"setInt", &CustomFunctions::setInt, devices::plx | devices::norax, nullptr},
    {"setDouble", &CustomFunctions::setDouble, devices::plx | devices::norax, nullptr},
    {"setDIO", &CustomFunctions::setDIO, devices::unchecked, nullptr},
    {"getDIO", &CustomFunctions::getDIO, devices::unchecked, nullptr},
    {"getDIOTriggered", &CustomFunctions::getDIOTriggered, devices::unchecked, nullptr},
    {"getVortaData", &CustomFunctions::getVortaData, devices::allButPlxli, nullptr},
    {"getFeedback", &CustomFunctions::getFeedback, devices::allButPlxli, nullptr},
    {"wait", &CustomFunctions::wait, devices::unchecked, nullptr},
    {"waitTrigger", &CustomFunctions::waitTrigger, devices::unchecked, nullptr},
    {"waitAnaTrigger", &CustomFunctions::waitAnaTrigger, devices::plx, nullptr},
    {"waitDigTrigger", &CustomFunctions::waitDigTrigger, devices::unchecked, nullptr},
    {"waitDIOTrigger", &CustomFunctions::waitDIOTrigger, devices::unchecked, nullptr},
    {"waitVortaTrigger", &CustomFunctions::waitVortaTrigger, devices::allButPlxli, nullptr},
    {"waitCntTrigger", &CustomFunctions::waitCntTrigger, devices::norax, nullptr},
    {"waitOscPhaseOfDemod", &CustomFunctions::waitDemodOscPhase, devices::plxli,
     "waitDemodOscPhase"},
    {"waitDemodOscPhase", &CustomFunctions::waitDemodOscPhase, devices::plxli, nullptr},
    {"waitSineOscPhase", &CustomFunctions::waitSineOscPhase, devices::noraxAndSg, nullptr},
    {"waitTimestamp", &CustomFunctions::waitTimestamp, devices::norax, nullptr},
    {"waitDemodSample", &CustomFunctions::waitDemodSample, devices::plxli, nullptr},
    {"getTrigger", &CustomFunctions::getTrigger, devices::unchecked, nullptr},
    {"getAnaTrigger", &CustomFunctions::getAnaTrigger, devices::plx, nullptr},
    {"getDigTrigger", &CustomFunctions::getDigTrigger, devices::unchecked, nullptr},
    {"sync", &CustomFunctions::sync, devices::allButWmbQa, nullptr},
    {"getCnt", &CustomFunctions::getCnt, devices::norax, nullptr},
    {"getSweeperLength", &CustomFunctions::getSweeperLength, devices::plx, nullptr},
    {"setID", &CustomFunctions::setID, devices::allButWmbQa, nullptr},
    {"setReadoutRegisterAddress", &CustomFunctions::setID, devices::allButWmbQa, "setID"},
    {"setSeqIndex", &CustomFunctions::setID, devices::allButWmbQa, "setID"},
    {"resetOscPhase", &CustomFunctions::resetOscPhase, devices::allButPlxli, nullptr},
    {"setSinePhase", &CustomFunctions::setSinePhase, devices::noraxAndSg, nullptr},
    {"incrementSinePhase", &CustomFunctions::incrementSinePhase, devices::noraxAndSg, nullptr},
    {"setTrigger", &CustomFunctions::setTrigger, devices::unchecked, nullptr},
    {"randomSeed", &CustomFunctions::randomSeed, devices::allButWmbQa, nullptr},
    {"setUser", &CustomFunctions::setUserReg, devices::all, "setUserReg"},
    {"getUser", &CustomFunctions::getUserReg, devices::all, "getUserReg"},
    {"setUserReg", &CustomFunctions::setUserReg, devices::all, nullptr},
    {"getUserReg", &CustomFunctions::getUserReg, devices::all, nullptr},
    {"setRate", &CustomFunctions::setRate, devices::allButWmbQa, nullptr},
    {"setPrecompClear", &CustomFunctions::setPrecompClear, devices::norax, nullptr},
    {"waitQAResultTrigger", &CustomFunctions::waitQAResultTrigger, devices::plxqa, nullptr},
    {"getQAResult", &CustomFunctions::getQAResult, devices::plxqa, nullptr},
    {"startQAResult", &CustomFunctions::startQAResult, devices::plxqa, nullptr},
    {"startQAMonitor", &CustomFunctions::startQAMonitor, devices::plxqa, nullptr},
    {"setPRNGSeed", &CustomFunctions::setPRNGSeed, devices::noraxAndSg, nullptr},
    {"getPRNGValue", &CustomFunctions::getPRNGValue, devices::noraxAndSg, nullptr},
    {"setPRNGRange", &CustomFunctions::setPRNGRange, devices::noraxAndSg, nullptr},
    {"startQA", &CustomFunctions::startQA, devices::plxqa | devices::wmbqa, nullptr},
    {"resetRTLoggerTimestamp", &CustomFunctions::resetRTLoggerTimestamp,
     devices::allButPlxli & ~devices::wmbqa, nullptr},
    {"configFreqSweep", &CustomFunctions::configFreqSweep, devices::wmb, nullptr},
    {"setSweepStep", &CustomFunctions::setSweepStep, devices::wmb, nullptr},
    {"setOscFreq", &CustomFunctions::setOscFreq, devices::wmb, nullptr},
    {"assignWaveIndex", &CustomFunctions::assignWaveIndex, devices::allButWmbQa, nullptr},
    {"prefetch", &CustomFunctions::prefetch, devices::norax, nullptr},
    {"prefetchIndexed", &CustomFunctions::prefetchIndexed, devices::unchecked, nullptr},
    {"playWave", &CustomFunctions::playWave, devices::allButWmbQa, nullptr},
    {"playWaveNow", &CustomFunctions::playWaveNow, devices::plx, nullptr},
    {"playWaveIndexed", &CustomFunctions::playWaveIndexed, devices::plx, nullptr},
    {"playWaveIndexedNow", &CustomFunctions::playWaveIndexedNow, devices::plx, nullptr},
    {"playAuxWave", &CustomFunctions::playAuxWave, devices::plx, nullptr},
    {"playAuxWaveIndexed", &CustomFunctions::playAuxWaveIndexed, devices::plx, nullptr},
    // The DIO plays claim DIO triggering before they check the target.
    {"playDIOWave", &CustomFunctions::playDIOWave, devices::unchecked, nullptr},
    {"playWaveDIO", &CustomFunctions::playWaveDIO, devices::unchecked, nullptr},
    {"playWaveVorta", &CustomFunctions::playWaveVorta, devices::noraxAndSg, nullptr},
    {"playWaveDigTrigger", &CustomFunctions::playWaveDigTrigger, devices::norax, nullptr},
    {"playZero", &CustomFunctions::playZero, devices::all, nullptr},
    {"playHold", &CustomFunctions::playHold, devices::noraxAndSg, nullptr},
    {"waitWave", &CustomFunctions::waitWave, devices::allButWmbQa, nullptr},
    {"waitPlayQueueEmpty", &CustomFunctions::waitPlayQueueEmpty, devices::norax, nullptr},
    {"setWaveDIO", &CustomFunctions::setWaveDIO, devices::unchecked, nullptr},
};

struct Deprecation {
  const char* name;
  // One or two names produce a warning; a list of another length makes warnDeprecated refuse the
  // call.
  std::vector<std::string> replacements;
};

const Deprecation kDeprecations[] = {
    {"setUser", {"setUserReg"}},
    {"getUser", {"getUserReg"}},
    {"getTrigger", {"getDigTrigger", "getAnaTrigger"}},
    {"waitOscPhaseOfDemod", {"waitDemodOscPhase"}},
    {"startQAResult", {"startQA"}},
    {"startQAMonitor", {"startQA"}},
    {"setReadoutRegisterAddress", {"startQA"}},
};

// Compared with the name as written in the call, so an alias has to be listed separately to be
// refused.
const char* const kFifoIncompatible[] = {"prefetchIndexed", "playWaveNow", "playWaveIndexed",
                                         "playWaveIndexedNow", "playDIOWave"};

// The user register address to which storeFeedbackArgument writes.
constexpr int kFeedbackAddress = 111;

}  // namespace

CustomFunctions::CustomFunctions(const AWGCompilerConfig& config,
                                 const DeviceConstants& deviceConstants,
                                 std::shared_ptr<Wavetable> wavetable,
                                 std::shared_ptr<WaveformGenerator> waveformGenerator,
                                 std::shared_ptr<AsmCommands> asmCommands,
                                 WarningCallback warningCallback)
    : config(config),
      deviceConstants(deviceConstants),
      wavetable(std::move(wavetable)),
      scratchWavetable(std::make_shared<Wavetable>(
          deviceConstants, static_cast<std::int32_t>(config.baseAddress),
          config.waveformCacheSize, config.waveformCacheDirectory)),
      waveformGenerator(std::move(waveformGenerator)),
      asmCommands(std::move(asmCommands)),
      warningCallback(std::move(warningCallback)) {
  // The callables capture this, so they stay bound to the object built here: a copied or moved
  // CustomFunctions would still call into the original. The entry is captured by value.
  for (const Registration& entry : kRegistrations) {
    const std::string checkedAs = entry.checkedAs ? entry.checkedAs : entry.name;
    functions.emplace(entry.name, [this, entry, checkedAs](const Arguments& args, Scope scope) {
      // The test for unchecked is needed because its mask is 0, which checkDeviceSupport would
      // refuse for every device bit.
      if (entry.devices != devices::unchecked) checkDeviceSupport(checkedAs, entry.devices);
      return (this->*entry.member)(args, std::move(scope));
    });
  }
  for (const Deprecation& entry : kDeprecations) {
    deprecatedFunctions.emplace(entry.name, entry.replacements);
  }
  fifoIncompatibleFunctions.insert(std::begin(kFifoIncompatible), std::end(kFifoIncompatible));
}

// The deprecation warning comes first and is issued even when the call is refused afterwards. The
// lookahead guard is in place before the dispatch and covers the three ways a name can be
// resolved.
CustomFunctions::Results CustomFunctions::call(const std::string& name, const Arguments& args,
                                               Scope scope) {
  warnDeprecated(name);
  if (config.fifoPlay && fifoIncompatibleFunctions.count(name) != 0) {
    refuse(kFifoRefused, name);
  }
  // Code only looked at leaves no load mark, node or option behind, on any
  // core: the image would hold them for code that never runs.
  struct LookingOnly {
    CustomFunctions& functions;
    // The previous flag is restored at the end, so a nested call does not end the lookahead of the
    // call around it.
    const bool before;
    // Remembering the size suffices as long as nodes are only appended to usedNodes during a call.
    const std::size_t nodes;
    const std::set<std::string> options;
    LookingOnly(CustomFunctions& f, bool on)
        : functions(f),
          before(f.asmCommands->lookingOnly),
          nodes(f.usedNodes.size()),
          options(on ? f.requiredOptions : std::set<std::string>()) {
      functions.asmCommands->lookingOnly = on;
    }
    // Being a destructor, this also cleans up when the builtin throws.
    ~LookingOnly() {
      // Tests the flag set by this guard's own constructor, so the rollback has to come before the
      // flag is restored.
      if (functions.asmCommands->lookingOnly) {
        functions.usedNodes.resize(nodes);
        functions.requiredOptions = options;
      }
      functions.asmCommands->lookingOnly = before;
    }
  } looking(*this, scope && scope->inLookahead());
  // The order decides which one wins when a name exists in more than one place: a builtin hides a
  // math function, and both hide a waveform.
  auto builtin = functions.find(name);
  if (builtin != functions.end()) return builtin->second(args, std::move(scope));
  // The argument count is part of the question, so a name refused here for its count still goes on
  // to the waveform generator, which then reports the problem.
  if (mathCompiler.hasFunction(name, args.size(), false)) return mathFunction(name, args);
  return callWaveformBuiltin(name, args, std::move(scope));
}

// Despite the warning, this can end the compilation: an entry without a usable replacement is
// refused, so its operation is not reached.
void CustomFunctions::warnDeprecated(const std::string& name) const {
  auto entry = deprecatedFunctions.find(name);
  if (entry == deprecatedFunctions.end()) return;
  const std::vector<std::string>& use = entry->second;
  if (use.size() == 1) {
    warningCallback(ErrorMessages::format(kDeprecatedForOne, name, use[0]));
  } else if (use.size() == 2) {
    warningCallback(ErrorMessages::format(kDeprecatedForTwo, name, use[0], use[1]));
  } else {
    refuse(kDeprecated, name);
  }
}

// Evaluated completely at compile time, so arguments must be const or cvar and the result is a
// const without a register.
CustomFunctions::Results CustomFunctions::mathFunction(const std::string& name,
                                                       const Arguments& args) {
  std::vector<double> values;
  bool unbound = false;
  for (const EvalResultValue& arg : args) {
    if (!isNumber(arg)) refuse(kOnlyConstArguments, name);
    values.push_back(arg.value.toDouble());
    // One unbound argument is enough: with 2 and an unbound x, the result is marked unbound as a
    // whole.
    unbound = unbound || dependsOnVar(arg);
  }
  // A value made from an unbound parameter stays unbound, so that the checks
  // it reaches wait for the calls, and so does the domain check here.
  double result = 0;
  // The evaluation runs on placeholders too. If they lie outside the function's domain, the error
  // is dropped and the result stays 0, which is harmless since its kind tells later checks to skip
  // it.
  try {
    result = mathCompiler.evaluate(name, values);
  } catch (const MathCompilerException& e) {
    if (!unbound) throw CustomFunctionsException(e.what());
  }
  auto results = std::make_shared<EvalResults>();
  results->setValue(EvalResultValue{var_type::constType,
                                    unbound ? value_kind::arg : value_kind::none, Value(result),
                                    -1});
  return results;
}

// Asks without an argument count at hand, hence the 0 passed to the math compiler; call uses the
// real count. Deprecated names count as functions even if they have no operation, so that using
// one reaches its message.
bool CustomFunctions::isFunction(const std::string& name) const {
  return functions.count(name) != 0 || deprecatedFunctions.count(name) != 0 ||
         mathCompiler.hasFunction(name, 0, true) || waveformGenerator->hasFunction(name);
}

// Requires the device type values to be the bits used in devices. The mask noraxAndSg is 2 | 16 |
// 32 = 50: for norax 2 & 50 gives 2 and passes, for plxqa 4 & 50 gives 0 and is refused.
void CustomFunctions::checkDeviceSupport(const std::string& name, std::uint32_t mask) const {
  const std::uint32_t type = config.deviceType;
  if ((type & mask) != type) refuse(kNotSupported, name, deviceTypeToString(config.deviceType));
}

// Decides among other things whether a feedback argument is stored; plxli and plxqa are the
// targets from devices left out.
bool CustomFunctions::isVandorCore() const {
  namespace kind = awg_device_type;
  const AwgDeviceType type = config.deviceType;
  return type == kind::norax || type == kind::wmbqa || type == kind::wmbsg || type == kind::wmbqc;
}

// One program can use a single kind of external triggering. The first claim sets it, with 0
// meaning none yet; a repeated claim of the same kind passes and a different one is refused.
void CustomFunctions::claimExternalTriggering(std::int32_t kind, const Scope& scope) {
  // Code that is only looked at must not claim a kind, or it would block the code that really
  // runs.
  if (scope && scope->inLookahead()) return;
  if (externalTriggering != 0 && externalTriggering != kind) refuse(kMixedTriggering);
  externalTriggering = kind;
}

CustomFunctions::Results CustomFunctions::generate(const Arguments& args, Scope /*scope*/) {
  // The name is the call's first argument: the waveform arguments follow it.
  return generateWaveform(args, 1);
}

// The first element of args is the waveform's name in both uses. written tells how many arguments
// in front of the waveform's own stand in the source: 1 for generate, 0 when the waveform is
// called directly by its name.
CustomFunctions::Results CustomFunctions::generateWaveform(const Arguments& args,
                                                           std::size_t written) {
  if (args.empty() || args.front().type != var_type::string) refuse(kGenerateNeedsName);
  const std::string name = args.front().value.toString();
  if (args.size() < 2) refuse(kWithoutArguments, name);
  std::vector<Value> values;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0 && args[i].type == var_type::var) refuse(kNoVarArguments, name);
    // One unbound argument makes the result a placeholder wave with an empty name, and the
    // generator is not run. Arguments behind it are not examined until a call binds the values.
    if (dependsOnVar(args[i])) {
      auto results = std::make_shared<EvalResults>();
      results->setValue(EvalResultValue{var_type::wave, value_kind::arg, Value(""), -1});
      return results;
    }
    // The name is left out, so the generator's argument 1 is args[1].
    if (i > 0) values.push_back(args[i].value);
  }
  // The error index is moved to the position in the call. If the generator blames its argument 2,
  // generate with a name and two values reports 2 - 1 + 1 = 2, while the direct call reports 2 - 1
  // + 0 = 1; both point at the second value.
  try {
    return waveformGenerator->generate(name, values);
  } catch (const WaveformGeneratorValueException& e) {
    // The generator counts its arguments from 1 and blames none with 0; the
    // call evaluator reads the position in the call from 0.
    throw CustomFunctionsValueException(
        e.what(), e.index() == 0 ? kNoArgument : e.index() - 1 + written);
  } catch (const WaveformGeneratorException& e) {
    // Errors without an argument index are passed on with their text alone.
    throw CustomFunctionsException(e.what());
  }
}

CustomFunctions::Results CustomFunctions::callWaveformBuiltin(const std::string& name,
                                                              const Arguments& args,
                                                              Scope /*scope*/) {
  // Puts the name in front as a string, so that generateWaveform finds the layout it expects.
  Arguments withName{EvalResultValue{var_type::string, value_kind::none, Value(name), -1}};
  withName.insert(withName.end(), args.begin(), args.end());
  // The name was not written in the call: its arguments keep their positions.
  return generateWaveform(withName, 0);
}

// Appends to the results passed in and returns the same object, so the caller's further commands
// follow the store.
CustomFunctions::Results CustomFunctions::storeFeedbackArgument(const Arguments& args,
                                                                Results results,
                                                                const Scope& /*scope*/) {
  // Without exactly two arguments, or on another core, nothing is emitted and the results go back
  // as they came.
  if (!isVandorCore() || args.size() != 2) return results;
  const EvalResultValue& value = args[1];
  // Valid only for a var; for other kinds it is replaced below by a fresh register.
  std::int32_t reg = value.reg;
  if (value.type != var_type::var) {
    // Any other kind is read as a number: a text that is none fails the
    // conversion.
    reg = Resources::nextRegister();
    // Read as unsigned and then cast, so values above 2147483647 keep their bit pattern in the
    // signed operand: 4294967295 is passed as -1.
    results->appendAsmList(asmCommands->addi(reg, 0, static_cast<std::int32_t>(
                                                         value.value.toUint())));
  }
  results->appendAsm(asmCommands->suser(reg, kFeedbackAddress));
  return results;
}

}  // namespace qvn::korl
