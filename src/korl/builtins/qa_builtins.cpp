/*
 * Each builtin here checks its compile-time arguments, then appends instructions to a new result
 * list and returns it. A readout start takes one of two routes. On wmbqa, startQA packs the whole
 * request into two words written with suser; on other devices the request goes out as a pair of
 * strig writes, which startQAMonitor and startQAResult also use with their own start bit.
 * Arguments are indexed without a second check after a refusal, so the code relies on refuse not
 * returning. getQAResult and waitQAResultTrigger cover the other end, loading a result and waiting
 * for the result trigger.
 */
#include <cstdint>
#include <string>

#include "korl/builtins/builtin_support.hpp"
#include "korl/builtins/custom_functions.hpp"

namespace qvn::korl {

namespace {

using namespace builtin_support;

constexpr std::int32_t kGeneratorWord = 120;
constexpr std::int32_t kIntegrationWord = 121;
constexpr std::int32_t kResultWord = 97;
// The start bits sit at bit 5 (monitor) and bit 4 (integration), below the integration mask, which
// begins at bit 16 of the start word.
constexpr std::int32_t kMonitorTrigger = 32;
constexpr std::int32_t kIntegrationTrigger = 16;
// The address has five bits, 22 to 26, in the wmbqa integration word, hence 31.
constexpr std::int32_t kMaxResultAddress = 31;
// The trigger fills the top eight bits, 24 to 31, of the wmbqa generator word, hence 255.
constexpr std::int32_t kMaxTriggerValue = 255;

// The trigger outputs take a start word, then the plain trigger value.
void pulseTriggerOutputs(const AsmCommands& commands, EvalResults& results, std::int32_t reg,
                         std::int32_t startWord, std::int32_t trigger) {
  // The first strig carries the start bits and the second drops them while keeping the trigger
  // value, which makes the start a pulse. One register serves both writes, so each strig has to
  // follow its own load.
  results.appendAsmList(commands.addi(reg, 0, startWord));
  results.appendAsm(commands.strig(reg));
  results.appendAsmList(commands.addi(reg, 0, trigger));
  results.appendAsm(commands.strig(reg));
}

}  // namespace

// Arguments after the optional-by-device generator mask are integrations, monitor, result address
// and trigger, and each of these may be left off from the right.
CustomFunctions::Results CustomFunctions::startQA(const Arguments& args, Scope scope) {
  const std::string name = "startQA";
  const bool wmb = config.deviceType == awg_device_type::wmbqa;
  // q shifts the later positions by one where a generator mask comes first. The address is
  // position q + 3, so 4 on wmbqa and 3 elsewhere. It is also the minimum count, which makes the
  // generator mask mandatory on wmbqa.
  const std::int32_t q = wmb ? 1 : 0;
  const auto count = static_cast<std::int32_t>(args.size());
  if (count < q || count > q + 4) refuse(kExpectsBetween, name, q, q + 4, count);
  for (const EvalResultValue& arg : args) {
    if (!isNumber(arg)) refuse(kExpectsOneConst, name);
  }
  auto results = voidResults();
  // Positions are 1-based; a value outside its field would set the bits of
  // another one.
  auto unbound = [&](std::int32_t position) { return dependsOnVar(args[position - 1]); };
  // A value that depends on a var skips the range check and is returned as converted.
  auto within = [&](std::int32_t position, std::int64_t low, std::int64_t high) {
    const std::int32_t value = args[position - 1].value.toInt();
    if (!unbound(position) && (value < low || value > high)) refuse(kInvalidValue, position, name);
    return value;
  };
  auto present = [count](std::int32_t position) { return position <= count; };
  std::uint32_t generators = 0;
  if (wmb) {
    const auto all = static_cast<std::uint32_t>(constantValue(*scope, "QA_GEN_ALL"));
    generators = static_cast<std::uint32_t>(args[0].value.toInt());
    // Bits left after removing the permitted ones are out of range. With a permitted mask of
    // binary 0111, the value 1001 leaves 1000 and is refused.
    if (!unbound(1) && (generators & ~all) != 0) refuse(kInvalidValue, 1, name);
  }
  const auto allIntegrations = static_cast<std::uint32_t>(constantValue(*scope, "QA_INT_ALL"));
  // An omitted mask means every integration unit; the monitor, address and trigger default to 0.
  std::uint32_t integrations = allIntegrations;
  if (present(q + 1)) {
    integrations = static_cast<std::uint32_t>(args[q].value.toInt());
    if (!unbound(q + 1) && (integrations & ~allIntegrations) != 0) {
      refuse(kInvalidValue, q + 1, name);
    }
  }
  // Any nonzero value becomes exactly 1, so the later shift or multiplication sets a single bit.
  const std::uint32_t monitor = present(q + 2) && args[q + 1].value.toInt() != 0 ? 1 : 0;
  const auto address =
      static_cast<std::uint32_t>(present(q + 3) ? within(q + 3, 0, kMaxResultAddress) : 0);
  const auto trigger =
      static_cast<std::uint32_t>(present(q + 4) ? within(q + 4, 0, kMaxTriggerValue) : 0);

  if (wmb) {
    const std::int32_t h = Resources::nextRegister();
    // Trigger 2 with generators 5 gives 0x02000005. The operands are unsigned, so a trigger of 128
    // or more can reach bit 31 without signed overflow.
    results->appendAsmList(asmCommands->addi(h, 0, static_cast<std::int32_t>(trigger << 24 | generators)));
    results->appendAsm(asmCommands->suser(h, kGeneratorWord));
    // Bit 31 is the monitor flag and bit 30 says that at least one integration is requested.
    // Monitor 1, address 2 and integrations 3 give 0xC0800003.
    const std::uint32_t word = monitor << 31 | (integrations != 0 ? 1u << 30 : 0) |
                               address << 22 | integrations;
    const std::int32_t v = Resources::nextRegister();
    results->appendAsmList(asmCommands->addi(v, 0, static_cast<std::int32_t>(word)));
    results->appendAsm(asmCommands->suser(v, kIntegrationWord));
    return results;
  }
  const std::int32_t r = Resources::nextRegister();
  // The address has to leave through sdi before the pulse, because the pulse starts the readout
  // and also overwrites this register.
  results->appendAsmList(asmCommands->addi(r, 0, static_cast<std::int32_t>(address)));
  results->appendAsm(asmCommands->sdi(r));
  // Multiplying by 65536 moves the mask to bit 16. Integrations 3, monitor 1 and trigger 2 give
  // 196608 + 16 + 32 + 2 = 196658, and the second write of the pulse is then 2.
  const std::uint32_t start = integrations * 65536 + (integrations != 0 ? kIntegrationTrigger : 0) +
                              monitor * kMonitorTrigger + trigger;
  pulseTriggerOutputs(*asmCommands, *results, r, static_cast<std::int32_t>(start),
                      static_cast<std::int32_t>(trigger));
  return results;
}

// Starts the monitor alone: trigger 5 is sent as 37, then as 5. Without an argument the words are
// 32 and 0.
CustomFunctions::Results CustomFunctions::startQAMonitor(const Arguments& args,
                                                         Scope /*scope*/) {
  const std::string name = "startQAMonitor";
  const auto count = static_cast<std::int32_t>(args.size());
  if (count > 1) refuse(kExpectsAtMost, name, 1, count);
  if (count == 1 && !isNumber(args[0])) refuse(kExpectsOneConst, name);
  const std::int32_t trigger = count == 1 ? args[0].value.toInt() : 0;
  auto results = std::make_shared<EvalResults>();
  pulseTriggerOutputs(*asmCommands, *results, Resources::nextRegister(),
                      trigger + kMonitorTrigger, trigger);
  return results;
}

CustomFunctions::Results CustomFunctions::startQAResult(const Arguments& args, Scope scope) {
  const std::string name = "startQAResult";
  const auto count = static_cast<std::int32_t>(args.size());
  if (count > 2) refuse(kExpectsAtMost, name, 2, count);
  for (const EvalResultValue& arg : args) {
    if (!isNumber(arg)) refuse(kExpectsOneConst, name);
  }
  const std::int32_t integrations =
      count >= 1 ? args[0].value.toInt() : constantValue(*scope, "QA_INT_ALL");
  const std::int32_t trigger = count == 2 ? args[1].value.toInt() : 0;
  auto results = std::make_shared<EvalResults>();
  // The integration start bit is added whatever the mask is, whereas startQA leaves it out for an
  // empty mask. Mask 1 with trigger 0 sends 65552, then 0.
  pulseTriggerOutputs(*asmCommands, *results, Resources::nextRegister(),
                      integrations * 65536 + kIntegrationTrigger + trigger, trigger);
  return results;
}

CustomFunctions::Results CustomFunctions::getQAResult(const Arguments& args, Scope /*scope*/) {
  if (!args.empty()) refuse(kExpectsNoArguments, "getQAResult");
  auto results = std::make_shared<EvalResults>();
  const std::int32_t r = Resources::nextRegister();
  results->appendAsm(asmCommands->ld(r, kResultWord));
  // The value exists only at run time, so the caller receives the register as a var and not a
  // number.
  results->setRegister(var_type::var, r);
  return results;
}

CustomFunctions::Results CustomFunctions::waitQAResultTrigger(const Arguments& args,
                                                              Scope scope) {
  if (!args.empty()) refuse(kExpectsNoArguments, "waitQAResultTrigger");
  auto results = voidResults();
  const std::int32_t r = Resources::nextRegister();
  results->appendAsmList(asmCommands->addi(r, 0, constantValue(*scope, "AWG_DEMOD_TRIGGER2")));
  // wtrig takes a mask register and a value register; naming the same one twice waits until the
  // masked bits are set.
  results->appendAsm(asmCommands->wtrig(r, r));
  return results;
}

}  // namespace qvn::korl
