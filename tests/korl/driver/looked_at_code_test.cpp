// Code only looked at (a function never called, a branch a constant never
// takes, a case no value selects, the check of a body where it is defined)
// must leave nothing in the image on any core. A wave it played kept its load
// mark without ever getting an address: absolute placement refused the valid
// program, and other cores wrote the wave into the image.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "korl/driver/awg_compiler.hpp"
#include "korl/driver/core_configs.hpp"
#include "korl/elf/elf_reader.hpp"
#include "support/test_folder.hpp"

namespace qvn::korl {
namespace {

struct Target {
  const char* name;
  AwgDeviceType kind;
};
const Target kTargets[] = {{"PLXLI", AwgDeviceType::plxli},
                           {"NORAX", AwgDeviceType::norax},
                           {"WMBSG", AwgDeviceType::wmbsg}};

AWGCompilerConfig targetConfig(AwgDeviceType kind) {
  AWGCompilerConfig config = configFor(kind);
  if (kind == AwgDeviceType::norax) config.sampleRate = 2.4e9;
  return config;
}

// The image's sections but those that hold the source or its lines. A wave
// section's name and the names in the wave index carry source lines too, so
// they are blanked.
struct Image {
  bool compiled = false;
  std::string failure;
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> sections;
};

bool operator==(const Image& a, const Image& b) {
  return a.compiled == b.compiled && a.sections == b.sections;
}

std::ostream& operator<<(std::ostream& out, const Image& image) {
  if (!image.compiled) return out << "refused: " << image.failure;
  for (const auto& [name, bytes] : image.sections) {
    out << "\n  " << name << " (" << bytes.size() << " bytes)";
    if (name == ".waveforms" || name == ".version_json")
      out << " " << std::string(bytes.begin(), bytes.end());
  }
  return out;
}

// The wave folder the programs may name files of: "big" is too long to be
// left in an image unnoticed, "small" fits every core.
void writeWaveFiles(const test::TestFolder& folder) {
  boost::filesystem::create_directories(folder.path() / "waves");
  const auto samples = [](int n, const char* value) {
    std::string text;
    for (int i = 0; i < n; ++i) text += std::string(value) + "\n";
    return text;
  };
  folder.write("waves/big.csv", samples(40000, "0.25"));
  folder.write("waves/small.csv", samples(64, "-0.5"));
}

Image build(const Target& target, const std::string& program, const test::TestFolder& folder) {
  const AWGCompilerConfig config = targetConfig(target.kind);
  AWGCompiler compiler(config);
  Image image;
  const std::string path = (folder.path() / "image.elf").string();
  try {
    const boost::filesystem::path waves = folder.path() / "waves";
    if (boost::filesystem::exists(waves)) compiler.loadWaveFiles({waves.string()});
    compiler.compileString(program);
    compiler.writeElfFile(path);
  } catch (const std::exception& e) {
    image.failure = std::string(e.what()) + "\n" + compiler.messages();
    return image;
  }
  image.compiled = true;
  const ElfReader elf(path);
  static const std::regex waveName("\"name\":\"[^\"]*\"");
  for (const ElfSection& s : elf.sections()) {
    if (s.name == ".c" || s.name == ".asm" || s.name == ".linenr" || s.name == ".shstrtab")
      continue;
    std::string name = s.name;
    std::vector<std::uint8_t> bytes = s.bytes;
    for (const char* wave : {".wf_", ".dd_"}) {
      if (name.rfind(wave, 0) == 0) name = wave + std::to_string(s.address);
    }
    if (name == ".waveforms") {
      const std::string index =
          std::regex_replace(std::string(bytes.begin(), bytes.end()), waveName, "\"name\":\"\"");
      bytes.assign(index.begin(), index.end());
    }
    image.sections.emplace_back(name, bytes);
  }
  return image;
}

// Refusals a program valid by construction may still meet: it does not fit
// the core.
bool refusedForSize(const Image& image) {
  for (const char* limit : {"too large to fit into memory", "exceed", "Out of memory"}) {
    if (image.failure.find(limit) != std::string::npos) return true;
  }
  return false;
}

// A program and the one it must compile as.
struct Pair {
  const char* name;
  std::string program;
  std::string compiledAs;
  // The one core the case is for; every core when null.
  const char* only = nullptr;
  // The refusal both programs meet; none when null.
  const char* refusal = nullptr;
};

void expectSameImages(const std::vector<Pair>& cases) {
  const test::TestFolder folder;
  writeWaveFiles(folder);
  for (const Pair& c : cases) {
    for (const Target& target : kTargets) {
      if (c.only != nullptr && std::string(c.only) != target.name) continue;
      SCOPED_TRACE(std::string(c.name) + " on " + target.name);
      const Image image = build(target, c.program, folder);
      if (c.refusal == nullptr) {
        EXPECT_TRUE(image.compiled) << image.failure;
      } else {
        EXPECT_NE(image.failure.find(c.refusal), std::string::npos) << image;
      }
      EXPECT_EQ(image, build(target, c.compiledAs, folder));
    }
  }
}

TEST(LookedAtCodeTest, LeavesNothingInTheImage) {
  const std::string bigWave = "wave big = ones(40000);\n";
  expectSameImages({
      {"function never called", "void f() {\n  playWave(ones(32));\n}\nwait(1);\n", "wait(1);\n"},
      {"branch a false constant skips",
       "wave w = ones(64);\nif (1 == 2) {\n  playWave(w);\n} else {\n  wait(10);\n}\n",
       "wave w = ones(64);\nwait(10);\n"},
      {"else of a true constant",
       "wave w = ones(64);\nif (2 > 1) {\n  wait(10);\n} else {\n  playWave(w);\n}\n",
       "wave w = ones(64);\nwait(10);\n"},
      {"case no value selects",
       "wave a = ones(64);\nswitch (6) {\n  case 3:\n    playWave(a * 0.5);\n  default:\n"
       "    playWave(a);\n}\n",
       "wave a = ones(64);\nplayWave(a);\n"},
      {"element of a wave parameter next to a bound wave",
       "wave a = ones(128) * 0.5;\nvoid f(wave p) {\n  playWave(p[0] * a);\n}\nf(a);\n",
       "wave a = ones(128) * 0.5;\nplayWave(a * 0.5);\n"},
      {"element of a wave parameter in a cvar",
       "wave a = ones(128) * 0.5;\nvoid f(wave p) {\n  cvar x = p[1];\n  playWave(a * x);\n}\n"
       "f(a);\n",
       "wave a = ones(128) * 0.5;\nplayWave(a * 0.5);\n"},
      {"two functions never called, one playing a long global wave",
       bigWave + "void f() {\n  playWave(big);\n}\nvoid g() {\n  wait(3);\n}\nwait(2);\n",
       bigWave + "wait(2);\n"},
      // The rows below guard what code only looked at changed besides the
      // waves of the image: a played wave's play configuration, the share
      // that made a later sample write copy the wave, the nodes and DIO room
      // of the image, the random samples of the waves that play, and the
      // sample rate the image requires of the device.
      {"a played wave keeps the play of the code that runs",
       "wave a = ones(64);\nplayWave(a);\nvoid f() {\n  playWave(2, a);\n}\n",
       "wave a = ones(64);\nplayWave(a);\n"},
      {"a share taken where it never runs",
       "wave a = ones(64);\nvoid f() {\n  playWave(ones(64));\n}\na[3] = 0.5;\nplayWave(a);\n",
       "wave a = ones(64);\na[3] = 0.5;\nplayWave(a);\n"},
      {"a node written where it never runs",
       "void f() {\n  setInt(\"sigouts/0/enables/0\", 1);\n}\nwait(1);\n", "wait(1);\n", "PLXLI"},
      {"a DIO table entry sized where it never runs",
       "wave a = ones(300000);\nvoid f() {\n  setWaveDIO(1, a);\n}\nsetWaveDIO(0, a);\n",
       "wave a = ones(300000);\nsetWaveDIO(0, a);\n", "NORAX"},
      {"random samples drawn where they never run",
       "void f() {\n  playWave(randomUniform(64));\n  randomSeed();\n}\n"
       "playWave(randomUniform(64));\n",
       "playWave(randomUniform(64));\n"},
      {"the sample rate read where it never runs",
       "void f() {\n  wait(DEVICE_SAMPLE_RATE / 1e8);\n}\nwait(1);\n", "wait(1);\n"},
      // A case no value selects is looked at as a dead branch is: a wave it
      // declared was refused as uninitialized when it played.
      {"a wave declared in a case no value selects",
       "switch (1) {\n  case 2:\n    wave w = ones(64);\n    playWave(w);\n  default:\n"
       "    wait(5);\n}\n",
       "wait(5);\n"},
      // A file's samples read where they never play were written into the
      // image on the cores that write every waveform.
      {"a wave file played by a function never called",
       "void f() {\n  playWave(\"big\");\n}\nplayWave(ones(64));\n", "playWave(ones(64));\n"},
      {"a wave file played in a dead else",
       "if (3 > 2) {\n  playWave(ones(64));\n} else {\n  playWave(\"big\");\n}\n",
       "playWave(ones(64));\n"},
      // ... while a file looked at first still plays whole where it runs.
      {"a wave file read where it never runs, then played",
       "void f() {\n  playWave(join(\"small\", ones(32)));\n}\nplayWave(\"small\");\n",
       "playWave(\"small\");\n"},
      {"a wave file played in a case no value selects",
       "switch (1) {\n  case 1:\n    playWave(ones(64));\n  case 2:\n    playWave(\"big\");\n}\n",
       "playWave(ones(64));\n"},
      // A run-time loop whose constant condition never holds jumps over its
      // body: the body's waves were marked for loading but never placed, so
      // absolute placement refused the program and the other cores wrote
      // them into the image.
      {"a while loop whose constant condition never holds",
       "const n = 3;\nwhile (n > 5) {\n  playWave(ones(64));\n  playWave(\"big\");\n}\n"
       "playWave(ramp(64, 0, 0.5));\n",
       "const n = 3;\nplayWave(ramp(64, 0, 0.5));\n"},
      {"a for loop whose constant condition never holds",
       "var i;\nfor (i = 0; 2 < 1; i++) {\n  playWave(sine(64, 1, 0, 2));\n}\nwait(3);\n",
       "var i;\ni = 0;\nwait(3);\n"},
      {"such a loop inside a branch that runs",
       "var x = getUserReg(1);\nif (x > 0) {\n  while (false) {\n    playWave(ones(96));\n  }\n"
       "  wait(2);\n}\n",
       "var x = getUserReg(1);\nif (x > 0) {\n  wait(2);\n}\n"},
  });
}

// The section a constant selects is code that runs: its waves, random
// draws and sample-rate read were taken back with the sections it does not
// select, and the image played a wave it did not hold.
TEST(LookedAtCodeTest, TheCaseAConstantSelectsCompilesAsAtTopLevel) {
  expectSameImages({
      {"selected case",
       "switch (1) {\n  case 1:\n    playWave(ones(64));\n  case 2:\n    wait(3);\n}\n",
       "playWave(ones(64));\n"},
      {"selected default",
       "switch (4) {\n  case 1:\n    wait(3);\n  default:\n    playWave(ramp(96, 0, 0.5));\n}\n",
       "playWave(ramp(96, 0, 0.5));\n"},
      {"a named constant",
       "const M = 2;\nswitch (M) {\n  case 1:\n    wait(3);\n  case 2:\n    wave w = ones(64);\n"
       "    playWave(w * 0.5);\n}\n",
       "const M = 2;\nwave w = ones(64);\nplayWave(w * 0.5);\n"},
      {"nested in a loop",
       "for (cvar i = 0; i < 2; i++) {\n  switch (i) {\n    case 0:\n      playWave(ones(64));\n"
       "    default:\n      playWave(sine(64, 1, 0, 2));\n  }\n}\n",
       "playWave(ones(64));\nplayWave(sine(64, 1, 0, 2));\n"},
      {"the sample rate read",
       "switch (1) {\n  case 1:\n    wait(DEVICE_SAMPLE_RATE / 1e8);\n}\n",
       "wait(DEVICE_SAMPLE_RATE / 1e8);\n"},
      {"random waves",
       "switch (1) {\n  case 1:\n    playWave(randomUniform(64));\n  default:\n"
       "    playWave(randomGauss(64, 0, 0.25));\n}\nplayWave(randomUniform(64));\n",
       "playWave(randomUniform(64));\nplayWave(randomUniform(64));\n"},
      {"a wave file",
       "switch (2) {\n  case 2:\n    playWave(\"small\");\n  default:\n    playWave(\"big\");\n}\n",
       "playWave(\"small\");\n"},
      {"a wave index assigned",
       "switch (3) {\n  case 3:\n    assignWaveIndex(ramp(64, 0, 0.5), 2);\n}\n",
       "assignWaveIndex(ramp(64, 0, 0.5), 2);\n"},
      {"a node written",
       "switch (1) {\n  case 1:\n    setInt(\"sigouts/0/enables/0\", 1);\n}\n",
       "setInt(\"sigouts/0/enables/0\", 1);\n", "PLXLI"},
      // Looking at the recursive call in the branch or case not taken
      // expanded it past the end of the recursion: refused for its depth.
      {"a recursion a constant branch ends",
       "void rr(const q) {\n  if (q == 0) {\n    wait(1);\n  } else {\n    playWave(ones(32 * q));\n"
       "    rr(q - 1);\n  }\n}\nrr(3);\n",
       "cvar q = 3;\nplayWave(ones(32 * q));\nq = 2;\nplayWave(ones(32 * q));\nq = 1;\n"
       "playWave(ones(32 * q));\nwait(1);\n"},
      {"a recursion a constant case ends",
       "void rr(const q) {\n  switch (q) {\n    case 0:\n      return;\n    default:\n"
       "      playWave(sine(32 * q, 1, 0, 2));\n      rr(q - 1);\n  }\n}\nrr(2);\n",
       "cvar q = 2;\nplayWave(sine(32 * q, 1, 0, 2));\nq = 1;\nplayWave(sine(32 * q, 1, 0, 2));\n"},
      // The entry the case sized took no DIO room, so a program that
      // overfills it passed.
      {"a DIO table entry",
       "wave a = ones(300000);\nswitch (1) {\n  case 1:\n    setWaveDIO(0, a);\n}\n"
       "setWaveDIO(1, a);\n",
       "wave a = ones(300000);\nsetWaveDIO(0, a);\nsetWaveDIO(1, a);\n", "NORAX",
       "cache memory full"},
  });
}

// Programs valid by construction: a walk over the grammar with globals,
// waves, functions with var, const and wave parameters, branches, loops,
// switches, syncs and user registers.
class ProgramWalk {
 public:
  explicit ProgramWalk(std::uint32_t seed) : random_(seed) {}

  // The program and the same program with code only looked at added: a
  // function never called, a branch a constant never takes, or both.
  std::pair<std::string, std::string> programs() {
    const Drawn drawn = draw();
    const std::string& head = drawn.head;
    const std::string& defined = drawn.defined;
    const std::vector<std::string>& body = drawn.body;
    const std::string live = head + defined + join(body);
    std::string deadFunction = "void unused() {\n" + block(2) + "}\n";
    const std::size_t at = pick(body.size() + 1);
    std::vector<std::string> withBranch = body;
    withBranch.insert(withBranch.begin() + at, "if (1 == 2) {\n" + block(2) + "}\n");
    // A branch taken whose else is never taken: the program that runs has
    // the same branch without the else.
    std::vector<std::string> liveTaken = body;
    std::vector<std::string> withElse = body;
    liveTaken.insert(liveTaken.begin() + at, "if (c0 > 0) {\n  wait(1);\n}\n");
    withElse.insert(withElse.begin() + at,
                    "if (c0 > 0) {\n  wait(1);\n} else {\n" + block(2) + "}\n");
    switch (pick(3)) {
      case 0:
        return {live, head + defined + deadFunction + join(body)};
      case 1:
        return {live, head + defined + join(withBranch)};
      default:
        return {head + defined + join(liveTaken), head + deadFunction + defined + join(withElse)};
    }
  }

  // A program and the same body inside a function whose value is used, once
  // plainly and once in a branch a constant takes that ends in a return.
  std::pair<std::string, std::string> wrappedPrograms() {
    const Drawn drawn = draw();
    const std::string prefix = drawn.head + drawn.defined;
    const std::string body = join(drawn.body);
    const std::string wrapped =
        pick(2) == 0 ? "var wrapped() {\n" + body + "  return 1;\n}\n"
                     : "var wrapped() {\n  if (c0 > 0) {\n" + body + "    return 1;\n  }\n"
                       "  return 0;\n}\n";
    return {prefix + body, prefix + wrapped + "var x = 1 + wrapped();\n"};
  }

  // A program with code a constant selects (a branch, a case, a default, or
  // a loop's counter picking a case or a branch in each copy) beside others
  // it does not select, and the same program with the selected code written
  // in its place.
  std::pair<std::string, std::string> selectedPrograms() {
    const Drawn drawn = draw();
    // The selected code may call the functions.
    calls_ = drawn.calls;
    const std::string first = block(2);
    const std::string second = block(2);
    calls_.clear();
    const std::string c = std::to_string(c0_);
    const std::string other = std::to_string(c0_ + 1);
    std::string selecting;
    std::string selected = first;
    switch (pick(6)) {
      case 0:
        selecting = "if (c0 == " + c + ") {\n" + first + "} else {\n" + block(2) + "}\n";
        break;
      case 1:
        selecting = "if (c0 < " + c + ") {\n" + block(2) + "} else {\n" + first + "}\n";
        break;
      case 2:
        selecting = "switch (c0) {\n  case " + c + ":\n" + first + "  case " + other + ":\n" +
                    block(2) + "  default:\n" + block(2) + "}\n";
        break;
      case 3:
        selecting = "switch (c0) {\n  case " + other + ":\n" + block(2) + "  default:\n" + first +
                    "}\n";
        break;
      case 4:
        selecting = "for (cvar k = 0; k < 2; k++) {\n  switch (k) {\n    case 0:\n" + first +
                    "    case 1:\n" + second + "    default:\n" + block(2) + "  }\n}\n";
        selected = first + second;
        break;
      default:
        selecting = "for (cvar k = 0; k < 2; k++) {\n  if (k == 1) {\n" + second +
                    "  } else {\n" + first + "  }\n}\n";
        selected = first + second;
        break;
    }
    const std::size_t at = pick(drawn.body.size() + 1);
    std::vector<std::string> withSelecting = drawn.body;
    std::vector<std::string> withSelected = drawn.body;
    withSelecting.insert(withSelecting.begin() + at, selecting);
    withSelected.insert(withSelected.begin() + at, selected);
    return {drawn.head + drawn.defined + join(withSelected),
            drawn.head + drawn.defined + join(withSelecting)};
  }

 private:
  static constexpr int kVars = 3;

  struct Drawn {
    std::string head;
    std::string defined;
    std::vector<std::string> body;
    std::vector<std::string> calls;
  };

  // Globals, functions and a body that calls some of them.
  Drawn draw() {
    std::string head;
    c0_ = 1 + static_cast<int>(pick(4));
    head += "const c0 = " + std::to_string(c0_) + ";\n";
    for (int v = 0; v < kVars; ++v) head += "var v" + std::to_string(v) + " = " + number(5) + ";\n";
    waves_ = 1 + static_cast<int>(pick(3));
    for (int w = 0; w < waves_; ++w)
      head += "wave w" + std::to_string(w) + " = " + newWave() + ";\n";
    const int functions = static_cast<int>(pick(4));
    std::string defined;
    for (int f = 0; f < functions; ++f) {
      const int kind = static_cast<int>(pick(3));
      static const char* const kParameters[] = {"var p", "const q", "wave r"};
      static const char* const kArguments[] = {"v0", "c0", "w0"};
      parameter_ = kind;
      defined +=
          "void f" + std::to_string(f) + "(" + kParameters[kind] + ") {\n" + block(2) + "}\n";
      parameter_ = -1;
      calls_.push_back("f" + std::to_string(f) + "(" + kArguments[kind] + ");\n");
    }
    std::vector<std::string> body;
    const int statements = 2 + static_cast<int>(pick(5));
    for (int s = 0; s < statements; ++s) body.push_back(statement(2));
    // Functions not always called.
    for (const std::string& call : calls_) {
      if (pick(3) != 0) body.insert(body.begin() + pick(body.size() + 1), call);
    }
    Drawn drawn{head, defined, body, calls_};
    calls_.clear();
    return drawn;
  }

  std::uint32_t pick(std::size_t n) { return static_cast<std::uint32_t>(random_() % n); }
  std::string number(int below) { return std::to_string(pick(below)); }
  std::string var() { return "v" + number(kVars); }
  static std::string join(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line;
    return text;
  }

  std::string newWave() {
    const std::string length = std::to_string(32 * (1 + pick(8)));
    switch (pick(5)) {
      case 0:
        return "ones(" + length + ")";
      case 1:
        return "sine(" + length + ", 1, 0, " + std::to_string(1 + pick(3)) + ")";
      case 2:
        return "ramp(" + length + ", 0, 0.5)";
      case 3:
        return "randomUniform(" + length + ")";
      default:
        return "ones(" + length + ") * 0.25";
    }
  }

  std::string waveExpression() {
    if (parameter_ == 2 && pick(2) == 0) {
      static const char* const kUses[] = {"r", "r * 0.5", "w0 * r[1]"};
      return kUses[pick(3)];
    }
    switch (pick(4)) {
      case 0:
        return newWave();
      case 1:
        return "w" + number(waves_) + " * 0.5";
      default:
        return "w" + number(waves_);
    }
  }

  std::string condition() {
    switch (pick(3)) {
      case 0:
        return "c0 == " + number(5);
      case 1:
        return parameter_ == 0 ? "p > " + number(3) : var() + " > " + number(3);
      default:
        return var() + " < " + number(4);
    }
  }

  std::string block(int depth) {
    std::string text;
    const int statements = 1 + static_cast<int>(pick(3));
    for (int s = 0; s < statements; ++s) text += statement(depth - 1);
    return text;
  }

  std::string statement(int depth) {
    const std::uint32_t kinds = depth > 0 ? 14 : 7;
    const std::string v = var();
    switch (pick(kinds)) {
      case 0:
      case 1:
        return "playWave(" + waveExpression() + ");\n";
      case 2:
        return "wait(" + (parameter_ == 1 && pick(2) == 0 ? std::string("q") : number(20)) + ");\n";
      case 3:
        return v + " = " + var() + " + " + number(7) + ";\n";
      case 4:
        return "setUserReg(" + number(4) + ", " + v + ");\n";
      case 5:
        return v + " = getUserReg(" + number(4) + ");\n";
      case 6:
        return "sync();\n";
      case 7:
        return "if (" + condition() + ") {\n" + block(depth) + "} else {\n" + block(depth) + "}\n";
      case 8:
        return "while (" + v + " > 0) {\n" + block(depth) + v + " = " + v + " - 1;\n}\n";
      case 9:
        return "repeat (" + std::to_string(1 + pick(3)) + ") {\n" + block(depth) + "}\n";
      case 10:
        return "for (" + v + " = 0; " + v + " < 3; " + v + "++) {\n" + block(depth) + "}\n";
      case 11:
        return "do {\n" + block(depth) + v + " = " + v + " - 1;\n} while (" + v + " > 0);\n";
      case 12:
        return "switch (" + (pick(2) == 0 ? v : std::string("c0")) + ") {\n  case 1:\n" +
               block(depth) + "  case 2:\n" + block(depth) + "  default:\n" + block(depth) + "}\n";
      default:
        return parameter_ < 0 && !calls_.empty() ? calls_[pick(calls_.size())] : "sync();\n";
    }
  }

  std::mt19937 random_;
  int c0_ = 1;
  int waves_ = 1;
  // The kind of the parameter of the function being written: 0 var, 1 const,
  // 2 wave; -1 outside functions.
  int parameter_ = -1;
  std::vector<std::string> calls_;
};

// The waves an image holds and its index, whatever code plays them.
std::pair<std::vector<std::vector<std::uint8_t>>, std::vector<std::uint8_t>> wavesOf(
    const Image& image) {
  std::vector<std::vector<std::uint8_t>> waves;
  std::vector<std::uint8_t> index;
  for (const auto& [name, bytes] : image.sections) {
    if (name.rfind(".wf_", 0) == 0 || name.rfind(".dd_", 0) == 0) waves.push_back(bytes);
    if (name == ".waveforms") index = bytes;
  }
  std::sort(waves.begin(), waves.end());
  return {waves, index};
}

// Each pair of programs the walk draws from the seeds, on every core: none
// refused but for the core's size, and the same image (or the same waves)
// wherever the first compiles.
void expectSameImagesDrawn(std::initializer_list<std::uint32_t> seeds,
                      std::pair<std::string, std::string> (ProgramWalk::*draw)(),
                      bool wavesOnly = false) {
  const test::TestFolder folder;
  int compiled = 0;
  for (std::uint32_t seed : seeds) {
    ProgramWalk walk(seed);
    for (int n = 0; n < 4; ++n) {
      const auto [plainProgram, otherProgram] = (walk.*draw)();
      for (const Target& target : kTargets) {
        SCOPED_TRACE("seed " + std::to_string(seed) + "/" + std::to_string(n) + " on " +
                     target.name + ":\n" + otherProgram);
        const Image plain = build(target, plainProgram, folder);
        const Image other = build(target, otherProgram, folder);
        EXPECT_TRUE(plain.compiled || refusedForSize(plain)) << plain.failure;
        EXPECT_TRUE(other.compiled || refusedForSize(other)) << other.failure;
        if (plain.compiled) {
          ++compiled;
          if (wavesOnly) {
            EXPECT_EQ(wavesOf(plain), wavesOf(other));
          } else {
            EXPECT_EQ(plain, other);
          }
        }
      }
    }
  }
  // The walk must reach the image, not just the size limits.
  EXPECT_GT(compiled, 60);
}

// A function whose value an expression uses plays what its body plays: the
// plays of such a call fell out of the play tree, so the image held none of
// its waves (or the compile refused them), and a branch that returned lost
// its plays with it.
TEST(LookedAtCodeTest, ABodyPlaysTheSameWavesInAFunctionWhoseValueIsUsed) {
  expectSameImagesDrawn({11u, 42u, 250u, 1999u, 6007u, 12345u, 77777u, 4u},
                        &ProgramWalk::wrappedPrograms, true);
}

TEST(LookedAtCodeTest, AddingCodeOnlyLookedAtChangesNoImage) {
  expectSameImagesDrawn({3u, 17u, 29u, 101u, 4242u, 90001u, 7u, 55u, 808u, 1234u},
                   &ProgramWalk::programs);
}

TEST(LookedAtCodeTest, CodeAConstantSelectsCompilesAsAtTopLevel) {
  expectSameImagesDrawn({5u, 23u, 64u, 333u, 2718u, 31415u, 8u, 99u, 512u, 7777u},
                   &ProgramWalk::selectedPrograms);
}

}  // namespace
}  // namespace qvn::korl
