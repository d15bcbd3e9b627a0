#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

// The instruction set of the AWG sequencer cores and the two records in which
// the compiler carries instructions. Everything here is read-only after load
// and may be used from any thread; only the command id counter is per thread.

namespace qvn::korl {

struct Node;

// Opcodes as the records hold them: the 32-bit word pattern of the
// instruction kind, read as a signed number.
namespace opcode {
constexpr std::int32_t word(std::uint32_t pattern) { return static_cast<std::int32_t>(pattern); }

// Pseudo-operations: what a record holds when it is not an instruction.
constexpr std::int32_t placeholder = -1;
constexpr std::int32_t end = 0;
constexpr std::int32_t nop = 1;
constexpr std::int32_t labelDefinition = 2;
constexpr std::int32_t message = 3;

constexpr std::int32_t prf = word(0x10000000);
constexpr std::int32_t wvf = word(0x20000000);
constexpr std::int32_t wvfi = word(0x30000000);
constexpr std::int32_t wvfs = word(0x30000001);
constexpr std::int32_t addi = word(0x40000000);
constexpr std::int32_t addiu = word(0x50000000);
constexpr std::int32_t addr = word(0x60000000);
constexpr std::int32_t subr = word(0x60000001);
constexpr std::int32_t andr = word(0x60000002);
constexpr std::int32_t orr = word(0x60000003);
constexpr std::int32_t xnorr = word(0x60000004);
constexpr std::int32_t ssl = word(0x60000005);
constexpr std::int32_t ssr = word(0x60000006);
constexpr std::int32_t xorr = word(0x60000007);
constexpr std::int32_t andi = word(0x70000000);
constexpr std::int32_t andiu = word(0x80000000);
constexpr std::int32_t ori = word(0x90000000);
constexpr std::int32_t oriu = word(0xA0000000);
constexpr std::int32_t xnori = word(0xB0000000);
constexpr std::int32_t xnoriu = word(0xC0000000);
constexpr std::int32_t ld = word(0xD0000000);
constexpr std::int32_t wtrig = word(0xE0000000);
constexpr std::int32_t wprf = word(0xF0000000);  // also "wwvfq"
constexpr std::int32_t wwvf = word(0xF1000000);
constexpr std::int32_t cwvf = word(0xF2000000);
constexpr std::int32_t brz = word(0xF3000000);
constexpr std::int32_t brnz = word(0xF4000000);
constexpr std::int32_t brgz = word(0xF5000000);
constexpr std::int32_t st = word(0xF6000000);
constexpr std::int32_t trap = word(0xF7000000);
constexpr std::int32_t irpt = word(0xF8000000);
constexpr std::int32_t cwvfr = word(0xF9000000);
constexpr std::int32_t wvfe = word(0xFA000000);
constexpr std::int32_t wvfei = word(0xFB000000);
constexpr std::int32_t wvfet = word(0xFC000000);
constexpr std::int32_t wtrigi = word(0xFD000000);
constexpr std::int32_t jmp = word(0xFE000000);
constexpr std::int32_t sync = word(0xFF000000);
}  // namespace opcode

// User-register addresses the builders write and read.
namespace user_register {
constexpr std::int32_t dio = 32;
constexpr std::int32_t dioOutput = 33;
constexpr std::int32_t trigger = 34;
constexpr std::int32_t triggerWaitBase = 64;
constexpr std::int32_t syncLeader = 68;
constexpr std::int32_t syncFollower = 69;
constexpr std::int32_t dioTriggeredPellaro = 96;
constexpr std::int32_t mapValue = 98;
constexpr std::int32_t mapRegister = 99;
constexpr std::int32_t counterBase = 100;
constexpr std::int32_t dioTriggeredVandor = 104;
constexpr std::int32_t coreSync = 110;
}  // namespace user_register

// Mnemonic to opcode, in plain byte order of the mnemonics; 41 entries, of
// which "wprf" and "wwvfq" share one opcode.
const std::map<std::string, std::int32_t>& mnemonicTable();

// The first mnemonic in table order with this opcode ("wprf" for
// 0xF0000000); empty for the pseudo-operations other than "end" and "nop".
const std::string& mnemonicOf(std::int32_t opcode);

// Encoding class 0, 1, 3 or 4; 0 for anything not in the table.
std::int32_t formatClass(std::int32_t opcode);

// Sequencer cycles of one execution: 3 for the conditional branches, 0 for
// "end" and anything not in the table, else 1.
std::int32_t cycleCount(std::int32_t opcode);

// Register effect: 0 none, 1 only reads, 2 writes destReg ("ld"), 3 writes
// destReg and reads srcReg, 7 reads and writes accReg and reads srcReg; 0
// for anything not in the table.
std::int32_t registerUse(std::int32_t opcode);

// A field that nearly every instruction leaves empty, kept behind a pointer so
// that an empty one costs one word of each command. Copies are deep; an empty
// value is stored as none.
template <class T>
class RarelySet {
 public:
  RarelySet() = default;
  RarelySet(const RarelySet& other)
      : value_(other.value_ ? std::make_unique<T>(*other.value_) : nullptr) {}
  RarelySet(RarelySet&&) noexcept = default;
  RarelySet& operator=(const RarelySet& other) {
    if (this != &other) value_ = other.value_ ? std::make_unique<T>(*other.value_) : nullptr;
    return *this;
  }
  RarelySet& operator=(RarelySet&&) noexcept = default;
  RarelySet& operator=(T value) {
    value_ = value.empty() ? nullptr : std::make_unique<T>(std::move(value));
    return *this;
  }
  ~RarelySet() = default;

  const T& get() const {
    static const T none{};
    return value_ ? *value_ : none;
  }
  // Creates the value when there is none.
  T& edit() {
    if (!value_) value_ = std::make_unique<T>();
    return *value_;
  }
  bool empty() const { return !value_ || value_->empty(); }

 private:
  std::unique_ptr<T> value_;
};

// One instruction line. Register fields are -1 when absent. Operands are
// listed and encoded in this order: leadValues, destReg, accReg, srcReg,
// immediates, label; so the field a register sits in decides its bits.
// Fields are ordered to leave no padding: a program holds tens of thousands.
struct Assembler {
  std::int32_t opcode = opcode::placeholder;
  std::int32_t srcReg = -1;
  std::int32_t destReg = -1;
  std::int32_t accReg = -1;
  std::vector<std::int32_t> immediates;
  // Label defined or branched to, or the "e"/"i"-prefixed text of a message.
  std::string label;
  // Only the wave-feed flag of "wvfs" has one.
  RarelySet<std::vector<std::int32_t>> leadValues;
  // Only source line comments set it.
  RarelySet<std::string> comment;

  // The listing line: "name:" for a label definition, otherwise a tab, the
  // mnemonic and the operands, and a comment from column 25.
  std::string toString() const;
};

// One generated command: an instruction, or a placeholder carrying its
// play-tree node. Ids come from a counter of the constructing thread that
// starts at 0, so one compilation must stay on one thread; copies keep the
// id and share the node.
struct AsmCommand {
  explicit AsmCommand(std::int32_t line);
  AsmCommand(Assembler instruction, std::int32_t line, bool keep);

  Assembler instruction;
  std::shared_ptr<Node> node;
  std::int32_t asmID;
  // Source line; 0 for label definitions and messages.
  std::int32_t line;
  std::int32_t scopeId = -1;
  // The optimiser neither removes this command nor folds it into another.
  bool keep = false;
};

// Numbers the next command of the calling thread 0: each compilation
// starts its ids afresh.
void resetCommandIds();

}  // namespace qvn::korl
