#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "korl/asm/asm_instruction.hpp"

namespace qvn::korl::testing {

// A command with any fields, also ones the builders refuse (missing or
// out-of-range registers), for the back end's passes.
inline AsmCommand makeCommand(std::int32_t code, std::int32_t dest, std::int32_t acc,
                              std::int32_t src, std::vector<std::int32_t> immediates = {},
                              std::string label = {}, std::int32_t line = 1) {
  Assembler instruction;
  instruction.opcode = code;
  instruction.destReg = dest;
  instruction.accReg = acc;
  instruction.srcReg = src;
  instruction.immediates = std::move(immediates);
  instruction.label = std::move(label);
  return AsmCommand(std::move(instruction), line, false);
}

}  // namespace qvn::korl::testing
