/*
 * Checks how setInt, setDouble and setDIO turn a node path and a value into register stores, and
 * which nodes, options and trigger claims they record on the way. A node is written either through
 * a trap, with its description stored at 16 to 20 first, or directly, with the value at 23 (and
 * 25) followed by an address at 22 or 24. The node's table entry and the target decide which.
 * Expected lines come from store(), and their order counts because whole lists are compared.
 */
#include <gtest/gtest.h>

#include "builtins_fixture.hpp"

namespace qvn::korl::testing {
namespace {

namespace kind = awg_device_type;

// The end of a trap write on a core that isn't grouped. Grouped cores add more commands around or
// after it.
const std::vector<std::string> kTrap = {"trap"};
// The IEEE single-precision bits of 1.0, which a trap write stores at 20 when setDouble has no
// third argument, and for setInt. store() splits it into a low part of 0 and 0x3F800 = 260096 for
// the addiu.
constexpr std::uint32_t kOneAsFloat = 0x3F800000;

// A trap write stores a code at 16, the node's address at 17, the value at 18 (with the high word
// of a 64-bit value at 19) and a float at 20. The code depends on the node's kind and on where the
// value comes from: a float node gets 3 for a constant but 12 for a var, a double node 4 or 13,
// while integer and long nodes keep 1 and 2.
TEST(NodeBuiltinsTest, TrapWritesPerNodeKind) {
  // Stores reuse R1 because no value is needed after its st. The double 1.5 is 0x3FF8000000000000,
  // so 18 gets 0 and 19 gets 0x3FF80000, while a float node gets the single-precision 0x3FC00000.
  // The long -2 becomes 0xFFFFFFFE and 0xFFFFFFFF, which store() turns into plain addi of -2 and
  // -1. A path known only at run time gives neither commands nor a failure.
  const std::vector<CallCase> plxli = {
      {"integer", "setInt", {text("demods/1/order"), num(3)},
       join({store(1, 1, 16), store(1, 0x1584, 17), store(1, 3, 18), store(1, kOneAsFloat, 20),
             kTrap})},
      {"integer from a var", "setInt", {text("demods/1/order"), varIn(6)},
       join({store(1, 1, 16), store(1, 0x1584, 17), {"st R6, 18"}, store(1, kOneAsFloat, 20),
             kTrap})},
      {"float from a var", "setDouble", {text("sigouts/0/range"), varIn(5)},
       join({store(1, 12, 16), store(1, 0x1E04, 17), {"st R5, 18"}, store(1, kOneAsFloat, 20),
             kTrap})},
      {"float", "setDouble", {text("sigouts/0/range"), num(1.5), cvarOf(2)},
       join({store(1, 3, 16), store(1, 0x1E04, 17), store(1, 0x3FC00000, 18),
             store(1, 0x40000000, 20), kTrap})},
      {"double", "setDouble", {text("pids/2/center"), num(1.5)},
       join({store(1, 4, 16), store(1, 0x4A74, 17), store(1, 0, 18), store(1, 0x3FF80000, 19),
             store(1, kOneAsFloat, 20), kTrap})},
      {"double from a var", "setDouble", {text("pids/2/center"), varIn(2)},
       join({store(1, 13, 16), store(1, 0x4A74, 17), {"st R2, 18"}, store(1, kOneAsFloat, 20),
             kTrap})},
      // The integer of the value, never the bits of the double.
      {"long", "setInt", {text("outputpwas/0/samplecount"), num(3000000000.0)},
       join({store(1, 2, 16), store(1, 0x4320, 17), store(1, 0xB2D05E00, 18), store(1, 0, 19),
             store(1, kOneAsFloat, 20), kTrap})},
      {"negative long", "setInt", {text("outputpwas/0/samplecount"), num(-2)},
       join({store(1, 2, 16), store(1, 0x4320, 17), store(1, 0xFFFFFFFE, 18),
             store(1, 0xFFFFFFFF, 19), store(1, kOneAsFloat, 20), kTrap})},
      {"long from a var", "setInt", {text("inputpwas/1/samplecount"), varIn(3)},
       join({store(1, 2, 16), store(1, 0x44A0, 17), {"st R3, 18", "st R0, 19"},
             store(1, kOneAsFloat, 20), kTrap})},
      {"long beyond 64 bits", "setInt", {text("outputpwas/0/samplecount"), num(1e19)}, {},
       "invalid value for argument 2 of function setInt", "value[1]"},
      {"direct frequency from a var", "setDouble", {text("oscs/0/freq"), varIn(2)}, {},
       "frequency node 'oscs/0/freq' can only be set using a const or cvar"},
      {"direct integer", "setDouble", {text("demods/0/phaseshift"), num(1)},
       join({store(1, 1, 23), store(1, 0x3000008C, 22)})},
      {"unknown", "setInt", {text("demods/8/order"), num(1)}, {},
       "node 'demods/8/order' doesn't exist", "value[0]"},
      {"path not a string", "setInt", {num(1), num(1)}, {},
       "setInt expects a string as first argument, const given"},
      {"value a string", "setInt", {text("demods/1/order"), text("x")}, {},
       "setInt expects a var or const as second argument, string given"},
      {"setInt count", "setInt", {text("demods/1/order")}, {}, "setInt expects 2 arguments"},
      {"setDouble count", "setDouble", {text("a"), num(1), num(1), num(1)}, {},
       "setDouble expects 2 or 3 arguments"},
      {"setDouble path", "setDouble", {waveNamed("w"), num(1)}, {},
       "setDouble expects a string as first argument, wave given"},
      {"setDouble value", "setDouble", {text("a"), waveNamed("w")}, {},
       "setDouble expects a var or const as second argument, wave given"},
      {"setDouble third", "setDouble", {text("a"), num(1), varIn(2)}, {},
       "setDouble expects a const as third argument, var given"},
      {"path known at run time only", "setInt",
       {{var_type::string, value_kind::arg, Value("x"), -1}, num(1)}, {}},
  };
  expectCalls(kind::plxli, plxli);
  // The whole builtin is refused on this target, so the row needs no real node path.
  expectCalls(kind::wmbsg,
              {{"not on WMBSG", "setInt", {text("a"), num(1)}, {},
                "function 'setInt' not supported on WMBSG devices"}});
}

// A frequency word is frequency / sample rate * 2^48, with its low half at 23 and its high half at
// 25. The address then goes to 24 for a frequency and to 22 for an integer or phase. Oscillators
// lie 8 apart, so oscs/2 has the direct address 0x10.
TEST(NodeBuiltinsTest, DirectWritesPutTheAddressLast) {
  // 1e6 Hz at 1.8 GHz: 156374987061 = 0x24_68ACF135.
  expectCalls(kind::plxli, {{"frequency", "setDouble", {text("oscs/2/freq"), num(1e6)},
                             join({store(1, 0x68ACF135, 23), store(1, 0x24, 25),
                                   store(1, 0x10, 24)})}});
  // 90 degrees is a quarter of 2^23, which is 0x200000. Phase and frequency words are computed
  // while compiling, so a var is refused for them, but a direct integer node takes the var's
  // register as it is. 1e30 Hz would give a word far above 2^64 and is reported against argument
  // index 1, the value.
  expectCalls(kind::norax,
              {{"phase", "setDouble", {text("sines/1/phaseshift"), num(90)},
                join({store(1, 0x200000, 23), store(1, 172, 22)})},
               {"phase from a var", "setDouble", {text("sines/1/phaseshift"), varIn(3)}, {},
                "phase node 'sines/1/phaseshift' can only be set using a const or cvar"},
               {"integer", "setInt", {text("sines/0/harmonic"), varIn(4)},
                join({{"st R4, 23"}, store(1, 164, 22)})},
               {"frequency beyond 64 bits", "setDouble", {text("oscs/3/freq"), num(1e30)}, {},
                "invalid value for argument 2 of function setDouble", "value[1]"}});
  // Without a sample rate no frequency word can be formed.
  expectCalls(kind::plxli,
              {{"sample rate 0", "setDouble", {text("oscs/2/freq"), num(1e6)}, {},
                "invalid value for argument 2 of function setDouble", "value[1]"}},
              [](AWGCompilerConfig& config) { config.sampleRate = 0; });
  // A given sample rate replaces the clock: 2^32 Hz at 2^32 Hz is 2^48.
  expectCalls(kind::norax,
              {{"given sample rate", "setDouble", {text("oscs/0/freq"), num(4294967296.0)},
                join({store(1, 0, 23), store(1, 0x10000, 25), store(1, 0, 24)})}},
              [](AWGCompilerConfig& config) { config.sampleRate = 4294967296.0; });

  // A phase whose word would pass 32 bits is the same angle reduced: 1e6
  // degrees are 280 past a whole number of turns.
  const Outcome huge = Compilation(kind::norax).call("setDouble", {text("sines/1/phaseshift"), num(1e6)});
  // Each call has a compilation of its own, so both lists use the same register and can be
  // compared whole.
  const Outcome reduced =
      Compilation(kind::norax).call("setDouble", {text("sines/1/phaseshift"), num(280)});
  // A refused call has an empty command list, and two refusals would compare equal; this line
  // rules that out.
  EXPECT_EQ(huge.failure, "");
  EXPECT_EQ(huge.commands, reduced.commands);
}

// usedNodes is a flat list of pairs, the node's address and its word count, in order of first use.
// The second write to demods/1/order adds nothing, even though its value comes from a var. A
// direct write is recorded under the node's address too: oscs/2/freq appears as 0x1410, not as its
// direct address 0x10.
TEST(NodeBuiltinsTest, NodeWritesRecordTheirNodeOnce) {
  Compilation c(kind::plxli);
  c.call("setInt", {text("demods/1/order"), num(3)});
  c.call("setDouble", {text("oscs/2/freq"), num(1e6)});
  c.call("setInt", {text("demods/1/order"), varIn(2)});
  EXPECT_EQ(c.functions.usedNodes, (std::vector<std::uint32_t>{0x1584, 1, 0x1410, 2}));

  // 2.5 written to an integer node warns and writes 2.
  Compilation w(kind::plxli);
  const Outcome truncated = w.call("setInt", {text("demods/0/order"), num(2.5)});
  EXPECT_EQ(truncated.commands,
            join({store(1, 1, 16), store(1, 0x1504, 17), store(1, 2, 18),
                  store(1, kOneAsFloat, 20), kTrap}));
  EXPECT_EQ(w.warnings, std::vector<std::string>{
                            "node 'demods/0/order' requires an integer value, therefore the double "
                            "precision is lost"});
  // The earlier warning has to go, or it would lead the list compared below. Of the next three
  // calls two warn: the first, whose value 1 is whole but whose third argument is 0.5, and the
  // last, whose 3.5 goes to a long node. 3000000000 is whole and fits a long, so it passes
  // quietly.
  w.warnings.clear();
  w.call("setDouble", {text("demods/0/order"), num(1), num(0.5)});
  w.call("setInt", {text("outputpwas/0/samplecount"), num(3000000000.0)});
  w.call("setInt", {text("outputpwas/0/samplecount"), num(3.5)});
  EXPECT_EQ(w.warnings, (std::vector<std::string>{
                            "node 'demods/0/order' requires an integer value, therefore the double "
                            "precision is lost",
                            "node 'outputpwas/0/samplecount' requires an long value, therefore the "
                            "double precision is lost"}));
}

// The refusal names the sequencer as awgIndex * coreCount + coreNumber: group 1 gives 1 * 2 + 0 =
// 2 for its first core and 3 for its second. Ownership goes by group, not by core, so sequencer 2
// may also drive awgs/3.
TEST(NodeBuiltinsTest, GroupedCoresOwnTheirNodes) {
  // Builds the config adjustment for one core of a two-core group. The inner lambda must copy its
  // captures, because it runs after this call has returned and its parameters are gone.
  auto group = [](std::uint64_t index, std::uint64_t core, std::vector<std::string> options = {}) {
    return [=](AWGCompilerConfig& config) {
      config.coreCount = 2;
      config.awgIndex = index;
      config.coreNumber = core;
      config.deviceOptions = options;
    };
  };
  // The trap write of an integer 1 on a grouped NORAX core. Address 0 is loaded into R2 and stored
  // back before the trap, and the trap is followed by the same store to 110 that emitSync gives.
  // The value is fixed, so this fits only rows that write 1.
  const auto noraxTrap = [](std::uint32_t address) {
    return join({store(1, 1, 16), store(1, address, 17), store(1, 1, 18),
                 store(1, kOneAsFloat, 20), {"ld R2, 0", "st R2, 0", "trap", "st R0, 110"}});
  };
  // Sequencer blocks lie 0x80 apart and outputs 0x40, so awgs/3/outputs/1 is 0x6C08 + 0x180 +
  // 0x40. With two sines for each core, group 1 owns sines 4 to 7, which admits sines/5 and
  // refuses sines/1.
  expectCalls(kind::norax,
              {{"awgs 2", "setInt", {text("awgs/2/outputs/0/modulation/mode"), num(1)},
                noraxTrap(0x6C08 + 0x100)},
               {"awgs 3", "setInt", {text("awgs/3/outputs/1/modulation/mode"), num(1)},
                noraxTrap(0x6C08 + 0x180 + 0x40)},
               {"awgs 1", "setInt", {text("awgs/1/outputs/0/modulation/mode"), num(1)}, {},
                "sequencer '2' can't drive 'awgs/1/outputs/0/modulation/mode'", "value[0]"},
               {"sines of core 0", "setDouble", {text("sines/1/phaseshift"), num(90)}, {},
                "sequencer '2' can't drive 'sines/1/phaseshift'", "value[0]"},
               {"sines of group 1", "setDouble", {text("sines/5/amplitudes/0"), num(0.5)},
                join({store(1, 3, 16), store(1, 0x1648, 17), store(1, 0x3F000000, 18),
                      store(1, kOneAsFloat, 20),
                      {"ld R2, 0", "st R2, 0", "trap", "st R0, 110"}})}},
              group(1, 0));
  expectCalls(kind::norax,
              {{"second core named", "setInt", {text("awgs/1/outputs/0/modulation/mode"), num(1)},
                {}, "sequencer '3' can't drive 'awgs/1/outputs/0/modulation/mode'", "value[0]"}},
              group(1, 1));
  // A core-selector prefix addresses one core of the group.
  expectCalls(kind::norax, {{"other core", "setInt",
                             {text("/1/awgs/0/outputs/0/modulation/mode"), num(1)}, {}}},
              group(0, 0));
  // The same path compiled for core 1 writes the node of awgs/0, while the row above, for core 0,
  // gives no commands and no refusal. One program can thus be compiled for both cores.
  expectCalls(kind::norax, {{"this core", "setInt",
                             {text("/1/awgs/0/outputs/0/modulation/mode"), num(1)},
                             noraxTrap(0x6C08)}},
              group(0, 1));
  // Alone, a core still owns two sines.
  expectCalls(kind::norax,
              {{"sines of core 1", "setDouble", {text("sines/2/phaseshift"), num(90)}, {},
                "sequencer '0' can't drive 'sines/2/phaseshift'", "value[0]"},
               {"no TV option", "setInt", {text("sines/1/oscselect"), num(1)}, {},
                "node 'sines/1/oscselect' requires TV option installed", "value[0]"}});

  // With the option installed the same write succeeds, and through the direct path.
  Compilation tv(kind::norax, group(0, 0, {"MF", "TV"}));
  EXPECT_EQ(tv.call("setInt", {text("sines/1/oscselect"), num(1)}).commands,
            join({store(1, 1, 23), store(1, 168, 22)}));
  // Only the option that the node needed is recorded, not everything installed: MF stays out.
  EXPECT_EQ(tv.functions.requiredOptions, std::set<std::string>{"TV"});

  // A grouped PLXLI core ends a trap write with the synchronisation node.
  Compilation plx(kind::plxli, group(0, 0));
  const Outcome synced = plx.call("setInt", {text("demods/1/order"), num(3)});
  // back() and the results are read next, and a refused call would have neither.
  ASSERT_FALSE(synced.commands.empty());
  EXPECT_EQ(synced.commands.back(), "placeholder " + std::to_string(NodeType::sync_pellaro));
  // The synchronisation node is also returned as the result's node, so it must be the one in the
  // last command.
  EXPECT_EQ(synced.results->node, synced.results->commands.back().node);
}

// The value goes to 32 on each of these targets, but only PLXLI and NORAX record a node. Their
// addresses are those of "_/dios/0/output" in the node table. externalTriggering becomes 1 whether
// or not a node is recorded.
TEST(NodeBuiltinsTest, SetDioClaimsDioAndRecordsTheOutputNode) {
  const std::pair<AwgDeviceType, std::vector<std::uint32_t>> targets[] = {
      {kind::plxli, {0x1C0C, 1}}, {kind::norax, {0x1A0C, 1}}, {kind::wmbsg, {}},
      {kind::plxqa, {}}};
  for (const auto& [type, used] : targets) {
    SCOPED_TRACE(type);
    Compilation c(type);
    const Outcome outcome = c.call("setDIO", {num(5)});
    EXPECT_EQ(outcome.commands, (std::vector<std::string>{"addi R1, R0, 5", "st R1, 32"}));
    EXPECT_EQ(outcome.results->getVarType(), var_type::voidType);
    EXPECT_EQ(c.functions.usedNodes, used);
    EXPECT_EQ(c.functions.externalTriggering, 1);
  }
  expectCalls(kind::norax, {{"var", "setDIO", {varIn(4)}, {"st R4, 32"}},
                            {"string", "setDIO", {text("x")}, {},
                             "function 'setDIO' expects a single const, cvar or var argument"}});

  // The claim is made before the arguments are checked.
  Compilation c(kind::norax);
  EXPECT_FALSE(c.call("setDIO", {}).failure.empty());
  EXPECT_EQ(c.functions.externalTriggering, 1);
  // Sets the other trigger claim by hand, so that the next setDIO meets a conflict instead of its
  // own earlier claim of 1.
  c.functions.externalTriggering = 2;
  EXPECT_EQ(c.call("setDIO", {num(1)}).failure,
            "DIO and Vorta external triggering can't be mixed in the same program");
}

// The helpers append to one result list, so the expected lines follow the order of the calls.
// emitWait takes R1, and writeUserReg64 uses R2 for both halves of 0x100000002: 2 goes to 40, then
// 1 to 41. emitSync needs no new register, as it stores R0.
TEST(NodeBuiltinsTest, HelpersForTheOtherFamilies) {
  Compilation c(kind::norax);
  auto results = std::make_shared<EvalResults>();
  c.functions.emitWait(7, results, c.scope);
  c.functions.writeUserReg64(0x100000002ull, 40, 41, results, c.scope);
  c.functions.emitSync(results, c.scope);
  std::vector<std::string> lines;
  for (const AsmCommand& command : results->commands) lines.push_back(describeCommand(command));
  EXPECT_EQ(lines, (std::vector<std::string>{"addi R1, R0, 7", "st R1, 105", "addi R2, R0, 2",
                                             "st R2, 40", "addi R2, R0, 1", "st R2, 41",
                                             "st R0, 110"}));
  // Asking for an option doesn't make it a required one; the set must still be empty afterwards.
  EXPECT_FALSE(c.functions.hasDeviceOption("TV"));
  EXPECT_TRUE(c.functions.requiredOptions.empty());

  // No DEVICE_SAMPLE_RATE on NORAX without a given rate: the clock.
  EXPECT_EQ(c.functions.sampleRate(), 2.4e9);
  Compilation given(kind::wmbsg, [](AWGCompilerConfig& config) { config.sampleRate = 1e9; });
  EXPECT_EQ(given.functions.sampleRate(), 1e9);

  // A full turn is 2^23, and angles are brought into the range from -180 to 180. 270 degrees
  // becomes -90, which is -0x200000 or 0xFFE00000 as an unsigned word. Both ends keep their sign,
  // so 180 and -180 give different words, and 360 becomes 0.
  const std::pair<float, std::uint32_t> phases[] = {
      {180, 0x400000}, {-180, 0xFFC00000}, {270, 0xFFE00000}, {360, 0}, {90, 0x200000},
      {-90, 0xFFE00000}, {0, 0}};
  for (const auto& [degrees, word] : phases) {
    EXPECT_EQ(static_cast<std::uint32_t>(phaseToRegister(degrees)), word) << degrees;
  }
}

}  // namespace
}  // namespace qvn::korl::testing
