/*
 * Builds the single commands whose opcode, register fields or load address depend on the core
 * kind. The helpers in the unnamed namespace fill an instruction record, and the two classes
 * choose which helper, opcode and registers to use, or refuse the instruction by throwing.
 * makeAsmCommandsImpl picks the class from the device type. The classes hold no state, but each
 * command made takes the next asmID of the calling thread, so the order of calls decides the
 * numbering.
 */
#include "korl/asm/asm_commands_impl.hpp"

#include "korl/common/compiler_exceptions.hpp"
#include "korl/common/error_messages.hpp"

namespace qvn::korl {

namespace {

// Template numbers for ErrorMessages::format, which is given the mnemonic to fill in; they must
// stay in step with that table.
constexpr int kMissingRegisterMessage = 0;
constexpr int kInvalidOpcodeMessage = 11;

// Being [[noreturn]], it can end a function that returns AsmCommand without a return statement. It
// throws before a command is built, so a refused call uses up no asmID.
[[noreturn]] void refuse(const char* mnemonic) {
  throw ResourcesException(ErrorMessages::format(kInvalidOpcodeMessage, mnemonic));
}

// Fields not set here keep the defaults of Assembler, so each caller fills in just the operands
// its opcode takes.
AsmCommand command(std::int32_t code, std::int32_t line, bool keep = false) {
  Assembler instruction;
  instruction.opcode = code;
  return AsmCommand(std::move(instruction), line, keep);
}

// For opcodes with one register: it goes into srcReg, whereas play() puts the same argument into
// accReg.
AsmCommand withSource(std::int32_t code, std::int32_t src, std::int32_t imm,
                      std::int32_t line) {
  AsmCommand result = command(code, line);
  result.instruction.srcReg = src;
  result.instruction.immediates = {imm};
  return result;
}

// toString prints accReg before srcReg, so reg 3, offsetReg 4 and imm 16 with the wvf opcode are
// listed as "wvf R3, R4, 16".
AsmCommand play(std::int32_t code, std::int32_t reg, std::int32_t offsetReg, std::int32_t imm,
                std::int32_t line) {
  AsmCommand result = command(code, line);
  result.instruction.accReg = reg;
  result.instruction.srcReg = offsetReg;
  result.instruction.immediates = {imm};
  return result;
}

AsmCommand branchOn(std::int32_t reg, const std::string& label, bool keep, std::int32_t line) {
  AsmCommand result = command(opcode::brz, line, keep);
  result.instruction.srcReg = reg;
  result.instruction.label = label;
  return result;
}

// The kinds differ only in src: for a shift of R5, Pellaro passes 5 again and Vandor passes 0.
AsmCommand shift(std::int32_t code, std::int32_t reg, std::int32_t src, std::int32_t line) {
  AsmCommand result = command(code, line);
  result.instruction.accReg = reg;
  result.instruction.srcReg = src;
  return result;
}

AsmCommand load(std::int32_t reg, std::int32_t address, std::int32_t line) {
  AsmCommand result = command(opcode::ld, line);
  result.instruction.destReg = reg;
  result.instruction.immediates = {address};
  return result;
}

}  // namespace

bool AsmCommandsImplPellaro::hasPlayMarkerBits() const { return false; }

AsmCommand AsmCommandsImplPellaro::wwvfq(std::int32_t) const { refuse("WWVFQ"); }

AsmCommand AsmCommandsImplPellaro::wprf(std::int32_t line) const {
  return command(opcode::wprf, line);
}

AsmCommand AsmCommandsImplPellaro::wvf(std::int32_t reg, std::int32_t offsetReg, std::int32_t imm,
                                       std::int32_t line) const {
  return play(opcode::wvf, reg, offsetReg, imm, line);
}

AsmCommand AsmCommandsImplPellaro::wvfi(std::int32_t reg, std::int32_t offsetReg,
                                        std::int32_t imm, std::int32_t line) const {
  // The test is for R0 itself, so -1 is refused as well as 5. Past this point the offset is known
  // to be 0, which is why play() gets a literal.
  if (offsetReg != 0) {
    throw ResourcesException(ErrorMessages::format(kMissingRegisterMessage, "WVFI"));
  }
  return play(opcode::wvfi, reg, 0, imm, line);
}

AsmCommand AsmCommandsImplPellaro::wvfs(std::int32_t, std::int32_t, std::int32_t,
                                        std::int32_t) const {
  refuse("WVFS");
}

AsmCommand AsmCommandsImplPellaro::wvft(std::int32_t, std::int32_t, std::int32_t) const {
  refuse("WVFT");
}

AsmCommand AsmCommandsImplPellaro::brz(std::int32_t reg, const std::string& label, bool keep,
                                       std::int32_t line) const {
  // R0 gets no special case on this kind: a branch on it stays a brz.
  return branchOn(reg, label, keep, line);
}

AsmCommand AsmCommandsImplPellaro::ssl(std::int32_t reg, std::int32_t line) const {
  return shift(opcode::ssl, reg, reg, line);
}

AsmCommand AsmCommandsImplPellaro::ssr(std::int32_t reg, std::int32_t line) const {
  return shift(opcode::ssr, reg, reg, line);
}

AsmCommand AsmCommandsImplPellaro::ldiotrig(std::int32_t reg, std::int32_t line) const {
  return load(reg, user_register::dioTriggeredPellaro, line);
}

bool AsmCommandsImplVandor::hasPlayMarkerBits() const { return true; }

AsmCommand AsmCommandsImplVandor::wwvfq(std::int32_t line) const {
  // "wwvfq" and "wprf" are two names of one opcode, so a listing shows this command as "wprf".
  return command(opcode::wprf, line);
}

// Still takes a line and an asmID, so callers get one command on either kind.
AsmCommand AsmCommandsImplVandor::wprf(std::int32_t line) const { return AsmCommand(line); }

AsmCommand AsmCommandsImplVandor::wvf(std::int32_t reg, std::int32_t offsetReg, std::int32_t imm,
                                      std::int32_t line) const {
  // With offset 4, reg 3 lands in accReg and 4 in srcReg; with offset 0, reg 3 moves to srcReg of
  // a wvfe and no offset is stored. A -1 would count as an offset here, so register checks belong
  // before this call.
  if (offsetReg != 0) return play(opcode::wvf, reg, offsetReg, imm, line);
  return withSource(opcode::wvfe, reg, imm, line);
}

AsmCommand AsmCommandsImplVandor::wvfi(std::int32_t, std::int32_t, std::int32_t,
                                       std::int32_t) const {
  refuse("WVFI");
}

AsmCommand AsmCommandsImplVandor::wvfs(std::int32_t flag, std::int32_t reg, std::int32_t imm,
                                       std::int32_t line) const {
  AsmCommand result = withSource(opcode::wvfs, reg, imm, line);
  // Folds the flag to one bit: 0 stays 0, while 1 and -3 both become 1.
  result.instruction.leadValues = {flag != 0 ? 1 : 0};
  return result;
}

AsmCommand AsmCommandsImplVandor::wvft(std::int32_t reg, std::int32_t imm,
                                       std::int32_t line) const {
  return withSource(opcode::wvfet, reg, imm, line);
}

AsmCommand AsmCommandsImplVandor::brz(std::int32_t reg, const std::string& label, bool keep,
                                      std::int32_t line) const {
  // A jmp tests nothing, so it carries the label and no register; keep is passed on in both forms.
  if (reg != 0) return branchOn(reg, label, keep, line);
  AsmCommand result = command(opcode::jmp, line, keep);
  result.instruction.label = label;
  return result;
}

AsmCommand AsmCommandsImplVandor::ssl(std::int32_t reg, std::int32_t line) const {
  return shift(opcode::ssl, reg, 0, line);
}

AsmCommand AsmCommandsImplVandor::ssr(std::int32_t reg, std::int32_t line) const {
  return shift(opcode::ssr, reg, 0, line);
}

AsmCommand AsmCommandsImplVandor::ldiotrig(std::int32_t reg, std::int32_t line) const {
  return load(reg, user_register::dioTriggeredVandor, line);
}

std::unique_ptr<AsmCommandsImpl> makeAsmCommandsImpl(AwgDeviceType type) {
  switch (type) {
    case AwgDeviceType::norax:
    case AwgDeviceType::wmbqa:
    case AwgDeviceType::wmbsg:
    case AwgDeviceType::wmbqc:
      return std::make_unique<AsmCommandsImplVandor>();
    // Also catches device types added later, so a new one with Vandor cores needs its own case
    // above.
    default:
      return std::make_unique<AsmCommandsImplPellaro>();
  }
}

}  // namespace qvn::korl
