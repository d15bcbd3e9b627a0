#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "korl/asm/asm_instruction.hpp"
#include "korl/common/device_constants.hpp"

namespace qvn::korl {

// The assembler's form of one instruction or operand.
struct AsmExpression {
  enum Kind : std::int32_t { kInstruction = 0, kRegister = 1, kLabel = 2, kValue = 3 };

  std::int32_t kind = kInstruction;
  std::string name;
  std::int32_t opcode = opcode::placeholder;
  // Register number or value.
  std::int32_t value = 0;
  std::vector<std::shared_ptr<AsmExpression>> operands;
};

// Label names to word addresses, in definition order; a name defined twice
// is an error and resolves to its first address.
struct LabelTable {
  struct Label {
    std::int32_t address;
    std::string name;
  };

  void define(const std::string& name, std::int32_t address, std::uint64_t position);
  // The first address of the name, or nullptr.
  const std::int32_t* find(const std::string& name) const;

  std::uint8_t error = 0;
  std::function<void(std::uint64_t position, const std::string& text)> onError;
  std::vector<Label> labels;

 private:
  std::unordered_map<std::string, std::int32_t> first_;
};

class AWGAssemblerImpl {
 public:
  struct Error {
    std::uint64_t position;
    std::string text;
  };

  explicit AWGAssemblerImpl(const DeviceConstants& constants) : constants_(constants) {}

  // Words for the records; false when any check failed (the words are then
  // incomplete: one per instruction, 0 or the bare opcode where one failed).
  bool assembleAsmList(const std::vector<Assembler>& records);
  std::uint32_t encode(const AsmExpression& instruction);

  // A copy: the assembler may outlive the caller's record.
  const DeviceConstants constants_;
  std::vector<std::uint32_t> words;
  // 1-based index of the record being worked on; errors carry it.
  std::uint64_t position = 0;
  // One line per instruction, in word order; kept across assemblies.
  std::vector<std::string> listing;
  // Kept across assemblies.
  std::vector<Error> errors;
  LabelTable labels;

 private:
  void report(const std::string& text);
  std::uint32_t registerOperand(const AsmExpression& instruction, std::size_t k);
  std::uint32_t valueOperand(const AsmExpression& instruction, std::size_t k, unsigned width);
  std::uint32_t registerThenValue(const AsmExpression& instruction, unsigned registerShift);
};

// Turns the non-placeholder records of one program into the core's machine
// words. One object serves one program, on one thread.
class AWGAssembler {
 public:
  explicit AWGAssembler(const DeviceConstants& constants);
  ~AWGAssembler();
  AWGAssembler(const AWGAssembler&) = delete;
  AWGAssembler& operator=(const AWGAssembler&) = delete;

  // Labels become word addresses and a final "end" word is added unless the
  // program ends with one. On any error the error text goes to standard
  // output and QVAWGCompilerException "Syntax error while assembling machine
  // code" is thrown; every error of the run is in errorText.
  void assemble(const std::vector<Assembler>& records);
  const std::vector<std::uint32_t>& words() const;
  // "Assembler Error (line: <position>): <text>\n" per error.
  std::string errorText() const;
  // The machine-code listing on standard output, addresses from start.
  void printListing(std::uint32_t start) const;

 private:
  std::unique_ptr<AWGAssemblerImpl> impl_;
};

}  // namespace qvn::korl
