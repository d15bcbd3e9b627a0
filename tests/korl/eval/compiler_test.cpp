// The compile pass, the evaluation driver and the outputs read after a
// compile; the statement forms themselves are in the case files.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "korl/backend/asm_optimizer.hpp"
#include "korl/builtins/custom_functions.hpp"
#include "korl/eval/compile_run.hpp"

namespace qvn::korl::test {
namespace {

// A compiler with what the facade hands it.
struct CompilerRig {
  explicit CompilerRig(AwgDeviceType type = awg_device_type::plxli) : config(configFor(type)) {}

  static AWGCompilerConfig configFor(AwgDeviceType type) {
    AWGCompilerConfig c;
    c.deviceType = type;
    return c;
  }

  AWGCompilerConfig config;
  const DeviceConstants constants = getDeviceConstants(config.deviceType);
  std::shared_ptr<Wavetable> wavetable = std::make_shared<Wavetable>(constants, 0, 0, L"");
  Compiler compiler{config, constants, wavetable};
};

std::vector<std::string> messageLines(const Compiler& compiler) {
  std::vector<std::string> lines;
  for (const CompilerMessage& m : compiler.getMessages()) lines.push_back(messageLine(m));
  return lines;
}

// The messages but the warnings.
std::vector<std::string> errorLines(const Compiler& compiler) {
  std::vector<std::string> lines = messageLines(compiler);
  lines.erase(std::remove_if(lines.begin(), lines.end(),
                             [](const std::string& l) { return l.rfind("warning", 0) == 0; }),
              lines.end());
  return lines;
}

// Error 120, as messageLines shows it.
std::string unrollRefusalAt(int line) {
  return "error " + std::to_string(line) +
         ": too many iterations to unroll this loop, use a const variable for infinite loop or a "
         "var variable for this many iterations";
}

TEST(CompilerMessagesTest, RepeatsAtOneLineAreStoredOnceWithTheFirstKind) {
  CompilerRig rig;
  Compiler& c = rig.compiler;
  c.currentLine = 7;
  c.reportWarning("same text\n");
  EXPECT_FALSE(c.hasError);
  c.reportError("same text");  // kept as the warning, but the flag is set
  EXPECT_TRUE(c.hasError);
  c.reportInfo("same text", 8);
  c.reportError("two newlines\n\n", 3);
  c.addMessage(message_kind::info, 0, "no line");
  c.reportWarning("same text", -5);
  EXPECT_EQ(messageLines(c), (std::vector<std::string>{
                                 "warning 7: same text",
                                 "info 8: same text",
                                 "error 3: two newlines\n",
                                 "info 0: no line",
                             }));
}

TEST(CompilerOutputsTest, LineTableCountsLabelsAsListingLinesOnly) {
  CompilerRig rig;
  Compiler& c = rig.compiler;
  AsmCommands& build = *c.asmCommands;
  build.line = 4;
  c.commands.push_back(build.label("here"));
  c.commands.push_back(build.nop());
  c.commands.push_back(build.placeholderLoad());
  build.line = 9;
  c.commands.push_back(build.wwvf());
  EXPECT_EQ(c.getLineTable(100), (std::vector<std::uint32_t>{100, 0, 2, 4, 101, 1, 3, 9}));
}

TEST(CompilerOutputsTest, ListingAlignsLineAndIdAndShowsPlaceholdersOnRequest) {
  CompilerRig rig;
  Compiler& c = rig.compiler;
  c.asmCommands->line = 5;
  Compiler::Commands list{c.asmCommands->nop(), c.asmCommands->placeholderBranch(),
                          AsmCommand(1234)};
  list[0].asmID = 12;
  list[1].asmID = 3;
  list[2].asmID = 4567;
  std::ostringstream hidden, shown;
  c.printCommandListing(list, false, hidden);
  c.printCommandListing(list, true, shown);
  EXPECT_EQ(hidden.str(), "  5 ( 12): \tnop\n  5 (  3): \n1234 (4567): \n");
  EXPECT_EQ(shown.str(),
            "  5 ( 12): \tnop\n"
            "  5 (  3): // placeholder: Node (asm id " +
                std::to_string(list[1].node->asmID) +
                ", type branch)\n"
                "1234 (4567): // <empty command>\n");
}

TEST(CompilerOutputsTest, NodeTypeNames) {
  const std::vector<std::pair<std::int32_t, std::string>> rows{
      {1, "load"},           {2, "play"},           {4, "branch"},        {8, "loop"},
      {16, "setvar"},        {32, "rate"},          {64, "lock"},         {128, "unlock"},
      {256, "sync_pellaro"}, {512, "table"},        {1024, "wtrig"},      {2048, "dummyplay"},
      {4096, "setprecomp"},  {8192, "sync_vandor"}, {16384, "plainload"}, {32768, "awg_ready"},
      {0, "unknown"},        {3, "unknown"},        {65536, "unknown"},
  };
  for (const auto& [type, name] : rows) EXPECT_EQ(nodeTypeToString(type), name) << type;
  EXPECT_EQ(Node(17, node_type::play).toString(), "Node (asm id 17, type play)");
}

TEST(CompilerOutputsTest, SourceLineCommentsOnTheFirstInstructionOfEachRun) {
  CompilerRig rig;
  Compiler& c = rig.compiler;
  c.sourceLines = {"", "var a = 1; var b = 2; var c = 3;", "lbl:", "", "x;"};
  AsmCommands& build = *c.asmCommands;
  auto at = [&](std::int32_t line, AsmCommand command) {
    command.line = line;
    c.commands.push_back(command);
  };
  at(2, build.nop());  // a nop never carries the comment
  at(2, build.addi(1, 0, 1)[0]);
  at(2, build.addi(2, 0, 2)[0]);
  at(2, build.addi(3, 0, 3)[0]);
  at(3, build.label("lbl"));  // a line of only a label gets none
  at(0, build.nop());         // line 0 ends the run
  at(2, build.addi(4, 0, 4)[0]);
  at(4, build.addi(5, 0, 5)[0]);  // an empty source line has no text to show
  at(6, build.addi(6, 0, 6)[0]);  // past the stored lines
  at(5, build.placeholderLoad());
  at(5, build.addi(7, 0, 7)[0]);
  c.addSourceLineComments();
  std::vector<std::string> comments;
  for (const AsmCommand& command : c.commands) {
    comments.push_back(command.instruction.comment.get());
  }
  const std::string two = "2: var a = 1; var b = 2; var c = 3;";
  EXPECT_EQ(comments,
            (std::vector<std::string>{"", two, "", "", "", "", two, "", "", "", "5: x;"}));
}

TEST(CompilePassTest, CommentsTheOutputWithItsSourceLines) {
  CompilerRig rig(awg_device_type::norax);
  rig.config.sourceLineComments = true;
  const std::vector<Assembler> out = rig.compiler.compile("var a = 1;\n\nvar b = a + 2;\n");
  std::vector<std::string> comments;
  for (const Assembler& a : out) {
    if (!a.comment.empty()) comments.push_back(a.comment.get());
  }
  EXPECT_EQ(comments, (std::vector<std::string>{"1: var a = 1;", "3: var b = a + 2;"}));
  EXPECT_EQ(out.back().comment.get(), "");
}

TEST(CompilePassTest, NormalisesLineEndings) {
  const std::vector<std::pair<std::string, std::string>> rows{
      {"a\r\nb\r\n", "a\nb\n"},
      {"a\r\nb\rc\r\n", "a\nb\rc\n"},  // pairs present: a lone CR stays
      {"a\rb\r", "a\nb\n"},
      {"a\nb", "a\nb"},
      {"\r", "\n"},
      {"", ""},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(normaliseLineEndings(in), out);
}

TEST(CompilePassTest, WindowsLineEndingsGiveTheSameMessagesAndComments) {
  const std::string unix = "var a;\n\nvar b;\nb;\n";
  std::string windows;
  for (char ch : unix) windows += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  const CompileRun u = runCompile({}, unix);
  const CompileRun w = runCompile({}, windows);
  EXPECT_EQ(u.messages,
            (std::vector<std::string>{"error 4: tried to access uninitialized variable 'b'"}));
  EXPECT_EQ(w.messages, u.messages);
  EXPECT_EQ(w.exception, u.exception);
  // Only carriage returns: each ends a line.
  EXPECT_EQ(runCompile({}, "var a;\r\rvar b;\rb;").messages, u.messages);
}

// The scanner ends at the first NUL byte: a program file holding one
// compiled to the text in front of it without a word.
TEST(CompilePassTest, ANulByteIsRefusedAtItsLine) {
  using namespace std::string_literals;
  const std::pair<std::string, std::string> rows[] = {
      {"var a = 1;\0var b = a;\n"s, "error 1: Unexpected character '\\0'"},
      {"var a = 1;\r\n\r\nplayZero(64);\0\n"s, "error 3: Unexpected character '\\0'"},
      {"var a = 1;\n// note \0\n"s, "error 2: Unexpected character '\\0'"},
      {"\0"s, "error 1: Unexpected character '\\0'"},
  };
  for (const auto& [program, message] : rows) {
    SCOPED_TRACE(program);
    const CompileRun run = runCompile({}, program);
    EXPECT_FALSE(run.accepted);
    EXPECT_EQ(run.exception, "Syntax error while parsing sequence");
    EXPECT_EQ(run.messages, std::vector<std::string>{message});
  }
}

TEST(CompilePassTest, FramesTheProgramBetweenStartLabelAndEndSequence) {
  for (AwgDeviceType type : {awg_device_type::norax, awg_device_type::plxli}) {
    CompilerRig rig(type);
    Compiler::Commands framed;
    rig.compiler.onFramedCommands = [&](const Compiler::Commands& list) { framed = list; };
    const std::vector<Assembler> out = rig.compiler.compile("var a;");
    ASSERT_GE(framed.size(), 5u);
    EXPECT_EQ(framed[0].instruction.opcode, opcode::labelDefinition);
    EXPECT_EQ(framed[0].instruction.label.rfind("start", 0), 0u);
    EXPECT_EQ(framed[1].instruction.opcode, opcode::placeholder);
    const std::size_t n = framed.size();
    EXPECT_EQ(framed[n - 3].instruction.opcode, opcode::wwvf);
    EXPECT_EQ(framed[n - 2].instruction.opcode, opcode::nop);
    EXPECT_EQ(framed[n - 1].instruction.opcode, opcode::end);
    // end was built first, so its id is the smallest of the three.
    EXPECT_LT(framed[n - 1].asmID, framed[n - 3].asmID);
    EXPECT_LT(framed[n - 3].asmID, framed[n - 2].asmID);
    const std::string json = rig.compiler.flowGraph.toJson(false);
    for (const auto& [command, type] : {std::pair{framed[1], "start"}, {framed[n - 1], "end"}}) {
      EXPECT_NE(json.find("{\"id\":\"" + std::to_string(command.scopeId) +
                          "\",\"code\":\"\",\"lineNr\":\"0\",\"type\":\"" + type + "\""),
                std::string::npos)
          << json;
    }

    ASSERT_GE(out.size(), 3u);
    if (type == awg_device_type::plxli) {
      EXPECT_EQ(out[0].opcode, opcode::st);
      EXPECT_EQ(out[1].opcode, opcode::st);
      EXPECT_EQ(out[0].immediates, std::vector<std::int32_t>{68});
      EXPECT_EQ(out[1].immediates, std::vector<std::int32_t>{69});
    } else {
      EXPECT_NE(out[0].opcode, opcode::st);
    }
    EXPECT_EQ(out[out.size() - 3].opcode, opcode::wwvf);
    EXPECT_EQ(out[out.size() - 2].opcode, opcode::nop);
    EXPECT_EQ(out.back().opcode, opcode::end);
    for (const Assembler& a : out) EXPECT_NE(a.opcode, opcode::placeholder);
  }
}

TEST(CompilePassTest, TimingJsonOnlyWithTheAnalysis) {
  CompilerRig off;
  off.compiler.compile("var a;");
  EXPECT_EQ(off.compiler.getTimingJson(), "");

  CompilerRig on;
  on.config.timingAnalysis = true;
  on.compiler.compile("var a;");
  const std::string json = on.compiler.getTimingJson();
  EXPECT_EQ(json.rfind("{\"elements\":[", 0), 0u) << json;
  EXPECT_NE(json.find("\"type\":\"end\""), std::string::npos) << json;
  EXPECT_EQ(on.compiler.getChannelInfo().size(), 2u);
}

TEST(CompilePassTest, BuiltinChecksFollowTheValueIntoFunctionsAndRenamedWaves) {
  // Each program was refused or blamed on the wrong line: a body checked at
  // its definition read the unbound seed as 0, a renamed wave left its
  // variable naming no waveform, and a bad node value blamed the path, a
  // literal of the body, instead of the value passed in at the call.
  namespace kind = awg_device_type;
  const std::string seeded = "void g(const s) {\n  setPRNGSeed(s);\n}\ng(5);\n";
  const std::string renamed =
      "wave w = zeros(64);\nassignWaveIndex(w, 3, \"pulse_1\");\nplayWave(w);\n";
  const std::string nodeValue =
      "void g(const s) {\n  setDouble(\"oscs/0/freq\", s);\n}\n\n\ng(1e300);\n";
  struct Case {
    AwgDeviceType device;
    std::string program;
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {kind::norax, seeded, {}},
      {kind::norax, seeded + "g(0);\n", {"error 5: PRNG seed equal to zero is not valid"}},
      {kind::plxli, renamed, {}},
      {kind::norax, renamed, {}},
      {kind::wmbsg, renamed, {}},
      {kind::plxli, nodeValue, {"error 6: invalid value for argument 2 of function setDouble"}},
      {kind::plxli, "void g(const v) {\n  setInt(\"oscs/0/freq\", v);\n}\ng(1e300);\n",
       {"error 4: invalid value for argument 2 of function setInt"}},
  };
  for (const Case& c : cases) {
    CompileSetup setup;
    setup.device = c.device;
    const CompileRun run = runCompile(setup, c.program);
    EXPECT_EQ(run.accepted, c.messages.empty()) << c.program << run.exception;
    EXPECT_EQ(run.messages, c.messages) << deviceTypeToString(c.device) << "\n" << c.program;
  }
}

TEST(CompilePassTest, AParameterStaysUnboundUnderOperators) {
  // A body checked at its definition read -s, ~s, !s, comparisons, logical
  // operators and conditional expressions of s as values of the parameter's
  // 0: valid programs were refused at the definition, also when the function
  // was never called. Each call still checks its own value.
  const auto seeded = [](const std::string& body) {
    return "void g(const s) {\n" + body + "}\n";
  };
  const std::string negated = seeded("  setPRNGSeed(-s);\n");
  const std::string inverted = seeded("  setPRNGSeed(~s);\n");
  const std::string notted = seeded("  setPRNGSeed(65535 + !s);\n");
  const std::string fromNegated = seeded("  const c = -s;\n  setPRNGSeed(c);\n");
  const std::string fromInverted = seeded("  const c = ~s;\n  setPRNGSeed(c);\n");
  const std::string fromNotted = seeded("  const c = !s;\n  setPRNGSeed(c + 65535);\n");
  struct Case {
    std::string program;
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {negated, {}},
      {negated + "g(-5);\n", {}},
      {negated + "g(5);\n", {"error 2: PRNG seed expected to be positve"}},
      {inverted + "g(4294967294);\n", {}},
      {inverted + "g(4294967295);\n", {"error 2: PRNG seed equal to zero is not valid"}},
      {notted + "g(3);\n", {}},
      {notted + "g(0);\n", {"error 2: PRNG seed exceeded maximum of 65535 (0xFFFF)"}},
      {fromNegated + "g(-65535);\n", {}},
      {fromNegated + "g(0);\n", {"error 3: PRNG seed equal to zero is not valid"}},
      {fromInverted + "g(4294901760);\n", {}},
      {fromNotted + "g(7);\n", {}},
      {"void g(const n) {\n  playZero(-n);\n  playWave(zeros(-n));\n}\ng(-64);\n", {}},
      {seeded("  setPRNGSeed(s > 0);\n") + "g(1);\n", {}},
      {seeded("  setPRNGSeed(s > 0);\n") + "g(0);\n",
       {"error 2: PRNG seed equal to zero is not valid"}},
      {seeded("  setPRNGSeed(s == 1);\n") + "g(1);\n", {}},
      {seeded("  setPRNGSeed(s != 0);\n") + "g(4);\n", {}},
      {seeded("  setPRNGSeed(65535 + (s <= 0));\n") + "g(1);\n", {}},
      {seeded("  setPRNGSeed(65535 + (s <= 0));\n") + "g(0);\n",
       {"error 2: PRNG seed exceeded maximum of 65535 (0xFFFF)"}},
      {seeded("  setPRNGSeed(65535 + (s < 1));\n") + "g(2);\n", {}},
      {seeded("  setPRNGSeed(s >= 1);\n") + "g(1);\n", {}},
      {seeded("  setPRNGSeed(s && 1);\n") + "g(3);\n", {}},
      {seeded("  setPRNGSeed(s || 0);\n") + "g(3);\n", {}},
      {seeded("  setPRNGSeed(s || 0);\n") + "g(0);\n",
       {"error 2: PRNG seed equal to zero is not valid"}},
      {seeded("  const c = s > 2 && s < 9;\n  setPRNGSeed(c);\n") + "g(5);\n", {}},
      {seeded("  setPRNGSeed(s ? s : 0);\n") + "g(3);\n", {}},
      {seeded("  setPRNGSeed(12 / s);\n") + "g(4);\n", {}},
      {seeded("  setPRNGSeed(12 / s);\n") + "g(0);\n",
       {"error 2: division by zero",
        "error 2: function 'setPRNGSeed' expects a single const, cvar or var argument"}},
      {seeded("  setPRNGSeed(12 % s);\n") + "g(5);\n", {}},
      {seeded("  playWave(ones(64) / s);\n") + "g(2);\n", {}},
      {seeded("  setPRNGSeed(s ? s : 0);\n") + "g(0);\n",
       {"error 2: PRNG seed equal to zero is not valid"}},
  };
  for (const AwgDeviceType device : {awg_device_type::norax, awg_device_type::wmbsg}) {
    for (const Case& c : cases) {
      CompileSetup setup;
      setup.device = device;
      const CompileRun run = runCompile(setup, c.program);
      EXPECT_EQ(run.accepted, c.messages.empty()) << c.program << run.exception;
      EXPECT_EQ(run.messages, c.messages) << deviceTypeToString(device) << "\n" << c.program;
    }
  }
}

// Each message as "<kind>: <text>": a call inlined from a function body
// reports at other lines than the same call written in place.
std::vector<std::string> withoutLines(const std::vector<std::string>& messages) {
  std::vector<std::string> texts;
  for (const std::string& m : messages) {
    texts.push_back(m.substr(0, m.find(' ')) + m.substr(m.find(':')));
  }
  return texts;
}

// The program as listed, with registers numbered and labels named in order
// of first use and without the labels nothing jumps to: an inlined body
// takes other registers and labels than the same commands in place.
std::vector<std::string> renumbered(const std::vector<Assembler>& instructions) {
  const auto jumps = [](const Assembler& a) {
    return a.opcode == opcode::jmp || a.opcode == opcode::brz || a.opcode == opcode::brnz ||
           a.opcode == opcode::brgz;
  };
  std::map<std::string, std::string> labels;
  for (const Assembler& a : instructions) {
    if (jumps(a)) labels.emplace(a.label, "");
  }
  std::map<std::int32_t, std::int32_t> registers;
  const auto number = [&registers](std::int32_t& r) {
    if (r > 0) {
      r = registers.emplace(r, static_cast<std::int32_t>(registers.size()) + 1).first->second;
    }
  };
  std::vector<std::string> lines;
  std::int32_t named = 0;
  for (Assembler a : instructions) {
    if (a.opcode == opcode::labelDefinition || jumps(a)) {
      auto label = labels.find(a.label);
      if (label == labels.end()) continue;
      if (label->second.empty()) label->second = "L" + std::to_string(named++);
      a.label = label->second;
    }
    number(a.srcReg);
    number(a.destReg);
    number(a.accReg);
    lines.push_back(a.toString());
  }
  return lines;
}

TEST(CompilePassTest, EveryBuiltinChecksAParameterAtEachCall) {
  // A body checked where it is defined reads each parameter as a
  // placeholder: value checks there refused valid programs (or warned) for
  // values the calls never pass. Each call checks its own value: passed
  // through a parameter, a value compiles as the call written with it does.
  namespace kind = awg_device_type;
  const std::string w64 = "wave w = zeros(64);\n";
  const std::string w128 = "wave w = zeros(128);\n";
  struct Row {
    AwgDeviceType device;
    std::string prelude;
    std::string call;  // $ stands for the parameter
    std::string good;
    std::string bad;  // empty: no value is refused
    std::string parameter = "const";
  };
  const Row rows[] = {
      {kind::norax, w128, "playWaveDigTrigger($, w)", "1", "3"},
      {kind::norax, w128, "playWaveDigTrigger($ - 1, w)", "3", "1"},
      {kind::norax, w64, "playWave(w, $)", "3", "16"},
      {kind::plxli, w64, "playWave($ - 1, w)", "2", "0"},
      {kind::plxli, w64, "playWaveNow(w, $)", "1", "-2"},
      {kind::norax, w64, "prefetch(w, $)", "2", "16"},
      {kind::plxli, w64, "playWaveIndexed(w, 0, $)", "16", "0"},
      {kind::plxli, w64, "playWaveIndexed(w, 0, $)", "32", "65"},
      {kind::plxli, w64, "playWaveIndexed(w, $, 16)", "8", "70"},
      {kind::plxli, w64, "playWaveIndexedNow(w, 0, $ - 16)", "32", "8"},
      {kind::plxli, w64, "playAuxWaveIndexed(w, 0, 16, $)", "7", "6"},
      {kind::plxli, w64, "playAuxWave(w, $)", "7", "6"},
      {kind::plxli, w64, "playDIOWave(w, $)", "2", "1"},
      {kind::norax, "", "playWaveVorta($)", "VORTA_DATA_RYLE_DECODER", "77"},
      {kind::norax, "", "playZero($)", "64", "-1"},
      {kind::plxli, "", "playZero($)", "96", "200000"},
      {kind::norax, "", "playZero(64, $ - 2)", "2", "0"},
      {kind::norax, "", "playHold($)", "64", ""},
      {kind::norax, "", "playWave(zeros($))", "64", "-1"},
      {kind::norax, "", "getVortaData($)", "VORTA_DATA_RYLE_REGISTER", "77"},
      {kind::wmbqc, "", "getFeedback($)", "QA_DATA_PROCESSED", "77"},
      {kind::plxli, "", "getAnaTrigger($)", "2", "3"},
      {kind::norax, "", "getDigTrigger($)", "5", "9"},
      {kind::plxqa, "", "getDigTrigger($)", "2", "0"},
      {kind::norax, "", "getCnt($ + 2)", "-1", "0"},
      {kind::plxli, "", "getSweeperLength($ + 2)", "-1", "0"},
      {kind::norax, "", "wait($ - 1)", "10", "0"},
      {kind::norax, "", "waitDigTrigger($)", "2", "3"},
      {kind::plxli, "", "waitDigTrigger($, 1)", "2", "0"},
      {kind::plxli, "", "waitAnaTrigger($, 1)", "2", "3"},
      {kind::norax, "", "waitCntTrigger($ + 2)", "-1", "0"},
      {kind::plxli, "", "waitDemodOscPhase($)", "8", "9"},
      {kind::plxli, "", "waitDemodSample($)", "1", "0"},
      {kind::norax, "", "waitSineOscPhase($)", "2", "3"},
      {kind::plxli, "", "setInt(\"scopes/0/length\", $)", "7", "1.5"},
      {kind::plxli, "", "setDouble(\"oscs/0/freq\", $)", "1e6", "1e300"},
      {kind::plxli, "", "setDouble(\"scopes/0/triglevel\", 0.5, $)", "2", "2.5"},
      {kind::norax, "", "setUserReg($ + 16, 1)", "-1", "0"},
      {kind::norax, "", "getUserReg($ - 1)", "3", "0"},
      {kind::norax, "", "setPRNGSeed($)", "5", "0"},
      {kind::norax, "", "setPRNGRange($ - 1, 10)", "3", "0"},
      {kind::norax, "", "setPRNGRange(1, $)", "3", "65535"},
      {kind::wmbsg, "", "setOscFreq($ - 1, 1e6)", "2", "0"},
      {kind::wmbsg, "", "setOscFreq(0, $)", "2e6", "1e300"},
      {kind::wmbsg, "", "configFreqSweep(0, $, 1e3)", "1e6", "2e9"},
      {kind::wmbsg, "", "setSweepStep($, 3)", "1", "99"},
      {kind::wmbsg, "", "setSweepStep(0, $ - 1)", "3", "0"},
      {kind::norax, "", "setSinePhase($, 45)", "1", "2"},
      {kind::norax, "", "incrementSinePhase($ - 1, 45)", "1", "0"},
      {kind::norax, "", "resetOscPhase($)", "1", "65536"},
      {kind::wmbsg, "", "resetOscPhase($)", "3", "256"},
      {kind::norax, "", "executeTableEntry($ - 1)", "5", "0"},
      {kind::wmbqc, "", "executeTableEntry($)", "QA_DATA_PROCESSED", "QA_DATA_RAW"},
      {kind::plxqa, "", "startQA(QA_INT_0, true, $ - 1)", "31", "0"},
      {kind::plxqa, "", "startQA($)", "QA_INT_1", "4096"},
      {kind::wmbqa, "", "startQA($)", "QA_GEN_1", "-1"},
      {kind::wmbqa, "", "startQA(QA_GEN_0, QA_INT_0, false, 0, $ - 1)", "255", "0"},
      {kind::norax, "", "info(\"%1%\", $)", "3", "3e9"},
      {kind::norax, "", "info($, 1)", "\"%1%\"", "\"%1% %2%\"", "string"},
      {kind::norax, w64, "assignWaveIndex(w, $ - 1)", "3", "0"},
      {kind::norax, w64, "assignWaveIndex(w, 3, $)", "\"pulse\"", "\"1x\"", "string"},
      {kind::norax, w64, "setWaveDIO($, w)", "2", ""},
      {kind::plxli, w64, "lock($)", "w", "", "wave"},
      {kind::norax, "", "wave v = generate($, 64)", "\"zeros\"", "\"nothing\"", "string"},
      {kind::norax, "", "setPRNGSeed(sqrt($))", "4", "0"},
      {kind::norax, "", "const c = acosh($)", "2", "0"},
  };
  const auto with = [](std::string call, const std::string& value) {
    for (std::size_t at = call.find('$'); at != std::string::npos; at = call.find('$', at)) {
      call.replace(at, 1, value);
      at += value.size();
    }
    return call;
  };
  for (const Row& row : rows) {
    CompileSetup setup;
    setup.device = row.device;
    const auto compile = [&](const std::string& value, bool throughParameter) {
      const std::string program =
          throughParameter ? row.prelude + "void f(" + row.parameter + " p) {\n  " +
                                 with(row.call, "p") + ";\n}\nf(" + value + ");\n"
                           : row.prelude + with(row.call, value) + ";\n";
      return runCompile(setup, program);
    };
    for (const std::string& value : {row.good, row.bad}) {
      if (value.empty()) continue;
      SCOPED_TRACE(deviceTypeToString(row.device) + " " + with(row.call, value));
      const CompileRun direct = compile(value, false);
      const CompileRun passed = compile(value, true);
      // The good value passes without a complaint, the bad one is refused
      // or warned about.
      const bool complained =
          std::any_of(direct.messages.begin(), direct.messages.end(),
                      [](const std::string& m) { return m.rfind("info", 0) != 0; });
      EXPECT_EQ(complained, value == row.bad) << testing::PrintToString(direct.messages);
      EXPECT_EQ(passed.accepted, direct.accepted) << passed.exception;
      EXPECT_EQ(withoutLines(passed.messages), withoutLines(direct.messages));
      if (direct.accepted) {
        EXPECT_EQ(renumbered(passed.instructions), renumbered(direct.instructions));
      }
    }
  }
}

// The messages, the commands, the waveforms the program uses (names,
// indices and play configurations) and its external triggering.
struct WaveRun {
  CompileRun run;
  std::vector<std::string> waves;
  std::int32_t externalTriggering = 0;
};

WaveRun compileWithWaves(AwgDeviceType device, const std::string& program) {
  CompilerRig rig(device);
  WaveRun result;
  try {
    result.run.instructions = rig.compiler.compile(program);
    result.run.accepted = true;
  } catch (const CompilerException& e) {
    result.run.exception = e.what();
  }
  for (const CompilerMessage& m : rig.compiler.getMessages()) {
    result.run.messages.push_back(messageLine(m));
  }
  rig.wavetable->forEachUsedWaveform(
      [&](const std::shared_ptr<Waveform>& w) {
        // Automatic names hold the line they were made at.
        const bool automatic = w->name.rfind("__", 0) == 0;
        result.waves.push_back((automatic ? w->generator : w->name) + " " +
                               std::to_string(w->index) + " " +
                               std::to_string(w->playConfig));
      },
      Wavetable::indexOrder);
  result.externalTriggering = rig.compiler.customFunctions->externalTriggering;
  return result;
}

TEST(CompilePassTest, CodeOnlyLookedAtLeavesNoWaveIndexOrTriggeringBehind) {
  // A function body checked where it is defined, a branch a constant does
  // not take and a loop probe only look at their code; assignWaveIndex there
  // reserved the name, took the index and renamed the wave, so the code
  // that runs found them taken: a function could never name a wave, and a
  // branch not taken refused the one taken. A DIO read there claimed DIO
  // triggering for a program that only uses Vorta. Each row compiles as the
  // code that runs written in place, and refuses a real clash as it does.
  const std::string waves = "wave w = zeros(64);\nwave v = ones(64);\n";
  struct Row {
    std::string program;
    std::string inPlace;
  };
  const Row rows[] = {
      {"void f() {\n  assignWaveIndex(w, 3, \"pulse\");\n}\nf();\nplayWave(w);\n",
       "assignWaveIndex(w, 3, \"pulse\");\nplayWave(w);\n"},
      {"void f() {\n  assignWaveIndex(w, 3);\n}\nassignWaveIndex(w, 4);\n",
       "assignWaveIndex(w, 4);\n"},
      {"void f() {\n  assignWaveIndex(v, 4, \"pulse\");\n}\nassignWaveIndex(w, 4, \"pulse\");\n",
       "assignWaveIndex(w, 4, \"pulse\");\n"},
      {"const c = 1;\nif (c) {\n  assignWaveIndex(w, 3, \"a\");\n} else {\n"
       "  assignWaveIndex(w, 4, \"b\");\n}\n",
       "assignWaveIndex(w, 3, \"a\");\n"},
      {"void f(const i, string n) {\n  assignWaveIndex(w, i, n);\n}\n"
       "void g() {\n  f(3, \"pulse\");\n}\ng();\n",
       "assignWaveIndex(w, 3, \"pulse\");\n"},
      {"void f() {\n  var x = getDIO();\n}\nwaitVortaTrigger();\n", "waitVortaTrigger();\n"},
      {"void f() {\n  setDIO(1);\n}\n", ""},
      {"void f() {\n  assignWaveIndex(w, 3, \"a\");\n}\nvoid g() {\n  assignWaveIndex(w, 4, \"b\");\n}\n"
       "void main() {\n  const c = 1;\n  if (c) {\n    f();\n  } else {\n    g();\n  }\n}\n",
       "assignWaveIndex(w, 3, \"a\");\n"},
      {"const dio = 0;\nif (dio) {\n  waitDIOTrigger();\n} else {\n  waitVortaTrigger();\n}\n",
       "waitVortaTrigger();\n"},
      // Real clashes.
      {"void f() {\n  var x = getDIO();\n}\nwaitVortaTrigger();\nf();\n",
       "waitVortaTrigger();\nvar x = getDIO();\n"},
      {"void f() {\n  assignWaveIndex(w, 3, \"pulse\");\n}\nf();\nf();\n",
       "assignWaveIndex(w, 3, \"pulse\");\nassignWaveIndex(w, 3, \"pulse\");\n"},
      {"void f() {\n  assignWaveIndex(w, 3, \"pulse\");\n}\nassignWaveIndex(v, 4, \"pulse\");\nf();\n",
       "assignWaveIndex(v, 4, \"pulse\");\nassignWaveIndex(w, 3, \"pulse\");\n"},
      {"void f() {\n  assignWaveIndex(w, 3);\n}\nassignWaveIndex(v, 3);\nf();\n",
       "assignWaveIndex(v, 3);\nassignWaveIndex(w, 3);\n"},
      {"void f() {\n  assignWaveIndex(w, 3);\n}\nf();\nassignWaveIndex(w, 4);\n",
       "assignWaveIndex(w, 3);\nassignWaveIndex(w, 4);\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.program);
    const WaveRun looked = compileWithWaves(awg_device_type::norax, waves + row.program);
    const WaveRun inPlace = compileWithWaves(awg_device_type::norax, waves + row.inPlace);
    EXPECT_EQ(looked.run.accepted, inPlace.run.accepted) << looked.run.exception;
    EXPECT_EQ(withoutLines(looked.run.messages), withoutLines(inPlace.run.messages));
    if (inPlace.run.accepted) {
      EXPECT_EQ(renumbered(looked.run.instructions), renumbered(inPlace.run.instructions));
      EXPECT_EQ(looked.waves, inPlace.waves);
      EXPECT_EQ(looked.externalTriggering, inPlace.externalTriggering);
    }
  }
}

// A wave parameter has no waveform where its function is defined: looking
// up its length for a difference with a constant, or its samples for an
// element, refused the function there ("no waveform with the name ''
// found") while a sum passed. Each call computes with the wave it passes,
// as the statements written in place.
TEST(CompilePassTest, AWaveParameterTakesEveryWaveOperatorAtEachCall) {
  const std::string prelude = "wave w = ramp(64, -0.5, 0.5);\n";
  const std::string statements[] = {
      "playWave($ - 1);",   "playWave(1 - $);", "playWave($ + 1);",  "playWave(1 + $);",
      "playWave($ * 2);",   "playWave(2 * $);", "playWave($ / 2);",  "playWave(-$);",
      "playWave($ - $);",   "playWave($ - w);", "playWave($ * $[5]);",
      "$[3] = 0.25;\n  playWave($);"};
  const auto with = [](std::string statement, const std::string& wave) {
    for (std::size_t at = statement.find('$'); at != std::string::npos;
         at = statement.find('$')) {
      statement.replace(at, 1, wave);
    }
    return statement + "\n";
  };
  struct Played {
    bool accepted = false;
    std::vector<std::string> messages;
    std::vector<std::vector<double>> samples;
  };
  const auto compile = [](const std::string& program) {
    CompilerRig rig;
    Played result;
    try {
      rig.compiler.compile(program);
      result.accepted = true;
    } catch (const CompilerException&) {
    }
    result.messages = withoutLines(messageLines(rig.compiler));
    rig.wavetable->forEachUsedWaveform(
        [&](const std::shared_ptr<Waveform>& wave) {
          result.samples.push_back(wave->signal.samples);
        },
        Wavetable::indexOrder);
    return result;
  };
  for (const std::string& statement : statements) {
    SCOPED_TRACE(statement);
    const Played direct = compile(prelude + with(statement, "w"));
    const Played passed =
        compile(prelude + "void f(wave p) {\n  " + with(statement, "p") + "}\nf(w);\n");
    ASSERT_TRUE(direct.accepted);
    ASSERT_EQ(direct.samples.size(), 1u);
    EXPECT_TRUE(passed.accepted);
    EXPECT_EQ(passed.messages, direct.messages);
    EXPECT_EQ(passed.samples, direct.samples);
  }
}

// n nested negations of the value 1, each closed on a line of its own. A
// node takes the line of the token after it: the value line 2, the innermost
// negation line 3.
std::string nestedNegations(int n) {
  std::string program;
  for (int i = 0; i < n; ++i) program += "-(";
  program += "1";
  for (int i = 0; i < n; ++i) program += "\n)";
  return program + ";\n";
}

TEST(EvaluationDriverTest, NestingIsLimitedTo499Dispatches) {
  // The value is dispatched at depth n + 1; the error names the line of the
  // innermost negation, the deepest node whose dispatch began.
  const CompileRun deepest = runCompile({}, nestedNegations(498));
  EXPECT_TRUE(deepest.accepted) << deepest.exception;
  EXPECT_TRUE(deepest.messages.empty());
  const CompileRun beyond = runCompile({}, nestedNegations(499));
  EXPECT_EQ(beyond.exception, "Error in sequence");
  EXPECT_EQ(beyond.messages, (std::vector<std::string>{
                                 "error 3: Internal compiler error: Recursion depth limit (500) "
                                 "exceeded during program evaluation"}));
}

// Nested unbounded loops grew to gigabytes and recursive calls doubled
// their time per level, each loop within its own limit: the whole
// compilation's evaluation steps are bounded.
TEST(EvaluationDriverTest, TheWholeCompilationsWorkIsBounded) {
  const std::string programs[] = {
      // Each copy moves k: the loops are unrolled copy by copy.
      "var x = 0;\ncvar k = 0;\nwhile (1 == 1) {\n  while (2 == 2) {\n    k = k + 1;\n"
      "    x = x + 1;\n  }\n}\n",
      "const f(const n) {\n  if (n <= 0) return 1;\n  return f(n - 1) + f(n - 1);\n}\n"
      "const x = f(40);\n",
  };
  for (const std::string& program : programs) {
    SCOPED_TRACE(program);
    CompilerRig rig;
    rig.config.maxEvaluationSteps = 100000;
    try {
      rig.compiler.compile(program);
      ADD_FAILURE() << "no exception";
    } catch (const CompilerException& e) {
      EXPECT_STREQ(e.what(), "Error in sequence");
    }
    const std::vector<CompilerMessage> messages = rig.compiler.getMessages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back().text,
              "the program needs more than 100000 evaluation steps (each unrolled loop iteration "
              "and inlined call counts), compilation stopped");
    EXPECT_GT(messages.back().line, 0);
  }
  // A program within the budget is unchanged by it.
  CompilerRig rig;
  rig.config.maxEvaluationSteps = 100000;
  EXPECT_FALSE(rig.compiler.compile("var x = 0;\nrepeat (100) {\n  x = x + 1;\n}\n").empty());
}

// A runaway loop inside unrolled loops was unrolled again by every copy of
// the loops around it, to gigabytes before the refusal: the loop's own
// refusal ends them, well within a budget of a few times its own work.
TEST(EvaluationDriverTest, ALoopRefusedInsideUnrolledLoopsEndsThemAll) {
  const std::string runaway = "while (2 == 2) {\n  x = x + 1;\n}\n";
  const struct {
    std::string program;
    int line;
  } rows[] = {
      {"var x = 0;\nwhile (1 == 1) {\n" + runaway + "}\n", 3},
      {"var x = 0;\nfor (cvar i = 0; i < 40; i++) {\n" + runaway + "}\n", 3},
      {"var x = 0;\ndo {\n" + runaway + "} while (1 == 1);\n", 3},
      {"var x = 0;\nwhile (1 == 1) {\nfor (cvar i = 0; i < 40; i++) {\n" + runaway + "}\n}\n",
       4},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.program);
    CompilerRig rig;
    rig.config.maxUnrollIterations = 50;
    rig.config.maxEvaluationSteps = 1000;
    try {
      rig.compiler.compile(row.program);
      ADD_FAILURE() << "no exception";
    } catch (const CompilerException& e) {
      EXPECT_STREQ(e.what(), "Compiler error while evaluating sequence");
    }
    EXPECT_EQ(messageLines(rig.compiler),
              std::vector<std::string>{"error " + std::to_string(row.line) +
                                       ": too many iterations to unroll this loop, use a const "
                                       "variable for infinite loop or a var variable for this "
                                       "many iterations"});
  }
}

// Each runaway loop was unrolled to the limit on its own: a program with
// many of them took their number times the work (and the memory) of one, and
// ran into the step budget before all of them were reported. A copy that
// changes no compile-time value around it repeats itself to the limit, so the
// loop is refused at once; loops whose copies do change something run on.
TEST(EvaluationDriverTest, EveryRunawayLoopIsRefusedWithoutUnrollingItToTheLimit) {
  const std::string runaway = "while (2 == 2) {\n  x = x + 1;\n}\n";
  std::string eightCases = "var x = 0;\nvar s = 0;\nwhile (1 == 1) {\nswitch (s) {\n";
  std::vector<int> eightLines;
  for (int i = 0; i < 8; ++i) {
    eightCases += "case " + std::to_string(i) + ":\n" + runaway;
    eightLines.push_back(6 + 4 * i);
  }
  eightCases += "}\n}\n";
  std::string calledEight = "var x = 0;\nvoid f() {\n" + runaway + "}\n";
  for (int i = 0; i < 8; ++i) calledEight += "f();\n";
  const struct {
    std::string program;
    std::vector<int> lines;  // of the errors 120, and no other error
  } rows[] = {
      {eightCases, eightLines},
      {"var x = 0;\nwhile (1 == 1) {\n" + runaway + runaway + runaway + runaway + "}\n",
       {3, 6, 9, 12}},
      {calledEight, {3}},
      // Each loop form, and a step that writes the value the variable holds.
      {"var x = 0;\ncvar c = 1;\nwhile (1 == 1) {\ndo {\n  x = x + 1;\n} while (2 == 2);\n"
       "for (cvar i = 0; i < 1; i = i) {\n  c = 1;\n}\n" +
           runaway + "}\n",
       {6, 7, 10}},
      // Copies that change something: the last copy (or the limit) ends them.
      {"cvar c = 0;\nwhile (c < 1e-16) {\n  c = c + 1e-17;\n}\n", {}},
      {"var x = 0;\ncvar c = 0;\nwhile (c >= 0) {\n  c = c + 1;\n  x = x + 1;\n}\n", {3}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.program);
    CompilerRig rig;
    rig.config.maxUnrollIterations = 50;
    // One loop unrolled to the limit fits, two do not.
    rig.config.maxEvaluationSteps = 1000;
    std::vector<std::string> expected;
    for (const int line : row.lines) expected.push_back(unrollRefusalAt(line));
    try {
      rig.compiler.compile(row.program);
      EXPECT_TRUE(expected.empty()) << "no exception";
    } catch (const CompilerException& e) {
      EXPECT_STREQ(e.what(), "Compiler error while evaluating sequence");
    }
    EXPECT_EQ(errorLines(rig.compiler), expected);
  }
}

// Once a compile holds an error, an unrolled loop builds no further commands
// and lets go of each copy's scope, as nothing reads them; the copies still
// carry compile-time values and messages on. The fault this guards against:
// a loop left with no command at all, so that a repeat whose probe holds it
// is unrolled instead of run, and the cvar written in it is no longer refused.
TEST(EvaluationDriverTest, LoopsAfterAnErrorReportWhatTheirFullUnrollReports) {
  const std::string counting = "for (cvar k = 0; k >= 0; k++) {\n  setUserReg(1, x);\n}\n";
  std::string program = "var x = 0;\nvar s = 0;\nwhile (1 == 1) {\nswitch (s) {\n";
  std::vector<std::string> expected;
  for (int i = 0; i < 4; ++i) {
    program += "case " + std::to_string(i) + ":\n" + counting;
    expected.push_back(unrollRefusalAt(6 + 4 * i));
  }
  program +=
      "}\n}\ncvar c = 0;\nrepeat (2) {\n  for (cvar j = 0; j < 3; j++) {\n"
      "    setUserReg(1, x);\n  }\n  c = c + 1;\n}\nvoid g() {\n" +
      counting + "}\nfor (var i = 0; i < 3; i++) {\n  g();\n}\n";
  expected.push_back(
      "error 28: can't modify a cvar variable depending on a var or inside of a repeat loop");
  expected.push_back(unrollRefusalAt(31));
  CompilerRig rig;
  rig.config.maxUnrollIterations = 50;
  EXPECT_THROW(rig.compiler.compile(program), CompilerException);
  EXPECT_EQ(errorLines(rig.compiler), expected);
}

// Each copy's commands move into the loop instead of being copied; the
// image stays the one the copies made before.
TEST(EvaluationDriverTest, UnrolledLoopsKeepTheirImage) {
  const CompileRun run = runCompile({},
                                    "var x = getUserReg(0);\ncvar c = 0;\n"
                                    "for (cvar k = 0; k < 2; k++) {\n  setUserReg(k, x);\n}\n"
                                    "while (c < 2) {\n  c = c + 1;\n  x = x + c;\n}\n"
                                    "do {\n  c = c + 1;\n  setUserReg(c, x);\n} while (c < 4);\n"
                                    "repeat (2) {\n  c = c + 2;\n}\nsetUserReg(c, x);\n");
  ASSERT_TRUE(run.accepted) << run.exception;
  EXPECT_EQ(run.listing, (std::vector<std::string>{
      "  1 (  0):  ld R2, 0",
      "  1 (  1):  addi R1, R2, 0",
      "  1 (  2): // placeholder: Node (asm id 2, type setvar)",
      "  4 (  4):  st R1, 0",
      "  4 (  5):  addi R3, R0, 11",
      "  4 (  6):  st R3, 16",
      "  4 (  7):  addi R3, R0, 0",
      "  4 (  8):  st R3, 17",
      "  4 (  9):  trap",
      "  4 ( 10):  st R1, 1",
      "  4 ( 11):  addi R4, R0, 11",
      "  4 ( 12):  st R4, 16",
      "  4 ( 13):  addi R4, R0, 1",
      "  4 ( 14):  st R4, 17",
      "  4 ( 15):  trap",
      "  0 ( 16): while1:",
      "  8 ( 17):  addi R5, R1, 1",
      "  8 ( 18):  addi R1, R5, 0",
      "  8 ( 19): // placeholder: Node (asm id 19, type setvar)",
      "  8 ( 20):  addi R6, R1, 2",
      "  8 ( 21):  addi R1, R6, 0",
      "  8 ( 22): // placeholder: Node (asm id 22, type setvar)",
      "  0 ( 23): do2:",
      " 12 ( 24):  st R1, 3",
      " 12 ( 25):  addi R7, R0, 11",
      " 12 ( 26):  st R7, 16",
      " 12 ( 27):  addi R7, R0, 3",
      " 12 ( 28):  st R7, 17",
      " 12 ( 29):  trap",
      "  0 ( 30): while3:",
      " 12 ( 31):  st R1, 4",
      " 12 ( 32):  addi R8, R0, 11",
      " 12 ( 33):  st R8, 16",
      " 12 ( 34):  addi R8, R0, 4",
      " 12 ( 35):  st R8, 17",
      " 12 ( 36):  trap",
      " 17 ( 37):  st R1, 8",
      " 17 ( 38):  addi R10, R0, 11",
      " 17 ( 39):  st R10, 16",
      " 17 ( 40):  addi R10, R0, 8",
      " 17 ( 41):  st R10, 17",
      " 17 ( 42):  trap",
                         }));
}

// The messages of a compile run in a child process whose address space may
// grow by `room` bytes from where it stands, or "out of memory".
std::string messagesWithinRoom(const AWGCompilerConfig& config, const std::string& program,
                               std::size_t room) {
  int pipeEnds[2];
  if (::pipe(pipeEnds) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeEnds[0]);
    std::string text;
    try {
      std::size_t pages = 0;
      std::ifstream("/proc/self/statm") >> pages;
      const rlim_t bound = pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) + room;
      const rlimit limit{bound, bound};
      ::setrlimit(RLIMIT_AS, &limit);
      CompilerRig rig;
      rig.config = config;
      try {
        rig.compiler.compile(program);
      } catch (const CompilerException&) {
      }
      for (const std::string& line : messageLines(rig.compiler)) text += line + "\n";
    } catch (const std::bad_alloc&) {
      text = "out of memory";
    }
    const auto size = static_cast<ssize_t>(text.size());
    ::_exit(::write(pipeEnds[1], text.data(), text.size()) == size ? 0 : 1);
  }
  ::close(pipeEnds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipeEnds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    text += "child ended with " + std::to_string(status);
  }
  return text;
}

// A loop refused for its length kept its copies and their scopes until the
// compile ended: a program with several runaway loops whose copies each
// change something (so that each is unrolled to the limit) held them all at
// once, and where memory is bounded ended for want of it instead of
// reporting every loop.
TEST(EvaluationDriverTest, RunawayLoopsUnrolledToTheLimitHoldNoMemoryAfterTheirRefusal) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's shadow memory takes the address space";
#endif
  std::string program = "var x = 0;\nvar s = 0;\nwhile (1 == 1) {\nswitch (s) {\n";
  std::string expected;
  for (int i = 0; i < 6; ++i) {
    // The body reads k: every copy differs, and each loop is unrolled.
    program += "case " + std::to_string(i) +
               ":\nfor (cvar k = 0; k >= 0; k++) {\n  x = x + k;\n}\n";
    expected += "error " + std::to_string(6 + 4 * i) +
                ": too many iterations to unroll this loop, use a const variable for infinite "
                "loop or a var variable for this many iterations\n";
  }
  program += "}\n}\n";
  AWGCompilerConfig config = CompilerRig::configFor(awg_device_type::plxli);
  config.maxUnrollIterations = 20000;
  // One loop takes 20-40 MB here, all six more than 300 MB.
  EXPECT_EQ(messagesWithinRoom(config, program, std::size_t{150} << 20), expected);
}

// The messages of a compile with the given unroll limit, and the number of
// commands it made.
std::vector<std::string> messagesWithLimit(const std::string& program, std::uint64_t limit) {
  CompilerRig rig;
  rig.config.maxUnrollIterations = limit;
  std::vector<std::string> messages;
  try {
    messages.push_back(std::to_string(rig.compiler.compile(program).size()) + " commands");
  } catch (const CompilerException&) {
  }
  for (const std::string& line : messageLines(rig.compiler)) messages.push_back(line);
  return messages;
}

// A loop that counts was unrolled copy by copy even where no copy's
// commands are kept (a loop that runs to the limit, or any loop once the
// program is refused): each cost seconds, and from the tenth on the step
// budget stopped the compile before their errors 120 were reported. Where
// the body neither reads the counter nor leaves anything behind, the counter
// is run ahead alone. Each program is compared with itself plus a read of the
// counter in the body (the "@"), which makes every copy count.
TEST(EvaluationDriverTest, CountersRunAheadReportWhatTheirFullUnrollReports) {
  const std::string failed = "var x = 0;\nwait(y);\n";
  const std::string fine = "var x = 0;\n";
  const auto loop = [](const std::string& head) {
    return "for (" + head + ") {\n  setUserReg(1, x);@\n}\n";
  };
  // The counter outlives the loop; the repeats tell where it stopped.
  const auto counterAfter = [](const std::string& head, int at) {
    const std::string n = std::to_string(at);
    return "cvar k = 0;\nfor (" + head + ") {\n  setUserReg(1, x);@\n}\nrepeat (k - " + n +
           ") {\n}\nrepeat (" + n + " - k) {\n}\n";
  };
  const std::string programs[] = {
      fine + loop("cvar k = 0; k >= 0; k++"),
      failed + loop("cvar k = 0; k >= 0; k++"),
      fine + loop("cvar k = 5; 7 < k + 3; ++k"),
      // The limit lets 1001 copies pass; the 1002nd is refused.
      failed + loop("cvar k = 0; k < 1001; k++"),
      failed + loop("cvar k = 0; k < 1002; k++"),
      fine + loop("cvar k = 0; k < 1002; k++"),
      fine + loop("cvar k = 0; k <= 1001; k++"),
      failed + loop("cvar k = 0; k < 600; k += 0.5"),
      failed + loop("cvar k = 0; -1500 < k; k -= 2"),
      failed + loop("cvar k = 0; -1500 < k; k += -2"),
      fine + loop("cvar k = 3; k > -2000; k = k - 3"),
      fine + loop("cvar k = 2003; k > 0; k = k - 3"),
      failed + loop("cvar k = 0; 1e9 >= k; k = 7 + k"),
      failed + loop("cvar k = 2000; k >= 10; --k"),
      failed + counterAfter("k = 5; k < 900; k += 2", 905),
      failed + counterAfter("k = 0; k <= 1000; k++", 1001),
      failed + counterAfter("k = 0.25; k < 1e300; k = k + 0.5", 501),
      // Nested: the inner counter runs ahead in each copy of the outer loop.
      failed + "for (cvar j = 0; j < 3; j++) {\n" + loop("cvar k = j; k < 900; k++") + "}\n",
      fine + "for (cvar j = 0; j < 3; j++) {\n" + loop("cvar k = j; k >= 0; k++") + "}\n",
      // While loops whose body holds the step.
      fine + "cvar k = 0;\nwhile (k >= 0) {\n  setUserReg(1, x);@\n  k = k + 1;\n}\n",
      failed + "cvar k = 0;\nwhile (k >= 0) {\n  setUserReg(1, x);@\n  k = k + 1;\n}\n",
      failed + "cvar k = 0;\nwhile (k < 1001) {\n  k++;@\n}\n",
      failed + "cvar k = 0;\nwhile (k < 1002) {\n  k += 1;\n  setUserReg(1, x);@\n}\n",
      fine + "cvar k = 0;\nwhile (1002 > k) {\n  ++k;@\n}\n",
      fine + "cvar k = 2003;\nwhile (k > 0) {\n  setUserReg(1, x);@\n  k = k - 3;\n}\n",
      failed + "cvar k = 5;\nwhile (k < 900) {\n  k += 2;@\n}\nrepeat (k - 905) {\n}\n"
               "repeat (905 - k) {\n}\n",
      fine + "for (cvar j = 0; j < 3; j++) {\ncvar k = j;\nwhile (k >= 0) {\n  k++;@\n}\n}\n",
  };
  for (const std::string& program : programs) {
    SCOPED_TRACE(program);
    std::string counted = program;
    counted.replace(counted.find('@'), 1, "\n  cvar seen = k;");
    std::string runAhead = program;
    runAhead.replace(runAhead.find('@'), 1, "\n");
    EXPECT_EQ(messagesWithLimit(runAhead, 1000), messagesWithLimit(counted, 1000));
  }
}

// A copy that reads the counter or changes a value around the loop must not
// be taken for the next one: these loops tell by their messages that every
// copy ran.
TEST(EvaluationDriverTest, CountersWhoseCopiesDifferAreUnrolledCopyByCopy) {
  const std::string failed = "var x = 0;\nwait(y);\ncvar j = 0;\n";
  const std::string forLoop = "for (cvar k = 0; k < 900; k++) {\n";
  const std::string whileLoop = "cvar k = 0;\nwhile (k < 900) {\n  k++;\n";
  const struct {
    std::string loop;
    std::string body;
    int j;  // the value j holds after the loop
  } rows[] = {
      {forLoop, "  j = j + 1;\n", 900},
      {forLoop, "  if (k == 700) {\n    j = 5;\n  }\n", 5},
      {forLoop, "  j = k;\n", 899},
      {forLoop, "  for (cvar i = 0; i < 2; i++) {\n    j = i + k;\n  }\n", 900},
      {whileLoop, "  j = j + 1;\n", 900},
      {whileLoop, "  if (k == 700) {\n    j = 5;\n  }\n", 5},
      {whileLoop, "  j = k;\n", 900},
      {whileLoop, "  k++;\n  j = j + 1;\n", 450},
  };
  for (const auto& row : rows) {
    const std::string program = failed + row.loop + row.body + "}\nrepeat (j - " +
                                std::to_string(row.j) + ") {\n}\nrepeat (" +
                                std::to_string(row.j) + " - j) {\n}\n";
    SCOPED_TRACE(program);
    const std::vector<std::string> messages = messagesWithLimit(program, 1000);
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) { return m.rfind("error", 0) == 0; }),
              2)
        << ::testing::PrintToString(messages);
  }
}

// Distinct runaway counters of for and while loops, more than the step
// budget holds unrolled: each is refused at its line, and the budget is not
// reached.
TEST(EvaluationDriverTest, EveryRunawayCounterIsReportedWithinTheStepBudget) {
  std::string program = "var x = 0;\n";
  std::vector<std::string> expected;
  for (int i = 0; i < 40; ++i) {
    const std::string k = "k" + std::to_string(i);
    program += "for (cvar " + k + " = 0; " + k + " >= 0; " + k + "++) {\n  setUserReg(1, x);\n}\n";
    expected.push_back(unrollRefusalAt(2 + 3 * i));
  }
  for (int i = 0; i < 40; ++i) {
    const std::string c = "c" + std::to_string(i);
    program += "cvar " + c + " = 0;\nwhile (" + c + " >= 0) {\n  setUserReg(1, x);\n  " + c +
               " = " + c + " + 1;\n}\n";
    expected.push_back(unrollRefusalAt(123 + 5 * i));
  }
  CompilerRig rig;
  EXPECT_THROW(rig.compiler.compile(program), CompilerException);
  EXPECT_EQ(errorLines(rig.compiler), expected);
}

// A play length of 2^31 samples or more wrapped to a negative 32-bit length
// and the play was dropped without a word.
TEST(EvaluationDriverTest, PlaysOfMoreThan32BitSignedLengthsAreRefused) {
  const CompileRun run = runCompile({}, "var n = 0;\nplayWave(placeholder(2147483648));\n");
  EXPECT_FALSE(run.accepted);
  ASSERT_EQ(run.messages.size(), 1u) << ::testing::PrintToString(run.messages);
  EXPECT_NE(run.messages[0].find("error 2: waveform '"), std::string::npos) << run.messages[0];
  EXPECT_NE(run.messages[0].find("' of '2147483648' samples does not fit the 32-bit waveform "
                                 "memory"),
            std::string::npos)
      << run.messages[0];
  EXPECT_TRUE(runCompile({}, "playWave(placeholder(2147483640));\n").messages.size() <= 1);
}

// Answers false for the first `quiet` questions, then true or throws.
class StopAfter : public CancelCallback {
 public:
  StopAfter(int quiet, bool throws) : quiet_(quiet), throws_(throws) {}
  bool isCancelled() override {
    if (asked_++ < quiet_) return false;
    if (throws_) throw std::runtime_error("Compiler interrupted.");
    return true;
  }

 private:
  int quiet_;
  bool throws_;
  int asked_ = 0;
};

// Guards against a full waveform cache ending a compile with the cache's bare
// text: it is an error at its source line among the compiler's messages.
TEST(CompilePassTest, AFullWaveformCacheIsAnErrorAtItsLine) {
  // A cache too small to share between the alternatives of a branch.
  const std::string program =
      "wave w = zeros(64);\nif (getUserReg(0) == 1) {\n  playWave(w);\n} else {\n"
      "  setUserReg(1, 1);\n}\n";
  for (AwgDeviceType type : {awg_device_type::plxli, awg_device_type::norax,
                             awg_device_type::wmbsg}) {
    SCOPED_TRACE(type);
    AWGCompilerConfig config = CompilerRig::configFor(type);
    DeviceConstants constants = getDeviceConstants(type);
    constants.cacheSizeBytes = 1;
    auto wavetable = std::make_shared<Wavetable>(constants, 0, 0, L"");
    Compiler compiler{config, constants, wavetable};
    std::string refusal;
    try {
      compiler.compile(program);
    } catch (const CompilerException& e) {
      refusal = e.what();
    }
    EXPECT_EQ(refusal, "Compiler error while assembling output file");
    const std::vector<std::string> messages = messageLines(compiler);
    EXPECT_NE(std::find(messages.begin(), messages.end(), "error 5: cache memory full"),
              messages.end());
  }
}

TEST(CompilePassTest, CancelDuringEvaluation) {
  const std::string program = "var a;\nvar b;\nvar c;\n";
  {
    CompilerRig rig;
    auto stop = std::make_shared<StopAfter>(1, true);
    rig.compiler.setCancelCallback(stop);
    try {
      rig.compiler.compile(program);
      ADD_FAILURE() << "no exception";
    } catch (const CompilerException& e) {
      EXPECT_STREQ(e.what(), "Error in sequence");
    }
    ASSERT_FALSE(rig.compiler.getMessages().empty());
    EXPECT_EQ(rig.compiler.getMessages()[0].text, "Compiler interrupted.");
    EXPECT_EQ(rig.compiler.getMessages()[0].kind, message_kind::error);
  }
  // Asked before evaluation, at the root, inside the first statement and
  // later by the back end: nothing comes out, and no empty-statement warning.
  const std::string computed = "var a = 1 + 2;\nvar b = 3;\n";
  for (int quiet : {0, 1, 2, 5}) {
    CompilerRig rig;
    auto stop = std::make_shared<StopAfter>(quiet, false);
    rig.compiler.setCancelCallback(stop);
    EXPECT_TRUE(rig.compiler.compile(computed).empty()) << quiet;
    for (const CompilerMessage& m : rig.compiler.getMessages()) {
      EXPECT_EQ(m.text.find("broken or empty"), std::string::npos) << quiet;
    }
  }
  // Two questions answered: the compile stops at the third, wherever asked.
  {
    CompilerRig rig;
    auto stop = std::make_shared<StopAfter>(2, false);
    rig.compiler.setCancelCallback(stop);
    EXPECT_TRUE(rig.compiler.compile("var b;").empty());
  }
  // The statement dispatcher asks nothing: the third question comes from the
  // argument of the first statement, so the stop is reported at its line.
  {
    CompilerRig rig;
    auto stop = std::make_shared<StopAfter>(2, true);
    rig.compiler.setCancelCallback(stop);
    EXPECT_THROW(rig.compiler.compile("wait(1);\nwait(2);\nwait(3);\n"), CompilerException);
    ASSERT_FALSE(rig.compiler.getMessages().empty());
    EXPECT_EQ(messageLine(rig.compiler.getMessages()[0]), "error 1: Compiler interrupted.");
  }
  // A callback gone before the compile asks nothing.
  CompilerRig rig;
  rig.compiler.setCancelCallback(std::make_shared<StopAfter>(0, true));
  EXPECT_FALSE(rig.compiler.compile(program).empty());
}

std::vector<std::string> listingOf(const std::vector<Assembler>& instructions) {
  std::vector<std::string> lines;
  for (const Assembler& a : instructions) lines.push_back(a.toString());
  return lines;
}

TEST(CompilePassTest, ThreadsCompilingAtOnceKeepTheirOwnResults) {
  struct Job {
    CompileSetup setup;
    std::string program;
    CompileRun alone;
    std::vector<std::string> framing;
    std::vector<std::string> failures;
  };
  auto programOf = [](const std::string& name, int lines) {
    std::string program;
    for (int i = 1; i < lines; ++i) program += "var " + name + std::to_string(i) + ";\n";
    return program + name + "1;\nwave " + name + ";\n";
  };
  Job jobs[2] = {{{awg_device_type::plxli}, programOf("alpha", 5), {}, {}, {}},
                 {{awg_device_type::norax}, programOf("beta", 9), {}, {}, {}}};
  for (Job& job : jobs) {
    job.alone = runCompile(job.setup, job.program);
    job.framing = listingOf(runCompile(job.setup, "var x;").instructions);
  }
  auto work = [](Job* job) {
    for (int round = 0; round < 30; ++round) {
      const CompileRun run = runCompile(job->setup, job->program);
      const CompileRun framing = runCompile(job->setup, "var x;");
      if (run.messages != job->alone.messages || run.exception != job->alone.exception ||
          listingOf(framing.instructions) != job->framing) {
        job->failures.push_back("round " + std::to_string(round));
      }
    }
  };
  std::thread a(work, &jobs[0]);
  std::thread b(work, &jobs[1]);
  a.join();
  b.join();
  EXPECT_EQ(jobs[0].alone.messages,
            (std::vector<std::string>{"error 5: tried to access uninitialized variable 'alpha1'"}));
  EXPECT_NE(jobs[0].framing, jobs[1].framing);
  EXPECT_EQ(jobs[1].alone.messages,
            (std::vector<std::string>{"error 9: tried to access uninitialized variable 'beta1'"}));
  for (const Job& job : jobs) EXPECT_TRUE(job.failures.empty()) << job.failures.front();
}

bool isJumpOrBranch(std::int32_t code) {
  return code == opcode::jmp || code == opcode::brz || code == opcode::brnz ||
         code == opcode::brgz;
}

// The commands the core can reach from the first one, falling through and
// following every jump and branch.
std::vector<bool> reachableCommands(const Compiler::Commands& commands) {
  std::map<std::string, std::size_t> labels;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const Assembler& in = commands[i].instruction;
    if (in.opcode == opcode::labelDefinition) labels[in.label] = i;
  }
  std::vector<bool> reached(commands.size(), false);
  std::vector<std::size_t> pending{0};
  while (!pending.empty()) {
    const std::size_t i = pending.back();
    pending.pop_back();
    if (i >= commands.size() || reached[i]) continue;
    reached[i] = true;
    const Assembler& in = commands[i].instruction;
    if (isJumpOrBranch(in.opcode)) pending.push_back(labels.at(in.label));
    const bool always = in.opcode == opcode::jmp || (in.opcode == opcode::brz && in.srcReg == 0);
    if (!always && in.opcode != opcode::end) pending.push_back(i + 1);
  }
  return reached;
}

// Every statement form that branches, as the compiler emits it at run time,
// reached and placed behind an endless loop, at the end of the program and
// inside a branch whose end later code reaches. Each is entered by
// falling into it and left by jumps forward or back into itself, so removing
// the code after an unconditional jump up to a label an earlier jump
// targets keeps exactly the commands the core can reach. A form entered by
// a jump over its body would lose reachable commands here.
TEST(CompilePassTest, DeadCodeRemovalKeepsExactlyTheReachableCommandsOfEveryForm) {
  const std::string forms[] = {
      "while (x) {\n  playZero(32);\n  x = x - 1;\n}\n",
      "while (true) {\n  playZero(32);\n}\n",
      "do {\n  playZero(32);\n  x = x - 1;\n} while (x);\n",
      "for (var i = 0; i < x; i = i + 1) {\n  playZero(32);\n}\n",
      "repeat (x) {\n  playZero(32);\n}\n",
      "repeat (3) {\n  playZero(32);\n}\n",
      "switch (x) {\n  case 0:\n    playZero(32);\n  case 1:\n    playZero(48);\n"
      "  default:\n    playZero(64);\n}\n",
      "switch (x) {\n  case 0:\n    playZero(32);\n}\n",
      "if (x) {\n  playZero(32);\n} else {\n  playZero(48);\n}\n",
      "repeat (x) {\n  while (x) {\n    x = x - 1;\n  }\n  playZero(32);\n}\n",
  };
  const std::string endless = "while (true) {\n  playZero(96);\n}\n";
  for (const std::string& form : forms) {
    const std::string placements[] = {
        "var x = getUserReg(0);\n" + form + "playZero(96);\n",
        "var x = getUserReg(0);\n" + endless + form,
        "var x = getUserReg(0);\nif (x) {\n" + endless + form + "} else {\n  playZero(48);\n}\n"
        "playZero(96);\n",
    };
    for (const std::string& program : placements) {
      SCOPED_TRACE(program);
      CompilerRig rig(awg_device_type::wmbsg);
      Compiler::Commands framed;
      rig.compiler.onFramedCommands = [&framed](const Compiler::Commands& commands) {
        framed = commands;
      };
      rig.compiler.compile(program);
      EXPECT_EQ(messageLines(rig.compiler), std::vector<std::string>{});
      ASSERT_FALSE(framed.empty());
      const std::vector<bool> reached = reachableCommands(framed);
      // Without the play tree, which the compile has used already.
      for (AsmCommand& command : framed) command.node.reset();
      AsmOptimizer optimizer(rig.constants, optimizer_flag::deadCode, nullptr, nullptr);
      const Compiler::Commands kept = optimizer.removeDeadCode(framed);
      for (std::size_t i = 0; i < framed.size(); ++i) {
        const std::int32_t code = framed[i].instruction.opcode;
        if (code == opcode::labelDefinition || code == opcode::placeholder) continue;
        EXPECT_EQ(kept[i].instruction.opcode != opcode::placeholder, reached[i])
            << i << ": " << framed[i].instruction.toString();
      }
    }
  }
}

TEST(CompilePassTest, ALoopBehindAnEndlessLoopIsRemovedWithItsMessages) {
  // The second loop's label, which only its own closing jump targets, ended
  // the removal: its error() was reported and the program refused.
  const std::string head = "var x = getUserReg(0);\nwhile (true) {\n  playZero(64);\n}\n";
  const std::string unreached =
      "while (x) {\n  error(\"never reached\");\n  playZero(32);\n  x = x - 1;\n}\n";
  for (const AwgDeviceType device : {awg_device_type::plxli, awg_device_type::wmbsg}) {
    CompileSetup setup;
    setup.device = device;
    const CompileRun alone = runCompile(setup, head);
    const CompileRun both = runCompile(setup, head + unreached);
    EXPECT_TRUE(both.accepted) << both.exception;
    EXPECT_EQ(both.messages, std::vector<std::string>{});
    EXPECT_EQ(listingOf(both.instructions), listingOf(alone.instructions));
  }
}

std::shared_ptr<Expression> valueNode(double number, const std::string& text = "",
                                      std::int32_t type = var_type::notype) {
  auto node = std::make_shared<Expression>();
  node->kind = eVALUE;
  node->number = number;
  node->text = text;
  node->varType = type;
  return node;
}

TEST(DeclarationsTest, LiteralValuesAndTheirTexts) {
  CompilerRig rig;
  struct Row {
    std::shared_ptr<Expression> node;
    std::string text;
    std::int32_t type;
  };
  const std::vector<Row> rows{
      {valueNode(2.5), "2.5", var_type::constType},
      {valueNode(123456), "1.2346e+05", var_type::constType},
      {valueNode(3.14159), "3.1416", var_type::constType},
      {valueNode(1000000), "1e+06", var_type::constType},
      {valueNode(0, "\"ab\"", var_type::string), "ab", var_type::string},
      {valueNode(0, "'ab'", var_type::string), "ab", var_type::string},
      {valueNode(0, "\"ab'", var_type::string), "\"ab'", var_type::string},
      {valueNode(0, "\"", var_type::string), "", var_type::string},
      {valueNode(0, "\"\"", var_type::string), "", var_type::string},
  };
  for (const Row& row : rows) {
    const Compiler::Results r = rig.compiler.evaluateValue(row.node);
    EXPECT_EQ(r->text, row.text);
    ASSERT_EQ(r->values.size(), 1u);
    EXPECT_EQ(r->values[0].type, row.type);
    EXPECT_EQ(r->values[0].reg, -1);
    if (row.type == var_type::string) {
      EXPECT_EQ(r->values[0].value.toString(), row.text);
    } else {
      EXPECT_EQ(r->values[0].value.toDouble(), row.node->number);
    }
  }
}

TEST(DeclarationsTest, DeclaredAndReferencedValues) {
  CompilerRig rig;
  Compiler& c = rig.compiler;
  auto statics = std::make_shared<StaticResources>([](const std::string&) {});
  statics->addPredefinedConstants(rig.config, rig.constants);
  const Compiler::Scope scope = std::make_shared<GlobalResources>(statics);
  auto variable = [](const std::string& name, std::int32_t type, std::int32_t direction = INOUT) {
    auto node = std::make_shared<Expression>();
    node->kind = eVARIABLE;
    node->text = name;
    node->varType = type;
    node->direction = direction;
    node->line = 3;
    return node;
  };
  const Compiler::Results v = c.evaluateVariable(variable("v", var_type::var), scope);
  ASSERT_EQ(v->values.size(), 1u);
  EXPECT_EQ(v->values[0].type, var_type::var);
  EXPECT_GT(v->values[0].reg, 0);
  // An assignment's target need not be initialised.
  const Compiler::Results target = c.evaluateVariable(variable("v", 0, IN), scope);
  EXPECT_EQ(target->values[0].reg, v->values[0].reg);
  EXPECT_FALSE(c.hasError);

  const Compiler::Results w = c.evaluateVariable(variable("w", var_type::wave), scope);
  const std::string waveName = w->values[0].value.toString();
  EXPECT_TRUE(rig.wavetable->hasWaveform(waveName)) << waveName;
  const Compiler::Results wRead = c.evaluateVariable(variable("w", 0), scope);
  EXPECT_EQ(wRead->values[0].type, var_type::wave);
  EXPECT_EQ(wRead->values[0].value.toString(), waveName);

  const Compiler::Results pi = c.evaluateVariable(variable("M_PI", 0), scope);
  EXPECT_EQ(pi->values[0].type, var_type::constType);
  EXPECT_DOUBLE_EQ(pi->values[0].value.toDouble(), 3.141592653589793);
  const Compiler::Results yes = c.evaluateVariable(variable("true", 0), scope);
  EXPECT_EQ(yes->values[0].kind, value_kind::boolean);
  EXPECT_EQ(yes->values[0].value.toInt(), 1);

  const Compiler::Results missing = c.evaluateVariable(variable("nope", 0), scope);
  EXPECT_TRUE(missing->values.empty());
  EXPECT_EQ(missing->text, "nope");
  EXPECT_EQ(messageLines(c),
            (std::vector<std::string>{"error 3: tried to access unknown variable 'nope'"}));
}

}  // namespace
}  // namespace qvn::korl::test
