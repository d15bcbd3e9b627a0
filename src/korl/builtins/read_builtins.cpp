/*
 * These builtins load a piece of hardware state into a new register and return that register as a
 * var, so the value is known only when the sequence runs. The public functions are mostly thin
 * wrappers that pass a name and a few options to readTrigger, readDio or readFeedback, where
 * checking and code generation happen. readDio and readFeedback first claim external triggering,
 * with mode 1 for DIO and mode 2 for feedback data, before they look at the arguments. sync is the
 * exception: it yields no value and only has emitSync extend its list.
 */
#include <string>

#include "korl/builtins/builtin_support.hpp"
#include "korl/builtins/custom_functions.hpp"

namespace qvn::korl {

namespace {

using namespace builtin_support;

// Feedback data the Vandor core reads at fixed addresses.
constexpr std::int32_t kQaFeedback = 106;
// The two Ryle addresses can be selected on norax, wmbsg and wmbqc.
constexpr std::int32_t kRyleDecoder = 107;
constexpr std::int32_t kRyleRegister = 108;
// The two QA addresses can be selected on wmbqc alone, and only through getFeedback.
constexpr std::int32_t kQaRaw = 192;
constexpr std::int32_t kQaProcessed = 193;

}  // namespace

// Without maskPrefix the argument is itself the bit mask; with it, the argument is a 1-based input
// number whose mask is the scope constant named prefix plus number, such as AWG_ANA_TRIGGER2.
// Without labelPrefix the result is the masked bits as read; with it, they are reduced to 0 or 1.
CustomFunctions::Results CustomFunctions::readTrigger(const Arguments& args, const Scope& scope,
                                                      const std::string& name,
                                                      const char* maskPrefix,
                                                      const char* labelPrefix,
                                                      std::int32_t highestIndex) {
  if (args.size() != 1 || !isNumber(args[0])) refuse(kExpectsOneConst, name);
  std::int32_t mask = args[0].value.toInt();
  // An index that depends on a var is not range checked or looked up, since its number may not
  // name an existing constant; a zero mask stands in.
  if (maskPrefix != nullptr && dependsOnVar(args[0])) {
    mask = 0;
  } else if (maskPrefix != nullptr) {
    // The message wording knows two limits, 2 and 8, so a caller with another highestIndex needs a
    // new text here.
    if (mask < 1 || mask > highestIndex) {
      refuse(kIndexRange, name, highestIndex == 2 ? "1 or 2" : "between 1 and 8");
    }
    // Only the first two inputs have a trigger bit; the others read as 0.
    mask = mask <= 2 ? constantValue(*scope, maskPrefix + std::to_string(mask)) : 0;
  }
  const std::int32_t r = Resources::nextRegister();
  const std::int32_t m = Resources::nextRegister();
  auto results = std::make_shared<EvalResults>();
  results->appendAsmList(asmCommands->addi(m, 0, mask));
  results->appendAsm(asmCommands->ltrig(r));
  // The trigger word is in r and the mask in m; the result replaces r, which is the register
  // returned.
  results->appendAsm(asmCommands->andr(r, m));
  if (labelPrefix != nullptr) {
    // The branch jumps over loadOne when the masked bits are zero, so r keeps its 0; otherwise it
    // becomes 1. With mask 4, a trigger word of 6 masks to 4 and yields 1, while a word of 2 masks
    // to 0 and stays 0. Each call makes its own label, because the jump must land in its own code.
    const std::string label = Resources::makeLabel(labelPrefix);
    results->appendAsmList(
        {asmCommands->brz(r, label, false), asmCommands->loadOne(r), asmCommands->label(label)});
  }
  results->setRegister(var_type::var, r);
  return results;
}

CustomFunctions::Results CustomFunctions::getTrigger(const Arguments& args, Scope scope) {
  // No prefix is passed, so the limit of 0 is never consulted and the caller gets the masked bits,
  // not a 0 or 1.
  return readTrigger(args, scope, "getTrigger", nullptr, nullptr, 0);
}

CustomFunctions::Results CustomFunctions::getAnaTrigger(const Arguments& args, Scope scope) {
  return readTrigger(args, scope, "getAnaTrigger", "AWG_ANA_TRIGGER", "atzero", 2);
}

CustomFunctions::Results CustomFunctions::getDigTrigger(const Arguments& args, Scope scope) {
  // NORAX numbers its digital trigger inputs up to 8.
  const std::int32_t highest = config.deviceType == awg_device_type::norax ? 8 : 2;
  // On NORAX the inputs 3 to 8 are accepted and read as 0; on other devices they are refused.
  return readTrigger(args, scope, "getDigTrigger", "AWG_DIG_TRIGGER", "dtzero", highest);
}

CustomFunctions::Results CustomFunctions::readDio(const Arguments& args, const Scope& scope,
                                                  bool triggered) {
  // The claim comes before the argument check, so it is attempted even for a call that is then
  // refused.
  claimExternalTriggering(1, scope);
  if (!args.empty()) refuse(kExpectsNoArguments, triggered ? "getDIOTriggered" : "getDIO");
  auto results = std::make_shared<EvalResults>();
  const std::int32_t r = Resources::nextRegister();
  // ldiotrig reads the latched DIO word, the same source that readFeedback uses for address 0.
  results->appendAsm(triggered ? asmCommands->ldiotrig(r) : asmCommands->ldio(r));
  results->setRegister(var_type::var, r);
  return results;
}

CustomFunctions::Results CustomFunctions::getDIO(const Arguments& args, Scope scope) {
  return readDio(args, scope, false);
}

CustomFunctions::Results CustomFunctions::getDIOTriggered(const Arguments& args,
                                                          Scope scope) {
  return readDio(args, scope, true);
}

CustomFunctions::Results CustomFunctions::getCnt(const Arguments& args, Scope /*scope*/) {
  if (args.size() != 1) refuse(kExpectsOneNumber, "getCnt");
  auto results = std::make_shared<EvalResults>();
  if (!isNumber(args[0])) refuse(kExpectsOneConst, "getCnt");
  const std::int32_t c = args[0].value.toInt();
  // Counters are numbered from 0, so with two counters 0 and 1 pass and 2 is refused. An index
  // that depends on a var is not checked.
  if (!dependsOnVar(args[0]) &&
      (c < 0 || c >= static_cast<std::int32_t>(deviceConstants.counterCount))) {
    refuseValue(0, kCounterRange);
  }
  const std::int32_t r = Resources::nextRegister();
  results->appendAsm(asmCommands->lcnt(r, c));
  results->setRegister(var_type::var, r);
  return results;
}

CustomFunctions::Results CustomFunctions::getSweeperLength(const Arguments& args, Scope scope) {
  if (args.size() != 1) refuse(kSweeperCount);
  if (!isNumber(args[0])) refuse(kExpectsOneConst, "getSweeperLength");
  const std::int32_t which = args[0].value.toInt();
  if (!dependsOnVar(args[0]) && which != 1) refuseValue(0, kSweeperValue);
  // The constant supplies just the address of the user register; the length itself is fetched at
  // run time by luser.
  const std::int32_t address = constantValue(
      *scope, which == 2 ? "AWG_USERREG_SWEEP_COUNT1" : "AWG_USERREG_SWEEP_COUNT0");
  const std::int32_t r = Resources::nextRegister();
  auto results = std::make_shared<EvalResults>();
  results->appendAsm(asmCommands->luser(r, address));
  results->setRegister(var_type::var, r);
  return results;
}

CustomFunctions::Results CustomFunctions::readFeedback(const Arguments& args, const Scope& scope,
                                                       const std::string& name, bool qaData) {
  claimExternalTriggering(2, scope);
  const AwgDeviceType type = config.deviceType;
  const auto count = static_cast<std::int32_t>(args.size());
  // On plxqa the data type is the sole argument; other devices accept a second one, which
  // storeFeedbackArgument receives with the rest.
  if (type == awg_device_type::plxqa) {
    if (count != 1) refuse(kExpectsCount, name, 1, count);
  } else if (count != 1 && count != 2) {
    refuse(kExpectsCountRange, name, 1, 2, count);
  }
  if (args[0].type != var_type::constType) refuse(kExpectsOneConst, name);

  // The address of each data type the target knows, in the order they are
  // compared; 0 is the latched DIO word.
  const std::int32_t t = args[0].value.toInt();
  const bool vorta = type == awg_device_type::norax || type == awg_device_type::wmbsg ||
                     type == awg_device_type::wmbqc;
  // The chain below either replaces -1 or refuses, so it never reaches a load.
  std::int32_t address = -1;
  // Each name is looked up when it is compared. The device tests stand to the left of the lookups
  // so that a device is not asked for constants of data types it lacks; keep that order when
  // adding a type.
  auto is = [&](const char* constName) { return t == constantValue(*scope, constName); };
  if (dependsOnVar(args[0]) || is("VORTA_DATA_RAW")) {
    address = 0;
  } else if (vorta && is("VORTA_DATA_RYLE_REGISTER")) {
    address = kRyleRegister;
  } else if (vorta && is("VORTA_DATA_RYLE_DECODER")) {
    address = kRyleDecoder;
  } else if (qaData && type == awg_device_type::wmbqc && is("QA_DATA_RAW")) {
    address = kQaRaw;
  } else if (qaData && type == awg_device_type::wmbqc && is("QA_DATA_PROCESSED")) {
    address = kQaProcessed;
  } else {
    refuse(qaData ? kInvalidFeedbackDataType : kInvalidVortaDataType);
  }

  // The list passes through storeFeedbackArgument before the load is appended, so anything it adds
  // runs ahead of the read.
  Results results = storeFeedbackArgument(args, std::make_shared<EvalResults>(), scope);
  const std::int32_t g = Resources::nextRegister();
  // wmbqa reads one fixed address whatever was selected, yet the chain above still matters there:
  // it refuses every fixed data type other than VORTA_DATA_RAW.
  if (type == awg_device_type::wmbqa) {
    results->appendAsm(asmCommands->ld(g, kQaFeedback));
  } else if (address == 0) {
    results->appendAsm(asmCommands->ldiotrig(g));
  } else {
    results->appendAsm(asmCommands->ld(g, address));
  }
  results->setRegister(var_type::var, g);
  return results;
}

CustomFunctions::Results CustomFunctions::getVortaData(const Arguments& args, Scope scope) {
  return readFeedback(args, scope, "getVortaData", false);
}

CustomFunctions::Results CustomFunctions::getFeedback(const Arguments& args, Scope scope) {
  // The flag admits the QA data types on wmbqc and also changes which message an unknown type
  // produces.
  return readFeedback(args, scope, "getFeedback", true);
}

CustomFunctions::Results CustomFunctions::sync(const Arguments& args, Scope scope) {
  auto results = voidResults();
  if (!args.empty()) refuse(kExpectsNoArguments, "sync");
  return emitSync(results, scope);
}

}  // namespace qvn::korl
