/*
 * Walks a compiled instruction list as a simulated core would run it and reports how much delay
 * builds up between one scope and the next. simulate drives each path: execute applies an
 * instruction to the register and timer state and returns its own delay, combineDelays adds that
 * to the running total, and nextIndex picks the following command. A branch on an unknown register
 * forks the path, and the saved side runs after the current one ends. Registers and remaining
 * times are saved per fork, while branch budgets, play scopes and the step count are shared by all
 * paths.
 */
#include "korl/timing/timing_analysis.hpp"

#include <algorithm>
#include <bitset>

#include "foundation/logging/log_record.hpp"
#include "korl/common/compiler_exceptions.hpp"
#include "korl/common/error_messages.hpp"

namespace qvn::korl {

namespace {

constexpr int kLabelNotFoundMessage = 117;
// Passes granted to each branch or jump command outside play scopes. All forks draw on the same
// budget, so a loop is cut off after this many passes in total, not per path.
constexpr std::int32_t kInitialBranchBudget = 1000;
// Stores to this user register start the timer that "wtrig" waits for.
constexpr std::int32_t kTimerRegister = 26;
// "wtrig" on two registers holding this waits for the timer.
constexpr std::int32_t kTimerWaitWord = 0x20000000;
constexpr std::int64_t kTimerStartCycles = 4;

const Delay kZeroDelay{0, 0, delay_kind::exact, 0};

[[noreturn]] void failOn(const Assembler& instruction) {
  throw TimingAnalysisException(instruction.toString());
}

// Throws for an instruction without immediates. Callers that compute a result read this before
// they write a register, so a failure leaves the registers as they were.
std::int32_t immediate(const Assembler& instruction) {
  if (instruction.immediates.empty()) failOn(instruction);
  return instruction.immediates.front();
}

// The core's registers are 32 bits wide and wrap.
std::int32_t wrap(std::uint32_t bits) { return static_cast<std::int32_t>(bits); }
std::uint32_t bits(std::int32_t value) { return static_cast<std::uint32_t>(value); }

bool isBranch(std::int32_t code) {
  return code == opcode::brz || code == opcode::brnz || code == opcode::brgz;
}

bool contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

Delay sum(const Delay& r, const Delay& d, std::int64_t max, std::int32_t kind) {
  return Delay{r.min + d.min, max, kind, 0};
}

}  // namespace

// Appends delay d to the running delay r; the order matters, since mixed kinds are not treated
// symmetrically. Minimums are added in most cases, and the kinds decide which bound survives. An
// exact or waiting delay has its length in min, with max left at 0, so min stands in for the upper
// bound when it meets a range: exact 5 followed by range 10 to 20 gives range 15 to 25.
Delay combineDelays(const Delay& r, const Delay& d) {
  using namespace delay_kind;
  const auto wait = [](std::int32_t kind) { return kind == approximate || kind == atLeast; };
  if (r.kind == d.kind && r.kind >= exact && r.kind <= atLeast) {
    return sum(r, d, r.max + d.max, r.kind);
  }
  if (r.kind == exact && d.kind == range) return sum(r, d, r.min + d.max, range);
  if (r.kind == exact && wait(d.kind)) return sum(r, d, 0, d.kind);
  if (r.kind == range && (d.kind == exact || d.kind == atLeast)) {
    return sum(r, d, r.max + d.min, range);
  }
  if (wait(r.kind) && d.kind == exact) return sum(r, d, 0, r.kind);
  if (r.kind == atLeast && d.kind == range) return sum(r, d, r.min + d.max, range);
  if (r.kind == range && d.kind == approximate) {
    return Delay{d.min + (r.min + r.max) / 2, 0, range, 0};
  }
  // A range added to an approximate delay collapses to its midpoint: approximate 10 followed by
  // range 4 to 8 becomes approximate 16.
  if (r.kind == approximate && d.kind == range) {
    return Delay{r.min + (d.min + d.max) / 2, 0, approximate, 0};
  }
  // Equal kinds have mostly returned above, so this catches one approximate and one atLeast delay;
  // the weaker statement, approximate, wins.
  if (wait(r.kind) && wait(d.kind)) return sum(r, d, 0, approximate);
  logging::LogRecord(logging::debug) << "Delay + Delay: unexpected combination";
  return kZeroDelay;
}

// Snapshot taken at a fork, with all that is needed to resume at the branch's label later. The
// delay already includes the branch instruction itself, so both sides account for it.
struct TimingAnalysis::Fork {
  // The branch whose taken side is still to be simulated.
  std::size_t branch;
  Delay delay;
  std::int32_t scope;
  State state;
};

TimingAnalysis::TimingAnalysis(const DeviceConstants& constants,
                               const std::vector<AsmCommand>& commands)
    : constants(constants), commands(commands), branchBudget(commands.size(), kInitialBranchBudget) {
  // One slot more than registerCount, so that registerCount itself is a valid field. Register 0
  // starts as a known zero; the others start unknown, which makes a branch on them fork until
  // something known is written.
  state.registers.assign(constants.registerCount + 1, Register{-1, true});
  state.registers.front() = Register{0, false};
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (commands[i].instruction.opcode == opcode::labelDefinition) {
      // emplace keeps the first position when a label is defined twice.
      labels_.emplace(commands[i].instruction.label, i);
    }
  }
}

void TimingAnalysis::simulate(FlowGraph& graph, std::size_t index, Delay delay,
                              std::int32_t scope) {
  // A negative scope means the walk starts in the graph's first element. With an empty graph it
  // stays negative and is passed on to the recorder as the scope being left.
  if (scope < 0 && !graph.elements.empty()) scope = graph.elements.front().id;
  simulate([&graph](std::int32_t left, std::int32_t entered,
                    const Delay& d) { return graph.addDelay(left, entered, d); },
           index, delay, scope);
}

// Forks wait on an explicit stack, so a program that forks on every pass of a
// loop reaches the step limit instead of exhausting the call stack. The taken
// side of a fork runs once its fall-through path has ended, as a recursive
// walk would visit them.
void TimingAnalysis::simulate(const DelayRecorder& record, std::size_t index, Delay delay,
                              std::int32_t scope) {
  std::vector<Fork> pending;
  for (;;) {
    // An index at or past the end is the common signal that a path is over, whether it ran off the
    // list, used up a branch budget or was stopped by the recorder. The most recent fork is
    // resumed next, and the walk returns once none is left.
    if (index >= commands.size()) {
      if (pending.empty()) return;
      Fork& fork = pending.back();
      state = std::move(fork.state);
      delay = fork.delay;
      scope = fork.scope;
      index = labelIndex(commands[fork.branch].instruction.label);
      pending.pop_back();
      countStep();
      continue;
    }
    const AsmCommand& command = commands[index];
    const Assembler& instruction = command.instruction;
    // The delay is handed over before the instruction executes, so the cost of a scope's first
    // instruction counts towards the scope being entered. Placeholders do not switch scopes, nor
    // do commands whose scopeId is 0 or less.
    if (command.scopeId > 0 && command.scopeId != scope &&
        instruction.opcode != opcode::placeholder) {
      // A recorder that answers false ends this path; forks still pending run on with their own
      // saved state.
      if (!record(scope, command.scopeId, delay)) {
        index = commands.size();
        continue;
      }
      delay = kZeroDelay;
      scope = command.scopeId;
    }
    const std::int32_t code = instruction.opcode;
    // Noted before the instruction runs and kept for the rest of the analysis, across forks. From
    // then on, branches in this scope use no budget and keep their known conditions, which leaves
    // the step limit to bound its loops.
    if ((code == opcode::wvf || code == opcode::wvfi || code == opcode::wvfs) &&
        !isPlayScope(command.scopeId)) {
      playScopes.push_back(command.scopeId);
    }
    const Delay own = execute(instruction);
    // Time passes for the three countdowns by the instruction's full minimum, including any wait
    // it just added. They may drop below zero, which is why their readers clamp or test for a
    // positive rest.
    state.prefetchRemaining -= own.min;
    state.playRemaining -= own.min;
    state.timerRemaining -= own.min;
    delay = combineDelays(delay, own);
    const std::size_t forks = pending.size();
    const std::size_t next = nextIndex(index, delay, scope, pending);
    // A forking branch is counted when its taken side starts.
    if (pending.size() == forks) countStep();
    index = next;
  }
}

// Applies one instruction to the state and returns its own delay: the base cycle count, plus any
// wait it causes. The caller then takes that delay off the countdowns, so a value stored here is
// still reduced by this instruction's own time.
Delay TimingAnalysis::execute(const Assembler& in) {
  Delay own{cycleCount(in.opcode), 0, delay_kind::exact, 0};
  const auto immediateOperation = [&](auto operation) {
    // Copied, not referenced, since source and destination may be the same register. An unknown
    // source makes the result unknown.
    const Register source = reg(in, in.srcReg);
    const std::int32_t imm = immediate(in);
    reg(in, in.destReg) = Register{wrap(operation(bits(source.value), bits(imm))), source.unknown};
  };
  const auto registerOperation = [&](auto operation) {
    const Register source = reg(in, in.srcReg);
    Register& acc = reg(in, in.accReg);
    acc = Register{wrap(operation(bits(acc.value), bits(source.value))),
                   acc.unknown || source.unknown};
  };
  const auto shift = [&](bool left) {
    // The R0 form shifts the accumulator itself.
    const std::int32_t sourceField = in.srcReg == 0 ? in.accReg : in.srcReg;
    reg(in, in.srcReg);
    const Register source = reg(in, sourceField);
    reg(in, in.accReg) =
        Register{left ? wrap(bits(source.value) << 1) : source.value >> 1, source.unknown};
  };
  switch (in.opcode) {
    case opcode::prf:
      // Called for the range check alone: a field outside the register file throws.
      reg(in, in.accReg);
      reg(in, in.srcReg);
      state.prefetchRemaining = immediate(in) / 16;
      break;
    case opcode::wvf: {
      reg(in, in.accReg);
      // The play starts once the one before has ended: the wait does not
      // shorten it.
      const std::int64_t wait = std::max<std::int64_t>(state.playRemaining, 0);
      own.min += wait;
      // The wait is added back because the caller subtracts it again. With 100 cycles left, a new
      // play of 200 and a base cost of 1, own.min is 101 and playRemaining goes to 300, then to
      // 199.
      state.playRemaining = playTime(immediate(in)) + wait;
      break;
    }
    case opcode::wvfi:
      reg(in, in.accReg);
      state.playRemaining = playTime(immediate(in));
      break;
    case opcode::wvfs: {
      // The flag travels in the lead values and the offset in srcReg.
      if (in.leadValues.get().size() != 1 ||
          (in.leadValues.get()[0] != 0 && in.leadValues.get()[0] != 1)) {
        failOn(in);
      }
      const std::int32_t offset = reg(in, in.srcReg).value;
      state.playRemaining = playTime(wrap(bits(offset) + bits(immediate(in))));
      break;
    }
    case opcode::addi:
      immediateOperation([](std::uint32_t a, std::uint32_t b) { return a + b; });
      break;
    case opcode::addiu:
      // The upper forms shift their immediate by 12 bits, so a full word can be built in two
      // steps: an immediate of 0x20000 contributes 0x20000000.
      immediateOperation([](std::uint32_t a, std::uint32_t b) { return a + (b << 12); });
      break;
    case opcode::andi:
      immediateOperation([](std::uint32_t a, std::uint32_t b) { return a & b; });
      break;
    case opcode::andiu:
      immediateOperation([](std::uint32_t a, std::uint32_t b) { return a & (b << 12); });
      break;
    case opcode::ori:
      immediateOperation([](std::uint32_t a, std::uint32_t b) { return a | b; });
      break;
    case opcode::oriu:
      immediateOperation([](std::uint32_t a, std::uint32_t b) { return a | (b << 12); });
      break;
    case opcode::xnori:
      immediateOperation([](std::uint32_t a, std::uint32_t b) { return a ^ b; });
      break;
    case opcode::xnoriu:
      immediateOperation([](std::uint32_t a, std::uint32_t b) { return a ^ (b << 12); });
      break;
    case opcode::addr:
      registerOperation([](std::uint32_t a, std::uint32_t b) { return a + b; });
      break;
    case opcode::subr:
      registerOperation([](std::uint32_t a, std::uint32_t b) { return a - b; });
      break;
    case opcode::andr:
      registerOperation([](std::uint32_t a, std::uint32_t b) { return a & b; });
      break;
    case opcode::orr:
      registerOperation([](std::uint32_t a, std::uint32_t b) { return a | b; });
      break;
    case opcode::xnorr:
      registerOperation([](std::uint32_t a, std::uint32_t b) { return a ^ b; });
      break;
    case opcode::ssl:
      shift(true);
      break;
    case opcode::ssr:
      shift(false);
      break;
    case opcode::ld:
      // Loaded data cannot be predicted, so a later branch on this register explores both sides.
      reg(in, in.destReg) = Register{0, true};
      break;
    case opcode::st: {
      const Register source = reg(in, in.srcReg);
      if (immediate(in) == kTimerRegister) {
        state.timerUnknown = source.unknown;
        // Widened to 64 bits before adding, so a large register value cannot overflow. A stored 10
        // gives 14, less the store's own cycles.
        state.timerRemaining = std::int64_t{source.value} + kTimerStartCycles;
      }
      break;
    }
    case opcode::wtrig: {
      const Register value = reg(in, in.srcReg);
      const Register mask = reg(in, in.accReg);
      const auto holdsWaitWord = [](const Register& r) {
        return !r.unknown && r.value == kTimerWaitWord;
      };
      // The wait has a computable length only if both registers are known to hold the timer word
      // and the timer was started with a known value. Any other trigger wait yields just a lower
      // bound.
      if (holdsWaitWord(value) && holdsWaitWord(mask) && !state.timerUnknown) {
        if (state.timerRemaining > 0) {
          own.min += state.timerRemaining;
          state.timerRemaining = 0;
        }
      } else {
        own.kind = delay_kind::atLeast;
      }
      break;
    }
    case opcode::wprf:
      own.min += std::max<std::int64_t>(state.prefetchRemaining, 0);
      own.kind = delay_kind::approximate;
      break;
    case opcode::wwvf:
      own.min += std::max<std::int64_t>(state.playRemaining, 0);
      break;
    case opcode::cwvf: {
      // The two lowest bits are counted as channels and the next four give the rate field: 7 means
      // 2 channels and rate field 1.
      const std::uint32_t word = bits(immediate(in));
      state.channelCount = static_cast<std::uint16_t>(std::bitset<2>(word & 3).count());
      state.rateField = static_cast<std::int32_t>((word >> 2) & 0xF);
      break;
    }
    case opcode::brz:
    case opcode::brnz:
    case opcode::brgz:
      reg(in, in.srcReg);
      break;
    default:
      break;
  }
  return own;
}

// Returns the index of the next command, or commands.size() to end the path. It may push one fork
// and does not remove any, which lets the caller detect a fork by the size of pending.
std::size_t TimingAnalysis::nextIndex(std::size_t index, const Delay& delay, std::int32_t scope,
                                      std::vector<Fork>& pending) {
  const AsmCommand& command = commands[index];
  const Assembler& in = command.instruction;
  if (branchBudget[index] <= 0) return commands.size();
  const bool branch = isBranch(in.opcode);
  if (!branch && in.opcode != opcode::jmp) return index + 1;
  const bool playing = isPlayScope(command.scopeId);
  if (!playing) --branchBudget[index];
  // Unconditional jumps are not followed: the jump back to the start ends
  // the program's walk.
  if (!branch) return index + 1;
  // A brz on register 0 is taken without looking at the register, so it acts as a followed jump
  // and does not fork.
  if (in.opcode == opcode::brz && in.srcReg == 0) return labelIndex(in.label);
  Register& condition = reg(in, in.srcReg);
  // Outside play scopes, a label containing "true" or "end" makes the condition unknown even if
  // its value was computed, so both sides get timed. The mark is set before the snapshot and
  // therefore holds on both sides.
  if (!playing &&
      (contains(in.label, "true") || (contains(in.label, "end") && in.srcReg != 0))) {
    condition.unknown = true;
  }
  if (condition.unknown) {
    pending.push_back(Fork{index, delay, scope, state});
    return index + 1;
  }
  bool taken = false;
  if (in.opcode == opcode::brz) taken = condition.value == 0;
  if (in.opcode == opcode::brnz) taken = condition.value != 0;
  if (in.opcode == opcode::brgz) taken = condition.value > 0;
  return taken ? labelIndex(in.label) : index + 1;
}

std::size_t TimingAnalysis::labelIndex(const std::string& label) const {
  const auto found = labels_.find(label);
  if (found == labels_.end()) {
    throw TimingAnalysisException(ErrorMessages::format(kLabelNotFoundMessage, label));
  }
  return found->second;
}

TimingAnalysis::Register& TimingAnalysis::reg(const Assembler& instruction, std::int32_t field) {
  // A register past the file is as unusable as a missing one.
  if (field < 0 || static_cast<std::size_t>(field) >= state.registers.size()) {
    failOn(instruction);
  }
  return state.registers[static_cast<std::size_t>(field)];
}

// Converts a sample count into play time. With 2 channels and rate field 1, 64 samples give 64 / 4
// = 16, times 2 is 32, shifted right by 3 is 4. The division truncates, and the product wraps at
// 32 bits before the shift.
std::int32_t TimingAnalysis::playTime(std::int32_t samples) const {
  // A configuration without channels plays nothing.
  if (state.channelCount == 0) return 0;
  const std::int32_t perChannelPair = samples / (2 * std::int32_t{state.channelCount});
  return wrap(bits(perChannelPair) * bits(state.rateField + 1)) >> 3;
}

bool TimingAnalysis::isPlayScope(std::int32_t scope) const {
  return std::find(playScopes.begin(), playScopes.end(), scope) != playScopes.end();
}

// Bounds the whole analysis, not one path: the step that reaches stepLimit throws. Since pending
// forks are counted when resumed, this also stops programs that keep forking.
void TimingAnalysis::countStep() {
  if (++steps >= stepLimit) {
    throw TimingAnalysisException("Ops! Sorry, your simulation didn't reach an end");
  }
}

}  // namespace qvn::korl
