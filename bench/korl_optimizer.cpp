// The assembly optimiser over a generated program of 16384 commands that
// uses 300 registers (values with short lives, constants read far from their
// loads, forward branches and counted loops), next to copying the command
// list, in the same run. The last line prints how many times longer the
// optimiser takes than the copy (medians of five repetitions, CPU time).
#include <benchmark/benchmark.h>

#include <deque>
#include <random>
#include <string>
#include <vector>

#include "korl/backend/asm_optimizer.hpp"
#include "korl/scope/resources.hpp"
#include "run_with_reporter.hpp"

namespace {

using qvn::korl::AsmCommand;
using qvn::korl::Assembler;
namespace opcode = qvn::korl::opcode;

constexpr std::size_t kCommands = 16384;
constexpr std::int32_t kRegisters = 300;

AsmCommand make(std::int32_t code, std::int32_t dest, std::int32_t acc, std::int32_t src,
                std::vector<std::int32_t> immediates, std::string label = {}) {
  Assembler in;
  in.opcode = code;
  in.destReg = dest;
  in.accReg = acc;
  in.srcReg = src;
  in.immediates = std::move(immediates);
  in.label = std::move(label);
  return AsmCommand(std::move(in), 1, false);
}

std::vector<AsmCommand> generate() {
  std::mt19937 random(7);
  const auto pick = [&random](int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random);
  };
  std::vector<AsmCommand> list;
  std::deque<std::int32_t> live;
  std::vector<std::int32_t> constants;
  std::int32_t next = 1;
  int labels = 0;
  // Registers are handed out evenly over the program.
  const std::size_t stride = kCommands / kRegisters;
  while (list.size() < kCommands) {
    if (next <= kRegisters && list.size() >= static_cast<std::size_t>(next - 1) * stride) {
      const std::int32_t r = next++;
      if (r % 10 == 0) {
        list.push_back(make(opcode::addi, r, -1, 0, {0}));
        list.push_back(make(opcode::addiu, r, -1, r, {pick(1, 99)}));
        constants.push_back(r);
      } else {
        list.push_back(make(opcode::ld, r, -1, -1, {pick(0, 99)}));
        live.push_back(r);
        if (live.size() > 6) {
          list.push_back(make(opcode::st, -1, -1, live.front(), {1}));
          live.pop_front();
        }
      }
      continue;
    }
    if (live.empty()) {
      list.push_back(make(opcode::nop, -1, -1, -1, {}));
      continue;
    }
    const std::int32_t v = live[static_cast<std::size_t>(pick(0, static_cast<int>(live.size()) - 1))];
    const std::int32_t source = !constants.empty() && pick(0, 3) == 0
                                    ? constants[static_cast<std::size_t>(pick(0, static_cast<int>(constants.size()) - 1))]
                                    : live.back();
    switch (pick(0, 9)) {
      case 0: {
        const std::string skip = "s" + std::to_string(++labels);
        list.push_back(make(opcode::brz, -1, -1, v, {}, skip));
        list.push_back(make(opcode::addr, -1, v, source, {}));
        list.push_back(make(opcode::labelDefinition, -1, -1, -1, {}, skip));
        break;
      }
      case 1: {
        const std::string loop = "l" + std::to_string(++labels);
        list.push_back(make(opcode::labelDefinition, -1, -1, -1, {}, loop));
        list.push_back(make(opcode::st, -1, -1, source, {2}));
        list.push_back(make(opcode::addi, v, -1, v, {-1}));
        list.push_back(make(opcode::brgz, -1, -1, v, {}, loop));
        break;
      }
      case 2: list.push_back(make(opcode::st, -1, -1, source, {3})); break;
      case 3: list.push_back(make(opcode::subr, -1, v, source, {})); break;
      default: list.push_back(make(opcode::addi, v, -1, source, {pick(-50, 50)})); break;
    }
  }
  return list;
}

const std::vector<AsmCommand>& program() {
  static const std::vector<AsmCommand> made = generate();
  return made;
}

void optimize(benchmark::State& state) {
  const auto constants = qvn::korl::getDeviceConstants(qvn::korl::AwgDeviceType::norax);
  for (auto _ : state) {
    qvn::korl::AsmOptimizer optimizer(constants, 255, {}, {});
    auto result = optimizer.optimize(program());
    benchmark::DoNotOptimize(result.data());
  }
}

void copyList(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<AsmCommand> copy = program();
    benchmark::DoNotOptimize(copy.data());
  }
}

BENCHMARK(optimize)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(copyList)->Unit(benchmark::kMillisecond)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  program();
  // Rematerialised constants take fresh numbers from the compilation's
  // counter, which a compiler has moved past every register it handed out.
  while (qvn::korl::Resources::nextRegister() <= kRegisters) {
  }
  RatioToBaselineReporter reporter("copyList", {"optimize"}, true);
  return runWithReporter(argc, argv, reporter);
}
