// The play-tree passes on generated programs of 500 and 4000 plays of
// distinct waveforms that overflow a PLX core's cache (so every load is
// placed and hoisted one by one), against one linkParents walk of the same
// tree as the baseline, in the same run. A wtrig after every fourth play
// makes hoisting move loads, and each move restarts its walk. The last line
// gives how much longer 4000 plays take than 500 (medians of five
// repetitions, CPU time).

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "korl/backend/play_tree.hpp"
#include "korl/backend/prefetch.hpp"
#include "run_with_reporter.hpp"

namespace {

using namespace qvn::korl;

const DeviceConstants& plxConstants() {
  static const DeviceConstants constants = getDeviceConstants(awg_device_type::plxli);
  return constants;
}

const std::vector<std::shared_ptr<Waveform>>& waveforms(std::size_t count) {
  static std::vector<std::shared_ptr<Waveform>> made;
  while (made.size() < count) {
    auto waveform =
        std::make_shared<Waveform>("w" + std::to_string(made.size()), 2, plxConstants());
    waveform->signal = Signal(std::vector<double>(1024, 0.25), 1);
    made.push_back(std::move(waveform));
  }
  return made;
}

// One compilation's tree: chains of plays with a wtrig after every fourth,
// every tenth group in a loop and every seventh a two-way branch.
struct Program {
  explicit Program(std::size_t plays)
      : asmCommands(std::make_shared<AsmCommands>(awg_device_type::plxli,
                                                  [](const std::string&) {})),
        global(std::make_shared<GlobalResources>(
            std::make_shared<StaticResources>([](const std::string&) {}))),
        prefetch(config, plxConstants(), asmCommands, global, [](const std::string&) {}) {
    config.deviceType = awg_device_type::plxli;
    std::vector<std::shared_ptr<Node>> top;
    std::size_t next = 0;
    for (std::size_t group = 0; next < plays; ++group) {
      std::vector<std::shared_ptr<Node>> nodes;
      for (int k = 0; k < 4 && next < plays; ++k) {
        nodes.push_back(keep(asmCommands->placeholderPlay(waveforms(plays)[next++], false, false,
                                                          false, -1, 0x3FFF, false, -1, 0, -1, 0)));
      }
      nodes.push_back(keep(asmCommands->placeholderWtrig(1)));
      std::shared_ptr<Node> first = link(nodes);
      if (group % 10 == 9) {
        first = wrap(asmCommands->placeholderLoop(), [&](Node& loop) { loop.loopBody = first; });
      } else if (group % 7 == 6) {
        std::shared_ptr<Node> other = keep(asmCommands->placeholderSetVar(1));
        first = wrap(asmCommands->placeholderBranch(),
                     [&](Node& branch) { branch.branches = {first, other}; });
      }
      top.push_back(first);
      while (top.back()->next) top.back() = top.back()->next;
      if (top.size() > 1) top[top.size() - 2]->next = first;
    }
    AsmCommand root = asmCommands->placeholderLoad();
    start = top.empty() ? nullptr : top.front();
    commands.push_back(root);
    prefetch.buildRoot(start, commands.back());
  }

  std::shared_ptr<Node> keep(AsmCommand command) {
    commands.push_back(std::move(command));
    return commands.back().node;
  }
  template <typename Fill>
  std::shared_ptr<Node> wrap(AsmCommand command, Fill fill) {
    std::shared_ptr<Node> node = keep(std::move(command));
    fill(*node);
    return node;
  }
  static std::shared_ptr<Node> link(const std::vector<std::shared_ptr<Node>>& nodes) {
    for (std::size_t i = 1; i < nodes.size(); ++i) nodes[i - 1]->next = nodes[i];
    return nodes.front();
  }

  AWGCompilerConfig config;
  std::shared_ptr<AsmCommands> asmCommands;
  std::shared_ptr<GlobalResources> global;
  Prefetch prefetch;
  std::vector<AsmCommand> commands;
  std::shared_ptr<Node> start;
};

void prepareAndOptimize(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto program = std::make_unique<Program>(static_cast<std::size_t>(state.range(0)));
    state.ResumeTiming();
    program->prefetch.prepare();
    program->prefetch.optimize();
    benchmark::DoNotOptimize(program->prefetch.root().get());
    state.PauseTiming();
    program.reset();
    state.ResumeTiming();
  }
}

void linkParentsWalk(benchmark::State& state) {
  auto program = std::make_unique<Program>(static_cast<std::size_t>(state.range(0)));
  program->prefetch.prepare();
  for (auto _ : state) {
    linkParents(program->prefetch.root());
    benchmark::DoNotOptimize(program->prefetch.root().get());
  }
}

class PrefetchReporter : public MedianReporter {
 public:
  using MedianReporter::MedianReporter;

 private:
  void summarize() override {
    for (const char* plays : {"500", "4000"}) {
      const std::string passes = std::string("prepareAndOptimize/") + plays;
      const std::string walk = std::string("linkParentsWalk/") + plays;
      std::printf("%s %.3f ms, %s %.3f ms (median CPU time)\n", passes.c_str(), cpuTime(passes),
                  walk.c_str(), cpuTime(walk));
      printRatio(passes + " to " + walk, cpuTime(passes) / cpuTime(walk));
    }
    printRatio("prepareAndOptimize/4000 to prepareAndOptimize/500",
               cpuTime("prepareAndOptimize/4000") / cpuTime("prepareAndOptimize/500"));
  }
};

BENCHMARK(prepareAndOptimize)->Arg(500)->Arg(4000)->Unit(benchmark::kMillisecond)
    ->Repetitions(5)->Iterations(3);
BENCHMARK(linkParentsWalk)->Arg(500)->Arg(4000)->Unit(benchmark::kMillisecond)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  PrefetchReporter reporter;
  return runWithReporter(argc, argv, reporter);
}
