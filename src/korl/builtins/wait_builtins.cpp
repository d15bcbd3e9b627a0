/*
 * These builtins make the sequence pause for a cycle count or for a trigger. The core type decides
 * the form: on Vandor most waits are one store, either of a count to the wait address or of a
 * trigger index through stIndexed, while Pellaro loads a mask and blocks in wtrig. wtrig compares
 * the trigger bits under a mask register with a value register, so the same register twice means
 * set and a zero value means clear. In several builtins, an argument that depends on a var returns
 * an empty list instead of a refusal, because its value cannot be judged yet.
 */
#include <string>

#include "korl/builtins/builtin_support.hpp"
#include "korl/builtins/custom_functions.hpp"

namespace qvn::korl {

namespace {

using namespace builtin_support;

constexpr std::int32_t kPellaroWaitCount = 26;
constexpr std::int32_t kTimestampWait = 27;

// An empty list passes, so callers test the argument count first.
bool allNumbers(const CustomFunctions::Arguments& args) {
  for (const EvalResultValue& arg : args) {
    if (!isNumber(arg)) return false;
  }
  return true;
}

}  // namespace

// Accepts a var or a nonnegative number of cycles. A boolean count only draws a warning and is
// then treated like any other count.
CustomFunctions::Results CustomFunctions::wait(const Arguments& args, Scope scope) {
  if (args.size() != 1) refuse(kExpectsOneNumber, "wait");
  auto results = voidResults();
  const EvalResultValue& count = args.front();
  if (count.kind == value_kind::boolean) {
    warningCallback(ErrorMessages::format(kLogicalCycleCount, "wait"));
  }
  // No instructions are emitted for such a count, on either core.
  if (dependsOnVar(count)) return results;
  const bool vandor = isVandorCore();
  // The Pellaro core waits for the wait trigger after loading the count.
  auto pellaroWait = [&]() {
    // The mask is loaded by this helper before the caller writes the count, so wtrig can follow
    // the count write directly with no load in between.
    const std::int32_t m = Resources::nextRegister();
    results->appendAsmList(asmCommands->addi(m, 0, constantValue(*scope, "AWG_WAIT_TRIGGER")));
    return m;
  };
  if (count.type == var_type::var) {
    if (vandor) {
      results->appendAsm(asmCommands->suser(count.reg, core_address::wait));
    } else {
      const std::int32_t m = pellaroWait();
      results->appendAsm(asmCommands->suser(count.reg, kPellaroWaitCount));
      results->appendAsm(asmCommands->wtrig(m, m));
    }
    return results;
  }
  if (!isNumber(count)) refuse(kExpectsOneNumber, "wait");
  // The sign is tested on the double, so -0.5 is refused as well.
  const double n = count.value.toDouble();
  if (n < 0) refuseValue(0, kNegativeWait);
  const std::int32_t k = count.value.toInt();
  if (vandor) {
    const std::int32_t r = Resources::nextRegister();
    results->appendAsmList(asmCommands->addi(r, 0, k));
    results->appendAsm(asmCommands->st(r, core_address::wait));
  } else if (n <= deviceConstants.waitOverheadCycles) {
    for (std::int32_t i = 0; i < k; ++i) results->appendAsm(asmCommands->nop());
  } else {
    const std::int32_t m = pellaroWait();
    const std::int32_t u = Resources::nextRegister();
    // The overhead is taken off because the sequence already spends it. If it were 4 cycles,
    // wait(10) would load 6, while wait(4) would become four nops.
    results->appendAsmList(asmCommands->addi(
        u, 0, k - static_cast<std::int32_t>(deviceConstants.waitOverheadCycles)));
    results->appendAsm(asmCommands->st(u, kPellaroWaitCount));
    results->appendAsm(asmCommands->wtrig(m, m));
  }
  return results;
}

CustomFunctions::Results CustomFunctions::waitTrigger(const Arguments& args, Scope /*scope*/) {
  if (args.size() != 2 || !allNumbers(args)) refuse(kExpectsTwoConsts, "waitTrigger");
  auto results = voidResults();
  const std::int32_t mask = args[0].value.toInt();
  const std::int32_t value = args[1].value.toInt();
  const std::int32_t m = Resources::nextRegister();
  results->appendAsmList(asmCommands->addi(m, 0, mask));
  // When all masked bits must be set, mask and value are equal and one register can play both
  // parts, which saves a load.
  if (value == mask) {
    results->appendAsm(asmCommands->wtrig(m, m));
    return results;
  }
  const std::int32_t v = Resources::nextRegister();
  results->appendAsmList(asmCommands->addi(v, 0, value));
  results->appendAsm(asmCommands->wtrig(m, v));
  return results;
}

CustomFunctions::Results CustomFunctions::waitAnaTrigger(const Arguments& args, Scope scope) {
  if (args.size() != 2 || !allNumbers(args)) refuse(kExpectsTwoConsts, "waitAnaTrigger");
  auto results = voidResults();
  const std::int32_t index = args[0].value.toInt();
  // An index of 1 or 2 goes on even if it depends on a var; outside that range a dependent index
  // gives an empty list and a fixed one is refused.
  if (index != 1 && index != 2) {
    if (dependsOnVar(args[0])) return results;
    refuse(kIndexRange, "waitAnaTrigger", "1 or 2");
  }
  const std::int32_t mask = constantValue(*scope, "AWG_ANA_TRIGGER" + std::to_string(index));
  // The compared value has to be the mask itself, not 1: with a mask of 2, true waits for 2 and
  // false waits for 0 under that mask.
  const std::int32_t state = args[1].value.toBool() ? mask : 0;
  const std::int32_t m = Resources::nextRegister();
  results->appendAsmList(asmCommands->addi(m, 0, mask));
  const std::int32_t s = Resources::nextRegister();
  results->appendAsmList(asmCommands->addi(s, 0, state));
  results->appendAsm(asmCommands->wtrig(m, s));
  return results;
}

// Vandor takes just the trigger number; the other core takes a second argument that says which
// level to wait for.
CustomFunctions::Results CustomFunctions::waitDigTrigger(const Arguments& args, Scope scope) {
  const bool vandor = isVandorCore();
  const int countMessage = vandor ? kExpectsOneConst : kExpectsTwoConsts;
  if (args.size() != (vandor ? 1u : 2u) || !isNumber(args[0])) {
    refuse(countMessage, "waitDigTrigger");
  }
  auto results = voidResults();
  const std::int32_t k = args[0].value.toInt();
  if (vandor) {
    // Unlike waitAnaTrigger, a dependent index ends the call even when it is 1 or 2. This test
    // precedes the range check, so such an index is never refused.
    if (dependsOnVar(args[0])) return results;
    if (k != 1 && k != 2) refuse(kIndexRange, "waitDigTrigger", "either 1 or 2");
    const std::string index = "AWG_DIG_TRIGGER" + std::to_string(k) + "_INDEX";
    // stIndexed takes the position of the trigger, from the constant ending in _INDEX, where wtrig
    // takes a bit mask from the constant without that ending. The two are not interchangeable.
    results->appendAsm(asmCommands->stIndexed(constantValue(*scope, index)));
    return results;
  }
  if (!isNumber(args[1])) refuse(kExpectsTwoConsts, "waitDigTrigger");
  if (dependsOnVar(args[0])) return results;
  if (k != 1 && k != 2) refuse(kIndexRange, "waitDigTrigger", "1 or 2");
  const std::int32_t m = Resources::nextRegister();
  results->appendAsmList(
      asmCommands->addi(m, 0, constantValue(*scope, "AWG_DIG_TRIGGER" + std::to_string(k))));
  // Register 0 supplies the zero value for a low level, so no second register is loaded.
  results->appendAsm(asmCommands->wtrig(m, args[1].value.toBool() ? m : 0));
  return results;
}

// The form of the DIO and Vorta waits for cores other than Vandor; both of them wait on the same
// map trigger there and differ only in the triggering mode they claim.
CustomFunctions::Results CustomFunctions::waitMapTrigger(const Scope& scope) {
  auto results = voidResults();
  const std::int32_t m = Resources::nextRegister();
  results->appendAsmList(asmCommands->addi(m, 0, constantValue(*scope, "AWG_MAP_TRIGGER")));
  results->appendAsm(asmCommands->wtrig(m, m));
  return results;
}

CustomFunctions::Results CustomFunctions::waitDIOTrigger(const Arguments& args, Scope scope) {
  // Mode 1 is claimed before the argument check and on both cores.
  claimExternalTriggering(1, scope);
  if (!args.empty()) refuse(kExpectsNoArguments, "waitDIOTrigger");
  if (!isVandorCore()) return waitMapTrigger(scope);
  auto results = voidResults();
  results->appendAsm(asmCommands->stIndexed(constantValue(*scope, "AWG_MAP_TRIGGER_INDEX")));
  return results;
}

CustomFunctions::Results CustomFunctions::waitVortaTrigger(const Arguments& args, Scope scope) {
  claimExternalTriggering(2, scope);
  if (!args.empty()) refuse(kExpectsNoArguments, "waitVortaTrigger");
  if (!isVandorCore()) return waitMapTrigger(scope);
  auto results = voidResults();
  // norax waits on the map trigger index for Vorta data too, the index that waitDIOTrigger uses.
  const char* index = config.deviceType == awg_device_type::norax ? "AWG_MAP_TRIGGER_INDEX"
                                                                 : "AWG_VORTA_TRIGGER_INDEX";
  results->appendAsm(asmCommands->stIndexed(constantValue(*scope, index)));
  return results;
}

CustomFunctions::Results CustomFunctions::waitCntTrigger(const Arguments& args, Scope scope) {
  if (args.size() != 1) refuse(kExpectsOneNumber, "waitCntTrigger");
  auto results = voidResults();
  if (!isNumber(args[0])) refuse(kExpectsOneConst, "waitCntTrigger");
  if (dependsOnVar(args[0])) return results;
  // The unsigned cast lets one comparison cover both ends: -1 becomes 4294967295 and is refused
  // along with 2 and above.
  const auto c = static_cast<std::uint32_t>(args[0].value.toInt());
  if (c > 1) refuse(kIndexRange, "waitCntTrigger", "either 0 or 1");
  const std::string index = "AWG_CNT_TRIGGER" + std::to_string(c) + "_INDEX";
  // The wait is left as a placeholder with the trigger index, and the result is given its node so
  // that the two stay linked.
  AsmCommand placeholder = asmCommands->placeholderWtrig(
      static_cast<std::uint32_t>(constantValue(*scope, index)));
  results->setNode(placeholder.node);
  results->appendAsm(placeholder);
  return results;
}

// Callers must already have checked that args[0] exists and is a number, since it is read at once.
// The prefix and number form the constant's name, so 3 with AWG_DEMOD_TRIGGER looks up
// AWG_DEMOD_TRIGGER3.
CustomFunctions::Results CustomFunctions::waitDemodTrigger(const Arguments& args,
                                                           const Scope& scope,
                                                           const std::string& name,
                                                           const char* maskPrefix, bool sample) {
  auto results = voidResults();
  const std::int32_t d = args[0].value.toInt();
  // A dependent index outside 1 to 8 yields an empty list; inside the range it is used like a
  // fixed one.
  if (d < 1 || d > 8) {
    if (dependsOnVar(args[0])) return results;
    refuseValue(0, kIndexRange, name, "between 1 and 8");
  }
  const std::int32_t mask = constantValue(*scope, maskPrefix + std::to_string(d));
  const std::int32_t m = Resources::nextRegister();
  results->appendAsmList(asmCommands->addi(m, 0, mask));
  if (!sample) {
    results->appendAsm(asmCommands->wtrig(m, m));
    return results;
  }
  // The sample trigger is a pulse: wait for it to rise, then to fall.
  const std::int32_t h = Resources::nextRegister();
  results->appendAsmList(asmCommands->addi(h, 0, mask));
  const std::int32_t z = Resources::nextRegister();
  // Both compared values are loaded before the first wtrig, so the two waits stand next to each
  // other and no load delays the second while the pulse is running. Swapping the waits would end
  // the call on the rising edge.
  results->appendAsmList(asmCommands->addi(z, 0, 0));
  results->appendAsm(asmCommands->wtrig(m, h));
  results->appendAsm(asmCommands->wtrig(m, z));
  return results;
}

CustomFunctions::Results CustomFunctions::waitDemodOscPhase(const Arguments& args, Scope scope) {
  const std::string name = "waitDemodOscPhase";
  if (args.empty() || args.size() > 2) refuse(kExpectsOneConst, name);
  // The second argument is accepted with a warning only; neither its kind nor its value is
  // examined.
  if (args.size() == 2) {
    warningCallback("second argument to waitDemodOscPhase is deprecated and will be ignored");
  }
  if (!isNumber(args[0])) refuse(kExpectsOneConst, name);
  return waitDemodTrigger(args, scope, name, "AWG_DEMOD_TRIGGER", false);
}

CustomFunctions::Results CustomFunctions::waitDemodSample(const Arguments& args, Scope scope) {
  const std::string name = "waitDemodSample";
  if (args.size() != 1 || !isNumber(args[0])) refuse(kExpectsOneConst, name);
  return waitDemodTrigger(args, scope, name, "AWG_DEMODRATE_TRIGGER", true);
}

CustomFunctions::Results CustomFunctions::waitSineOscPhase(const Arguments& args, Scope scope) {
  const std::string name = "waitSineOscPhase";
  // Grouped cores are refused first, whatever the arguments are.
  if (config.coreCount > 1) refuse(kGroupingUnsupported, name, channelGroupingName(config));
  auto results = voidResults();
  // Devices other than norax take no argument and use generator 1; norax must name 1 or 2.
  std::int32_t generator = 1;
  if (config.deviceType == awg_device_type::norax) {
    if (args.size() != 1 || !isNumber(args[0])) refuse(kExpectsOneConst, name);
    generator = args[0].value.toInt();
    if (generator != 1 && generator != 2) {
      if (dependsOnVar(args[0])) return results;
      refuseValue(0, kIndexRange, name, "1 or 2");
    }
  } else if (!args.empty()) {
    refuse(kExpectsNoArguments, name);
  }
  // This is the index counterpart of the mask constants that waitDemodOscPhase uses, since the
  // wait goes through stIndexed.
  const std::string index = "AWG_DEMOD_TRIGGER" + std::to_string(generator) + "_INDEX";
  results->appendAsm(asmCommands->stIndexed(constantValue(*scope, index)));
  return results;
}

CustomFunctions::Results CustomFunctions::waitTimestamp(const Arguments& /*args*/,
                                                        Scope /*scope*/) {
  auto results = std::make_shared<EvalResults>();
  // The arguments are ignored, and the store takes its zero from register 0, so the wait needs one
  // instruction and no new register.
  results->appendAsm(asmCommands->st(0, kTimestampWait));
  return results;
}

}  // namespace qvn::korl
