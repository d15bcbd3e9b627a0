/*
 * Exposes what the compiler's members hold after a compile, as flat word vectors, timing JSON and
 * a readable command listing, and passes a cancel callback on to the waveform generator. The
 * getters only read state and return their results by value.
 */
#include <iomanip>
#include <iostream>

#include "korl/builtins/custom_functions.hpp"
#include "korl/eval/compiler.hpp"
#include "korl/waves/waveform_generator.hpp"

namespace qvn::korl {

std::vector<std::uint32_t> Compiler::getLineTable(std::int32_t base) const {
  std::vector<std::uint32_t> table;
  std::uint32_t index = 0;
  std::uint32_t listingLine = 1;
  for (const AsmCommand& command : commands) {
    const std::int32_t op = command.instruction.opcode;
    if (op == opcode::placeholder) continue;
    // A label occupies a listing line but no instruction index, so only the line counter moves.
    if (op == opcode::labelDefinition) {
      ++listingLine;
      continue;
    }
    table.insert(table.end(), {static_cast<std::uint32_t>(base) + index, index, listingLine,
                               static_cast<std::uint32_t>(command.line)});
    ++index;
    ++listingLine;
  }
  return table;
}

std::vector<std::uint32_t> Compiler::getNodeWords() const { return customFunctions->usedNodes; }

std::vector<std::uint32_t> Compiler::getChannelInfo() const {
  return {channelWord, channelFlag ? 1u : 0u};
}

std::string Compiler::getTimingJson() const {
  return config.timingAnalysis ? flowGraph.toJson(false) : std::string();
}

void Compiler::setCancelCallback(const std::shared_ptr<CancelCallback>& callback) {
  cancelCallback = callback;
  waveformGenerator->cancelCallback = callback;
}

void Compiler::printCommandListing(const Commands& list, bool showPlaceholders) const {
  printCommandListing(list, showPlaceholders, std::cout);
}

void Compiler::printCommandListing(const Commands& list, bool showPlaceholders,
                                   std::ostream& out) const {
  // The caller's stream may be set to hex, so its flags are saved, decimal is forced, and they are
  // restored at the end.
  const std::ios_base::fmtflags flags = out.flags();
  out << std::dec;
  for (const AsmCommand& command : list) {
    out << std::setw(3) << static_cast<std::uint32_t>(command.line) << " (" << std::setw(3)
        << static_cast<std::uint32_t>(command.asmID) << "): ";
    if (command.instruction.opcode != opcode::placeholder) {
      out << command.instruction.toString() << "\n";
    } else if (!showPlaceholders) {
      // The line and asmID prefix is already written, so a hidden placeholder still takes up one
      // line.
      out << "\n";
    } else if (command.node) {
      out << "// placeholder: " << command.node->toString() << "\n";
    } else {
      out << "// <empty command>\n";
    }
  }
  out.flags(flags);
}

}  // namespace qvn::korl
