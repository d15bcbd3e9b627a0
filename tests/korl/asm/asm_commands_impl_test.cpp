#include <gtest/gtest.h>

#include <functional>

#include "korl/asm/asm_commands_impl.hpp"
#include "korl/common/compiler_exceptions.hpp"

namespace qvn::korl {
namespace {

// What a slot made: the listing text (opcode and operands in encoding order)
// and the keep flag, or the error text.
std::string made(const std::function<AsmCommand()>& slot) {
  try {
    const AsmCommand command = slot();
    EXPECT_EQ(command.line, 9);
    EXPECT_EQ(command.scopeId, -1);
    EXPECT_EQ(command.node, nullptr);
    return command.instruction.toString() + (command.keep ? " keep" : "");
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

const SlotCase kSlots[] = {
    {"wwvfq", [](auto& s) { return s.wwvfq(9); }, "error: WWVFQ is not a valid opcode", "\twprf"},
    {"wprf", [](auto& s) { return s.wprf(9); }, "\twprf", "\t"},
    {"wvf", [](auto& s) { return s.wvf(3, 4, 100, 9); }, "\twvf R3, R4, 100", "\twvf R3, R4, 100"},
    {"wvf R0", [](auto& s) { return s.wvf(3, 0, 100, 9); }, "\twvf R3, R0, 100",
     "\twvfe R3, 100"},
    {"wvfi", [](auto& s) { return s.wvfi(3, 0, 7, 9); }, "\twvfi R3, R0, 7",
     "error: WVFI is not a valid opcode"},
    {"wvfi R4", [](auto& s) { return s.wvfi(3, 4, 7, 9); },
     "error: WVFI command without valid register", "error: WVFI is not a valid opcode"},
    {"wvfs", [](auto& s) { return s.wvfs(5, 2, 7, 9); }, "error: WVFS is not a valid opcode",
     "\twvfs 1, R2, 7"},
    {"wvfs 0", [](auto& s) { return s.wvfs(0, 2, 7, 9); }, "error: WVFS is not a valid opcode",
     "\twvfs 0, R2, 7"},
    {"wvft", [](auto& s) { return s.wvft(2, 7, 9); }, "error: WVFT is not a valid opcode",
     "\twvfet R2, 7"},
    {"brz", [](auto& s) { return s.brz(5, "L", true, 9); }, "\tbrz R5, L keep",
     "\tbrz R5, L keep"},
    {"brz R0", [](auto& s) { return s.brz(0, "L", false, 9); }, "\tbrz R0, L", "\tjmp L"},
    {"ssl", [](auto& s) { return s.ssl(7, 9); }, "\tssl R7, R7", "\tssl R7, R0"},
    {"ssr", [](auto& s) { return s.ssr(7, 9); }, "\tssr R7, R7", "\tssr R7, R0"},
    {"ldiotrig", [](auto& s) { return s.ldiotrig(4, 9); }, "\tld R4, 96", "\tld R4, 104"},
};

TEST(AsmCommandsImplTest, EverySlotOnEveryDeviceType) {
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
