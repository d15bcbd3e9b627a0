/*
 * Pins down the exact commands, results, warnings and failure texts of the builtins that wait for
 * triggers or read inputs. There is one table per device kind, because the same name compiles to
 * different commands or is refused from one kind to the next. The tables go to expectCalls, and
 * late makes an argument that is still unbound, for which range checks are put off. The two
 * closing tests make several calls on a single Compilation, since warnings and the choice between
 * DIO and Vorta triggering belong to the whole program. In the command text R0 stands for zero, so
 * loading 5 reads addi R1, R0, 5.
 */
#include <gtest/gtest.h>

#include "builtins_fixture.hpp"

namespace qvn::korl::testing {
namespace {

namespace kind = awg_device_type;

// Depends on a run-time var.
EvalResultValue late(double x) { return num(x, value_kind::arg); }

// Six is the longest wait that PLXLI spells out as nops; from 7 cycles on it switches to the
// trigger form below.
const std::vector<std::string> kSixNops(6, "nop");
// AWG_WAIT_TRIGGER (bit 29) and AWG_MAP_TRIGGER (bit 28) need two commands.
const std::vector<std::string> kWaitTriggerInR1 = {"addi R1, R0, 0", "addiu R1, R1, 131072"};
// The number in addiu counts in steps of 4096: 65536 * 4096 is bit 28, and the 131072 above gives
// bit 29. Unlike the wait trigger, this sequence already ends with its wtrig, as no cycle count
// has to be stored in between.
const std::vector<std::string> kMapTriggerInR1 = {"addi R1, R0, 0", "addiu R1, R1, 65536",
                                                  "wtrig R1, R1"};

// Takes lines by value, so the shared constants above stay unchanged and the longer list is a
// copy.
std::vector<std::string> with(std::vector<std::string> lines,
                              const std::vector<std::string>& more) {
  lines.insert(lines.end(), more.begin(), more.end());
  return lines;
}

// PLXLI trigger waits use wtrig with a mask register and a value register. When both numbers are
// equal one register serves twice: waitTrigger(4, 4) ends in wtrig R1, R1, while (4, 0) needs R2
// for the 0.
TEST(WaitReadBuiltinsTest, Plxli) {
  // A const wait of 7 stores 7 - 6 = 1 at 26, just the part above the nop limit, but a var is
  // stored as it is, with nothing subtracted. Analog index n gives mask 1 << (n - 1) and digital
  // index n gives 2 << n, so digital 2 is 8. waitDemodOscPhase(n) uses 8 << n: 64 for 3 and 2048
  // for 8. waitDemodSample waits until its bit is set and then until it is clear, hence two wtrig
  // lines. getSweeperLength(n) loads from 34 + n.
  const std::vector<CallCase> cases = {
      {"wait 0", "wait", {num(0)}, {}},
      {"wait 6", "wait", {num(6)}, kSixNops},
      {"wait 7", "wait", {num(7)}, with(kWaitTriggerInR1, {"addi R2, R0, 1", "st R2, 26",
                                                           "wtrig R1, R1"})},
      {"wait var", "wait", {varIn(5)}, with(kWaitTriggerInR1, {"st R5, 26", "wtrig R1, R1"})},
      {"wait cvar", "wait", {cvarOf(2)}, {"nop", "nop"}},
      {"wait logical", "wait", {num(1, value_kind::boolean)}, {"nop"}},
      {"wait run-time", "wait", {late(-5)}, {}},
      {"wait negative", "wait", {num(-1)}, {}, "wait expects a positive argument", "value[0]"},
      {"wait string", "wait", {text("x")}, {},
       "function 'wait' expects a single const, cvar or var argument"},
      {"wait nothing", "wait", {}, {},
       "function 'wait' expects a single const, cvar or var argument"},
      {"waitTrigger equal", "waitTrigger", {num(4), num(4)}, {"addi R1, R0, 4", "wtrig R1, R1"}},
      {"waitTrigger", "waitTrigger", {num(4), cvarOf(0)},
       {"addi R1, R0, 4", "addi R2, R0, 0", "wtrig R1, R2"}},
      {"waitTrigger var", "waitTrigger", {num(4), varIn(2)}, {},
       "function 'waitTrigger' expects (const, const) as arguments"},
      {"waitAnaTrigger set", "waitAnaTrigger", {num(2), num(1)},
       {"addi R1, R0, 2", "addi R2, R0, 2", "wtrig R1, R2"}},
      {"waitAnaTrigger clear", "waitAnaTrigger", {num(2), num(0)},
       {"addi R1, R0, 2", "addi R2, R0, 0", "wtrig R1, R2"}},
      {"waitAnaTrigger 3", "waitAnaTrigger", {num(3), num(1)}, {},
       "'waitAnaTrigger' index must be 1 or 2"},
      {"waitAnaTrigger run-time 3", "waitAnaTrigger", {late(3), num(1)}, {}},
      {"waitAnaTrigger one", "waitAnaTrigger", {num(1)}, {},
       "function 'waitAnaTrigger' expects (const, const) as arguments"},
      {"waitDigTrigger set", "waitDigTrigger", {num(2), num(1)}, {"addi R1, R0, 8", "wtrig R1, R1"}},
      {"waitDigTrigger clear", "waitDigTrigger", {num(1), num(0)},
       {"addi R1, R0, 4", "wtrig R1, R0"}},
      {"waitDigTrigger one", "waitDigTrigger", {num(1)}, {},
       "function 'waitDigTrigger' expects (const, const) as arguments"},
      {"waitDigTrigger state var", "waitDigTrigger", {num(1), varIn(3)}, {},
       "function 'waitDigTrigger' expects (const, const) as arguments"},
      {"waitDigTrigger 3", "waitDigTrigger", {num(3), num(1)}, {},
       "'waitDigTrigger' index must be 1 or 2"},
      {"waitDIOTrigger", "waitDIOTrigger", {}, kMapTriggerInR1},
      {"waitDIOTrigger argument", "waitDIOTrigger", {num(1)}, {},
       "function 'waitDIOTrigger' expects no arguments"},
      {"waitVortaTrigger", "waitVortaTrigger", {}, {},
       "function 'waitVortaTrigger' not supported on PLXLI devices"},
      {"waitCntTrigger", "waitCntTrigger", {num(0)}, {},
       "function 'waitCntTrigger' not supported on PLXLI devices"},
      {"waitDemodOscPhase", "waitDemodOscPhase", {num(3), num(5)},
       {"addi R1, R0, 64", "wtrig R1, R1"}},
      {"deprecated name", "waitOscPhaseOfDemod", {cvarOf(8)}, {"addi R1, R0, 2048", "wtrig R1, R1"}},
      {"waitDemodOscPhase 9", "waitDemodOscPhase", {num(9)}, {},
       "'waitDemodOscPhase' index must be between 1 and 8", "value[0]"},
      {"waitDemodOscPhase run-time 9", "waitDemodOscPhase", {late(9)}, {}},
      {"waitDemodOscPhase nothing", "waitDemodOscPhase", {}, {},
       "function 'waitDemodOscPhase' expects (const) as argument"},
      {"waitDemodOscPhase var", "waitDemodOscPhase", {varIn(2)}, {},
       "function 'waitDemodOscPhase' expects (const) as argument"},
      {"waitDemodSample", "waitDemodSample", {num(2)},
       {"addi R1, R0, 16384", "addi R2, R0, 16384", "addi R3, R0, 0", "wtrig R1, R2",
        "wtrig R1, R3"}},
      {"waitDemodSample 0", "waitDemodSample", {num(0)}, {},
       "'waitDemodSample' index must be between 1 and 8", "value[0]"},
      {"waitDemodSample run-time", "waitDemodSample", {late(0)}, {}},
      {"waitSineOscPhase", "waitSineOscPhase", {num(1)}, {},
       "function 'waitSineOscPhase' not supported on PLXLI devices"},
      {"waitTimestamp", "waitTimestamp", {}, {},
       "function 'waitTimestamp' not supported on PLXLI devices"},
      {"getTrigger", "getTrigger", {num(12)}, {"addi R2, R0, 12", "ld R1, 34", "andr R1, R2"}},
      {"getTrigger var", "getTrigger", {varIn(3)}, {},
       "function 'getTrigger' expects (const) as argument"},
      {"getAnaTrigger", "getAnaTrigger", {num(1)},
       {"addi R2, R0, 1", "ld R1, 34", "andr R1, R2", "brz R1, atzero0", "addi R1, R0, 1",
        "atzero0:"}},
      // An unbound index is checked at each call: checked where a function
      // is defined, it refused valid programs.
      {"getAnaTrigger run-time 3", "getAnaTrigger", {late(3)},
       {"addi R2, R0, 0", "ld R1, 34", "andr R1, R2", "brz R1, atzero0", "addi R1, R0, 1",
        "atzero0:"}},
      {"getAnaTrigger 3", "getAnaTrigger", {num(3)}, {}, "'getAnaTrigger' index must be 1 or 2"},
      {"getDigTrigger", "getDigTrigger", {num(2)},
       {"addi R2, R0, 8", "ld R1, 34", "andr R1, R2", "brz R1, dtzero0", "addi R1, R0, 1",
        "dtzero0:"}},
      {"getDigTrigger 3", "getDigTrigger", {num(3)}, {}, "'getDigTrigger' index must be 1 or 2"},
      {"getDigTrigger two", "getDigTrigger", {num(1), num(1)}, {},
       "function 'getDigTrigger' expects (const) as argument"},
      {"getDIO", "getDIO", {}, {"ld R1, 32"}},
      {"getDIO argument", "getDIO", {num(0)}, {}, "function 'getDIO' expects no arguments"},
      {"getDIOTriggered", "getDIOTriggered", {}, {"ld R1, 96"}},
      {"getCnt", "getCnt", {num(1)}, {}, "function 'getCnt' not supported on PLXLI devices"},
      {"getSweeperLength", "getSweeperLength", {num(1)}, {"ld R1, 35"}},
      // Argument 0, as the call evaluator reads it: an error through a user
      // function then goes to the line where the value entered.
      {"getSweeperLength 2", "getSweeperLength", {num(2)}, {}, "getSweeperLength argument must be 1",
       "value[0]"},
      {"getSweeperLength run-time 2", "getSweeperLength", {late(2)}, {"ld R1, 36"}},
      {"getSweeperLength none", "getSweeperLength", {}, {},
       "getSweeperLength expects zero arguments or a single const argument"},
      {"getSweeperLength var", "getSweeperLength", {varIn(1)}, {},
       "function 'getSweeperLength' expects (const) as argument"},
      {"getVortaData", "getVortaData", {num(0)}, {},
       "function 'getVortaData' not supported on PLXLI devices"},
      {"getFeedback", "getFeedback", {num(0)}, {},
       "function 'getFeedback' not supported on PLXLI devices"},
      {"sync", "sync", {}, {"placeholder " + std::to_string(NodeType::sync_pellaro)}},
      {"sync argument", "sync", {num(1)}, {}, "function 'sync' expects no arguments"},
  };
  // Bound and unbound values part ways here: wait(-1) is an error, but late(-5) passes and emits
  // nothing. Waits with an unbound argument emit no commands, while reads still emit theirs, so
  // there is a result register to hand back. For getAnaTrigger the unbound 3 becomes mask 0.
  expectCalls(kind::plxli, cases);
}

// PLXQA expects the same wait, analog and digital sequences as PLXLI. It also accepts Vorta:
// waitVortaTrigger and waitDIOTrigger share one map-trigger sequence, and getVortaData,
// getFeedback and getDIOTriggered load from the same address, 96.
TEST(WaitReadBuiltinsTest, Plxqa) {
  // The data type must be a const, so even a cvar holding 0 is turned away, and a store index as
  // second argument is refused by count. sync succeeds without a command, where PLXLI leaves a
  // placeholder node.
  const std::vector<CallCase> cases = {
      {"wait 7", "wait", {num(7)}, with(kWaitTriggerInR1, {"addi R2, R0, 1", "st R2, 26",
                                                           "wtrig R1, R1"})},
      {"waitAnaTrigger", "waitAnaTrigger", {num(1), num(1)},
       {"addi R1, R0, 1", "addi R2, R0, 1", "wtrig R1, R2"}},
      {"waitDigTrigger", "waitDigTrigger", {num(1), num(1)}, {"addi R1, R0, 4", "wtrig R1, R1"}},
      {"waitVortaTrigger", "waitVortaTrigger", {}, kMapTriggerInR1},
      {"waitDIOTrigger", "waitDIOTrigger", {}, kMapTriggerInR1},
      {"waitDemodSample", "waitDemodSample", {num(1)}, {},
       "function 'waitDemodSample' not supported on PLXQA devices"},
      {"getAnaTrigger", "getAnaTrigger", {num(2)},
       {"addi R2, R0, 2", "ld R1, 34", "andr R1, R2", "brz R1, atzero0", "addi R1, R0, 1",
        "atzero0:"}},
      {"getVortaData raw", "getVortaData", {num(0)}, {"ld R1, 96"}},
      {"getFeedback raw", "getFeedback", {num(0)}, {"ld R1, 96"}},
      {"getVortaData with a store", "getVortaData", {num(0), num(1)}, {},
       "function 'getVortaData' expects 1 argument(s), 2 argument(s) given"},
      {"getVortaData cvar", "getVortaData", {cvarOf(0)}, {},
       "function 'getVortaData' expects (const) as argument"},
      {"getVortaData other", "getVortaData", {num(1)}, {}, "Invalid Vorta data_type provided"},
      {"getFeedback other", "getFeedback", {num(1)}, {}, "Invalid Feedback data_type provided"},
      {"getDIOTriggered", "getDIOTriggered", {}, {"ld R1, 96"}},
      {"sync", "sync", {}, {}},
  };
  // The analog read reduces its input to 0 or 1. With index 2 the mask is 2: if the bit is set,
  // andr leaves 2, brz doesn't jump and addi overwrites R1 with 1. If it is clear, the jump skips
  // the addi and R1 keeps its 0. Without that step a caller would see 2 instead of 1.
  expectCalls(kind::plxqa, cases);
}

// wait has no nop form on NORAX: even wait(0) loads its 0 and stores it at 105, and a var is
// stored directly. Trigger waits such as waitDigTrigger store R0 at a fixed address instead of
// comparing a mask, though waitTrigger keeps the wtrig form.
TEST(WaitReadBuiltinsTest, Norax) {
  // Addresses follow from the index: waitDigTrigger(n) stores to 65 + n, waitSineOscPhase(n) to 67
  // + n, and getCnt(n) reads 100 + n, so the unbound 5 appears as 105. With a store argument,
  // getVortaData(1025, 3) loads 3 into R1 and writes it to 111, so the result lands in R2. A var
  // store such as R7 needs no load and leaves R1 for the result. The run-time wait holds a string
  // and still passes, because it is unbound.
  const std::vector<CallCase> cases = {
      {"wait 0", "wait", {num(0)}, {"addi R1, R0, 0", "st R1, 105"}},
      {"wait 6", "wait", {num(6)}, {"addi R1, R0, 6", "st R1, 105"}},
      {"wait 7", "wait", {num(7)}, {"addi R1, R0, 7", "st R1, 105"}},
      {"wait var", "wait", {varIn(5)}, {"st R5, 105"}},
      {"wait run-time", "wait", {{var_type::string, value_kind::arg, Value("x"), -1}}, {}},
      {"wait negative", "wait", {cvarOf(-0.5)}, {}, "wait expects a positive argument",
       "value[0]"},
      {"waitTrigger", "waitTrigger", {num(3), num(1)},
       {"addi R1, R0, 3", "addi R2, R0, 1", "wtrig R1, R2"}},
      {"waitAnaTrigger", "waitAnaTrigger", {num(1), num(1)}, {},
       "function 'waitAnaTrigger' not supported on NORAX devices"},
      {"waitDigTrigger 1", "waitDigTrigger", {num(1)}, {"st R0, 66"}},
      {"waitDigTrigger 2", "waitDigTrigger", {cvarOf(2)}, {"st R0, 67"}},
      {"waitDigTrigger two", "waitDigTrigger", {num(1), num(1)}, {},
       "function 'waitDigTrigger' expects (const) as argument"},
      {"waitDigTrigger 3", "waitDigTrigger", {num(3)}, {},
       "'waitDigTrigger' index must be either 1 or 2"},
      {"waitDIOTrigger", "waitDIOTrigger", {}, {"st R0, 92"}},
      {"waitVortaTrigger", "waitVortaTrigger", {}, {"st R0, 92"}},
      {"waitVortaTrigger argument", "waitVortaTrigger", {num(1)}, {},
       "function 'waitVortaTrigger' expects no arguments"},
      {"waitCntTrigger 1", "waitCntTrigger", {num(1)},
       {"placeholder " + std::to_string(NodeType::wtrig)}},
      {"waitCntTrigger 2", "waitCntTrigger", {num(2)}, {},
       "'waitCntTrigger' index must be either 0 or 1"},
      {"waitCntTrigger -1", "waitCntTrigger", {num(-1)}, {},
       "'waitCntTrigger' index must be either 0 or 1"},
      // Checked at each call, as every index (see getAnaTrigger).
      {"waitCntTrigger run-time 2", "waitCntTrigger", {late(2)}, {}},
      {"waitCntTrigger var", "waitCntTrigger", {varIn(2)}, {},
       "function 'waitCntTrigger' expects (const) as argument"},
      {"waitCntTrigger nothing", "waitCntTrigger", {}, {},
       "function 'waitCntTrigger' expects a single const, cvar or var argument"},
      {"waitDemodOscPhase", "waitDemodOscPhase", {num(1)}, {},
       "function 'waitDemodOscPhase' not supported on NORAX devices"},
      {"deprecated name on NORAX", "waitOscPhaseOfDemod", {num(1)}, {},
       "function 'waitDemodOscPhase' not supported on NORAX devices"},
      {"waitSineOscPhase 1", "waitSineOscPhase", {num(1)}, {"st R0, 68"}},
      {"waitSineOscPhase 2", "waitSineOscPhase", {num(2)}, {"st R0, 69"}},
      {"waitSineOscPhase 3", "waitSineOscPhase", {num(3)}, {}, "'waitSineOscPhase' index must be 1 or 2",
       "value[0]"},
      {"waitSineOscPhase run-time 3", "waitSineOscPhase", {late(3)}, {}},
      {"waitSineOscPhase nothing", "waitSineOscPhase", {}, {},
       "function 'waitSineOscPhase' expects (const) as argument"},
      {"waitTimestamp", "waitTimestamp", {num(1), num(2)}, {"st R0, 27"}},
      {"getTrigger", "getTrigger", {num(12)}, {"addi R2, R0, 12", "ld R1, 34", "andr R1, R2"}},
      {"getDigTrigger 2", "getDigTrigger", {num(2)},
       {"addi R2, R0, 8", "ld R1, 34", "andr R1, R2", "brz R1, dtzero0", "addi R1, R0, 1",
        "dtzero0:"}},
      // Inputs 3 to 8 have no trigger bit: their read is made with mask 0.
      {"getDigTrigger 8", "getDigTrigger", {num(8)},
       {"addi R2, R0, 0", "ld R1, 34", "andr R1, R2", "brz R1, dtzero0", "addi R1, R0, 1",
        "dtzero0:"}},
      {"getDigTrigger 9", "getDigTrigger", {num(9)}, {},
       "'getDigTrigger' index must be between 1 and 8"},
      {"getDigTrigger 0", "getDigTrigger", {num(0)}, {},
       "'getDigTrigger' index must be between 1 and 8"},
      {"getAnaTrigger", "getAnaTrigger", {num(1)}, {},
       "function 'getAnaTrigger' not supported on NORAX devices"},
      {"getDIOTriggered", "getDIOTriggered", {}, {"ld R1, 104"}},
      {"getCnt 1", "getCnt", {num(1)}, {"ld R1, 101"}},
      {"getCnt 2", "getCnt", {num(2)}, {}, "getCnt counter argument must be either 0 or 1",
       "value[0]"},
      {"getCnt -1", "getCnt", {num(-1)}, {}, "getCnt counter argument must be either 0 or 1",
       "value[0]"},
      {"getCnt run-time 5", "getCnt", {late(5)}, {"ld R1, 105"}},
      {"getCnt var", "getCnt", {varIn(3)}, {}, "function 'getCnt' expects (const) as argument"},
      {"getCnt nothing", "getCnt", {}, {},
       "function 'getCnt' expects a single const, cvar or var argument"},
      {"getSweeperLength", "getSweeperLength", {num(1)}, {},
       "function 'getSweeperLength' not supported on NORAX devices"},
      {"getVortaData raw", "getVortaData", {num(1024)}, {"ld R1, 104"}},
      {"getVortaData register", "getVortaData", {num(1025), num(3)},
       {"addi R1, R0, 3", "st R1, 111", "ld R2, 108"}},
      {"getVortaData decoder", "getVortaData", {num(1026), varIn(7)}, {"st R7, 111", "ld R1, 107"}},
      {"getFeedback cvar store", "getFeedback", {num(1024), cvarOf(9)},
       {"addi R1, R0, 9", "st R1, 111", "ld R2, 104"}},
      {"getVortaData QA type", "getVortaData", {num(1027)}, {}, "Invalid Vorta data_type provided"},
      {"getFeedback QA type", "getFeedback", {num(1028)}, {}, "Invalid Feedback data_type provided"},
      {"getVortaData three", "getVortaData", {num(1024), num(1), num(2)}, {},
       "function 'getVortaData' expects 1 or 2 arguments, 3 argument(s) given"},
      {"getFeedback none", "getFeedback", {}, {},
       "function 'getFeedback' expects 1 or 2 arguments, 0 argument(s) given"},
      {"getVortaData var type", "getVortaData", {varIn(2)}, {},
       "function 'getVortaData' expects (const) as argument"},
      {"sync", "sync", {}, {"st R0, 110"}},
  };
  // waitDIOTrigger and waitVortaTrigger both succeed in this table, though one program may not use
  // both. The rows therefore depend on expectCalls compiling each of them on its own, and so do
  // the register numbers that start again at R1.
  expectCalls(kind::norax, cases);
  // Index 1 worked in the table above; setting coreCount to 2 is all it takes to have the same
  // call refused.
  expectCalls(kind::norax,
              {{"grouped", "waitSineOscPhase", {num(1)}, {},
                "waitSineOscPhase is not supported in 2x4 channel grouping mode"}},
              [](AWGCompilerConfig& config) { config.coreCount = 2; });

  Compilation c(kind::norax);
  // The table can only show a placeholder with the node's type, so the node's contents are checked
  // here.
  const Outcome counter = c.call("waitCntTrigger", {num(0)});
  // The lines below read through the node, so a null one must end the test.
  ASSERT_TRUE(counter.results->node);
  // Result and command list have to hold the same node, not two equal ones, so that a change made
  // through the result reaches the emitted command.
  EXPECT_EQ(counter.results->node, counter.results->commands.front().node);
  EXPECT_EQ(counter.results->node->wtrigValue, 26u);
}

// WMBQA waits by storing to fixed addresses, as NORAX does, but keeps DIO and Vorta apart:
// waitDIOTrigger uses 92 and waitVortaTrigger 89, where NORAX uses 92 for both.
TEST(WaitReadBuiltinsTest, Wmbqa) {
  // Data type 0 is read from 106 by getVortaData and getFeedback alike. In getFeedback(0, 2) the
  // store comes first: 2 goes through R1 to 111 before ld fills R2. sync is refused outright here,
  // not accepted without a command as on PLXQA.
  const std::vector<CallCase> cases = {
      {"wait 7", "wait", {num(7)}, {"addi R1, R0, 7", "st R1, 105"}},
      {"waitDigTrigger", "waitDigTrigger", {num(2)}, {"st R0, 67"}},
      {"waitDIOTrigger", "waitDIOTrigger", {}, {"st R0, 92"}},
      {"waitVortaTrigger", "waitVortaTrigger", {}, {"st R0, 89"}},
      {"waitSineOscPhase", "waitSineOscPhase", {}, {},
       "function 'waitSineOscPhase' not supported on WMBQA devices"},
      {"waitCntTrigger", "waitCntTrigger", {num(0)}, {},
       "function 'waitCntTrigger' not supported on WMBQA devices"},
      {"getDigTrigger 2", "getDigTrigger", {num(2)},
       {"addi R2, R0, 8", "ld R1, 34", "andr R1, R2", "brz R1, dtzero0", "addi R1, R0, 1",
        "dtzero0:"}},
      {"getVortaData", "getVortaData", {num(0)}, {"ld R1, 106"}},
      {"getFeedback with a store", "getFeedback", {num(0), num(2)},
       {"addi R1, R0, 2", "st R1, 111", "ld R2, 106"}},
      {"getFeedback other", "getFeedback", {num(1)}, {}, "Invalid Feedback data_type provided"},
      {"getDIOTriggered", "getDIOTriggered", {}, {"ld R1, 104"}},
      {"sync", "sync", {}, {}, "function 'sync' not supported on WMBQA devices"},
  };
  // Waiting and reading take different routes for the same digital input: waiting for input 2 is a
  // store to 67, while reading it loads 34 and applies mask 8, as on PLXLI.
  expectCalls(kind::wmbqa, cases);
}

// On both kinds waitSineOscPhase takes no index and stores to 68, the address NORAX uses for index
// 1.
TEST(WaitReadBuiltinsTest, WmbsgAndWmbqc) {
  // Data types are numbered per device kind: raw is 4096 here and 1024 on NORAX. The NORAX number
  // is refused although both kinds read raw data from 104. getDigTrigger also stops at index 2
  // here, where NORAX goes up to 8.
  const std::vector<CallCase> sg = {
      {"waitSineOscPhase", "waitSineOscPhase", {}, {"st R0, 68"}},
      {"waitSineOscPhase argument", "waitSineOscPhase", {num(1)}, {},
       "function 'waitSineOscPhase' expects no arguments"},
      {"waitVortaTrigger", "waitVortaTrigger", {}, {"st R0, 89"}},
      {"waitDigTrigger", "waitDigTrigger", {num(1)}, {"st R0, 66"}},
      {"waitTimestamp", "waitTimestamp", {}, {},
       "function 'waitTimestamp' not supported on WMBSG devices"},
      {"getVortaData raw", "getVortaData", {num(4096)}, {"ld R1, 104"}},
      {"getVortaData register", "getVortaData", {num(4097)}, {"ld R1, 108"}},
      {"getVortaData decoder", "getVortaData", {num(4098), num(0)},
       {"addi R1, R0, 0", "st R1, 111", "ld R2, 107"}},
      {"getFeedback QA processed", "getFeedback", {num(4100)}, {},
       "Invalid Feedback data_type provided"},
      {"getVortaData NORAX raw", "getVortaData", {num(1024)}, {},
       "Invalid Vorta data_type provided"},
      {"getDigTrigger 9", "getDigTrigger", {num(9)}, {}, "'getDigTrigger' index must be 1 or 2"},
      {"sync", "sync", {}, {}},
  };
  expectCalls(kind::wmbsg, sg);
  // getFeedback knows two more types on WMBQC: 4099 reads 192 and 4100 reads 193, and 4101 is the
  // first number past them. getVortaData still refuses 4100, so the two builtins can't share one
  // list of types.
  const std::vector<CallCase> qc = {
      {"waitSineOscPhase", "waitSineOscPhase", {}, {"st R0, 68"}},
      {"getFeedback QA raw", "getFeedback", {num(4099)}, {"ld R1, 192"}},
      {"getFeedback QA processed", "getFeedback", {num(4100), varIn(3)},
       {"st R3, 111", "ld R1, 193"}},
      {"getFeedback past the types", "getFeedback", {num(4101)}, {},
       "Invalid Feedback data_type provided"},
      {"getVortaData QA processed", "getVortaData", {num(4100)}, {},
       "Invalid Vorta data_type provided"},
      {"getVortaData register", "getVortaData", {num(4097)}, {"ld R1, 108"}},
      {"sync", "sync", {}, {}},
  };
  // The store index works for the added types too: with varIn(3), R3 goes to 111 without a load,
  // which leaves R1 free for the value read from 193.
  expectCalls(kind::wmbqc, qc);
}

TEST(WaitReadBuiltinsTest, ResultsAndWarnings) {
  Compilation c(kind::norax);
  const Outcome read = c.call("getCnt", {num(0)});
  ASSERT_EQ(read.results->valueCount(), 1u);
  EXPECT_EQ(read.results->getVarType(), var_type::var);
  // The returned var must name the register that ld filled. That is R1, the first one handed out,
  // as R0 stands for zero.
  EXPECT_EQ(read.results->values.front().reg, 1);
  EXPECT_EQ(c.call("wait", {num(1)}).results->getVarType(), var_type::voidType);
  EXPECT_EQ(c.call("sync", {}).results->getVarType(), var_type::voidType);
  EXPECT_EQ(c.call("waitTimestamp", {}).results->valueCount(), 0u);
  // Warnings pile up on c, so this one check covers all four calls above.
  EXPECT_TRUE(c.warnings.empty());

  Compilation plx(kind::plxli);
  // A logical value is still used as a cycle count, as the PLXLI table shows with one nop for 1;
  // the call merely warns.
  plx.call("wait", {num(7, value_kind::boolean)});
  // The extra 5 has no effect on the commands: the PLXLI table expects 64 for these same
  // arguments, which comes from the 3 alone.
  plx.call("waitDemodOscPhase", {num(3), num(5)});
  plx.call("waitOscPhaseOfDemod", {num(3)});
  plx.call("getTrigger", {num(1)});
  // Four calls give four warnings in call order, and comparing the whole list catches an extra or
  // repeated one.
  EXPECT_EQ(plx.warnings,
            (std::vector<std::string>{
                "function 'wait' called with logical value instead of cycle count",
                "second argument to waitDemodOscPhase is deprecated and will be ignored",
                "function 'waitOscPhaseOfDemod' is deprecated, please use 'waitDemodOscPhase'",
                "function 'getTrigger' is deprecated, please use 'getDigTrigger' or "
                "'getAnaTrigger'"}));
}

// The first DIO or Vorta builtin claims the program for its side, and a later call from the other
// side then fails with the mixing message.
TEST(WaitReadBuiltinsTest, DioAndVortaTriggeringAreNeverMixed) {
  const char* mixed = "DIO and Vorta external triggering can't be mixed in the same program";
  // The pairs cross waits, reads and the setDIO output with either side first, so the claim can't
  // hang on one kind of builtin. The empty last field of each case is not compared here; only
  // label, name and args are read.
  const std::vector<std::pair<CallCase, CallCase>> orders = {
      {{"dio wait", "waitDIOTrigger", {}, {}}, {"vorta wait", "waitVortaTrigger", {}, {}}},
      {{"vorta wait", "waitVortaTrigger", {}, {}}, {"dio wait", "waitDIOTrigger", {}, {}}},
      {{"dio read", "getDIO", {}, {}}, {"vorta read", "getVortaData", {num(1024)}, {}}},
      {{"vorta read", "getFeedback", {num(1024)}, {}}, {"dio read", "getDIOTriggered", {}, {}}},
      {{"dio wait", "waitDIOTrigger", {}, {}}, {"vorta read", "getVortaData", {num(1024)}, {}}},
      {{"vorta wait", "waitVortaTrigger", {}, {}}, {"dio output", "setDIO", {num(1)}, {}}},
      // A call that fails its argument check has still claimed.
      {{"failing vorta wait", "waitVortaTrigger", {num(1)}, {}}, {"dio read", "getDIO", {}, {}}},
      {{"failing dio read", "getDIO", {num(1)}, {}}, {"vorta wait", "waitVortaTrigger", {}, {}}},
  };
  for (const auto& [first, second] : orders) {
    // The pairs share the same assertions, so the two labels are what tells a failing order from
    // the others.
    SCOPED_TRACE(std::string(first.label) + " then " + second.label);
    // A claim lasts for the whole compile, so each pair needs a new object or the first pair would
    // decide all the rest.
    Compilation c(kind::norax);
    c.call(first.name, first.args);
    EXPECT_EQ(c.call(second.name, second.args).failure, mixed);
    // The refused call must not take the claim over, so the first builtin may still run. It is
    // called without arguments, which getVortaData and getFeedback refuse for their own reason;
    // hence the check looks only for the word mixed instead of expecting success.
    EXPECT_EQ(c.call(first.name, {}).failure.find("mixed"), std::string::npos);
  }
}

}  // namespace
}  // namespace qvn::korl::testing
