#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "korl/asm/asm_instruction.hpp"
#include "korl/common/awg_device_type.hpp"

namespace qvn::korl {

// The instructions that differ between the two core kinds. Each operation
// returns one command stamped with the given line; an instruction the kind
// does not have raises ResourcesException "<NAME> is not a valid opcode".
// Stateless: chosen once per compilation.
class AsmCommandsImpl {
 public:
  virtual ~AsmCommandsImpl() = default;
  // Play configurations carry the waveform's marker bits.
  virtual bool hasPlayMarkerBits() const = 0;
  virtual AsmCommand wwvfq(std::int32_t line) const = 0;
  virtual AsmCommand wprf(std::int32_t line) const = 0;
  virtual AsmCommand wvf(std::int32_t reg, std::int32_t offsetReg, std::int32_t imm,
                         std::int32_t line) const = 0;
  virtual AsmCommand wvfi(std::int32_t reg, std::int32_t offsetReg, std::int32_t imm,
                          std::int32_t line) const = 0;
  virtual AsmCommand wvfs(std::int32_t flag, std::int32_t reg, std::int32_t imm,
                          std::int32_t line) const = 0;
  virtual AsmCommand wvft(std::int32_t reg, std::int32_t imm, std::int32_t line) const = 0;
  virtual AsmCommand brz(std::int32_t reg, const std::string& label, bool keep,
                         std::int32_t line) const = 0;
  virtual AsmCommand ssl(std::int32_t reg, std::int32_t line) const = 0;
  virtual AsmCommand ssr(std::int32_t reg, std::int32_t line) const = 0;
  virtual AsmCommand ldiotrig(std::int32_t reg, std::int32_t line) const = 0;
};

// The PLX cores.
class AsmCommandsImplPellaro : public AsmCommandsImpl {
 public:
  bool hasPlayMarkerBits() const override;
  AsmCommand wwvfq(std::int32_t line) const override;
  AsmCommand wprf(std::int32_t line) const override;
  AsmCommand wvf(std::int32_t reg, std::int32_t offsetReg, std::int32_t imm,
                 std::int32_t line) const override;
  // The offset register must be R0.
  AsmCommand wvfi(std::int32_t reg, std::int32_t offsetReg, std::int32_t imm,
                  std::int32_t line) const override;
  AsmCommand wvfs(std::int32_t flag, std::int32_t reg, std::int32_t imm,
                  std::int32_t line) const override;
  AsmCommand wvft(std::int32_t reg, std::int32_t imm, std::int32_t line) const override;
  AsmCommand brz(std::int32_t reg, const std::string& label, bool keep,
                 std::int32_t line) const override;
  AsmCommand ssl(std::int32_t reg, std::int32_t line) const override;
  AsmCommand ssr(std::int32_t reg, std::int32_t line) const override;
  AsmCommand ldiotrig(std::int32_t reg, std::int32_t line) const override;
};

// The NORAX and WMB cores.
class AsmCommandsImplVandor : public AsmCommandsImpl {
 public:
  bool hasPlayMarkerBits() const override;
  AsmCommand wwvfq(std::int32_t line) const override;
  // Nothing to wait for: an empty placeholder.
  AsmCommand wprf(std::int32_t line) const override;
  // "wvfe" when the offset register is R0.
  AsmCommand wvf(std::int32_t reg, std::int32_t offsetReg, std::int32_t imm,
                 std::int32_t line) const override;
  AsmCommand wvfi(std::int32_t reg, std::int32_t offsetReg, std::int32_t imm,
                  std::int32_t line) const override;
  AsmCommand wvfs(std::int32_t flag, std::int32_t reg, std::int32_t imm,
                  std::int32_t line) const override;
  AsmCommand wvft(std::int32_t reg, std::int32_t imm, std::int32_t line) const override;
  // "jmp" when the register is R0.
  AsmCommand brz(std::int32_t reg, const std::string& label, bool keep,
                 std::int32_t line) const override;
  AsmCommand ssl(std::int32_t reg, std::int32_t line) const override;
  AsmCommand ssr(std::int32_t reg, std::int32_t line) const override;
  AsmCommand ldiotrig(std::int32_t reg, std::int32_t line) const override;
};

// Vandor for NORAX and the WMB kinds, Pellaro for every other value.
std::unique_ptr<AsmCommandsImpl> makeAsmCommandsImpl(AwgDeviceType type);

}  // namespace qvn::korl
