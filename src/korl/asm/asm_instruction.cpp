/*
 * Holds the opcode table, answers lookups by name and by number, renders an instruction as a
 * listing line and numbers the commands. The lookup maps are built from the table on first use and
 * not changed afterwards. An unknown code yields 0 or an empty name instead of an error. Both
 * AsmCommand constructors draw from one counter per thread, so resetCommandIds must run before the
 * first command of a sequence that is to start at 0.
 */
#include "korl/asm/asm_instruction.hpp"

#include <algorithm>

namespace qvn::korl {

namespace {

// One row per mnemonic, not per opcode: "wprf" and "wwvfq" share a number. Such rows must agree in
// the last three fields, since lookups by number see only the first.
struct OpcodeInfo {
  const char* mnemonic;
  std::int32_t opcode;
  std::int32_t formatClass;
  std::int32_t cycles;
  std::int32_t registerUse;
};

// In byte order of the mnemonics, so the first match of an opcode is the
// name that listings and messages show.
const OpcodeInfo kOpcodes[] = {
    {"addi", opcode::addi, 3, 1, 3},     {"addiu", opcode::addiu, 3, 1, 3},
    {"addr", opcode::addr, 3, 1, 7},     {"andi", opcode::andi, 3, 1, 3},
    {"andiu", opcode::andiu, 3, 1, 3},   {"andr", opcode::andr, 3, 1, 7},
    {"brgz", opcode::brgz, 4, 3, 1},     {"brnz", opcode::brnz, 4, 3, 1},
    {"brz", opcode::brz, 4, 3, 1},       {"cwvf", opcode::cwvf, 4, 1, 0},
    {"cwvfr", opcode::cwvfr, 4, 1, 1},   {"end", opcode::end, 0, 0, 0},
    {"irpt", opcode::irpt, 4, 1, 0},     {"jmp", opcode::jmp, 4, 1, 0},
    {"ld", opcode::ld, 1, 1, 2},         {"nop", opcode::nop, 3, 1, 0},
    {"ori", opcode::ori, 3, 1, 3},       {"oriu", opcode::oriu, 3, 1, 3},
    {"orr", opcode::orr, 3, 1, 7},       {"prf", opcode::prf, 3, 1, 1},
    {"ssl", opcode::ssl, 3, 1, 7},       {"ssr", opcode::ssr, 3, 1, 7},
    {"st", opcode::st, 4, 1, 1},         {"subr", opcode::subr, 3, 1, 7},
    {"sync", opcode::sync, 4, 1, 0},     {"trap", opcode::trap, 4, 1, 0},
    {"wprf", opcode::wprf, 4, 1, 0},     {"wtrig", opcode::wtrig, 3, 1, 1},
    {"wtrigi", opcode::wtrigi, 4, 1, 0}, {"wvf", opcode::wvf, 3, 1, 1},
    {"wvfe", opcode::wvfe, 4, 1, 1},     {"wvfei", opcode::wvfei, 4, 1, 1},
    {"wvfet", opcode::wvfet, 4, 1, 1},   {"wvfi", opcode::wvfi, 3, 1, 1},
    {"wvfs", opcode::wvfs, 3, 1, 1},
    {"wwvf", opcode::wwvf, 4, 1, 0},     {"wwvfq", opcode::wprf, 4, 1, 0},
    {"xnori", opcode::xnori, 3, 1, 3},   {"xnoriu", opcode::xnoriu, 3, 1, 3},
    {"xnorr", opcode::xnorr, 3, 1, 7},   {"xorr", opcode::xorr, 3, 1, 7},
};

const OpcodeInfo* findOpcode(std::int32_t code) {
  static const std::map<std::int32_t, const OpcodeInfo*> byOpcode = [] {
    std::map<std::int32_t, const OpcodeInfo*> map;
    for (const OpcodeInfo& info : kOpcodes) {
      // emplace ignores a key already present, so the first row of a shared opcode wins. The
      // pointers stay valid because kOpcodes lives as long as the program.
      map.emplace(info.opcode, &info);
    }
    return map;
  }();
  auto it = byOpcode.find(code);
  return it == byOpcode.end() ? nullptr : it->second;
}

// Returns a reference so that the constructors can increment the counter and resetCommandIds can
// assign to it. Threads count separately and need no lock.
std::int32_t& nextCommandId() {
  thread_local std::int32_t next = 0;
  return next;
}

}  // namespace

const std::map<std::string, std::int32_t>& mnemonicTable() {
  static const std::map<std::string, std::int32_t> table = [] {
    std::map<std::string, std::int32_t> map;
    for (const OpcodeInfo& info : kOpcodes) {
      map.emplace(info.mnemonic, info.opcode);
    }
    return map;
  }();
  return table;
}

const std::string& mnemonicOf(std::int32_t code) {
  static const std::map<std::int32_t, std::string> names = [] {
    std::map<std::int32_t, std::string> map;
    // The table iterates in name order and emplace keeps the first entry, so the shared opcode is
    // named "wprf", not "wwvfq".
    for (const auto& [name, value] : mnemonicTable()) map.emplace(value, name);
    return map;
  }();
  // Static because the function returns a reference, which must outlive the call.
  static const std::string none;
  auto it = names.find(code);
  return it == names.end() ? none : it->second;
}

// A result of 0 does not prove the code unknown: "end" has class 0 too.
std::int32_t formatClass(std::int32_t code) {
  const OpcodeInfo* info = findOpcode(code);
  return info ? info->formatClass : 0;
}

std::int32_t cycleCount(std::int32_t code) {
  const OpcodeInfo* info = findOpcode(code);
  return info ? info->cycles : 0;
}

std::int32_t registerUse(std::int32_t code) {
  const OpcodeInfo* info = findOpcode(code);
  return info ? info->registerUse : 0;
}

std::string Assembler::toString() const {
  if (opcode == opcode::labelDefinition) return label + ":";
  std::string text = "\t" + mnemonicOf(opcode);
  auto value = [&text](std::int32_t v) { text += " " + std::to_string(v) + ","; };
  auto reg = [&text](std::int32_t r) {
    // A negative number means the field is unused; R0 is a real register and is printed.
    if (r >= 0) text += " R" + std::to_string(r) + ",";
  };
  std::for_each(leadValues.get().begin(), leadValues.get().end(), value);
  reg(destReg);
  reg(accReg);
  reg(srcReg);
  std::for_each(immediates.begin(), immediates.end(), value);
  if (!label.empty()) text += " " + label;
  // Operands each add a trailing comma, which is dropped only when no label follows: "addi R1, R2,
  // 5," loses its last one, while "brz R2, loop" keeps the separator. The text starts with a tab,
  // so back() never meets an empty string.
  if (text.back() == ',') text.pop_back();
  if (!comment.empty()) {
    constexpr std::size_t kCommentColumn = 25;
    // The tab counts as one character: a text of 15 gets 10 spaces.
    if (text.size() < kCommentColumn) text.append(kCommentColumn - text.size(), ' ');
    text += "// " + comment.get();
  }
  return text;
}

// Affects the calling thread only. Commands made earlier keep their numbers, so ids from before
// and after a reset can coincide.
void resetCommandIds() { nextCommandId() = 0; }

// Placeholders draw from the same sequence as real instructions; the first command after a reset
// gets 0.
AsmCommand::AsmCommand(std::int32_t line) : asmID(nextCommandId()++), line(line) {}

AsmCommand::AsmCommand(Assembler instruction, std::int32_t line, bool keep)
    : instruction(std::move(instruction)), asmID(nextCommandId()++), line(line), keep(keep) {}

}  // namespace qvn::korl
