/*
 * Checks that optimising a command list keeps what the program does while it drops commands and
 * fits the values into the registers. Small programs are built from one-line command helpers and
 * compared as listing text where the exact output matters. Where register numbers may change
 * freely, an interpreter runs the program before and after, and the two event lists must match.
 * The fixture collects reported errors and infos and supplies the cancel callback. Its helper
 * removes dead code before it optimises, because markers in dead code must be gone by the time the
 * optimizer reports them. A random generator feeds the same comparison with larger programs.
 */
#include "korl/backend/asm_optimizer.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "korl/asm/asm_commands.hpp"
#include "korl/backend/play_tree.hpp"
#include "korl/command_maker.hpp"
#include "korl/common/compiler_exceptions.hpp"
#include "korl/scope/resources.hpp"

namespace qvn::korl::optimizer_test {

using Commands = std::vector<AsmCommand>;
// Sets the low eight bits, so a single step can be taken out by masking its flag, as the random
// test does with the dead-code step.
constexpr std::int32_t kAllSteps = 255;

using korl::testing::makeCommand;
// The operands of makeCommand come in the order destination, accumulator, source, and -1 stands
// for an operand the command does not have. The line matters in the tests that check which line a
// failure names.
AsmCommand addi(std::int32_t dest, std::int32_t src, std::int32_t imm, std::int32_t line = 1) {
  return makeCommand(opcode::addi, dest, -1, src, {imm}, {}, line);
}
AsmCommand addiu(std::int32_t dest, std::int32_t src, std::int32_t imm) {
  return makeCommand(opcode::addiu, dest, -1, src, {imm});
}
AsmCommand accumulate(std::int32_t code, std::int32_t acc, std::int32_t src) {
  return makeCommand(code, -1, acc, src);
}
AsmCommand ld(std::int32_t dest, std::int32_t address, std::int32_t line = 1) {
  return makeCommand(opcode::ld, dest, -1, -1, {address}, {}, line);
}
AsmCommand st(std::int32_t src, std::int32_t address) {
  return makeCommand(opcode::st, -1, -1, src, {address});
}
AsmCommand wtrig(std::int32_t acc, std::int32_t src) { return makeCommand(opcode::wtrig, -1, acc, src); }
AsmCommand jmp(const std::string& label) { return makeCommand(opcode::jmp, -1, -1, -1, {}, label); }
AsmCommand branch(std::int32_t code, std::int32_t src, const std::string& label) {
  return makeCommand(code, -1, -1, src, {}, label);
}
AsmCommand labelAt(const std::string& name) {
  return makeCommand(opcode::labelDefinition, -1, -1, -1, {}, name, 0);
}
// The first letter of the text selects the report, 'i' for an info and 'e' for an error, and the
// rest is the message: "ioops" arrives as the info "oops".
AsmCommand marker(const std::string& text, std::int32_t line) {
  return makeCommand(opcode::message, -1, -1, -1, {}, text, line);
}
AsmCommand nop() { return makeCommand(opcode::nop, -1, -1, -1); }
// Takes the command by value, so one can be marked right inside a program's braces. The folding
// and jump steps must leave a kept command as it is.
AsmCommand kept(AsmCommand c) {
  c.keep = true;
  return c;
}

// The listing lines of the commands that are still there.
std::vector<std::string> listing(const Commands& commands) {
  std::vector<std::string> lines;
  for (const AsmCommand& c : commands) {
    // A removed command can stay in the list as a placeholder, so it is skipped here and expected
    // listings show the surviving commands alone.
    if (c.instruction.opcode != opcode::placeholder) lines.push_back(c.instruction.toString());
  }
  return lines;
}

std::int32_t highestRegister(const Commands& commands) {
  // Starting at 0 lets the -1 of unused operands drop out of the maximum. A result of 15 or less
  // means the program fits, since R0 reads as zero and R1 to R15 hold values.
  std::int32_t highest = 0;
  for (const AsmCommand& c : commands) {
    if (c.instruction.opcode == opcode::placeholder) continue;
    highest = std::max({highest, c.instruction.destReg, c.instruction.srcReg, c.instruction.accReg});
  }
  return highest;
}

// Moves the thread's register counter past the numbers a test writes by hand,
// so that rematerialised copies never collide with them.
void reserveRegistersBelow(std::int32_t limit) {
  // The condition itself takes the numbers. The loop ends once a number at or above the limit has
  // been handed out, so even a counter already past the limit moves on by one.
  while (Resources::nextRegister() < limit) {
  }
}

// Runs a command list as the core would and returns what it stored and what
// its trigger waits compared: (address, value) pairs in order. Reading a
// register nothing wrote fails the test when `strict`.
std::vector<std::pair<std::int32_t, std::int32_t>> execute(const Commands& commands,
                                                           bool strict) {
  // Labels are collected before the run because a jump may go forward to a label that has not been
  // passed yet.
  std::map<std::string, std::size_t> labels;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (commands[i].instruction.opcode == opcode::labelDefinition) {
      labels[commands[i].instruction.label] = i;
    }
  }
  std::map<std::int32_t, std::uint32_t> registers;
  // R0 reads as 0 without ever being written, and the programs rely on this when they load a
  // constant with addi from R0.
  const auto read = [&](std::int32_t reg) -> std::uint32_t {
    if (reg == 0) return 0;
    const auto found = registers.find(reg);
    if (found == registers.end()) {
      if (strict) ADD_FAILURE() << "R" << reg << " read before written";
      // A conspicuous value instead of 0, so that a non-strict run whose undefined read reaches a
      // store or a trigger wait gives events that differ from the expected ones.
      return 0xDEADBEEF;
    }
    return found->second;
  };
  const auto write = [&](std::int32_t reg, std::uint32_t value) {
    if (reg != 0) registers[reg] = value;
  };
  std::vector<std::pair<std::int32_t, std::int32_t>> events;
  std::size_t pc = 0;
  // The step limit stops a program whose loop condition was damaged, which would otherwise hang
  // the test.
  for (int steps = 0; pc < commands.size() && steps < 1000000; ++steps) {
    const Assembler& in = commands[pc].instruction;
    ++pc;
    // Evaluated inside the cases that need it, because jumps and register commands have an empty
    // immediate list and at(0) would throw for them.
    const auto imm = [&in]() { return static_cast<std::uint32_t>(in.immediates.at(0)); };
    const auto jumpTo = [&](bool taken) {
      // The counter has already moved past the current command, so a jump simply overwrites it.
      // The label found there does nothing when it is executed.
      if (taken) pc = labels.at(in.label);
    };
    switch (in.opcode) {
      case opcode::placeholder:
      case opcode::labelDefinition:
      case opcode::message:
      case opcode::nop:
        break;
      case opcode::end:
        return events;
      case opcode::addi: write(in.destReg, read(in.srcReg) + imm()); break;
      // The immediate counts in units of 4096: addiu with 5 on a register holding 7 gives 20480 +
      // 7 = 20487. All arithmetic is unsigned, so it wraps instead of overflowing.
      case opcode::addiu: write(in.destReg, read(in.srcReg) + (imm() << 12)); break;
      case opcode::andi: write(in.destReg, read(in.srcReg) & imm()); break;
      case opcode::ori: write(in.destReg, read(in.srcReg) | imm()); break;
      case opcode::xnori: write(in.destReg, ~(read(in.srcReg) ^ imm())); break;
      // The register forms read and write the accumulator. Its old value therefore has to be alive
      // when the command starts, unlike the destination of an addi.
      case opcode::addr: write(in.accReg, read(in.accReg) + read(in.srcReg)); break;
      case opcode::subr: write(in.accReg, read(in.accReg) - read(in.srcReg)); break;
      case opcode::andr: write(in.accReg, read(in.accReg) & read(in.srcReg)); break;
      case opcode::orr: write(in.accReg, read(in.accReg) | read(in.srcReg)); break;
      case opcode::xnorr: write(in.accReg, ~(read(in.accReg) ^ read(in.srcReg))); break;
      // There is no memory behind a load. Multiplying by an odd number modulo 2^32 gives each
      // address a different value, so a load that ends up in the wrong register shows in the
      // events.
      case opcode::ld: write(in.destReg, imm() * 2654435761u); break;
      case opcode::st:
        events.emplace_back(static_cast<std::int32_t>(imm()), static_cast<std::int32_t>(read(in.srcReg)));
        break;
      // Both compared values go into the same list as the stores, so the order of waits relative
      // to stores is checked too.
      case opcode::wtrig:
        events.emplace_back(static_cast<std::int32_t>(read(in.accReg)),
                            static_cast<std::int32_t>(read(in.srcReg)));
        break;
      case opcode::jmp: jumpTo(true); break;
      case opcode::brz: jumpTo(read(in.srcReg) == 0); break;
      case opcode::brnz: jumpTo(read(in.srcReg) != 0); break;
      case opcode::brgz: jumpTo(static_cast<std::int32_t>(read(in.srcReg)) > 0); break;
      default:
        ADD_FAILURE() << "no model of " << in.toString();
        return events;
    }
  }
  EXPECT_LT(pc + 1, commands.size() + 2) << "program did not end";
  return events;
}

class AsmOptimizerTest : public ::testing::Test {
 protected:
  // The callbacks capture the fixture and append to its lists, so the optimizer must not outlive
  // the test. The cancel callback is taken as it stands at this moment; tests set the field before
  // they call this.
  AsmOptimizer optimizer(std::int32_t flags) {
    return AsmOptimizer(
        constants, flags,
        [this](const std::string& text, std::int32_t line) { errors.emplace_back(text, line); },
        [this](const std::string& text, std::int32_t line) { infos.emplace_back(text, line); },
        cancel);
  }
  // Both calls go to the same optimizer and in this order. With the calls swapped, a marker behind
  // a jump would be reported although it cannot be reached.
  Commands optimize(Commands commands, std::int32_t flags = kAllSteps) {
    AsmOptimizer o = optimizer(flags);
    return o.optimize(o.removeDeadCode(std::move(commands)));
  }

  // Hand-written register numbers in these tests stay below 200, so any number the optimizer draws
  // from the counter is a new one.
  void SetUp() override { reserveRegistersBelow(200); }

  const DeviceConstants constants = getDeviceConstants(AwgDeviceType::plxli);
  std::vector<std::pair<std::string, std::int32_t>> errors;
  std::vector<std::pair<std::string, std::int32_t>> infos;
  // Empty unless a test sets it, so most tests run without anyone to ask about cancelling.
  std::shared_ptr<CancelCallback> cancel;
};

// The rows call optimize directly and skip removeDeadCode, so commands behind an unconditional
// jump survive and each row shows the effect of its own flag.
TEST_F(AsmOptimizerTest, EachFlagRunsItsStep) {
  using optimizer_flag::branchesToNextLabel;
  using optimizer_flag::folding;
  using optimizer_flag::labels;
  struct Row {
    const char* name;
    std::int32_t flags;
    Commands program;
    std::vector<std::string> result;
  };
  // A command that an earlier step has removed, made by hand: a nop whose opcode is overwritten
  // with the placeholder.
  AsmCommand removed = nop();
  removed.instruction.opcode = opcode::placeholder;
  // In the merging row nothing refers to "a", so it goes, while "c" directly follows "b" and
  // disappears into it, which turns the branch to "c" into one to "b". Folding works because R0 is
  // zero: addi R3, R0, 0 followed by addiu R3, R3, 5 equals addiu R3, R0, 5. With an addi of 1 the
  // sum would lose that 1, so both commands have to stay.
  const Row rows[] = {
      {"jump to the next label", branchesToNextLabel, {jmp("a"), labelAt("a"), nop()}, {"a:", "\tnop"}},
      {"through labels and removed commands", branchesToNextLabel,
       {branch(opcode::brnz, 1, "a"), labelAt("b"), removed, labelAt("a")}, {"b:", "a:"}},
      {"kept", branchesToNextLabel, {kept(jmp("a")), labelAt("a")}, {"\tjmp a", "a:"}},
      {"an instruction in between", branchesToNextLabel, {jmp("a"), nop(), labelAt("a")},
       {"\tjmp a", "\tnop", "a:"}},
      {"unreferenced labels go, adjacent ones merge", labels,
       {jmp("b"), labelAt("a"), nop(), labelAt("b"), labelAt("c"), nop(), branch(opcode::brz, 1, "c")},
       {"\tjmp b", "\tnop", "b:", "\tnop", "\tbrz R1, b"}},
      {"a removed command keeps labels apart", labels,
       {jmp("a"), jmp("b"), labelAt("a"), removed, labelAt("b")},
       {"\tjmp a", "\tjmp b", "a:", "b:"}},
      {"addi 0 then addiu folds", folding, {addi(3, 0, 0), addiu(3, 3, 5), st(3, 1)},
       {"\taddiu R3, R0, 5", "\tst R3, 1"}},
      {"a kept addi does not fold", folding, {kept(addi(3, 0, 0)), addiu(3, 3, 5)},
       {"\taddi R3, R0, 0", "\taddiu R3, R3, 5"}},
      {"an addi of 1 does not fold", folding, {addi(3, 0, 1), addiu(3, 3, 5)},
       {"\taddi R3, R0, 1", "\taddiu R3, R3, 5"}},
      {"flags 0 leave all but markers", 0,
       {jmp("a"), labelAt("a"), labelAt("b"), addi(3, 0, 0), addiu(3, 3, 5), marker("ioops", 4)},
       {"\tjmp a", "a:", "b:", "\taddi R3, R0, 0", "\taddiu R3, R3, 5"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(listing(optimizer(row.flags).optimize(row.program)), row.result);
  }
  // The last row holds the one marker of the table. It is reported once and leaves the listing
  // even with no flag set.
  EXPECT_EQ(infos, (std::vector<std::pair<std::string, std::int32_t>>{{"oops", 4}}));
}

// Everything between the jump and "end" is dead except the label "only", which stays although no
// jump targets it. A brz on R0 counts as an unconditional jump as well, because R0 is zero.
TEST_F(AsmOptimizerTest, DeadCodeGoesUpToATargetedLabelWithItsNodes) {
  AsmCommands builders(AwgDeviceType::plxli, [](const std::string&) {});
  AsmCommand first = builders.placeholderSetVar(1);
  AsmCommand dead = builders.placeholderSetVar(2);
  AsmCommand last = builders.placeholderSetVar(3);
  // Chains the three nodes by hand, so that the test can see the middle one being unhooked from
  // its neighbours.
  first.node->next = dead.node;
  dead.node->next = last.node;
  linkParents(first.node);
  const std::weak_ptr<Node> deadNode = dead.node;
  Commands program{first, jmp("end"), std::move(dead), labelAt("only"), nop(),
                   branch(opcode::brz, 0, "x"), labelAt("end"), last};
  // The weak pointer expires once the last owner lets go, so the local command must not keep the
  // node. For the same reason the program is moved into the call.
  dead = AsmCommand(0);
  const Commands result = optimizer(optimizer_flag::deadCode).removeDeadCode(std::move(program));
  EXPECT_EQ(listing(result), (std::vector<std::string>{"\tjmp end", "only:", "end:"}));
  EXPECT_EQ(first.node->next, last.node);
  // Index 2 is the removed command. It keeps its place in the list but has given up its node.
  EXPECT_FALSE(result[2].node);
  EXPECT_TRUE(deadNode.expired());
  EXPECT_EQ(result.back().node, last.node);

  // A branch that ends the dead stretch as well.
  EXPECT_EQ(listing(optimizer(optimizer_flag::deadCode)
                        .removeDeadCode({branch(opcode::brz, 0, "b"), nop(), labelAt("b"), nop()})),
            (std::vector<std::string>{"\tbrz R0, b", "b:", "\tnop"}));
}

// The label "later" stays in the listing while the store behind it goes, so the closing branch
// still has a target.
TEST_F(AsmOptimizerTest, OnlyALabelAnEarlierJumpTargetsEndsTheDeadStretch) {
  // "later" is targeted by the closing branch alone: the stretch goes on
  // to "a", which the jump in front targets.
  const Commands program{jmp("a"), labelAt("later"), st(1, 7), marker("iunseen", 3),
                         labelAt("a"), nop(), branch(opcode::brnz, 1, "later")};
  // The marker sits in the dead stretch. Running optimize afterwards proves that it was removed
  // and not merely left unreported by the first step.
  AsmOptimizer o = optimizer(optimizer_flag::deadCode);
  EXPECT_EQ(listing(o.optimize(o.removeDeadCode(program))),
            (std::vector<std::string>{"\tjmp a", "later:", "a:", "\tnop", "\tbrnz R1, later"}));
  EXPECT_TRUE(infos.empty());
}

TEST_F(AsmOptimizerTest, MarkersReportOnlyWhereCodeIsReachable) {
  optimize({jmp("end"), marker("iunreachable", 2), labelAt("end"), marker("ebroken", 3),
            marker("inote", 5)});
  EXPECT_EQ(errors, (std::vector<std::pair<std::string, std::int32_t>>{{"broken", 3}}));
  EXPECT_EQ(infos, (std::vector<std::pair<std::string, std::int32_t>>{{"note", 5}}));
}

// R40 is finished before R41 starts, so both become R1. R42 is still read by the last store while
// R43 is alive, so R43 has to move to R2.
TEST_F(AsmOptimizerTest, RegistersWhoseRangesDoNotOverlapShareANumber) {
  const Commands result = optimize({addi(40, 0, 1), st(40, 1), addi(41, 0, 2), st(41, 2),
                                    ld(42, 3), addi(43, 42, 1), st(43, 3), st(42, 4)},
                                   optimizer_flag::registers);
  EXPECT_EQ(listing(result),
            (std::vector<std::string>{"\taddi R1, R0, 1", "\tst R1, 1", "\taddi R1, R0, 2",
                                      "\tst R1, 2", "\tld R1, 3", "\taddi R2, R1, 1", "\tst R2, 3",
                                      "\tst R1, 4"}));
}

// R52 counts 2, 1, 0, so the body runs twice and the events are (1, 3), (2, 7), (1, 3), (2, 7). If
// R51 took over the register of R50, the second pass would store 7 at address 1.
TEST_F(AsmOptimizerTest, AJumpBackIntoALoopKeepsItsRegistersAlive) {
  // R50 is last used inside the loop; R51 starts after that use but the next
  // pass reads R50 again.
  const Commands program{addi(50, 0, 3), addi(52, 0, 2), labelAt("loop"), st(50, 1),
                         addi(51, 0, 7), st(51, 2), addi(52, 52, -1),
                         branch(opcode::brnz, 52, "loop"), makeCommand(opcode::end, -1, -1, -1)};
  const Commands result = optimize(program, optimizer_flag::registers);
  // The two indices are the store of R50 and the load of R51, which requires that the register
  // step leaves commands at their positions.
  EXPECT_NE(result[3].instruction.srcReg, result[4].instruction.destReg);
  EXPECT_EQ(execute(result, true), execute(program, true));
}

// R1 to R15 can hold fifteen values, so the sixteenth is one too many. Loads from memory cannot be
// repeated at a later point, because the value may have changed, whereas an addi from R0 gives the
// same constant anywhere.
TEST_F(AsmOptimizerTest, SixteenValuesAliveAtOnceDoNotFit) {
  Commands loaded;
  Commands constant;
  for (std::int32_t r = 1; r <= 16; ++r) {
    loaded.push_back(ld(r, r, 100 + r));
    constant.push_back(addi(r, 0, r * 3, 100 + r));
  }
  for (std::int32_t i = 0; i < 12; ++i) {
    loaded.push_back(nop());
    constant.push_back(nop());
  }
  for (std::int32_t r = 1; r <= 16; ++r) {
    loaded.push_back(st(r, r));
    constant.push_back(st(r, r));
  }
  try {
    optimize(loaded);
    ADD_FAILURE() << "no failure";
  } catch (const OptimizeException& error) {
    EXPECT_STREQ(error.what(), "run out of free registers, please reduce complexity");
    EXPECT_EQ(error.line(), 116);
  }
  // Constants are loaded again where they are needed.
  const Commands result = optimize(constant);
  EXPECT_LE(highestRegister(result), 15);
  EXPECT_EQ(execute(result, true), execute(constant, true));
}

// Answers false the given number of times and true from then on. With a negative count every
// question throws, which reveals whether the optimizer asked at all.
class AnsweringCallback : public CancelCallback {
 public:
  explicit AnsweringCallback(int falseAnswers) : falseAnswers(falseAnswers) {}
  bool isCancelled() override {
    if (falseAnswers < 0) throw std::runtime_error("stopped");
    return asked++ >= falseAnswers;
  }
  int falseAnswers;
  int asked = 0;
};

TEST_F(AsmOptimizerTest, ACancelCallbackEndsTheRegisterStepEarly) {
  Commands program;
  for (std::int32_t r = 1; r <= 20; ++r) program.push_back(ld(r, r));
  for (std::int32_t r = 1; r <= 20; ++r) program.push_back(st(r, r));
  program.push_back(marker("inote", 9));
  // Cancelled in the scan, then in the allocation: no failure, numbers kept.
  for (const int answers : {0, 41}) {
    SCOPED_TRACE(answers);
    cancel = std::make_shared<AnsweringCallback>(answers);
    infos.clear();
    EXPECT_EQ(highestRegister(optimize(program, optimizer_flag::registers)), 20);
    EXPECT_EQ(infos.size(), 1u);
  }
  cancel = std::make_shared<AnsweringCallback>(-1);
  // An exception thrown by the callback passes through the optimizer to the caller.
  EXPECT_THROW(optimize(program, optimizer_flag::registers), std::runtime_error);
  // A callback gone before the step asks nothing.
  cancel = std::make_shared<AnsweringCallback>(-1);
  AsmOptimizer o = optimizer(kAllSteps);
  // Dropping the last owner while the optimizer exists shows that it does not keep the callback
  // alive. The register failure, not "stopped", proves that nothing was asked.
  cancel.reset();
  EXPECT_THROW(o.optimize(program), OptimizeException);
}

// Generates programs of up to 60 registers whose values are defined on every
// path before they are read: constants loaded once at the start and windows
// of short-lived variables, in straight code or in counted loops.
class ProgramGenerator {
 public:
  // A seed fixes the random choices, so the seed in a failure trace leads back to the same program
  // shape. The register numbers differ, as they come from the thread's counter.
  explicit ProgramGenerator(unsigned seed) : random_(seed) {}

  // Constants come first because windows and work pick from them and need at least one. The count
  // of 60 is tested between pieces, so the last piece may run past it. The test makes a new
  // generator for each program, since the register count and the constants carry over between
  // calls.
  Commands make(bool loops) {
    commands_.clear();
    const int constantCount = pick(2, 30);
    for (int i = 0; i < constantCount; ++i) loadConstant();
    while (registers_ < 60) {
      const int kind = loops ? pick(0, 3) : 0;
      if (kind == 0) segment(nullptr);
      if (kind == 1) countedLoop(false);
      if (kind == 2) countedLoop(true);
      if (kind == 3) skippedStretch();
    }
    commands_.push_back(makeCommand(opcode::end, -1, -1, -1));
    return commands_;
  }

 private:
  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  // Counts the registers of this program separately, because the shared counter also moves for
  // other programs and for the optimizer's own copies.
  std::int32_t fresh() {
    ++registers_;
    return Resources::nextRegister();
  }
  void emit(AsmCommand c) {
    c.line = ++line_;
    commands_.push_back(std::move(c));
  }
  std::string label() { return "l" + std::to_string(++labels_); }
  // Treats the two lists as one. With two entries in a and three in b, index 3 means b[1]. At
  // least one list must have an entry.
  std::int32_t anyOf(const std::vector<std::int32_t>& a, const std::vector<std::int32_t>& b) {
    const int i = pick(0, static_cast<int>(a.size() + b.size()) - 1);
    return i < static_cast<int>(a.size()) ? a[i] : b[i - a.size()];
  }

  // Covers the shapes a constant can have: one addi, a low part plus a high part (7 and 2 give 7 +
  // 8192 = 8199), and a zero low part that folding merges into one command. Nothing writes these
  // registers afterwards, so the optimizer may load them again anywhere.
  void loadConstant() {
    const std::int32_t r = fresh();
    switch (pick(0, 2)) {
      case 0: emit(addi(r, 0, pick(-500, 500))); break;
      case 1: emit(addi(r, 0, pick(0, 4095))); emit(addiu(r, r, pick(1, 300))); break;
      default: emit(addi(r, 0, 0)); emit(addiu(r, r, pick(1, 300))); break;
    }
    constants_.push_back(r);
  }

  std::vector<std::int32_t> openWindow(int size) {
    std::vector<std::int32_t> window;
    for (int i = 0; i < size; ++i) {
      const std::int32_t v = fresh();
      if (pick(0, 1) == 0) {
        emit(ld(v, pick(0, 99)));
      } else {
        emit(addi(v, constants_[pick(0, static_cast<int>(constants_.size()) - 1)], pick(-9, 9)));
      }
      window.push_back(v);
    }
    return window;
  }

  // Random work on the window that keeps every value defined.
  void work(const std::vector<std::int32_t>& window, int length) {
    static const std::int32_t kAccumulators[] = {opcode::addr, opcode::subr, opcode::andr,
                                                 opcode::orr, opcode::xnorr};
    for (int i = 0; i < length; ++i) {
      const std::int32_t v = window[pick(0, static_cast<int>(window.size()) - 1)];
      switch (pick(0, 6)) {
        case 0: emit(accumulate(kAccumulators[pick(0, 4)], v, anyOf(window, constants_))); break;
        case 1: emit(addi(v, anyOf(window, constants_), pick(-100, 100))); break;
        case 2: emit(st(anyOf(window, constants_), pick(0, 50))); break;
        // A single command that reads two constants, which may both need a new load in front of
        // it.
        case 3:
          emit(wtrig(constants_[pick(0, static_cast<int>(constants_.size()) - 1)],
                     constants_[pick(0, static_cast<int>(constants_.size()) - 1)]));
          break;
        case 4: {
          // A value computed only to be copied, and one never read.
          const std::int32_t t = fresh();
          emit(addi(t, anyOf(window, constants_), pick(1, 9)));
          emit(addi(v, t, 0));
          emit(addi(fresh(), v, 1));
          break;
        }
        case 5: emit(makeCommand(opcode::ori, v, -1, v, {pick(0, 255)})); break;
        default: emit(makeCommand(opcode::xnori, v, -1, anyOf(window, constants_), {pick(0, 255)})); break;
      }
    }
  }

  // Storing every value at the end makes damage to any register visible and keeps the whole window
  // alive until here. Addresses from 60 up set these stores apart from those in work, which end at
  // 50.
  void closeWindow(const std::vector<std::int32_t>& window) {
    for (const std::int32_t v : window) emit(st(v, 60 + pick(0, 9)));
  }

  // The values of an enclosing loop join the window, so the body can read and change them across
  // passes.
  void segment(const std::vector<std::int32_t>* outer) {
    std::vector<std::int32_t> window = openWindow(pick(1, 5));
    if (outer != nullptr) window.insert(window.end(), outer->begin(), outer->end());
    work(window, pick(3, 25));
    closeWindow(window);
  }

  // A loop of 1 to 4 passes over a segment that reads and changes values
  // defined before it; the jump form enters at its condition.
  void countedLoop(bool enterAtCondition) {
    const std::vector<std::int32_t> carried = openWindow(pick(1, 3));
    const std::int32_t counter = fresh();
    emit(addi(counter, 0, pick(1, 4)));
    const std::string body = label();
    const std::string condition = label();
    if (enterAtCondition) emit(jmp(condition));
    commands_.push_back(labelAt(body));
    segment(&carried);
    if (enterAtCondition) commands_.push_back(labelAt(condition));
    emit(addi(counter, counter, -1));
    emit(branch(pick(0, 1) == 0 ? opcode::brnz : opcode::brgz, counter, body));
    closeWindow(carried);
  }

  // Work that a branch may skip changes only values defined before it.
  void skippedStretch() {
    const std::vector<std::int32_t> window = openWindow(pick(1, 4));
    const std::string skip = label();
    emit(branch(pick(0, 1) == 0 ? opcode::brz : opcode::brnz, window.front(), skip));
    work(window, pick(1, 12));
    if (pick(0, 1) == 0) {
      // A jump straight to its label and a label next to another.
      const std::string next = label();
      emit(jmp(next));
      commands_.push_back(labelAt(next));
    }
    commands_.push_back(labelAt(skip));
    closeWindow(window);
  }

  std::mt19937 random_;
  Commands commands_;
  std::vector<std::int32_t> constants_;
  int registers_ = 0;
  int labels_ = 0;
  std::int32_t line_ = 0;
};

TEST_F(AsmOptimizerTest, OptimisedProgramsStoreWhatTheOriginalsStore) {
  for (const bool loops : {false, true}) {
    for (unsigned seed = 1; seed <= 150; ++seed) {
      SCOPED_TRACE((loops ? "loops, seed " : "straight, seed ") + std::to_string(seed));
      const Commands program = ProgramGenerator(seed).make(loops);
      // The strict run also checks the generator: a read before a write in the original fails
      // here, before the optimizer is involved.
      const auto expected = execute(program, true);
      Commands result;
      try {
        // Without the dead-code step: a loop entered by a jump at its
        // condition, which the compiler never emits, loses its body to it.
        result = optimize(program, kAllSteps & ~optimizer_flag::deadCode);
      } catch (const OptimizeException& error) {
        ADD_FAILURE() << error.what() << " at line " << error.line();
        continue;
      }
      EXPECT_LE(highestRegister(result), 15);
      // Not strict: an undefined read in the optimised program counts as a failure when it changes
      // an event.
      EXPECT_EQ(execute(result, false), expected);
      if (HasFailure()) return;
    }
  }
}

// A command reading two constants that both live too long gets both loaded
// in front of it.
TEST_F(AsmOptimizerTest, ACommandReadingTwoDistantConstantsGetsBothLoads) {
  // R60 holds 11 from one command, while R61 takes two and holds 3 * 4096 = 12288, so a new load
  // of it has to repeat both.
  Commands program{addi(60, 0, 11), addi(61, 0, 0), addiu(61, 61, 3)};
  // Fourteen values alive beside the two constants: one register too many.
  for (std::int32_t r = 62; r < 76; ++r) program.push_back(ld(r, r));
  for (std::int32_t r = 62; r < 76; ++r) program.push_back(st(r, r));
  // The waits read the constants in both orders and give (11, 12288) and (12288, 11), so loads put
  // into the wrong operand would show.
  program.push_back(wtrig(60, 61));
  program.push_back(wtrig(61, 60));
  const Commands result = optimize(program);
  EXPECT_LE(highestRegister(result), 15);
  EXPECT_EQ(execute(result, true), execute(program, true));
}

}  // namespace qvn::korl::optimizer_test
