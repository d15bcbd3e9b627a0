/*
 * Turns instruction records into 32-bit machine words in two passes. assembleAsmList first walks
 * the records, giving each label the index of the instruction that follows it and building an
 * operand list for each of the others, then encodes those lists, so a jump may name a label
 * defined further down. The encoders don't stop at a bad operand: they report it through
 * labels.onError, return a filler word and go on, and the error flag decides the result at the
 * end. AWGAssembler turns a failure into an exception and prints words, instruction lines and
 * labels side by side.
 */
#include "korl/asm/awg_assembler.hpp"

#include <cstdio>
#include <iostream>

#include "foundation/exception.hpp"
#include "korl/common/error_messages.hpp"

namespace qvn::korl {

namespace {

constexpr int kNoRegister = 3;
constexpr int kTooFewArguments = 4;
constexpr int kOutOfRange = 5;
constexpr int kRegisterOperationArity = 6;
constexpr int kWrongArgumentCount = 7;
constexpr int kExpectedRegister = 8;
constexpr int kExpectedValue = 9;
constexpr int kNoUserRegister = 10;
constexpr int kLabelNotFound = 117;

std::shared_ptr<AsmExpression> operand(AsmExpression::Kind kind, std::int32_t value,
                                       std::string name = {}) {
  auto result = std::make_shared<AsmExpression>();
  result->kind = kind;
  result->value = value;
  result->name = std::move(name);
  return result;
}

// The index in operands is what encode goes by, so absent registers (-1) are left out rather than
// stored, while R0 counts as present. A record with destReg 2, srcReg 5 and immediate 7 becomes
// R2, R5, 7: three operands.
std::shared_ptr<AsmExpression> expressionOf(const Assembler& record) {
  auto result = std::make_shared<AsmExpression>();
  result->opcode = record.opcode;
  auto& operands = result->operands;
  for (std::int32_t v : record.leadValues.get()) operands.push_back(operand(AsmExpression::kValue, v));
  for (std::int32_t r : {record.destReg, record.accReg, record.srcReg}) {
    if (r >= 0) operands.push_back(operand(AsmExpression::kRegister, r));
  }
  for (std::int32_t v : record.immediates) operands.push_back(operand(AsmExpression::kValue, v));
  if (!record.label.empty()) operands.push_back(operand(AsmExpression::kLabel, 0, record.label));
  return result;
}

// Register operations that combine two registers ("ssl" and "ssr" name one
// register twice or pair it with R0 and are exempt).
bool isTwoRegisterOperation(std::int32_t code) {
  return (code >= opcode::addr && code <= opcode::xnorr) || code == opcode::xorr;
}

std::uint32_t bits(std::int32_t code) { return static_cast<std::uint32_t>(code); }

std::string hex8(std::uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "%08llx", static_cast<unsigned long long>(v));
  return text;
}

}  // namespace

void LabelTable::define(const std::string& name, std::int32_t address, std::uint64_t position) {
  // emplace keeps an entry that is already there, which is what makes a repeated name resolve to
  // its first address. The repeat is still appended to labels.
  if (!first_.emplace(name, address).second && onError) {
    onError(position, "label " + name + " defined more than once\n");
  }
  labels.push_back({address, name});
}

const std::int32_t* LabelTable::find(const std::string& name) const {
  auto it = first_.find(name);
  return it == first_.end() ? nullptr : &it->second;
}

void AWGAssemblerImpl::report(const std::string& text) {
  // Needs the handler that assembleAsmList installs; calling an empty std::function throws
  // std::bad_function_call.
  labels.onError(position, text);
}

bool AWGAssemblerImpl::assembleAsmList(const std::vector<Assembler>& records) {
  labels = LabelTable();
  // The handler captures this, so the object must stay where it is while its labels are in use;
  // AWGAssembler keeps it behind a pointer. The fresh table above also drops the error flag and
  // the addresses of an earlier run.
  labels.onError = [this](std::uint64_t at, const std::string& text) {
    errors.push_back({at, text});
    labels.error = 1;
  };
  position = 0;
  std::int32_t instructionCount = 0;
  std::vector<std::pair<std::shared_ptr<AsmExpression>, std::uint64_t>> expressions;
  for (const Assembler& record : records) {
    ++position;
    if (record.opcode == opcode::labelDefinition) {
      // A label takes up no word. With the records a:, addi, b:, jmp the addresses are a = 0 and b
      // = 1, although b is the third record and would be reported at position 3.
      labels.define(record.label, instructionCount, position);
      continue;
    }
    expressions.emplace_back(expressionOf(record), position);
    listing.push_back(record.toString());
    ++instructionCount;
  }
  words.clear();
  words.reserve(expressions.size() + 1);
  for (const auto& [expression, at] : expressions) {
    position = at;
    words.push_back(encode(*expression));
  }
  if (labels.error) return false;
  // The end opcode encodes to 0, so a program that finishes with it isn't given a second one. An
  // empty program stays without words.
  if (!words.empty() && words.back() != 0) words.push_back(0);
  return true;
}

std::uint32_t AWGAssemblerImpl::registerOperand(const AsmExpression& instruction, std::size_t k) {
  const AsmExpression& op = *instruction.operands.at(k);
  if (op.kind != AsmExpression::kRegister) {
    report(ErrorMessages::format(kExpectedRegister));
    return 0;
  }
  if (op.value < 0 || static_cast<std::uint64_t>(op.value) >= constants_.registerCount) {
    report(ErrorMessages::format(kNoRegister));
    return 0;
  }
  return static_cast<std::uint32_t>(op.value);
}

std::uint32_t AWGAssemblerImpl::valueOperand(const AsmExpression& instruction, std::size_t k,
                                             unsigned width) {
  const AsmExpression& op = *instruction.operands.at(k);
  // width must stay below 32 for the shift to be defined; the encoders use 1, 5, 20 and 24.
  const std::uint32_t mask = (std::uint32_t{1} << width) - 1;
  switch (op.kind) {
    // In a field of 20 bits 0xFFFFF is the largest value accepted and 0x100000 is an error, while
    // -1 passes the comparison and is stored as 0xFFFFF.
    case AsmExpression::kValue:
      // Negative values are two's complement, truncated to the field.
      if (op.value <= static_cast<std::int64_t>(mask)) return bits(op.value) & mask;
      report(ErrorMessages::format(kOutOfRange, op.value, width));
      return 0;
    case AsmExpression::kLabel:
      if (const std::int32_t* address = labels.find(op.name)) return bits(*address) & mask;
      report(ErrorMessages::format(kLabelNotFound, op.name));
      return 0;
    default:
      report(ErrorMessages::format(kExpectedValue));
      return 0;
  }
}

std::uint32_t AWGAssemblerImpl::encode(const AsmExpression& instruction) {
  const std::int32_t code = instruction.opcode;
  // Yields the same word as end, so placeholders have to be dropped before the records get here.
  if (code == opcode::placeholder) return 0;
  const std::int32_t format = formatClass(code);
  const std::size_t n = instruction.operands.size();
  const std::string& mnemonic = mnemonicOf(code);
  switch (format) {
    // A message ends up here too: its text counts as one operand, so it is reported instead of
    // encoded.
    case 0:
      if (n == 0) return bits(code);
      report(ErrorMessages::format(kWrongArgumentCount, mnemonic, 0, 0));
      return 0;
    case 1:
      if (n < 2) {
        report(ErrorMessages::format(kWrongArgumentCount, mnemonic, 1, 2));
        return 0;
      }
      return registerThenValue(instruction, 24);
    case 3: {
      // The opcode value 1 is no word pattern; the word written is addi with every field 0, which
      // adds 0 to R0.
      if (code == opcode::nop) return 0x40000000;
      if (n < 2) {
        report(ErrorMessages::format(kTooFewArguments, mnemonic, 3, 2, n));
        return 0;
      }
      if (isTwoRegisterOperation(code) && n != 2) {
        report(ErrorMessages::format(kRegisterOperationArity));
      }
      if (n != 3) {
        // For subr with R2 and R5 the fields give 0x60000001 | 0x02000000 | 0x00500000 =
        // 0x62500001. The first register is fetched in a statement of its own because C++ doesn't
        // fix the order in which the operands of | are evaluated, and errors should come out in
        // operand order.
        const std::uint32_t first = registerOperand(instruction, 0) << 24;
        return bits(code) | first | registerOperand(instruction, 1) << 20;
      }
      // "wvfs" holds its flag in bit 24 and so loses the opcode's low bit.
      std::uint32_t word = code == opcode::wvfs
                               ? (valueOperand(instruction, 0, 1) | 0x30) << 24
                               : bits(code) | registerOperand(instruction, 0) << 24;
      // A wvfs with flag 1 arrives here as (1 | 0x30) << 24 = 0x31000000, with flag 0 as
      // 0x30000000.
      word |= registerOperand(instruction, 1) << 20;
      return word | valueOperand(instruction, 2, 20);
    }
    default:
      break;
  }
  if (n == 0) {
    switch (code) {
      case opcode::wprf:
      case opcode::wwvf:
      case opcode::trap:
      case opcode::irpt:
      case opcode::sync:
        return bits(code);
      default:
        report(ErrorMessages::format(kTooFewArguments, mnemonic, 4, 1, 0));
        return 0;
    }
  }
  if (n == 1) {
    switch (code) {
      case opcode::cwvf:
        return bits(code) | valueOperand(instruction, 0, 24);
      case opcode::st:
      case opcode::cwvfr:
        return bits(code) | registerOperand(instruction, 0) << 20;
      case opcode::wtrigi:
        return bits(code) | valueOperand(instruction, 0, 5);
      case opcode::jmp:
        return bits(code) | valueOperand(instruction, 0, 20);
      default:
        report(ErrorMessages::format(kWrongArgumentCount, mnemonic, 4, 2));
        return 0;
    }
  }
  if (n > 2) {
    report(ErrorMessages::format(kWrongArgumentCount, mnemonic, 4, 2));
    return bits(code);
  }
  if (code == opcode::st) {
    std::uint32_t word = bits(opcode::st) | registerOperand(instruction, 0) << 20;
    const std::uint32_t address = valueOperand(instruction, 1, 20);
    if (address < constants_.userRegisterLimit) return word | address;
    report(ErrorMessages::format(kNoUserRegister, constants_.userRegisterLimit));
    return word;
  }
  // brz on R3 to a label at address 5 gives 0xF3000000 | 0x00300000 | 5 = 0xF3300005.
  return registerThenValue(instruction, 20);
}

// The operands are read in order so that their errors are reported in order.
std::uint32_t AWGAssemblerImpl::registerThenValue(const AsmExpression& instruction,
                                                  unsigned registerShift) {
  const std::uint32_t word = bits(instruction.opcode) | registerOperand(instruction, 0)
                                                           << registerShift;
  return word | valueOperand(instruction, 1, 20);
}

AWGAssembler::AWGAssembler(const DeviceConstants& constants)
    : impl_(std::make_unique<AWGAssemblerImpl>(constants)) {}

AWGAssembler::~AWGAssembler() = default;

void AWGAssembler::assemble(const std::vector<Assembler>& records) {
  // The details are printed before the throw because the exception carries only the general
  // message.
  if (impl_->assembleAsmList(records)) return;
  std::cout << errorText() << "\n";
  BOOST_THROW_EXCEPTION(QVAWGCompilerException("Syntax error while assembling machine code"));
}

const std::vector<std::uint32_t>& AWGAssembler::words() const { return impl_->words; }

std::string AWGAssembler::errorText() const {
  std::string text;
  for (const auto& error : impl_->errors) {
    text += "Assembler Error (line: " + std::to_string(error.position) + "): " + error.text + "\n";
  }
  return text;
}

// Line i belongs to word i, as both are added once per instruction. A new run clears the words but
// not the listing, so the pairing relies on one object serving one program.
void AWGAssembler::printListing(std::uint32_t start) const {
  const auto& words = impl_->words;
  const auto& lines = impl_->listing;
  // The first label defined at each address.
  std::unordered_map<std::int32_t, const std::string*> labelAt;
  for (const auto& label : impl_->labels.labels) labelAt.emplace(label.address, &label.name);
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // Label addresses count from the program's own beginning, so the lookup uses i; only the
    // printed address is shifted. With start 0x100, word 2 shows as 00000102.
    auto label = labelAt.find(static_cast<std::int32_t>(i));
    if (label != labelAt.end()) out += *label->second + "\n";
    const std::string prefix = hex8(i + start) + ": " + hex8(words[i]) + " ";
    if (i < lines.size()) {
      out += prefix + lines[i] + "\n";
    } else if (words[i] == 0) {
      out += prefix + "\tend\n";
    }
  }
  std::cout << out;
}

}  // namespace qvn::korl
