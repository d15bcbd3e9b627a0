#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "korl/asm/asm_commands_impl.hpp"
#include "korl/asm/asm_instruction.hpp"
#include "korl/asm/play_node.hpp"
#include "korl/common/awg_device_type.hpp"
#include "korl/common/value.hpp"
#include "korl/common/waveform.hpp"

namespace qvn::korl {

// The play configuration word that "cwvf" loads where no play configuration
// applies: no rate, every mask bit.
constexpr std::uint32_t kNeutralPlayConfigWord = 0x4FFFC0;

// The configuration word of a play with the global rate in effect.
std::uint32_t playConfigWord(const PlayConfig& config, std::int32_t globalRate);

// The one maker of the compiler's commands: it picks the opcode, puts each
// register where the word needs it, checks that registers are present,
// splits immediates that do not fit, stamps `line`, and asks the core's
// selector for the instructions that differ between kinds. A register of -1
// raises ResourcesException "<NAME> command without valid register" before
// anything is made. Used by the one thread of its compilation.
class AsmCommands {
 public:
  using List = std::vector<AsmCommand>;
  using WarningCallback = std::function<void(const std::string&)>;

  AsmCommands(AwgDeviceType deviceType, WarningCallback warningCallback);

  // Source line stamped on every command but label definitions and messages.
  std::int32_t line = 0;
  // Set while code only looked at makes commands: their plays mark no
  // waveform for loading and give it no play configuration, since nothing
  // of that code reaches the image.
  bool lookingOnly = false;

  AsmCommand immediateCommand(std::int32_t opcode, std::int32_t dest, std::int32_t src,
                              std::int32_t imm) const;
  AsmCommand registerCommand(std::int32_t opcode, std::int32_t acc, std::int32_t src) const;
  // dest = src op imm, in one command when imm lies in [-524287, 524286],
  // else built from a loaded constant. Only "addi", "andi", "ori" and
  // "xnori" have a long form; the last three need dest and src to differ,
  // since the constant is loaded into dest first.
  List immediateSequence(std::int32_t opcode, std::int32_t dest, std::int32_t src,
                         std::int32_t imm) const;

  List addi(std::int32_t dest, std::int32_t src, std::int32_t imm) const;
  List addiValue(std::int32_t dest, std::int32_t src, const Value& value) const;
  AsmCommand addiu(std::int32_t dest, std::int32_t src, std::int32_t imm) const;
  List andi(std::int32_t dest, std::int32_t src, std::int32_t imm) const;
  List andiValue(std::int32_t dest, std::int32_t src, const Value& value) const;
  List oriValue(std::int32_t dest, std::int32_t src, const Value& value) const;
  List xnori(std::int32_t dest, std::int32_t src, std::int32_t imm) const;
  AsmCommand addr(std::int32_t acc, std::int32_t src) const;
  AsmCommand subr(std::int32_t acc, std::int32_t src) const;
  AsmCommand andr(std::int32_t acc, std::int32_t src) const;
  AsmCommand orr(std::int32_t acc, std::int32_t src) const;
  // Not checked: a missing register reaches the assembler, which names it.
  AsmCommand loadOne(std::int32_t reg) const;
  AsmCommand loadZero(std::int32_t reg) const;

  AsmCommand brz(std::int32_t reg, const std::string& label, bool keep) const;
  // Unconditional.
  AsmCommand branch(const std::string& label, bool keep) const;
  AsmCommand brnz(std::int32_t reg, const std::string& label, bool keep) const;
  AsmCommand brgz(std::int32_t reg, const std::string& label, bool keep) const;

  AsmCommand ld(std::int32_t reg, std::int32_t address) const;
  // Counter n.
  AsmCommand lcnt(std::int32_t reg, std::int32_t n) const;
  AsmCommand ldio(std::int32_t reg) const;
  AsmCommand ltrig(std::int32_t reg) const;
  AsmCommand luser(std::int32_t reg, std::int32_t n) const;
  AsmCommand ldiotrig(std::int32_t reg) const;
  AsmCommand st(std::int32_t reg, std::int32_t address) const;
  AsmCommand sdio(std::int32_t reg) const;
  AsmCommand sdi(std::int32_t reg) const;
  AsmCommand strig(std::int32_t reg) const;
  AsmCommand suser(std::int32_t reg, std::int32_t n) const;
  // Clears trigger-wait selection n.
  AsmCommand stIndexed(std::int32_t n) const;
  AsmCommand storeSync() const;
  // Loads value into ra, then stores ra and rb to the map registers.
  List smap(std::int32_t ra, std::int32_t rb, std::int32_t value) const;
  AsmCommand ssl(std::int32_t reg) const;
  AsmCommand ssr(std::int32_t reg) const;

  AsmCommand prf(std::int32_t acc, std::int32_t src, std::int32_t imm) const;
  AsmCommand wvf(std::int32_t reg, std::int32_t offsetReg, std::int32_t imm) const;
  AsmCommand wvfi(std::int32_t reg, std::int32_t offsetReg, std::int32_t imm) const;
  // flag above 1 is refused; negative flags pass and are stored as 1.
  AsmCommand wvfs(std::int32_t flag, std::int32_t reg, std::int32_t imm) const;
  AsmCommand wvft(std::int32_t reg, std::int32_t imm) const;
  AsmCommand cwvf(std::uint32_t word) const;
  // Not checked, like loadOne.
  AsmCommand cwvfr(std::int32_t reg) const;
  AsmCommand wtrig(std::int32_t mask, std::int32_t value) const;
  AsmCommand wtrigi(std::int32_t value) const;
  // The word 0xF0000000 on both kinds.
  AsmCommand wprf() const;
  AsmCommand wwvf() const;
  AsmCommand trap() const;
  AsmCommand nop() const;
  AsmCommand end() const;
  AsmCommand label(const std::string& name) const;
  AsmCommand message(const std::string& text, bool isError) const;
  // The start handshake of grouped Pellaro cores; the leader is core 0.
  List syncSequence(std::int32_t ra, std::int32_t rb, bool leader) const;
  // Clears both handshake registers.
  List syncPreamble() const;

  // Placeholders: no instruction, a fresh node of their kind whose asmID is
  // the command's. A waveform given to a play, table or plain load is marked
  // for load.
  AsmCommand placeholderLoad() const;
  AsmCommand placeholderBranch() const;
  AsmCommand placeholderLoop() const;
  AsmCommand placeholderDummyPlay() const;
  AsmCommand placeholderSync() const;
  AsmCommand placeholderSetVar(std::int32_t reg) const;
  AsmCommand placeholderRate(std::int32_t rate) const;
  AsmCommand placeholderSetPrecomp(std::int32_t flags) const;
  AsmCommand placeholderWtrig(std::uint32_t value) const;
  AsmCommand placeholderLock(std::shared_ptr<Waveform> waveform) const;
  AsmCommand placeholderUnlock(std::shared_ptr<Waveform> waveform) const;
  AsmCommand placeholderPlainLoad(std::shared_ptr<Waveform> waveform, std::int32_t indexRegister,
                                  std::uint32_t playLength) const;
  // A waveform without wave index gets the play's configuration word.
  AsmCommand placeholderPlay(std::shared_ptr<Waveform> waveform, bool secondChannel, bool playNow,
                             bool hold, std::int32_t rate, std::int32_t playMask,
                             bool repeatChannelMask, std::int32_t indexRegister,
                             std::uint32_t playLength, std::int32_t lengthRegister,
                             std::int32_t digTriggerIndex) const;
  AsmCommand placeholderTable(std::int32_t tableIndex, std::shared_ptr<Waveform> waveform,
                              bool secondChannel, bool playNow, std::int32_t rate,
                              std::int32_t playMask, bool repeatChannelMask,
                              std::int32_t indexRegister, std::uint32_t playLength) const;

  PlayConfig buildPlayConfig(const Waveform* waveform, bool secondChannel, bool noWave,
                             bool playNow, bool hold, std::int32_t rate, std::int32_t playMask,
                             bool repeatChannelMask, std::int32_t digTriggerIndex) const;

  // The value as a 32-bit immediate; beyond 32 bits it saturates and warns.
  std::int32_t valueToImmediate(const Value& value) const;

 private:
  AsmCommand instruction(std::int32_t opcode) const;
  AsmCommand placeholder(NodeType type) const;

  std::unique_ptr<AsmCommandsImpl> impl_;
  WarningCallback warningCallback_;
};

}  // namespace qvn::korl
