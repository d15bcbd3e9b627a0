#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "korl/builtins/custom_functions.hpp"
#include "korl/common/compiler_exceptions.hpp"

namespace qvn::korl::testing {

// Argument records as the evaluator hands them over.
inline EvalResultValue num(double x, ValueKind kind = value_kind::none) {
  return {var_type::constType, kind, Value(x), -1};
}
inline EvalResultValue cvarOf(double x) { return {var_type::cvar, value_kind::none, Value(x), -1}; }
inline EvalResultValue varIn(std::int32_t reg, ValueKind kind = value_kind::none) {
  return {var_type::var, kind, Value(), reg};
}
inline EvalResultValue text(const std::string& s) {
  return {var_type::string, value_kind::none, Value(s), -1};
}
inline EvalResultValue waveNamed(const std::string& s) {
  return {var_type::wave, value_kind::none, Value(s), -1};
}

// One command as a line: the instruction's listing, "message <text>" or
// "placeholder <node type>".
inline std::string describeCommand(const AsmCommand& command) {
  const Assembler& i = command.instruction;
  if (i.opcode == opcode::message) return "message " + i.label;
  if (i.opcode == opcode::placeholder) {
    return command.node ? "placeholder " + std::to_string(command.node->type) : "placeholder";
  }
  std::string line = i.toString();
  return line.empty() || line[0] != '\t' ? line : line.substr(1);
}

// The lines of "addi r, R0, word; st r, address": a word beyond the short
// immediate is built from its low 12 bits and the rest.
inline std::vector<std::string> store(int reg, std::uint32_t word, int address) {
  const std::string r = "R" + std::to_string(reg);
  std::vector<std::string> lines;
  const auto imm = static_cast<std::int32_t>(word);
  if (imm >= -524287 && imm <= 524286) {
    lines.push_back("addi " + r + ", R0, " + std::to_string(imm));
  } else {
    lines.push_back("addi " + r + ", R0, " + std::to_string(word & 0xFFF));
    lines.push_back("addiu " + r + ", " + r + ", " + std::to_string(word >> 12));
  }
  lines.push_back("st " + r + ", " + std::to_string(address));
  return lines;
}

inline std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// What one builtin call gave: its command lines and results, or the text of
// its refusal with the exception's class ("value[<index>]" for a
// CustomFunctionsValueException).
struct Outcome {
  std::vector<std::string> commands;
  CustomFunctions::Results results;
  std::string failure;
  std::string failureClass;
};

// One compilation's builtins for a target: the configuration, wavetable,
// generator, commands and scopes a compiler would give them, and the
// warnings they report.
class Compilation {
 public:
  explicit Compilation(AwgDeviceType type,
                       const std::function<void(AWGCompilerConfig&)>& adjust = {})
      : config(makeConfig(type, adjust)),
        constants(getDeviceConstants(type)),
        wavetable(std::make_shared<Wavetable>(constants, 0, 0, L"")),
        generator(std::make_shared<WaveformGenerator>(wavetable, sink())),
        commands(std::make_shared<AsmCommands>(type, sink())),
        functions(config, constants, wavetable, generator, commands, sink()),
        staticScope(std::make_shared<StaticResources>(sink())) {
    staticScope->addPredefinedConstants(config, constants);
    functions.staticResources = staticScope;
    scope = std::make_shared<GlobalResources>(staticScope);
  }

  Outcome call(const std::string& name, const std::vector<EvalResultValue>& args) {
    Outcome outcome;
    try {
      outcome.results = functions.call(name, args, scope);
      for (const AsmCommand& c : outcome.results->commands) {
        outcome.commands.push_back(describeCommand(c));
      }
    } catch (const CustomFunctionsValueException& e) {
      outcome.failure = e.what();
      outcome.failureClass =
          e.index() == kNoArgument ? "value[none]" : "value[" + std::to_string(e.index()) + "]";
    } catch (const CustomFunctionsException& e) {
      outcome.failure = e.what();
      outcome.failureClass = "builtin";
    }
    return outcome;
  }

  // A waveform of n samples in the compiler's wavetable.
  void addWave(const std::string& name, std::size_t n, unsigned short channels = 1) {
    wavetable->newWaveform(name, Signal(std::vector<double>(n * channels, 0.5), channels),
                           "fixture", {});
  }

  AWGCompilerConfig config;
  const DeviceConstants constants;
  std::shared_ptr<Wavetable> wavetable;
  std::shared_ptr<WaveformGenerator> generator;
  std::shared_ptr<AsmCommands> commands;
  std::vector<std::string> warnings;
  CustomFunctions functions;
  std::shared_ptr<StaticResources> staticScope;
  std::shared_ptr<Resources> scope;

 private:
  static AWGCompilerConfig makeConfig(AwgDeviceType type,
                                      const std::function<void(AWGCompilerConfig&)>& adjust) {
    AWGCompilerConfig c;
    c.deviceType = type;
    if (adjust) adjust(c);
    return c;
  }
  std::function<void(const std::string&)> sink() {
    return [this](const std::string& text) { warnings.push_back(text); };
  }
};

// A row of a call table: the call, then either its command lines or its
// refusal.
struct CallCase {
  const char* label;
  const char* name;
  std::vector<EvalResultValue> args;
  std::vector<std::string> commands;
  std::string failure = {};
  std::string failureClass = "builtin";
};

// Each row on a compilation of its own, so registers count from 1.
// prepare fills the wavetable of each row's compilation.
inline void expectCalls(AwgDeviceType type, const std::vector<CallCase>& cases,
                        const std::function<void(AWGCompilerConfig&)>& adjust = {},
                        const std::function<void(Compilation&)>& prepare = {}) {
  for (const CallCase& c : cases) {
    SCOPED_TRACE(c.label);
    Compilation compilation(type, adjust);
    if (prepare) prepare(compilation);
    const Outcome outcome = compilation.call(c.name, c.args);
    EXPECT_EQ(outcome.failure, c.failure);
    if (!c.failure.empty()) {
      EXPECT_EQ(outcome.failureClass, c.failureClass);
    }
    EXPECT_EQ(outcome.commands, c.commands);
  }
}

}  // namespace qvn::korl::testing
