/*
 * Implements the builtins that set and sweep oscillator frequencies, set or advance sine phases
 * and reset oscillator phases. Each one checks its arguments, appends instructions to an
 * EvalResults and returns it. The frequency builtins write their values first and the oscillator
 * index last, then wait and, with one exception for wmbqa, mark the frequency node as used. Range
 * checks are skipped for an argument that dependsOnVar reports. The code relies on refuse and
 * refuseValue not returning, since it goes on to read the arguments without testing them again.
 */
#include <cmath>
#include <string>

#include "korl/builtins/builtin_support.hpp"
#include "korl/builtins/custom_functions.hpp"

namespace qvn::korl {

namespace {

using namespace builtin_support;

constexpr std::int32_t kOscillatorIndex = 140;
constexpr std::int32_t kSweepStep = 141;
// First of a pair: the 64-bit start word takes 142 and 143, the increment below takes 144 and 145.
constexpr std::int32_t kStartFrequency = 142;
constexpr std::int32_t kFrequencyIncrement = 144;
// One register per generator: generator 1 uses 113 here and 115 for the increment.
constexpr std::int32_t kSinePhase = 112;
constexpr std::int32_t kSinePhaseIncrement = 114;
// The three reset addresses are written with st, whereas the index, sweep step and sine phases go
// through suser.
constexpr std::int32_t kWmbResetMask = 120;
constexpr std::int32_t kWmbQaReset = 122;
constexpr std::int32_t kPlxQaReset = 95;
constexpr std::int32_t kFrequencyWaitCycles = 10;
// Bounds the magnitude in configFreqSweep alone; exactly 1e9 is still within it.
constexpr double kMaxSweepFrequency = 1e9;
constexpr std::uint32_t kDefaultWmbResetMask = 255;

// Looks only at each argument's own type, so callers still ask dependsOnVar before they check a
// value.
bool anyVar(const CustomFunctions::Arguments& args) {
  for (const EvalResultValue& arg : args) {
    if (arg.type == var_type::var) return true;
  }
  return false;
}

// The reset mask of every oscillator of a NORAX core group.
std::uint32_t defaultOscResetMask(std::uint64_t cores, std::uint64_t group, bool tv) {
  // Each group owns a run of neighbouring bits, one per core, or four per core with TV. For two
  // cores and group 1 that is 3 << 2 = 12, or 255 << 8 = 0xFF00 with TV.
  std::uint64_t pattern;
  std::uint64_t shift;
  switch (cores) {
    case 1:
      pattern = tv ? 15 : 1;
      shift = (tv ? 4 : 1) * group;
      break;
    case 2:
      pattern = tv ? 255 : 3;
      shift = (tv ? 8 : 2) * group;
      break;
    // Four cores fill the whole mask, so the group plays no part.
    case 4:
      return tv ? 65535 : 15;
    default:
      return 0;
  }
  // From a shift of 32 on, no bit would fit the result, and from 64 on the shift itself would be
  // undefined. One core with TV and group 8 reaches 32 and gives 0.
  return shift >= 32 ? 0 : static_cast<std::uint32_t>(pattern << shift);
}

}  // namespace

void CustomFunctions::checkOscillatorIndex(const EvalResultValue& index,
                                           const std::string& name) const {
  if (dependsOnVar(index)) return;
  const double i = index.value.toDouble();
  // Compared as double, before any conversion to an integer, so -0.5 is refused too. With a count
  // of 0 the upper bound is -1 and no index passes.
  if (i < 0 || i > static_cast<double>(deviceConstants.oscillatorCount) - 1) {
    refuseValue(0, kInvalidValue, 0, name);
  }
}

// Gives 0 for a frequency that dependsOnVar reports, so the caller still appends its full
// sequence. A negative word keeps its two's-complement bits through the cast.
std::uint64_t CustomFunctions::oscillatorFrequencyWord(const EvalResultValue& frequency,
                                                       std::int32_t position,
                                                       const std::string& name) const {
  std::int64_t word = 0;
  if (dependsOnVar(frequency)) return 0;
  if (!frequencyWord(frequency.value.toDouble(), sampleRate(), word)) {
    refuseValue(static_cast<std::size_t>(position), kInvalidValue, position, name);
  }
  return static_cast<std::uint64_t>(word);
}

// The path has to match a key of the node table: awgIndex 2 and oscillator 3 give
// sgchannels/2/oscs/3/freq, which the wmbsg rules place at 0x91400 + 2 * 0x80 + 3 * 0x10 =
// 0x91530. The 2 passed on is the word count of a frequency.
void CustomFunctions::markFrequencyNode(const EvalResultValue& index) {
  // Each call names its own node.
  if (dependsOnVar(index)) return;
  const std::string channels =
      config.deviceType == awg_device_type::wmbqa ? "qachannels/" : "sgchannels/";
  const std::string path = channels + std::to_string(config.awgIndex) + "/oscs/" +
                           std::to_string(index.value.toInt()) + "/freq";
  markNodeUsed(static_cast<std::int32_t>(lookupNodeRegister(path).address), 2);
}

void CustomFunctions::selectOscillator(const EvalResultValue& index, EvalResults& results) {
  const std::int32_t b = Resources::nextRegister();
  results.appendAsmList(asmCommands->addi(b, 0, index.value.toInt()));
  results.appendAsm(asmCommands->suser(b, kOscillatorIndex));
}

CustomFunctions::Results CustomFunctions::setOscFreq(const Arguments& args, Scope scope) {
  const std::string name = "setOscFreq";
  const auto count = static_cast<std::int32_t>(args.size());
  if (count != 2) refuse(kExpectsExactly, name, 2, count);
  auto results = voidResults();
  if (anyVar(args)) refuse(kExpectsTwoConsts, name);
  checkOscillatorIndex(args[0], name);
  // Converted ahead of the first append, so a frequency out of range is refused before any
  // instruction exists.
  const std::uint64_t word = oscillatorFrequencyWord(args[1], 1, name);
  const std::int32_t a = Resources::nextRegister();
  // Zeroes the register that setSweepStep writes, so a step from an earlier sweep does not remain
  // beside the new frequency.
  results->appendAsmList(asmCommands->addi(a, 0, 0));
  results->appendAsm(asmCommands->suser(a, kSweepStep));
  writeUserReg64(word, kStartFrequency, kStartFrequency + 1, results, scope);
  selectOscillator(args[0], *results);
  emitWait(kFrequencyWaitCycles, results, scope);
  markFrequencyNode(args[0]);
  return results;
}

// Writes the start and the increment but, unlike setOscFreq, leaves the sweep step register as it
// was; setSweepStep is what moves it.
CustomFunctions::Results CustomFunctions::configFreqSweep(const Arguments& args, Scope scope) {
  const std::string name = "configFreqSweep";
  const auto count = static_cast<std::int32_t>(args.size());
  if (count != 3) refuse(kExpectsExactly, name, 3, count);
  auto results = voidResults();
  if (anyVar(args)) refuse(kExpectsThreeConsts, name);
  checkOscillatorIndex(args[0], name);
  for (std::int32_t position : {1, 2}) {
    const EvalResultValue& frequency = args[static_cast<std::size_t>(position)];
    // Only the magnitude counts, so a negative start or a downward increment is allowed: -5e8
    // passes this test, 1.5e9 does not.
    if (!dependsOnVar(frequency) && std::fabs(frequency.value.toDouble()) > kMaxSweepFrequency) {
      refuseValue(static_cast<std::size_t>(position), kInvalidValue, position, name);
    }
  }
  writeUserReg64(oscillatorFrequencyWord(args[1], 1, name), kStartFrequency,
                 kStartFrequency + 1, results, scope);
  writeUserReg64(oscillatorFrequencyWord(args[2], 2, name), kFrequencyIncrement,
                 kFrequencyIncrement + 1, results, scope);
  selectOscillator(args[0], *results);
  emitWait(kFrequencyWaitCycles, results, scope);
  if (config.deviceType != awg_device_type::wmbqa) markFrequencyNode(args[0]);
  return results;
}

CustomFunctions::Results CustomFunctions::setSweepStep(const Arguments& args, Scope scope) {
  const std::string name = "setSweepStep";
  const auto count = static_cast<std::int32_t>(args.size());
  if (count != 2) refuse(kExpectsExactly, name, 2, count);
  auto results = voidResults();
  const EvalResultValue& step = args[1];
  // A step that is no number would leave the sweep step unwritten.
  if (args[0].type == var_type::var || (step.type != var_type::var && !isNumber(step))) {
    refuse(kExpectsConstVar, name);
  }
  checkOscillatorIndex(args[0], name);
  // A var step already sits in a register and is copied from there, with no range check because
  // its value is not known here. A constant step may be 0 but not negative, and needs a register
  // loaded first.
  if (step.type == var_type::var) {
    results->appendAsm(asmCommands->suser(step.reg, kSweepStep));
  } else {
    if (!dependsOnVar(step) && step.value.toDouble() < 0) refuseValue(1, kInvalidValue, 1, name);
    const std::int32_t a = Resources::nextRegister();
    results->appendAsmList(asmCommands->addi(a, 0, step.value.toInt()));
    results->appendAsm(asmCommands->suser(a, kSweepStep));
  }
  // The same two steps as selectOscillator, written out because setRegister needs b, which that
  // helper does not hand back.
  const std::int32_t b = Resources::nextRegister();
  results->appendAsmList(asmCommands->addi(b, 0, args[0].value.toInt()));
  results->setRegister(var_type::var, b);
  results->appendAsm(asmCommands->suser(b, kOscillatorIndex));
  emitWait(kFrequencyWaitCycles, results, scope);
  markFrequencyNode(args[0]);
  return results;
}

CustomFunctions::Results CustomFunctions::writeSinePhase(const Arguments& args,
                                                         const std::string& name,
                                                         std::int32_t baseAddress) {
  auto results = voidResults();
  std::int32_t generator = 0;
  std::string path;
  // norax takes a generator and a phase, the other types the phase alone. That is why the phase is
  // later read with args.back() and why generator stays 0 outside norax.
  if (config.deviceType == awg_device_type::norax) {
    if (args.size() != 2) refuse(kSinePhaseCount, name);
    if (!isNumber(args[0]) || !isNumber(args[1])) refuse(kExpectsOneConst, name);
    // Each call names its own generator and node.
    if (dependsOnVar(args[0])) return results;
    // Reached only with a known generator; otherwise the call has already returned with nothing
    // written and no node marked.
    generator = args[0].value.toInt();
    if (generator != 0 && generator != 1) refuse(kSineGenerator, name);
    // Numbers the cores across all groups, with two sines each: awgIndex 1, coreCount 2 and
    // coreNumber 1 give core 3, whose generators are sines/6 and sines/7.
    const std::uint64_t core = config.awgIndex * config.coreCount + config.coreNumber;
    path = "sines/" + std::to_string(2 * core + static_cast<std::uint64_t>(generator)) +
           "/phaseshift";
  } else {
    if (args.size() != 1) refuse(kSinePhaseCount, name);
    if (!isNumber(args[0])) refuse(kExpectsOneConst, name);
    path = "sgchannels/" + std::to_string(config.awgIndex) + "/sines/0/phaseshift";
  }
  const float degrees = static_cast<float>(args.back().value.toDouble());
  const std::int32_t a = Resources::nextRegister();
  results->appendAsmList(asmCommands->addi(a, 0, phaseToRegister(degrees)));
  results->appendAsm(asmCommands->suser(a, baseAddress + generator));
  // The path does not depend on baseAddress, so setting and incrementing a phase mark the same
  // node, one word long.
  markNodeUsed(static_cast<std::int32_t>(lookupNodeRegister(path).address), 1);
  return results;
}

CustomFunctions::Results CustomFunctions::setSinePhase(const Arguments& args, Scope /*scope*/) {
  return writeSinePhase(args, "setSinePhase", kSinePhase);
}

CustomFunctions::Results CustomFunctions::incrementSinePhase(const Arguments& args,
                                                             Scope /*scope*/) {
  return writeSinePhase(args, "incrementSinePhase", kSinePhaseIncrement);
}

// Accepts a mask whose bits all belong to this group, including 0. Without TV, one core in group 2
// owns bit 2, so 4 passes and 6 is refused for its bit 1. With four cores, anything up to the
// overall limit passes.
bool CustomFunctions::isValidOscResetMask(std::uint32_t mask) {
  const bool tv = hasDeviceOption("TV");
  if (mask > (tv ? 65535u : 15u)) return false;
  const std::uint64_t cores = config.coreCount;
  const std::uint64_t group = config.awgIndex;
  if (cores == 4) return true;
  if ((cores == 1 && group <= 3) || (cores == 2 && group <= 1)) {
    return (mask & ~defaultOscResetMask(cores, group, tv)) == 0;
  }
  return false;
}

// plxqa and wmbqa take no argument and write a fixed reset register, norax goes through its
// phasereset node, and the remaining types store a mask. Only the last two ways reach the wait at
// the end.
CustomFunctions::Results CustomFunctions::resetOscPhase(const Arguments& args, Scope scope) {
  const std::string name = "resetOscPhase";
  const AwgDeviceType type = config.deviceType;
  if (type == awg_device_type::plxqa || type == awg_device_type::wmbqa) {
    if (!args.empty()) refuse(kExpectsNoArguments, name);
    auto results = std::make_shared<EvalResults>();
    const std::int32_t r = Resources::nextRegister();
    results->appendAsmList(asmCommands->addi(r, 0, 1));
    if (type == awg_device_type::wmbqa) {
      results->appendAsm(asmCommands->st(r, kWmbQaReset));
    } else {
      // A pulse: one, then zero.
      results->appendAsm(asmCommands->st(r, kPlxQaReset));
      results->appendAsm(asmCommands->st(0, kPlxQaReset));
    }
    return results;
  }
  if (args.size() > 1) refuse(kResetMaskCount);
  if (!args.empty() && !isNumber(args[0])) refuse(kExpectsOneConst, name);
  Results results;
  if (type == awg_device_type::norax) {
    EvalResultValue mask;
    if (args.empty()) {
      const std::uint32_t all =
          defaultOscResetMask(config.coreCount, config.awgIndex, hasDeviceOption("TV"));
      mask = {var_type::constType, value_kind::none, Value(all), -1};
    } else {
      if (!dependsOnVar(args[0]) && !isValidOscResetMask(args[0].value.toUint())) {
        refuse(kResetMaskInvalid);
      }
      mask = args[0];
    }
    // Same spelling as the norax table's key, where this node is direct at 136.
    const EvalResultValue path{var_type::string, value_kind::none, Value("oscs/phasereset"), -1};
    results = setNode(path, mask, constant(1.0), scope, {name, 1});
  } else {
    std::uint32_t mask = kDefaultWmbResetMask;
    if (!args.empty()) {
      mask = args[0].value.toUint();
      // Worked out in 64 bits, so that even 32 oscillators would give a full mask instead of
      // overflowing; 8 oscillators give 255.
      const std::uint64_t limit = (std::uint64_t{1} << deviceConstants.oscillatorCount) - 1;
      if (!dependsOnVar(args[0]) && mask > limit) refuse(kResetMaskInvalid);
    }
    results = std::make_shared<EvalResults>();
    const std::int32_t r = Resources::nextRegister();
    results->appendAsmList(asmCommands->addi(r, 0, static_cast<std::int32_t>(mask)));
    results->appendAsm(asmCommands->st(r, kWmbResetMask));
  }
  // Shared by the node and the mask path; a reset value of 0 adds no wait.
  if (deviceConstants.oscResetValue > 0) {
    emitWait(static_cast<std::int32_t>(deviceConstants.oscResetValue), results, scope);
  }
  return results;
}

}  // namespace qvn::korl
