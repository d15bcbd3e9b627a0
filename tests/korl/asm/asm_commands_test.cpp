#include <gtest/gtest.h>

#include <functional>

#include "korl/asm/asm_commands.hpp"
#include "korl/common/compiler_exceptions.hpp"

namespace qvn::korl {
namespace {

using List = AsmCommands::List;

// One listing line per command, each followed by "@" and its line.
std::string listing(const List& commands) {
  std::string text;
  for (const AsmCommand& c : commands) {
    // The line and the keep flag are added by hand because toString() leaves them out; a command
    // that lost either would otherwise compare equal.
    text += c.instruction.toString() + " @" + std::to_string(c.line) + (c.keep ? " keep" : "") +
            "\n";
  }
  return text;
}

// Takes a closure, not a finished list, so that an exception thrown while building is caught here
// and becomes text. Other exception types pass through and fail the test.
std::string made(const std::function<List()>& build) {
  try {
    return listing(build());
  } catch (const ResourcesException& e) {
    return std::string("error: ") + e.what();
  }
}

class AsmCommandsTest : public ::testing::Test {
 protected:
  // A nonzero line tells two kinds of command apart: instructions take the builder's line and show
  // @12, labels and messages show @0.
  AsmCommandsTest() { pellaro.line = vandor.line = 12; }

  // Declared ahead of both builders, whose callbacks write to it through this. Members are
  // destroyed in reverse order, so the vector outlives them.
  std::vector<std::string> warnings;
  AsmCommands pellaro{AwgDeviceType::plxli, [this](const std::string& w) { warnings.push_back(w); }};
  AsmCommands vandor{AwgDeviceType::wmbsg, [this](const std::string& w) { warnings.push_back(w); }};
};

struct BuilderCase {
  std::function<List(const AsmCommands&)> build;
  const char* expected;
};

List one(AsmCommand command) { return {std::move(command)}; }

// A register of -1 means none: loadOne(-1) lists as addi R0, 1 with no destination. addiValue cuts
// 2.9 down to 2, and oriValue reads the string "6" as a number. Several builders share ld and st
// and differ in the address: lcnt(4, 3) lists 103, whereas luser(4, 7) keeps its 7. smap
// overwrites its first register: it loads 17 there, stores it at 98, then stores R4 at 99.
TEST_F(AsmCommandsTest, BuildersPutEachRegisterWhereTheWordNeedsIt) {
  const BuilderCase cases[] = {
      {[](auto& b) { return one(b.immediateCommand(opcode::ori, 2, 3, 9)); }, "\tori R2, R3, 9 @12\n"},
      {[](auto& b) { return one(b.registerCommand(opcode::xnorr, 2, 3)); }, "\txnorr R2, R3 @12\n"},
      {[](auto& b) { return b.addi(3, 0, 5); }, "\taddi R3, R0, 5 @12\n"},
      {[](auto& b) { return b.addiValue(3, 1, Value(2.9)); }, "\taddi R3, R1, 2 @12\n"},
      {[](auto& b) { return one(b.addiu(3, 3, 0x400)); }, "\taddiu R3, R3, 1024 @12\n"},
      {[](auto& b) { return b.andi(4, 5, 7); }, "\tandi R4, R5, 7 @12\n"},
      {[](auto& b) { return b.andiValue(4, 5, Value(7)); }, "\tandi R4, R5, 7 @12\n"},
      {[](auto& b) { return b.oriValue(4, 5, Value("6")); }, "\tori R4, R5, 6 @12\n"},
      {[](auto& b) { return b.xnori(4, 5, -7); }, "\txnori R4, R5, -7 @12\n"},
      {[](auto& b) { return one(b.addr(1, 2)); }, "\taddr R1, R2 @12\n"},
      {[](auto& b) { return one(b.subr(1, 2)); }, "\tsubr R1, R2 @12\n"},
      {[](auto& b) { return one(b.andr(1, 2)); }, "\tandr R1, R2 @12\n"},
      {[](auto& b) { return one(b.orr(1, 2)); }, "\torr R1, R2 @12\n"},
      {[](auto& b) { return one(b.loadOne(6)); }, "\taddi R6, R0, 1 @12\n"},
      {[](auto& b) { return one(b.loadZero(6)); }, "\taddi R6, R0, 0 @12\n"},
      {[](auto& b) { return one(b.loadOne(-1)); }, "\taddi R0, 1 @12\n"},
      {[](auto& b) { return one(b.brz(2, "loop1", true)); }, "\tbrz R2, loop1 @12 keep\n"},
      {[](auto& b) { return one(b.branch("end4", false)); }, "\tbrz R0, end4 @12\n"},
      {[](auto& b) { return one(b.brnz(2, "a", false)); }, "\tbrnz R2, a @12\n"},
      {[](auto& b) { return one(b.brgz(2, "a", true)); }, "\tbrgz R2, a @12 keep\n"},
      {[](auto& b) { return one(b.ld(2, 2000)); }, "\tld R2, 2000 @12\n"},
      {[](auto& b) { return one(b.lcnt(4, 3)); }, "\tld R4, 103 @12\n"},
      {[](auto& b) { return one(b.ldio(4)); }, "\tld R4, 32 @12\n"},
      {[](auto& b) { return one(b.ltrig(4)); }, "\tld R4, 34 @12\n"},
      {[](auto& b) { return one(b.luser(4, 7)); }, "\tld R4, 7 @12\n"},
      {[](auto& b) { return one(b.ldiotrig(4)); }, "\tld R4, 96 @12\n"},
      {[](auto& b) { return one(b.st(1, 1023)); }, "\tst R1, 1023 @12\n"},
      {[](auto& b) { return one(b.sdio(1)); }, "\tst R1, 32 @12\n"},
      {[](auto& b) { return one(b.sdi(1)); }, "\tst R1, 33 @12\n"},
      {[](auto& b) { return one(b.strig(1)); }, "\tst R1, 34 @12\n"},
      {[](auto& b) { return one(b.suser(1, 5)); }, "\tst R1, 5 @12\n"},
      {[](auto& b) { return one(b.stIndexed(2)); }, "\tst R0, 66 @12\n"},
      {[](auto& b) { return one(b.storeSync()); }, "\tst R0, 110 @12\n"},
      {[](auto& b) { return b.smap(3, 4, 17); },
       "\taddi R3, R0, 17 @12\n\tst R3, 98 @12\n\tst R4, 99 @12\n"},
      {[](auto& b) { return one(b.ssl(7)); }, "\tssl R7, R7 @12\n"},
      {[](auto& b) { return one(b.ssr(7)); }, "\tssr R7, R7 @12\n"},
      {[](auto& b) { return one(b.prf(2, 3, 64)); }, "\tprf R2, R3, 64 @12\n"},
      {[](auto& b) { return one(b.wvf(2, 3, 8)); }, "\twvf R2, R3, 8 @12\n"},
      {[](auto& b) { return one(b.wvfi(2, 0, 8)); }, "\twvfi R2, R0, 8 @12\n"},
      {[](auto& b) { return one(b.cwvf(kNeutralPlayConfigWord)); }, "\tcwvf 5242816 @12\n"},
      {[](auto& b) { return one(b.cwvfr(5)); }, "\tcwvfr R5 @12\n"},
      {[](auto& b) { return one(b.cwvfr(-1)); }, "\tcwvfr @12\n"},
      {[](auto& b) { return one(b.wtrig(5, 5)); }, "\twtrig R5, R5 @12\n"},
      {[](auto& b) { return one(b.wtrigi(31)); }, "\twtrigi 31 @12\n"},
      {[](auto& b) { return one(b.wprf()); }, "\twprf @12\n"},
      {[](auto& b) { return one(b.wwvf()); }, "\twwvf @12\n"},
      {[](auto& b) { return one(b.trap()); }, "\ttrap @12\n"},
      {[](auto& b) { return one(b.nop()); }, "\tnop @12\n"},
      {[](auto& b) { return one(b.end()); }, "\tend @12\n"},
      {[](auto& b) { return one(b.label("if3")); }, "if3: @0\n"},
      {[](auto& b) { return one(b.message("bad", true)); }, "\t ebad @0\n"},
      {[](auto& b) { return one(b.message("note", false)); }, "\t inote @0\n"},
      {[](auto& b) { return b.syncPreamble(); }, "\tst R0, 68 @12\n\tst R0, 69 @12\n"},
  };
  for (const BuilderCase& c : cases) EXPECT_EQ(made([&] { return c.build(pellaro); }), c.expected);
  // No value in the table leaves the 32-bit range, so the conversions in addiValue, andiValue and
  // oriValue must stay silent.
  EXPECT_TRUE(warnings.empty());
}

// The same calls can give other instructions than on pellaro: branch uses jmp instead of brz on
// R0, ssl pairs its register with R0 instead of itself, and ldiotrig reads 104 instead of 96. wvf
// with source 0 becomes wvfe with the source left out. wvfi is refused here, and wvfs on pellaro.
TEST_F(AsmCommandsTest, VandorBuildersUseTheirCoreForms) {
  const BuilderCase cases[] = {
      {[](auto& b) { return one(b.branch("end4", true)); }, "\tjmp end4 @12 keep\n"},
      {[](auto& b) { return one(b.wvf(2, 0, 8)); }, "\twvfe R2, 8 @12\n"},
      {[](auto& b) { return one(b.wvfs(1, 2, 5)); }, "\twvfs 1, R2, 5 @12\n"},
      // Negative flags pass and are stored as 1; registers below 1 become R0.
      {[](auto& b) { return one(b.wvfs(-3, -1, 5)); }, "\twvfs 1, R0, 5 @12\n"},
      {[](auto& b) { return one(b.wvfs(2, 2, 5)); },
       "error: value 2 is out of range for 1 bits"},
      {[](auto& b) { return one(b.wvft(2, 5)); }, "\twvfet R2, 5 @12\n"},
      {[](auto& b) { return one(b.ldiotrig(4)); }, "\tld R4, 104 @12\n"},
      {[](auto& b) { return one(b.ssl(7)); }, "\tssl R7, R0 @12\n"},
      {[](auto& b) { return one(b.wprf()); }, "\twprf @12\n"},
      {[](auto& b) { return one(b.wvfi(2, 0, 8)); }, "error: WVFI is not a valid opcode"},
  };
  for (const BuilderCase& c : cases) EXPECT_EQ(made([&] { return c.build(vandor); }), c.expected);
  EXPECT_EQ(made([&] { return one(pellaro.wvfs(1, 2, 5)); }),
            "error: WVFS is not a valid opcode");
}

// The name in the message shows which check fired. xnori(1, -1, 0x123456) also has an immediate
// too big for one instruction, yet it must report xnori and not the addi or xnorr of the long
// form, so the register check has to come before the split. smap likewise reports SMAP before its
// addi is made, while syncSequence passes on the error of the addi that meets the missing
// register.
TEST_F(AsmCommandsTest, MissingRegistersAreRefusedWithTheBuildersName) {
  const BuilderCase cases[] = {
      {[](auto& b) { return one(b.brz(-1, "x", false)); }, "BRZ"},
      {[](auto& b) { return one(b.addr(-1, 2)); }, "addr"},
      {[](auto& b) { return one(b.registerCommand(opcode::orr, 1, -1)); }, "orr"},
      {[](auto& b) { return one(b.immediateCommand(opcode::andi, -1, 1, 0)); }, "andi"},
      {[](auto& b) { return b.addi(-1, 0, 1); }, "addi"},
      {[](auto& b) { return b.xnori(1, -1, 0x123456); }, "xnori"},
      {[](auto& b) { return one(b.brnz(-1, "x", false)); }, "BRNZ"},
      {[](auto& b) { return one(b.brgz(-1, "x", false)); }, "BRGZ"},
      {[](auto& b) { return one(b.ld(-1, 3)); }, "LD"},
      {[](auto& b) { return one(b.lcnt(-1, 3)); }, "LCNT"},
      {[](auto& b) { return one(b.ldio(-1)); }, "LDIO"},
      {[](auto& b) { return one(b.ltrig(-1)); }, "LTRIG"},
      {[](auto& b) { return one(b.luser(-1, 3)); }, "LUSER"},
      {[](auto& b) { return one(b.ldiotrig(-1)); }, "LDIOTRIG"},
      {[](auto& b) { return one(b.st(-1, 3)); }, "ST"},
      {[](auto& b) { return one(b.sdio(-1)); }, "SDIO"},
      {[](auto& b) { return one(b.sdi(-1)); }, "SDI"},
      {[](auto& b) { return one(b.strig(-1)); }, "STRIG"},
      {[](auto& b) { return one(b.suser(-1, 3)); }, "SUSER"},
      {[](auto& b) { return b.smap(3, -1, 1); }, "SMAP"},
      {[](auto& b) { return one(b.ssl(-1)); }, "SSL"},
      {[](auto& b) { return one(b.ssr(-1)); }, "SSR"},
      {[](auto& b) { return one(b.prf(2, -1, 0)); }, "PRF"},
      {[](auto& b) { return one(b.wvf(-1, 0, 0)); }, "WVF"},
      {[](auto& b) { return one(b.wvfi(-1, 0, 0)); }, "WVFI"},
      {[](auto& b) { return one(b.wtrig(1, -1)); }, "WTRIG"},
      {[](auto& b) { return b.syncSequence(-1, 2, true); }, "addi"},
      {[](auto& b) { return b.syncSequence(1, -1, false); }, "addi"},
  };
  for (const BuilderCase& c : cases) {
    EXPECT_EQ(made([&] { return c.build(pellaro); }),
              std::string("error: ") + c.expected + " command without valid register");
  }
}

// One instruction takes -524287 to 524286, one short of the signed 20-bit range at each end.
// Beyond that the value is split into its low 12 bits and the 20 bits above: 524287 is 0x7FFFF, so
// addi gets 4095 and addiu 127, and 127 * 4096 + 4095 = 524287. Negative values use their 32-bit
// pattern: -524288 is 0xFFF80000, giving 0 and 0xFFF80, or 1048448. andi, ori and xnori build the
// constant in the destination from R0 and finish with the register form.
TEST_F(AsmCommandsTest, ImmediatesOutsideOneInstructionAreSplit) {
  const BuilderCase cases[] = {
      {[](auto& b) { return b.addi(3, 2, 524286); }, "\taddi R3, R2, 524286 @12\n"},
      {[](auto& b) { return b.addi(3, 2, -524287); }, "\taddi R3, R2, -524287 @12\n"},
      {[](auto& b) { return b.addi(1, 2, 4096); }, "\taddi R1, R2, 4096 @12\n"},
      {[](auto& b) { return b.addi(3, 2, 524287); },
       "\taddi R3, R2, 4095 @12\n\taddiu R3, R3, 127 @12\n"},
      {[](auto& b) { return b.addi(3, 2, -524288); },
       "\taddi R3, R2, 0 @12\n\taddiu R3, R3, 1048448 @12\n"},
      {[](auto& b) { return b.addi(3, 2, 0x400000); },
       "\taddi R3, R2, 0 @12\n\taddiu R3, R3, 1024 @12\n"},
      {[](auto& b) { return b.andi(4, 5, 0x800000); },
       "\taddi R4, R0, 0 @12\n\taddiu R4, R4, 2048 @12\n\tandr R4, R5 @12\n"},
      {[](auto& b) { return b.immediateSequence(opcode::ori, 2, 3, 0x80000); },
       "\taddi R2, R0, 0 @12\n\taddiu R2, R2, 128 @12\n\torr R2, R3 @12\n"},
      {[](auto& b) { return b.xnori(2, 3, -0x80001); },
       "\taddi R2, R0, 4095 @12\n\taddiu R2, R2, 1048447 @12\n\txnorr R2, R3 @12\n"},
      // In range the same register on both sides is fine.
      {[](auto& b) { return b.andi(4, 4, 524286); }, "\tandi R4, R4, 524286 @12\n"},
      {[](auto& b) { return b.immediateSequence(opcode::ld, 2, 0, 0x100000); },
       "error: calling unknown function 'ld'"},
      // The long form would load the constant over its own source.
      {[](auto& b) { return b.andi(4, 4, 0x800000); },
       "error: 'andi' of the immediate '8388608' needs a destination other than its source "
       "register 'R4'"},
      {[](auto& b) { return b.oriValue(2, 2, Value(-600000)); },
       "error: 'ori' of the immediate '-600000' needs a destination other than its source "
       "register 'R2'"},
      {[](auto& b) { return b.xnori(7, 7, 524287); },
       "error: 'xnori' of the immediate '524287' needs a destination other than its source "
       "register 'R7'"},
  };
  for (const BuilderCase& c : cases) EXPECT_EQ(made([&] { return c.build(pellaro); }), c.expected);
}

TEST_F(AsmCommandsTest, SyncSequencesOfLeaderAndFollower) {
  // R2 is loaded first with 1024 * 4096 = 0x400000 and must survive until the second wtrig, while
  // R1 is reused for 1 and for 2048 * 4096 = 0x800000, so the two registers have to differ. The
  // leader writes 1 to address 68 before the first wtrig and 0 after each of the two.
  EXPECT_EQ(listing(pellaro.syncSequence(1, 2, true)),
            "\taddi R2, R0, 0 @12\n\taddiu R2, R2, 1024 @12\n"
            "\taddi R1, R0, 1 @12\n\tst R1, 68 @12\n"
            "\taddi R1, R0, 0 @12\n\taddiu R1, R1, 2048 @12\n\twtrig R1, R1 @12\n"
            "\tst R0, 68 @12\n\twtrig R2, R2 @12\n\tst R0, 68 @12\n");
  // The follower uses address 69 and another order: it runs the wtrig on R1 first, only then
  // writes 1, and clears 69 after the wtrig on R2.
  EXPECT_EQ(listing(pellaro.syncSequence(1, 2, false)),
            "\taddi R2, R0, 0 @12\n\taddiu R2, R2, 1024 @12\n"
            "\taddi R1, R0, 0 @12\n\taddiu R1, R1, 2048 @12\n\twtrig R1, R1 @12\n"
            "\taddi R1, R0, 1 @12\n\tst R1, 69 @12\n"
            "\twtrig R2, R2 @12\n\tst R0, 69 @12\n");
}

// 3e9 fits in 32 unsigned bits and wraps to 3000000000 - 4294967296 = -1294967296 without a
// warning. 5e9 and -5e9 don't fit at all and are clamped to the signed limits, with one warning
// each.
TEST_F(AsmCommandsTest, ValuesBeyond32BitsSaturateWithOneWarning) {
  // 3e9 keeps its 32-bit pattern, as the value conversion rules.
  EXPECT_EQ(pellaro.valueToImmediate(Value(3e9)), -1294967296);
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(pellaro.valueToImmediate(Value(5e9)), 2147483647);
  EXPECT_EQ(pellaro.valueToImmediate(Value(-5e9)), -2147483647 - 1);
  EXPECT_EQ(warnings, (std::vector<std::string>{"value 5e+09 is out of range for 32 bits",
                                                 "value -5e+09 is out of range for 32 bits"}));
  // The saturated value then goes through the long form.
  warnings.clear();
  // 2147483647 is 0x7FFFFFFF: the low 12 bits are 4095, the 20 bits above are 0x7FFFF, or 524287.
  EXPECT_EQ(listing(pellaro.addiValue(1, 2, Value(5e9))),
            "\taddi R1, R2, 4095 @12\n\taddiu R1, R1, 524287 @12\n");
  // One warning for two instructions: the value is converted once, before it is split.
  EXPECT_EQ(warnings.size(), 1u);

  // An empty callback is accepted at construction and isn't touched by values in range. The first
  // warning calls it, and std::function then throws instead of letting the clamped value return.
  const AsmCommands silent(AwgDeviceType::plxli, nullptr);
  EXPECT_EQ(silent.valueToImmediate(Value(7)), 7);
  EXPECT_THROW(silent.valueToImmediate(Value(5e9)), std::bad_function_call);
}

}  // namespace
}  // namespace qvn::korl
