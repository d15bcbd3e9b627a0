/*
 * Checks which instructions, errors, warnings and device nodes the oscillator, register, random
 * number and QA builtins produce on different device types. Tables of calls go to expectCalls,
 * with the instructions or the failure text expected for one device type and, where needed, a
 * function that adjusts the configuration. What a table cannot show is read from a Compilation
 * after direct calls: used nodes, required options, warnings and result types. Registers, nodes
 * and warnings build up inside one Compilation, so the order of the direct calls matters. The
 * random seed test also starts threads, because the engine it looks at belongs to a thread.
 */
#include <gtest/gtest.h>

#include <thread>

#include "builtins_fixture.hpp"
#include "korl/common/random_engine.hpp"

namespace qvn::korl::testing {
namespace {

namespace kind = awg_device_type;

// 1 MHz at 2 GHz: trunc(2^48 / 2000) = 0x20_C49BA5E3.
constexpr std::uint32_t kMegahertzLow = 0xC49BA5E3;
// R4 is written out here, so this tail fits only sequences whose earlier stores have used R1 to
// R3. A shorter sequence waits through a lower register, as the setSweepStep rows do with R2 or
// R3.
const std::vector<std::string> kWaitTen = {"addi R4, R0, 10", "st R4, 105"};

// Builds the configuration change for one core of a group: group becomes awgIndex and core the
// position inside it. It replaces the whole option list, so a call without options clears the ones
// the configuration had.
std::function<void(AWGCompilerConfig&)> grouped(std::uint64_t cores, std::uint64_t group,
                                                std::uint64_t core = 0,
                                                std::vector<std::string> options = {}) {
  // The captures must be copies, because the returned function is called after the parameters of
  // grouped are gone.
  return [=](AWGCompilerConfig& config) {
    config.coreCount = cores;
    config.awgIndex = group;
    config.coreNumber = core;
    config.deviceOptions = options;
  };
}

// Oscillator numbers and argument positions count from 0 here, both in the message and in the
// value[n] that says which argument is to blame. Rows without value[n] fail on the count or the
// kinds of the arguments.
TEST(OscillatorBuiltinsTest, FrequenciesOfWmbOscillators) {
  // A frequency becomes a 48-bit step split over two registers, low word first. For -1 MHz the low
  // word is the two's complement of 0xC49BA5E3 and the high word is ~0x20 = 0xFFFFFFDF, since no
  // carry leaves a low word that is not zero. In configFreqSweep, 1e9 Hz is half of 2 GHz, so it
  // gives 2^47: low word 0 and high word 0x8000. For -1e9 the carry does reach the high word,
  // giving 0xFFFF8000. The oscillator number goes to 140 after the values, and the wait comes
  // last.
  const std::vector<CallCase> sg = {
      {"setOscFreq", "setOscFreq", {num(0), num(1e6)},
       join({store(1, 0, 141), store(2, kMegahertzLow, 142), store(2, 32, 143), store(3, 0, 140),
             kWaitTen})},
      {"negative frequency", "setOscFreq", {num(0), num(-1e6)},
       join({store(1, 0, 141), store(2, ~kMegahertzLow + 1, 142), store(2, 0xFFFFFFDF, 143),
             store(3, 0, 140), kWaitTen})},
      {"fractional index", "setOscFreq", {cvarOf(2.5), num(0)},
       join({store(1, 0, 141), store(2, 0, 142), store(2, 0, 143), store(3, 2, 140), kWaitTen})},
      {"index 8", "setOscFreq", {num(8), num(1e6)}, {},
       "invalid value for argument 0 of function setOscFreq", "value[0]"},
      {"var", "setOscFreq", {num(0), varIn(3)}, {},
       "function 'setOscFreq' expects (const, const) as arguments"},
      {"count", "setOscFreq", {num(0)}, {},
       "function 'setOscFreq' expects 2 arguments, 1 arguments given"},
      // A refusal names the argument at fault, so that one passed in through a
      // user function is reported at the line where it entered.
      {"no word", "setOscFreq", {num(0), num(1e300)}, {},
       "invalid value for argument 1 of function setOscFreq", "value[1]"},
      {"configFreqSweep", "configFreqSweep", {num(1), num(1e9), num(-1e9)},
       join({store(1, 0x0, 142), store(1, 0x8000, 143), store(2, 0, 144), store(2, 0xFFFF8000, 145),
             store(3, 1, 140), {"addi R4, R0, 10", "st R4, 105"}})},
      {"sweep start too high", "configFreqSweep", {num(0), num(1.5e9), num(1e3)}, {},
       "invalid value for argument 1 of function configFreqSweep", "value[1]"},
      {"sweep step too high", "configFreqSweep", {num(0), num(1), num(-1.5e9)}, {},
       "invalid value for argument 2 of function configFreqSweep", "value[2]"},
      {"sweep var", "configFreqSweep", {num(0), num(1), varIn(2)}, {},
       "function 'configFreqSweep' expects (const, const, const) as arguments"},
      {"setSweepStep var", "setSweepStep", {num(3), varIn(6)},
       {"st R6, 141", "addi R1, R0, 3", "st R1, 140", "addi R2, R0, 10", "st R2, 105"}},
      {"setSweepStep const", "setSweepStep", {num(3), num(7)},
       {"addi R1, R0, 7", "st R1, 141", "addi R2, R0, 3", "st R2, 140", "addi R3, R0, 10",
        "st R3, 105"}},
      {"setSweepStep negative", "setSweepStep", {num(0), num(-1)}, {},
       "invalid value for argument 1 of function setSweepStep", "value[1]"},
      {"setSweepStep var oscillator", "setSweepStep", {varIn(1), num(1)}, {},
       "function 'setSweepStep' expects (const, var) as arguments"},
      // A name as step would leave the sweep step unwritten.
      {"setSweepStep string", "setSweepStep", {num(0), text("x")}, {},
       "function 'setSweepStep' expects (const, var) as arguments"},
      {"setSweepStep wave", "setSweepStep", {num(0), waveNamed("w")}, {},
       "function 'setSweepStep' expects (const, var) as arguments"},
  };
  expectCalls(kind::wmbsg, sg);
  // The QA type has a single oscillator, so index 1 is already out of range, while the SG table
  // above accepts index 4 and refuses 8.
  expectCalls(kind::wmbqa,
              {{"one oscillator", "setOscFreq", {num(1), num(1e6)}, {},
                "invalid value for argument 0 of function setOscFreq", "value[0]"}});
  expectCalls(kind::norax, {{"not NORAX", "setOscFreq", {num(0), num(1)}, {},
                             "function 'setOscFreq' not supported on NORAX devices"}});

  // The nodes of the compiled channel.
  Compilation sgc(kind::wmbsg, grouped(1, 5));
  // Two oscillators of channel 5 are used, so two nodes are recorded, in call order. The addresses
  // differ by 0x10 for one step in oscillator number: 0x916B0 for 3 and 0x916C0 for 4.
  sgc.call("setOscFreq", {num(3), num(1e6)});
  sgc.call("configFreqSweep", {num(4), num(1), num(1)});
  EXPECT_EQ(sgc.functions.usedNodes,
            (std::vector<std::uint32_t>{0x916B0, 2, 0x916C0, 2}));
  // Both calls concern oscillator 0 of channel 2 and together leave one node entry, not two.
  Compilation qa(kind::wmbqa, grouped(1, 2));
  qa.call("setSweepStep", {num(0), num(1)});
  qa.call("configFreqSweep", {num(0), num(1), num(1)});
  EXPECT_EQ(qa.functions.usedNodes, (std::vector<std::uint32_t>{0x83640, 2}));
  // Register numbers run on from call to call. Going by the table above, setSweepStep takes three
  // registers and configFreqSweep four, so this third call starts at R8, and R9 is the second
  // register it uses.
  const Outcome step = qa.call("setSweepStep", {num(0), num(1)});
  EXPECT_EQ(step.results->getVarType(), var_type::var);
  EXPECT_EQ(step.results->values.front().reg, 9);
  // A channel the device does not have.
  EXPECT_EQ(Compilation(kind::wmbqa, grouped(1, 4)).call("setOscFreq", {num(0), num(1)}).failure,
            "node 'qachannels/4/oscs/0/freq' doesn't exist");
}

// A full turn is 2^23 phase units, so 90 degrees is 0x200000, and -90 is its 32-bit two's
// complement 0xFFE00000. Setting a phase stores to 113, incrementing it to 114.
TEST(OscillatorBuiltinsTest, SinePhases) {
  // On NORAX the first argument picks sine generator 0 or 1 and the second is the phase. The store
  // carries the phase alone, so the generator number does not appear in the expected instructions.
  // A cvar will do as generator number, but a var is refused as phase.
  const std::vector<CallCase> norax = {
      {"generator 1", "setSinePhase", {num(1), num(90)}, store(1, 0x200000, 113)},
      {"increment", "incrementSinePhase", {cvarOf(0), num(-90)}, store(1, 0xFFE00000, 114)},
      {"generator 2", "setSinePhase", {num(2), num(45)}, {},
       "setSinePhase expects a sine generator index of 0 or 1"},
      {"one argument", "setSinePhase", {num(45)}, {}, "setSinePhase expects two const arguments"},
      {"var phase", "incrementSinePhase", {num(0), varIn(2)}, {},
       "function 'incrementSinePhase' expects (const) as argument"},
  };
  expectCalls(kind::norax, norax);
  // Here the phase is the sole argument, so a call in the two-argument NORAX form is refused.
  expectCalls(kind::wmbqc, {{"WMBQC", "incrementSinePhase", {num(-90)}, store(1, 0xFFE00000, 114)},
                            {"two arguments", "setSinePhase", {num(0), num(45)}, {},
                             "setSinePhase expects two const arguments"}});
  expectCalls(kind::plxqa, {{"PLXQA", "setSinePhase", {num(0), num(45)}, {},
                             "function 'setSinePhase' not supported on PLXQA devices"}});

  // The same call is compiled for a lone core of group 1 and for core 1 of a two-core group 1. The
  // node moves from 0x15D4 to 0x16D4, so the grouping must enter the address and not the group
  // number alone.
  Compilation alone(kind::norax, grouped(1, 1));
  alone.call("setSinePhase", {num(1), num(90)});
  EXPECT_EQ(alone.functions.usedNodes, (std::vector<std::uint32_t>{0x15D4, 1}));
  Compilation pair(kind::norax, grouped(2, 1, 1));
  pair.call("setSinePhase", {num(1), num(90)});
  EXPECT_EQ(pair.functions.usedNodes, (std::vector<std::uint32_t>{0x16D4, 1}));
  // As on WMBQC, the SG call takes just the phase. The node then follows from the configured
  // channel, here 7.
  Compilation sg(kind::wmbsg, grouped(1, 7));
  sg.call("setSinePhase", {num(10)});
  EXPECT_EQ(sg.functions.usedNodes, (std::vector<std::uint32_t>{0x901DC, 1}));
}

// The reset mask has one bit for each core, or four with the TV option, and a group's bits start
// after those of the groups before it. Without an argument the mask covers the whole group.
TEST(OscillatorBuiltinsTest, OscillatorPhaseResets) {
  // NORAX writes the reset node directly, then waits five cycles.
  const auto noraxReset = [](std::uint32_t mask) {
    // Both node stores go through R1 and the wait through R2, so the mask is the only thing that
    // differs between the NORAX rows.
    return join({store(1, mask, 23), store(1, 136, 22), store(2, 5, 105)});
  };
  // Two cores in group 1 own bits 2 and 3, since group 0 holds bits 0 and 1. The default mask is
  // therefore 0b11 << 2 = 12.
  expectCalls(kind::norax, {{"default pair", "resetOscPhase", {}, noraxReset(12)}},
              grouped(2, 1));
  // With TV two cores take eight bits, and group 1 starts at bit 8: 0xFF << 8 = 65280.
  expectCalls(kind::norax, {{"default pair TV", "resetOscPhase", {}, noraxReset(65280)}},
              grouped(2, 1, 0, {"TV"}));
  // A lone core in group 0 owns bit 0. Mask 2 lies inside the four-bit limit but belongs to
  // another core, so it is refused just like 16, which lies outside the limit.
  expectCalls(kind::norax,
              {{"default alone", "resetOscPhase", {}, noraxReset(1)},
               {"own bit", "resetOscPhase", {num(1)}, noraxReset(1)},
               {"other core's bit", "resetOscPhase", {num(2)}, {}, "invalid resetOscPhase argument"},
               {"beyond the limit", "resetOscPhase", {num(16)}, {}, "invalid resetOscPhase argument"},
               {"two", "resetOscPhase", {num(1), num(2)}, {},
                "resetOscPhase expects a single const argument"},
               {"var", "resetOscPhase", {varIn(2)}, {},
                "function 'resetOscPhase' expects (const) as argument"}});
  // Mask 0 asks for no reset at all, yet it is still refused for group 4, so the group is checked
  // as well as the bits.
  expectCalls(kind::norax, {{"group beyond 3", "resetOscPhase", {num(0)}, {},
                             "invalid resetOscPhase argument"}},
              grouped(1, 4));
  // Four cores in group 0 own bits 0 to 3, which makes 15 a legal mask where the lone core above
  // may pass 1 at most.
  expectCalls(kind::norax, {{"all four", "resetOscPhase", {num(15)}, noraxReset(15)}},
              grouped(4, 0));
  // The SG mask has eight bits, one for each oscillator index from 0 to 7. The default is 255 and
  // 256 is the first value refused. The wait is three cycles here, not five.
  expectCalls(kind::wmbsg,
              {{"all", "resetOscPhase", {}, join({store(1, 255, 120), store(2, 3, 105)})},
               {"some", "resetOscPhase", {num(5)}, join({store(1, 5, 120), store(2, 3, 105)})},
               {"256", "resetOscPhase", {num(256)}, {}, "invalid resetOscPhase argument"}});
  // PLXQA writes 1 and then 0 to the same register. R0 serves as the zero, so the second store
  // needs no addi.
  expectCalls(kind::plxqa, {{"pulse", "resetOscPhase", {}, {"addi R1, R0, 1", "st R1, 95",
                                                             "st R0, 95"}},
                            {"argument", "resetOscPhase", {num(3)}, {},
                             "function 'resetOscPhase' expects no arguments"}});
  // WMBQA writes the 1 without a store of 0 after it.
  expectCalls(kind::wmbqa, {{"QA", "resetOscPhase", {}, {"addi R1, R0, 1", "st R1, 122"}}});
  expectCalls(kind::plxli, {{"PLXLI", "resetOscPhase", {}, {},
                             "function 'resetOscPhase' not supported on PLXLI devices"}});

  // Mask 15 passes for a lone core only because TV gives it four bits. The compiled program then
  // depends on that option, so TV has to show up among the required options.
  Compilation tv(kind::norax, grouped(1, 0, 0, {"TV"}));
  tv.call("resetOscPhase", {num(15)});
  EXPECT_EQ(tv.functions.requiredOptions, std::set<std::string>{"TV"});
  EXPECT_EQ(tv.functions.usedNodes, (std::vector<std::uint32_t>{0xDCAC, 1}));
  // The default reset without TV must add no requirement, or the program would ask for an option
  // it does not need.
  Compilation withoutTv(kind::norax);
  withoutTv.call("resetOscPhase", {});
  EXPECT_TRUE(withoutTv.functions.requiredOptions.empty());
  // An unsigned conversion of -1 fails before any mask test.
  EXPECT_THROW(withoutTv.call("resetOscPhase", {num(-1)}), std::exception);
}

// A user register number is also the store address, from 0 to 15. Some functions go by a second
// name, and their messages use the main one: getUser reports as getUserReg and setSeqIndex as
// setID.
TEST(RegisterBuiltinsTest, UserRegistersAndIdentification) {
  // Follows the store of the value to register 3: first 11 goes to 16, then the register number to
  // 17. Both reuse R1, and in the PLXLI rows trap comes right after them.
  const std::vector<std::string> userWrite3 = join({store(1, 11, 16), store(1, 3, 17)});
  // A constant register number is checked against 0 to 15. One of kind arg is not known yet, so 20
  // passes and is used both as store address and as the number written to 17. A value held in a
  // var is stored straight from its own register, as in st R5, 3, without an addi.
  expectCalls(kind::plxli,
              {{"setUserReg", "setUserReg", {num(3), num(7)},
                join({store(1, 7, 3), userWrite3, {"trap"}})},
               {"deprecated name", "setUser", {num(3), varIn(5)},
                join({{"st R5, 3"}, userWrite3, {"trap"}})},
               // The register is argument 0: index 1 would blame the value, and
               // an error through a user function would go to the wrong line.
               {"register 16", "setUserReg", {num(16), num(1)}, {},
                "setUserReg register must be in the range of 0 to 15", "value[0]"},
               {"register -1", "setUserReg", {num(-1), num(1)}, {},
                "setUserReg register must be in the range of 0 to 15", "value[0]"},
               {"run-time register", "setUserReg", {num(20, value_kind::arg), num(1)},
                join({store(1, 1, 20), store(1, 11, 16), store(1, 20, 17), {"trap"}})},
               {"text value", "setUserReg", {num(2), text("text")}, {},
                "setUserReg expects a var or const as second argument"},
               {"var register", "setUserReg", {varIn(2), num(1)}, {},
                "setUserReg expects a const as first argument"},
               {"count", "setUserReg", {num(2)}, {}, "setUserReg expects exactly two arguments"},
               {"getUserReg", "getUserReg", {num(15)}, {"ld R1, 15"}},
               {"getUserReg 16", "getUser", {num(16)}, {},
                "getUserReg register arguments must be in the range of 0 to 15", "value[0]"},
               {"getUserReg var", "getUserReg", {varIn(1)}, {},
                "function 'getUserReg' expects (const) as argument"},
               {"getUserReg count", "getUserReg", {}, {},
                "getUserReg expects exactly one const argument"},
               {"setID var", "setID", {varIn(4)}, {"st R4, 33"}},
               {"setID const", "setSeqIndex", {num(5)}, {"addi R1, R0, 5", "st R1, 33"}},
               {"setID string", "setSeqIndex", {text("x")}, {},
                "function 'setID' expects a single const, cvar or var argument"},
               {"setTrigger", "setTrigger", {num(3)}, {"addi R1, R0, 3", "st R1, 34"}},
               {"setTrigger var", "setTrigger", {varIn(2)}, {"st R2, 34"}},
               {"setTrigger none", "setTrigger", {}, {},
                "setTrigger expects a single const or var argument"}});
  // NORAX loads register 0 and stores the same value back before the trap, which PLXLI does not
  // do.
  expectCalls(kind::norax, {{"setUserReg", "setUserReg", {num(3), num(7)},
                             join({store(1, 7, 3), userWrite3, {"ld R2, 0", "st R2, 0", "trap"}})}});
  // In a group of cores both directions end with a store of R0 to 110. The write does it after the
  // trap, the read after a wait of 1165 placed behind the load, so the value is already in R1 by
  // then.
  expectCalls(kind::norax,
              {{"grouped setUserReg", "setUserReg", {num(3), num(7)},
                join({store(1, 7, 3), userWrite3, {"ld R2, 0", "st R2, 0", "trap", "st R0, 110"}})},
               {"grouped getUserReg", "getUserReg", {num(15)},
                {"ld R1, 15", "addi R2, R0, 1165", "st R2, 105", "st R0, 110"}}},
              grouped(2, 0));
  // The refusal names setID even when the call used setReadoutRegisterAddress, so the text does
  // not depend on which name the program wrote.
  expectCalls(kind::wmbqa, {{"setID", "setID", {varIn(1)}, {},
                             "function 'setID' not supported on WMBQA devices"},
                            {"alias named as setID", "setReadoutRegisterAddress", {varIn(1)}, {},
                             "function 'setID' not supported on WMBQA devices"}});

  // getUserReg returns a var that lives in the register the load filled, R1 for the first call of
  // a compilation. The two setters have no value to hand on.
  Compilation c(kind::norax);
  const Outcome read = c.call("getUserReg", {num(15)});
  EXPECT_EQ(read.results->getVarType(), var_type::var);
  EXPECT_EQ(read.results->values.front().reg, 1);
  EXPECT_EQ(c.call("setID", {num(1)}).results->valueCount(), 0u);
  EXPECT_EQ(c.call("setUserReg", {num(1), num(1)}).results->getVarType(), var_type::voidType);
}

// Seeds run from 1 to 65535, and the bounds of a range from 0 to 65534.
TEST(RegisterBuiltinsTest, PseudoRandomGenerator) {
  // A range is stored as its lower bound and its number of values, upper - lower + 1. So 10 to 10
  // stores 10 and 1, and 0 to 65534 stores 0 and 65535. An upper bound of 65535 would need a count
  // of 65536, which no longer fits in 16 bits. A bound outside the limits is blamed by position.
  // When both are in range but in the wrong order, neither one is blamed.
  const std::vector<CallCase> cases = {
      {"seed var", "setPRNGSeed", {varIn(3)}, {"st R3, 116"}},
      {"seed", "setPRNGSeed", {num(65535)}, store(1, 65535, 116)},
      // A cvar is as good as a const.
      {"seed cvar", "setPRNGSeed", {cvarOf(7)}, store(1, 7, 116)},
      {"seed 0", "setPRNGSeed", {num(0)}, {}, "PRNG seed equal to zero is not valid", "value[0]"},
      {"seed negative", "setPRNGSeed", {num(-3)}, {}, "PRNG seed expected to be positve",
       "value[0]"},
      {"seed too large", "setPRNGSeed", {num(65536)}, {},
       "PRNG seed exceeded maximum of 65535 (0xFFFF)", "value[0]"},
      {"seed string", "setPRNGSeed", {text("x")}, {},
       "function 'setPRNGSeed' expects a single const, cvar or var argument"},
      {"seed wave", "setPRNGSeed", {waveNamed("w")}, {},
       "function 'setPRNGSeed' expects a single const, cvar or var argument"},
      {"seed count", "setPRNGSeed", {num(1), num(2)}, {},
       "function 'setPRNGSeed' expects a single const, cvar or var argument"},
      {"equal bounds", "setPRNGRange", {num(10), num(10)},
       join({store(1, 10, 117), store(1, 1, 118)})},
      {"range", "setPRNGRange", {num(0), num(65534)}, join({store(1, 0, 117), store(1, 65535, 118)})},
      {"upper below lower", "setPRNGRange", {num(10), num(9)}, {},
       "setPRNGRange expects two const arguments (lower, upper) in range 0...65534, lower < upper"},
      {"upper too large", "setPRNGRange", {num(0), num(65535)}, {},
       "setPRNGRange expects two const arguments (lower, upper) in range 0...65534, lower < upper",
       "value[1]"},
      {"lower negative", "setPRNGRange", {num(-1), num(5)}, {},
       "setPRNGRange expects two const arguments (lower, upper) in range 0...65534, lower < upper",
       "value[0]"},
      {"var bound", "setPRNGRange", {num(0), varIn(2)}, {},
       "setPRNGRange expects two const arguments (lower, upper) in range 0...65534, lower < upper"},
      {"value", "getPRNGValue", {}, {"ld R1, 119"}},
      {"value with argument", "getPRNGValue", {num(1)}, {},
       "function 'getPRNGValue' expects no arguments"},
  };
  expectCalls(kind::wmbsg, cases);
  expectCalls(kind::plxli, {{"PLXLI", "setPRNGSeed", {num(1)}, {},
                             "function 'setPRNGSeed' not supported on PLXLI devices"}});
}

TEST(RegisterBuiltinsTest, RatePrecompensationAndLogger) {
  // These two builtins do their work through a node attached to a command. Their effect is
  // therefore read from the node's fields and not from instruction text.
  Compilation c(kind::norax);
  const Outcome rate = c.call("setRate", {num(3)});
  ASSERT_EQ(rate.results->commands.size(), 1u);
  ASSERT_TRUE(rate.results->node);
  EXPECT_EQ(rate.results->node->type, NodeType::rate);
  EXPECT_EQ(rate.results->node->globalRate, 3);
  // The result and the command must share one node object. With two copies, a later change to one
  // would not reach the other.
  EXPECT_EQ(rate.results->commands.front().node, rate.results->node);
  // The argument counts as a flag: 2 turns into state 1, and 0 stays 0.
  const Outcome precomp = c.call("setPrecompClear", {num(2)});
  ASSERT_TRUE(precomp.results->node);
  EXPECT_EQ(precomp.results->node->type, NodeType::setprecomp);
  EXPECT_EQ(precomp.results->node->precompState, 1);
  EXPECT_EQ(c.call("setPrecompClear", {cvarOf(0)}).results->node->precompState, 0);

  // setRate and setPrecompClear report a wrong count and a wrong kind with different texts, so
  // both are tried. The logger reset stores R0 directly and uses no new register.
  expectCalls(kind::norax,
              {{"rate var", "setRate", {varIn(1)}, {}, "setRate expects a const argument"},
               {"rate count", "setRate", {}, {}, "setRate expects just one const argument"},
               {"precomp var", "setPrecompClear", {varIn(1)}, {},
                "setPrecompClear expects a const argument"},
               {"precomp count", "setPrecompClear", {num(1), num(1)}, {},
                "setPrecompClear expects just one const argument"},
               {"logger", "resetRTLoggerTimestamp", {}, {"st R0, 109"}},
               {"logger argument", "resetRTLoggerTimestamp", {num(1)}, {},
                "function 'resetRTLoggerTimestamp' expects no arguments"}});
  // The same builtin stores to 98 on PLXQA and to 109 on NORAX, so the address has to be chosen by
  // device type.
  expectCalls(kind::plxqa, {{"logger", "resetRTLoggerTimestamp", {}, {"st R0, 98"}}});
  expectCalls(kind::wmbsg,
              {{"precomp", "setPrecompClear", {num(1)}, {},
                "function 'setPrecompClear' not supported on WMBSG devices"}});
  expectCalls(kind::wmbqa,
              {{"logger", "resetRTLoggerTimestamp", {}, {},
                "function 'resetRTLoggerTimestamp' not supported on WMBQA devices"},
               {"rate", "setRate", {num(1)}, {}, "function 'setRate' not supported on WMBQA devices"}});
}

TEST(RegisterBuiltinsTest, RandomSeedReseedsOnlyThisThreadsEngine) {
  // Length 64 and amplitude 1.0. With that many samples, two different engine states will not give
  // equal results by chance.
  const std::vector<Value> noise = {Value(64u), Value(1.0)};
  auto samples = [&](Compilation& c) { return c.generator->evaluate("randomUniform", noise)->signal.samples; };
  // Draws in a new thread, where the engine is still in its starting state, so earlier draws in
  // the test's own thread have no influence. The join comes before drawn is read, which keeps the
  // shared vector free of a data race.
  auto fresh = [&](bool reseed) {
    std::vector<double> drawn;
    std::thread([&] {
      Compilation c(kind::norax);
      if (reseed) {
        EXPECT_EQ(c.call("randomSeed", {}).failure, "");
      }
      drawn = samples(c);
    }).join();
    return drawn;
  };
  // Two new threads must agree, which shows that noise repeats from run to run unless randomSeed
  // is called. Without this check the inequality after it would prove nothing.
  const std::vector<double> first = fresh(false);
  EXPECT_EQ(fresh(false), first);
  EXPECT_NE(fresh(true), first);

  // Another thread's reseed leaves this thread's engine where it was.
  Compilation here(kind::norax);
  // This copies the whole engine state. Comparing engines afterwards notices a single draw as well
  // as a new seed.
  const std::mt19937_64 before = randomEngine();
  std::thread([] { Compilation(kind::norax).call("randomSeed", {}); }).join();
  EXPECT_TRUE(randomEngine() == before);

  expectCalls(kind::norax, {{"argument", "randomSeed", {num(1)}, {},
                             "function 'randomSeed' expects 0 arguments, 1 given"}});
  // Seeding takes effect while compiling and leaves nothing in the program. It changes this
  // thread's engine, so it has to come after the comparison with before.
  const Outcome seeded = here.call("randomSeed", {});
  EXPECT_TRUE(seeded.commands.empty());
  EXPECT_EQ(seeded.results->valueCount(), 0u);
}

// The messages of startQA count arguments from 1, unlike those of the oscillator builtins: a bad
// first argument is called argument 1.
TEST(QaBuiltinsTest, StartsReadsAndWaits) {
  // Register 34 holds the mask from bit 16 up, 32 for the monitor, 16 for integration and the
  // trigger value in the low bits. Arguments 0, 1, 2, 7 thus store 2 to 33 and 32 + 7 = 39 to 34.
  // A second store to 34 keeps just the trigger, 7. A mask of 0 drops the 16 in startQA, but
  // startQAResult keeps it. The address must stay below 32 and the trigger below 256. The default
  // mask 1023 selects ten bits.
  const std::vector<CallCase> plxqa = {
      {"defaults", "startQA", {},
       join({store(1, 0, 33), store(1, 1023 * 65536 + 16, 34), store(1, 0, 34)})},
      {"no integration", "startQA", {num(0), num(1), num(2), num(7)},
       join({store(1, 2, 33), store(1, 32 + 7, 34), store(1, 7, 34)})},
      {"mask too wide", "startQA", {num(1024)}, {}, "invalid value for argument 1 of function startQA"},
      {"address too high", "startQA", {num(1023), num(0), num(32)}, {},
       "invalid value for argument 3 of function startQA"},
      {"trigger too high", "startQA", {num(1023), num(1), num(0), num(256)}, {},
       "invalid value for argument 4 of function startQA"},
      // Shifted left, a negative value would set other fields' bits.
      {"negative address", "startQA", {num(1), num(0), num(-1)}, {},
       "invalid value for argument 3 of function startQA"},
      {"negative trigger", "startQA", {num(1), num(0), num(0), num(-1)}, {},
       "invalid value for argument 4 of function startQA"},
      {"too many", "startQA", {num(1), num(1), num(1), num(1), num(1)}, {},
       "function 'startQA' expects 0 to 4 arguments, 5 argument(s) given"},
      {"var", "startQA", {varIn(1)}, {}, "function 'startQA' expects (const) as argument"},
      {"monitor", "startQAMonitor", {num(3)}, join({store(1, 35, 34), store(1, 3, 34)})},
      {"monitor two", "startQAMonitor", {num(1), num(2)}, {},
       "function 'startQAMonitor' expects 1 or fewer argument(s), 2 arguments given"},
      {"result", "startQAResult", {num(1), num(2)}, join({store(1, 65536 + 18, 34), store(1, 2, 34)})},
      {"result without mask", "startQAResult", {num(0)}, join({store(1, 16, 34), store(1, 0, 34)})},
      {"result default", "startQAResult", {}, join({store(1, 1023 * 65536 + 16, 34), store(1, 0, 34)})},
      {"result three", "startQAResult", {num(1), num(2), num(3)}, {},
       "function 'startQAResult' expects 2 or fewer argument(s), 3 arguments given"},
      {"read", "getQAResult", {}, {"ld R1, 97"}},
      {"read argument", "getQAResult", {num(1)}, {}, "function 'getQAResult' expects no arguments"},
      {"wait", "waitQAResultTrigger", {}, {"addi R1, R0, 32", "wtrig R1, R1"}},
  };
  expectCalls(kind::plxqa, plxqa);
  // Arguments 1, 1, 1, 3, 5 show where the fields go. Register 120 gets the trigger 5 << 24 plus
  // generator mask 1. Register 121 gets bit 31 for the monitor, bit 30 for integration, 3 << 22
  // for the address and the mask again, together 0xC0C00001. With integration off, 121 is 0 and
  // the mask remains in 120 alone. The generator mask has no default, so a call without arguments
  // is refused.
  const std::vector<CallCase> wmbqa = {
      {"all generators", "startQA", {num(65535)}, join({store(1, 65535, 120),
                                                       store(2, (1u << 30) | 65535, 121)})},
      {"every field", "startQA", {num(1), num(1), num(1), num(3), num(5)},
       join({store(1, (5u << 24) | 1, 120), store(2, 0xC0C00001, 121)})},
      {"no integration", "startQA", {num(1), num(0)}, join({store(1, 1, 120), store(2, 0, 121)})},
      {"none", "startQA", {}, {}, "function 'startQA' expects 1 to 5 arguments, 0 argument(s) given"},
      {"generator outside", "startQA", {num(65536)}, {},
       "invalid value for argument 1 of function startQA"},
      {"negative trigger", "startQA", {num(1), num(1), num(0), num(0), num(-2)}, {},
       "invalid value for argument 5 of function startQA"},
      {"read", "getQAResult", {}, {}, "function 'getQAResult' not supported on WMBQA devices"},
  };
  expectCalls(kind::wmbqa, wmbqa);
  // The wait is refused by name on this type, although it takes no arguments that could be wrong.
  expectCalls(kind::plxli, {{"wait", "waitQAResultTrigger", {}, {},
                             "function 'waitQAResultTrigger' not supported on PLXLI devices"}});

  // Both older functions still compile but add a warning that names the replacement. The whole
  // list is compared, so a repeated or additional warning would fail too.
  Compilation c(kind::plxqa);
  c.call("startQAMonitor", {});
  c.call("startQAResult", {});
  EXPECT_EQ(c.warnings,
            (std::vector<std::string>{"function 'startQAMonitor' is deprecated, please use 'startQA'",
                                      "function 'startQAResult' is deprecated, please use 'startQA'"}));
  EXPECT_EQ(c.call("getQAResult", {}).results->getVarType(), var_type::var);
  EXPECT_EQ(c.call("startQA", {}).results->getVarType(), var_type::voidType);
}

}  // namespace
}  // namespace qvn::korl::testing
