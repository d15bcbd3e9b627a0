#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/transfer_callbacks.hpp"
#include "korl/asm/asm_instruction.hpp"
#include "korl/common/device_constants.hpp"

namespace qvn::korl {

// The steps of the optimiser, one bit each.
namespace optimizer_flag {
constexpr std::int32_t branchesToNextLabel = 1;
constexpr std::int32_t labels = 2;
constexpr std::int32_t deadCode = 4;
// With registers also dead register writes and register copies.
constexpr std::int32_t folding = 8;
constexpr std::int32_t registers = 16;
}  // namespace optimizer_flag

// Rewrites the command list of one compilation: drops unreachable code with
// its play-tree nodes, useless branches and labels, folds constant loads,
// maps the registers onto the core's, and reports the messages of builtins
// whose code is still reachable. Removed commands stay in the list with
// opcode -1. Used by the thread of its compilation only.
class AsmOptimizer {
 public:
  // Text and source line of a message.
  using Report = std::function<void(const std::string& text, std::int32_t line)>;
  // Per register number, the positions of the instructions that name it.
  using RegisterPositions = std::vector<std::vector<std::size_t>>;

  AsmOptimizer(const DeviceConstants& constants, std::int32_t flags, Report reportError,
               Report reportInfo, std::weak_ptr<CancelCallback> cancelCallback = {});

  // The code after an unconditional jump up to the next label that an
  // earlier jump or branch targets becomes opcode -1; its nodes leave the
  // play tree.
  std::vector<AsmCommand> removeDeadCode(std::vector<AsmCommand> list);
  // Branches to the next label, labels, folding, registers (each by its
  // flag), then the messages. Throws OptimizeException "run out of free
  // registers, please reduce complexity" at the line of the first use of a
  // register that has no place even after constants were rematerialised;
  // the cancel callback's own exceptions pass through.
  std::vector<AsmCommand> optimize(std::vector<AsmCommand> list);
  // Some jump or branch before end targets the label.
  bool isLabelReferenced(const std::string& label, std::size_t end) const;

  // The highest register number in use; removes dead writes and copies on
  // the way when folding is on.
  std::int32_t scanRegisters();
  // Packs registers 1 to highest into the core's registers by live range.
  void allocateRegisters(std::int32_t highest);
  // Loads constants again in front of their distant uses, so that they need
  // not stay in a register all the way.
  void rematerializeConstants();

  const DeviceConstants& constants;
  std::int32_t flags;
  std::vector<AsmCommand> commands;
  Report reportError;
  Report reportInfo;
  std::weak_ptr<CancelCallback> cancelCallback;

 private:
  void removeBranchesToNextLabel();
  void mergeLabels();
  void foldConstantLoads();
  void optimizeRegisters();
  void reportMessages();
  void removeDeadWrite(std::size_t index, std::vector<bool>& examined,
                       const RegisterPositions& positions);
  // Asks the callback; stays true for the rest of the register step.
  bool cancelled(const std::shared_ptr<CancelCallback>& callback);

  bool cancelled_ = false;
};

}  // namespace qvn::korl
