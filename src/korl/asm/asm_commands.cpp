/*
 * Builds the commands of an assembly program: single instructions, short lists for work that needs
 * several, and placeholders that carry a node in place of an instruction. Methods check their
 * registers, then fill an instruction record here or hand over to an implementation chosen by
 * device type. Commands take their ids when they are made, so the order of calls is the order of
 * ids. The source line and the flag for merely looking at waveforms are read from the object at
 * each call, so the caller sets them beforehand.
 */
#include "korl/asm/asm_commands.hpp"

#include <initializer_list>
#include <limits>
#include <utility>

#include <boost/numeric/conversion/converter_policies.hpp>

#include "korl/common/compiler_exceptions.hpp"
#include "korl/common/error_messages.hpp"

namespace qvn::korl {

namespace {

constexpr int kNoRegisterMessage = 0;
constexpr int kOutOfRangeMessage = 5;
constexpr int kUnknownFunctionMessage = 211;

// Immediates that fit one instruction: imm + 0x7FFFF at most 0xFFFFD.
bool fitsOneInstruction(std::int32_t imm) {
  // One unsigned comparison tests both ends of the range -0x7FFFF to 0x7FFFE: the lowest value
  // maps to 0, and -0x80000 wraps round to 0xFFFFFFFF and fails.
  return static_cast<std::uint32_t>(imm) + 0x7FFFFu <= 0xFFFFDu;
}

// The value -1 stands for no register. Callers run this before they build anything, so a refused
// call makes no command and uses up no id.
void requireRegisters(const std::string& mnemonic, std::initializer_list<std::int32_t> registers) {
  for (std::int32_t reg : registers) {
    if (reg == -1) throw ResourcesException(ErrorMessages::format(kNoRegisterMessage, mnemonic));
  }
}

// Gives the instruction that takes its second operand from a register, for constants too wide for
// an immediate. The placeholder opcode means that there is no such form.
std::int32_t registerFormOf(std::int32_t immediateOpcode) {
  switch (immediateOpcode) {
    case opcode::andi:
      return opcode::andr;
    case opcode::ori:
      return opcode::orr;
    case opcode::xnori:
      return opcode::xnorr;
    default:
      return opcode::placeholder;
  }
}

// 2^channels - 1 without overflowing for wide waveforms.
std::int32_t allChannelsMask(std::uint32_t channels) {
  return channels >= 32 ? -1 : static_cast<std::int32_t>((std::uint64_t{1} << channels) - 1);
}

// Two bits per channel, the first channel lowest.
std::int32_t playMarkerBits(const Signal& signal) {
  std::uint32_t bits = 0;
  for (auto m = signal.channelMarkerBits.rbegin(); m != signal.channelMarkerBits.rend(); ++m) {
    // Within a pair, 1 stays 1, while 2 and 3 both become 3. Walking backwards leaves the first
    // channel lowest: the markers {1, 2} give 3 and then 3 * 4 + 1 = 13.
    bits = bits * 4 + ((*m | (*m >> 1)) & 3u);
  }
  return static_cast<std::int32_t>(bits);
}

}  // namespace

// Packs a play configuration into one word of adjoining fields that do not overlap. The
// configuration's own rate wins over the global one. Channel mask 3 with rate 2 and all else zero
// gives 3 + (2 << 2) = 0xB; repeating the channel mask adds 3 << 20.
std::uint32_t playConfigWord(const PlayConfig& config, std::int32_t globalRate) {
  const std::int32_t rate = config.rate >= 0 ? config.rate : globalRate;
  const bool special = config.noWave || config.hold;
  const auto bits = [](std::int32_t v, std::uint32_t mask, int shift) {
    // Masking comes before the shift, so a negative or too large value cannot spill into the next
    // field: -1 in a two-bit field becomes 3.
    return (static_cast<std::uint32_t>(v) & mask) << shift;
  };
  std::uint32_t word = special ? 1u : bits(config.channelMask, 3, 0);
  if (rate >= 0) word |= bits(rate, 0xF, 2);
  // A hold puts a fixed pattern in the place of the play mask, so the configured play mask has no
  // effect then.
  word |= config.hold ? 0x27Cu << 6 : bits(config.playMask, 0x3FFF, 6);
  if (config.repeatChannelMask) word |= bits(config.channelMask, 3, 20);
  // With neither a configured nor a global rate the rate field stays zero, and bit 22 tells this
  // apart from a real rate of 0.
  if (rate < 0) word |= 1u << 22;
  if (special) word |= 1u << 23;
  word |= bits(config.markerBits, 0xF, 24);
  word |= bits(config.digTriggerIndex, 3, 28);
  word |= bits(config.precompFlags, 3, 30);
  return word;
}

AsmCommands::AsmCommands(AwgDeviceType deviceType, WarningCallback warningCallback)
    : impl_(makeAsmCommandsImpl(deviceType)), warningCallback_(std::move(warningCallback)) {}

// The common start of the instructions built here. It stamps the current source line on the
// command; operands not filled in by the caller keep the record's defaults.
AsmCommand AsmCommands::instruction(std::int32_t code) const {
  Assembler record;
  record.opcode = code;
  return AsmCommand(std::move(record), line, false);
}

// Makes exactly one instruction and does not test whether the immediate fits; immediateSequence
// does that and splits wide constants.
AsmCommand AsmCommands::immediateCommand(std::int32_t code, std::int32_t dest, std::int32_t src,
                                         std::int32_t imm) const {
  requireRegisters(mnemonicOf(code), {dest, src});
  AsmCommand result = instruction(code);
  result.instruction.destReg = dest;
  result.instruction.srcReg = src;
  result.instruction.immediates = {imm};
  return result;
}

// The accumulator register is both the first operand and the place of the result, which is why
// immediateSequence can load a constant into it and then combine it with the source.
AsmCommand AsmCommands::registerCommand(std::int32_t code, std::int32_t acc,
                                        std::int32_t src) const {
  requireRegisters(mnemonicOf(code), {acc, src});
  AsmCommand result = instruction(code);
  result.instruction.accReg = acc;
  result.instruction.srcReg = src;
  return result;
}

// Applies an operation with an immediate of any 32-bit value. A small one takes one instruction; a
// wide addition takes two, and a wide logical operation loads the constant into dest with two and
// combines it with src in a third. An opcode without a register form is refused only when the
// constant is wide.
AsmCommands::List AsmCommands::immediateSequence(std::int32_t code, std::int32_t dest,
                                                 std::int32_t src, std::int32_t imm) const {
  const std::string& mnemonic = mnemonicOf(code);
  requireRegisters(mnemonic, {dest, src});
  // Built in place: a braced list would copy every command out of it. In
  // order, as the commands take their ids when made.
  List sequence;
  if (fitsOneInstruction(imm)) {
    sequence.push_back(immediateCommand(code, dest, src, imm));
    return sequence;
  }
  // The constant is split into its low 12 and upper 20 bits: 0x400000 gives lo 0 and hi 0x400. The
  // unsigned shift keeps hi free of sign bits, so -0x80000 gives lo 0 and hi 0xFFF80.
  const std::int32_t lo = imm & 0xFFF;
  const auto hi = static_cast<std::int32_t>(static_cast<std::uint32_t>(imm) >> 12);
  if (code == opcode::addi) {
    sequence.reserve(2);
    sequence.push_back(immediateCommand(opcode::addi, dest, src, lo));
    // The second addition reads dest, not src, so it builds on the first sum. This also makes dest
    // and src free to be the same register here.
    sequence.push_back(immediateCommand(opcode::addiu, dest, dest, hi));
    return sequence;
  }
  const std::int32_t registerForm = registerFormOf(code);
  if (registerForm == opcode::placeholder) {
    throw ResourcesException(ErrorMessages::format(kUnknownFunctionMessage, mnemonic));
  }
  // The constant goes into dest before src is read: the same register would
  // combine the constant with itself.
  if (dest == src) {
    throw ResourcesException("'" + mnemonic + "' of the immediate '" + std::to_string(imm) +
                             "' needs a destination other than its source register 'R" +
                             std::to_string(src) + "'");
  }
  // Register 0 as the source adds nothing, so the first two commands leave just the constant in
  // dest. The elements of a braced list are evaluated from left to right, which keeps the ids in
  // program order.
  return {immediateCommand(opcode::addi, dest, 0, lo),
          immediateCommand(opcode::addiu, dest, dest, hi), registerCommand(registerForm, dest, src)};
}

// A value outside the 32-bit range is clamped to the nearest limit and reported as a warning
// instead of stopping the compilation: 3e9 becomes 2147483647. A value in range returns from
// within the try block and never reaches the warning.
std::int32_t AsmCommands::valueToImmediate(const Value& value) const {
  std::int32_t result = 0;
  try {
    return value.toInt();
  } catch (const boost::numeric::positive_overflow&) {
    result = std::numeric_limits<std::int32_t>::max();
  } catch (const boost::numeric::negative_overflow&) {
    result = std::numeric_limits<std::int32_t>::min();
  }
  warningCallback_(ErrorMessages::format(kOutOfRangeMessage, value.toDouble(), 32));
  return result;
}

AsmCommands::List AsmCommands::addi(std::int32_t dest, std::int32_t src, std::int32_t imm) const {
  return immediateSequence(opcode::addi, dest, src, imm);
}

AsmCommands::List AsmCommands::addiValue(std::int32_t dest, std::int32_t src,
                                         const Value& value) const {
  return immediateSequence(opcode::addi, dest, src, valueToImmediate(value));
}

// Takes the immediate as it is and never splits it, so it returns one command where addi returns a
// list.
AsmCommand AsmCommands::addiu(std::int32_t dest, std::int32_t src, std::int32_t imm) const {
  return immediateCommand(opcode::addiu, dest, src, imm);
}

AsmCommands::List AsmCommands::andi(std::int32_t dest, std::int32_t src, std::int32_t imm) const {
  return immediateSequence(opcode::andi, dest, src, imm);
}

AsmCommands::List AsmCommands::andiValue(std::int32_t dest, std::int32_t src,
                                         const Value& value) const {
  return immediateSequence(opcode::andi, dest, src, valueToImmediate(value));
}

AsmCommands::List AsmCommands::oriValue(std::int32_t dest, std::int32_t src,
                                        const Value& value) const {
  return immediateSequence(opcode::ori, dest, src, valueToImmediate(value));
}

AsmCommands::List AsmCommands::xnori(std::int32_t dest, std::int32_t src, std::int32_t imm) const {
  return immediateSequence(opcode::xnori, dest, src, imm);
}

AsmCommand AsmCommands::addr(std::int32_t acc, std::int32_t src) const {
  return registerCommand(opcode::addr, acc, src);
}

AsmCommand AsmCommands::subr(std::int32_t acc, std::int32_t src) const {
  return registerCommand(opcode::subr, acc, src);
}

AsmCommand AsmCommands::andr(std::int32_t acc, std::int32_t src) const {
  return registerCommand(opcode::andr, acc, src);
}

AsmCommand AsmCommands::orr(std::int32_t acc, std::int32_t src) const {
  return registerCommand(opcode::orr, acc, src);
}

AsmCommand AsmCommands::loadOne(std::int32_t reg) const {
  AsmCommand result = instruction(opcode::addi);
  result.instruction.destReg = reg;
  result.instruction.srcReg = 0;
  result.instruction.immediates = {1};
  return result;
}

// Changes the immediate of the command that loadOne made, so only one command is created and only
// one id is used.
AsmCommand AsmCommands::loadZero(std::int32_t reg) const {
  AsmCommand result = loadOne(reg);
  result.instruction.immediates = {0};
  return result;
}

AsmCommand AsmCommands::brz(std::int32_t reg, const std::string& label, bool keep) const {
  requireRegisters("BRZ", {reg});
  return impl_->brz(reg, label, keep, line);
}

// Register 0 serves as the constant zero, so a branch on zero that tests it is always taken.
AsmCommand AsmCommands::branch(const std::string& label, bool keep) const {
  return impl_->brz(0, label, keep, line);
}

namespace {
// Completes a branch begun by the caller. The target is held by name in the record, while keep
// belongs to the command around it.
AsmCommand conditionalBranch(AsmCommand result, std::int32_t reg, const std::string& label,
                             bool keep) {
  result.instruction.srcReg = reg;
  result.instruction.label = label;
  result.keep = keep;
  return result;
}
}  // namespace

AsmCommand AsmCommands::brnz(std::int32_t reg, const std::string& label, bool keep) const {
  requireRegisters("BRNZ", {reg});
  return conditionalBranch(instruction(opcode::brnz), reg, label, keep);
}

AsmCommand AsmCommands::brgz(std::int32_t reg, const std::string& label, bool keep) const {
  requireRegisters("BRGZ", {reg});
  return conditionalBranch(instruction(opcode::brgz), reg, label, keep);
}

namespace {
AsmCommand withAddress(AsmCommand result, std::int32_t address) {
  result.instruction.immediates = {address};
  return result;
}
}  // namespace

AsmCommand AsmCommands::ld(std::int32_t reg, std::int32_t address) const {
  requireRegisters("LD", {reg});
  AsmCommand result = withAddress(instruction(opcode::ld), address);
  result.instruction.destReg = reg;
  return result;
}

// The check comes before the call to ld so that the error names LCNT; ld would refuse the same
// register under its own name. The other named loads and stores do likewise.
AsmCommand AsmCommands::lcnt(std::int32_t reg, std::int32_t n) const {
  requireRegisters("LCNT", {reg});
  return ld(reg, user_register::counterBase + n);
}

AsmCommand AsmCommands::ldio(std::int32_t reg) const {
  requireRegisters("LDIO", {reg});
  return ld(reg, user_register::dio);
}

AsmCommand AsmCommands::ltrig(std::int32_t reg) const {
  requireRegisters("LTRIG", {reg});
  return ld(reg, user_register::trigger);
}

// Here n is the address itself, with no base added, unlike the counter number in lcnt.
AsmCommand AsmCommands::luser(std::int32_t reg, std::int32_t n) const {
  requireRegisters("LUSER", {reg});
  return ld(reg, n);
}

AsmCommand AsmCommands::ldiotrig(std::int32_t reg) const {
  requireRegisters("LDIOTRIG", {reg});
  return impl_->ldiotrig(reg, line);
}

// The mirror of ld: the register is the source instead of the destination, and the address again
// travels as the immediate.
AsmCommand AsmCommands::st(std::int32_t reg, std::int32_t address) const {
  requireRegisters("ST", {reg});
  AsmCommand result = withAddress(instruction(opcode::st), address);
  result.instruction.srcReg = reg;
  return result;
}

AsmCommand AsmCommands::sdio(std::int32_t reg) const {
  requireRegisters("SDIO", {reg});
  return st(reg, user_register::dio);
}

AsmCommand AsmCommands::sdi(std::int32_t reg) const {
  requireRegisters("SDI", {reg});
  return st(reg, user_register::dioOutput);
}

AsmCommand AsmCommands::strig(std::int32_t reg) const {
  requireRegisters("STRIG", {reg});
  return st(reg, user_register::trigger);
}

AsmCommand AsmCommands::suser(std::int32_t reg, std::int32_t n) const {
  requireRegisters("SUSER", {reg});
  return st(reg, n);
}

// Stores register 0, that is zero, so the write needs no register from the caller.
AsmCommand AsmCommands::stIndexed(std::int32_t n) const {
  return st(0, user_register::triggerWaitBase + n);
}

AsmCommand AsmCommands::storeSync() const { return st(0, user_register::coreSync); }

// Writes the value first and the register number in rb second. The value passes through ra, whose
// old content is lost, so ra and rb must differ or rb would be overwritten before it is stored.
// The list has three commands for a small value and four for a wide one.
AsmCommands::List AsmCommands::smap(std::int32_t ra, std::int32_t rb, std::int32_t value) const {
  requireRegisters("SMAP", {ra, rb});
  List result = addi(ra, 0, value);
  result.push_back(st(ra, user_register::mapValue));
  result.push_back(st(rb, user_register::mapRegister));
  return result;
}

AsmCommand AsmCommands::ssl(std::int32_t reg) const {
  requireRegisters("SSL", {reg});
  return impl_->ssl(reg, line);
}

AsmCommand AsmCommands::ssr(std::int32_t reg) const {
  requireRegisters("SSR", {reg});
  return impl_->ssr(reg, line);
}

AsmCommand AsmCommands::prf(std::int32_t acc, std::int32_t src, std::int32_t imm) const {
  requireRegisters("PRF", {acc, src});
  AsmCommand result = withAddress(instruction(opcode::prf), imm);
  result.instruction.accReg = acc;
  result.instruction.srcReg = src;
  return result;
}

// Only reg must be a real register; offsetReg goes to the device's form as it is, even when it is
// -1.
AsmCommand AsmCommands::wvf(std::int32_t reg, std::int32_t offsetReg, std::int32_t imm) const {
  requireRegisters("WVF", {reg});
  return impl_->wvf(reg, offsetReg, imm, line);
}

AsmCommand AsmCommands::wvfi(std::int32_t reg, std::int32_t offsetReg, std::int32_t imm) const {
  requireRegisters("WVFI", {reg});
  return impl_->wvfi(reg, offsetReg, imm, line);
}

AsmCommand AsmCommands::wvfs(std::int32_t flag, std::int32_t reg, std::int32_t imm) const {
  if (flag > 1) throw ResourcesException(ErrorMessages::format(kOutOfRangeMessage, flag, 1));
  // A missing register, -1, is no error here: it becomes register 0.
  return impl_->wvfs(flag, reg < 1 ? 0 : reg, imm, line);
}

AsmCommand AsmCommands::wvft(std::int32_t reg, std::int32_t imm) const {
  return impl_->wvft(reg, imm, line);
}

// The cast keeps the bit pattern: a word with bit 31 set, as precompensation flags of 2 or 3 give
// it, is held as a negative immediate.
AsmCommand AsmCommands::cwvf(std::uint32_t word) const {
  return withAddress(instruction(opcode::cwvf), static_cast<std::int32_t>(word));
}

AsmCommand AsmCommands::cwvfr(std::int32_t reg) const {
  AsmCommand result = instruction(opcode::cwvfr);
  result.instruction.srcReg = reg;
  return result;
}

AsmCommand AsmCommands::wtrig(std::int32_t mask, std::int32_t value) const {
  requireRegisters("WTRIG", {mask, value});
  AsmCommand result = instruction(opcode::wtrig);
  result.instruction.accReg = mask;
  result.instruction.srcReg = value;
  return result;
}

AsmCommand AsmCommands::wtrigi(std::int32_t value) const {
  return withAddress(instruction(opcode::wtrigi), value);
}

AsmCommand AsmCommands::wprf() const { return instruction(opcode::wprf); }
AsmCommand AsmCommands::wwvf() const { return instruction(opcode::wwvf); }
AsmCommand AsmCommands::trap() const { return instruction(opcode::trap); }
AsmCommand AsmCommands::nop() const { return instruction(opcode::nop); }
AsmCommand AsmCommands::end() const { return instruction(opcode::end); }

AsmCommand AsmCommands::label(const std::string& name) const {
  Assembler record;
  record.opcode = opcode::labelDefinition;
  record.label = name;
  return AsmCommand(std::move(record), 0, false);
}

// The text shares the label field, with one letter in front for its kind: the error "Bad" is held
// as "eBad" and any other message starts with "i".
AsmCommand AsmCommands::message(const std::string& text, bool isError) const {
  Assembler record;
  record.opcode = opcode::message;
  record.label = (isError ? "e" : "i") + text;
  return AsmCommand(std::move(record), 0, false);
}

// Builds one side of a handshake between a leader and followers. The leader stores 1 in its
// announce register before the wtrig on 0x800000, a follower only after it; both then run the
// wtrig on 0x400000 and clear the register. Both constants are wide and take two instructions, so
// the leader's list has ten commands and a follower's nine.
AsmCommands::List AsmCommands::syncSequence(std::int32_t ra, std::int32_t rb, bool leader) const {
  requireRegisters("addi", {ra, rb});
  // rb is loaded first and must keep its value until the last wtrig, while ra is reused for both
  // the announcement and the other constant. The two must therefore be different registers.
  List result = addi(rb, 0, 0x400000);
  auto append = [&result](List more) {
    for (AsmCommand& command : more) result.push_back(std::move(command));
  };
  const std::int32_t announce =
      leader ? user_register::syncLeader : user_register::syncFollower;
  if (leader) {
    append(addi(ra, 0, 1));
    result.push_back(st(ra, announce));
    append(addi(ra, 0, 0x800000));
    result.push_back(wtrig(ra, ra));
    result.push_back(st(0, announce));
  } else {
    append(addi(ra, 0, 0x800000));
    result.push_back(wtrig(ra, ra));
    append(addi(ra, 0, 1));
    result.push_back(st(ra, announce));
  }
  result.push_back(wtrig(rb, rb));
  result.push_back(st(0, announce));
  return result;
}

// Clears the announce registers of both roles, so the same preamble suits a leader and a follower.
AsmCommands::List AsmCommands::syncPreamble() const {
  return {st(0, user_register::syncLeader), st(0, user_register::syncFollower)};
}

// Gathers the settings of a play and derives the channel and marker bits from the waveform. The
// noWave argument counts only when there is no waveform; otherwise the field keeps its default.
PlayConfig AsmCommands::buildPlayConfig(const Waveform* waveform, bool secondChannel, bool noWave,
                                        bool playNow, bool hold, std::int32_t rate,
                                        std::int32_t playMask, bool repeatChannelMask,
                                        std::int32_t digTriggerIndex) const {
  PlayConfig config;
  config.rate = rate;
  config.playMask = playMask;
  config.repeatChannelMask = repeatChannelMask;
  config.digTriggerIndex = digTriggerIndex;
  config.playNow = playNow;
  config.hold = hold;
  if (waveform == nullptr) {
    config.channelMask = 0;
    config.noWave = noWave;
    return config;
  }
  const Signal& signal = waveform->signal;
  config.channelMask = allChannelsMask(signal.channels);
  // A single-channel waveform gives mask 1, which moves to 2 for the second channel. Two channels
  // give 3, which already covers both.
  if (config.channelMask == 1 && secondChannel) config.channelMask = 2;
  if (impl_->hasPlayMarkerBits()) {
    config.markerBits = playMarkerBits(signal);
    // Marker bits from 0 to 3 lie in the first channel's pair and move up into the second's: 3
    // becomes 12.
    if (secondChannel && config.markerBits >= 0 && config.markerBits <= 3) config.markerBits *= 4;
  }
  return config;
}

// Makes a command that holds a node instead of an instruction. The node gets the command's own id,
// which ties the two together, and the callers below rely on the node being there when they fill
// in its fields.
AsmCommand AsmCommands::placeholder(NodeType type) const {
  AsmCommand result(line);
  result.node = std::make_shared<Node>(result.asmID, type);
  return result;
}

AsmCommand AsmCommands::placeholderLoad() const { return placeholder(NodeType::load); }
AsmCommand AsmCommands::placeholderBranch() const { return placeholder(NodeType::branch); }
AsmCommand AsmCommands::placeholderLoop() const { return placeholder(NodeType::loop); }
AsmCommand AsmCommands::placeholderDummyPlay() const { return placeholder(NodeType::dummyplay); }
AsmCommand AsmCommands::placeholderSync() const { return placeholder(NodeType::sync_pellaro); }

AsmCommand AsmCommands::placeholderSetVar(std::int32_t reg) const {
  AsmCommand result = placeholder(NodeType::setvar);
  result.node->indexRegister = reg;
  return result;
}

AsmCommand AsmCommands::placeholderRate(std::int32_t rate) const {
  AsmCommand result = placeholder(NodeType::rate);
  result.node->globalRate = rate;
  return result;
}

AsmCommand AsmCommands::placeholderSetPrecomp(std::int32_t flags) const {
  AsmCommand result = placeholder(NodeType::setprecomp);
  result.node->precompState = flags;
  return result;
}

AsmCommand AsmCommands::placeholderWtrig(std::uint32_t value) const {
  AsmCommand result = placeholder(NodeType::wtrig);
  result.node->wtrigValue = value;
  return result;
}

// Attaches the waveform without marking it for load, unlike the plain load, play and table
// placeholders. A null waveform is simply stored as null.
AsmCommand AsmCommands::placeholderLock(std::shared_ptr<Waveform> waveform) const {
  AsmCommand result = placeholder(NodeType::lock);
  result.node->waveform = std::move(waveform);
  return result;
}

AsmCommand AsmCommands::placeholderUnlock(std::shared_ptr<Waveform> waveform) const {
  AsmCommand result = placeholder(NodeType::unlock);
  result.node->waveform = std::move(waveform);
  return result;
}

namespace {
// Marks the waveform before the move, which leaves the local pointer empty. The mark changes the
// shared waveform itself, so it is held back when the caller is only looking; the node refers to
// the waveform in both cases.
void attachPlayedWaveform(Node& node, std::shared_ptr<Waveform> waveform, bool lookingOnly) {
  if (!waveform) return;
  if (!lookingOnly) waveform->markedForLoad = true;
  node.waveform = std::move(waveform);
}
}  // namespace

AsmCommand AsmCommands::placeholderPlainLoad(std::shared_ptr<Waveform> waveform,
                                             std::int32_t indexRegister,
                                             std::uint32_t playLength) const {
  AsmCommand result = placeholder(NodeType::plainload);
  result.node->indexRegister = indexRegister;
  result.node->playLength = playLength;
  attachPlayedWaveform(*result.node, std::move(waveform), lookingOnly);
  return result;
}

// Without a waveform the configuration is flagged as having none, because noWave is passed as
// true; placeholderTable passes false and so leaves only an empty channel mask.
AsmCommand AsmCommands::placeholderPlay(std::shared_ptr<Waveform> waveform, bool secondChannel,
                                        bool playNow, bool hold, std::int32_t rate,
                                        std::int32_t playMask, bool repeatChannelMask,
                                        std::int32_t indexRegister, std::uint32_t playLength,
                                        std::int32_t lengthRegister,
                                        std::int32_t digTriggerIndex) const {
  AsmCommand result = placeholder(NodeType::play);
  Node& node = *result.node;
  node.playConfig = buildPlayConfig(waveform.get(), secondChannel, true, playNow, hold, rate,
                                    playMask, repeatChannelMask, digTriggerIndex);
  node.indexRegister = indexRegister;
  node.playLength = playLength;
  node.lengthRegister = lengthRegister;
  // A waveform whose index is still negative also gets the packed configuration of this play. No
  // global rate is given, so an unset rate shows as bit 22. This must come before the waveform is
  // attached, as that moves the pointer away.
  if (waveform && waveform->index < 0 && !lookingOnly) {
    waveform->playConfig = playConfigWord(node.playConfig, -1);
  }
  attachPlayedWaveform(node, std::move(waveform), lookingOnly);
  return result;
}

// Never holds and uses digital trigger index 0. In contrast to placeholderPlay, the packed
// configuration is not written back to the waveform, so the settings stay in the node alone.
AsmCommand AsmCommands::placeholderTable(std::int32_t tableIndex,
                                         std::shared_ptr<Waveform> waveform, bool secondChannel,
                                         bool playNow, std::int32_t rate, std::int32_t playMask,
                                         bool repeatChannelMask, std::int32_t indexRegister,
                                         std::uint32_t playLength) const {
  AsmCommand result = placeholder(NodeType::table);
  Node& node = *result.node;
  node.playConfig = buildPlayConfig(waveform.get(), secondChannel, false, playNow, false, rate,
                                    playMask, repeatChannelMask, 0);
  node.indexRegister = indexRegister;
  node.playLength = playLength;
  node.tableIndex = tableIndex;
  attachPlayedWaveform(node, std::move(waveform), lookingOnly);
  return result;
}

}  // namespace qvn::korl
