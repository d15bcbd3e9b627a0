/*
 * Rewrites a command list in two separate runs: removeDeadCode strips what follows an
 * unconditional jump, and optimize drops pointless branches and labels, folds constant loads,
 * packs the registers into those the device has and delivers messages. Each run moves the list
 * into the shared member commands and moves it out at the end. Removing a command turns it into a
 * placeholder, so indexes stay valid between steps; rematerializeConstants alone builds a new
 * list. When packing runs out of registers, it is undone and repeated once, with distant constants
 * loaded again near their uses.
 */
#include "korl/backend/asm_optimizer.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "korl/backend/play_tree.hpp"
#include "korl/common/compiler_exceptions.hpp"
#include "korl/common/error_messages.hpp"
#include "korl/scope/resources.hpp"

namespace qvn::korl {

namespace {

constexpr int kOutOfRegistersMessage = 169;
// Uses of a constant this close to its load keep reading the loaded register.
constexpr std::size_t kRematerializeWindow = 10;

using Positions = std::vector<std::int32_t>;

bool isJump(std::int32_t code) {
  return code == opcode::jmp || code == opcode::brz || code == opcode::brnz ||
         code == opcode::brgz;
}

bool isLabel(const AsmCommand& command) {
  return command.instruction.opcode == opcode::labelDefinition;
}

// True for the placeholders of play-tree nodes too, which were never instructions; the steps skip
// both alike.
bool isRemoved(const AsmCommand& command) {
  return command.instruction.opcode == opcode::placeholder;
}

bool isInstruction(const AsmCommand& command) { return !isLabel(command) && !isRemoved(command); }

// Only the opcode changes. Registers, label and node stay, and rematerializeConstants relies on
// the registers of a removed load.
void remove(AsmCommand& command) { command.instruction.opcode = opcode::placeholder; }

// Bit 0 of use means that srcReg is read. accReg is read by instructions that only read (1) and by
// those that update it (7); with 2 or 3 it doesn't count.
bool reads(const Assembler& in, std::int32_t reg, std::int32_t use) {
  return (in.srcReg == reg && (use & 1) != 0) || (in.accReg == reg && (use == 1 || use == 7));
}

// Bit 1 of use means that destReg is written. With 7 accReg is written too, so one instruction
// both reads and writes it.
bool writes(const Assembler& in, std::int32_t reg, std::int32_t use) {
  return (in.destReg == reg && (use & 2) != 0) || (in.accReg == reg && use == 7);
}

// The next index from `from` on that is not a removed command.
std::size_t skipRemoved(const std::vector<AsmCommand>& commands, std::size_t from) {
  while (from < commands.size() && isRemoved(commands[from])) ++from;
  return from;
}

// Where each register is named by an instruction, in list order. A register
// that a dead-write step renames to is never examined afterwards, so the
// positions stay complete for every register that still may be.
AsmOptimizer::RegisterPositions registerPositions(const std::vector<AsmCommand>& commands) {
  // Counted first, so that every register's list is allocated once.
  std::vector<std::size_t> counts;
  const auto eachUse = [&commands](auto&& visit) {
    for (std::size_t i = 0; i < commands.size(); ++i) {
      if (!isInstruction(commands[i])) continue;
      const Assembler& in = commands[i].instruction;
      for (const std::int32_t reg : {in.destReg, in.srcReg, in.accReg}) {
        // Leaves out absent registers (-1) and R0, which is never renamed.
        if (reg > 0) visit(static_cast<std::size_t>(reg), i);
      }
    }
  };
  std::vector<std::size_t> lastCounted;
  eachUse([&](std::size_t slot, std::size_t i) {
    if (counts.size() <= slot) {
      counts.resize(slot + 1, 0);
      lastCounted.resize(slot + 1, commands.size());
    }
    // An instruction such as addi R3, R3, 1 names R3 twice but may add one position only.
    if (lastCounted[slot] != i) {
      lastCounted[slot] = i;
      ++counts[slot];
    }
  });
  AsmOptimizer::RegisterPositions positions(counts.size());
  for (std::size_t slot = 0; slot < counts.size(); ++slot) positions[slot].reserve(counts[slot]);
  eachUse([&](std::size_t slot, std::size_t i) {
    // The positions come out ascending, which removeDeadWrite needs for its binary search.
    if (positions[slot].empty() || positions[slot].back() != i) positions[slot].push_back(i);
  });
  return positions;
}

std::int32_t highestRegister(const std::vector<AsmCommand>& commands) {
  std::int32_t highest = 0;
  for (const AsmCommand& command : commands) {
    if (!isInstruction(command)) continue;
    const Assembler& in = command.instruction;
    highest = std::max({highest, in.destReg, in.srcReg, in.accReg});
  }
  return highest;
}

// The pieces of the live ranges merged into one register, ascending and
// apart; what the separators of a use list delimit.
using Segments = std::vector<std::pair<std::int32_t, std::int32_t>>;

// Puts range t into a gap of e's pieces; false when none fits. Comparisons
// are strict: a register is free from the command after its last use.
bool mergeRange(Segments& e, const std::pair<std::int32_t, std::int32_t>& t) {
  // With e = {2..5, 12..15}, the range 16..20 is appended and 7..9 goes into the gap, while 5..9
  // and 7..12 are refused because they share a command with a piece.
  if (e.empty() || t.first > e.back().second) {
    e.push_back(t);
    return true;
  }
  if (t.second < e.front().first) {
    e.insert(e.begin(), t);
    return true;
  }
  const auto after = std::upper_bound(e.begin(), e.end(), t.first,
                                      [](std::int32_t p, const auto& piece) { return p < piece.first; });
  // At the end, t begins inside the last piece. At the beginning, t overlaps the first piece,
  // since the test above has ruled out that it ends before it.
  if (after == e.begin() || after == e.end()) return false;
  if (std::prev(after)->second >= t.first || after->first <= t.second) return false;
  e.insert(after, t);
  return true;
}

void renameRegister(std::vector<AsmCommand>& commands, const Positions& positions,
                    std::int32_t from, std::int32_t to) {
  for (const std::int32_t position : positions) {
    Assembler& in = commands[static_cast<std::size_t>(position)].instruction;
    for (std::int32_t* field : {&in.destReg, &in.srcReg, &in.accReg}) {
      // The positions may include a command added by extendThroughLabels that doesn't name the
      // register at all, hence the comparison.
      if (*field == from) *field = to;
    }
  }
}

// The labels of a command list by number, for the live-range extension.
struct LabelIndex {
  explicit LabelIndex(const std::vector<AsmCommand>& commands) : target(commands.size(), -1) {
    std::unordered_map<std::string, std::int32_t> ids;
    for (std::size_t i = 0; i < commands.size(); ++i) {
      if (!isLabel(commands[i])) continue;
      const auto id = ids.emplace(commands[i].instruction.label, static_cast<std::int32_t>(ids.size()));
      labels.emplace_back(static_cast<std::int32_t>(i), id.first->second);
    }
    firstReference.assign(ids.size(), -1);
    marks.assign(ids.size(), 0);
    // Needs a pass of its own, as a jump may stand in front of its label.
    for (std::size_t i = 0; i < commands.size(); ++i) {
      const AsmCommand& command = commands[i];
      if (!isInstruction(command) || command.instruction.label.empty()) continue;
      const auto found = ids.find(command.instruction.label);
      if (found == ids.end()) continue;
      target[i] = found->second;
      std::int32_t& first = firstReference[static_cast<std::size_t>(found->second)];
      if (first < 0) first = static_cast<std::int32_t>(i);
    }
  }

  // (position, id) of every label in list order.
  std::vector<std::pair<std::int32_t, std::int32_t>> labels;
  // Per command: the id of the label its text names, or -1.
  std::vector<std::int32_t> target;
  // Per id: the first command naming it, or -1.
  std::vector<std::int32_t> firstReference;
  // Per id: the last range that saw a jump to it inside.
  std::vector<std::size_t> marks;
};

// A register stays alive through the labels inside its range up to the
// first command from outside that names one of them: a jump back into a
// loop reads it again on the next pass.
void extendThroughLabels(const std::vector<AsmCommand>& commands, Positions& range,
                         std::size_t mark, LabelIndex& index) {
  const std::int32_t first = range.front();
  const std::int32_t last = range.back();
  const auto begin = std::upper_bound(index.labels.begin(), index.labels.end(), first,
                                      [](std::int32_t p, const auto& l) { return p < l.first; });
  // Without a label strictly inside the range no jump can land there, so the range stays as it is.
  if (begin == index.labels.end() || begin->first >= last) return;
  for (std::int32_t p = first; p <= last; ++p) {
    const auto i = static_cast<std::size_t>(p);
    if (isJump(commands[i].instruction.opcode) && index.target[i] >= 0) {
      // Storing the number of the range instead of a flag saves clearing marks before the next
      // one.
      index.marks[static_cast<std::size_t>(index.target[i])] = mark;
    }
  }
  Positions extensions;
  for (auto label = begin; label != index.labels.end() && label->first < last; ++label) {
    const auto id = static_cast<std::size_t>(label->second);
    // With uses at 3 and 8, a label at 5 and the only jump to it at 12, the range grows to 3..12.
    // Had that jump been at 7, inside the range, it would stay 3..8.
    if (index.marks[id] != mark && index.firstReference[id] >= 0) {
      extensions.push_back(index.firstReference[id]);
    }
  }
  std::sort(extensions.begin(), extensions.end());
  // Ascending order keeps range sorted: below its front only the smallest position gets in, and
  // those beyond its back are appended in turn.
  for (const std::int32_t p : extensions) {
    if (p < range.front()) {
      range.insert(range.begin(), p);
    } else if (p > range.back()) {
      range.push_back(p);
    }
  }
}

}  // namespace

// Either report may be empty. The weak callback is locked when a register pass starts; if it has
// expired by then, nothing cancels that pass.
AsmOptimizer::AsmOptimizer(const DeviceConstants& constants, std::int32_t flags,
                           Report reportError, Report reportInfo,
                           std::weak_ptr<CancelCallback> cancelCallback)
    : constants(constants),
      flags(flags),
      reportError(std::move(reportError)),
      reportInfo(std::move(reportInfo)),
      cancelCallback(std::move(cancelCallback)) {}

// end is exclusive and cut to the length of the list, so a jump at end itself doesn't count.
bool AsmOptimizer::isLabelReferenced(const std::string& label, std::size_t end) const {
  end = std::min(end, commands.size());
  return std::any_of(commands.begin(), commands.begin() + static_cast<std::ptrdiff_t>(end),
                     [&label](const AsmCommand& command) {
                       return isJump(command.instruction.opcode) &&
                              command.instruction.label == label;
                     });
}

std::vector<AsmCommand> AsmOptimizer::removeDeadCode(std::vector<AsmCommand> list) {
  commands = std::move(list);
  if ((flags & optimizer_flag::deadCode) == 0) return std::move(commands);
  // The labels that the kept jumps and branches in front target. A label
  // that only later jumps target does not end the stretch: the compiler
  // enters every loop by falling into its head, never by a jump over its
  // body.
  std::unordered_set<std::string> targeted;
  bool dead = false;
  for (AsmCommand& command : commands) {
    const Assembler& in = command.instruction;
    if (!dead) {
      if (isJump(in.opcode)) targeted.insert(in.label);
      // brz on R0 counts as taken every time, like jmp. The jump itself stays; removal starts
      // behind it.
      dead = in.opcode == opcode::jmp || (in.opcode == opcode::brz && in.srcReg == 0);
    } else if (isLabel(command)) {
      // After jmp x, labels that no kept jump in front has targeted are passed over, and x: ends
      // the dead stretch. The labels passed over stay in the list.
      dead = targeted.count(in.label) == 0;
    } else {
      // Messages in a dead stretch go as well, so reportMessages doesn't deliver them later.
      remove(command);
      // The node has to leave the play tree along with its command, or the tree would keep a node
      // whose place in the code is gone.
      if (command.node) removeFromTree(std::move(command.node));
    }
  }
  return std::move(commands);
}

std::vector<AsmCommand> AsmOptimizer::optimize(std::vector<AsmCommand> list) {
  commands = std::move(list);
  // The order matters. A branch removed here may have been the last to name its label, which
  // mergeLabels can then drop, and folding comes before the register steps, which look for the
  // shape it leaves.
  if ((flags & optimizer_flag::branchesToNextLabel) != 0) removeBranchesToNextLabel();
  if ((flags & optimizer_flag::labels) != 0) mergeLabels();
  if ((flags & optimizer_flag::folding) != 0) foldConstantLoads();
  if ((flags & optimizer_flag::registers) != 0) optimizeRegisters();
  // Depends on no flag and also runs after a cancelled register step, because the assembler has no
  // encoding for a message.
  reportMessages();
  return std::move(commands);
}

void AsmOptimizer::removeBranchesToNextLabel() {
  for (std::size_t i = 0; i < commands.size(); ++i) {
    AsmCommand& jump = commands[i];
    if (!isJump(jump.instruction.opcode) || jump.keep) continue;
    // Labels and removed commands don't execute, so a branch across nothing else lands where
    // execution goes anyway, taken or not. With brz R1, a followed by b: and a:, the branch is
    // dropped.
    for (std::size_t j = i + 1; j < commands.size(); ++j) {
      const AsmCommand& next = commands[j];
      if (isRemoved(next)) continue;
      if (!isLabel(next)) break;
      if (next.instruction.label == jump.instruction.label) {
        remove(jump);
        break;
      }
    }
  }
}

void AsmOptimizer::mergeLabels() {
  std::unordered_set<std::string> targets;
  for (const AsmCommand& command : commands) {
    if (isJump(command.instruction.opcode)) targets.insert(command.instruction.label);
  }
  for (AsmCommand& command : commands) {
    if (isLabel(command) && targets.count(command.instruction.label) == 0) {
      remove(command);
      command.instruction.label.clear();
    }
  }
  std::unordered_map<std::string, std::string> renamed;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (!isLabel(commands[i])) continue;
    std::size_t j = i + 1;
    // Of three labels a, b, c in a row, a stays and jumps to b or c are redirected to a. The run
    // has to be unbroken: a removed command in between ends it.
    for (; j < commands.size() && isLabel(commands[j]); ++j) {
      renamed[commands[j].instruction.label] = commands[i].instruction.label;
      remove(commands[j]);
      commands[j].instruction.label.clear();
    }
    i = j - 1;
  }
  if (renamed.empty()) return;
  for (AsmCommand& command : commands) {
    if (!isJump(command.instruction.opcode)) continue;
    // One lookup is enough, because an entry leads straight to the label at the head of its run,
    // not to the neighbour before it.
    const auto found = renamed.find(command.instruction.label);
    if (found != renamed.end()) command.instruction.label = found->second;
  }
}

void AsmOptimizer::foldConstantLoads() {
  for (std::size_t i = 0; i + 1 < commands.size(); ++i) {
    AsmCommand& clear = commands[i];
    Assembler& add = commands[i + 1].instruction;
    const Assembler& in = clear.instruction;
    // addi R5, R0, 0 followed at once by addiu R5, R5, 7 becomes addiu R5, R0, 7. Anything in
    // between prevents it, even a removed command; a label there would let a jump enter behind the
    // clear.
    if (in.opcode == opcode::addi && !clear.keep && in.srcReg == 0 &&
        in.immediates.size() == 1 && in.immediates.front() == 0 && add.opcode == opcode::addiu &&
        add.srcReg == in.destReg && add.destReg == in.destReg) {
      remove(clear);
      add.srcReg = 0;
    }
  }
}

bool AsmOptimizer::cancelled(const std::shared_ptr<CancelCallback>& callback) {
  // Stays set once it is true, so the code after a pass can see that it stopped early.
  // scanRegisters and allocateRegisters reset it when they start.
  if (callback && callback->isCancelled()) cancelled_ = true;
  return cancelled_;
}

void AsmOptimizer::optimizeRegisters() {
  const std::int32_t highest = scanRegisters();
  if (cancelled_) return;
  // Allocation renames only register fields: those alone are kept to undo it.
  std::vector<std::array<std::int32_t, 3>> before;
  before.reserve(commands.size());
  for (const AsmCommand& command : commands) {
    const Assembler& in = command.instruction;
    before.push_back({in.destReg, in.srcReg, in.accReg});
  }
  try {
    allocateRegisters(highest);
  } catch (const OptimizeException&) {
    // The failed run has already merged registers under one number, and a register shared by
    // several values can't be recognised as a constant any more. The indexes still match because
    // allocation neither adds nor drops commands.
    for (std::size_t i = 0; i < commands.size(); ++i) {
      Assembler& in = commands[i].instruction;
      in.destReg = before[i][0];
      in.srcReg = before[i][1];
      in.accReg = before[i][2];
    }
    rematerializeConstants();
    // The fresh registers can be numbered above the first limit, and allocateRegisters passes over
    // numbers above the limit it is given, so the limit is computed again. A second failure goes
    // to the caller.
    allocateRegisters(highestRegister(commands));
  }
}

std::int32_t AsmOptimizer::scanRegisters() {
  const std::shared_ptr<CancelCallback> callback = cancelCallback.lock();
  cancelled_ = false;
  std::vector<bool> examined;
  const bool folding = (flags & optimizer_flag::folding) != 0;
  // A snapshot that isn't updated while the loop removes commands, which is why removeDeadWrite
  // checks each position again.
  const RegisterPositions positions = folding ? registerPositions(commands) : RegisterPositions();
  std::int32_t highest = 0;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (!isInstruction(commands[i])) continue;
    if (cancelled(callback)) break;
    if (folding) removeDeadWrite(i, examined, positions);
    // The step above may have removed this very command or changed its destReg, so the test is
    // repeated and the registers are read only afterwards.
    if (!isInstruction(commands[i])) continue;
    const Assembler& in = commands[i].instruction;
    highest = std::max({highest, in.destReg, in.srcReg, in.accReg});
  }
  return highest;
}

// Only the first write of a register is looked at: a later one may sit in a
// loop whose next pass reads it above.
void AsmOptimizer::removeDeadWrite(std::size_t index, std::vector<bool>& examined,
                                   const RegisterPositions& positions) {
  AsmCommand& command = commands[index];
  Assembler& in = command.instruction;
  if ((registerUse(in.opcode) & 2) == 0) return;
  const std::int32_t reg = in.destReg > 0 ? in.destReg : in.accReg;
  if (reg <= 0) return;
  const auto slot = static_cast<std::size_t>(reg);
  if (examined.size() <= slot) examined.resize(slot + 1, false);
  if (examined[slot]) return;
  // Set before keep is tested, so that a later write of the register isn't taken for its first.
  examined[slot] = true;
  if (command.keep) return;
  bool read = false;
  bool written = false;
  static const std::vector<std::size_t> kNoUses;
  const std::vector<std::size_t>& uses = slot < positions.size() ? positions[slot] : kNoUses;
  const auto after = [&uses](std::size_t from) {
    return std::upper_bound(uses.begin(), uses.end(), from);
  };
  for (auto use = after(index); use != uses.end() && !(read && written); ++use) {
    const std::size_t j = *use;
    if (!isInstruction(commands[j])) continue;
    const Assembler& next = commands[j].instruction;
    // A branch on the register, or its use as accReg, sets both flags, which rules out the removal
    // as well as the copy step further down.
    if ((isJump(next.opcode) && next.srcReg == reg) || next.accReg == reg) {
      read = written = true;
    }
    read = read || next.srcReg == reg;
    written = written || next.destReg == reg;
  }
  if (!read) {
    remove(command);
    // Clearing destReg matters: a placeholder with srcReg 0 and a destReg above 0 is what
    // rematerializeConstants takes for a folded load.
    in.destReg = -1;
    return;
  }
  // The copy step needs a value that no later command writes again and that is produced through
  // destReg; a result in accReg also depends on the register's old value.
  if (written || in.destReg != reg) return;
  // A value computed only to be copied is computed into the copy's register.
  const std::size_t copyIndex = skipRemoved(commands, index + 1);
  if (copyIndex >= commands.size()) return;
  AsmCommand& copy = commands[copyIndex];
  const Assembler& move = copy.instruction;
  // ld into R7 followed by addi R9, R7, 0 becomes ld into R9, provided that nothing after the copy
  // reads R7.
  if (move.opcode != opcode::addi || move.immediates.empty() || move.immediates.front() != 0 ||
      move.srcReg != reg || move.destReg <= 0 || copy.keep) {
    return;
  }
  for (auto use = after(copyIndex); use != uses.end(); ++use) {
    const Assembler& next = commands[*use].instruction;
    if (isInstruction(commands[*use]) && (next.srcReg == reg || next.accReg == reg)) return;
  }
  in.destReg = move.destReg;
  const auto target = static_cast<std::size_t>(move.destReg);
  if (examined.size() <= target) examined.resize(target + 1, false);
  // The position lists were made before this write moved to the target register, so they must not
  // be used to judge it.
  examined[target] = true;
  remove(copy);
}

void AsmOptimizer::allocateRegisters(std::int32_t highest) {
  const std::shared_ptr<CancelCallback> callback = cancelCallback.lock();
  cancelled_ = false;
  // (register, position) of every use; register numbers may be sparse.
  std::vector<std::pair<std::int32_t, std::int32_t>> occurrences;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const AsmCommand& command = commands[i];
    if (!isInstruction(command)) continue;
    const Assembler& in = command.instruction;
    const auto position = static_cast<std::int32_t>(i);
    const auto use = [&](std::int32_t reg) {
      if (reg > 0 && reg <= highest) occurrences.emplace_back(reg, position);
    };
    use(in.destReg);
    if (in.srcReg != in.destReg) use(in.srcReg);
    if (in.accReg != in.destReg && in.accReg != in.srcReg) use(in.accReg);
  }
  // Sorting stably by register alone keeps the positions of each register ascending, so front and
  // back are its first and last use.
  std::stable_sort(occurrences.begin(), occurrences.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::int32_t> registers;
  std::vector<Positions> uses;
  for (std::size_t first = 0; first < occurrences.size();) {
    const std::int32_t reg = occurrences[first].first;
    std::size_t end = first + 1;
    while (end < occurrences.size() && occurrences[end].first == reg) ++end;
    registers.push_back(reg);
    Positions& positions = uses.emplace_back();
    positions.reserve(end - first);
    for (; first < end; ++first) positions.push_back(occurrences[first].second);
  }
  LabelIndex labels(commands);
  std::vector<Segments> pieces(registers.size());
  for (std::size_t k = 0; k < registers.size(); ++k) {
    // The mark is k + 1 because marks start at 0, which has to mean that no range has been there.
    if (uses[k].size() > 1) extendThroughLabels(commands, uses[k], k + 1, labels);
    pieces[k].emplace_back(uses[k].front(), uses[k].back());
  }
  const auto lineOf = [this](const Segments& range) {
    return commands[static_cast<std::size_t>(range.front().first)].line;
  };
  const auto available = static_cast<std::int64_t>(constants.registerCount);
  for (std::int32_t e = 1; e <= highest; ++e) {
    // Stops between two target registers, when every merge begun is complete. Registers beyond the
    // device's count may then remain in the list.
    if (cancelled(callback)) return;
    const auto later = static_cast<std::size_t>(
        std::upper_bound(registers.begin(), registers.end(), e) - registers.begin());
    // later indexes the first register above e, so the entry before it is e itself if e occurs at
    // all. If it doesn't, an empty range stands in and e can take others.
    const bool present = later > 0 && registers[later - 1] == e;
    Segments none;
    Segments& target = present ? pieces[later - 1] : none;
    // With a registerCount of 16 the loop fills R1 to R15. A register with empty pieces has been
    // merged into a lower one and needs no place.
    if (e >= available) {
      // Every register still in use from here on has no place.
      const Segments* stranded = !target.empty() ? &target : nullptr;
      for (std::size_t t = later; t < registers.size() && stranded == nullptr; ++t) {
        if (!pieces[t].empty()) stranded = &pieces[t];
      }
      if (stranded != nullptr) {
        throw OptimizeException(ErrorMessages::get(kOutOfRegistersMessage), lineOf(*stranded));
      }
      return;
    }
    // Take R1 used from 0 to 4, R2 from 2 to 9 and R3 from 5 to 7. R2 overlaps R1 and stays, while
    // R3 fits behind R1 and is renamed to it, so two registers do. front is the whole range here,
    // since only the target collects pieces.
    for (std::size_t t = later; t < registers.size(); ++t) {
      if (pieces[t].empty() || !mergeRange(target, pieces[t].front())) continue;
      renameRegister(commands, uses[t], registers[t], e);
      pieces[t].clear();
    }
  }
}

// Every distant use of a constant gets the constant loaded into a fresh
// register right in front of it. A command that reads several such
// constants gets each load, in the order of the constants' loads.
void AsmOptimizer::rematerializeConstants() {
  std::unordered_map<std::int32_t, std::int32_t> writers;
  // Per command its register use, -1 for labels and removed commands.
  std::vector<std::int32_t> effect(commands.size(), -1);
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (!isInstruction(commands[i])) continue;
    const Assembler& in = commands[i].instruction;
    effect[i] = registerUse(in.opcode);
    for (const std::int32_t reg : {in.destReg, in.accReg}) {
      if (reg > 0 && writes(in, reg, effect[i])) ++writers[reg];
    }
  }
  // Copies by the position they go in front of, in the order they were made.
  std::vector<std::pair<std::size_t, AsmCommand>> copies;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    AsmCommand& load = commands[i];
    const Assembler& in = load.instruction;
    // Three shapes count as a load: addi R5, R0, n alone; the same addi with addiu R5, R5, m
    // behind it; and the folded form, a removed addi with addiu R5, R0, m.
    const bool loaded = in.opcode == opcode::addi;
    // A removed load is what folding leaves in front of its "addiu".
    if (!(loaded || isRemoved(load)) || in.srcReg != 0 || in.destReg <= 0) continue;
    const std::int32_t reg = in.destReg;
    const std::size_t next = skipRemoved(commands, i + 1);
    AsmCommand* add = nullptr;
    if (next < commands.size()) {
      const Assembler& candidate = commands[next].instruction;
      if (candidate.opcode == opcode::addiu && candidate.destReg == reg &&
          candidate.srcReg == (loaded ? reg : 0)) {
        add = &commands[next];
      }
    }
    if (!loaded && add == nullptr) continue;
    // Two writes are expected for addi with addiu and one for the other shapes. Any further write
    // means that the register changes elsewhere and is no constant.
    if (writers[reg] != (loaded ? 1 : 0) + (add != nullptr ? 1 : 0)) continue;
    const std::size_t start = add != nullptr ? next + 1 : i + 1;
    std::size_t counted = 0;
    bool nearUse = false;
    for (std::size_t j = start; j < commands.size(); ++j) {
      if (effect[j] < 0) continue;
      ++counted;
      AsmCommand& user = commands[j];
      Assembler& use = user.instruction;
      if (!reads(use, reg, effect[j]) || writes(use, reg, effect[j])) continue;
      // The tenth instruction after the load still reads the old register, the eleventh gets a
      // copy. Labels and removed commands don't count towards the distance.
      if (counted <= kRematerializeWindow) {
        nearUse = true;
        continue;
      }
      const std::int32_t fresh = Resources::nextRegister();
      if (loaded) {
        Assembler copy = in;
        copy.destReg = fresh;
        copies.emplace_back(j, AsmCommand(std::move(copy), user.line, false));
      }
      if (add != nullptr) {
        Assembler copy = add->instruction;
        copy.destReg = fresh;
        // The addiu of a pair builds on the addi copied just before it; a folded one starts from
        // R0.
        copy.srcReg = loaded ? fresh : 0;
        copies.emplace_back(j, AsmCommand(std::move(copy), user.line, false));
      }
      // The new register lives only from its load to this command, so it blocks others for a very
      // short range.
      if (use.srcReg == reg) use.srcReg = fresh;
      if (use.accReg == reg) use.accReg = fresh;
    }
    // Without a near use nothing after the load reads reg any more, and keeping it would only take
    // up a register.
    if (!nearUse) {
      if (loaded) remove(load);
      if (add != nullptr) remove(*add);
    }
  }
  if (copies.empty()) return;
  // Has to be stable: the addi copy must stay in front of its addiu.
  std::stable_sort(copies.begin(), copies.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<AsmCommand> rewritten;
  rewritten.reserve(commands.size() + copies.size());
  auto copy = copies.begin();
  for (std::size_t i = 0; i < commands.size(); ++i) {
    // The recorded positions refer to the old list, so insertion waits until all copies are known.
    // A copy lands between a label and the command it serves, so a jump to that label runs it too.
    for (; copy != copies.end() && copy->first == i; ++copy) rewritten.push_back(std::move(copy->second));
    rewritten.push_back(std::move(commands[i]));
  }
  commands = std::move(rewritten);
}

void AsmOptimizer::reportMessages() {
  for (AsmCommand& command : commands) {
    if (command.instruction.opcode != opcode::message) continue;
    const std::string& text = command.instruction.label;
    // The first character picks the receiver and is cut off: "eabc" reaches reportError as "abc".
    if (!text.empty() && text.front() == 'e' && reportError) {
      reportError(text.substr(1), command.line);
    } else if (!text.empty() && text.front() == 'i' && reportInfo) {
      reportInfo(text.substr(1), command.line);
    }
    // Happens even when no receiver took the text, so no message is left in the list.
    remove(command);
  }
}

}  // namespace qvn::korl
