/*
 * Checks how AWGAssembler turns records into 32-bit words, reports errors and prints a listing.
 * run() assembles a program and returns either the words in hex or the exception's text followed
 * by the assembler's error text, and checks on the way what went to standard output.
 * CapturedOutput redirects that output for as long as it lives. An assembler still holds its words
 * and error text after a run, so the table tests replace it before each case.
 */
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include <boost/exception/get_error_info.hpp>

#include "foundation/exception.hpp"
#include "korl/asm/awg_assembler.hpp"

namespace qvn::korl {
namespace {

// Collects what the code under test writes to standard output.
class CapturedOutput {
 public:
  // Swaps the buffer of cout for the one in text_ and keeps the old one. text_ has to be declared
  // ahead of saved_, because this initializer already uses it.
  CapturedOutput() : saved_(std::cout.rdbuf(text_.rdbuf())) {}
  // Puts the old buffer back before text_ is destroyed; cout would otherwise be left with a
  // dangling buffer.
  ~CapturedOutput() { std::cout.rdbuf(saved_); }
  std::string text() const { return text_.str(); }

 private:
  std::ostringstream text_;
  std::streambuf* saved_;
};

// A register of -1 is left out, so a case names just the operands it needs. The registers come in
// the order destReg, accReg, srcReg.
Assembler rec(std::int32_t code, std::vector<std::int32_t> immediates = {}, std::int32_t dest = -1,
              std::int32_t acc = -1, std::int32_t src = -1, std::string label = {}) {
  Assembler a;
  a.opcode = code;
  a.immediates = std::move(immediates);
  a.destReg = dest;
  a.accReg = acc;
  a.srcReg = src;
  a.label = std::move(label);
  return a;
}

Assembler labelAt(std::string name) { return rec(opcode::labelDefinition, {}, -1, -1, -1, name); }

class AssemblerTest : public ::testing::Test {
 protected:
  // The words, or the error text after the thrown exception's text.
  std::string run(const std::vector<Assembler>& records) {
    CapturedOutput output;
    try {
      assembler->assemble(records);
    } catch (const QVAWGCompilerException& e) {
      // Boost's throw macro attaches the source line; a plain throw would leave this null.
      EXPECT_NE(boost::get_error_info<boost::throw_line>(e), nullptr);
      EXPECT_EQ(output.text(), assembler->errorText() + "\n");
      return std::string(e.what()) + "\n" + assembler->errorText();
    }
    EXPECT_EQ(output.text(), "");
    std::string words;
    char word[16];
    for (std::uint32_t w : assembler->words()) {
      std::snprintf(word, sizeof word, "%08x ", w);
      words += word;
    }
    return words;
  }

  const DeviceConstants constants = getDeviceConstants(AwgDeviceType::plxli);
  std::unique_ptr<AWGAssembler> assembler = std::make_unique<AWGAssembler>(constants);
};

// In addi the registers take bits 24 to 27 and 20 to 23 and the immediate the 20 bits below: R3,
// R0 and -1 give 0x40000000 + (3 << 24) + 0xFFFFF. Labels take no word and stand for the index of
// the next instruction, so the jmp after three nops ends in 3. nop is written as addi R0, R0, 0
// and drops its operands. An end word is appended unless the last instruction is one already;
// labels alone give no words.
TEST_F(AssemblerTest, EncodesEachFormatClass) {
  // The lead value goes into bits 24 to 27, where wvfi has its first register, so wvfs 1, R0, 5
  // and wvfi R1, R0, 5 both encode as 31000005.
  Assembler wvfs = rec(opcode::wvfs, {5}, -1, -1, 2);
  wvfs.leadValues = {1};
  Assembler wvfsR0 = wvfs;
  wvfsR0.srcReg = 0;
  Assembler nopWithOperands = rec(opcode::nop, {7, 8}, 3, 4, 5, "x");
  const std::pair<std::vector<Assembler>, std::string> cases[] = {
      {{rec(opcode::addi, {-1}, 3, -1, 0)}, "430fffff 00000000 "},
      {{rec(opcode::addi, {0xFFFFF}, 15, -1, 15)}, "4fffffff 00000000 "},
      {{rec(opcode::st, {1023}, -1, -1, 1)}, "f61003ff 00000000 "},
      {{rec(opcode::ld, {2000}, 2)}, "d20007d0 00000000 "},
      {{wvfs}, "31200005 00000000 "},
      {{wvfsR0, rec(opcode::wvfi, {5}, -1, 1, 0)}, "31000005 31000005 00000000 "},
      {{rec(opcode::nop), rec(opcode::nop), rec(opcode::nop), labelAt("a"),
        rec(opcode::jmp, {}, -1, -1, -1, "a")},
       "40000000 40000000 40000000 fe000003 00000000 "},
      {{rec(opcode::wtrigi, {31})}, "fd00001f 00000000 "},
      {{nopWithOperands}, "40000000 00000000 "},
      {{rec(opcode::cwvf, {-1}), rec(opcode::cwvf, {0x4FFFC0})}, "f2ffffff f24fffc0 00000000 "},
      {{rec(opcode::cwvfr, {}, -1, -1, 9)}, "f9900000 00000000 "},
      {{rec(opcode::wvfe, {100}, -1, -1, 3)}, "fa300064 00000000 "},
      {{rec(opcode::andr, {}, -1, 4, 5), rec(opcode::xorr, {}, -1, 4, 5)},
       "64500002 64500007 00000000 "},
      {{rec(opcode::prf, {-4}, -1, 1, 2)}, "112ffffc 00000000 "},
      {{rec(opcode::wtrig, {}, -1, 6, 6)}, "e6600000 00000000 "},
      {{rec(opcode::wprf), rec(opcode::wwvf), rec(opcode::trap), rec(opcode::irpt),
        rec(opcode::sync)},
       "f0000000 f1000000 f7000000 f8000000 ff000000 00000000 "},
      {{labelAt("top"), rec(opcode::brnz, {}, -1, -1, 4, "top"), labelAt("out"),
        rec(opcode::brgz, {}, -1, -1, 4, "out"), rec(opcode::brz, {}, -1, -1, 0, "done"),
        rec(opcode::end), labelAt("done")},
       "f4400000 f5400001 f3000004 00000000 "},
      // A label after the last instruction names the appended end.
      {{rec(opcode::brz, {}, -1, -1, 0, "tail"), labelAt("tail")}, "f3000001 00000000 "},
      {{rec(opcode::end)}, "00000000 "},
      {{labelAt("a"), labelAt("b")}, ""},
      {{}, ""},
  };
  for (const auto& [records, words] : cases) {
    assembler = std::make_unique<AWGAssembler>(constants);
    EXPECT_EQ(run(records), words) << records.front().toString();
  }
}

TEST_F(AssemblerTest, ReportsEveryErrorWithItsRecordsPosition) {
  Assembler message = rec(opcode::message, {}, -1, -1, -1, "eboom");
  const std::pair<Assembler, std::string> cases[] = {
      {rec(opcode::end, {1}), "instruction end (opcode 0) expects 0 arguments"},
      {rec(opcode::ld, {5}), "instruction ld (opcode 1) expects 2 arguments"},
      {rec(opcode::addi, {5}), "instruction addi (opcode 3) expects at least 2 argument(s), 1 argument(s) given"},
      {rec(opcode::wwvf, {1}), "instruction wwvf (opcode 4) expects 2 arguments"},
      {rec(opcode::brz), "instruction brz (opcode 4) expects at least 1 argument(s), 0 argument(s) given"},
      {rec(opcode::st, {1, 2}, -1, -1, 3), "instruction st (opcode 4) expects 2 arguments"},
      {rec(opcode::addr, {}, -1, 2), "instruction addr (opcode 3) expects at least 2 argument(s), 1 argument(s) given"},
      {rec(opcode::subr, {7}, -1, 2, 3), "addr, subr, andr, orr and xnorr expect exactly 2 arguments"},
      {rec(opcode::addi, {1}, 16, -1, 0), "register does not exist"},
      {rec(opcode::addi, {0x100000}, 1, -1, 0), "value 1048576 is out of range for 20 bits"},
      {rec(opcode::st, {1024}, -1, -1, 1), "user register does not exist, just 1024 registers available"},
      {rec(opcode::st, {-1}, -1, -1, 1), "user register does not exist, just 1024 registers available"},
      {rec(opcode::wtrigi, {32}), "value 32 is out of range for 5 bits"},
      {rec(opcode::jmp, {}, -1, -1, -1, "nowhere"), "label 'nowhere' not found"},
      {rec(opcode::ld, {}, 2, -1, 3), "wrong argument type, expected value"},
      {rec(opcode::cwvfr, {4}), "wrong argument type, expected register"},
      {message, "instruction  (opcode 0) expects 0 arguments"},
  };
  for (const auto& [record, text] : cases) {
    assembler = std::make_unique<AWGAssembler>(constants);
    // Position 3: a label and an instruction go before it.
    EXPECT_EQ(run({labelAt("a"), rec(opcode::nop), record}),
              "Syntax error while assembling machine code\nAssembler Error (line: 3): " + text +
                  "\n");
    // The nop and the rejected record each leave a word, so one bad record doesn't shift the
    // addresses after it.
    EXPECT_EQ(assembler->words().size(), 2u);  // no end after a failure
  }
}

// An operand in error is left out of its word: the addi keeps its 1 but loses R20, giving
// 0x40000001, and the branch to the unknown label gets address 0.
TEST_F(AssemblerTest, OneRunReportsAllItsErrorsAndDuplicateLabelsResolveToTheFirst) {
  const std::vector<Assembler> program{
      labelAt("loop"),
      rec(opcode::addi, {1}, 20, -1, 0),
      labelAt("loop"),
      rec(opcode::st, {5000}, -1, -1, 17),
      rec(opcode::brz, {}, -1, -1, 1, "loop"),
      rec(opcode::brz, {}, -1, -1, 1, "gone"),
  };
  EXPECT_EQ(run(program),
            "Syntax error while assembling machine code\n"
            "Assembler Error (line: 3): label loop defined more than once\n\n"
            "Assembler Error (line: 2): register does not exist\n"
            "Assembler Error (line: 4): register does not exist\n"
            "Assembler Error (line: 4): user register does not exist, just 1024 registers "
            "available\n"
            "Assembler Error (line: 6): label 'gone' not found\n");
  // One word per instruction; the branch goes to the first "loop".
  EXPECT_EQ(assembler->words(), (std::vector<std::uint32_t>{0x40000001, 0xF6000000, 0xF3100000,
                                                          0xF3100000}));
}

// Where several labels name one address the first is printed, so alias doesn't appear. A label
// behind the last instruction heads the appended end. The branch word ends in 1, the position of
// loop2.
TEST_F(AssemblerTest, ListingShowsAddressWordAndLineFromTheStartAddress) {
  const std::vector<Assembler> program{
      labelAt("start1"), labelAt("alias"), rec(opcode::addi, {5}, 3, -1, 0),
      labelAt("loop2"),  rec(opcode::brz, {}, -1, -1, 3, "loop2"),
      labelAt("after"),
  };
  run(program);
  {
    CapturedOutput output;
    assembler->printListing(0);
    EXPECT_EQ(output.text(),
              "start1\n"
              "00000000: 43000005 \taddi R3, R0, 5\n"
              "loop2\n"
              "00000001: f3300001 \tbrz R3, loop2\n"
              "after\n"
              "00000002: 00000000 \tend\n");
  }
  CapturedOutput output;
  assembler->printListing(0xd0000000);
  // The first 42 characters are start1 with its newline, 7, and the whole line of the first
  // instruction, 35.
  EXPECT_EQ(output.text().substr(0, 42), "start1\nd0000000: 43000005 \taddi R3, R0, 5\n");
}

// The program's own end is printed once, with its comment, and no second one is added. Addresses
// are hexadecimal, so a start of 16 shows as 00000010.
TEST_F(AssemblerTest, AProgramEndingInEndIsListedWithItsOwnLine) {
  Assembler end = rec(opcode::end);
  end.comment = "9: }";
  run({rec(opcode::nop), end});
  CapturedOutput output;
  assembler->printListing(16);
  EXPECT_EQ(output.text(),
            "00000010: 40000000 \tnop\n"
            "00000011: 00000000 \tend" + std::string(21, ' ') + "// 9: }\n");
}

}  // namespace
}  // namespace qvn::korl
