/*
 * Checks which instruction a command selector makes for a given call, by device type. Each table
 * row holds one call and two expected texts, and the test runs all rows against a selector made
 * for each type. The result, be it a command or a resource error, is flattened into one string, so
 * a single comparison covers opcode choice, operand order, keep flag and machine word.
 */
#include <gtest/gtest.h>

#include <functional>

#include "korl/asm/asm_commands_impl.hpp"
#include "korl/asm/awg_assembler.hpp"
#include "korl/common/compiler_exceptions.hpp"

namespace qvn::korl {
namespace {

// The machine word of an instruction followed by the label "L" (address 1).
std::string wordOf(const Assembler& instruction) {
  // A placeholder gets no word, so the row that expects one ends after the bare tab of its
  // listing.
  if (instruction.opcode == opcode::placeholder) return "";
  Assembler label;
  label.opcode = opcode::labelDefinition;
  label.label = "L";
  // The plxli constants serve for instructions of all types here, so a difference between the two
  // columns comes from the selector, not from the assembler's setup.
  AWGAssembler assembler(getDeviceConstants(AwgDeviceType::plxli));
  // The label must be defined for branches to resolve; after one instruction it has address 1, as
  // in the low digits of f3500001 for brz R5, L.
  assembler.assemble({instruction, label});
  char text[16];
  std::snprintf(text, sizeof text, " = %08x", assembler.words().at(0));
  return text;
}

// What a slot made: the listing text (opcode and operands in encoding order),
// the keep flag and the word, or the error text.
std::string made(const std::function<AsmCommand()>& slot) {
  try {
    const AsmCommand command = slot();
    // The table's calls all pass 9 as their last argument; a new row must do the same.
    EXPECT_EQ(command.line, 9);
    EXPECT_EQ(command.scopeId, -1);
    EXPECT_EQ(command.node, nullptr);
    return command.instruction.toString() + (command.keep ? " keep" : "") +
           wordOf(command.instruction);
  } catch (const ResourcesException& e) {
    return std::string("error: ") + e.what();
  }
}

struct SlotCase {
  const char* name;
  std::function<AsmCommand(const AsmCommandsImpl&)> call;
  const char* pellaro;
  const char* vandor;
};

// Operands can decide the opcode: with second register 0, wvf becomes wvfe R3, 100 in the vandor
// column, and brz on R0 becomes jmp. The two wvfs rows show a first argument of 5 encoded as 1 and
// 0 as 0.
const SlotCase kSlots[] = {
    {"wwvfq", [](auto& s) { return s.wwvfq(9); }, "error: WWVFQ is not a valid opcode", "\twprf = f0000000"},
    {"wprf", [](auto& s) { return s.wprf(9); }, "\twprf = f0000000", "\t"},
    {"wvf", [](auto& s) { return s.wvf(3, 4, 100, 9); }, "\twvf R3, R4, 100 = 23400064",
     "\twvf R3, R4, 100 = 23400064"},
    {"wvf R0", [](auto& s) { return s.wvf(3, 0, 100, 9); }, "\twvf R3, R0, 100 = 23000064",
     "\twvfe R3, 100 = fa300064"},
    {"wvfi", [](auto& s) { return s.wvfi(3, 0, 7, 9); }, "\twvfi R3, R0, 7 = 33000007",
     "error: WVFI is not a valid opcode"},
    {"wvfi R4", [](auto& s) { return s.wvfi(3, 4, 7, 9); },
     "error: WVFI command without valid register", "error: WVFI is not a valid opcode"},
    {"wvfs", [](auto& s) { return s.wvfs(5, 2, 7, 9); }, "error: WVFS is not a valid opcode",
     "\twvfs 1, R2, 7 = 31200007"},
    {"wvfs 0", [](auto& s) { return s.wvfs(0, 2, 7, 9); }, "error: WVFS is not a valid opcode",
     "\twvfs 0, R2, 7 = 30200007"},
    {"wvft", [](auto& s) { return s.wvft(2, 7, 9); }, "error: WVFT is not a valid opcode",
     "\twvfet R2, 7 = fc200007"},
    {"brz", [](auto& s) { return s.brz(5, "L", true, 9); }, "\tbrz R5, L keep = f3500001",
     "\tbrz R5, L keep = f3500001"},
    {"brz R0", [](auto& s) { return s.brz(0, "L", false, 9); }, "\tbrz R0, L = f3000001",
     "\tjmp L = fe000001"},
    {"ssl", [](auto& s) { return s.ssl(7, 9); }, "\tssl R7, R7 = 67700005",
     "\tssl R7, R0 = 67000005"},
    {"ssr", [](auto& s) { return s.ssr(7, 9); }, "\tssr R7, R7 = 67700006",
     "\tssr R7, R0 = 67000006"},
    {"ldiotrig", [](auto& s) { return s.ldiotrig(4, 9); }, "\tld R4, 96 = d4000060",
     "\tld R4, 104 = d4000068"},
};

TEST(AsmCommandsImplTest, EverySlotOnEveryDeviceType) {
  // The flag picks the expected column and is also the expected hasPlayMarkerBits. The number 64
  // and none must give the same results as plxli.
  const std::pair<AwgDeviceType, bool> kinds[] = {
      {AwgDeviceType::plxli, false}, {AwgDeviceType::norax, true},
      {AwgDeviceType::plxqa, false}, {AwgDeviceType::wmbqa, true},
      {AwgDeviceType::wmbsg, true},  {AwgDeviceType::wmbqc, true},
      {static_cast<AwgDeviceType>(64), false}, {AwgDeviceType::none, false},
  };
  for (const auto& [type, vandor] : kinds) {
    const auto selector = makeAsmCommandsImpl(type);
    EXPECT_EQ(selector->hasPlayMarkerBits(), vandor) << type;
    for (const SlotCase& slot : kSlots) {
      SCOPED_TRACE(std::string(slot.name) + " on type " + std::to_string(type));
      EXPECT_EQ(made([&] { return slot.call(*selector); }), vandor ? slot.vandor : slot.pellaro);
    }
  }
}

}  // namespace
}  // namespace qvn::korl
