/*
 * Checks the instruction set tables and the two record types built on them. The first tests hold
 * one hand-written row per mnemonic against mnemonicTable() and the lookup functions, then feed
 * those functions codes that name no instruction. The next ones fill Assembler records by hand and
 * compare toString(), including the column where a comment starts. The last covers the ids that
 * AsmCommand hands out, which count separately on each thread.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "korl/asm/asm_instruction.hpp"

namespace qvn::korl {
namespace {

struct OpcodeRow {
  const char* mnemonic;
  std::uint32_t opcode;
  int formatClass;
  int cycles;
  int registerUse;
};

// Written out from the instruction set, independent of the library's table.
const OpcodeRow kVocabulary[] = {
    {"prf", 0x10000000, 3, 1, 1},    {"wprf", 0xF0000000, 4, 1, 0},
    {"wvf", 0x20000000, 3, 1, 1},    {"wvfi", 0x30000000, 3, 1, 1},
    {"wvfs", 0x30000001, 3, 1, 1},   {"wvfe", 0xFA000000, 4, 1, 1},
    {"wvfei", 0xFB000000, 4, 1, 1},  {"wvfet", 0xFC000000, 4, 1, 1},
    {"wwvf", 0xF1000000, 4, 1, 0},   {"cwvf", 0xF2000000, 4, 1, 0},
    {"cwvfr", 0xF9000000, 4, 1, 1},  {"brz", 0xF3000000, 4, 3, 1},
    {"brnz", 0xF4000000, 4, 3, 1},   {"brgz", 0xF5000000, 4, 3, 1},
    {"addi", 0x40000000, 3, 1, 3},   {"addiu", 0x50000000, 3, 1, 3},
    {"addr", 0x60000000, 3, 1, 7},   {"subr", 0x60000001, 3, 1, 7},
    {"andi", 0x70000000, 3, 1, 3},   {"andiu", 0x80000000, 3, 1, 3},
    {"andr", 0x60000002, 3, 1, 7},   {"ori", 0x90000000, 3, 1, 3},
    {"oriu", 0xA0000000, 3, 1, 3},   {"orr", 0x60000003, 3, 1, 7},
    {"xnori", 0xB0000000, 3, 1, 3},  {"xnoriu", 0xC0000000, 3, 1, 3},
    {"xnorr", 0x60000004, 3, 1, 7},  {"ssl", 0x60000005, 3, 1, 7},
    {"ssr", 0x60000006, 3, 1, 7},    {"xorr", 0x60000007, 3, 1, 7},
    {"ld", 0xD0000000, 1, 1, 2},     {"st", 0xF6000000, 4, 1, 1},
    {"wtrig", 0xE0000000, 3, 1, 1},  {"wtrigi", 0xFD000000, 4, 1, 0},
    {"jmp", 0xFE000000, 4, 1, 0},    {"trap", 0xF7000000, 4, 1, 0},
    {"irpt", 0xF8000000, 4, 1, 0},   {"end", 0x00000000, 0, 0, 0},
    {"nop", 0x00000001, 3, 1, 0},    {"wwvfq", 0xF0000000, 4, 1, 0},
    {"sync", 0xFF000000, 4, 1, 0},
};

TEST(InstructionSetTest, EveryMnemonicHasItsOpcodeClassCyclesAndRegisterUse) {
  const auto& table = mnemonicTable();
  // Equal sizes, together with the lookup of each row below, rule out extra mnemonics as well as
  // missing ones, since no name is repeated in the rows.
  ASSERT_EQ(table.size(), std::size(kVocabulary));
  for (const OpcodeRow& row : kVocabulary) {
    SCOPED_TRACE(row.mnemonic);
    // The library keeps opcodes as signed 32-bit numbers, so 0xF0000000 is compared as -268435456.
    const auto code = static_cast<std::int32_t>(row.opcode);
    ASSERT_EQ(table.count(row.mnemonic), 1u);
    EXPECT_EQ(table.at(row.mnemonic), code);
    EXPECT_EQ(formatClass(code), row.formatClass);
    EXPECT_EQ(cycleCount(code), row.cycles);
    EXPECT_EQ(registerUse(code), row.registerUse);
    // wprf and wwvfq share 0xF0000000. The word alone can't tell them apart, so the reverse lookup
    // gives wprf for both rows.
    EXPECT_EQ(mnemonicOf(code), row.opcode == 0xF0000000 ? "wprf" : row.mnemonic);
  }
  // Plain byte order of the keys.
  EXPECT_EQ(table.begin()->first, "addi");
  EXPECT_EQ(table.rbegin()->first, "xorr");
}

// end has class 0, no cycles and register use 0 as well, so only the empty mnemonic sets these
// codes apart from it.
TEST(InstructionSetTest, PseudoOperationsHaveNoProperties) {
  for (std::int32_t code : {-1, 2, 3, 0x12345678}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(mnemonicOf(code), "");
    EXPECT_EQ(formatClass(code), 0);
    EXPECT_EQ(cycleCount(code), 0);
    EXPECT_EQ(registerUse(code), 0);
  }
}

// Leaves the operands at their defaults, which print nothing: a bare wprf record lists as the
// mnemonic alone.
Assembler record(std::int32_t code) {
  Assembler a;
  a.opcode = code;
  return a;
}

// Lead values come first, then destReg or accReg ahead of srcReg, then immediates or the label, so
// wvfs lists as 1, R2, -5. A register set to 0 prints as R0, unlike an unset one. Label
// definitions have no tab and end in a colon.
TEST(AssemblerRecordTest, ListingTextShowsOperandsInEncodingOrder) {
  Assembler addi = record(opcode::addi);
  addi.destReg = 3;
  addi.srcReg = 0;
  addi.immediates = {5};
  Assembler brz = record(opcode::brz);
  brz.srcReg = 2;
  brz.label = "loop1";
  Assembler st = record(opcode::st);
  st.srcReg = 0;
  st.immediates = {68};
  Assembler wvfs = record(opcode::wvfs);
  wvfs.leadValues = {1};
  wvfs.srcReg = 2;
  wvfs.immediates = {-5};
  Assembler ssl = record(opcode::ssl);
  ssl.accReg = 7;
  ssl.srcReg = 7;
  Assembler label = record(opcode::labelDefinition);
  label.label = "start3";
  Assembler message = record(opcode::message);
  message.label = "ewrong";
  const std::vector<std::pair<Assembler, std::string>> cases{
      {addi, "\taddi R3, R0, 5"},   {brz, "\tbrz R2, loop1"},
      {st, "\tst R0, 68"},          {record(opcode::wprf), "\twprf"},
      {record(opcode::end), "\tend"}, {wvfs, "\twvfs 1, R2, -5"},
      {ssl, "\tssl R7, R7"},        {label, "start3:"},
      {message, "\t ewrong"},       {record(opcode::placeholder), "\t"},
  };
  for (const auto& [instruction, text] : cases) EXPECT_EQ(instruction.toString(), text);
}

TEST(AssemblerRecordTest, CommentStartsAtColumn25AndLongTextIsNotCut) {
  Assembler end = record(opcode::end);
  end.comment = "abc";
  // A tab and "end" pad to 25 characters.
  EXPECT_EQ(end.toString(), "\tend" + std::string(21, ' ') + "// abc");
  Assembler addi = record(opcode::addi);
  addi.destReg = 12;
  addi.srcReg = 13;
  addi.immediates = {-524287};
  addi.comment = std::string(40, 'c');
  // The instruction text is 23 characters long here, so two spaces fill it to 25. The two values
  // below make it 25 and 26 long, and the comment then follows with no space.
  EXPECT_EQ(addi.toString(), "\taddi R12, R13, -524287  // " + std::string(40, 'c'));
  addi.immediates = {-52428700};
  EXPECT_EQ(addi.toString(), "\taddi R12, R13, -52428700// " + std::string(40, 'c'));
  addi.immediates = {-524287000};
  EXPECT_EQ(addi.toString(), "\taddi R12, R13, -524287000// " + std::string(40, 'c'));
}

TEST(AsmCommandTest, IdsCountPerThreadAndCopiesKeepThem) {
  const AsmCommand first(7);
  const AsmCommand second(record(opcode::nop), 8, true);
  // Checks just the difference, since other tests may have used up ids on this thread. No other
  // AsmCommand may be constructed between the two.
  EXPECT_EQ(second.asmID, first.asmID + 1);
  EXPECT_EQ(first.instruction.opcode, opcode::placeholder);
  EXPECT_EQ(first.scopeId, -1);
  EXPECT_FALSE(first.keep);
  EXPECT_TRUE(second.keep);
  EXPECT_EQ(second.line, 8);
  const AsmCommand copy = second;
  EXPECT_EQ(copy.asmID, second.asmID);

  // Two threads each number their own commands without a gap or a repeat.
  auto numbers = [] {
    std::vector<std::int32_t> ids;
    for (int i = 0; i < 1000; ++i) ids.push_back(AsmCommand(0).asmID);
    return ids;
  };
  // Each thread fills its own vector and both are joined before the vectors are read, so no lock
  // is needed. With one counter for both threads, at least one of them wouldn't start at 0.
  std::vector<std::int32_t> a, b;
  std::thread ta([&] { a = numbers(); });
  std::thread tb([&] { b = numbers(); });
  ta.join();
  tb.join();
  for (const auto* ids : {&a, &b}) {
    EXPECT_EQ(ids->front(), 0);  // a new thread counts from 0
    EXPECT_EQ(std::set<std::int32_t>(ids->begin(), ids->end()).size(), 1000u);
    for (std::size_t i = 1; i < ids->size(); ++i) EXPECT_EQ((*ids)[i], (*ids)[i - 1] + 1);
  }
}

}  // namespace
}  // namespace qvn::korl
