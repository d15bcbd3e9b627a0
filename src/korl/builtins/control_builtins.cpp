/*
 * Implements the builtins for messages, timing, waveform locks and table entries. Each checks its
 * arguments first and then appends commands to an EvalResults it returns. Arguments that are still
 * unbound get only the checks that do not need their value, since the real call runs the builtin
 * again. error and info share reportMessage and formatMessage, and lock and unlock share
 * lockOrUnlock.
 */
#include <cmath>
#include <cstdint>
#include <limits>

#include <boost/format.hpp>

#include "korl/builtins/builtin_support.hpp"
#include "korl/builtins/custom_functions.hpp"

namespace qvn::korl {

namespace {

using namespace builtin_support;

constexpr std::int32_t kTimerStartAddress = 28;
constexpr std::int32_t kTimerTargetAddress = 29;

// Feeds one argument of error() or info() into the format.
void insertFormatValue(boost::format& text, const EvalResultValue& arg, std::size_t position,
                       const std::string& name) {
  if (arg.type == var_type::string) {
    text % arg.value.toString();
    return;
  }
  if (!isNumber(arg)) refuse(kArgumentKind, varTypeToString(arg.type), name, position, "string");
  const double x = arg.value.toDouble();
  // Whole numbers go in as integers, because a double would print 1234567 as 1.23457e+06.
  // Fractions and NaN, which differs from its own rounding, stay doubles, and so does a
  // placeholder, which skips the range check below.
  if (x != std::round(x) || dependsOnVar(arg)) {
    text % x;
    return;
  }
  // Checked before the cast, which is undefined outside the range: 3000000000 is refused here, and
  // so is infinity.
  if (x < std::numeric_limits<std::int32_t>::min() ||
      x > std::numeric_limits<std::int32_t>::max()) {
    // position counts from 1 for the messages, while the exception's index counts from 0.
    refuseValue(position - 1, kUninterpretable, name);
  }
  text % static_cast<std::int32_t>(x);
}

}  // namespace

// Builds the complete text at compile time, so run-time variables are refused as arguments.
std::string CustomFunctions::formatMessage(const Arguments& args, const std::string& name) const {
  if (args.empty()) refuse(kSingleArgument, name);
  if (args.front().type != var_type::string) {
    refuse(kArgumentKind, varTypeToString(args.front().type), name, 1, "string");
  }
  // With the text itself unbound there are no placeholders to match against, so only the argument
  // kinds are checked.
  if (dependsOnVar(args.front())) {
    // Each call formats its own text.
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (args[i].type != var_type::string && !isNumber(args[i])) {
        refuse(kArgumentKind, varTypeToString(args[i].type), name, i + 1, "string");
      }
    }
    return std::string();
  }
  // A format text the formatter cannot parse is no builtin refusal: it
  // escapes and ends the compilation.
  boost::format text(args.front().value.toString());
  for (std::size_t i = 1; i < args.size(); ++i) {
    try {
      // Boost throws here as soon as a value finds no placeholder left. That exception derives
      // from format_error and has to be caught first.
      insertFormatValue(text, args[i], i + 1, name);
    } catch (const boost::io::too_many_args&) {
      refuse(kFewerArguments, name);
    } catch (const boost::io::format_error&) {
      refuseValue(0, kUninterpretable, name);
    }
  }
  try {
    // Placeholders left without a value show up only now, when the text is assembled.
    return text.str();
  } catch (const boost::io::too_few_args&) {
    refuse(kMoreArguments, name);
  } catch (const boost::io::format_error&) {
    refuseValue(0, kUninterpretable, name);
  }
}

CustomFunctions::Results CustomFunctions::reportMessage(const Arguments& args,
                                                        const std::string& name, bool isError) {
  const std::string text = formatMessage(args, name);
  auto results = std::make_shared<EvalResults>();
  results->appendAsm(asmCommands->message(text, isError));
  return results;
}

CustomFunctions::Results CustomFunctions::error(const Arguments& args, Scope /*scope*/) {
  return reportMessage(args, "error", true);
}

CustomFunctions::Results CustomFunctions::info(const Arguments& args, Scope /*scope*/) {
  return reportMessage(args, "info", false);
}

CustomFunctions::Results CustomFunctions::now(const Arguments& args, Scope /*scope*/) {
  if (!args.empty()) refuse(kExpectsNoArguments, "now");
  auto results = std::make_shared<EvalResults>();
  results->appendAsm(asmCommands->suser(0, kTimerStartAddress));
  return results;
}

CustomFunctions::Results CustomFunctions::at(const Arguments& args, Scope scope) {
  if (args.size() != 1) refuse(kExpectsOneNumber, "at");
  const EvalResultValue& time = args.front();
  // A comparison result used as a time is merely warned about and still compiled.
  if (time.kind == value_kind::boolean) {
    warningCallback(ErrorMessages::format(kLogicalCycleCount, "at"));
  }
  auto results = std::make_shared<EvalResults>();
  if (time.type == var_type::var) {
    results->appendAsm(asmCommands->suser(time.reg, kTimerTargetAddress));
  } else if (isNumber(time)) {
    // suser takes its value from a register, so a constant is loaded into a fresh one first.
    const std::int32_t r = Resources::nextRegister();
    results->appendAsmList(asmCommands->addi(r, 0, time.value.toInt()));
    results->appendAsm(asmCommands->suser(r, kTimerTargetAddress));
  } else {
    refuse(kExpectsOneNumber, "at");
  }
  // The wait follows the write of the target time, so that it runs against the new target. One
  // register holding the trigger constant serves as both operands.
  const std::int32_t t = Resources::nextRegister();
  const std::int32_t timeTrigger = scope->getConst("AWG_TIME_TRIGGER", true).value.toInt();
  results->appendAsmList(asmCommands->addi(t, 0, timeTrigger));
  results->appendAsm(asmCommands->wtrig(t, t));
  return results;
}

CustomFunctions::Results CustomFunctions::lockOrUnlock(const Arguments& args, bool unlocking) {
  if (args.size() != 1) refuse(unlocking ? kUnlockArgumentCount : kLockArgumentCount);
  if (args.front().type != var_type::wave) refuse(unlocking ? kUnlockNeedsWave : kLockNeedsWave);
  auto results = std::make_shared<EvalResults>();
  // An unbound wave has no name to look up yet, so the body check ends with empty results.
  if (dependsOnVar(args.front())) return results;
  const std::string name = args.front().value.toString();
  auto waveform = wavetable->getWaveform(name);
  if (!waveform) refuseValue(0, kNoSuchWaveform, name);
  AsmCommand command = unlocking ? asmCommands->placeholderUnlock(waveform)
                                 : asmCommands->placeholderLock(waveform);
  // The results carry the command's node as well as its asm, so the lock takes part in the play
  // tree too.
  results->setNode(command.node);
  results->appendAsm(command);
  return results;
}

CustomFunctions::Results CustomFunctions::lock(const Arguments& args, Scope /*scope*/) {
  return lockOrUnlock(args, false);
}

CustomFunctions::Results CustomFunctions::unlock(const Arguments& args, Scope /*scope*/) {
  return lockOrUnlock(args, true);
}

CustomFunctions::Results CustomFunctions::executeTableEntry(const Arguments& args, Scope scope) {
  const std::string name = "executeTableEntry";
  if (args.empty()) refuse(kAtLeastArguments, name, 1, 0);
  // The optional second argument is stored first, so that its value is in place before the table
  // entry is started.
  Results results =
      storeFeedbackArgument(args, std::make_shared<EvalResults>(var_type::voidType), scope);
  // Plain indices occupy the bits below b and data-type codes start at bit b. With b = 10, indices
  // run from 0 to 1023 and code 9 becomes 9 << 10 = 9216.
  const std::uint32_t b = deviceConstants.vortaDataShift;
  const EvalResultValue& entry = args.front();
  auto play = [&](std::int32_t reg, std::int64_t immediate) {
    results->appendAsm(asmCommands->wvft(reg, static_cast<std::int32_t>(immediate)));
    return results;
  };
  // A run-time index cannot be range checked here; bit b + 1 is set in the immediate and the
  // register supplies the value.
  if (entry.type == var_type::var) return play(entry.reg, std::int64_t{1} << (b + 1));
  if (!isNumber(entry)) refuse(kTableEntryKind);
  if (dependsOnVar(entry)) return results;
  const std::int32_t value = entry.value.toInt();
  // Only a const is compared with the predefined names; a cvar of the same value is taken as a
  // plain index. A match returns before the range check.
  if (entry.type == var_type::constType) {
    for (const VortaDataType& dataType : kVortaDataTypes) {
      if (value == constantValue(*scope, dataType.name)) {
        return play(0, std::int64_t{dataType.code} << b);
      }
    }
    if (config.deviceType == awg_device_type::wmbqc) {
      if (value == constantValue(*scope, "QA_DATA_RAW")) refuse(kTableEntryConstant);
      if (value == constantValue(*scope, "QA_DATA_PROCESSED")) {
        return play(0, std::int64_t{16} << b);
      }
    }
  }
  if (value < 0 || value > (std::int64_t{1} << b) - 1) refuse(kTableEntryIndex);
  return play(0, value);
}

}  // namespace qvn::korl
