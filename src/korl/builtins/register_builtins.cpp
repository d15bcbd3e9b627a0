/*
 * These builtins set or read the core's registers: user registers, the random number generator,
 * the ID and trigger outputs, the rate and precompensation settings, and the logger timestamp.
 * Writers that accept run-time values share a pattern: a var is stored straight from its own
 * register, while a number is first loaded into a new one with addi. setRate and setPrecompClear
 * append placeholder commands tied to a node instead of finished instructions. randomSeed emits
 * nothing and acts on the compiler's own random engine. With more than one core, each user
 * register access ends in a sync.
 */
#include <cstdint>
#include <random>
#include <string>

#include "korl/builtins/builtin_support.hpp"
#include "korl/builtins/custom_functions.hpp"
#include "korl/common/random_engine.hpp"
#include "korl/common/state_changes.hpp"

namespace qvn::korl {

namespace {

using namespace builtin_support;

// Valid register numbers are therefore 0 to 15.
constexpr std::int32_t kUserRegisterCount = 16;
// The trap request that hands a user register to the host.
constexpr std::int32_t kUserRegisterRequest = 11;
constexpr std::int32_t kPrngSeed = 116;
constexpr std::int32_t kPrngLower = 117;
constexpr std::int32_t kPrngCount = 118;
constexpr std::int32_t kPrngValue = 119;
// This is the largest seed, the top of a 16-bit field.
constexpr std::int32_t kPrngMaximum = 65535;
// Bounds stop one lower than seeds because the generator is given a count: the widest range, 0 to
// 65534, has 65535 values, which still fits in 16 bits.
constexpr std::int32_t kPrngRangeMaximum = 65534;
constexpr std::int32_t kLoggerResetPellaro = 98;
constexpr std::int32_t kLoggerResetVandor = 109;

bool isUserRegister(std::int32_t n) { return n >= 0 && n < kUserRegisterCount; }

}  // namespace

// Writes the value, then traps so that the host learns which register changed. setUserReg(3, 7)
// stores 7 at address 3, 11 as trap code and 3 as trap node, and then traps.
CustomFunctions::Results CustomFunctions::setUserReg(const Arguments& args, Scope scope) {
  if (args.size() != 2) refuse(kSetUserRegCount);
  if (!isNumber(args[0])) refuse(kSetUserRegFirst);
  const std::int32_t n = args[0].value.toInt();
  if (!dependsOnVar(args[0]) && !isUserRegister(n)) refuseValue(0, kSetUserRegRange);
  auto results = voidResults();
  // This register is needed even when the value is a var, since the trap code and node are loaded
  // through it; the var's own register stays unchanged.
  const std::int32_t c = Resources::nextRegister();
  const EvalResultValue& value = args[1];
  if (value.type == var_type::var) {
    results->appendAsm(asmCommands->suser(value.reg, n));
  } else if (isNumber(value)) {
    results->appendAsmList(asmCommands->addi(c, 0, value.value.toInt()));
    results->appendAsm(asmCommands->suser(c, n));
  } else {
    refuse(kSetUserRegValue);
  }
  // The register is reused, so each suser must run before the next addi overwrites it. The code
  // and node both have to be in place before the trap, and the new value has to be stored before
  // it too, or the host would be handed the old one.
  results->appendAsmList(asmCommands->addi(c, 0, kUserRegisterRequest));
  results->appendAsm(asmCommands->suser(c, core_address::trapCode));
  results->appendAsmList(asmCommands->addi(c, 0, n));
  results->appendAsm(asmCommands->suser(c, core_address::trapNode));
  appendTrap(*results);
  // The sync goes after the trap, so the other cores are held in step with the completed update.
  if (config.coreCount > 1) emitSync(results, scope);
  return results;
}

CustomFunctions::Results CustomFunctions::getUserReg(const Arguments& args, Scope scope) {
  if (args.size() != 1) refuse(kGetUserRegCount);
  auto results = std::make_shared<EvalResults>();
  if (!isNumber(args[0])) refuse(kExpectsOneConst, "getUserReg");
  const std::int32_t n = args[0].value.toInt();
  if (!dependsOnVar(args[0]) && !isUserRegister(n)) refuseValue(0, kGetUserRegRange);
  const std::int32_t c = Resources::nextRegister();
  results->appendAsm(asmCommands->luser(c, n));
  results->setRegister(var_type::var, c);
  // On norax the load is followed by a write of a device-specific count to the wait address, the
  // same address that wait uses for its cycles.
  if (config.deviceType == awg_device_type::norax) {
    const std::int32_t d = Resources::nextRegister();
    results->appendAsmList(
        asmCommands->addi(d, 0, static_cast<std::int32_t>(deviceConstants.userRegReadValue)));
    results->appendAsm(asmCommands->suser(d, core_address::wait));
  }
  if (config.coreCount > 1) emitSync(results, scope);
  return results;
}

// Stores a single var or number at a fixed address for setID and setTrigger. The caller supplies
// the list to extend and the text of the refusal, which is the same for a wrong count and a wrong
// kind of argument.
CustomFunctions::Results CustomFunctions::storeValue(const Arguments& args,
                                                     std::int32_t address, Results results,
                                                     const std::string& refusal) {
  if (args.size() != 1) throw CustomFunctionsException(refusal);
  const EvalResultValue& value = args[0];
  if (value.type == var_type::var) {
    results->appendAsm(asmCommands->st(value.reg, address));
  } else if (isNumber(value)) {
    const std::int32_t r = Resources::nextRegister();
    results->appendAsmList(asmCommands->addi(r, 0, value.value.toInt()));
    results->appendAsm(asmCommands->st(r, address));
  } else {
    throw CustomFunctionsException(refusal);
  }
  return results;
}

CustomFunctions::Results CustomFunctions::setID(const Arguments& args, Scope /*scope*/) {
  return storeValue(args, user_register::dioOutput, std::make_shared<EvalResults>(),
                    ErrorMessages::format(kExpectsOneNumber, "setID"));
}

CustomFunctions::Results CustomFunctions::setTrigger(const Arguments& args, Scope /*scope*/) {
  return storeValue(args, user_register::trigger, voidResults(),
                    ErrorMessages::get(kSetTriggerArgument));
}

CustomFunctions::Results CustomFunctions::setPRNGSeed(const Arguments& args, Scope /*scope*/) {
  // Every call either writes the seed or is refused.
  if (args.size() != 1) refuse(kExpectsOneNumber, "setPRNGSeed");
  auto results = voidResults();
  const EvalResultValue& seed = args[0];
  // A run-time seed has no value to check here, so the limits below apply to numbers alone.
  if (seed.type == var_type::var) {
    results->appendAsm(asmCommands->suser(seed.reg, kPrngSeed));
    return results;
  }
  if (!isNumber(seed)) refuse(kExpectsOneNumber, "setPRNGSeed");
  // The limits are tested on the double, before conversion to 32 bits: 5e9 is refused as too large
  // and -0.5 as negative, whatever the integer conversion would make of them.
  const double x = seed.value.toDouble();
  if (!dependsOnVar(seed)) {
    if (x < 0) refuseValue(0, kSeedNegative);
    if (x == 0) refuseValue(0, kSeedZero);
    if (x > kPrngMaximum) refuseValue(0, kSeedTooLarge);
  }
  const std::int32_t f = Resources::nextRegister();
  results->appendAsmList(asmCommands->addi(f, 0, seed.value.toInt()));
  results->appendAsm(asmCommands->suser(f, kPrngSeed));
  return results;
}

// The bounds are inclusive and must both be known at compile time, because the count is computed
// here and not by the sequence.
CustomFunctions::Results CustomFunctions::setPRNGRange(const Arguments& args, Scope /*scope*/) {
  if (args.size() != 2) refuse(kPrngRange);
  auto results = voidResults();
  if (args[0].type == var_type::var || args[1].type == var_type::var) refuse(kPrngRange);
  const std::int32_t lower = args[0].value.toInt();
  const std::int32_t upper = args[1].value.toInt();
  const std::int32_t bounds[] = {lower, upper};
  const bool unbound[] = {dependsOnVar(args[0]), dependsOnVar(args[1])};
  for (std::size_t i = 0; i < 2; ++i) {
    // Each bound is tested separately so that the refusal can point at the offending argument.
    if (!unbound[i] && (bounds[i] < 0 || bounds[i] > kPrngRangeMaximum)) {
      refuseValue(i, kPrngRange);
    }
  }
  // Order can be judged only when both bounds are known. Equal bounds are allowed and give a count
  // of 1.
  if (!unbound[0] && !unbound[1] && upper < lower) refuse(kPrngRange);
  const std::int32_t f = Resources::nextRegister();
  results->appendAsmList(asmCommands->addi(f, 0, lower));
  results->appendAsm(asmCommands->suser(f, kPrngLower));
  // The generator takes the lower bound and the number of values, not the upper bound: 10 to 20 is
  // written as 10 and 11.
  results->appendAsmList(asmCommands->addi(f, 0, upper - lower + 1));
  results->appendAsm(asmCommands->suser(f, kPrngCount));
  return results;
}

CustomFunctions::Results CustomFunctions::getPRNGValue(const Arguments& args, Scope /*scope*/) {
  if (!args.empty()) refuse(kExpectsNoArguments, "getPRNGValue");
  auto results = std::make_shared<EvalResults>();
  const std::int32_t b = Resources::nextRegister();
  results->appendAsm(asmCommands->luser(b, kPrngValue));
  results->setRegister(var_type::var, b);
  return results;
}

// This takes effect while the program is compiled: it reseeds the shared engine and returns an
// empty list, so later compile-time draws change but no instruction is added.
CustomFunctions::Results CustomFunctions::randomSeed(const Arguments& args, Scope /*scope*/) {
  if (!args.empty()) refuse(kExpectsGiven, "randomSeed", 0, static_cast<std::int32_t>(args.size()));
  std::random_device source;
  // random_device yields 32 bits per draw on the usual platforms, so two draws fill the seed. The
  // first is widened to 64 bits before the shift, which would otherwise push its bits out.
  const std::uint64_t upper = source();
  const std::uint64_t seed = upper << 32 | static_cast<std::uint32_t>(source());
  randomEngine().seed(seed);
  state_changes::note(0);
  return std::make_shared<EvalResults>();
}

CustomFunctions::Results CustomFunctions::setRate(const Arguments& args, Scope /*scope*/) {
  if (args.size() != 1) refuse(kSetRateCount);
  if (!isNumber(args[0])) refuse(kSetRateKind);
  auto results = std::make_shared<EvalResults>();
  AsmCommand rate = asmCommands->placeholderRate(args[0].value.toInt());
  // The result carries the same node as the placeholder appended next, which keeps the two linked
  // for later handling.
  results->setNode(rate.node);
  results->appendAsm(rate);
  return results;
}

CustomFunctions::Results CustomFunctions::setPrecompClear(const Arguments& args,
                                                          Scope /*scope*/) {
  if (args.size() != 1) refuse(kPrecompCount);
  if (!isNumber(args[0])) refuse(kPrecompKind);
  auto results = std::make_shared<EvalResults>();
  // Any nonzero argument counts as 1, so the placeholder holds a plain flag.
  AsmCommand flag = asmCommands->placeholderSetPrecomp(args[0].value.toInt() != 0 ? 1 : 0);
  results->setNode(flag.node);
  results->appendAsm(flag);
  return results;
}

CustomFunctions::Results CustomFunctions::resetRTLoggerTimestamp(const Arguments& args,
                                                                 Scope /*scope*/) {
  if (!args.empty()) refuse(kExpectsNoArguments, "resetRTLoggerTimestamp");
  auto results = voidResults();
  const bool pellaro = config.deviceType == awg_device_type::plxqa;
  // Register 0 serves as a constant zero, just as it does as the base of the addi loads, so no
  // register has to be set up.
  results->appendAsm(asmCommands->st(0, pellaro ? kLoggerResetPellaro : kLoggerResetVandor));
  return results;
}

}  // namespace qvn::korl
