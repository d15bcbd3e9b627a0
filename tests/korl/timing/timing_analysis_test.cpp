/*
 * Runs TimingAnalysis over short hand-made command lists and checks the delays it reports.
 * Commands carry a scope id; the simulation adds up cycles from command to command and, when it
 * enters another scope, hands the scope left, the scope entered and the delay to a callback, whose
 * answer decides whether that path goes on. The fixture records these calls and keeps the
 * analysis, so a test can also read registers, timers, step counts and branch budgets after the
 * run. The tests go from combining two delays through single instructions to branches, loops and
 * the step limit, and the last one writes into a real FlowGraph.
 */
#include "korl/timing/timing_analysis.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "korl/asm/asm_commands.hpp"
#include "korl/command_maker.hpp"
#include "korl/common/compiler_exceptions.hpp"
#include "support/log_capture.hpp"

namespace qvn::korl {
namespace {

using Commands = std::vector<AsmCommand>;
using DelayTuple = std::tuple<std::int64_t, std::int64_t, std::int32_t>;

constexpr Delay kNoDelay{0, 0, delay_kind::exact, 0};
constexpr const char* kStepLimitText = "Ops! Sorry, your simulation didn't reach an end";

// Leaves out the visit count, so comparisons cover just the bounds and the kind.
DelayTuple asTuple(const Delay& delay) { return {delay.min, delay.max, delay.kind}; }

// A register of -1 means that the command has none in that place. An instruction that needs it
// then fails, which AMissingFieldFailsWithTheInstructionsText relies on.
AsmCommand make(std::int32_t code, std::int32_t dest, std::int32_t acc, std::int32_t src,
                std::vector<std::int32_t> immediates = {}, std::string label = {}) {
  return testing::makeCommand(code, dest, acc, src, std::move(immediates), std::move(label));
}

AsmCommand labelAt(const std::string& name) { return make(opcode::labelDefinition, -1, -1, -1, {}, name); }
AsmCommand nopCommand() { return make(opcode::nop, -1, -1, -1); }
// With register 0 as source this loads a constant, as register 0 reads as zero: addiCommand(3, 0,
// 5) leaves 5 in register 3.
AsmCommand addiCommand(std::int32_t dest, std::int32_t src, std::int32_t imm) {
  return make(opcode::addi, dest, -1, src, {imm});
}
AsmCommand immediateCommand(std::int32_t code, std::int32_t dest, std::int32_t src,
                            std::int32_t imm) {
  return make(code, dest, -1, src, {imm});
}
AsmCommand registerCommand(std::int32_t code, std::int32_t acc, std::int32_t src) {
  return make(code, -1, acc, src);
}
// The analysis cannot know what is loaded, so the tests use this to get a register whose value is
// unknown.
AsmCommand ldCommand(std::int32_t dest) { return make(opcode::ld, dest, -1, -1, {99}); }
AsmCommand wvfCommand(std::int32_t samples) { return make(opcode::wvf, -1, 0, 0, {samples}); }
AsmCommand branchCommand(std::int32_t code, std::int32_t src, const std::string& label) {
  return make(code, -1, -1, src, {}, label);
}

// Works on its own copy of the commands, so one list can be tagged for several scopes.
Commands scoped(std::int32_t scope, Commands commands) {
  for (AsmCommand& command : commands) command.scopeId = scope;
  return commands;
}

Commands concat(std::initializer_list<Commands> parts) {
  Commands all;
  for (const Commands& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Stands in for the flow graph: keeps every call and answers true for the
// first `trueAnswers` of them.
struct RecordedCall {
  std::int32_t left;
  std::int32_t entered;
  DelayTuple delay;
  bool operator==(const RecordedCall& other) const {
    return std::tie(left, entered, delay) == std::tie(other.left, other.entered, other.delay);
  }
};

// Found by GoogleTest through the argument's namespace, so a failed comparison prints readable
// calls instead of raw bytes.
void PrintTo(const RecordedCall& call, std::ostream* out) {
  *out << call.left << "->" << call.entered << " {" << std::get<0>(call.delay) << ", "
       << std::get<1>(call.delay) << ", " << std::get<2>(call.delay) << "}";
}

// Holds the program and the analysis as members so that both outlive run and can be inspected,
// also after simulate has thrown. Records pile up over several runs, so a test that runs again
// clears calls first unless it has none.
class TimingAnalysisTest : public ::testing::Test {
 protected:
  // Simulates from command 0 in the given scope.
  void run(Commands commands, std::int32_t scope = 1) {
    program = std::move(commands);
    analysis = std::make_unique<TimingAnalysis>(constants, program);
    analysis->simulate(
        [this](std::int32_t left, std::int32_t entered, const Delay& delay) {
          calls.push_back({left, entered, asTuple(delay)});
          // The call is stored before it is counted, so with trueAnswers at 0 the first call is
          // still recorded and then answered with false.
          return calls.size() <= trueAnswers;
        },
        0, kNoDelay, scope);
  }

  const DeviceConstants constants = getDeviceConstants(AwgDeviceType::plxli);
  Commands program;
  std::unique_ptr<TimingAnalysis> analysis;
  std::vector<RecordedCall> calls;
  std::size_t trueAnswers = std::numeric_limits<std::size_t>::max();
};

TEST(CombineDelaysTest, EveryPairOfKindsCombinesAsTabled) {
  using namespace delay_kind;
  struct Row {
    std::int32_t r;
    std::int32_t d;
    DelayTuple result;
  };
  // r is 10 to 30 and d is 1 to 4. Equal kinds add bound by bound: 11 and 34. Next to a range, an
  // exact or at-least delay counts with its minimum on both bounds: 10 + 1 and 10 + 4 give 11 to
  // 14. Between a range and an approximate delay the range counts with its middle: (10 + 30) / 2 +
  // 1 = 21, and the other way round 10 + (1 + 4) / 2 = 12. The order of the operands therefore
  // matters.
  const Row rows[] = {
      {exact, exact, {11, 34, exact}},
      {range, range, {11, 34, range}},
      {approximate, approximate, {11, 34, approximate}},
      {atLeast, atLeast, {11, 34, atLeast}},
      {exact, range, {11, 14, range}},
      {exact, approximate, {11, 0, approximate}},
      {exact, atLeast, {11, 0, atLeast}},
      {range, exact, {11, 31, range}},
      {approximate, exact, {11, 0, approximate}},
      {atLeast, exact, {11, 0, atLeast}},
      {range, atLeast, {11, 31, range}},
      {atLeast, range, {11, 14, range}},
      {range, approximate, {21, 0, range}},
      {approximate, range, {12, 0, approximate}},
      {approximate, atLeast, {11, 0, approximate}},
      {atLeast, approximate, {11, 0, approximate}},
  };
  for (const Row& row : rows) {
    const Delay r{10, 30, row.r, 3};
    const Delay d{1, 4, row.d, 2};
    EXPECT_EQ(asTuple(combineDelays(r, d)), row.result) << row.r << " + " << row.d;
  }
  // Halves truncate toward zero.
  EXPECT_EQ(asTuple(combineDelays({-3, 0, range, 0}, {0, 0, approximate, 0})),
            DelayTuple(-1, 0, range));

  // The capture must be in place, at debug level, before the call that logs. An unknown kind such
  // as 7 does not throw: the result falls back to an exact zero.
  const test::LogCapture log(logging::debug);
  EXPECT_EQ(asTuple(combineDelays({10, 30, 7, 0}, {1, 4, exact, 0})), DelayTuple(0, 0, exact));
  EXPECT_TRUE(log.contains("Delay + Delay: unexpected combination"));
}

// Each row runs its setup in scope 1 and the instruction alone in scope 2; the
// delay recorded on leaving scope 2 is the instruction's own.
TEST_F(TimingAnalysisTest, EachInstructionHasItsDelayAndStateChange) {
  using State = TimingAnalysis::State;
  using namespace delay_kind;
  struct Row {
    const char* name;
    Commands setup;
    AsmCommand instruction;
    DelayTuple delay;
    std::function<void(const State&)> check;
  };
  // Register check for the table. The returned function captures by value because it runs long
  // after the arguments are gone.
  const auto reg = [](std::int32_t number, std::int32_t value, bool unknown) {
    return [=](const State& state) {
      EXPECT_EQ(state.registers[number].value, value);
      EXPECT_EQ(state.registers[number].unknown, unknown);
    };
  };
  const auto play = [](std::int64_t remaining) {
    return [=](const State& state) { EXPECT_EQ(state.playRemaining, remaining); };
  };
  const auto nothing = [](const State&) {};
  // Counters hold what is left after the instruction's own cycles. Playing 64 samples on one
  // channel takes 4 cycles, so wvfi leaves 3. A following wvf waits for those 3 and adds its own
  // cycle, 4 in all, and its 32 samples then leave 2 - 1 = 1. The immediates of the "iu" forms are
  // shifted up by 12 bits: addiu of 2 to 1 gives 8192 + 1. An unknown operand makes the result
  // unknown, though a number is still computed.
  const Row rows[] = {
      {"prf", {}, make(opcode::prf, -1, 0, 0, {160}), {1, 0, exact},
       [](const State& s) { EXPECT_EQ(s.prefetchRemaining, 9); }},
      {"wprf waits for the prefetch", {make(opcode::prf, -1, 0, 0, {160}), nopCommand()},
       make(opcode::wprf, -1, -1, -1), {9, 0, approximate},
       [](const State& s) { EXPECT_EQ(s.prefetchRemaining, -1); }},
      {"wprf without prefetch", {}, make(opcode::wprf, -1, -1, -1), {1, 0, approximate}, nothing},
      // The second play starts once the first has ended.
      {"wvf waits for the play before", {wvfCommand(64)}, wvfCommand(32), {4, 0, exact}, play(1)},
      {"wvfi", {}, make(opcode::wvfi, -1, 0, 0, {64}), {1, 0, exact}, play(3)},
      {"wwvf", {wvfCommand(64)}, make(opcode::wwvf, -1, -1, -1), {4, 0, exact}, play(-1)},
      {"two channels at rate 1", {make(opcode::cwvf, -1, -1, -1, {0x7})}, wvfCommand(64),
       {1, 0, exact},
       [](const State& s) {
         // The two channels halve the play time and the rate of 1 doubles it, so 64 samples again
         // take 4 cycles, of which 3 are left.
         EXPECT_EQ(s.channelCount, 2);
         EXPECT_EQ(s.rateField, 1);
         EXPECT_EQ(s.playRemaining, 3);
       }},
      {"no channel bits: no play time", {make(opcode::cwvf, -1, -1, -1, {0x4})}, wvfCommand(64),
       {1, 0, exact}, play(-1)},
      {"addi", {}, addiCommand(3, 0, 5), {1, 0, exact}, reg(3, 5, false)},
      {"addi of an unknown", {ldCommand(2)}, addiCommand(3, 2, 5), {1, 0, exact}, reg(3, 5, true)},
      {"addiu", {addiCommand(2, 0, 1)}, immediateCommand(opcode::addiu, 3, 2, 2), {1, 0, exact},
       reg(3, 8193, false)},
      {"andi", {addiCommand(2, 0, 12)}, immediateCommand(opcode::andi, 3, 2, 10), {1, 0, exact},
       reg(3, 8, false)},
      {"ori", {addiCommand(2, 0, 12)}, immediateCommand(opcode::ori, 3, 2, 10), {1, 0, exact},
       reg(3, 14, false)},
      {"xnori", {addiCommand(2, 0, 12)}, immediateCommand(opcode::xnori, 3, 2, 10), {1, 0, exact},
       reg(3, 6, false)},
      {"andiu", {addiCommand(2, 0, 0x3000)}, immediateCommand(opcode::andiu, 3, 2, 1),
       {1, 0, exact}, reg(3, 0x1000, false)},
      {"oriu", {addiCommand(2, 0, 1)}, immediateCommand(opcode::oriu, 3, 2, 1), {1, 0, exact},
       reg(3, 0x1001, false)},
      {"xnoriu", {addiCommand(2, 0, 0x1001)}, immediateCommand(opcode::xnoriu, 3, 2, 1),
       {1, 0, exact}, reg(3, 1, false)},
      {"addr", {addiCommand(2, 0, 5), addiCommand(3, 0, 7)}, registerCommand(opcode::addr, 3, 2),
       {1, 0, exact}, reg(3, 12, false)},
      {"subr", {addiCommand(2, 0, 5), addiCommand(3, 0, 7)}, registerCommand(opcode::subr, 3, 2),
       {1, 0, exact}, reg(3, 2, false)},
      {"andr", {addiCommand(2, 0, 5), addiCommand(3, 0, 7)}, registerCommand(opcode::andr, 3, 2),
       {1, 0, exact}, reg(3, 5, false)},
      {"orr", {addiCommand(2, 0, 5), addiCommand(3, 0, 8)}, registerCommand(opcode::orr, 3, 2),
       {1, 0, exact}, reg(3, 13, false)},
      {"xnorr", {addiCommand(2, 0, 5), addiCommand(3, 0, 7)}, registerCommand(opcode::xnorr, 3, 2),
       {1, 0, exact}, reg(3, 2, false)},
      {"addr of an unknown", {ldCommand(2), addiCommand(3, 0, 7)},
       registerCommand(opcode::addr, 3, 2), {1, 0, exact}, reg(3, 7, true)},
      {"xorr changes nothing", {addiCommand(2, 0, 5)}, registerCommand(opcode::xorr, 2, 2),
       {1, 0, exact}, reg(2, 5, false)},
      {"ssl", {addiCommand(2, 0, 6)}, registerCommand(opcode::ssl, 2, 2), {1, 0, exact},
       reg(2, 12, false)},
      {"ssr is arithmetic", {addiCommand(2, 0, -8)}, registerCommand(opcode::ssr, 2, 2),
       {1, 0, exact}, reg(2, -4, false)},
      {"ssl with R0 shifts itself", {addiCommand(2, 0, 6)}, registerCommand(opcode::ssl, 2, 0),
       {1, 0, exact}, reg(2, 12, false)},
      {"ssr of an unknown", {ldCommand(2)}, registerCommand(opcode::ssr, 2, 0), {1, 0, exact},
       reg(2, 0, true)},
      {"ld", {addiCommand(4, 0, 3)}, ldCommand(4), {1, 0, exact}, reg(4, 0, true)},
      {"st to the timer", {addiCommand(2, 0, 100)}, make(opcode::st, -1, -1, 2, {26}),
       {1, 0, exact},
       [](const State& s) {
         // The timer runs for the stored value plus 4 cycles, and the store itself uses one of
         // them: 100 + 4 - 1. The counters also run on below zero, as the row for another address
         // shows: after addi and st the unset timer stands at -2.
         EXPECT_EQ(s.timerRemaining, 103);
         EXPECT_FALSE(s.timerUnknown);
       }},
      {"st of an unknown to the timer", {ldCommand(2)}, make(opcode::st, -1, -1, 2, {26}),
       {1, 0, exact}, [](const State& s) { EXPECT_TRUE(s.timerUnknown); }},
      {"st elsewhere", {addiCommand(2, 0, 100)}, make(opcode::st, -1, -1, 2, {25}),
       {1, 0, exact}, [](const State& s) { EXPECT_EQ(s.timerRemaining, -2); }},
      {"wtrig on other registers", {}, registerCommand(opcode::wtrig, 0, 0), {1, 0, atLeast},
       nothing},
      {"brz", {}, branchCommand(opcode::brz, 0, "after"), {3, 0, exact}, nothing},
      {"brnz", {}, branchCommand(opcode::brnz, 0, "after"), {3, 0, exact}, nothing},
      {"brgz", {}, branchCommand(opcode::brgz, 0, "after"), {3, 0, exact}, nothing},
      {"end", {}, make(opcode::end, -1, -1, -1), {0, 0, exact}, nothing},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    calls.clear();
    // The label in scope 3 is there to make the walk leave scope 2, which triggers the record. It
    // takes no cycle itself, so the state checked below is the one the instruction left. It is
    // also the target of the branch rows.
    run(concat({scoped(1, row.setup), scoped(2, {row.instruction}), scoped(3, {labelAt("after")})}));
    ASSERT_FALSE(calls.empty());
    // The record for entering scope 2 comes first, also with an empty setup, because run starts in
    // scope 1 by default. The last record is therefore the instruction's own.
    EXPECT_EQ(calls.back(), (RecordedCall{2, 3, row.delay}));
    row.check(analysis->state);
  }
}

TEST_F(TimingAnalysisTest, AMissingFieldFailsWithTheInstructionsText) {
  AsmCommand badFlag = make(opcode::wvfs, -1, -1, 1, {0});
  badFlag.instruction.leadValues = {2};
  // Each row breaks one need of its instruction: a required register is -1, a register number is
  // past the file, cwvf has no immediate, or the leading flag of wvfs is 2.
  const AsmCommand rows[] = {
      addiCommand(-1, 0, 5),
      registerCommand(opcode::addr, 2, -1),
      registerCommand(opcode::wtrig, -1, 0),
      make(opcode::st, -1, -1, -1, {26}),
      make(opcode::prf, -1, 0, -1, {16}),
      make(opcode::wvf, -1, -1, 0, {16}),
      branchCommand(opcode::brnz, -1, "x"),
      // Past the register file.
      ldCommand(40),
      make(opcode::cwvf, -1, -1, -1),
      badFlag,
  };
  for (const AsmCommand& row : rows) {
    const std::string text = row.instruction.toString();
    SCOPED_TRACE(text);
    try {
      // The leading nop shows that the text names the failing command and not simply the first
      // one.
      run({nopCommand(), row});
      // Marks the failure without leaving the test, so the remaining rows still run.
      ADD_FAILURE() << "no failure";
    } catch (const TimingAnalysisException& error) {
      EXPECT_EQ(std::string(error.what()), text);
    }
  }
}

TEST_F(TimingAnalysisTest, DelaysAreRecordedBetweenScopesOnly) {
  // Without a change of scope nothing is reported, but the three commands still count as steps.
  run(scoped(1, {nopCommand(), addiCommand(1, 0, 2), nopCommand()}));
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(analysis->steps, 3u);

  calls.clear();
  // Starting at -1, entering scope 1 is reported with no delay. The nop tagged -1 causes no record
  // of its own; its cycle goes to scope 1, which is left after 2 + 1 = 3 cycles.
  run(concat({scoped(1, {nopCommand(), nopCommand()}), scoped(-1, {nopCommand()}),
              scoped(2, {branchCommand(opcode::brnz, 0, "x")}), scoped(3, {labelAt("x")})}),
      -1);
  EXPECT_EQ(calls, (std::vector<RecordedCall>{{-1, 1, {0, 0, 0}}, {1, 2, {3, 0, 0}},
                                              {2, 3, {3, 0, 0}}}));
}

TEST_F(TimingAnalysisTest, WaitingForAPlayTakesWhatRemainsOfIt) {
  // 1600 samples play for 100 cycles. The wvf itself uses one, so wwvf finds 99 left and adds its
  // own cycle, 100 in all.
  run(concat({scoped(1, {wvfCommand(1600)}), scoped(2, {make(opcode::wwvf, -1, -1, -1)}),
              scoped(3, {labelAt("after")})}));
  EXPECT_EQ(calls, (std::vector<RecordedCall>{{1, 2, {1, 0, 0}}, {2, 3, {100, 0, 0}}}));

  // Plays back to back queue up: the wait covers both.
  calls.clear();
  // The second wvf first waits out the 99 cycles left of the first and adds its own, so scope 1
  // takes 1 + 100 = 101 cycles. The second play then has 99 left, which again makes 100 for wwvf.
  run(concat({scoped(1, {wvfCommand(1600), wvfCommand(1600)}),
              scoped(2, {make(opcode::wwvf, -1, -1, -1)}), scoped(3, {labelAt("after")})}));
  EXPECT_EQ(calls, (std::vector<RecordedCall>{{1, 2, {101, 0, 0}}, {2, 3, {100, 0, 0}}}));
}

TEST_F(TimingAnalysisTest, TriggerWaitsOnTheTimerTakeItsRemainingCycles) {
  const auto program = [](AsmCommand value) {
    // Register 2 gets 0x20000 shifted up by 12 bits, that is bit 29, and serves as both operands
    // of wtrig. With register 0 in both places, as in the table of instructions, the wait is
    // open-ended instead.
    return concat({scoped(1, {std::move(value), immediateCommand(opcode::addiu, 2, 0, 0x20000),
                              make(opcode::st, -1, -1, 1, {26}), nopCommand(), nopCommand()}),
                   scoped(2, {registerCommand(opcode::wtrig, 2, 2)}),
                   scoped(3, {labelAt("after")})});
  };
  // 50 + 4 cycles from the store, three of them passed: the store and two nops.
  run(program(addiCommand(1, 0, 50)));
  // 51 cycles are left when wtrig starts, and its own cycle makes 52.
  EXPECT_EQ(calls.back(), (RecordedCall{2, 3, {52, 0, delay_kind::exact}}));

  calls.clear();
  // With an unknown value in the timer the wait has no known length: at least the one cycle of
  // wtrig itself.
  run(program(ldCommand(1)));
  EXPECT_EQ(calls.back(), (RecordedCall{2, 3, {1, 0, delay_kind::atLeast}}));
}

TEST_F(TimingAnalysisTest, BranchesOnKnownValuesTakeOneWayAndOnUnknownOnesBoth) {
  struct Row {
    AsmCommand value;
    std::int32_t branch;
    std::vector<RecordedCall> calls;
  };
  // Setting the register takes one cycle and the branch three, taken or not, which gives the 4 on
  // leaving scope 1. The nop in scope 2 gives the 1.
  const std::vector<RecordedCall> fallThrough{{1, 2, {4, 0, 0}}, {2, 3, {1, 0, 0}}};
  const std::vector<RecordedCall> taken{{1, 3, {4, 0, 0}}};
  // The path that falls through is walked to its end first; the jump is taken up afterwards from
  // the state at the branch, so its record comes last with the same delay of 4.
  const std::vector<RecordedCall> forked{{1, 2, {4, 0, 0}}, {2, 3, {1, 0, 0}}, {1, 3, {4, 0, 0}}};
  const Row rows[] = {
      {addiCommand(1, 0, 0), opcode::brgz, fallThrough},
      {addiCommand(1, 0, 1), opcode::brgz, taken},
      {addiCommand(1, 0, -1), opcode::brgz, fallThrough},
      {addiCommand(1, 0, 0), opcode::brz, taken},
      {addiCommand(1, 0, 2), opcode::brz, fallThrough},
      {addiCommand(1, 0, 2), opcode::brnz, taken},
      {ldCommand(1), opcode::brz, forked},
      {ldCommand(1), opcode::brgz, forked},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value.instruction.toString() + mnemonicOf(row.branch));
    calls.clear();
    run(concat({scoped(1, {row.value, branchCommand(row.branch, 1, "skip")}),
                scoped(2, {nopCommand()}), scoped(3, {labelAt("skip"), nopCommand()})}));
    EXPECT_EQ(calls, row.calls);
  }
}

TEST_F(TimingAnalysisTest, LabelsOfConditionsAndEndsMakeTheirRegisterUnknown) {
  // A known register behind such a label still forks outside playing scopes.
  run(concat({scoped(1, {addiCommand(1, 0, 1), branchCommand(opcode::brz, 1, "if_true3")}),
              scoped(2, {nopCommand()}), scoped(3, {labelAt("if_true3")})}));
  // Register 1 is known to be 1, so brz would simply fall through and give two records. The third
  // one is the jump, taken because the label's name makes the register count as unknown.
  EXPECT_EQ(calls.size(), 3u);
  calls.clear();
  run(concat({scoped(1, {addiCommand(1, 0, 1), branchCommand(opcode::brz, 1, "loop_end4")}),
              scoped(2, {nopCommand()}), scoped(3, {labelAt("loop_end4")})}));
  EXPECT_EQ(calls.size(), 3u);
  // Inside a playing scope the value is trusted.
  calls.clear();
  // A play of no samples is enough to make this a playing scope. Now the known 1 decides, and the
  // two records are those of falling through.
  run(concat({scoped(1, {wvfCommand(0), addiCommand(1, 0, 1),
                         branchCommand(opcode::brz, 1, "if_true5")}),
              scoped(2, {nopCommand()}), scoped(3, {labelAt("if_true5")})}));
  EXPECT_EQ(calls.size(), 2u);
}

TEST_F(TimingAnalysisTest, ALoopOnAnUnknownRegisterEndsAfterAThousandPasses) {
  run(concat({scoped(1, {labelAt("loop"), ldCommand(1), branchCommand(opcode::brnz, 1, "loop")}),
              scoped(2, {nopCommand()})}));
  // Each pass forks and the fall-through side enters scope 2 once, so the number of records equals
  // the number of passes.
  EXPECT_EQ(calls.size(), 1000u);
  // The budget is kept per command index: the label is 0, ld is 1 and the branch is 2. It has
  // dropped to zero when the loop is given up.
  EXPECT_EQ(analysis->branchBudget[2], 0);
}

TEST_F(TimingAnalysisTest, EndlessProgramsStopAtTheStepLimitKeepingTheirRecords) {
  // A play keeps the loop's budget untouched.
  const Commands endless =
      concat({scoped(1, {nopCommand()}),
              scoped(2, {labelAt("top"), wvfCommand(0), branchCommand(opcode::brz, 0, "top")})});
  try {
    run(endless);
    FAIL() << "no failure";
  } catch (const TimingAnalysisException& error) {
    EXPECT_STREQ(error.what(), kStepLimitText);
  }
  // The analysis object was stored before simulate threw, so its step count can still be read. The
  // branch tests register 0, which is zero, so the loop has no way out but the limit.
  EXPECT_EQ(analysis->steps, 1000000u);
  EXPECT_EQ(calls, (std::vector<RecordedCall>{{1, 2, {1, 0, 0}}}));
}

// Every pass of this loop leaves a fork pending: the steps run out long
// before the forks are taken up.
TEST_F(TimingAnalysisTest, ALoopForkingOnEveryPassEndsAtTheStepLimit) {
  // ld makes register 1 unknown again on each pass, so the branch to "out" forks anew, while the
  // second branch on register 0 jumps back each time. The play keeps the budget of branches from
  // ending the loop.
  const Commands forking = scoped(
      1, {labelAt("top"), wvfCommand(0), ldCommand(1), branchCommand(opcode::brz, 1, "out"),
          branchCommand(opcode::brz, 0, "top"), labelAt("out")});
  EXPECT_THROW(
      {
        try {
          run(forking);
        } catch (const TimingAnalysisException& error) {
          EXPECT_STREQ(error.what(), kStepLimitText);
          // Passed on after its text has been checked, so that EXPECT_THROW can check the type as
          // well.
          throw;
        }
      },
      TimingAnalysisException);
}

TEST_F(TimingAnalysisTest, BranchesToAMissingLabelFailAndAFalseAnswerEndsThePath) {
  try {
    run(scoped(1, {branchCommand(opcode::brz, 0, "nowhere")}));
    FAIL() << "no failure";
  } catch (const TimingAnalysisException& error) {
    EXPECT_STREQ(error.what(), "label 'nowhere' not found");
  }

  // The failed run before never left scope 1, so calls is still empty. Now entering scope 2 is
  // recorded and refused: one record, and just the first nop counts as a step.
  trueAnswers = 0;
  run(concat({scoped(1, {nopCommand()}), scoped(2, {nopCommand()}), scoped(3, {nopCommand()})}));
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_EQ(analysis->steps, 1u);
}

// The play length of wvfs is the register's value plus the given samples. Register 1 holds 64, and
// 64 + 96 = 160 samples make 10 cycles. ssl doubles the register to 128, and 128 + 32 is 160
// again, so both waits take 10 cycles.
TEST_F(TimingAnalysisTest, VandorPlaysOfAnOffsetRegisterAndShiftsHaveTheirPlayTimes) {
  AsmCommands vandor(AwgDeviceType::norax, [](const std::string&) {});
  Commands first = vandor.addi(1, 0, 64);
  first.push_back(vandor.cwvf(0x1));
  first.push_back(vandor.wvfs(1, 1, 96));
  run(concat({scoped(1, first), scoped(2, {vandor.wwvf()}),
              scoped(3, {vandor.ssl(1), vandor.wvfs(0, 1, 32)}), scoped(4, {vandor.wwvf()}),
              scoped(5, {vandor.label("done")})}));
  EXPECT_EQ(calls, (std::vector<RecordedCall>{{1, 2, {3, 0, 0}},
                                              {2, 3, {10, 0, 0}},
                                              {3, 4, {2, 0, 0}},
                                              {4, 5, {10, 0, 0}}}));
}

TEST(TimingAnalysisGraphTest, DelaysGoIntoTheFlowGraphAndStayAfterAFailure) {
  const DeviceConstants constants = getDeviceConstants(AwgDeviceType::plxli);
  FlowGraph graph(constants);
  const Element start(element_type::start), first(element_type::inst),
      second(element_type::inst);
  // Closing the link before entering each element connects it to the one entered before. Start has
  // no predecessor, so three elements give two links.
  for (const Element* element : {&start, &first, &second}) {
    graph.closeLink(*element, false);
    graph.enterElement(*element);
  }
  ASSERT_EQ(graph.links.size(), 2u);
  // The scope ids are the ids of the graph's elements, which is how a reported change of scope
  // finds its link. The second scope loops until the step limit, so simulate is sure to throw
  // after both links have been passed.
  const Commands program =
      concat({scoped(first.id, {nopCommand(), nopCommand()}),
              scoped(second.id, {labelAt("top"), wvfCommand(0), branchCommand(opcode::brz, 0, "top")})});
  TimingAnalysis analysis(constants, program);
  EXPECT_THROW(analysis.simulate(graph, 0, kNoDelay, -1), TimingAnalysisException);
  EXPECT_EQ(asTuple(graph.links[0].delay), DelayTuple(0, 0, delay_kind::exact));
  // The two nops of the first element. Delays go into the graph as scopes change, so they remain
  // when the simulation fails later.
  EXPECT_EQ(asTuple(graph.links[1].delay), DelayTuple(2, 0, delay_kind::exact));
  // The loop stays inside the second element and so does not pass this link again.
  EXPECT_EQ(graph.links[1].delay.visits, 1);
}

}  // namespace
}  // namespace qvn::korl
