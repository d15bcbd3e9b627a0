// Runs compiled programs on a small model of the sequencer (registers,
// branches, the cache loads and the plays) and compares the waves they play
// with the order the program gives.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "korl/common/compiler_exceptions.hpp"
#include "korl/waves/wavetable.hpp"
#include "korl/eval/compile_run.hpp"

namespace qvn::korl::test {
namespace {

struct Played {
  bool compiled = false;
  std::vector<std::string> messages;
  std::vector<std::string> waves;
  std::string listing;
  std::vector<Assembler> instructions;
};

// Executes instructions until the end or until `plays` waves were played.
// prf copies bytes of wave memory into the cache; wvf plays from a cache
// address: a play starts a wave when the cache holds that wave's first byte
// there, and continues it (a piece of a streamed wave) when it holds a later
// one.
std::vector<std::string> runPlays(const std::vector<Assembler>& program, const Wavetable& table,
                                  std::size_t plays) {
  std::map<std::string, std::size_t> labels;
  for (std::size_t i = 0; i < program.size(); ++i) {
    if (program[i].opcode == opcode::labelDefinition) labels[program[i].label] = i;
  }
  struct Copy {
    std::int64_t memory;
    std::int64_t bytes;
  };
  std::map<std::int64_t, Copy> cache;  // by cache address
  std::array<std::int64_t, 64> r{};
  std::vector<std::string> played;
  const auto playFrom = [&](std::int64_t address) {
    auto copy = cache.upper_bound(address);
    if (copy == cache.begin()) {
      played.push_back("?");
      return;
    }
    --copy;
    if (address >= copy->first + copy->second.bytes) {
      played.push_back("?");
      return;
    }
    const std::int64_t memory = copy->second.memory + (address - copy->first);
    for (const auto& waveform : table.waveforms()) {
      const std::int64_t start = waveform->address;
      if (memory == start) {
        played.push_back(waveform->generator);
        return;
      }
      if (memory > start && memory < start + waveform->sizeInBytes()) return;
    }
    played.push_back("?");
  };
  std::size_t pc = 0;
  for (std::size_t steps = 0; pc < program.size() && played.size() < plays; ++steps) {
    if (steps > 1'000'000) throw std::runtime_error("the program does not end");
    const Assembler& a = program[pc++];
    const auto reg = [&](std::int32_t n) -> std::int64_t& { return r.at(n < 0 ? 0 : n); };
    const auto jump = [&] { pc = labels.at(a.label); };
    switch (a.opcode) {
      case opcode::addi: reg(a.destReg) = reg(a.srcReg) + a.immediates.at(0); break;
      case opcode::addiu:
        reg(a.destReg) = reg(a.srcReg) + (std::int64_t{a.immediates.at(0)} << 12);
        break;
      case opcode::xnori:
        reg(a.destReg) = static_cast<std::uint32_t>(~(reg(a.srcReg) ^ a.immediates.at(0)));
        break;
      case opcode::addr: reg(a.accReg) += reg(a.srcReg); break;
      case opcode::subr: reg(a.accReg) -= reg(a.srcReg); break;
      case opcode::ld: reg(a.destReg) = 0; break;
      case opcode::brz: if (reg(a.srcReg) == 0) jump(); break;
      case opcode::brnz: if (reg(a.srcReg) != 0) jump(); break;
      case opcode::brgz: if (reg(a.srcReg) > 0) jump(); break;
      case opcode::jmp: jump(); break;
      case opcode::prf: {
        const std::int64_t at = reg(a.srcReg);
        const std::int64_t bytes = a.immediates.at(0);
        for (auto it = cache.begin(); it != cache.end();) {
          const bool overlaps = it->first < at + bytes && at < it->first + it->second.bytes;
          it = overlaps ? cache.erase(it) : std::next(it);
        }
        cache[at] = {reg(a.accReg), bytes};
        break;
      }
      case opcode::wvf: playFrom(reg(a.accReg)); break;
      case opcode::end: pc = program.size(); break;
      default: break;
    }
    r[0] = 0;
  }
  return played;
}

Played compileAndRun(const std::string& program, std::size_t plays) {
  AWGCompilerConfig config;
  config.deviceType = awg_device_type::plxli;
  const DeviceConstants constants = getDeviceConstants(config.deviceType);
  auto wavetable = std::make_shared<Wavetable>(constants, 0, 0, L"");
  Compiler compiler(config, constants, wavetable);
  Played out;
  std::vector<Assembler> instructions;
  try {
    instructions = compiler.compile(program);
    out.compiled = true;
  } catch (const CompilerException&) {
  }
  for (const CompilerMessage& m : compiler.getMessages()) out.messages.push_back(messageLine(m));
  if (out.compiled) out.waves = runPlays(instructions, *wavetable, plays);
  for (const Assembler& a : instructions) out.listing += a.toString() + "\n";
  out.instructions = std::move(instructions);
  return out;
}

// Three waves of 48000 bytes do not fit the 131072-byte cache together, so
// every play loads its wave in front of it.
const std::string kWaves =
    "wave g = gauss(24000, 12000, 3000);\n"
    "wave s = sine(24000, 1, 0, 3);\n"
    "wave r = ramp(24000, 0, 1);\n";

TEST(PlayedWavesTest, ALockedWaveIsPlayedOnEveryPass) {
  // The later loads were placed over the locked wave: from the second pass
  // on the loop played another wave in its place.
  const Played run = compileAndRun(kWaves +
                                       "lock(g);\n"
                                       "repeat (3) {\n"
                                       "  playWave(g);\n"
                                       "  playWave(s);\n"
                                       "  playWave(r);\n"
                                       "}\n",
                                   9);
  ASSERT_TRUE(run.compiled) << ::testing::PrintToString(run.messages);
  EXPECT_EQ(run.waves,
            (std::vector<std::string>{"gauss", "sine", "ramp", "gauss", "sine", "ramp", "gauss",
                                      "sine", "ramp"}))
      << run.listing;
}

TEST(PlayedWavesTest, UnlockedWavesPlayInProgramOrder) {
  const Played run = compileAndRun(kWaves +
                                       "repeat (2) {\n"
                                       "  playWave(g);\n"
                                       "  playWave(s);\n"
                                       "  playWave(r);\n"
                                       "}\n",
                                   6);
  ASSERT_TRUE(run.compiled) << ::testing::PrintToString(run.messages);
  EXPECT_EQ(run.waves,
            (std::vector<std::string>{"gauss", "sine", "ramp", "gauss", "sine", "ramp"}))
      << run.listing;
}

TEST(PlayedWavesTest, PlaysBehindABodyOrBranchEndingInASyncAreLoaded) {
  // The sync that ended the body or the branch was taken to stand in front
  // of the next play's load, and moving the load over it failed the
  // compilation.
  const std::string playsAfter = "playWave(s);\nplayWave(r);\n";
  const std::pair<std::string, std::vector<std::string>> rows[] = {
      {"repeat (2) {\n  playWave(g);\n  sync();\n}\n" + playsAfter,
       {"gauss", "gauss", "sine", "ramp"}},
      {"var i = 2;\nwhile (i) {\n  i = i - 1;\n  playWave(g);\n  sync();\n}\n" + playsAfter,
       {"gauss", "gauss", "sine", "ramp"}},
      {"var x = 1;\nif (x) {\n  playWave(g);\n  sync();\n}\n" + playsAfter,
       {"gauss", "sine", "ramp"}},
      {"var x = 0;\nif (x) {\n  playWave(g);\n  sync();\n} else {\n  playWave(s);\n}\n"
       "playWave(r);\n",
       {"sine", "ramp"}},
      {"sync();\nplayWave(g);\n" + playsAfter, {"gauss", "sine", "ramp"}},
  };
  for (const auto& [program, waves] : rows) {
    SCOPED_TRACE(program);
    const Played run = compileAndRun(kWaves + program, waves.size());
    ASSERT_TRUE(run.compiled) << ::testing::PrintToString(run.messages);
    EXPECT_EQ(run.waves, waves) << run.listing;
  }
}

TEST(PlayedWavesTest, AFunctionPlaysWhereverItsValueIsUsed) {
  // The plays of a function whose value an expression, a condition, an
  // argument or a return used fell out of the play tree: the waves got no
  // address and the program was refused, or they were never played. Each
  // row defines only the functions it calls, so that every wave plays.
  const std::string f = "var f() {\n  playWave(gauss(24000, 12000, 3000));\n  return 1;\n}\n";
  const std::string h = "var h() {\n  playWave(sine(24000, 1, 0, 3));\n  return 2;\n}\n";
  const std::string c = "const c() {\n  playWave(sine(24000, 1, 0, 3));\n  return 1;\n}\n";
  const std::string r = "playWave(ramp(24000, 0, 1));\n";
  const std::string x = "var x = 0;\n";
  const std::pair<std::string, std::vector<std::string>> rows[] = {
      {f + x + "x = f();\n", {"gauss"}},
      {f + "var y = f();\n", {"gauss"}},
      {f + "var a = 1, b = f();\n", {"gauss"}},
      {f + h + x + "x = f() + h();\n", {"gauss", "sine"}},
      {f + x + "x = -f();\n", {"gauss"}},
      {f + "if (f() > 0) {\n  " + r + "}\n", {"gauss", "ramp"}},
      {h + "if (h() == 1) {\n  wait(1);\n} else {\n  " + r + "}\n", {"sine", "ramp"}},
      {f + "switch (f()) {\n  case 1:\n    " + r + "}\n", {"gauss", "ramp"}},
      {f + h + x + "x = (x > 0) ? h() : f();\n", {"gauss"}},
      {f + "setUserReg(1, f());\n", {"gauss"}},
      {f + "void p(var v) {\n  setUserReg(1, v);\n}\np(f());\n", {"gauss"}},
      {f + x + "var q() {\n  return f();\n}\nx = q();\n", {"gauss"}},
      // A const function's value decided while compiling.
      {c + x + "x = c();\n", {"sine"}},
      {c + "wait(c());\n", {"sine"}},
      {c + "if (c() == 1) {\n  " + r + "}\n", {"sine", "ramp"}},
      {c + "switch (c()) {\n  case 1:\n    " + r + "}\n", {"sine", "ramp"}},
      {c + "var y = 1;\ny = (y > 0) ? c() : 2;\n", {"sine"}},
      {c + x + "x = (2 > 1) ? c() : x;\n", {"sine"}},
      {f + c + x + "x = f() + c();\n", {"gauss", "sine"}},
      {f + c + x + "x = c() + f();\n", {"sine", "gauss"}},
      // A branch or case that ends in a return: its plays were dropped with
      // the rest of the statement.
      {"var k(const n) {\n  if (n > 0) {\n    playWave(gauss(24000, 12000, 3000 * n));\n"
       "    return k(n - 1) + 1;\n  }\n  return 0;\n}\n" + x + "x = k(2);\n",
       {"gauss", "gauss"}},
      {"void e() {\n  if (2 > 1) {\n    " + r + "    return;\n  }\n  wait(4);\n}\ne();\n",
       {"ramp"}},
      {"void e(const n) {\n  switch (n) {\n    case 1:\n      " + r + "      return;\n  }\n"
       "  wait(4);\n}\ne(1);\n",
       {"ramp"}},
      {f + "var e(const n) {\n  switch (n) {\n    case 1:\n      return f();\n  }\n  return 0;\n}\n" +
           x + "x = e(1);\n",
       {"gauss"}},
      {"var e(var v) {\n  if (v > 0) {\n    playWave(gauss(24000, 12000, 3000));\n    return 1;\n"
       "  } else {\n    " + r + "    return 2;\n  }\n}\n" + x + "x = e(x);\n",
       {"ramp"}},
  };
  for (const auto& [program, waves] : rows) {
    SCOPED_TRACE(program);
    const Played run = compileAndRun(program, waves.size() + 1);
    ASSERT_TRUE(run.compiled) << ::testing::PrintToString(run.messages);
    EXPECT_EQ(run.waves, waves) << run.listing;
  }
}

TEST(PlayedWavesTest, ALoopPlaysItsHeadsCallsAsOftenAsItRunsThem) {
  // A call in a loop's count, initialisation, condition or step plays each
  // time the loop evaluates that part: the count and the initialisation
  // once, the condition at every test (the last, failing one too), the step
  // after every pass.
  const std::string f = "var f() {\n  playWave(gauss(24000, 12000, 3000));\n  return 2;\n}\n";
  const std::string r = "playWave(ramp(24000, 0, 1));\n";
  const std::string x = "var x = 0;\n";
  const std::pair<std::string, std::vector<std::string>> rows[] = {
      {f + "repeat (f()) {\n  " + r + "}\n", {"gauss", "ramp", "ramp"}},
      {f + x + "for (x = f(); x < 4; x++) {\n  " + r + "}\n", {"gauss", "ramp", "ramp"}},
      {f + x + "while (f() > x) {\n  x = x + 1;\n  " + r + "}\n",
       {"gauss", "ramp", "gauss", "ramp", "gauss"}},
      {f + x + "for (x = 0; x < f(); x++) {\n  " + r + "}\n",
       {"gauss", "ramp", "gauss", "ramp", "gauss"}},
      {f + x + "do {\n  x = x + 1;\n  " + r + "} while (f() > x);\n",
       {"ramp", "gauss", "ramp", "gauss"}},
      {f + x + "for (x = 0; x < 2; x = x + f()) {\n  " + r + "}\n", {"ramp", "gauss"}},
  };
  for (const auto& [program, waves] : rows) {
    SCOPED_TRACE(program);
    const Played run = compileAndRun(program, waves.size() + 1);
    ASSERT_TRUE(run.compiled) << ::testing::PrintToString(run.messages);
    EXPECT_EQ(run.waves, waves) << run.listing;
  }
}

TEST(PlayedWavesTest, EveryRegisterIsWrittenBeforeItIsRead) {
  // A register read before any write holds what an earlier run left there.
  const std::vector<std::string> programs = {
      // An index assigned and nothing played: the load ends the program.
      "wave w = zeros(64);\nassignWaveIndex(w, 3, \"pulse_1\");\n",
      "wave w = zeros(64);\nassignWaveIndex(w, 3);\nplayWave(w);\n",
      // Loads in front of every play, and a wave streamed through the cache.
      kWaves + "repeat (2) {\n  playWave(g);\n  playWave(s);\n}\nplayWave(r);\n",
      "wave big = ones(200000);\nplayWave(big);\n",
  };
  for (const std::string& program : programs) {
    const Played run = compileAndRun(program, 0);
    ASSERT_TRUE(run.compiled) << program << ::testing::PrintToString(run.messages);
    std::set<std::int32_t> written = {0};
    for (const Assembler& a : run.instructions) {
      const std::int32_t use = registerUse(a.opcode);
      std::vector<std::int32_t> read;
      if (use == 1) read = {a.destReg, a.accReg, a.srcReg};
      if (use == 3) read = {a.srcReg};
      if (use == 7) read = {a.accReg, a.srcReg};
      for (const std::int32_t r : read) {
        EXPECT_TRUE(r < 0 || written.count(r) != 0)
            << "R" << r << " read by '" << a.toString() << "' before any write in\n"
            << run.listing;
      }
      if (use == 2 || use == 3) written.insert(a.destReg);
      if (use == 7) written.insert(a.accReg);
    }
  }
}

}  // namespace
}  // namespace qvn::korl::test
