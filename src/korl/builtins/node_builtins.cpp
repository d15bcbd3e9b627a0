/*
 * Turns writes to instrument nodes into commands of the compiled core. setInt and setDouble check
 * their arguments and hand over to setNode, which resolves the path, confirms that this core may
 * drive the node, and encodes the value by the node's kind. The result is either a direct register
 * write or a request that ends in a trap; both routes record the node in usedNodes. setDIO has its
 * own command and only records its node. The remaining functions convert numbers to register words
 * and load them through fresh registers.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <regex>
#include <stdexcept>

#include "korl/builtins/builtin_support.hpp"
#include "korl/builtins/custom_functions.hpp"
#include "korl/common/predefined_names.hpp"

namespace qvn::korl {

namespace {

using namespace builtin_support;
namespace nk = node_value_kind;

// Write-request addresses of a trap.
constexpr std::int32_t kTrapLow = 18;
constexpr std::int32_t kTrapHigh = 19;
// Carries the third argument as float bits; frequency and phase requests leave it unwritten.
constexpr std::int32_t kTrapThird = 20;
// Direct writes.
constexpr std::int32_t kDirectAddress32 = 22;
// Takes the whole of a 32-bit value, or the low half of a 64-bit one.
constexpr std::int32_t kDirectLow = 23;
constexpr std::int32_t kDirectAddress64 = 24;
constexpr std::int32_t kDirectHigh = 25;

// Request codes of a trap write.
constexpr std::int32_t kCodeInteger = 1;
constexpr std::int32_t kCodeWords = 2;
constexpr std::int32_t kCodeFloat = 3;
constexpr std::int32_t kCodeDouble = 4;
// The two var codes mark a request whose low word is a var's register as it stands, not the bits
// of a float or double.
constexpr std::int32_t kCodeFloatVar = 12;
constexpr std::int32_t kCodeDoubleVar = 13;

// The first double above the int64 range. The largest int64 has no exact double, so range checks
// compare with this value and exclude it.
constexpr double kTwoTo63 = 9223372036854775808.0;

// The patterns of setNode, compiled once per process.
struct NodePatterns {
  // Needs a leading slash and matches the whole path: "/2/sines/0/x" gives core "2" and path
  // "sines/0/x", while "sines/0/x" does not match and is taken as it is.
  std::regex corePrefix{R"(/([0-9]+)/([\w/]+[\w]))"};
  std::regex awgs{"awgs/([0-9]+)/.*", std::regex::icase};
  std::regex sines{"sines/([0-9]+)/.*", std::regex::icase};
  std::regex sineOscSelect{"sines/[0-9]+/oscselect", std::regex::icase};
};

// The static is built on the first call and shared afterwards, so the costly regex compilation is
// not repeated for each node write.
const NodePatterns& nodePatterns() {
  static const NodePatterns patterns;
  return patterns;
}

// Rounds to the nearest float without a warning, then copies the bits: 1.0 gives 0x3F800000.
// memcpy avoids the undefined behaviour of reading a float through an integer pointer.
std::uint32_t floatBits(double value) {
  const float f = static_cast<float>(value);
  std::uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

std::uint64_t doubleBits(double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// A decimal core number; more than 32 bits is out of range, as on the
// platforms where the conversion is 32 bits wide.
std::uint32_t coreNumberOf(const std::string& digits) {
  const unsigned long long n = std::stoull(digits);
  // Without this test 4294967296 would narrow to 0 and pass for core 0.
  if (n > std::numeric_limits<std::uint32_t>::max()) {
    throw std::out_of_range("core number '" + digits + "' out of range");
  }
  return static_cast<std::uint32_t>(n);
}

}  // namespace

bool frequencyWord(double frequency, double sampleRate, std::int64_t& word) {
  // The factor is 2^48, so the word counts 2^-48 parts of the sample rate: 100 MHz at 2 GHz is
  // 14073748835532.8, truncated to 14073748835532.
  const double scaled = std::trunc(frequency * 281474976710656.0 / sampleRate);
  // A zero sample rate gives infinity or NaN and is refused here, before the cast, which would be
  // undefined for such values. On refusal word stays untouched.
  if (!std::isfinite(scaled) || scaled < -kTwoTo63 || scaled >= kTwoTo63) return false;
  word = static_cast<std::int64_t>(scaled);
  return true;
}

std::int32_t phaseToRegister(float degrees) {
  // About 2^23 / 360, so a full turn is 0x800000: 90 degrees gives 0x200000 and 270 gives
  // 0x600000.
  constexpr float kWordPerDegree = 23301.689453125f;
  float product = degrees * kWordPerDegree;
  // Written as a negation so that NaN also enters the branch. The limit is reached at 256 turns,
  // or 92160 degrees.
  if (!(std::fabs(product) < 2147483648.0f)) {
    // Beyond 32 bits the word would be undefined: the same angle, reduced.
    product = std::fmod(degrees, 360.0f) * kWordPerDegree;
    // fmod of an infinite or NaN angle is NaN; it becomes phase 0, because rounding it to an
    // integer would be undefined.
    if (std::isnan(product)) product = 0;
  }
  const auto a = static_cast<std::int32_t>(std::round(product));
  // +180 degrees has the sign bit set but must stay positive; the next test would turn it into
  // -0x400000.
  if (a == 0x400000) return a;
  // Sign-extends the upper half turn: 270 degrees, 0x600000, becomes 0xFFE00000, which is
  // -0x200000, the same word as for -90 degrees.
  if ((a & 0x400000) != 0) return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) | 0xFFC00000u);
  // Drops whole turns: 360 degrees, 0x800000, becomes 0.
  return a & 0x3FFFFF;
}

NodeRegisterEntry CustomFunctions::lookupNodeRegister(const std::string& path) {
  // The table is built for the device type in force at the first lookup and kept for all later
  // ones.
  if (!nodeTable) nodeTable = makeNodeTable(config.deviceType);
  auto entry = nodeTable->find(path);
  if (entry == nodeTable->end()) refuseValue(0, kUnknownNode, path);
  return entry->second;
}

void CustomFunctions::markNodeUsed(std::int32_t address, std::int32_t words) {
  const auto a = static_cast<std::uint32_t>(address);
  // Steps by two to compare addresses only; a step of one could take a word count of 2 for address
  // 2.
  for (std::size_t i = 0; i < usedNodes.size(); i += 2) {
    if (usedNodes[i] == a) return;
  }
  usedNodes.push_back(a);
  usedNodes.push_back(static_cast<std::uint32_t>(words));
}

double CustomFunctions::sampleRate() const {
  // The null test covers use before staticResources is assigned; the device's own clock answers
  // then.
  if (staticResources && staticResources->lookup(kDeviceSampleRate) != nullptr) {
    return staticResources->getConst(kDeviceSampleRate, true).value.toDouble();
  }
  return deviceConstants.sampleClock;
}

bool CustomFunctions::hasDeviceOption(const std::string& name) {
  const auto& options = config.deviceOptions;
  if (std::find(options.begin(), options.end(), name) == options.end()) return false;
  // Asking has a lasting effect, so call this only when the program really needs the option. The
  // set absorbs repeated requests.
  requiredOptions.insert(name);
  return true;
}

// Appends to the results it is given and returns the same object; device types other than these
// two get it back unchanged.
CustomFunctions::Results CustomFunctions::emitSync(Results results, const Scope& /*scope*/) {
  if (config.deviceType == awg_device_type::norax) {
    results->appendAsm(asmCommands->storeSync());
  } else if (config.deviceType == awg_device_type::plxli) {
    AsmCommand sync = asmCommands->placeholderSync();
    // The placeholder's node must go into the node slot as well as the command into the list. It
    // replaces whatever node the results held.
    results->node = sync.node;
    results->appendAsm(sync);
  }
  return results;
}

CustomFunctions::Results CustomFunctions::emitWait(std::int32_t value, Results results,
                                                   const Scope& /*scope*/) {
  // A fresh register keeps the load from overwriting a value the program still holds.
  const std::int32_t r = Resources::nextRegister();
  results->appendAsmList(asmCommands->addi(r, 0, value));
  results->appendAsm(asmCommands->suser(r, core_address::wait));
  return results;
}

CustomFunctions::Results CustomFunctions::writeUserReg64(std::uint64_t value,
                                                         std::int32_t lowAddress,
                                                         std::int32_t highAddress,
                                                         Results results, const Scope& /*scope*/) {
  const std::int32_t r = Resources::nextRegister();
  // The cast keeps the low 32 bits: 0x0000000100000002 stores 2 to the low address, then 1 to the
  // high one. Both halves use the same register, so the first store must precede the second load.
  results->appendAsmList(asmCommands->addi(r, 0, static_cast<std::int32_t>(value)));
  results->appendAsm(asmCommands->suser(r, lowAddress));
  results->appendAsmList(asmCommands->addi(r, 0, static_cast<std::int32_t>(value >> 32)));
  results->appendAsm(asmCommands->suser(r, highAddress));
  return results;
}

namespace {

// The words of one node write, built into one register.
class NodeWriteEmitter {
 public:
  // Keeps references, so the commands and results must outlive the emitter. Each load overwrites
  // the one register, which is why it is paired with its store at once.
  NodeWriteEmitter(const AsmCommands& commands, EvalResults& results, std::int32_t reg)
      : commands_(commands), results_(results), reg_(reg) {}

  void load(std::uint32_t word, std::int32_t address) {
    results_.appendAsmList(commands_.addi(reg_, 0, static_cast<std::int32_t>(word)));
    store(reg_, address);
  }
  // Hands the Value itself to the load command, without first reducing it to a 32-bit word.
  void loadValue(const Value& value, std::int32_t address) {
    results_.appendAsmList(commands_.addiValue(reg_, 0, value));
    store(reg_, address);
  }
  void loadWords(std::uint64_t words, std::int32_t lowAddress, std::int32_t highAddress) {
    load(static_cast<std::uint32_t>(words), lowAddress);
    load(static_cast<std::uint32_t>(words >> 32), highAddress);
  }
  // Also takes registers other than the emitter's own: a var's register, or register 0 for a zero
  // word.
  void store(std::int32_t reg, std::int32_t address) {
    results_.appendAsm(commands_.suser(reg, address));
  }

 private:
  const AsmCommands& commands_;
  EvalResults& results_;
  std::int32_t reg_;
};

}  // namespace

// Works in stages: resolve the path, check ownership and options, then encode by kind. Refusals
// may come after commands were appended, which is harmless because the results are local and lost
// with the exception. An empty result means that this core has nothing to write.
CustomFunctions::Results CustomFunctions::setNode(const EvalResultValue& pathArg,
                                                  const EvalResultValue& value,
                                                  const EvalResultValue& third,
                                                  const Scope& scope, const NodeWriter& writer) {
  auto results = std::make_shared<EvalResults>();
  // Such a path has no fixed text to look up, so nothing is emitted and no node is recorded.
  if (dependsOnVar(pathArg)) return results;
  const std::string written = pathArg.value.toString();
  std::string path = written;
  const NodePatterns& patterns = nodePatterns();
  std::smatch match;
  if (std::regex_match(written, match, patterns.corePrefix)) {
    // A write addressed to another core is skipped before the lookup, so its path is not checked
    // here.
    if (coreNumberOf(match[1].str()) != config.coreNumber) return results;
    path = match[2].str();
  }
  const NodeRegisterEntry entry = lookupNodeRegister(path);

  const std::uint64_t cores = config.coreCount;
  // Shifting the index in the path gives the group that owns it. With four cores, "awgs/5/..."
  // gives 5 >> 2 = 1 and "sines/5/..." gives 5 >> 3 = 0; the result must equal awgIndex. Paths
  // that do not match the pattern pass unchecked.
  auto checkOwner = [&](const std::regex& pattern, int shiftFor2, int shiftFor4, int shiftOther) {
    std::smatch owner;
    if (!std::regex_match(path, owner, pattern)) return;
    const std::uint64_t n = std::stoull(owner[1].str());
    const int shift = cores == 2 ? shiftFor2 : cores == 4 ? shiftFor4 : shiftOther;
    if ((n >> shift) != config.awgIndex) {
      // The message names the core counted across groups: with four cores per group, core 2 of
      // group 1 is shown as 6.
      refuseValue(0, kCannotDrive, std::to_string(cores * config.awgIndex + config.coreNumber),
                  path);
    }
  };
  checkOwner(patterns.awgs, 1, 2, 0);
  checkOwner(patterns.sines, 2, 3, 1);
  // The option is asked for only after the path matches, since asking marks a found option as
  // required.
  if (std::regex_match(path, patterns.sineOscSelect) && !hasDeviceOption("TV")) {
    refuseValue(0, kNeedsTvOption, path);
  }

  const bool isVar = value.type == var_type::var;
  auto warnUnless = [&](bool exact, const char* kindName) {
    if (!exact) warningCallback(ErrorMessages::format(kPrecisionLost, written, kindName));
  };
  // Only warns: 2.5 is reported as losing precision, and the write goes on. NaN is tested
  // explicitly and warns too.
  auto checkInteger = [&](const EvalResultValue& checked) {
    if (dependsOnVar(checked)) return;
    const double x = checked.value.toDouble();
    warnUnless(!std::isnan(x) && x == static_cast<double>(checked.value.toInt()), "integer");
  };
  const bool unbound = dependsOnVar(value);
  auto refuseValueWord = [&]() {
    // The message counts from 1, the call's arguments from 0.
    refuseValue(static_cast<std::size_t>(writer.valuePosition - 1), kInvalidValue,
                writer.valuePosition, writer.builtin);
  };
  // A long node takes the integer, never the bits of the double.
  auto longWord = [&]() {
    const double x = value.value.toDouble();
    const double whole = std::trunc(x);
    // A value that depends on a var but is not one itself yields a zero word, with no range check
    // or warning.
    if (unbound) return std::uint64_t{0};
    // The negated range test also refuses NaN. Beyond it the cast to int64 is defined; 3.7 is
    // written as 3 with a warning, and -1 as two words of 0xFFFFFFFF.
    if (!(whole >= -kTwoTo63 && whole < kTwoTo63)) refuseValueWord();
    warnUnless(x == whole, "long");
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(whole));
  };
  auto fixedPointWord = [&]() {
    std::int64_t word;
    if (unbound) return std::uint64_t{0};
    // A refusal throws, so word is set whenever the return is reached. Negative frequencies keep
    // their two's-complement form.
    if (!frequencyWord(value.value.toDouble(), sampleRate(), word)) refuseValueWord();
    return static_cast<std::uint64_t>(word);
  };
  auto phaseWord = [&]() {
    return static_cast<std::uint32_t>(
        phaseToRegister(static_cast<float>(value.value.toDouble())));
  };

  // One register serves every constant word of the write; a var is stored from its own register.
  const std::int32_t r = Resources::nextRegister();
  NodeWriteEmitter emit(*asmCommands, *results, r);

  if (entry.direct) {
    // Direct writes store the value words first and the node's direct address last. The register
    // that takes the address distinguishes 32-bit from 64-bit values, so each two-word kind must
    // switch it.
    std::int32_t addressRegister = kDirectAddress32;
    switch (entry.kind) {
      case nk::integer:
        if (isVar) {
          emit.store(value.reg, kDirectLow);
        } else {
          checkInteger(value);
          emit.loadValue(value.value, kDirectLow);
        }
        break;
      case nk::int64:
        if (isVar) {
          emit.store(value.reg, kDirectLow);
          // A var occupies a single register, so the high word is taken from register 0.
          emit.store(0, kDirectHigh);
        } else {
          emit.loadWords(longWord(), kDirectLow, kDirectHigh);
        }
        addressRegister = kDirectAddress64;
        break;
      case nk::float32:
        // Direct writes carry no request code that could mark a var as unconverted, so float kinds
        // accept only constants here; the trap route below accepts a var.
        if (isVar) refuse(kSetDoubleOnly, written);
        emit.load(floatBits(value.value.toDouble()), kDirectLow);
        break;
      case nk::float64:
        if (isVar) refuse(kSetDoubleOnly, written);
        emit.loadWords(doubleBits(value.value.toDouble()), kDirectLow, kDirectHigh);
        addressRegister = kDirectAddress64;
        break;
      case nk::frequency:
        if (isVar) refuse(kFrequencyNeedsConst, written);
        emit.loadWords(fixedPointWord(), kDirectLow, kDirectHigh);
        addressRegister = kDirectAddress64;
        break;
      case nk::phase:
        if (isVar) refuse(kPhaseNeedsConst, written);
        emit.load(phaseWord(), kDirectLow);
        break;
    }
    emit.load(entry.directAddress, addressRegister);
    // Recorded under the node address, not the direct address, so usedNodes has one key for a node
    // whichever route wrote it.
    markNodeUsed(static_cast<std::int32_t>(entry.address), wordCount(entry.kind));
    return results;
  }

  // The request code comes first but depends on the value's checks; the
  // value's words are built into a list of their own and appended after.
  auto values = std::make_shared<EvalResults>();
  // Sharing the register with emit is possible because the value commands are appended as one
  // block and each load there is followed by its own store.
  NodeWriteEmitter emitValue(*asmCommands, *values, r);
  std::int32_t code = kCodeInteger;
  switch (entry.kind) {
    case nk::integer:
      if (isVar) {
        emitValue.store(value.reg, kTrapLow);
      } else {
        checkInteger(value);
        emitValue.loadValue(value.value, kTrapLow);
      }
      break;
    case nk::int64:
      code = kCodeWords;
      if (isVar) {
        emitValue.store(value.reg, kTrapLow);
        emitValue.store(0, kTrapHigh);
      } else {
        emitValue.loadWords(longWord(), kTrapLow, kTrapHigh);
      }
      break;
    case nk::float32:
      if (isVar) {
        code = kCodeFloatVar;
        emitValue.store(value.reg, kTrapLow);
      } else {
        code = kCodeFloat;
        emitValue.load(floatBits(value.value.toDouble()), kTrapLow);
      }
      break;
    case nk::float64:
      if (isVar) {
        code = kCodeDoubleVar;
        emitValue.store(value.reg, kTrapLow);
      } else {
        code = kCodeDouble;
        emitValue.loadWords(doubleBits(value.value.toDouble()), kTrapLow, kTrapHigh);
      }
      break;
    case nk::frequency:
      if (isVar) refuse(kSetDoubleOnly, written);
      // The frequency is sent as the two words of its fixed-point form, hence the same code as an
      // int64 node.
      code = kCodeWords;
      emitValue.loadWords(fixedPointWord(), kTrapLow, kTrapHigh);
      break;
    case nk::phase:
      if (isVar) refuse(kPhaseNeedsConst, written);
      code = kCodeFloat;
      emitValue.load(phaseWord(), kTrapLow);
      break;
  }
  // The request is filled in the order code, node, value, third argument; the trap that hands it
  // over must come last.
  emit.load(static_cast<std::uint32_t>(code), core_address::trapCode);
  emit.load(entry.address, core_address::trapNode);
  results->appendAsmList(values->commands);
  if (entry.kind != nk::frequency && entry.kind != nk::phase) {
    checkInteger(third);
    // The default third argument of 1.0 is sent as 0x3F800000.
    emit.load(floatBits(third.value.toDouble()), kTrapThird);
  }
  appendTrap(*results);
  markNodeUsed(static_cast<std::int32_t>(entry.address), wordCount(entry.kind));
  // Only the trap route synchronises; direct writes have already returned above.
  if (config.coreCount > 1) emitSync(results, scope);
  return results;
}

void CustomFunctions::appendTrap(EvalResults& results) {
  if (config.deviceType == awg_device_type::norax) {
    const std::int32_t guard = Resources::nextRegister();
    // On NORAX the guard register is read and written back unchanged before the trap; the fresh
    // register only carries the value between the two commands.
    results.appendAsm(asmCommands->luser(guard, core_address::noraxTrapGuard));
    results.appendAsm(asmCommands->suser(guard, core_address::noraxTrapGuard));
  }
  results.appendAsm(asmCommands->trap());
}

CustomFunctions::Results CustomFunctions::setInt(const Arguments& args, Scope scope) {
  if (args.size() != 2) refuse(kSetIntCount);
  if (args[0].type != var_type::string) refuse(kSetIntPath, varTypeToString(args[0].type));
  if (args[1].type != var_type::var && !isNumber(args[1])) {
    refuse(kSetIntValue, varTypeToString(args[1].type));
  }
  // setInt has no third argument, so it passes the same 1.0 that setDouble uses by default. The 2
  // is the value's position as messages count it, from 1.
  return setNode(args[0], args[1], constant(1.0), scope, {"setInt", 2});
}

CustomFunctions::Results CustomFunctions::setDouble(const Arguments& args, Scope scope) {
  if (args.size() != 2 && args.size() != 3) refuse(kSetDoubleCount);
  if (args[0].type != var_type::string) {
    refuse(kSetDoublePath, varTypeToString(args[0].type));
  }
  if (args[1].type != var_type::var && !isNumber(args[1])) {
    refuse(kSetDoubleValue, varTypeToString(args[1].type));
  }
  const EvalResultValue third = args.size() == 3 ? args[2] : constant(1.0);
  // Unlike the value, the third argument cannot be a var: its float bits are computed while
  // compiling.
  if (!isNumber(third)) refuse(kSetDoubleThird, varTypeToString(third.type));
  return setNode(args[0], args[1], third, scope, {"setDouble", 2});
}

CustomFunctions::Results CustomFunctions::setDIO(const Arguments& args, Scope scope) {
  // The claim comes before the argument checks, so a program already using the Vorta trigger gets
  // that refusal first.
  claimExternalTriggering(1, scope);
  if (args.size() != 1) refuse(kExpectsOneNumber, "setDIO");
  auto results = std::make_shared<EvalResults>(var_type::voidType);
  const EvalResultValue& value = args.front();
  if (value.type == var_type::var) {
    results->appendAsm(asmCommands->sdio(value.reg));
  } else if (isNumber(value)) {
    const std::int32_t r = Resources::nextRegister();
    results->appendAsmList(asmCommands->addi(r, 0, value.value.toInt()));
    results->appendAsm(asmCommands->sdio(r));
  } else {
    refuse(kExpectsOneNumber, "setDIO");
  }
  try {
    // The DIO command bypasses setNode, so the output node has to be recorded here.
    const NodeRegisterEntry output = lookupNodeRegister("_/dios/0/output");
    markNodeUsed(static_cast<std::int32_t>(output.address), wordCount(output.kind));
  } catch (const CustomFunctionsValueException&) {
    // Targets without a DIO output node record nothing.
  }
  return results;
}

}  // namespace qvn::korl
