#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "korl/asm/asm_instruction.hpp"
#include "korl/common/device_constants.hpp"
#include "korl/scope/flow_graph.hpp"

namespace qvn::korl {

// R followed by D as one delay. A pair of kinds outside the table logs
// "Delay + Delay: unexpected combination" at debug level and gives a zero
// exact delay.
Delay combineDelays(const Delay& r, const Delay& d);

// Takes the delay from the scope left to the scope entered; false ends the
// path that recorded it.
using DelayRecorder =
    std::function<bool(std::int32_t left, std::int32_t entered, const Delay& delay)>;

// Simulates a finished command list cycle by cycle, following both ways of
// every branch on a register whose value is not known at compile time, and
// records how long the program takes from one scope to the next. Holds
// references to the constants and the list: both must outlive it. One
// thread at a time.
class TimingAnalysis {
 public:
  struct Register {
    std::int32_t value;
    bool unknown;
  };
  // What a fork copies and puts back.
  struct State {
    std::vector<Register> registers;
    std::int64_t prefetchRemaining = 0;
    std::int64_t playRemaining = 0;
    std::int64_t timerRemaining = 0;
    bool timerUnknown = false;
    std::int32_t rateField = 0;
    std::uint16_t channelCount = 1;
  };

  TimingAnalysis(const DeviceConstants& constants, const std::vector<AsmCommand>& commands);

  // Runs from the command at index with the running delay; a negative scope
  // stands for the graph's first element. Delays recorded before a failure
  // stay in the graph. Throws TimingAnalysisException for an instruction
  // missing a field the model reads (its listing text), a branch to a label
  // not in the list (message 117), and when stepLimit instructions were
  // simulated over all paths.
  void simulate(FlowGraph& graph, std::size_t index, Delay delay, std::int32_t scope);
  // The same over any recorder; the scope is taken as given.
  void simulate(const DelayRecorder& record, std::size_t index, Delay delay,
                std::int32_t scope);

  const DeviceConstants& constants;
  const std::vector<AsmCommand>& commands;
  std::uint32_t steps = 0;
  std::uint32_t stepLimit = 1000000;
  State state;
  // Passes of each jump or branch left outside playing scopes.
  std::vector<std::int32_t> branchBudget;
  // Scopes in which a play was passed.
  std::vector<std::int32_t> playScopes;

 private:
  struct Fork;

  // The instruction's own delay; updates the state as the core would.
  Delay execute(const Assembler& instruction);
  // The index after the command at index; a branch on an unknown register
  // leaves its taken side on the pending stack and goes on falling through.
  std::size_t nextIndex(std::size_t index, const Delay& delay, std::int32_t scope,
                        std::vector<Fork>& pending);
  std::size_t labelIndex(const std::string& label) const;
  Register& reg(const Assembler& instruction, std::int32_t field);
  std::int32_t playTime(std::int32_t samples) const;
  bool isPlayScope(std::int32_t scope) const;
  void countStep();

  std::map<std::string, std::size_t> labels_;
};

}  // namespace qvn::korl
