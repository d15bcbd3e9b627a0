/*
 * Gives evaluator tests a ready compiler for the plxli device type, plus small builders for
 * operands and syntax-tree nodes. A derived test either hands such nodes straight to one evaluator
 * or passes source text to evaluateProgram, then checks the result, the wavetable, the flow graph
 * or the collected messages. Compiler, wavetable and global scope are shared by all steps of one
 * test and built anew for the next, so declarations and messages pile up within a test but do not
 * carry over.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "korl/common/device_constants.hpp"
#include "korl/eval/compiler.hpp"
#include "korl/waves/waveform_generator.hpp"
#include "korl/waves/wavetable.hpp"

namespace qvn::korl::eval_testing {

using Results = Compiler::Results;
using ExprPtr = Compiler::ExprPtr;

inline AWGCompilerConfig plxliConfig() {
  AWGCompilerConfig config;
  config.deviceType = awg_device_type::plxli;
  return config;
}

inline Results constant(double x, ValueKind kind = value_kind::none) {
  auto r = std::make_shared<EvalResults>();
  r->setValue(var_type::constType, kind, Value(x));
  return r;
}

inline ExprPtr treeNode(ExpressionKind kind, std::vector<ExprPtr> children = {}) {
  auto n = std::make_shared<Expression>();
  n->kind = kind;
  n->line = 7;
  n->children = std::move(children);
  return n;
}

inline ExprPtr variableNode(const std::string& name) {
  auto n = treeNode(eVARIABLE);
  n->text = name;
  return n;
}

inline ExprPtr numberNode(double x) {
  auto n = treeNode(eVALUE);
  n->number = x;
  return n;
}

// The evaluators of one compiler called on hand-made operands and trees, with
// the real generator and wavetable.
class EvaluatorFixture : public ::testing::Test {
 protected:
  EvaluatorFixture()
      : config(plxliConfig()),
        constants(getDeviceConstants(config.deviceType)),
        wavetable(std::make_shared<Wavetable>(constants, 0, 0, L"")),
        compiler(config, constants, wavetable),
        scope(std::make_shared<GlobalResources>(
            std::make_shared<StaticResources>([](const std::string&) {}))) {
    scope->staticScope->addPredefinedConstants(config, constants);
  }

  // The statements of a program evaluated in the global scope, outside a
  // compile.
  Results evaluateProgram(const std::string& source) {
    // The scope outlives the call, so a variable declared by one program can be used by the next
    // one in the same test.
    return compiler.evaluate(compiler.parse(source), scope);
  }

  Results rect(std::uint32_t length, double value) {
    return compiler.waveformGenerator->generate("rect", {Value(length), Value(value)});
  }

  std::shared_ptr<Waveform> waveformOf(const Results& r) {
    EXPECT_EQ(r->getVarType(), var_type::wave);
    return wavetable->getWaveform(r->getValue().toString());
  }

  std::vector<double> samplesOf(const Results& r) {
    const auto waveform = waveformOf(r);
    // A name without a waveform gives an empty vector, so the caller's comparison fails instead of
    // a null pointer being followed.
    return waveform ? waveform->signal.samples : std::vector<double>{};
  }

  std::vector<std::string> messagesOf(std::int32_t kind) const {
    std::vector<std::string> texts;
    for (const CompilerMessage& m : compiler.messages) {
      if (m.kind == kind) texts.push_back(m.text);
    }
    return texts;
  }
  std::vector<std::string> errors() const { return messagesOf(message_kind::error); }

  // w[index] as the parser gives it.
  static ExprPtr element(const std::string& wave, double index) {
    return treeNode(eARRAY, {variableNode(wave), numberNode(index)});
  }

  static ExprPtr assignment(ExprPtr target, ExprPtr value) {
    auto n = treeNode(eOPERATOR, {std::move(target), std::move(value)});
    n->op = operator_code::assign;
    return n;
  }

  // The order of these members matters: they are initialised from top to bottom, and constants,
  // wavetable and compiler are each built from members above them.
  AWGCompilerConfig config;
  const DeviceConstants constants;
  std::shared_ptr<Wavetable> wavetable;
  Compiler compiler;
  std::shared_ptr<Resources> scope;
};

}  // namespace qvn::korl::eval_testing
