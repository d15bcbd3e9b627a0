#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "korl/common/compiler_exceptions.hpp"
#include "korl/builtins/builtin_messages.hpp"
#include "korl/common/error_messages.hpp"
#include "korl/scope/eval_results.hpp"
#include "korl/scope/resources.hpp"

// Helpers shared by the builtin families; not part of the area's interface.

namespace qvn::korl::builtin_support {

// The target sets of the builtins' device checks.
namespace devices {
constexpr std::uint32_t plxli = 1, norax = 2, plxqa = 4, wmbqa = 8, wmbsg = 16, wmbqc = 32;
constexpr std::uint32_t plx = plxli | plxqa;
constexpr std::uint32_t all = 63;
constexpr std::uint32_t noraxAndSg = norax | wmbsg | wmbqc;
constexpr std::uint32_t allButWmbQa = all & ~wmbqa;
constexpr std::uint32_t allButPlxli = all & ~plxli;
constexpr std::uint32_t wmb = wmbqa | wmbsg | wmbqc;
// No check before the builtin's own handling of the target.
constexpr std::uint32_t unchecked = 0;
}  // namespace devices

// Core addresses that several families write.
namespace core_address {
// Cycles to wait on the Vandor core.
constexpr std::int32_t wait = 105;
// A trap's request: its code and the node register it concerns.
constexpr std::int32_t trapCode = 16;
constexpr std::int32_t trapNode = 17;
// NORAX reads and writes it back just before a trap.
constexpr std::int32_t noraxTrapGuard = 0;
}  // namespace core_address

// The Vorta data types in the order they are compared, with their codes in
// the command table (before the device's data-type shift).
struct VortaDataType {
  const char* name;
  std::int32_t code;
};
inline constexpr VortaDataType kVortaDataTypes[] = {
    {"VORTA_DATA_RAW", 1}, {"VORTA_DATA_RYLE_REGISTER", 9}, {"VORTA_DATA_RYLE_DECODER", 13}};

template <typename... Args>
[[noreturn]] void refuse(int message, Args... args) {
  throw CustomFunctionsException(ErrorMessages::format(message, args...));
}

// A refusal that names the offending argument by its index.
template <typename... Args>
[[noreturn]] void refuseValue(std::size_t index, int message, Args... args) {
  throw CustomFunctionsValueException(ErrorMessages::format(message, args...), index);
}

// Known at compile time: a const or a cvar.
inline bool isNumber(const EvalResultValue& arg) {
  return arg.type == var_type::constType || arg.type == var_type::cvar;
}

// A plain const of that value.
inline EvalResultValue constant(double x) {
  return {var_type::constType, value_kind::none, Value(x), -1};
}

// A parameter not bound yet: a function body checked where it is defined
// reads a placeholder. Every check of an argument's value skips it; each call
// binds the value and checks it there.
inline bool dependsOnVar(const EvalResultValue& arg) { return arg.kind == value_kind::arg; }

// The integer of a predefined constant.
inline std::int32_t constantValue(Resources& scope, const std::string& name) {
  return scope.getConst(name, true).value.toInt();
}

// Results holding one void value.
inline std::shared_ptr<EvalResults> voidResults() {
  return std::make_shared<EvalResults>(var_type::voidType);
}

}  // namespace qvn::korl::builtin_support
